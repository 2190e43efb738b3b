/*
 * The iPod server: what CoCreateInstance of iTunesApp reaches on Linux. It
 * answers the media player's interfaces over libgpod, writing straight to
 * a mounted iPod, and reads tags with TagLib.
 *
 * Map of the server:
 *   ipod_server.cpp       DllGetClassObject and the class factory
 *   ipod_application.cpp  the application object (IiTunes)
 *   ipod_playlist.cpp     the playlist object (IITUserPlaylist and its bases)
 *                         and the status object (IITOperationStatus)
 *   ipod_mount.cpp        which mounted iPod to use
 *   ipod_device.cpp       which iPod it is (the USB device, SysInfo and
 *                         SysInfoExtended) and whether libgpod can sign
 *                         a database for it
 *   ipod_database.cpp     the lock, the reserve, the database's fingerprint,
 *                         the previous database, another program's write
 *                         taken in, writing
 *   ipod_parse.cpp        libgpod's parse, refusing a database it read in part
 *                         or the server cannot otherwise trust
 *   ipod_import.cpp       the add: the walk, files prepared on the workers,
 *                         then each copied and committed in the walk's order
 *   ipod_walk.cpp         the files a path names, with why some are skipped
 *   ipod_prepare.cpp      one file opened, compared, its tags read (workers)
 *   ipod_convert.cpp      what an iPod cannot play converted with FFmpeg (workers)
 *   ipod_duplicates.cpp   the duplicate index: which track holds the bytes
 *   ipod_source_index.cpp what each converted track was made from, kept on the
 *                         iPod beside the database
 *   ipod_workers.cpp      the one pool of worker threads
 *   ipod_copy.cpp         copying one file onto the iPod
 *   ipod_libgpod.cpp      what relies on libgpod 0.8's insides: the sync()
 *                         and g_list_find() its write reaches, the track
 *                         order for the write, appends at the end of lists,
 *                         the Music folders and copies named as libgpod
 *                         names them
 *   ipod_journal.cpp      the journal of copies not yet named, and undoing
 *                         what a killed run left
 *   ipod_tags.cpp         the types an iPod plays, tags and covers through
 *                         TagLib, reads bounded whatever a file's size
 *   ipod_text.cpp         COM strings to bytes and to valid UTF-8; extensions
 *   ipod_report.cpp       standard error: messages, names as they are shown,
 *                         libgpod's and GLib's warnings, the progress line;
 *                         the run's failures and summary
 *   ipod_notify.cpp       the desktop notification (GDBus) and the system log
 *   ipod_system.cpp       the table of system calls on files, for tests to swap
 *
 * Standard output belongs to the tool; the server writes only to standard
 * error, the system log and the session bus. Nothing reaches the database
 * on the iPod before UpdateIPod.
 */
#ifndef MEDIADROP_IPOD_SERVER_H
#define MEDIADROP_IPOD_SERVER_H

#include "ipod/ipod_pending.h"
#include "library/itunes_interfaces.h"

#include <gpod/itdb.h>

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* ipod_system.cpp */
/*
 * Every system call the server makes on a file, so that a test can fail
 * or record them; the server calls these and never the functions itself.
 * Paths relative to a folder take AT_FDCWD for none.
 */
struct IpodSystem {
	int (*open)(const char *path, int flags, mode_t mode);
	int (*openat)(int dirFd, const char *path, int flags, mode_t mode);
	int (*close)(int fd);
	ssize_t (*read)(int fd, void *buffer, size_t length);
	ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
	ssize_t (*write)(int fd, const void *buffer, size_t length);
	int (*fstat)(int fd, struct stat *st);
	int (*fstatat)(int dirFd, const char *path, struct stat *st, int flags);
	int (*fsync)(int fd);
	int (*syncfs)(int fd);
	int (*renameat)(int fromDirFd, const char *from, int toDirFd, const char *to);
	int (*unlinkat)(int dirFd, const char *path, int flags);
	int (*fallocate)(int fd, int mode, off_t offset, off_t length);
	int (*ftruncate)(int fd, off_t length);
	/* from in's offset to out's, both advanced */
	ssize_t (*copy_file_range)(int in, int out, size_t length);
	ssize_t (*sendfile)(int out, int in, size_t length);
	int (*flock)(int fd, int operation);
	off_t (*lseek)(int fd, off_t offset, int whence);
	int (*fcntl)(int fd, int command, int argument);
};
extern IpodSystem ipodSystem;
/* The system's own calls, for a test to put back or to call through. */
extern const IpodSystem ipodSystemDefaults;

