/* The import: the walk, the files prepared on the workers, each committed into the session in order. */
#ifndef MEDIADROP_IPOD_IMPORT_H
#define MEDIADROP_IPOD_IMPORT_H

#include "ipod/ipod_session.h"
#include "ipod/ipod_walk.h"

#include <string>
#include <vector>

void ipodImport(IpodSession *session, Itdb_Playlist *playlist, const std::string &path);
/* The same for files a walk found before. */
void ipodImportFiles(IpodSession *session, Itdb_Playlist *playlist, const std::vector<IpodWalkEntry> &files);
/*
 * Several adds in one import, as one add costs: the files from starts[k]
 * on go to playlists[k] (starts[0] is 0, and they grow).
 */
void ipodImportParts(IpodSession *session, const std::vector<Itdb_Playlist *> &playlists,
		     const std::vector<size_t> &starts, const std::vector<IpodWalkEntry> &files);

#endif
