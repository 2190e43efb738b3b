/*
 * The iPod's database: read once when the application object is made,
 * written only by UpdateIPod.
 *
 * A write goes in this order, so that a crash at any moment leaves a
 * database that parses and names only complete files:
 *   1. the reserve held for the write is given back;
 *   2. the database as it was read is kept as iTunesDB.previous (temporary
 *      file, then rename), so a user can go back one run;
 *   3. one syncfs makes every copied file durable; a run that copied
 *      nothing flushes only the kept database's folder;
 *   4. libgpod writes the new database atomically (temporary file, fsync,
 *      rename), then flushes the iPod.
 */
#include "ipod/ipod_server.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

/*
 * libgpod ends its write with sync(), which waits until every file system
 * of the machine is written out: after a download, say, the whole download
 * on another disk. This sync() is the one the program's libraries reach;
 * while libgpod writes, it flushes the iPod's file system only, which is
 * what libgpod asks for it, and otherwise it is the system's.
 */
static std::atomic<int> databaseWritingTo{-1};

extern "C" void sync(void)
{
	int ipod = databaseWritingTo.load();
	if (ipod >= 0 && ipodSystem.syncfs(ipod) == 0)
		return;
	syscall(SYS_sync);
}

/*
 * libgpod's write first moves each track of the master playlist, from the
 * last, to the front of the track list, finding it by walking the list.
 * In the reverse of the master playlist's order, every track it looks for
 * is the first one not yet moved, which halves the walking; the write
 * leaves the list in the master playlist's order again.
 */
static void databaseOrderForWrite(Itdb_iTunesDB *itdb)
{
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	if (!master)
		return;
	std::unordered_set<Itdb_Track *> unplaced;
	for (GList *node = itdb->tracks; node; node = node->next)
		unplaced.insert(static_cast<Itdb_Track *>(node->data));
	GList *ordered = nullptr;
	for (GList *node = master->members; node; node = node->next)
		if (unplaced.erase(static_cast<Itdb_Track *>(node->data)))
			ordered = g_list_prepend(ordered, node->data);
	/* the tracks no master playlist holds (podcasts) keep their order, after */
	GList *rest = nullptr;
	for (GList *node = itdb->tracks; node; node = node->next)
		if (unplaced.count(static_cast<Itdb_Track *>(node->data)))
			rest = g_list_prepend(rest, node->data);
	g_list_free(itdb->tracks);
	itdb->tracks = g_list_concat(ordered, g_list_reverse(rest));
}

/* Named so that a user who wants the previous run back renames it to iTunesDB. */
static const char databasePreviousSuffix[] = ".previous";
static const char databaseReserveName[] = "mediadrop-reserve";

/* What a track adds to the database, generously: its record, strings and playlist entries. */
static const size_t databaseBytesPerTrack = 4096;
static const size_t databaseSlackBytes = 1 << 20;

static bool databaseReadFile(const char *path, std::string *bytes, std::string *reason)
{
	gchar *contents = nullptr;
	gsize length = 0;
	GError *error = nullptr;
	if (!g_file_get_contents(path, &contents, &length, &error)) {
		*reason = error->message;
		g_error_free(error);
		return false;
	}
	bytes->assign(contents, length);
	g_free(contents);
	return true;
}

static bool databaseWriteAll(int fd, const char *data, size_t length)
{
	while (length > 0) {
		ssize_t written = ipodSystem.write(fd, data, length);
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += written;
		length -= (size_t)written;
	}
	return true;
}

/* Replaces path with bytes through a temporary file and a rename. */
static bool databaseReplaceFile(const std::string &path, const std::string &bytes)
{
	std::string temporary = path + ".part";
	int fd = ipodSystem.open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool written = databaseWriteAll(fd, bytes.data(), bytes.size()) && ipodSystem.fsync(fd) == 0;
	int savedErrno = errno;
	if (ipodSystem.close(fd) != 0 && written) {
		written = false;
		savedErrno = errno;
	}
	if (!written || ipodSystem.renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str()) != 0) {
		if (written)
			savedErrno = errno;
		ipodSystem.unlinkat(AT_FDCWD, temporary.c_str(), 0);
		errno = savedErrno;
		return false;
	}
	return true;
}