/* ipod_report.cpp */
void ipodReport(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* From here on what libgpod and GLib warn of is said as the server's own lines. */
void ipodReportLibraryMessages(void);
void ipodProgress(size_t done, size_t total, const char *title);
void ipodProgressEnd(void);
/* The system's text for an errno, with the number itself. */
std::string ipodErrorText(int error);
/*
 * A name to print: as it is, or, when it holds a control character or
 * bytes that are not UTF-8, quoted as GNU ls's shell-escape style quotes
 * it ('a'$'\n''b'), so that it stays on its line and the terminal shows it
 * without acting on it. For every path and title the server prints.
 */
std::string ipodShownName(const std::string &name);
/* From here on the tool's own message may stand unfinished on the terminal. */
void ipodReportAfterToolMessage(void);
/*
 * What ends a run, or the part of it still to do: said as ipodReport says
 * it, and at once to the system log and as an urgent desktop notification,
 * titled by its kind. The first one is the run summary's reason.
 */
enum IpodFailure {
	ipodFailureNoIpod,   /* none found, or not one alone */
	ipodFailureDatabase, /* the database cannot be locked, read or parsed */
	ipodFailureModel,    /* a database the iPod would not show */
	ipodFailureFull,
	ipodFailureCopy,     /* copying stopped for another reason than a full iPod */
	ipodFailureWrite,    /* the database was not written */
};
void ipodReportFailure(IpodFailure kind, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
/*
 * The run's counts, for the summary its end says (ipodSummaryEnd): a file
 * copied and added, one whose bytes were on the iPod already, one skipped
 * and why.
 */
void ipodSummaryAdded(void);
/* Of the files added, one converted on the way. */
void ipodSummaryConverted(void);
void ipodSummaryAlreadyThere(void);
void ipodSummarySkipped(const std::string &path, const std::string &reason);
struct IpodDatabase;
/*
 * One line on standard error, the same to the system log and as a desktop
 * notification: what was added to which playlist on which iPod, the counts
 * and the first failure or skip. Said when the tool made a playlist; the
 * counts start again.
 */
void ipodSummaryEnd(const IpodDatabase *db);
/*
 * The summary of a run that found no iPod and kept its add of files
 * files in the playlist, for the iPod at mountpoint (empty: the next one),
 * as entry in the pending library.
 */
void ipodSummaryKept(const std::string &playlist, size_t files, const std::string &mountpoint,
		     const std::string &entry);

/* ipod_notify.cpp */
/*
 * A desktop notification (app_icon multimedia-player; urgent: urgency 2),
 * unless MEDIADROP_NO_NOTIFY turns it off. None, and no wait, where there
 * is no session bus or no notification service; a bus that does not answer
 * holds the run up for 2 s at most, once a run.
 */
void ipodNotify(const std::string &title, const std::string &body, bool urgent);
/* One line to the system log, under the name mediadrop (syslog's priority). */
void ipodLog(int priority, const std::string &text);

/* ipod_text.cpp */
/* The bytes the tool started from: lone surrogates U+DC80+byte become the byte. */
std::string ipodBytesFromBstr(BSTR text);
/* Valid UTF-8 for the database: every lone surrogate becomes U+FFFD. */
std::string ipodUtf8FromBstr(BSTR text);
/* A g_malloc'd valid UTF-8 copy of any bytes, for libgpod's string fields. */
char *ipodValidUtf8(const char *bytes);
/* What follows the last dot of a path's last component, or null: ".mp3" and "a" have none. */
const char *ipodExtensionOf(const char *name);

/* ipod_mount.cpp */
/*
 * Finds the iPod to use; on failure the reason is already on standard
 * error. With none given, finding none (none mounted, or none at
 * IPOD_MOUNTPOINT, which *mountpoint then holds) is said by no one and
 * sets *none, for the add to be kept until there is one.
 */
bool ipodFindMountpoint(std::string *mountpoint, bool *none = nullptr);

/* ipod_journal.cpp */
/* The journal of what a run puts on the iPod before a database names it. */
struct IpodJournal {
	std::string path;
	std::string mountpoint;
	int fd = -1; /* open for appending once something is entered */
	std::mutex lock; /* for fd and each entry */
};

/* ipod_libgpod.cpp, ipod_copy.cpp */
/* The Music folders the iPod spreads its files over, and the names in use there. */
struct IpodMusicFolders {
	struct Folder {
		std::string path;
		std::unordered_set<std::string> inUse; /* lower case */
	};
	bool looked = false;
	std::string whyNone; /* when there are none */
	std::vector<Folder> folders;
	IpodJournal *journal = nullptr; /* where each copy is entered before it is made */
};

/* A file copied onto the iPod and the track that names it, not yet in a written database. */
struct IpodCopy {
	std::string file;
	Itdb_Track *track;
};

/* ipod_device.cpp */
/*
 * The USB device a mount is on, as the kernel's device tree shows it to
 * anyone. Empty for a mount on no USB device of Apple's.
 */
struct IpodDevice {
	bool apple = false;     /* the mount is on a USB device of Apple's */
	unsigned product = 0;   /* its USB product id: the family */
	std::string firewireId; /* its USB serial, when that is 16 hex digits */
	std::string unitSerial; /* the SCSI unit serial below it, when the kernel shows one */
};
/* Where the device tree is read: "/sys"; only tests point it elsewhere. */
extern std::string ipodSysfsRoot;
void ipodIdentifyDevice(const std::string &mountpoint, IpodDevice *device);

/* ipod_duplicates.cpp */
/*
 * Where a source's bytes were when they were hashed: its device, its inode
 * and the times of its last write and last change. A file that still has
 * all four still has those bytes, as git's index trusts, so a source found
 * by them is not read again. Known only for a file whose times were some
 * seconds old when its hashing began: a write within a coarse clock's
 * tick of the last one (FAT's is 2 s) could keep every time as it was.
 */
struct IpodSourceIdentity {
	bool known = false;
	uint64_t device = 0, inode = 0;
	uint64_t modifiedNs = 0, changedNs = 0; /* since the epoch */

	bool operator==(const IpodSourceIdentity &other) const
	{
		return known == other.known && device == other.device && inode == other.inode &&
		       modifiedNs == other.modifiedNs && changedNs == other.changedNs;
	}
};

/* ipod_source_index.cpp */
/*
 * What each converted track on the iPod was made from, kept beside the
 * database (mediadrop-sources), so that adding its source again finds it.
 */
struct IpodSourceIndex {
	struct Entry {
		uint64_t sourceSize = 0;
		uint64_t hashLow = 0, hashHigh = 0; /* XXH3, 128 bits, of the source's bytes */
		uint64_t fileSize = 0;              /* the converted file's, as its track records it */
		IpodSourceIdentity identity;        /* where the source last was, when known */

		bool operator==(const Entry &other) const
		{
			return sourceSize == other.sourceSize && hashLow == other.hashLow &&
			       hashHigh == other.hashHigh && fileSize == other.fileSize &&
			       identity == other.identity;
		}
	};
	std::string path;
	/* by the file a track names (ipodTrackFile) */
	std::unordered_map<std::string, Entry> byFile;
	bool changed = false; /* the file on the iPod no longer says what is known */
	bool read = false;    /* there was one to read */
};

/*
 * The database on the iPod as the server last read it, never held whole:
 * its length and hash, to tell whether another program wrote it since,
 * and its first bytes, where its header says how it is signed.
 */
struct IpodDatabaseFingerprint {
	bool known = false;
	uint64_t size = 0;
	uint64_t high = 0, low = 0; /* XXH3, 128 bits */
	std::string header;
};

struct IpodDatabase {
	Itdb_iTunesDB *itdb = nullptr;
	IpodDevice device;
	std::string mountpoint;
	std::string databasePath;
	/* the database as it was read, which each write keeps beside the new one */
	IpodDatabaseFingerprint fingerprint;
	std::string reservePath;
	bool reserved = false;
	int reserveFd = -1;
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
	size_t landedPlaylists = 0; /* of db->playlists, the ones of pending adds */
};

/*
 * Opens the iPod at db->mountpoint, or the one ipodFindMountpoint finds
 * when that is empty (none: as there).
 */
bool ipodOpenDatabase(IpodDatabase *db, bool *none = nullptr);
/* Removes the files directly in folder whose names begin with prefix, saying what it cannot remove. */
void ipodRemoveByPrefix(const std::string &folder, const std::string &prefix);
/* A new playlist in the database, of that id unless 0; gives its index in db->playlists. */
size_t ipodAddPlaylist(IpodDatabase *db, const char *name, uint64_t id = 0);

/* ipod_parse.cpp */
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
/*
 * The folders from the mountpoint to the Music folder (iPod_Control, Music
 * on an iPod), as libgpod finds them; false when there is no control folder.
 */
bool ipodMusicPrefix(const std::string &mountpoint, std::vector<std::string> *prefix);
/*
 * Whether an iPod path (':iPod_Control:Music:F00:name.mp3') names a file
 * directly in a Music folder, leading nowhere else however it is resolved.
 */
bool ipodInsideMusic(const char *ipodPath, const std::vector<std::string> &prefix);

/*
 * Holds room for the database write on the iPod, so that filling it with
 * music still leaves space to name what was copied. Gives 0, or the errno
 * of the failure (ENOSPC: not even that room is left).
 */
int ipodReserveRoom(IpodDatabase *db, size_t tracksToAdd);
/* Adds the room for the artwork of one more track with a cover; 0 or the errno. */
int ipodReserveCover(IpodDatabase *db);
bool ipodWriteDatabase(IpodDatabase *db);
void ipodCloseDatabase(IpodDatabase *db);

/* ipod_device.cpp */
/*
 * After the parse: finds the device, gives libgpod the FireWire id and the
 * model the iPod's files lack, and refuses, said, an iPod whose database
 * libgpod cannot sign as it needs.
 */
bool ipodDeviceOpen(IpodDatabase *db);
/* The same for the database about to be written, which may be a new parse. */
bool ipodDeviceBeforeWrite(IpodDatabase *db);
/*
 * libgpod's writer of the sqlite databases (nano 5th generation on) prints
 * its progress on standard output, which is the tool's, and on standard
 * error. During the write, standard output goes nowhere and standard error
 * is held; the restore passes on what was said but that progress.
 */
struct IpodQuietOutput {
	int out = -1, err = -1; /* the outputs as they were */
	int capture = -1;       /* what standard error got meanwhile */
};
void ipodQuietLibgpod(IpodQuietOutput *quiet);
void ipodRestoreLibgpod(IpodQuietOutput *quiet);

/* ipod_journal.cpp */
void ipodJournalInit(IpodDatabase *db, const std::string &itunesFolder);
/* Enters a copy before its file is made; gives 0 or the errno. */
int ipodJournalCopy(IpodJournal *journal, const std::string &file);
/* The name of a copy turned out to be another's file, which must stay. */
void ipodJournalTaken(IpodJournal *journal, const std::string &file);
/* Enters the database write, before libgpod makes its temporary files. */
int ipodJournalWrite(IpodJournal *journal);
/*
 * Under the lock: undoes what the journal holds, the copies no track of
 * onIpod (the database on the iPod) names and the temporary files of an
 * interrupted write; then the journal goes, unless something stayed.
 */
void ipodJournalRecover(IpodDatabase *db, Itdb_iTunesDB *onIpod);
/* Whether this run has entered anything since the journal last went. */
bool ipodJournalInUse(IpodJournal *journal);
/* Everything entered is named or removed: the journal goes. */
bool ipodJournalEnd(IpodJournal *journal);
/* The file a track names, below the mountpoint, lower case as the iPod compares names. */
std::string ipodTrackFile(const Itdb_Track *track);
/* Removes a regular file below the mountpoint, following no link; 0 or the errno. */
int ipodRemoveBelow(const std::string &mountpoint, const std::string &relative);

/* ipod_gapless.cpp */
/* What an iPod needs to play an mp3 without the gaps its frames add; known or nothing. */
struct IpodGapless {
	bool known = false;
	uint32_t pregap = 0, postgap = 0; /* samples of silence a decoder gives before, after */
	uint64_t samples = 0;		  /* of music between them */
	uint32_t dataBytes = 0;		  /* from the Xing frame to the eighth frame before the last */
};
/* Reads them from the mp3 open as fd, of size bytes; false, and nothing known, unless all agree. */
bool ipodReadGapless(int fd, uint64_t size, IpodGapless *gapless);

/* ipod_tags.cpp */
bool ipodIsPlayableName(const char *name);
/* A file's tags as plain data, valid UTF-8; an empty text is an absent one. */
struct IpodTags {
	std::string title, artist, album, genre, composer, comment, albumArtist;
	/* what the iPod sorts by, when it differs from what it shows */
	std::string sortTitle, sortArtist, sortAlbum, sortAlbumArtist, sortComposer;
	int32_t year = 0, trackNumber = 0, trackCount = 0, discNumber = 0, discCount = 0;
	int32_t lengthMs = 0, bitrate = 0, sampleRate = 0, bpm = 0;
	bool compilation = false;
	/* 1000 * 10^(-gain/10), 0 for none */
	uint32_t soundcheck = 0;
	const char *filetype = ""; /* the description the iPod shows */
	uint32_t mediatype = 0;
	/* WAV, AIFF or ALAC of more than 48 kHz, 16 bits or 2 channels: converted, not copied */
	bool beyondIpod = false;
	/* the cover's image (JPEG or PNG), from the file or its folder; null for none */
	std::shared_ptr<const std::string> cover;
	IpodGapless gapless;
};
/*
 * Reads the tags of the file open as fd, of size bytes, named path, with
 * reads of a bounded length whatever its size; false with *whyNot set when
 * it cannot be read, TagLib cannot read it or finds no length in it. Calls
 * no libgpod: safe on any thread.
 */
bool ipodReadTags(int fd, const char *path, uint64_t size, IpodTags *tags, std::string *whyNot);
/* A new track with those tags, for the thread that uses libgpod. */
Itdb_Track *ipodTrackFromTags(const IpodTags &tags);

/* ipod_libgpod.cpp: what relies on libgpod 0.8's insides, each item said there */
/*
 * itdb_write, with the track list in the order that is quickest for it and
 * its sync() calls flushing the iPod's file system alone.
 */
bool ipodWriteItdb(Itdb_iTunesDB *itdb, const std::string &mountpoint, GError **error);
/* itdb_track_add of new tracks, without its walks of the track list. */
struct IpodNewTracks {
	Itdb_iTunesDB *itdb;
	std::unordered_set<uint64_t> dbids; /* in use */
};
IpodNewTracks ipodNewTracks(Itdb_iTunesDB *itdb);
void ipodAddNewTrack(IpodNewTracks *tracks, Itdb_Track *track);
/* itdb_playlist_add_track at the end, from the last node instead of the head. */
struct IpodPlaylistEnd {
	Itdb_Playlist *playlist;
	GList *last;
};
IpodPlaylistEnd ipodPlaylistEnd(Itdb_Playlist *playlist);
void ipodAppendToPlaylist(IpodPlaylistEnd *end, Itdb_Track *track);
/* Lists the iPod's Music folders and the names in use there, once. */
void ipodFindMusicFolders(IpodDatabase *db);
/*
 * The names a copy of source may take, as libgpod picks them: one folder
 * of folders (which holds at least one), then libgpodNNNNNN and the
 * source's extension, from a random number up. ipodNextCopyName gives the
 * next full path not in use and marks it in use; false when none is left
 * to try.
 */
struct IpodCopyNames {
	IpodMusicFolders::Folder *folder;
	int32_t number;
	int left;
	std::string suffix;
};
IpodCopyNames ipodCopyNames(IpodMusicFolders *folders, const char *source);
bool ipodNextCopyName(IpodCopyNames *names, std::string *path);

/* ipod_copy.cpp */
enum IpodCopyResult { ipodCopied, ipodCopyFailed, ipodFull };
/*
 * Copies the file open as source, named name, into a new file in one of
 * the Music folders: the opened.st_size bytes it had when it was opened
 * (opened is fstat's answer then). A file that changed since is not
 * copied. On failure nothing of the copy is left behind and *reason says
 * why. The copy is not flushed: the database write flushes every copied
 * file at once before it names any of them.
 */
IpodCopyResult ipodCopyFile(IpodMusicFolders *folders, int source, const struct stat &opened,
			    const char *name, std::string *destination, std::string *reason);
/* Records the copy in a track already added; on failure the copy is removed. */
bool ipodFinalizeCopy(Itdb_Track *track, const std::string &destination, std::string *reason);

/* ipod_duplicates.cpp */
/*
 * What a look-up in the duplicate index answered about one file: the
 * track that holds its bytes, or none as of the tracks it was compared
 * with; and the file's hash, once it was needed.
 */
struct IpodMatch {
	Itdb_Track *track = nullptr;
	uint64_t size = 0;     /* the file's */
	size_t candidates = 0; /* the tracks of that size when it was looked up */
	bool complete = false; /* each of those had its file found (resolve) */
	bool hashed = false;
	bool hashReadable = false;
	uint64_t hash = 0;
	/* looked up by its source's bytes, for a file that is converted: hash is XXH3's 128 bits' low half */
	bool bySource = false;
	uint64_t hashHigh = 0;
	IpodSourceIdentity identity; /* the source's, when it may be kept */
};
/*
 * The duplicate index: the tracks of a database, found by the bytes a
 * file would put on the iPod. A track is entered under the size and bytes
 * of what its file was made from: a track of an earlier run under its own
 * file's, a track of this import under its source's. A converted track,
 * whose file holds other bytes than its source, is entered apart, under
 * its source's size and hash (findSource, recordSource; an earlier run's
 * as the iPod keeps them, ipod_source_index.cpp), and found by it again.
 *
 * Made, resolved and recorded on the thread that uses libgpod; find,
 * findSource, current and currentSource on any thread.
 */
class IpodDuplicates {
public:
	explicit IpodDuplicates(Itdb_iTunesDB *itdb);
	/* Finds the files of the tracks of this size, with libgpod, to compare them; gives how many. */
	size_t resolve(uint64_t size);
	/* The track holding the bytes of the file open as source, of size bytes, among those entered now. */
	IpodMatch find(int source, uint64_t size);
	/* Whether an answer still stands: a track, or none while no track of its size came since. */
	bool current(const IpodMatch &match);
	/* Enters a track committed from the file that match was the answer for; file is its copy. */
	void record(Itdb_Track *track, const std::string &file, const IpodMatch &match);
	/*
	 * The same for a file that is converted: the track made from a source
	 * of that size and hash (XXH3, 128 bits), found by the hash alone,
	 * since its file holds other bytes than the source; or, unread, by the
	 * identity of the source it was made from (opened: the source's fstat).
	 */
	IpodMatch findSource(int source, const struct stat &opened, const IpodMatch &earlier = IpodMatch());
	bool currentSource(const IpodMatch &match);
	void recordSource(Itdb_Track *track, uint64_t size, uint64_t hashLow, uint64_t hashHigh,
			  const IpodSourceIdentity &identity);
	/* Whether a track was made from the source of that stat, as findSource would find it unread. */
	bool madeFrom(const struct stat &source);

private:
	struct Entry {
		Itdb_Track *track = nullptr;
		bool resolved = false;
		std::string file; /* empty when it has none */
	};
	std::mutex lock;
	std::unordered_map<uint64_t, std::vector<Entry>> bySize;
	struct SourceEntry {
		Itdb_Track *track;
		uint64_t hashLow, hashHigh;
		IpodSourceIdentity identity;
	};
	std::unordered_map<uint64_t, std::vector<SourceEntry>> bySource;
	/* under the lock: the entry made from the source of that identity, or none */
	const SourceEntry *sourceAt(uint64_t size, const IpodSourceIdentity &identity);
};

/* ipod_source_index.cpp */
/* Under the lock, after the journal's recovery: what the file beside the database says. */
void ipodReadSourceIndex(IpodDatabase *db, const std::string &itunesFolder);
/* Enters each converted track the database still holds at its size under its source. */
void ipodEnterSources(IpodDatabase *db, IpodDuplicates *duplicates);
/*
 * A track converted this run, or found by its source, from the source
 * match was the answer for; a found one's line changes only when the
 * source's identity is new.
 */
void ipodNoteSource(IpodDatabase *db, const Itdb_Track *track, const IpodMatch &match);
/* After the database is written: the file again, for the tracks it names. */
void ipodWriteSourceIndex(IpodDatabase *db);

/* ipod_walk.cpp */
/* A file to consider, and why it is skipped when it is; said in its place in the order. */
struct IpodWalkEntry {
	std::string path;
	std::string skipped;
	bool followed = false; /* a link to it was followed: the argument, or a link in a folder */
	struct stat found {};  /* the walk's stat of it */
	/* held by a pending add: found's size and time of last write are what it must still have */
	bool kept = false;
	std::string shown{}; /* the name it is said by, when not path: where a held file was */
};
/*
 * The files path names, in the order they are added: path itself, or
 * every file below the folder, in byte order of the names, links to
 * folders not followed.
 */
std::vector<IpodWalkEntry> ipodWalk(const std::string &path);

/* ipod_prepare.cpp */
/* A file to add, open from its first read to its last; moved, never copied. */
struct IpodSource {
	int fd = -1;
	struct stat opened {}; /* fstat's answer when it was opened */

	IpodSource() = default;
	IpodSource(IpodSource &&other) noexcept;
	IpodSource &operator=(IpodSource &&other) noexcept;
	~IpodSource();
};
/* ipod_convert.cpp */
/* What a file becomes on the iPod: itself, or ALAC or AAC-LC in an .m4a. */
enum IpodConversion { ipodConvertNone, ipodConvertAlac, ipodConvertAac };
/* A type the iPod does not play that is converted (FLAC, Ogg, Opus, WavPack, APE, WMA, Musepack). */
bool ipodIsConvertibleName(const char *name);
/*
 * What the file open as fd, named path, of size bytes, becomes; false
 * with *whyNot when FFmpeg cannot read it as audio of its type. Safe on any
 * thread.
 */
bool ipodConversionFor(int fd, const char *path, uint64_t size, IpodConversion *conversion,
		       std::string *whyNot);
/* A conversion: a temporary file on this machine with no name, open from its start. */
struct IpodConverted {
	IpodSource file;
	IpodConversion conversion = ipodConvertNone;
	int32_t lengthMs = 0, bitrate = 0, sampleRate = 0; /* the result's; kbit/s */
};
/*
 * Converts the file open as fd, named path, of size bytes, into what
 * ipodConversionFor says (converted->conversion none: it needs none); false with
 * *whyNot (one line) when it cannot, leaving nothing anywhere. Safe on any
 * thread; each conversion runs on the calling thread alone.
 */
bool ipodConvert(int fd, const char *path, uint64_t size, IpodConverted *converted,
		 std::string *whyNot);

/*
 * One file of the walk, ready to commit: why it is skipped, or the track
 * that holds its bytes already, or what goes in the database (its tags)
 * and where its bytes come from (its source).
 */
struct IpodPrepared {
	std::string whySkipped; /* found before its bytes were compared */
	IpodSource source;
	IpodMatch match;
	/* read when no track held its bytes */
	bool readable = false;
	std::string whyNot;
	IpodTags tags;
	/* what goes onto the iPod instead of the source, when it is converted */
	IpodConverted converted;
};
/*
 * How many files converted ahead of the commit may exist at once: the
 * conversion of the file at index i of the walk waits until fewer than
 * most lie between the commit and it, so the file committed next never
 * waits for the others.
 */
struct IpodConvertWindow {
	size_t most;
	std::mutex lock;
	std::condition_variable moved;
	size_t committed = 0; /* the files before this index are committed */
	bool stopped = false;
};
/* The commit has got past files before index; stop: it commits no more. */
void ipodConvertWindowMove(IpodConvertWindow *window, size_t index);
void ipodConvertWindowStop(IpodConvertWindow *window);
/* Everything that reads the file and needs no libgpod; on any thread. index: the file's in the walk. */
IpodPrepared ipodPrepare(const IpodWalkEntry &entry, IpodDuplicates *duplicates,
			 IpodConvertWindow *window, size_t index);

/* ipod_workers.cpp */
/*
 * Runs job(i) for every item i below count on at most most threads, none
 * more than ahead items beyond the one waited for, and hands the items
 * over in order: waitFor(i), for i = 0, 1, ..., returns once job(i) is
 * done, having run it on the calling thread when no worker had begun it.
 * The workers stop when it goes; the items not begun by then never run.
 */
class IpodWorkers {
public:
	IpodWorkers(size_t count, size_t most, size_t ahead, std::function<void(size_t)> job);
	~IpodWorkers();
	IpodWorkers(const IpodWorkers &) = delete;
	IpodWorkers &operator=(const IpodWorkers &) = delete;
	void waitFor(size_t i);

private:
	void work();

	std::function<void(size_t)> job;
	size_t count, ahead;
	std::vector<std::thread> workers;
	std::mutex lock;
	std::condition_variable roomAhead; /* for the workers, and their end */
	std::condition_variable itemDone;  /* for the one who waits */
	std::vector<bool> done;
	size_t next = 0;   /* the first item not begun */
	size_t wanted = 0; /* the item waited for */
	size_t idle = 0;   /* workers waiting for room */
	bool stopping = false;
};

/* ipod_import.cpp */
void ipodImport(IpodDatabase *db, Itdb_Playlist *playlist, const std::string &path);
/* The same for files a walk found before. */
void ipodImportFiles(IpodDatabase *db, Itdb_Playlist *playlist, const std::vector<IpodWalkEntry> &files);
/*
 * Several adds in one import, as one add costs: the files from starts[k]
 * on go to playlists[k] (starts[0] is 0, and they grow).
 */
void ipodImportParts(IpodDatabase *db, const std::vector<Itdb_Playlist *> &playlists,
		     const std::vector<size_t> &starts, const std::vector<IpodWalkEntry> &files);

/* ipod_application.cpp, ipod_playlist.cpp */
class IpodApplication;
HRESULT ipodCreateApplication(REFIID riid, void **ppv);
/* index: the playlist's place in the application's db->playlists */
IITPlaylist *ipodCreatePlaylist(IpodApplication *app, size_t index);
IITOperationStatus *ipodCreateStatus(void);
IpodDatabase *ipodApplicationDatabase(IpodApplication *app);
/*
 * With no iPod found: the name of the playlist at that index, for its add
 * to be kept for the iPod at *keepFor (empty: the next one); else null.
 */
const std::string *ipodApplicationKept(IpodApplication *app, size_t index, std::string *keepFor);
void ipodApplicationAddRef(IpodApplication *app);
void ipodApplicationRelease(IpodApplication *app);

#endif
