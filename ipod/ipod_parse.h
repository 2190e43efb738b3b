/*
 * The parse: libgpod reads the iPod's database, and the server refuses one
 * libgpod read in part or that it cannot otherwise trust. For the
 * committing thread.
 */
#ifndef MEDIADROP_IPOD_PARSE_H
#define MEDIADROP_IPOD_PARSE_H

#include <string>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

/*
 * Parses the iPod's database, refusing one the server cannot fully trust:
 * gives null with *reason set (a sentence fragment for "cannot read the iPod database PATH: REASON").
 */
Itdb_iTunesDB *ipodParseDatabase(const std::string &mountpoint, const std::string &databasePath,
				 std::string *reason);
/*
 * What the parse first looks at, for a reader of the database's bytes: a
 * regular file, reached by no link, as long as its header says.
 */
bool ipodCheckDatabaseFile(const std::string &path, std::string *reason);

#endif
