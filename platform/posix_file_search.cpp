/*
 * The Win32 file search over POSIX directories.
 *
 * FindFirstFileA on a path whose last component holds '*' or '?' opens the
 * folder in front of it and yields the entries whose names match, "." and
 * ".." included as readdir lists them; each entry's record is filled by
 * fstatat on the folder's descriptor, without following links. A path
 * without wildcards yields the one entry it names. Only '/' separates.
 *
 * One pass, one record at a time: memory does not grow with the folder.
 * Handles are private structs kept on a list of live searches, so a closed,
 * forged or invalid handle is refused with EBADF instead of being read.
 */
#include "platform.h"
#include "posix_utf8.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static_assert(ERROR_FILE_NOT_FOUND == ENOENT, "a missing file has the same code on both sides");

/* Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01. */
static const int64_t SECS_1601_TO_1970 = 11644473600LL;
static const uint64_t TICKS_PER_SEC = 10000000;

static const uint32_t FIND_MAGIC = 0x444e4946; /* "FIND" */

struct FindSearch {
	uint32_t magic;
	FindSearch *next;
	DIR *dir;      /* null for a search over one named entry */
	char *pattern; /* last component of the path, matched against names */
};

static std::mutex findLock;
static FindSearch *findLive;

static FILETIME findTicksFromTimespec(const struct timespec &ts)
{
	uint64_t ticks = 0;
	if (ts.tv_sec >= -SECS_1601_TO_1970)
		ticks = (uint64_t)(ts.tv_sec + SECS_1601_TO_1970) * TICKS_PER_SEC +
			(uint64_t)ts.tv_nsec / 100;
	FILETIME ft;
	ft.dwLowDateTime = (DWORD)ticks;
	ft.dwHighDateTime = (DWORD)(ticks >> 32);
	return ft;
}

