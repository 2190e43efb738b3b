/*
 * The session: one iPod from the first playlist to the last release, in
 * four steps, each below under its heading:
 *   open    finds the iPod (ipod_device.cpp), takes its lock, reads the
 *           database's bytes (its fingerprint) and parses it
 *           (ipod_parse.cpp), checks that the iPod would show a database
 *           libgpod writes, then undoes what a killed run left (the
 *           journal, ipod_journal.cpp) and reads the sources file
 *           (ipod_source_index.cpp);
 *   stage   playlists; the reserve of room for the write; the Music
 *           folders the import copies into (ipod_import.cpp), each copy
 *           entered in the journal before it is made;
 *   commit  UpdateIPod: the write, in the order below;
 *   close   what no write named is removed, the summary said, the lock let go.
 * Nothing reaches the database on the iPod before the commit.
 *
 * One run at a time: the session holds an exclusive flock on
 * iPod_Control/iTunes/mediadrop-lock from before it reads the database
 * until its last release, when its copies that no database names and its
 * reserve are gone. The kernel drops the lock of a process that dies, so
 * a killed run never blocks the next one, which finds what it left in the
 * journal and undoes it.
 *
 * The database crosses the iPod's bus once each way: read once at the
 * open, into memory, where its fingerprint and the walk of its chunks are
 * taken and from where libgpod parses it (in the child that tries it, and
 * then for good); written once by libgpod. The previous database is kept
 * by a rename, not a copy, and nothing is read back after the write.
 *
 * The copies are made by the copier (ipod_copy.cpp), one at a time in the
 * walk's order, and may still be under way when the write begins: libgpod
 * builds the new database in memory meanwhile (some seconds of CPU on a
 * large iPod), each track naming its file ahead, and the write waits for
 * them where libgpod hands the finished database over (ipodWriteItdb's
 * beforeBytes), before step 1. A copy that failed then stops the write
 * there, its track goes, and the write is made again. Where libgpod writes
 * the covers before the database, the copier waits while it does.
 *
 * A write goes in this order, so that a crash at any moment leaves a
 * database that parses and names only complete files, and whose converted
 * tracks are known by their sources:
 *   1. the reserve held for the write is given back, every copy done;
 *   2. the database on the iPod is looked at (its stat, or its bytes when
 *      that changed): when another program wrote it since it was read
 *      (one that does not take our lock), the add is made again on what
 *      it wrote, so that neither change is lost;
 *   3. the write is entered in the journal, and one syncfs makes every
 *      copied file and the journal durable (with copies under way, 1, 3
 *      and 4 come once they are done, after libgpod built the database); a run that copied nothing
 *      flushes only the journal's folder; then the claims of the pending
 *      adds it lands (ipod_land.cpp), each add's file and folder, unless
 *      that syncfs was of the library's file system too;
 *   4. the sources of the converted tracks the new database names are
 *      written, durable, in place (ipod_source_index.cpp): a run killed
 *      before the new database is in place leaves lines for copies the
 *      old one does not name, which the next start leaves out;
 *   5. libgpod writes the new database (temporary file, fsync), then
 *      flushes the iPod (ipodWriteItdb). Just before its rename, after
 *      every flush, the database on the iPod is looked at again: written
 *      by another program since step 2, this write is dropped (libgpod's
 *      temporary file goes with the failed rename) and made again from
 *      step 2 on what that program wrote. What remains is a write that
 *      lands between that look and the rename. Else the rename keeps the
 *      old database as iTunesDB.previous, so a user can go back one run
 *      (databaseReplace): the journal names libgpod's file, durably; then
 *      the two names swapped in one step and the old one renamed to the
 *      previous, or, where the file system swaps no names (FAT through
 *      FUSE), a pair of renames, the old one aside and the new one in. A
 *      run killed between those two leaves no iTunesDB, and the next start
 *      finishes the pair from the journal before it reads the database;
 *   6. the journal goes.
 */
#include "ipod/ipod_session.h"

#include "ipod/ipod_artwork.h"
#include "ipod/ipod_database_shape.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_parse.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <unordered_map>

/* What a track adds to the database, generously: its record, strings and playlist entries. */
static const size_t databaseBytesPerTrack = 4096;
static const size_t databaseSlackBytes = 1 << 20;
/* beyond the room for the write, free space that lets it be held without a file (the man page says it) */
static const uint64_t databaseReserveMarginBytes = 32 << 20;
/* the bytes a database is read by at a time */
static const size_t databaseChunkBytes = 1 << 20;
/* what is kept of the database's first bytes: its header's fields the server looks at */
static const size_t databaseHeaderBytes = 0x68;

