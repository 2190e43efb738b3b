#include "target/target_resolution.h"

#include <ctype.h>
#include <string.h>

static bool targetIsSeparator(char c)
{
	return c == '\\' || c == '/';
}

/* The playlist name starts behind the last separator at index 1 or more. */
static size_t targetNameStart(const char *targetPath, size_t length)
{
	for (size_t j = length; j > 1; j--)
		if (targetIsSeparator(targetPath[j - 1]))
			return j;
	return 0;
}

/* Where the last component starts: behind the last separator, else behind a drive prefix. */
static size_t targetLastComponent(const char *targetPath, size_t length)
{
	for (size_t j = length; j > 0; j--)
		if (targetIsSeparator(targetPath[j - 1]))
			return j;
	if (length >= 2 && targetPath[1] == ':' && isalpha((unsigned char)targetPath[0]))
		return 2;
	return 0;
}

bool findNewestEntry(const char *targetPath, NewestEntry *newest)
{
	newest->taken = false;
	WIN32_FIND_DATAA entry;
	HANDLE search = FindFirstFileA(targetPath, &entry);
	if (search == INVALID_HANDLE_VALUE)
		return false;
	do {
		if (strncmp(entry.cFileName, ".", 10) == 0 || strncmp(entry.cFileName, "..", 10) == 0)
			continue;
		if (!newest->taken) {
			newest->data = entry;
			newest->taken = true;
		}
		if (CompareFileTime(&newest->data.ftLastWriteTime, &entry.ftLastWriteTime) == -1)
			newest->data = entry;
	} while (FindNextFileA(search, &entry));
	FindClose(search);
	return true;
}

TargetResolution resolveTarget(char *targetPath, size_t argumentLength, const NewestEntry *newest,
			       const char **playlistName)
{
	size_t length = argumentLength;
	if (!memchr(targetPath, '*', length)) {
		/* "Music/Live/" names the folder Live; never strip a leading root. */
		while (length > 1 && targetIsSeparator(targetPath[length - 1]))
			targetPath[--length] = '\0';
		*playlistName = targetPath + targetNameStart(targetPath, length);
		return targetResolved;
	}
	if (!newest->taken)
		return targetNoEntry;

	/* "D:\Music\*" or "*": the '*' alone gives way to the entry's name. */
	bool wildcardForm = targetPath[length - 1] == '*' &&
			    (length == 1 || targetIsSeparator(targetPath[length - 2]));
	size_t replaced = wildcardForm ? length - 1 : targetLastComponent(targetPath, length);
	size_t nameLength = strlen(newest->data.cFileName);
	if (replaced + nameLength >= targetPathSize)
		return targetTooLong;
	memcpy(targetPath + replaced, newest->data.cFileName, nameLength + 1);
	*playlistName = targetPath + (wildcardForm ? targetNameStart(targetPath, length) : replaced);
	return targetResolved;
}