static bool findFill(const char *name, size_t nameLength, const struct stat &st,
		     LPWIN32_FIND_DATAA data)
{
	if (nameLength >= sizeof data->cFileName) {
		SetLastError(ENAMETOOLONG);
		return false;
	}
	memset(data, 0, sizeof *data);
	data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
	if (S_ISLNK(st.st_mode))
		data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
	if (!(st.st_mode & 0222))
		data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
	if (name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
		data->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
	if (data->dwFileAttributes == 0)
		data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
	/* POSIX keeps no creation time; the status change time is the nearest. */
	data->ftCreationTime = findTicksFromTimespec(st.st_ctim);
	data->ftLastAccessTime = findTicksFromTimespec(st.st_atim);
	data->ftLastWriteTime = findTicksFromTimespec(st.st_mtim);
	uint64_t size = S_ISDIR(st.st_mode) ? 0 : (uint64_t)st.st_size;
	data->nFileSizeHigh = (DWORD)(size >> 32);
	data->nFileSizeLow = (DWORD)size;
	memcpy(data->cFileName, name, nameLength + 1);
	return true;
}

/* Steps over one character of the name. */
static const char *findNextCharacter(const char *s)
{
	uint32_t cp;
	int length = posixDecodeUtf8(reinterpret_cast<const unsigned char *>(s), strnlen(s, 4), &cp);
	/* a byte that is no UTF-8 is a character of its own, as the text conversion has it */
	return s + (length > 0 ? length : 1);
}

/* Whether the characters at a and b are one and the same, not just their first bytes. */
static bool findSameCharacter(const char *a, const char *b)
{
	size_t length = (size_t)(findNextCharacter(a) - a);
	return (size_t)(findNextCharacter(b) - b) == length && memcmp(a, b, length) == 0;
}

/*
 * '*' matches any run of characters, '?' exactly one; nothing else is
 * special, as on Windows. Backtracks to the last '*' only, so the cost stays
 * linear in the name for every pattern the tool builds.
 */
static bool findMatches(const char *pattern, const char *name)
{
	const char *p = pattern, *n = name;
	const char *starPattern = nullptr, *starName = nullptr;
	while (*n) {
		if (*p == '*') {
			while (*++p == '*')
				;
			/* A final '*' takes the rest of any name: "*", the pattern of
			 * every folder search, then costs nothing per character. */
			if (!*p)
				return true;
			starPattern = p;
			starName = n;
		} else if (*p == '?') {
			p++;
			n = findNextCharacter(n);
		} else if (*p && findSameCharacter(p, n)) {
			p = findNextCharacter(p);
			n = findNextCharacter(n);
		} else if (starPattern) {
			p = starPattern;
			n = starName = findNextCharacter(starName);
		} else {
			return false;
		}
	}
	while (*p == '*')
		p++;
	return *p == 0;
}

static bool findHasWildcard(const char *component)
{
	return strpbrk(component, "*?") != nullptr;
}

/* The next matching entry of a folder search, or false with the reason. */
static bool findReadMatch(FindSearch *search, LPWIN32_FIND_DATAA data)
{
	for (;;) {
		errno = 0;
		struct dirent *entry = readdir(search->dir);
		if (!entry) {
			SetLastError(errno ? errno : ENOENT);
			return false;
		}
		if (!findMatches(search->pattern, entry->d_name))
			continue;
		struct stat st;
		if (fstatat(dirfd(search->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno == ENOENT)
				continue; /* removed since it was listed */
			SetLastError(errno);
			return false;
		}
		if (findFill(entry->d_name, strlen(entry->d_name), st, data))
			return true;
	}
}

static FindSearch *findTake(HANDLE handle)
{
	std::lock_guard<std::mutex> guard(findLock);
	for (FindSearch *search = findLive; search; search = search->next)
		if (search == handle && search->magic == FIND_MAGIC)
			return search;
	return nullptr;
}

static void findRelease(FindSearch *search)
{
	{
		std::lock_guard<std::mutex> guard(findLock);
		for (FindSearch **link = &findLive; *link; link = &(*link)->next)
			if (*link == search) {
				*link = search->next;
				break;
			}
	}
	search->magic = 0;
	if (search->dir)
		closedir(search->dir);
	free(search->pattern);
	free(search);
}

static HANDLE findPublish(FindSearch *search)
{
	std::lock_guard<std::mutex> guard(findLock);
	search->magic = FIND_MAGIC;
	search->next = findLive;
	findLive = search;
	return search;
}

/* A path without wildcards: the one entry it names. */
static HANDLE findOpenNamed(const char *path, LPWIN32_FIND_DATAA data)
{
	struct stat st;
	if (lstat(path, &st) != 0) {
		SetLastError(errno);
		return INVALID_HANDLE_VALUE;
	}
	/* The name is the last component; trailing separators are not part of it. */
	size_t end = strlen(path);
	while (end > 1 && path[end - 1] == '/')
		end--;
	size_t start = end;
	while (start > 0 && path[start - 1] != '/')
		start--;
	if (start == end) /* the root itself */
		start = 0;
	char name[MAX_PATH];
	size_t nameLength = end - start;
	if (nameLength >= sizeof name) {
		SetLastError(ENAMETOOLONG);
		return INVALID_HANDLE_VALUE;
	}
	memcpy(name, path + start, nameLength);
	name[nameLength] = 0;

	FindSearch *search = static_cast<FindSearch *>(calloc(1, sizeof *search));
	if (!search) {
		SetLastError(ENOMEM);
		return INVALID_HANDLE_VALUE;
	}
	if (!findFill(name, nameLength, st, data)) {
		free(search);
		return INVALID_HANDLE_VALUE;
	}
	return findPublish(search);
}

static HANDLE findOpenFolder(const char *path, const char *component, LPWIN32_FIND_DATAA data)
{
	char *folder;
	if (component == path)
		folder = strdup(".");
	else if (component == path + 1)
		folder = strdup("/");
	else
		folder = strndup(path, (size_t)(component - 1 - path));
	FindSearch *search = static_cast<FindSearch *>(calloc(1, sizeof *search));
	char *pattern = strdup(component);
	if (!folder || !search || !pattern) {
		free(folder), free(search), free(pattern);
		SetLastError(ENOMEM);
		return INVALID_HANDLE_VALUE;
	}
	search->pattern = pattern;
	search->dir = opendir(folder);
	int openError = errno;
	free(folder);
	if (!search->dir) {
		free(pattern), free(search);
		SetLastError(openError);
		return INVALID_HANDLE_VALUE;
	}
	if (!findReadMatch(search, data)) {
		DWORD error = GetLastError();
		closedir(search->dir);
		free(pattern), free(search);
		SetLastError(error);
		return INVALID_HANDLE_VALUE;
	}
	return findPublish(search);
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
	if (!lpFileName || !lpFindFileData) {
		SetLastError(EINVAL);
		return INVALID_HANDLE_VALUE;
	}
	if (!lpFileName[0]) {
		SetLastError(ENOENT);
		return INVALID_HANDLE_VALUE;
	}
	const char *slash = strrchr(lpFileName, '/');
	const char *component = slash ? slash + 1 : lpFileName;
	if (findHasWildcard(component))
		return findOpenFolder(lpFileName, component, lpFindFileData);
	return findOpenNamed(lpFileName, lpFindFileData);
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
	FindSearch *search = findTake(hFindFile);
	if (!search) {
		SetLastError(EBADF);
		return FALSE;
	}
	if (!lpFindFileData) {
		SetLastError(EINVAL);
		return FALSE;
	}
	if (!search->dir) {
		SetLastError(ENOENT); /* a named entry is the only one */
		return FALSE;
	}
	return findReadMatch(search, lpFindFileData) ? TRUE : FALSE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
	FindSearch *search = findTake(hFindFile);
	if (!search) {
		SetLastError(EBADF);
		return FALSE;
	}
	findRelease(search);
	return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2)
{
	uint64_t a = ((uint64_t)lpFileTime1->dwHighDateTime << 32) | lpFileTime1->dwLowDateTime;
	uint64_t b = ((uint64_t)lpFileTime2->dwHighDateTime << 32) | lpFileTime2->dwLowDateTime;
	return a < b ? -1 : a > b ? 1 : 0;
}