/* Where the fingerprint was taken: the file, and its times. */
static void databaseTakeFile(IpodDatabaseFingerprint *fingerprint, const struct stat &st)
{
	fingerprint->device = (uint64_t)st.st_dev;
	fingerprint->inode = (uint64_t)st.st_ino;
	fingerprint->modifiedNs = (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec;
	fingerprint->changedNs = (uint64_t)st.st_ctim.tv_sec * 1000000000u + (uint64_t)st.st_ctim.tv_nsec;
}

/*
 * Reads the database file through, a chunk at a time, into its
 * fingerprint, into the walk of its chunks unless that is null, and,
 * unless bytes is null, into memory, for the parse to take (a read of the
 * iPod's database at open is its only one); a file that is not a regular
 * one is not read at all. Gives 0, or the errno (*reason says what).
 */
static int databaseReadThrough(const std::string &path, IpodDatabaseFingerprint *fingerprint,
			       IpodShapeWalk *walk, IpodDatabaseBytes *bytes, std::string *reason)
{
	int fd = ipodSystem.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0) {
		*reason = ipodErrorText(errno);
		return errno;
	}
	int error = 0;
	struct stat st;
	if (ipodSystem.fstat(fd, &st) != 0) {
		error = errno;
		*reason = ipodErrorText(error);
	} else if (!S_ISREG(st.st_mode)) {
		error = EINVAL;
		*reason = "it is not a regular file";
	}
	IpodDatabaseFingerprint taken;
	if (!error)
		databaseTakeFile(&taken, st);
	XXH3_state_t *state = error ? nullptr : XXH3_createState();
	if (!error && (!state || XXH3_128bits_reset(state) != XXH_OK)) {
		error = ENOMEM;
		*reason = ipodErrorText(error);
	}
	/* held whole: as long as the file says, grown should it grow meanwhile */
	size_t capacity = error ? 0 : bytes ? (size_t)st.st_size + 1 : databaseChunkBytes;
	char *buffer = error ? nullptr : static_cast<char *>(g_try_malloc(capacity));
	if (!error && !buffer) {
		error = ENOMEM;
		*reason = ipodErrorText(error);
	}
	uint64_t size = 0;
	while (!error) {
		if (bytes && capacity - size < 2) {
			capacity += std::max(capacity, databaseChunkBytes);
			char *grown = static_cast<char *>(g_try_realloc(buffer, capacity));
			if (!grown) {
				error = ENOMEM;
				*reason = ipodErrorText(error);
				break;
			}
			buffer = grown;
		}
		char *at = bytes ? buffer + size : buffer;
		size_t room = bytes ? std::min(capacity - size - 1, databaseChunkBytes) : databaseChunkBytes;
		ssize_t n = ipodRead(fd, at, room);
		if (n < 0) {
			error = errno;
			*reason = ipodErrorText(error);
			break;
		}
		if (n == 0)
			break;
		if (size == 0)
			taken.header.assign(at, std::min<size_t>((size_t)n, databaseHeaderBytes));
		XXH3_128bits_update(state, at, (size_t)n);
		if (walk)
			ipodShapeFeed(walk, at, (size_t)n);
		size += (uint64_t)n;
	}
	if (!error) {
		XXH128_hash_t hash = XXH3_128bits_digest(state);
		taken.known = true;
		taken.hashed = true;
		taken.size = size;
		taken.high = hash.high64;
		taken.low = hash.low64;
		*fingerprint = std::move(taken);
	}
	if (!error && bytes) {
		buffer[size] = '\0';
		g_free(bytes->data);
		bytes->data = buffer;
		bytes->size = (size_t)size;
		buffer = nullptr;
	}
	g_free(buffer);
	XXH3_freeState(state);
	ipodSystem.close(fd);
	return error;
}

static bool databaseSameFingerprint(const IpodDatabaseFingerprint &a, const IpodDatabaseFingerprint &b)
{
	return a.known && b.known && a.hashed && b.hashed && a.size == b.size && a.high == b.high &&
	       a.low == b.low;
}

/* Whether st is the file the fingerprint was taken of, unchanged since as far as its stat shows. */
static bool databaseSameFile(const IpodDatabaseFingerprint &fingerprint, const struct stat &st)
{
	IpodDatabaseFingerprint now;
	databaseTakeFile(&now, st);
	return fingerprint.known && now.device == fingerprint.device && now.inode == fingerprint.inode &&
	       (uint64_t)st.st_size == fingerprint.size && now.modifiedNs == fingerprint.modifiedNs &&
	       now.changedNs == fingerprint.changedNs;
}

static std::string databaseBaseName(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* ---- open ---- */

static bool databaseLockFailed(const IpodSession *session, const std::string &path, int error)
{
	ipodReportFailure(ipodFailureDatabase, "cannot lock the iPod at %s: %s: %s",
			  ipodShownName(session->mountpoint).c_str(), ipodShownName(path).c_str(),
			  ipodErrorText(error).c_str());
	return false;
}

/*
 * Takes the iPod for this run, waiting as long as another run has it: a
 * run that gave up would lose the user's add.
 */
static bool databaseLock(IpodSession *session, const std::string &itunesFolder)
{
	std::string path = itunesFolder + "/" + ipodLockName;
	int fd = ipodSystem.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return databaseLockFailed(session, path, errno);
	int locked = ipodSystem.flock(fd, LOCK_EX | LOCK_NB);
	if (locked != 0 && errno == EWOULDBLOCK) {
		ipodReport("waiting for another run on the iPod at %s to finish",
			   ipodShownName(session->mountpoint).c_str());
		locked = ipodFlock(fd, LOCK_EX);
	}
	if (locked != 0) {
		int error = errno;
		ipodSystem.close(fd);
		return databaseLockFailed(session, path, error);
	}
	session->lockFd = fd;
	return true;
}

/* Under the lock: what a run that was stopped left of its own beside the database. */
static void databaseRemoveLeftovers(IpodSession *session, const std::string &itunesFolder)
{
	if (ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0) != 0 && errno != ENOENT)
		ipodReport("cannot remove %s: %s", ipodShownName(session->reservePath).c_str(),
			   ipodErrorText(errno).c_str());
	/* with or without a run's own suffix, as earlier versions named it */
	std::string parts = databaseBaseName(session->databasePath) + ipodPreviousPartSuffix;
	parts.pop_back();
	ipodRemoveByPrefix(itunesFolder, parts);
}

