/*
 * The parse: libgpod reads the iPod's database, and the server refuses one
 * libgpod read in part or that it cannot otherwise trust. For the
 * committing thread.
 */
#ifndef MEDIADROP_IPOD_PARSE_H
#define MEDIADROP_IPOD_PARSE_H

#include <string>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;
struct IpodDatabaseShape;
struct IpodMusicFolders;

struct IpodDatabaseBytes;
/*
 * The caller's own work that neither reads the database nor needs it
 * parsed, done by this process while the child tries the parse, so that
 * the child's CPU time and the work's waits on the iPod overlap. Run
 * only when a child is started; what it finds is the caller's to use once
 * the parse has succeeded.
 */
struct IpodParseMeanwhile {
	void (*run)(void *context);
	void *context;
};
/*
 * Parses the iPod's database, refusing one the server cannot fully trust:
 * gives null with *reason set (a sentence fragment for "cannot read the iPod database PATH: REASON").
 * shape, unless null, is what the database's bytes hold (ipod_database_shape.h),
 * which libgpod must have read. bytes, unless null, are those bytes, read
 * already: libgpod parses them instead of reading the file again, and
 * takes them (bytes->data is null after). meanwhile, unless null, runs
 * while the child tries it.
 */
Itdb_iTunesDB *ipodParseDatabase(const std::string &mountpoint, const std::string &databasePath,
				 const IpodDatabaseShape *shape, std::string *reason,
				 IpodDatabaseBytes *bytes = nullptr,
				 const IpodParseMeanwhile *meanwhile = nullptr);
/*
 * How many tracks of a database the parse took name a file that is not on
 * the iPod at mountpoint (removed by hand, or a path damaged into
 * another's), by the listings of folders and of any other Music folder a
 * track names.
 */
size_t ipodCountMissingFiles(Itdb_iTunesDB *itdb, const std::string &mountpoint,
			     const IpodMusicFolders &folders);
/*
 * What the parse first looks at, for a reader of the database's bytes: a
 * regular file, reached by no link, as long as its header says.
 */
bool ipodCheckDatabaseFile(const std::string &path, std::string *reason);

#endif
