/*
 * The codes each platform's file search reports where Windows and the POSIX
 * layer differ. The conformance tests assert these; the build links the file
 * of the platform under test.
 */
#ifndef MEDIADROP_EXPECTED_CODES_H
#define MEDIADROP_EXPECTED_CODES_H

#include "platform/platform.h"

extern const DWORD codeMissingFile;   /* a name that is not in an existing folder */
extern const DWORD codeMissingFolder; /* a pattern in a folder that does not exist */
extern const DWORD codeEmptyPath;
extern const DWORD codeNoMatch;       /* a pattern that matches nothing */
extern const DWORD codeNoMoreFiles;   /* FindNextFileA after the last entry */
extern const DWORD codeInvalidHandle;

/* A folder named with a trailing separator: found on POSIX, not on Windows. */
extern const bool folderWithTrailingSeparatorFound;
extern const DWORD codeFolderWithTrailingSeparator; /* when it is not found */

#endif
