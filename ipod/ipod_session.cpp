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
 * A write goes in this order, so that a crash at any moment leaves a
 * database that parses and names only complete files, and whose converted
 * tracks are known by their sources:
 *   1. the reserve held for the write is given back;
 *   2. the database on the iPod is copied to a temporary file, a chunk at
 *      a time, and its fingerprint taken on the way: when another program
 *      wrote it since it was read (one that does not take our lock), the
 *      add is made again on what it wrote, so that neither change is lost;
 *   3. that copy is kept as iTunesDB.previous (fsync, then rename), so a
 *      user can go back one run;
 *   4. the write is entered in the journal, and one syncfs makes every
 *      copied file and the journal durable; a run that copied nothing
 *      flushes only the kept database's folder;
 *   5. the sources of the converted tracks the new database names are
 *      written, durable, in place (ipod_source_index.cpp): a run killed
 *      before the new database is in place leaves lines for copies the
 *      old one does not name, which the next start leaves out;
 *   6. libgpod writes the new database (temporary file, fsync, rename),
 *      then flushes the iPod (ipodWriteItdb). Just before its rename, after
 *      every flush, the database on the iPod is looked at again: written
 *      by another program since step 2, this write is dropped (libgpod's
 *      temporary file goes with the failed rename) and made again from
 *      step 2 on what that program wrote. What remains is a write that
 *      lands between that look and the rename;
 *   7. the journal goes.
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
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <unordered_map>

/* What a track adds to the database, generously: its record, strings and playlist entries. */
static const size_t databaseBytesPerTrack = 4096;
static const size_t databaseSlackBytes = 1 << 20;
/* the bytes a database is read and copied by at a time */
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
 * fingerprint, into the file open as copy unless that is -1, and into
 * the walk of its chunks unless that is null; a file that is not a
 * regular one is not read at all. Gives 0, or the errno (*reason says
 * what failed: the read or, with copyFailed set, the copy).
 */
static int databaseReadThrough(const std::string &path, int copy, IpodDatabaseFingerprint *fingerprint,
			       IpodShapeWalk *walk, std::string *reason, bool *copyFailed)
{
	*copyFailed = false;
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
	char *buffer = error ? nullptr : static_cast<char *>(g_malloc(databaseChunkBytes));
	uint64_t size = 0;
	while (!error) {
		ssize_t n = ipodRead(fd, buffer, databaseChunkBytes);
		if (n < 0) {
			error = errno;
			*reason = ipodErrorText(error);
			break;
		}
		if (n == 0)
			break;
		if (size == 0)
			taken.header.assign(buffer, std::min<size_t>((size_t)n, databaseHeaderBytes));
		XXH3_128bits_update(state, buffer, (size_t)n);
		if (walk)
			ipodShapeFeed(walk, buffer, (size_t)n);
		size += (uint64_t)n;
		if (copy >= 0 && !ipodWriteAll(copy, buffer, (size_t)n)) {
			error = errno;
			*reason = ipodErrorText(error);
			*copyFailed = true;
		}
	}
	if (!error) {
		XXH128_hash_t hash = XXH3_128bits_digest(state);
		taken.known = true;
		taken.size = size;
		taken.high = hash.high64;
		taken.low = hash.low64;
		*fingerprint = std::move(taken);
	}
	g_free(buffer);
	XXH3_freeState(state);
	ipodSystem.close(fd);
	return error;
}

