/*
 * The session: one iPod, opened at the first playlist, staged into by the
 * import, committed by UpdateIPod and closed at the last release; one run
 * at a time under its lock. For the committing thread. ipod_session.cpp
 * holds the write's order and what a crash at each step leaves.
 */
#ifndef MEDIADROP_IPOD_SESSION_H
#define MEDIADROP_IPOD_SESSION_H

#include "ipod/ipod_copy.h"
#include "ipod/ipod_device.h"
#include "ipod/ipod_journal.h"
#include "ipod/ipod_layout.h"
#include "ipod/ipod_pending.h"
#include "ipod/ipod_source_index.h"

#include "ipod/ipod_itdb.h"
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

/*
 * The database on the iPod as the session last read or wrote it: its
 * length and, when it was read, its hash, to tell whether another program
 * wrote it since, and its first bytes, where its header says how it is
 * signed.
 */
struct IpodDatabaseFingerprint {
	bool known = false;
	uint64_t size = 0;
	bool hashed = false; /* false for the one this run wrote: known by its file alone */
	uint64_t high = 0, low = 0; /* XXH3, 128 bits */
	std::string header;
	/* the file it was read from: another program's write makes another file, or changes its times */
	uint64_t device = 0, inode = 0, modifiedNs = 0, changedNs = 0;
};

/* A file copied onto the iPod and the track that names it, not yet in a written database. */
struct IpodCopy {
	std::string file;
	Itdb_Track *track;
};

struct IpodSession {
	Itdb_iTunesDB *itdb = nullptr;
	IpodDevice device;
	std::string mountpoint;
	std::string databasePath;
	/* the database as it was read, which each write keeps beside the new one */
	IpodDatabaseFingerprint fingerprint;
	std::string reservePath;
	bool reserved = false;
	int reserveFd = -1; /* -1 while the room is held by the free space alone */
	off_t reservedBytes = 0;
	/* held from before the database is read until the last release: one run at a time */
	int lockFd = -1;
	IpodJournal journal;
	/* files copied since the last write, named by no database yet */
	std::vector<IpodCopy> uncommitted;
	/* the playlists CreatePlaylist made, and whether a write has put them on the iPod */
	struct Created {
		Itdb_Playlist *playlist;
		bool written;
	};
	std::vector<Created> playlists;
	IpodMusicFolders musicFolders;
	IpodSourceIndex sources;
	/* the pending adds this run landed, to go from the library once written (ipod_land.cpp) */
	IpodPendingLibrary pending;
	std::vector<IpodPendingAdd> landed;
	size_t landedPlaylists = 0; /* of playlists, the ones of pending adds */
	/* their removal, once written, which goes on while the session closes (ipod_land.cpp) */
	std::vector<IpodPendingAdd> removing;
	std::vector<std::string> removalWhyNot;
	std::thread removal;
	size_t tracksWithoutFile = 0; /* of the database read: named, not on the iPod */
	/* the copies under way, each track made and in uncommitted already (ipod_import.cpp) */
	IpodCopier copier;
	/* copies found failed when the write was about to name them: taken up before it is made again */
	std::vector<IpodCopyJob> failedCopies;
};

/*
 * Finds the iPod (at session->mountpoint when that is set), takes its
 * lock, reads its database and undoes what a killed run left; said when
 * not. With none given, finding no iPod is said by no one and sets *none,
 * for the add to be kept until there is one (ipodFindMountpoint).
 */
bool ipodSessionOpen(IpodSession *session, bool *none = nullptr);
/* A new playlist in the database, of that id unless 0; gives its index in session->playlists. */
size_t ipodSessionAddPlaylist(IpodSession *session, const char *name, uint64_t id = 0);
/*
 * Holds room for the database write on the iPod, so that filling it with
 * music still leaves space to name what was copied; asked again before
 * each copy, of nextCopyBytes and the copies still under way. Gives 0, or the errno of the failure
 * (ENOSPC: not even that room is left).
 */
int ipodSessionReserve(IpodSession *session, size_t tracksToAdd, uint64_t nextCopyBytes = 0);
/* Adds the room for the artwork of one more track with a cover; 0 or the errno. */
int ipodSessionReserveCover(IpodSession *session);
/* Lists the Music folders the copies go into, once. */
IpodMusicFolders *ipodSessionMusicFolders(IpodSession *session);
/*
 * Waits for the copies under way and takes them up: each one made is
 * recorded (duplicates, unless null, and the hashes kept on the iPod);
 * each one that failed is said and its track goes from the database.
 * Gives how many tracks went; *full, unless null, whether a copy found
 * the iPod full.
 */
size_t ipodSessionSettleCopies(IpodSession *session, IpodDuplicates *duplicates, bool *full = nullptr);
/* Writes the database, naming what was staged since the last write; said when not. */
bool ipodSessionCommit(IpodSession *session);
/* Waits for the landed adds' removal, when one goes on, and says what it could not remove. */
void ipodSessionAwaitRemoval(IpodSession *session);
/* Undoes what no write named, says the run's summary and lets the iPod go. */
void ipodSessionClose(IpodSession *session);

#endif
