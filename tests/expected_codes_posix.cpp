/* The POSIX layer reports the errno of the call that failed. */
#include "expected_codes.h"

#include <errno.h>

const DWORD codeMissingFile = ENOENT;
const DWORD codeMissingFolder = ENOENT;
const DWORD codeEmptyPath = ENOENT;
const DWORD codeNoMatch = ENOENT;
const DWORD codeNoMoreFiles = ENOENT;
const DWORD codeInvalidHandle = EBADF;

const bool folderWithTrailingSeparatorFound = true;
const DWORD codeFolderWithTrailingSeparator = 0;
