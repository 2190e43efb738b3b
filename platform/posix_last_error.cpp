/*
 * The last-error code of the POSIX layer: the errno of the call that failed,
 * kept per thread as Windows keeps its own.
 */
#include "platform.h"

static thread_local DWORD lastError;

DWORD WINAPI GetLastError(void)
{
	return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
	lastError = dwErrCode;
}