static bool databaseSameFingerprint(const IpodDatabaseFingerprint &a, const IpodDatabaseFingerprint &b)
{
	return a.known && b.known && a.size == b.size && a.high == b.high && a.low == b.low;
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
 * its bytes unless that is null; on failure the reason is said.
 */
static Itdb_iTunesDB *databaseParse(IpodSession *session, IpodShapeWalk *walk)
{
	std::string reason;
	IpodDatabaseShape shape;
	if (walk)
		ipodShapeEnd(walk, &shape);
	Itdb_iTunesDB *itdb = ipodParseDatabase(session->mountpoint, session->databasePath,
						walk ? &shape : nullptr, &reason);
	if (!itdb)
		ipodReportFailure(ipodFailureDatabase,
				  "cannot read the iPod database %s: %s (it is left as it is)",
				  ipodShownName(session->databasePath).c_str(), reason.c_str());
	return itdb;
}

bool ipodSessionOpen(IpodSession *session, bool *none)
{
	if (none)
		*none = false;
	if (session->mountpoint.empty() && !ipodFindMountpoint(&session->mountpoint, none))
		return false;
	gchar *database = itdb_get_itunesdb_path(session->mountpoint.c_str());
	gchar *itunesDir = itdb_get_itunes_dir(session->mountpoint.c_str());
	std::string itunesFolder = itunesDir ? itunesDir : "";
	if (database)
		session->databasePath = database;
	g_free(database);
	g_free(itunesDir);
	if (session->databasePath.empty() || itunesFolder.empty()) {
		ipodReportFailure(ipodFailureDatabase, "no iPod database under %s",
				  ipodShownName(session->mountpoint).c_str());
		return false;
	}
	session->reservePath = itunesFolder + "/" + ipodReserveName;
	ipodJournalInit(&session->journal, session->mountpoint, itunesFolder);
	if (!databaseLock(session, itunesFolder))
		return false;

	/* first: the parse refuses a FIFO or a device, which the read would never finish */
	/*
	 * The bytes before the parse: a program that writes the database in
	 * between then only makes the write take its changes in as well.
	 */
	std::string reason;
	bool copyFailed;
	IpodShapeWalk walk;
	ipodShapeBegin(&walk);
	if (!ipodCheckDatabaseFile(session->databasePath, &reason) ||
	    databaseReadThrough(session->databasePath, -1, &session->fingerprint, &walk, &reason,
				&copyFailed) != 0) {
		ipodReportFailure(ipodFailureDatabase,
				  "cannot read the iPod database %s: %s (it is left as it is)",
				  ipodShownName(session->databasePath).c_str(), reason.c_str());
		return false;
	}
	session->itdb = databaseParse(session, &walk);
	if (!session->itdb)
		return false;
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
 * Takes the room on the disk, as fallocate does; a file system without it
 * (FAT through FUSE) gets the room written with zeros instead.
 */
static int databaseHoldRoom(int fd, off_t offset, off_t bytes)
{
	if (ipodSystem.fallocate(fd, 0, offset, bytes) == 0)
		return 0;
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return errno;
	if (ipodSystem.lseek(fd, offset, SEEK_SET) < 0)
		return errno;
	static const char zeros[64 * 1024] = {};
	for (off_t done = 0; done < bytes;) {
		size_t chunk = (size_t)std::min<off_t>(bytes - done, (off_t)sizeof zeros);
		if (!ipodWriteAll(fd, zeros, chunk))
			return errno;
		done += (off_t)chunk;
	}
	return 0;
}

int ipodSessionReserve(IpodSession *session, size_t tracksToAdd)
{
	if (session->reserved)
		return 0;
	/* the write needs the previous database and the new one's temporary file */
	size_t newDatabase = (size_t)session->fingerprint.size + databaseBytesPerTrack * tracksToAdd;
	off_t bytes = (off_t)((size_t)session->fingerprint.size + newDatabase + databaseSlackBytes);

	/* kept open: the covers' room is added to it, and fusefat will not lengthen a file opened again */
	int fd = ipodSystem.open(session->reservePath.c_str(),
				 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	int error = databaseHoldRoom(fd, 0, bytes);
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
	ipodFindMusicFolders(&session->musicFolders, session->mountpoint, session->itdb, &session->journal);
	return &session->musicFolders;
}

int ipodSessionReserveCover(IpodSession *session)
{
	if (!session->reserved)
		return 0;
	int error = databaseHoldRoom(session->reserveFd, session->reservedBytes, ipodCoverRoomBytes);
	if (error == 0)
		session->reservedBytes += ipodCoverRoomBytes;
	return error;
}

/* The reserve's room goes back, for the write or at the end. */
static void databaseReleaseReserve(IpodSession *session)
{
	if (!session->reserved)
		return;
	ipodSystem.close(session->reserveFd);
	session->reserveFd = -1;
	if (ipodSystem.unlinkat(AT_FDCWD, session->reservePath.c_str(), 0) != 0 && errno != ENOENT)
		ipodReport("cannot remove %s: %s", ipodShownName(session->reservePath).c_str(),
			   ipodErrorText(errno).c_str());
	session->reserved = false;
}

/* ---- commit ---- */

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
static bool databaseTakeIn(IpodSession *session, IpodDatabaseFingerprint onIpod, IpodShapeWalk *walk)
{
	ipodReport("the iPod database %s was written by another program meanwhile; the add is made "
		   "on what it wrote",
		   ipodShownName(session->databasePath).c_str());
	Itdb_iTunesDB *fresh = databaseParse(session, walk);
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
	bool copyFailed;
	return databaseReadThrough(session->databasePath, -1, &now, nullptr, &reason, &copyFailed) == 0 &&
	       databaseSameFingerprint(now, session->fingerprint);
}

/*
 * Copies the database on the iPod to the temporary file of the previous
 * one, a chunk at a time: one read of it, which also tells whether
 * another program wrote it since it was read; the add then goes onto what
 * it wrote. The copy is left flushed as *temporary, for
 * databasePutPrevious. Gives false, said, when the database on the iPod
 * cannot be read any more or the copy cannot be made; nothing is left.
 */
static bool databaseCopyPrevious(IpodSession *session, const std::string &previousPath,
				 std::string *temporaryPath)
{
	const std::string &temporary = *temporaryPath = session->databasePath + ipodPreviousPartSuffix +
							ipodRunSuffix();
	int copy = ipodSystem.open(temporary.c_str(),
				   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (copy < 0) {
		ipodReportFailure(ipodFailureWrite,
				  "cannot keep the previous database as %s: %s; the database was "
				  "not written",
				  ipodShownName(previousPath).c_str(), ipodErrorText(errno).c_str());
		return false;
	}
	IpodDatabaseFingerprint onIpod;
	std::string reason;
	bool copyFailed = false;
	IpodShapeWalk walk;
	ipodShapeBegin(&walk);
	int error = databaseReadThrough(session->databasePath, copy, &onIpod, &walk, &reason, &copyFailed);
	if (error == 0 && ipodSystem.fsync(copy) != 0) {
		error = errno;
		copyFailed = true;
	}
	if (ipodSystem.close(copy) != 0 && error == 0) {
		error = errno;
		copyFailed = true;
	}
	bool kept = error == 0;
	if (!kept && copyFailed)
		ipodReportFailure(ipodFailureWrite,
				  "cannot keep the previous database as %s: %s; the database was "
				  "not written",
				  ipodShownName(previousPath).c_str(), ipodErrorText(error).c_str());
	else if (!kept)
		ipodReportFailure(ipodFailureWrite,
				  "cannot read the iPod database %s again before writing it: %s; "
				  "the database was not written",
				  ipodShownName(session->databasePath).c_str(), reason.c_str());
	if (kept && !databaseSameFingerprint(onIpod, session->fingerprint))
		kept = databaseTakeIn(session, std::move(onIpod), &walk);
	if (!kept)
		ipodSystem.unlinkat(AT_FDCWD, temporary.c_str(), 0);
	return kept;
}

/* The copy in place as the previous database, once the write is to be; else it goes. */
static bool databasePutPrevious(bool writing, const std::string &temporary,
				const std::string &previousPath)
{
	if (writing &&
	    ipodSystem.renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, previousPath.c_str()) == 0)
		return true;
	if (writing)
		ipodReportFailure(ipodFailureWrite,
				  "cannot keep the previous database as %s: %s; the database was "
				  "not written",
				  ipodShownName(previousPath).c_str(), ipodErrorText(errno).c_str());
	ipodSystem.unlinkat(AT_FDCWD, temporary.c_str(), 0);
	return false;
}

/* Writes made again on another program's database, at most, before the run gives up. */
static const int databaseMostTakeIns = 5;

/* Steps 2 to 6 of the write; false with *refused set when another program wrote meanwhile. */
static bool databaseWriteOnce(IpodSession *session, bool *refused)
{
	*refused = false;
	std::string previousPath = session->databasePath + ipodPreviousSuffix, temporary;
	if (!databaseCopyPrevious(session, previousPath, &temporary))
		return false;
	/* a write the iPod would not show keeps the previous database there was */
	bool signable = ipodDeviceBeforeWrite(
		{session->itdb, session->mountpoint, session->fingerprint.header, &session->device});
	if (!databasePutPrevious(signable, temporary, previousPath))
		return false;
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
	std::string flushed = copied ? session->mountpoint : ipodFolderOf(previousPath);
	int fd = ipodSystem.open(flushed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0 || (copied ? ipodSystem.syncfs(fd) : ipodSystem.fsync(fd)) != 0) {
		ipodReportFailure(ipodFailureWrite,
				  "cannot flush %s to the iPod at %s: %s; the database was not "
				  "written",
				  copied ? "the copied files" : "the previous database",
				  ipodShownName(session->mountpoint).c_str(),
				  ipodErrorText(errno).c_str());
		if (fd >= 0)
			ipodSystem.close(fd);
		return false;
	}
	ipodSystem.close(fd);
	/* the sources of what the new database names, before it names them */
	ipodWriteSourceIndex(&session->sources, session->itdb);

	GError *error = nullptr;
	IpodQuietOutput quiet;
	IpodReplaceCheck check;
	check.path = session->databasePath;
	check.mayReplace = databaseStillTheOneRead;
	check.context = session;
	ipodQuietLibgpod(&quiet);
	bool written = ipodWriteItdb(session->itdb, session->mountpoint, &check, &error);
	ipodRestoreLibgpod(&quiet);
	if (!written && check.refused)
		*refused = true;
	else if (!written)
		ipodReportFailure(ipodFailureWrite, "cannot write the iPod database %s: %s",
				  ipodShownName(session->databasePath).c_str(),
				  error ? error->message : "libgpod gave no reason");
	if (error)
		g_error_free(error);
	return written;
}

bool ipodSessionCommit(IpodSession *session)
{
	/* the copy of the previous database takes the room the reserve held for it */
	databaseReleaseReserve(session);
	for (int takenIn = 0;; takenIn++) {
		bool refused;
		if (databaseWriteOnce(session, &refused))
			break;
		if (!refused)
			return false;
		if (takenIn + 1 == databaseMostTakeIns) {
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
		std::string reason;
		bool copyFailed;
		if (databaseReadThrough(session->databasePath, -1, &onIpod, &walk, &reason, &copyFailed) != 0) {
			ipodReportFailure(ipodFailureWrite,
					  "cannot read the iPod database %s again before writing it: %s; "
					  "the database was not written",
					  ipodShownName(session->databasePath).c_str(), reason.c_str());
			return false;
		}
		if (!databaseTakeIn(session, std::move(onIpod), &walk))
			return false;
	}
	session->uncommitted.clear();
	for (IpodSession::Created &created : session->playlists)
		created.written = true;
	ipodJournalEnd(&session->journal);

	/* what a later write compares with: read through, never held */
	std::string reason;
	bool copyFailed;
	if (databaseReadThrough(session->databasePath, -1, &session->fingerprint, nullptr, &reason,
				&copyFailed) != 0) {
		session->fingerprint = IpodDatabaseFingerprint();
		ipodReport("cannot read back the iPod database %s: %s",
			   ipodShownName(session->databasePath).c_str(), reason.c_str());
	}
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

void ipodSessionClose(IpodSession *session)
{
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
	/* after the work, its undoing included: the run's last line */
	ipodSummaryEnd(sessionSummaryPlace(session));
	session->uncommitted.clear();
	if (session->itdb)
		itdb_free(session->itdb);
	session->itdb = nullptr;
	if (session->lockFd >= 0)
		ipodSystem.close(session->lockFd);
	session->lockFd = -1;
	ipodPendingClose(&session->pending);
}
