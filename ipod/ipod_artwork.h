/*
 * Artwork: finding a track's cover and checking it (on any thread), what
 * libgpod is given of it and the room it needs (on the committing thread).
 */
#ifndef MEDIADROP_IPOD_ARTWORK_H
#define MEDIADROP_IPOD_ARTWORK_H

#include "ipod/ipod_formats.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace TagLib {
class File;
}
typedef struct _Itdb_Track Itdb_Track;

/* For the workers. */
/* The cover in a file's tags, as reader reads them: a JPEG or a PNG; null for none. */
std::shared_ptr<const std::string> ipodEmbeddedCover(TagLib::File *file, IpodTagReader reader);
/*
 * The picture of the folder path is in, as media players look for it:
 * cover, else folder, else front (.jpg, .jpeg or .png, in any case), the
 * largest of the names that match first. Each folder is looked at once a
 * run.
 */
std::shared_ptr<const std::string> ipodFolderCover(const char *path);

/* For the committing thread. */
/* The cover goes with the track into the next write of the database. */
void ipodGiveCover(Itdb_Track *track, const std::string &cover);
/* The room a cover takes in the artwork files a write makes, for the reserve. */
extern const off_t ipodCoverRoomBytes;

#endif
