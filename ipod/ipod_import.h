/* The import: the walk, the files prepared on the workers, each committed into the session in order. */
#ifndef MEDIADROP_IPOD_IMPORT_H
#define MEDIADROP_IPOD_IMPORT_H

#include "ipod/ipod_session.h"

#include <string>

void ipodImport(IpodSession *session, Itdb_Playlist *playlist, const std::string &path);

#endif
