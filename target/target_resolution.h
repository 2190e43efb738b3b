/*
 * Target resolution: the file search over the argument, the newest entry of
 * a folder, the target path handed to the library and the playlist name.
 */
#ifndef MEDIADROP_TARGET_RESOLUTION_H
#define MEDIADROP_TARGET_RESOLUTION_H

#include "platform/platform.h"

#include <stddef.h>

/* The target path: the argument, then the path for the library. */
enum { targetPathSize = 1024 };

struct NewestEntry {
	bool taken; /* false until an entry other than "." and ".." is seen */
	WIN32_FIND_DATAA data;
};

enum TargetResolution {
	targetResolved,
	targetNoEntry,  /* a '*' argument whose folder holds nothing but "." and ".." */
	targetTooLong,  /* the rewritten path would not fit the target path */
};

/*
 * Searches the target path and keeps the entry last written, the first one
 * met winning ties. Gives false when the search cannot be opened, with the
 * platform's reason left for GetLastError and no other platform call made.
 */
bool findNewestEntry(const char *targetPath, NewestEntry *newest);

/*
 * Rewrites the target path in place for a '*' argument and sets
 * *playlistName to where the playlist name starts inside it. argumentLength
 * is the argument's length, measured before it was copied in.
 */
TargetResolution resolveTarget(char *targetPath, size_t argumentLength, const NewestEntry *newest,
			       const char **playlistName);

#endif
