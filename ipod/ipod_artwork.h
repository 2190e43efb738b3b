/*
 * Artwork: finding a track's cover and checking it (on any thread), what
 * libgpod is given of it and the room it needs (on the committing thread).
 */
#ifndef MEDIADROP_IPOD_ARTWORK_H
#define MEDIADROP_IPOD_ARTWORK_H

#include "ipod/ipod_cover_image.h"
#include "ipod/ipod_formats.h"

#include <sys/types.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

typedef struct _Itdb_Track Itdb_Track;

/* For the workers. */
/* Whether an image is one libgpod's picture loader takes for a cover: a JPEG or a PNG, not too big. */
bool ipodIsCoverImage(const char *data, size_t length);
/*
 * The picture of the folder path is in, as media players look for it:
 * cover, else folder, else front (.jpg, .jpeg or .png, in any case), the
 * largest of the names that match first. decode makes the cover of an
 * image file open as fd, of size bytes (in a media worker), or null when
 * it is none. Each folder is looked at once a run.
 */
typedef std::function<std::shared_ptr<const IpodCover>(int fd, uint64_t size)> IpodCoverDecoder;
std::shared_ptr<const IpodCover> ipodFolderCover(const char *path, const IpodCoverDecoder &decode);

/* For the committing thread. */
/* The cover goes with the track into the next write of the database, as a picture made here. */
void ipodGiveCover(Itdb_Track *track, const IpodCover &cover);
/* The room a cover takes in the artwork files a write makes, for the reserve. */
extern const off_t ipodCoverRoomBytes;

#endif
