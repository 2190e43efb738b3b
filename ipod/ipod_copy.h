/* The copy: one file onto the iPod, named as libgpod names it. For the committing thread. */
#ifndef MEDIADROP_IPOD_COPY_H
#define MEDIADROP_IPOD_COPY_H

#include "ipod/ipod_layout.h"

#include <sys/stat.h>

#include <string>

enum IpodCopyResult { ipodCopied, ipodCopyFailed, ipodFull };
/*
 * Copies the file open as source, named name, into a new file in one of
 * the Music folders: the opened.st_size bytes it had when it was opened
 * (opened is fstat's answer then). A file that changed since is not
 * copied. On failure nothing of the copy is left behind and *reason says
 * why. The copy is not flushed: the database write flushes every copied
 * file at once before it names any of them.
 */
IpodCopyResult ipodCopyFile(IpodMusicFolders *folders, int source, const struct stat &opened,
			    const char *name, std::string *destination, std::string *reason);
/* Records the copy in a track already added; on failure the copy is removed. */
bool ipodFinalizeCopy(Itdb_Track *track, const std::string &destination, std::string *reason);

#endif
