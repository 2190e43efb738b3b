/* Tracks: libgpod's records of them, made and looked into on the committing thread alone. */
#ifndef MEDIADROP_IPOD_TRACK_H
#define MEDIADROP_IPOD_TRACK_H

#include "ipod/ipod_duplicates.h"
#include "ipod/ipod_tags.h"

#include "ipod/ipod_itdb.h"

#include <string>

/* A new track with those tags. */
Itdb_Track *ipodTrackFromTags(const IpodTags &tags);
/* The path of a track's file as libgpod finds it, empty for none: the duplicate look-up's fileOf. */
std::string ipodTrackFileOnIpod(Itdb_Track *track);
/* Enters every track of the database in the duplicate look-up. */
void ipodEnterTracks(IpodDuplicates *duplicates, Itdb_iTunesDB *itdb);

#endif