/*
 * Parses the database at the mountpoint, held against what walk found in
 * its bytes unless that is null, from those bytes unless bytes is null
 * (they are gone after), meanwhile run while the child tries it unless
 * that is null; on failure the reason is said.
 */
static Itdb_iTunesDB *databaseParse(IpodSession *session, IpodShapeWalk *walk,
				    IpodDatabaseBytes *bytes = nullptr,
				    const IpodParseMeanwhile *meanwhile = nullptr)
{
	std::string reason;
	IpodDatabaseShape shape;
	if (walk)
		ipodShapeEnd(walk, &shape);
	Itdb_iTunesDB *itdb = ipodParseDatabase(session->mountpoint, session->databasePath,
						walk ? &shape : nullptr, &reason, bytes, meanwhile);
	if (bytes) {
		g_free(bytes->data);
		*bytes = IpodDatabaseBytes();
	}
	if (!itdb)
		ipodReportFailure(ipodFailureDatabase,
				  "cannot read the iPod database %s: %s (it is left as it is)",
				  ipodShownName(session->databasePath).c_str(), reason.c_str());
	return itdb;
}

/*
 * What the open finds of the Music folders while the child tries the
 * parse: their links and the names in use there. Neither depends on the
 * database, nor on anything libgpod would parse in this process before
 * the child has lived through it (the folders are counted as libgpod
 * counts them, by their names alone), and on FAT through FUSE each
 * listing is a wait on the iPod that the child's parse covers.
 */
struct DatabaseFolderLook {
	IpodSession *session = nullptr;
	bool looked = false;
	bool noLink = false;
	std::string why;
};

static void databaseLookAtFolders(void *context)
{
	DatabaseFolderLook *look = static_cast<DatabaseFolderLook *>(context);
	IpodSession *session = look->session;
	int count = ipodMusicFolderCount(session->mountpoint);
	look->noLink = ipodMusicFoldersHaveNoLink(session->mountpoint, count, &look->why);
	if (look->noLink)
		ipodFindMusicFolders(&session->musicFolders, session->mountpoint, count, &session->journal);
	look->looked = true;
}

bool ipodSessionOpen(IpodSession *session, bool *none)
{
	if (none)
		*none = false;
	if (session->mountpoint.empty() && !ipodFindMountpoint(&session->mountpoint, none))
		return false;
	gchar *itunesDir = itdb_get_itunes_dir(session->mountpoint.c_str());
	std::string itunesFolder = itunesDir ? itunesDir : "";
	g_free(itunesDir);
	if (itunesFolder.empty()) {
		ipodReportFailure(ipodFailureDatabase, "no iPod database under %s",
				  ipodShownName(session->mountpoint).c_str());
		return false;
	}
	/* nothing of ours, and nothing libgpod writes, goes through a link out of the iPod */
	std::string why;
	if (!ipodLayoutHasNoLink(session->mountpoint, &why)) {
		ipodReportFailure(ipodFailureDatabase, "cannot use the iPod at %s: %s",
				  ipodShownName(session->mountpoint).c_str(), why.c_str());
		return false;
	}
	session->reservePath = itunesFolder + "/" + ipodReserveName;
	ipodJournalInit(&session->journal, session->mountpoint, itunesFolder);
	if (!databaseLock(session, itunesFolder))
		return false;
	/* a run stopped between the two renames of its write left no database: the journal says which */
	gchar *database = itdb_get_itunesdb_path(session->mountpoint.c_str());
	if (!database) {
		ipodJournalFinishReplace(&session->journal, itunesFolder + "/iTunesDB");
		database = itdb_get_itunesdb_path(session->mountpoint.c_str());
	}
	if (database)
		session->databasePath = database;
	g_free(database);
	if (session->databasePath.empty()) {
		ipodReportFailure(ipodFailureDatabase, "no iPod database under %s",
				  ipodShownName(session->mountpoint).c_str());
		return false;
	}

	/* first: the parse refuses a FIFO or a device, which the read would never finish */
	/*
	 * The bytes before the parse: a program that writes the database in
	 * between then only makes the write take its changes in as well.
	 */
	std::string reason;
	IpodShapeWalk walk;
	ipodShapeBegin(&walk);
	IpodDatabaseBytes bytes;
	if (!ipodCheckDatabaseFile(session->databasePath, &reason) ||
	    databaseReadThrough(session->databasePath, &session->fingerprint, &walk, &bytes, &reason) != 0) {
		ipodReportFailure(ipodFailureDatabase,
				  "cannot read the iPod database %s: %s (it is left as it is)",
				  ipodShownName(session->databasePath).c_str(), reason.c_str());
		return false;
	}
	DatabaseFolderLook look;
	look.session = session;
	IpodParseMeanwhile meanwhile{databaseLookAtFolders, &look};
	session->itdb = databaseParse(session, &walk, &bytes, &meanwhile);
	if (!session->itdb)
		return false;
	if (!look.looked)
		databaseLookAtFolders(&look);
	/* before anything is removed or copied */
	if (!look.noLink) {
		ipodReportFailure(ipodFailureDatabase, "cannot use the iPod at %s: %s",
				  ipodShownName(session->mountpoint).c_str(), look.why.c_str());
		return false;
	}
	if (!ipodDeviceOpen({session->itdb, session->mountpoint, session->fingerprint.header, nullptr},
			    &session->device))
		return false;
	session->tracksWithoutFile = ipodCountMissingFiles(session->itdb, session->mountpoint,
							   *ipodSessionMusicFolders(session));
	databaseRemoveLeftovers(session, itunesFolder);
	ipodJournalRecover(&session->journal, session->itdb);
	ipodReadSourceIndex(&session->sources, itunesFolder, session->itdb);
	return true;
}

