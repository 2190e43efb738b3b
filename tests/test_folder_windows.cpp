/*
 * Sets write times through a Win32 handle, in ticks of 100 nanoseconds.
 */
#include "test_folder.h"

#include <windows.h>

bool testFolderStampWriteTime(const std::filesystem::path &target, int seconds)
{
	// Worked out once, thirty days back, so that all stamps of a run share it.
	static const ULONGLONG base = [] {
		FILETIME now;
		GetSystemTimeAsFileTime(&now);
		return ((ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime) -
		       30ULL * 24 * 3600 * 10000000;
	}();
	ULONGLONG ticks = base + (ULONGLONG)seconds * 10000000;
	FILETIME time = {(DWORD)ticks, (DWORD)(ticks >> 32)};
	/* Backup semantics let a folder be opened like a file. */
	HANDLE file = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES,
				  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	// The null pointers leave the creation and access times as they are.
	bool stamped = SetFileTime(file, nullptr, nullptr, &time);
	CloseHandle(file);
	return stamped;
}