static std::string databaseFolder(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

static void databaseReleaseReserve(IpodDatabase *db)
{
	if (!db->reserved)
		return;
	if (ipodSystem.unlinkat(AT_FDCWD, db->reservePath.c_str(), 0) != 0 && errno != ENOENT)
		ipodReport("cannot remove %s: %s", db->reservePath.c_str(),
			   ipodErrorText(errno).c_str());
	db->reserved = false;
}

bool ipodOpenDatabase(IpodDatabase *db)
{
	if (!ipodFindMountpoint(&db->mountpoint))
		return false;
	gchar *database = itdb_get_itunesdb_path(db->mountpoint.c_str());
	if (!database) {
		ipodReport("no iPod database under %s", db->mountpoint.c_str());
		return false;
	}
	db->databasePath = database;
	g_free(database);

	/* first: the parse refuses a FIFO or a device, which the read would never finish */
	std::string reason;
	db->itdb = ipodParseDatabase(db->mountpoint, db->databasePath, &reason);
	if (!db->itdb) {
		ipodReport("cannot read the iPod database %s: %s (it is left as it is)",
			   db->databasePath.c_str(), reason.c_str());
		return false;
	}
	if (!databaseReadFile(db->databasePath.c_str(), &db->previousBytes, &reason)) {
		ipodReport("cannot read the iPod database %s: %s", db->databasePath.c_str(),
			   reason.c_str());
		return false;
	}

	gchar *itunesDir = itdb_get_itunes_dir(db->mountpoint.c_str());
	db->reservePath = std::string(itunesDir ? itunesDir : db->mountpoint.c_str()) + "/" +
			  databaseReserveName;
	g_free(itunesDir);
	/* left behind by a run that was stopped before its write */
	if (ipodSystem.unlinkat(AT_FDCWD, db->reservePath.c_str(), 0) != 0 && errno != ENOENT)
		ipodReport("cannot remove %s: %s", db->reservePath.c_str(),
			   ipodErrorText(errno).c_str());
	return true;
}

/*
 * Takes the room on the disk, as fallocate does; a file system without it
 * (FAT through FUSE) gets the room written with zeros instead.
 */
static int databaseHoldRoom(int fd, off_t bytes)
{
	if (ipodSystem.fallocate(fd, 0, 0, bytes) == 0)
		return 0;
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return errno;
	static const char zeros[64 * 1024] = {};
	for (off_t done = 0; done < bytes;) {
		size_t chunk = (size_t)std::min<off_t>(bytes - done, (off_t)sizeof zeros);
		ssize_t written = ipodSystem.write(fd, zeros, chunk);
		if (written < 0 && errno == EINTR)
			continue;
		if (written < 0)
			return errno;
		done += written;
	}
	return 0;
}

int ipodReserveRoom(IpodDatabase *db, size_t tracksToAdd)
{
	if (db->reserved)
		return 0;
	/* the write needs the previous database and the new one's temporary file */
	size_t newDatabase = db->previousBytes.size() + databaseBytesPerTrack * tracksToAdd;
	off_t bytes = (off_t)(db->previousBytes.size() + newDatabase + databaseSlackBytes);

	int fd = ipodSystem.open(db->reservePath.c_str(),
				 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	int error = databaseHoldRoom(fd, bytes);
	if (ipodSystem.close(fd) != 0 && error == 0)
		error = errno;
	if (error != 0) {
		ipodSystem.unlinkat(AT_FDCWD, db->reservePath.c_str(), 0);
		return error;
	}
	db->reserved = true;
	return 0;
}

bool ipodWriteDatabase(IpodDatabase *db)
{
	databaseReleaseReserve(db);

	std::string previousPath = db->databasePath + databasePreviousSuffix;
	if (!databaseReplaceFile(previousPath, db->previousBytes)) {
		ipodReport("cannot keep the previous database as %s: %s; the database was not "
			   "written",
			   previousPath.c_str(), ipodErrorText(errno).c_str());
		return false;
	}

	/* Copied files must be on the disk before a database names them. */
	bool copied = !db->uncommittedFiles.empty();
	std::string flushed = copied ? db->mountpoint : databaseFolder(previousPath);
	int fd = ipodSystem.open(flushed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0 || (copied ? ipodSystem.syncfs(fd) : ipodSystem.fsync(fd)) != 0) {
		ipodReport("cannot flush %s to the iPod at %s: %s; the database was not written",
			   copied ? "the copied files" : "the previous database",
			   db->mountpoint.c_str(), ipodErrorText(errno).c_str());
		if (fd >= 0)
			ipodSystem.close(fd);
		return false;
	}
	ipodSystem.close(fd);

	databaseOrderForWrite(db->itdb);
	databaseWritingTo.store(
		ipodSystem.open(db->mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
	GError *error = nullptr;
	bool written = itdb_write(db->itdb, &error);
	int ipod = databaseWritingTo.exchange(-1);
	if (ipod >= 0)
		ipodSystem.close(ipod);
	if (!written) {
		ipodReport("cannot write the iPod database %s: %s", db->databasePath.c_str(),
			   error ? error->message : "libgpod gave no reason");
		if (error)
			g_error_free(error);
		return false;
	}
	db->uncommittedFiles.clear();

	std::string reason;
	if (!databaseReadFile(db->databasePath.c_str(), &db->previousBytes, &reason))
		ipodReport("cannot read back the iPod database %s: %s", db->databasePath.c_str(),
			   reason.c_str());
	return true;
}

void ipodCloseDatabase(IpodDatabase *db)
{
	databaseReleaseReserve(db);
	if (!db->uncommittedFiles.empty()) {
		/*
		 * Copied but never named: remove them, unless the database on the
		 * iPod changed after all, in which case it may name them.
		 */
		std::string onIpod, reason;
		bool unchanged = databaseReadFile(db->databasePath.c_str(), &onIpod, &reason) &&
				 onIpod == db->previousBytes;
		for (const std::string &file : db->uncommittedFiles) {
			if (!unchanged)
				ipodReport("left on the iPod, maybe named by no database: %s",
					   file.c_str());
			else if (ipodSystem.unlinkat(AT_FDCWD, file.c_str(), 0) != 0 && errno != ENOENT)
				ipodReport("cannot remove %s: %s", file.c_str(),
					   ipodErrorText(errno).c_str());
		}
		db->uncommittedFiles.clear();
	}
	if (db->itdb)
		itdb_free(db->itdb);
	db->itdb = nullptr;
}