/* ---- stage ---- */

size_t ipodSessionAddPlaylist(IpodSession *session, const char *name, uint64_t id)
{
	Itdb_Playlist *playlist = itdb_playlist_new(name, FALSE);
	playlist->id = id;
	itdb_playlist_add(session->itdb, playlist, -1);
	session->playlists.push_back({playlist, false});
	return session->playlists.size() - 1;
}

/*
 * Takes the room on the disk without writing it, as fallocate does with
 * the file's length kept (FAT's fallocate would write zeros to lengthen
 * it); a file system without it (FAT through FUSE) gets the room written
 * with zeros instead. Gives 0, or the errno; EOPNOTSUPP from the first
 * when zeros was false.
 */
static int databaseHoldRoom(int fd, off_t offset, off_t bytes, bool zeros)
{
	if (ipodSystem.fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, bytes) == 0)
		return 0;
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return errno;
	if (!zeros)
		return EOPNOTSUPP;
	if (ipodSystem.lseek(fd, offset, SEEK_SET) < 0)
		return errno;
	static const char zeroBytes[64 * 1024] = {};
	for (off_t done = 0; done < bytes;) {
		size_t chunk = (size_t)std::min<off_t>(bytes - done, (off_t)sizeof zeroBytes);
		if (!ipodWriteAll(fd, zeroBytes, chunk))
			return errno;
		done += (off_t)chunk;
	}
	return 0;
}

/*
 * Whether the iPod's free space covers bytes and the margin: then the room
 * is there without a file that holds it, for as long as each copy asks
 * first. The margin is for what a copy takes beyond its bytes (the rest
 * of its last cluster, its folder's entry, the FAT) and for a little that
 * another program writes meanwhile.
 */
static bool databaseFreeCovers(const IpodSession *session, uint64_t bytes)
{
	int fd = ipodSystem.open(session->mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct statvfs st;
	bool covers = ipodSystem.fstatvfs(fd, &st) == 0 &&
		      (uint64_t)st.f_bavail * (uint64_t)st.f_frsize >= bytes + databaseReserveMarginBytes;
	ipodSystem.close(fd);
	return covers;
}

/* The room held so far, in a file of zeros: the free space no longer covers it with the next copy. */
static int databaseWriteRoom(IpodSession *session)
{
	int fd = ipodSystem.open(session->reservePath.c_str(),
				 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	int error = databaseHoldRoom(fd, 0, session->reservedBytes, true);
	if (error != 0) {
		ipodSystem.close(fd);
		ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0);
		return error;
	}
	session->reserveFd = fd;
	return 0;
}

static int databaseReserveFirst(IpodSession *session, size_t tracksToAdd, uint64_t nextCopyBytes);

int ipodSessionReserve(IpodSession *session, size_t tracksToAdd, uint64_t nextCopyBytes)
{
	if (session->reserved) {
		/* held by the free space alone: while it covers the room and this copy too */
		bool full = false;
		uint64_t underWay = ipodCopierBytesLeft(&session->copier, &full);
		if (session->reserveFd >= 0 ||
		    databaseFreeCovers(session, (uint64_t)session->reservedBytes + nextCopyBytes + underWay))
			return 0;
		/* the copies under way done first, as the free space then says; the zeros between two copies */
		ipodCopierPause(&session->copier, true);
		int error = databaseFreeCovers(session, (uint64_t)session->reservedBytes + nextCopyBytes)
				    ? 0
				    : databaseWriteRoom(session);
		ipodCopierResume(&session->copier);
		return error;
	}
	ipodCopierPause(&session->copier, true);
	int error = databaseReserveFirst(session, tracksToAdd, nextCopyBytes);
	ipodCopierResume(&session->copier);
	return error;
}

/* The room first held: in a file that holds it unwritten, or by the free space, or in zeros. */
static int databaseReserveFirst(IpodSession *session, size_t tracksToAdd, uint64_t nextCopyBytes)
{
	/* the write needs the new database's temporary file beside the old one */
	size_t newDatabase = (size_t)session->fingerprint.size + databaseBytesPerTrack * tracksToAdd;
	off_t bytes = (off_t)(newDatabase + databaseSlackBytes);

	/* kept open: the covers' room is added to it, and fusefat will not lengthen a file opened again */
	int fd = ipodSystem.open(session->reservePath.c_str(),
				 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	int error = databaseHoldRoom(fd, 0, bytes, false);
	if (error == EOPNOTSUPP && databaseFreeCovers(session, (uint64_t)bytes + nextCopyBytes)) {
		ipodSystem.close(fd);
		fd = -1;
		ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0);
		error = 0;
	} else if (error == EOPNOTSUPP) {
		error = databaseHoldRoom(fd, 0, bytes, true);
	}
	if (error != 0) {
		ipodSystem.close(fd);
		ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0);
		return error;
	}
	session->reserved = true;
	session->reserveFd = fd;
	session->reservedBytes = bytes;
	return 0;
}

