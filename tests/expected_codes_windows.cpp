/* What Windows reports, and Wine with it, where the POSIX layer differs. */
#include "expected_codes.h"

const DWORD codeMissingFile = ERROR_FILE_NOT_FOUND;   /* 2 */
const DWORD codeMissingFolder = ERROR_PATH_NOT_FOUND; /* 3 */
const DWORD codeEmptyPath = ERROR_PATH_NOT_FOUND;     /* 3 */
const DWORD codeNoMatch = ERROR_FILE_NOT_FOUND;       /* 2 */
const DWORD codeNoMoreFiles = ERROR_NO_MORE_FILES;    /* 18 */
const DWORD codeInvalidHandle = ERROR_INVALID_HANDLE; /* 6 */

/* "D:\Music\Live\" names no entry: the search wants a name after the separator. */
const bool folderWithTrailingSeparatorFound = false;
const DWORD codeFolderWithTrailingSeparator = ERROR_FILE_NOT_FOUND; /* 2 */