IpodMusicFolders *ipodSessionMusicFolders(IpodSession *session)
{
	ipodFindMusicFolders(&session->musicFolders, session->mountpoint, itdb_musicdirs_number(session->itdb),
			     &session->journal);
	return &session->musicFolders;
}

int ipodSessionReserveCover(IpodSession *session)
{
	if (!session->reserved)
		return 0;
	/* held by the free space alone, the next copy's asking counts it; else written between two copies */
	if (session->reserveFd >= 0)
		ipodCopierPause(&session->copier, false);
	int error = session->reserveFd < 0
			    ? 0
			    : databaseHoldRoom(session->reserveFd, session->reservedBytes, ipodCoverRoomBytes, true);
	ipodCopierResume(&session->copier);
	if (error == 0)
		session->reservedBytes += ipodCoverRoomBytes;
	return error;
}

/* The reserve's room goes back, for the write or at the end. */
static void databaseReleaseReserve(IpodSession *session)
{
	if (!session->reserved)
		return;
	session->reserved = false;
	if (session->reserveFd < 0)
		return;
	ipodSystem.close(session->reserveFd);
	session->reserveFd = -1;
	if (ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0) != 0 && errno != ENOENT)
		ipodReport("cannot remove %s: %s", ipodShownName(session->reservePath).c_str(),
			   ipodErrorText(errno).c_str());
}

/* ---- commit ---- */

/* A track whose copy failed goes: from every playlist, from what the write names, from the database. */
static void databaseDropTrack(IpodSession *session, Itdb_Track *track)
{
	for (GList *node = session->itdb->playlists; node; node = node->next)
		itdb_playlist_remove_track(static_cast<Itdb_Playlist *>(node->data), track);
	session->uncommitted.erase(std::remove_if(session->uncommitted.begin(), session->uncommitted.end(),
						  [track](const IpodCopy &copy) { return copy.track == track; }),
				   session->uncommitted.end());
	itdb_track_remove(track);
}

/* The copies done, taken up in the order they were handed over; gives how many tracks went. */
static size_t databaseTakeUpCopies(IpodSession *session, std::vector<IpodCopyJob> jobs, IpodDuplicates *duplicates,
				   bool *full = nullptr)
{
	size_t dropped = 0;
	for (IpodCopyJob &job : jobs) {
		if (job.tried && job.result == ipodCopied) {
			ipodSummaryAdded(); /* the run's summary */
			if (job.converted)
				ipodSummaryConverted();
			if (!job.match.bySource) {
				if (duplicates)
					duplicates->record(job.track, job.destination, job.match);
				if (job.hashed)
					ipodNoteCopy(&session->sources, job.track, job.hash);
			} else if (job.match.hashReadable) {
				if (duplicates)
					duplicates->recordSource(job.track, job.match.size, job.match.hash,
								 job.match.hashHigh, job.match.identity);
				ipodNoteSource(&session->sources, job.track, job.match);
			}
			continue;
		}
		databaseDropTrack(session, job.track);
		/* one not tried comes after the full iPod, which says it */
		if (job.tried && job.result == ipodFull) {
			if (full)
				*full = true;
			ipodProgressEnd();
			ipodReportFailure(ipodFailureFull,
					  "the iPod is full: copying stopped at %s (%s); %zu of %zu "
					  "files not added, the %zu copied stay",
					  ipodShownName(job.shown).c_str(), job.reason.c_str(), job.total - job.index,
					  job.total, job.copiedBefore >= dropped ? job.copiedBefore - dropped : 0);
		} else if (job.tried) {
			ipodReport("skipped %s: %s", ipodShownName(job.shown).c_str(), job.reason.c_str());
			ipodSummarySkipped(job.shown, job.reason); /* the run's summary */
		}
		dropped++;
	}
	return dropped;
}

size_t ipodSessionSettleCopies(IpodSession *session, IpodDuplicates *duplicates, bool *full)
{
	if (full)
		*full = false;
	if (!ipodCopierBusy(&session->copier))
		return 0;
	return databaseTakeUpCopies(session, ipodCopierDrain(&session->copier), duplicates, full);
}

/*
 * Makes this run's add again on a database another program wrote since
 * it was read: its copies as new tracks, its playlists with the same
 * members, found by their files. A member the other program removed
 * from the iPod is left out, and said.
 */
static void databaseAddAgain(IpodSession *session, Itdb_iTunesDB *fresh)
{
	std::unordered_map<Itdb_Track *, Itdb_Track *> moved;
	Itdb_Playlist *master = itdb_playlist_mpl(fresh);
	for (IpodCopy &copy : session->uncommitted) {
		Itdb_Track *again = itdb_track_duplicate(copy.track);
		itdb_track_add(fresh, again, -1);
		itdb_playlist_add_track(master, again, -1);
		moved[copy.track] = again;
		copy.track = again;
	}
	std::unordered_map<std::string, Itdb_Track *> byFile;
	for (GList *node = fresh->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->ipod_path)
			byFile.emplace(ipodTrackFile(track), track);
	}
	for (IpodSession::Created &created : session->playlists) {
		Itdb_Playlist *old = created.playlist;
		Itdb_Playlist *again = created.written ? itdb_playlist_by_id(fresh, old->id) : nullptr;
		if (!again) {
			again = itdb_playlist_new(old->name, FALSE);
			/* the id a pending add is known by on the iPod stays */
			if (!itdb_playlist_by_id(fresh, old->id))
				again->id = old->id;
			itdb_playlist_add(fresh, again, -1);
		}
		for (GList *member = old->members; member; member = member->next) {
			Itdb_Track *track = static_cast<Itdb_Track *>(member->data);
			auto copy = moved.find(track);
			Itdb_Track *now = nullptr;
			if (copy != moved.end()) {
				now = copy->second;
			} else {
				auto found = byFile.find(ipodTrackFile(track));
				if (found != byFile.end())
					now = found->second;
			}
			if (!now)
				ipodReport("%s was removed from the iPod by another program; it is "
					   "not in the playlist %s",
					   ipodShownName(track->title ? track->title : "a track").c_str(),
					   ipodShownName(old->name ? old->name : "").c_str());
			else if (!itdb_playlist_contains_track(again, now))
				itdb_playlist_add_track(again, now, -1);
		}
		created.playlist = again;
	}
	itdb_free(session->itdb);
	session->itdb = fresh;
}

/*
 * Another program wrote the database since it was read (onIpod is what is
 * there now, walk its chunks): it is parsed again, and this run's add made
 * on it. False, said, when it cannot be read.
 */
static bool databaseTakeIn(IpodSession *session, IpodDatabaseFingerprint onIpod, IpodShapeWalk *walk,
			   IpodDatabaseBytes *bytes)
{
	ipodReport("the iPod database %s was written by another program meanwhile; the add is made "
		   "on what it wrote",
		   ipodShownName(session->databasePath).c_str());
	Itdb_iTunesDB *fresh = databaseParse(session, walk, bytes);
	if (!fresh)
		return false;
	databaseAddAgain(session, fresh);
	session->fingerprint = std::move(onIpod);
	session->tracksWithoutFile = ipodCountMissingFiles(session->itdb, session->mountpoint,
							   *ipodSessionMusicFolders(session));
	return true;
}

/*
 * Whether the database on the iPod is still the one this run's add is made
 * on: the same file, its stat unchanged, or else the same bytes. For the
 * last look before libgpod puts the new one in place.
 */
static bool databaseStillTheOneRead(void *context)
{
	IpodSession *session = static_cast<IpodSession *>(context);
	struct stat st;
	if (ipodSystem.fstatat(AT_FDCWD, session->databasePath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	if (databaseSameFile(session->fingerprint, st))
		return true;
	IpodDatabaseFingerprint now;
	std::string reason;
	return databaseReadThrough(session->databasePath, &now, nullptr, nullptr, &reason) == 0 &&
	       databaseSameFingerprint(now, session->fingerprint);
}

/*
 * libgpod's new database from, finished and flushed, in place of the
 * database to, the old one kept as iTunesDB.previous: the journal says
 * so first, durably. Where the file system swaps two names at once
 * (ext4, vfat since Linux 6.0), the new one takes the database's name in
 * one step and the old one, under from's name then, is renamed to the
 * previous; a run killed in between leaves the new database in place and
 * the old one as a temporary file the next start removes. Elsewhere (FAT
 * through FUSE) two renames: the old one aside, the new one in; a run
 * killed between them leaves no database, which the next start finishes
 * from the journal (ipodJournalFinishReplace), and when the second fails
 * the old one goes back. As rename gives: 0, or -1 with errno.
 */
static int databaseReplace(void *context, const char *from, const char *to)
{
	IpodSession *session = static_cast<IpodSession *>(context);
	std::string previousPath = session->databasePath + ipodPreviousSuffix;
	int error = ipodJournalReplacing(&session->journal, from);
	if (error != 0) {
		errno = error;
		return -1;
	}
	if (ipodSystem.exchange(AT_FDCWD, from, AT_FDCWD, to) == 0) {
		if (ipodSystem.renameat(AT_FDCWD, from, AT_FDCWD, previousPath.c_str()) != 0) {
			ipodReport("cannot keep the previous database as %s: %s",
				   ipodShownName(previousPath).c_str(), ipodErrorText(errno).c_str());
			ipodSystem.unlinkat(AT_FDCWD, from, 0);
		}
		return 0;
	}
	if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
		return -1;
	if (ipodSystem.renameat(AT_FDCWD, to, AT_FDCWD, previousPath.c_str()) != 0)
		error = errno;
	if (error != 0) {
		errno = error;
		return -1;
	}
	if (ipodSystem.renameat(AT_FDCWD, from, AT_FDCWD, to) == 0)
		return 0;
	error = errno;
	/* should this fail too, the next start puts it back from the journal */
	ipodSystem.renameat(AT_FDCWD, previousPath.c_str(), AT_FDCWD, to);
	errno = error;
	return -1;
}

/*
 * What a later write of this run compares with: the file written, by its
 * stat, and its header; not read back. A later write that finds it
 * changed reads it then, as another program's.
 */
static void databaseLookAfterWrite(IpodSession *session)
{
	IpodDatabaseFingerprint written;
	struct stat st;
	char header[databaseHeaderBytes];
	int fd = ipodSystem.open(session->databasePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
	ssize_t got = -1;
	int error = 0;
	if (fd < 0 || ipodSystem.fstat(fd, &st) != 0)
		error = errno;
	else if (!S_ISREG(st.st_mode))
		error = EINVAL;
	else if ((got = ipodPreadAll(fd, header, sizeof header, 0)) < 0)
		error = errno;
	if (fd >= 0)
		ipodSystem.close(fd);
	if (got < 0) {
		session->fingerprint = IpodDatabaseFingerprint();
		ipodReport("cannot look at the iPod database %s just written: %s",
			   ipodShownName(session->databasePath).c_str(), ipodErrorText(error).c_str());
		return;
	}
	databaseTakeFile(&written, st);
	written.known = true;
	written.size = (uint64_t)st.st_size;
	written.header.assign(header, (size_t)got);
	session->fingerprint = std::move(written);
}

/* Writes made again on another program's database, at most, before the run gives up. */
static const int databaseMostTakeIns = 5;

static bool databaseBeforeBytes(IpodSession *session);
static bool databaseBeforeBytesMeanwhile(void *context);

/* The covers are written: the copies go on while libgpod builds the database. */
static void databaseCoversWritten(void *context)
{
	ipodCopierResume(&static_cast<IpodSession *>(context)->copier);
}
/* libgpod's output held during the write, on the committing thread, for what is said meanwhile. */
static thread_local IpodQuietOutput *databaseQuiet;

/*
 * Steps 2 to 6 of the write; false with *refused set when another program
 * wrote meanwhile, *again when a copy under way failed.
 */
static bool databaseWriteOnce(IpodSession *session, bool *refused, bool *again)
{
	/* a look, not a read: another program's write makes the add go onto what it wrote */
	*refused = !databaseStillTheOneRead(session);
	if (*refused)
		return false;
	/* a write the iPod would not show keeps the database there is */
	if (!ipodDeviceBeforeWrite(
		    {session->itdb, session->mountpoint, session->fingerprint.header, &session->device}))
		return false;
	/* with copies under way, steps 3 and 4 wait for them, when libgpod has built the database */
	bool meanwhile = ipodCopierBusy(&session->copier);
	if (!meanwhile) {
		/* the new database takes the room the reserve held for it */
		databaseReleaseReserve(session);
		if (!databaseBeforeBytes(session))
			return false;
	}

	GError *error = nullptr;
	IpodQuietOutput quiet;
	IpodReplaceCheck check;
	check.path = session->databasePath;
	check.mayReplace = databaseStillTheOneRead;
	check.replace = databaseReplace;
	check.context = session;
	if (meanwhile) {
		check.beforeBytes = databaseBeforeBytesMeanwhile;
		/*
		 * libgpod writes the covers first (its ithmb files, then the
		 * ArtworkDB): the copies wait while it does, the iPod written one
		 * file at a time, and go on while it builds the database.
		 */
		check.writtenPath = ipodArtworkWrittenFirst(session->itdb);
		if (!check.writtenPath.empty()) {
			check.written = databaseCoversWritten;
			ipodCopierPause(&session->copier, false);
		}
	}
	ipodQuietLibgpod(&quiet);
	databaseQuiet = &quiet;
	bool written = ipodWriteItdb(session->itdb, session->mountpoint, &check, &error);
	databaseQuiet = nullptr;
	if (meanwhile)
		ipodCopierResume(&session->copier);
	ipodRestoreLibgpod(&quiet);
	if (!written && check.refused)
		*refused = true;
	else if (!written && check.stopped && !session->failedCopies.empty())
		*again = true;
	else if (!written && !check.stopped)
		ipodReportFailure(ipodFailureWrite, "cannot write the iPod database %s: %s",
				  ipodShownName(session->databasePath).c_str(),
				  error ? error->message : "libgpod gave no reason");
	if (error)
		g_error_free(error);
	return written;
}

/*
 * Steps 3 and 4: the journal, the flush of every copy and of the landed
 * adds' claims, the sources; false, said, when one fails.
 */
static bool databaseBeforeBytes(IpodSession *session)
{
	int journalError = ipodJournalWrite(&session->journal);
	if (journalError != 0) {
		ipodReportFailure(ipodFailureWrite,
				  "cannot enter the write in the journal %s: %s; the database was "
				  "not written",
				  ipodShownName(session->journal.path).c_str(),
				  ipodErrorText(journalError).c_str());
		return false;
	}

	/* Copied files must be on the disk before a database names them. */
	bool copied = !session->uncommitted.empty();
	std::string flushed = copied ? session->mountpoint : ipodFolderOf(session->journal.path);
	int fd = ipodSystem.open(flushed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0 || (copied ? ipodSystem.syncfs(fd) : ipodSystem.fsync(fd)) != 0) {
		ipodReportFailure(ipodFailureWrite,
				  "cannot flush %s to the iPod at %s: %s; the database was not "
				  "written",
				  copied ? "the copied files" : "the journal",
				  ipodShownName(session->mountpoint).c_str(),
				  ipodErrorText(errno).c_str());
		if (fd >= 0)
			ipodSystem.close(fd);
		return false;
	}
	/*
	 * The pending adds landed here are this iPod's on this computer's disk
	 * before a database names them. Their claims were written before the
	 * syncfs above began, so it has flushed them where the library is on
	 * the iPod's file system; else each add's file and folder is flushed.
	 */
	struct stat ipodStat, libraryStat;
	bool claimsFlushed = copied && ipodSystem.fstat(fd, &ipodStat) == 0 && session->pending.fd >= 0 &&
			     fstat(session->pending.fd, &libraryStat) == 0 && ipodStat.st_dev == libraryStat.st_dev;
	ipodSystem.close(fd);
	std::string whyNot;
	if (!session->landed.empty() && !claimsFlushed &&
	    !ipodPendingFlush(&session->pending, session->landed, &whyNot)) {
		ipodReportFailure(ipodFailureWrite, "%s; the database was not written", whyNot.c_str());
		return false;
	}
	/* the sources of what the new database names, before it names them */
	ipodWriteSourceIndex(&session->sources, session->itdb);
	return true;
}

/*
 * When libgpod hands over the database it built while the copies went:
 * they are waited for, and steps 3 and 4 made, before any of its bytes. A
 * copy that failed stops the write, to be made again without its track.
 */
static bool databaseBeforeBytesMeanwhile(void *context)
{
	IpodSession *session = static_cast<IpodSession *>(context);
	std::vector<IpodCopyJob> jobs = ipodCopierDrain(&session->copier);
	for (const IpodCopyJob &job : jobs)
		if (!job.tried || job.result != ipodCopied) {
			session->failedCopies = std::move(jobs);
			return false;
		}
	/* what is said now is the server's own, not libgpod's held output */
	if (databaseQuiet)
		ipodRestoreLibgpod(databaseQuiet);
	databaseTakeUpCopies(session, std::move(jobs), nullptr);
	/* given back only now: the copies took no room the new database needs */
	databaseReleaseReserve(session);
	bool ready = databaseBeforeBytes(session);
	if (databaseQuiet)
		ipodQuietLibgpod(databaseQuiet);
	return ready;
}

bool ipodSessionCommit(IpodSession *session)
{
	for (int takenIn = 0;;) {
		bool refused = false, again = false;
		if (databaseWriteOnce(session, &refused, &again))
			break;
		if (again) {
			/* the write is made again without the tracks whose copies failed */
			std::vector<IpodCopyJob> failed = std::move(session->failedCopies);
			session->failedCopies.clear();
			databaseTakeUpCopies(session, std::move(failed), nullptr);
			continue;
		}
		if (!refused)
			return false;
		takenIn++;
		/* what another program wrote takes this run's tracks as they are: their copies done */
		ipodSessionSettleCopies(session, nullptr);
		if (takenIn == databaseMostTakeIns) {
			ipodReportFailure(ipodFailureWrite,
					  "the iPod database %s was written by another program each of "
					  "the %d times this run was about to write it; the database was "
					  "not written",
					  ipodShownName(session->databasePath).c_str(), databaseMostTakeIns);
			return false;
		}
		IpodDatabaseFingerprint onIpod;
		IpodShapeWalk walk;
		ipodShapeBegin(&walk);
		IpodDatabaseBytes bytes;
		std::string reason;
		if (databaseReadThrough(session->databasePath, &onIpod, &walk, &bytes, &reason) != 0) {
			ipodReportFailure(ipodFailureWrite,
					  "cannot read the iPod database %s again before writing it: %s; "
					  "the database was not written",
					  ipodShownName(session->databasePath).c_str(), reason.c_str());
			return false;
		}
		if (!databaseTakeIn(session, std::move(onIpod), &walk, &bytes))
			return false;
	}
	session->uncommitted.clear();
	for (IpodSession::Created &created : session->playlists)
		created.written = true;
	ipodJournalEnd(&session->journal);

	databaseLookAfterWrite(session);
	return true;
}

/* ---- close ---- */

/* What the summary says of where the run added its files. */
static IpodSummaryPlace sessionSummaryPlace(const IpodSession *session)
{
	IpodSummaryPlace place;
	/* no database read: the run has said why */
	if (!session->itdb)
		return place;
	place.written = true;
	for (const IpodSession::Created &created : session->playlists) {
		place.playlists.push_back(created.playlist->name ? created.playlist->name : "");
		place.written = place.written && created.written;
	}
	const Itdb_Playlist *master = itdb_playlist_mpl(session->itdb);
	if (master && master->name)
		place.ipodName = master->name;
	place.mountpoint = session->mountpoint;
	place.kept = session->landedPlaylists;
	place.tracksWithoutFile = session->tracksWithoutFile;
	return place;
}

void ipodSessionAwaitRemoval(IpodSession *session)
{
	if (session->removal.joinable())
		session->removal.join();
	/* what stays is found on the iPod by the next run, and removed then */
	for (const std::string &why : session->removalWhyNot)
		if (!why.empty())
			ipodReport("%s", why.c_str());
	session->removalWhyNot.clear();
	session->removing.clear();
}

void ipodSessionClose(IpodSession *session)
{
	/* what no write named is undone below: the copies first done */
	if (session->itdb)
		ipodSessionSettleCopies(session, nullptr);
	else
		ipodCopierDrain(&session->copier);
	databaseReleaseReserve(session);
	if (session->lockFd >= 0 && ipodJournalInUse(&session->journal)) {
		/*
		 * Copied but never named, or a write that failed: what the
		 * database on the iPod does not name goes, as after a kill.
		 */
		Itdb_iTunesDB *onIpod = databaseParse(session, nullptr);
		if (onIpod) {
			ipodJournalRecover(&session->journal, onIpod);
			itdb_free(onIpod);
		} else {
			ipodReport("the files this run copied stay on the iPod until its database "
				   "can be read");
		}
	}
	IpodSummaryPlace place = sessionSummaryPlace(session);
	session->uncommitted.clear();
	/* freed while the landed adds go from the library: the summary waits for both */
	if (session->itdb)
		itdb_free(session->itdb);
	session->itdb = nullptr;
	ipodSessionAwaitRemoval(session);
	/* after the work, its undoing included: the run's last line */
	ipodSummaryEnd(place);
	if (session->lockFd >= 0)
		ipodSystem.close(session->lockFd);
	session->lockFd = -1;
	ipodPendingClose(&session->pending);
}
