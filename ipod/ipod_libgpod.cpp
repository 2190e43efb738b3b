/*
 * Everything of the server that relies on how libgpod 0.8 (0.8.3, as
 * Debian ships it) works inside, not only on its interface: where it goes
 * around libgpod for speed, and what it must know of libgpod's ways to
 * check or undo them. This list is the audit of an upgrade: check each
 * item against the new sources.
 *
 *   The narrowed sync(). itdb_write_file and itdb_write (itdb_itunesdb.c)
 *   each end with a plain sync() call, which waits for every file system
 *   of the machine. libgpod reaches sync() through the dynamic linker, so
 *   the program's own sync() below is the one it gets (a test reads the
 *   linker's bindings). Relies on: those calls being sync() and nothing
 *   else (not syncfs, not a flush of their own), and the database being on
 *   the iPod's file system, which is all that they are there to flush.
 *
 *   The database put in place at the last moment. itdb_write_file writes
 *   the new iTunesDB with g_file_set_contents (a temporary file, then
 *   GLib's rename onto the database), which reaches rename() through the
 *   dynamic linker, so the program's own rename() below is the one it gets
 *   (a test reads the linker's bindings). Every rename goes through the
 *   server's table of system calls; during ipodWriteItdb, the one onto the
 *   database is first asked of the caller's check, after every flush of
 *   the write, and a check that finds the database written by another
 *   program meanwhile refuses it: the rename fails as a busy file would,
 *   g_file_set_contents removes its temporary file, itdb_write fails, and
 *   the old database stays. A check that allows it may make the rename
 *   itself (the session keeps the old database by a rename of its own
 *   just before). Relies on: the database being put in place by that
 *   rename and nothing else, onto the path the caller names, its file
 *   written whole by then.
 *
 *   The bytes handed over. itdb_write_file builds the whole iTunesDB in
 *   memory and writes it with g_file_set_contents (wcontents_write), as
 *   the ArtworkDB before it (ipod_write_artwork_db, after the ithmb files,
 *   when itdb_device_supports_artwork), reaching it through the dynamic
 *   linker, so the program's own g_file_set_contents below is the one it
 *   gets (a test reads the linker's bindings). During ipodWriteItdb the
 *   check's beforeBytes is asked once, before the database's call goes
 *   to GLib's (a false fails it as a write would, and itdb_write fails),
 *   and its written is told once the file it names is in place: the
 *   session waits there for the copies, and lets them go on once the
 *   covers are written. Relies on: the database built whole before that
 *   call, nothing of it written before, and the covers written before the
 *   database and by nothing after the ArtworkDB.
 *
 *   The copy recorded ahead. itdb_cp_finalize (itdb_itunesdb.c) stats the
 *   copy and sets the track's ipod_path (the path after the mountpoint,
 *   from its separator, itdb_filename_fs2ipod'd), filetype_marker (the
 *   first four letters after the last '.' of that path in upper case,
 *   padded with spaces), transferred and size (the file's). The copier
 *   makes the file after the track is built, so ipodRecordCopyAhead sets
 *   the same from the name and the source's size (a test compares them
 *   with itdb_cp_finalize's). Relies on: itdb_cp_finalize setting those
 *   four alone.
 *
 *   The database read once. itdb_parse reads the database whole with
 *   g_file_get_contents (fcontents_read in itdb_itunesdb.c; no mapping),
 *   reaching it through the dynamic linker, so the program's own
 *   g_file_get_contents below is the one it gets (a test reads the
 *   linker's bindings). While the session serves the bytes it has read
 *   already (its fingerprint, the walk of the chunks), the one call for
 *   the database's path takes them, as g_malloc'd memory with a nul after
 *   it, which libgpod frees: the child that tries the parse and the parse
 *   itself read no byte of the iPod again. Every other call, and that one
 *   once served, is GLib's. Relies on: the database being read by that
 *   call alone, at the path itdb_get_itunesdb_path gives, and its
 *   contents being freed with g_free.
 *
 *   The track order for the write. prepare_itdb_for_write moves each track
 *   of the master playlist, from the last, to the front of itdb->tracks,
 *   finding it with g_list_find (g_list_delete_link, then g_list_prepend).
 *   With the list in the reverse of the master playlist's order each track
 *   it looks for is the first one not yet moved. Relies on: that loop, and
 *   the write leaving the list in the master playlist's order, tracks no
 *   master playlist holds (podcasts) after.
 *
 *   The found track. Even in that order each g_list_find walks past the
 *   tracks moved so far: N^2/2 steps, 2.3 s of a write of 40,000 tracks.
 *   libgpod reaches g_list_find through the dynamic linker, as it does
 *   sync(), so the program's own g_list_find below is the one it gets (a
 *   test reads the linker's bindings). While ipodWriteItdb runs, on its
 *   thread, and only for a call on the database's track list asking for
 *   the master playlist's member that loop asks for next, it answers from
 *   where the last answer was: the head, or the node after the one found
 *   last, once the head holds the track found last (the loop put it
 *   there). That node is the first to hold the track, as GLib's walk would
 *   find: before it stand only tracks the loop moved, each another member,
 *   and the members are told apart before the write (a master playlist
 *   holding a track twice gets GLib's walk throughout). Any other call, or
 *   one off that path, goes to GLib's own g_list_find, and the first call
 *   off it ends the shortcut for the write. Relies on: the loop above and
 *   nothing else changing the list between its calls.
 *
 *   The index sorted again. For the master playlist write_playlist
 *   (itdb_itunesdb.c) makes a list of collate keys of its members
 *   (mhod52_make_collate_keys) and sorts it five times with g_list_sort,
 *   one comparison function for each index, each sort from the order the
 *   one before left; and it writes the playlists twice (the mhsd of type
 *   2, then of type 3), so all of it twice, from the same members: at
 *   40,000 tracks ten sorts of 40,000. libgpod reaches g_list_sort through
 *   the dynamic linker, so the program's own below is the one it gets (a
 *   test reads the linker's bindings). While ipodWriteItdb runs, on its
 *   thread, a sort of a list as long as the master playlist by a
 *   comparison function seen already takes the order that sort gave, by
 *   the positions in its list, when that order holds under the function
 *   with equal items in the order they came (the one order a stable sort
 *   gives), checked pair by pair: 40,000 comparisons instead of about
 *   600,000. Any other sort, or one the check refuses, is GLib's, whose
 *   g_list_sort is g_list_sort_with_data without data. Relies on: the
 *   sorts being libgpod's stable g_list_sort of lists made the same way
 *   from the same members. (Keeping the collate keys made the first time
 *   for the second was tried: in a UTF-8 locale of the C kind a look-up
 *   costs what making a key does.)
 *
 *   The fast append. itdb_playlist_add_track (itdb_playlist.c) sets the
 *   track's itdb and appends with g_list_append from the head of the list,
 *   a walk of the whole list for every track; an append from the last node
 *   gives the same list in one step. Relies on: the append doing nothing
 *   else, and members being a plain GList of tracks.
 *
 *   The fast add. itdb_track_add (itdb_track.c) at the end walks the track
 *   list; new tracks go in at the front instead, since the write orders
 *   the list anyway (above). Its itdb_track_set_defaults gives a track
 *   with no dbid a random one and checks it against every track's, walking
 *   the list again: for each track added, a walk of a list that may hold
 *   thousands. A dbid drawn here the same way, unique among a set of those
 *   in use, spares that. Relies on: set_defaults drawing a dbid only where
 *   it is 0, and setting dbid2 from it where that is 0.
 *
 *   Copies named as libgpod names them. itdb_cp_get_dest_filename picks a
 *   Music folder Fnn at random (itdb_musicdirs_number of them), then tries
 *   libgpodNNNNNN plus the source's extension in lower case from a random
 *   number up, testing each name with itdb_resolve_path: a look at the
 *   iPod per name tried. Here the
 *   folders are listed once per database (ipodFindMusicFolders, in
 *   ipod_layout.cpp) and names in use are kept, so
 *   naming needs no libgpod and no listing; O_EXCL on creation still makes
 *   sure nobody took the name since. Relies on: nothing of libgpod but the
 *   form of its names; itdb_cp_finalize still records each copy.
 *
 *   The Music folders' count. itdb_musicdirs_number gives the device's
 *   count, which itdb_device_musicdirs_number takes once from the
 *   mountpoint alone (itdb_musicdirs_number_by_mountpoint in
 *   itdb_device.c): F00, F01... each found by itdb_get_path, up to the
 *   first missing; nothing of the database or of SysInfo counts.
 *   ipodMusicFolderCount counts them so, for the look at the folders made
 *   before the database may be parsed in this process (ipod_session.cpp).
 *   Relies on: that count, and nothing else setting the device's.
 *
 *   The path rules. A track's ipod_path (':iPod_Control:Music:F00:a.mp3')
 *   becomes a file by itdb_filename_on_ipod: each ':' turned into '/' after
 *   the mountpoint, or, when that file is missing, itdb_resolve_path's
 *   join of the components, empty ones falling away, tested once more;
 *   none when that is missing too. 0.8.3 as Debian builds it matches no
 *   case there (its itdb_resolve_path, which itdb_get_path uses too, is
 *   that test alone; earlier ones listed each folder to match each
 *   component without regard to case, which the check allows for), so a
 *   track whose file is missing costs two looks at the iPod and no
 *   listing. The control folder is itdb_get_control_dir's.
 *   ipodInsideMusic holds a path read from the iPod to those rules (the
 *   parse, the journal's recovery).
 *   Relies on: that resolution and nothing else reading ipod_path.
 *
 *   The control folders. Every path libgpod finds on an iPod starts at
 *   itdb_get_control_dir, which tries iTunes_Control, iPod_Control, then
 *   iTunes/iTunes_Control below the mountpoint, each the exact name by
 *   itdb_resolve_path's one test of the joined path (access, F_OK); a
 *   mountpoint with none of them holds no iTunesDB for libgpod.
 *   ipodMayHoldControlFolder tests the same names, so that the look for
 *   an iPod over the mount table loads libgpod (ipod_itdb.h) only for a
 *   mount that holds one (or where a test fails otherwise than for a name
 *   missing or a folder not to be searched: libgpod's test decides), and
 *   a run with no iPod never does. Relies on: those three names, and that
 *   test.
 *
 *   The write's temporary files. itdb_write puts each database file in
 *   place with g_file_set_contents, which writes NAME.XXXXXX (six letters
 *   or digits) first and renames it; a write that is killed leaves those.
 *   The journal enters the ones already there before a write and removes
 *   the others after a kill (ipodLibgpodTemporaries). Relies on: that
 *   function and that form of name.
 *
 *   libgpod's standard output. The writer of the sqlite databases (nano
 *   5th generation on) prints its progress on standard output, which is
 *   the tool's, and a few steps ("[mk_Library] building table structure",
 *   "itdbprep: copying 'Library.itdb'") on standard error; the parse
 *   prints on standard error what it finds odd in a signature ("Invalid
 *   signature prefix!", itdb_hash72.c). During the parse and the write
 *   standard output goes nowhere and standard error is held; the rest of
 *   what was said comes out as the server's own lines (ipodQuietLibgpod).
 *   Relies on: those lines' forms, and libgpod printing nothing the user
 *   needs on standard output.
 *
 *   The model from a serial. itdb_ipod_info_from_serial is exported, and
 *   in Debian's symbols file since 0.7.90, but not declared in itdb.h
 *   (ipodModelFromSerial).
 *
 *   The checksums, in ipod_device.cpp, which decides whether a database
 *   can be signed for the iPod: with a SysInfoExtended the checksum
 *   follows its DBVersion (0 to 2 none, 3 hash58, 4 hash72, 5 hashAB, none
 *   when it names none), and hash58 takes the FireWire id from that file
 *   alone; without one, the checksum follows the model's generation.
 *   hash58 reads FirewireGuid as 1 to 20 bytes in hex after an optional
 *   0x; hash72 reads it as exactly 20 and needs Device/HashInfo, 54 bytes
 *   with those 20 at offset 6, and deletes a HashInfo made for another id.
 *   The database's header keeps the scheme at 0x30: 1 hash58, 2 hash72.
 */
#include "ipod/ipod_libgpod.h"

#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>
#include <unordered_map>
#include <unordered_set>

/* The iPod's root folder while itdb_write runs, else -1. */
static std::atomic<int> libgpodWritingTo{-1};

/*
 * Outside itdb_write this is the system's sync(); during it, the iPod's
 * file system alone is flushed, which is what libgpod asks for it.
 */
extern "C" void sync(void)
{
	int ipod = libgpodWritingTo.load();
	if (ipod >= 0 && ipodSystem.syncfs(ipod) == 0)
		return;
	syscall(SYS_sync);
}

/* The check of the rename onto the database, set by ipodWriteItdb on its thread for the write alone. */
static thread_local IpodReplaceCheck *libgpodReplaceCheck;

/*
 * Whether to names the database at path: the same name in the same folder,
 * however either path spells the folder (doubled or trailing separators,
 * a link on the way).
 */
static bool libgpodSameFile(const char *to, const std::string &path)
{
	if (path == to)
		return true;
	const char *name = strrchr(to, '/');
	size_t slash = path.rfind('/');
	if (!name || slash == std::string::npos || path.compare(slash + 1, std::string::npos, name + 1) != 0)
		return false;
	std::string toFolder(to, (size_t)(name - to));
	struct stat a, b;
	return ipodSystem.fstatat(AT_FDCWD, toFolder.empty() ? "/" : toFolder.c_str(), &a, 0) == 0 &&
	       ipodSystem.fstatat(AT_FDCWD, slash == 0 ? "/" : path.substr(0, slash).c_str(), &b, 0) == 0 &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Every rename through the server's table; the database's at the last moment, as above. */
extern "C" int rename(const char *from, const char *to)
{
	IpodReplaceCheck *check = libgpodReplaceCheck;
	if (check && !check->refused && to && libgpodSameFile(to, check->path)) {
		if (!check->mayReplace(check->context)) {
			check->refused = true;
			errno = EBUSY;
			return -1;
		}
		if (check->replace)
			return check->replace(check->context, from, to);
	}
	return ipodSystem.renameat(AT_FDCWD, from, AT_FDCWD, to);
}

/*
 * libgpod hands the finished database to g_file_set_contents: what the
 * check waits for before the first byte, then GLib's.
 */
extern "C" gboolean g_file_set_contents(const gchar *filename, const gchar *contents, gssize length,
					GError **error)
{
	IpodReplaceCheck *check = libgpodReplaceCheck;
	if (check && check->beforeBytes && !check->stopped && filename && libgpodSameFile(filename, check->path)) {
		bool (*before)(void *) = check->beforeBytes;
		check->beforeBytes = nullptr;
		if (!before(check->context)) {
			check->stopped = true;
			g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "the write was stopped before its bytes");
			return FALSE;
		}
	}
	using Write = gboolean (*)(const gchar *, const gchar *, gssize, GError **);
	static const Write glib = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "g_file_set_contents"));
	if (!glib) {
		g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "GLib's g_file_set_contents is not found");
		return FALSE;
	}
	gboolean written = glib(filename, contents, length, error);
	if (check && check->written && filename && libgpodSameFile(filename, check->writtenPath)) {
		void (*after)(void *) = check->written;
		check->written = nullptr;
		after(check->context);
	}
	return written;
}

/* The bytes served for the database's next read, set by the parse on its thread. */
struct LibgpodServed {
	const std::string *path = nullptr;
	IpodDatabaseBytes *bytes = nullptr;
};
static thread_local LibgpodServed libgpodServed;

void ipodServeDatabaseBytes(const std::string *path, IpodDatabaseBytes *bytes)
{
	libgpodServed = {path, bytes};
}

/* libgpod reads the database whole with g_file_get_contents (fcontents_read): once, from what was read. */
extern "C" gboolean g_file_get_contents(const gchar *filename, gchar **contents, gsize *length,
					GError **error)
{
	LibgpodServed &served = libgpodServed;
	if (served.bytes && served.bytes->data && filename && contents && *served.path == filename) {
		*contents = served.bytes->data;
		if (length)
			*length = served.bytes->size;
		served.bytes->data = nullptr;
		served.bytes->size = 0;
		return TRUE;
	}
	using Read = gboolean (*)(const gchar *, gchar **, gsize *, GError **);
	static const Read glib = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "g_file_get_contents"));
	if (!glib) {
		g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "GLib's g_file_get_contents is not found");
		return FALSE;
	}
	return glib(filename, contents, length, error);
}

/*
 * Where libgpod's reordering loop is, for the g_list_find below: set by
 * ipodWriteItdb on its thread for the write alone.
 */
struct LibgpodFindWalk {
	Itdb_iTunesDB *itdb = nullptr;  /* null: GLib's walk for every call */
	GList *member = nullptr;        /* the master playlist's member asked for next */
	GList *after = nullptr;         /* the node after the one found last */
	gconstpointer found = nullptr;  /* the track found last */
};
static thread_local LibgpodFindWalk libgpodFindWalk;

static GList *libgpodGlibFind(GList *list, gconstpointer data)
{
	using Find = GList *(*)(GList *, gconstpointer);
	static const Find glib = reinterpret_cast<Find>(dlsym(RTLD_NEXT, "g_list_find"));
	if (glib)
		return glib(list, data);
	/* GLib's g_list_find is this walk */
	while (list && list->data != data)
		list = list->next;
	return list;
}

extern "C" GList *g_list_find(GList *list, gconstpointer data)
{
	LibgpodFindWalk &walk = libgpodFindWalk;
	if (walk.itdb && list && list == walk.itdb->tracks && walk.member &&
	    walk.member->data == data) {
		GList *found = nullptr;
		if (list->data == data)
			found = list;
		else if (walk.after && walk.after->data == data && list->data == walk.found)
			found = walk.after;
		if (found) {
			walk.member = walk.member->prev;
			walk.after = found->next;
			walk.found = data;
			return found;
		}
		walk.itdb = nullptr;
	}
	return libgpodGlibFind(list, data);
}

/* The orders sorted during the write, set by ipodWriteItdb on its thread. */
struct LibgpodIndexMemo {
	size_t members = 0; /* the master playlist's */
	struct Order {
		GCompareFunc compare;
		std::vector<uint32_t> from; /* the position in the list sorted of each item, in order */
	};
	std::vector<Order> orders;
};
static thread_local LibgpodIndexMemo *libgpodIndexMemo;

static gint libgpodCompareWithout(gconstpointer a, gconstpointer b, gpointer compare)
{
	return (*static_cast<GCompareFunc *>(compare))(a, b);
}

extern "C" GList *g_list_sort(GList *list, GCompareFunc compare)
{
	LibgpodIndexMemo *memo = libgpodIndexMemo;
	size_t length = memo && compare && memo->members > 1 ? g_list_length(list) : 0;
	if (length < 2 || length != memo->members)
		return g_list_sort_with_data(list, libgpodCompareWithout, &compare);
	std::vector<GList *> nodes;
	nodes.reserve(length);
	for (GList *node = list; node; node = node->next)
		nodes.push_back(node);
	LibgpodIndexMemo::Order *order = nullptr;
	for (LibgpodIndexMemo::Order &seen : memo->orders)
		if (seen.compare == compare)
			order = &seen;
	if (order && order->from.size() == length) {
		const std::vector<uint32_t> &from = order->from;
		bool holds = true;
		for (size_t i = 1; holds && i < length; i++) {
			gint c = compare(nodes[from[i - 1]]->data, nodes[from[i]]->data);
			holds = c < 0 || (c == 0 && from[i - 1] < from[i]);
		}
		if (holds) {
			for (size_t i = 0; i < length; i++) {
				GList *node = nodes[from[i]];
				node->prev = i > 0 ? nodes[from[i - 1]] : nullptr;
				node->next = i + 1 < length ? nodes[from[i + 1]] : nullptr;
			}
			return nodes[from[0]];
		}
	}
	GList *sorted = g_list_sort_with_data(list, libgpodCompareWithout, &compare);
	if (!order) {
		memo->orders.push_back({compare, {}});
		order = &memo->orders.back();
	}
	std::unordered_map<GList *, uint32_t> position;
	for (size_t i = 0; i < length; i++)
		position.emplace(nodes[i], (uint32_t)i);
	order->from.clear();
	for (GList *node = sorted; node; node = node->next)
		order->from.push_back(position[node]);
	return sorted;
}

/* Orders itdb->tracks for the write; gives whether the master playlist's members are distinct. */
static bool libgpodOrderForWrite(Itdb_iTunesDB *itdb)
{
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	if (!master)
		return false;
	std::unordered_set<Itdb_Track *> unplaced;
	for (GList *node = itdb->tracks; node; node = node->next)
		unplaced.insert(static_cast<Itdb_Track *>(node->data));
	GList *ordered = nullptr;
	bool distinct = true;
	for (GList *node = master->members; node; node = node->next)
		if (unplaced.erase(static_cast<Itdb_Track *>(node->data)))
			ordered = g_list_prepend(ordered, node->data);
		else
			distinct = false;
	/* the tracks no master playlist holds keep their order, after */
	GList *rest = nullptr;
	for (GList *node = itdb->tracks; node; node = node->next)
		if (unplaced.count(static_cast<Itdb_Track *>(node->data)))
			rest = g_list_prepend(rest, node->data);
	g_list_free(itdb->tracks);
	itdb->tracks = g_list_concat(ordered, g_list_reverse(rest));
	return distinct;
}

bool ipodWriteItdb(Itdb_iTunesDB *itdb, const std::string &mountpoint, IpodReplaceCheck *check,
		   GError **error)
{
	if (check) {
		check->refused = false;
		check->stopped = false;
	}
	libgpodReplaceCheck = check;
	if (libgpodOrderForWrite(itdb))
		libgpodFindWalk = {itdb, g_list_last(itdb_playlist_mpl(itdb)->members), nullptr,
				   nullptr};
	LibgpodIndexMemo memo;
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	memo.members = master ? g_list_length(master->members) : 0;
	libgpodIndexMemo = &memo;
	libgpodWritingTo.store(ipodSystem.open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
	bool written = itdb_write(itdb, error);
	libgpodIndexMemo = nullptr;
	libgpodReplaceCheck = nullptr;
	libgpodFindWalk = LibgpodFindWalk();
	int ipod = libgpodWritingTo.exchange(-1);
	if (ipod >= 0)
		ipodSystem.close(ipod);
	return written;
}

bool ipodRecordCopyAhead(Itdb_Track *track, const std::string &destination, uint64_t size)
{
	const gchar *mountpoint = track->itdb ? itdb_get_mountpoint(track->itdb) : nullptr;
	if (!mountpoint)
		return false;
	size_t length = strlen(mountpoint);
	/* the path from the separator after the mountpoint, as itdb_cp_finalize takes it */
	if (length > 0 && mountpoint[length - 1] == G_DIR_SEPARATOR)
		length--;
	if (destination.size() <= length + 1 || destination.compare(0, length, mountpoint, length) != 0 ||
	    destination[length] != G_DIR_SEPARATOR)
		return false;
	g_free(track->ipod_path);
	track->ipod_path = g_strdup(destination.c_str() + length);
	itdb_filename_fs2ipod(track->ipod_path);
	/* the type from the name's suffix: its first four letters in upper case, padded with spaces */
	const char *suffix = strrchr(track->ipod_path, '.');
	if (!suffix)
		suffix = ".";
	size_t letters = strlen(suffix);
	track->filetype_marker = 0;
	for (size_t i = 1; i <= 4; i++) {
		track->filetype_marker <<= 8;
		track->filetype_marker |= letters > i ? (guint32)(guchar)g_ascii_toupper(suffix[i]) : (guint32)' ';
	}
	track->transferred = TRUE;
	track->size = (guint32)size;
	return true;
}

std::string ipodArtworkWrittenFirst(Itdb_iTunesDB *itdb)
{
	if (!itdb->device || !itdb_device_supports_artwork(itdb->device))
		return std::string();
	gchar *folder = itdb_get_artwork_dir(itdb_get_mountpoint(itdb));
	std::string path = folder ? std::string(folder) + "/ArtworkDB" : std::string();
	g_free(folder);
	return path;
}

IpodNewTracks ipodNewTracks(Itdb_iTunesDB *itdb)
{
	IpodNewTracks tracks{itdb, {}};
	for (GList *node = itdb->tracks; node; node = node->next)
		tracks.dbids.insert(static_cast<Itdb_Track *>(node->data)->dbid);
	return tracks;
}

void ipodAddNewTrack(IpodNewTracks *tracks, Itdb_Track *track)
{
	uint64_t dbid = 0;
	/* as libgpod draws it; 0 is no dbid */
	while (dbid == 0 || tracks->dbids.count(dbid))
		dbid = (uint64_t)g_random_int() << 32 | g_random_int();
	tracks->dbids.insert(dbid);
	track->dbid = dbid;
	itdb_track_add(tracks->itdb, track, 0);
}

IpodPlaylistEnd ipodPlaylistEnd(Itdb_Playlist *playlist)
{
	return {playlist, g_list_last(playlist->members)};
}

void ipodAppendToPlaylist(IpodPlaylistEnd *end, Itdb_Track *track)
{
	track->itdb = end->playlist->itdb;
	if (!end->last) {
		end->playlist->members = end->last = g_list_append(nullptr, track);
		return;
	}
	end->last = g_list_append(end->last, track)->next;
}

/* Names differing only in ASCII case are one name on the iPod. */
static std::string libgpodLowerCase(const char *name)
{
	std::string lower = name;
	for (char &c : lower)
		c = g_ascii_tolower(c);
	return lower;
}

/* far beyond the names in use of any folder an import meets */
static const int libgpodNamesTried = 1000;

IpodCopyNames ipodCopyNames(IpodMusicFolders *folders, const char *source)
{
	IpodCopyNames names;
	names.folder =
		&folders->folders[(size_t)g_random_int_range(0, (gint32)folders->folders.size())];
	names.number = g_random_int_range(0, 899999);
	names.left = libgpodNamesTried;
	/* what the iPod understands of a name, lower case as some iPods need it */
	const char *slash = strrchr(source, '/');
	const char *dot = strrchr(slash ? slash + 1 : source, '.');
	names.suffix = libgpodLowerCase(dot ? dot : "");
	return names;
}

bool ipodNextCopyName(IpodCopyNames *names, std::string *path)
{
	while (names->left > 0) {
		names->left--;
		char name[32];
		g_snprintf(name, sizeof name, "libgpod%06d", names->number++);
		std::string file = name + names->suffix;
		/* lower case already; one differing only in case is the same name on the iPod */
		if (names->folder->inUse.insert(file).second) {
			*path = names->folder->path + "/" + file;
			return true;
		}
	}
	return false;
}

int ipodMusicFolderCount(const std::string &mountpoint)
{
	gchar *music = itdb_get_music_dir(mountpoint.c_str());
	if (!music)
		return 0;
	int count = 0;
	for (;; count++) {
		char name[16];
		g_snprintf(name, sizeof name, "F%02d", count);
		gchar *path = itdb_get_path(music, name);
		if (!path)
			break;
		g_free(path);
	}
	g_free(music);
	return count;
}

/*
 * The folders that lead from the mountpoint to the Music folder, as
 * libgpod finds them (iPod_Control, Music on an iPod); false when there
 * is no control folder.
 */
bool ipodMusicPrefix(const std::string &mountpoint, std::vector<std::string> *prefix)
{
	gchar *control = itdb_get_control_dir(mountpoint.c_str());
	if (!control)
		return false;
	/* libgpod built it from the mountpoint, less any separators at its end */
	std::string root = mountpoint;
	while (root.size() > 1 && root.back() == '/')
		root.pop_back();
	if (root == "/")
		root.clear();
	std::string path = control;
	g_free(control);
	if (path.compare(0, root.size(), root) != 0 || path.size() <= root.size() ||
	    path[root.size()] != '/')
		return false;
	gchar **parts = g_strsplit(path.c_str() + root.size(), "/", -1);
	for (gchar **part = parts; *part; part++)
		if (**part)
			prefix->push_back(*part);
	g_strfreev(parts);
	prefix->push_back("Music");
	return true;
}

bool ipodMayHoldControlFolder(const std::string &mountpoint)
{
	for (const char *control : {"iTunes_Control", "iPod_Control", "iTunes/iTunes_Control"}) {
		struct stat st;
		/* missing, or a folder not ours to look in (another user's mount); else libgpod looks */
		if (ipodSystem.fstatat(AT_FDCWD, (mountpoint + "/" + control).c_str(), &st, 0) == 0 ||
		    (errno != ENOENT && errno != ENOTDIR && errno != EACCES))
			return true;
	}
	return false;
}

/* F00, F01...: the names the iPod gives its Music folders. */
static bool libgpodIsMusicFolderName(const char *name)
{
	if ((name[0] != 'F' && name[0] != 'f') || strlen(name) < 3)
		return false;
	for (const char *c = name + 1; *c; c++)
		if (!g_ascii_isdigit(*c))
			return false;
	return true;
}

/*
 * Whether a track's ipod_path (':iPod_Control:Music:F00:name.mp3') names
 * a file directly in a Music folder. libgpod makes the file's path by
 * turning each ':' into '/' and appending it to the mountpoint, or, when
 * that file is missing, by joining the components (itdb_resolve_path,
 * which in earlier libgpods matched them one by one without regard to
 * case); either way empty components fall away, so only the others
 * count. Every folder must be the one expected, ignoring ASCII case, and
 * no component may be '.', '..' or hold a '/', so neither way leaves the
 * Music folder.
 */
bool ipodInsideMusic(const char *ipodPath, const std::vector<std::string> &prefix)
{
	gchar **parts = g_strsplit(ipodPath, ":", -1);
	std::vector<const char *> components;
	for (gchar **part = parts; *part; part++)
		if (**part)
			components.push_back(*part);
	bool inside = components.size() == prefix.size() + 2;
	for (size_t i = 0; inside && i < components.size(); i++) {
		const char *component = components[i];
		if (strchr(component, '/') || strcmp(component, ".") == 0 ||
		    strcmp(component, "..") == 0)
			inside = false;
		else if (i < prefix.size())
			inside = g_ascii_strcasecmp(component, prefix[i].c_str()) == 0;
		else if (i == prefix.size())
			inside = libgpodIsMusicFolderName(component);
	}
	g_strfreev(parts);
	return inside;
}

/* Names like "iTunesDB.Ab12Cd": what g_file_set_contents writes before its rename. */
static bool libgpodIsTemporaryOf(const char *name, const std::unordered_set<std::string> &bases)
{
	const char *dot = strrchr(name, '.');
	if (!dot || strlen(dot + 1) != 6)
		return false;
	for (const char *c = dot + 1; *c; c++)
		if (!g_ascii_isalnum(*c))
			return false;
	return bases.count(std::string(name, (size_t)(dot - name))) > 0;
}

bool ipodIsLibgpodTemporaryOf(const std::string &name, const std::string &base)
{
	return name.find('/') == std::string::npos && libgpodIsTemporaryOf(name.c_str(), {base});
}

/* Temporary files of the database files in the folder, by name. */
std::vector<std::string> ipodLibgpodTemporaries(const std::string &folder)
{
	std::vector<std::string> names;
	int fd = ipodSystem.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
	if (fd < 0)
		return names;
	DIR *dir = fdopendir(fd);
	if (!dir) {
		ipodSystem.close(fd);
		return names;
	}
	std::vector<std::string> all;
	std::unordered_set<std::string> regular;
	while (struct dirent *entry = readdir(dir)) {
		all.push_back(entry->d_name);
		struct stat st;
		if (ipodSystem.fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISREG(st.st_mode))
			regular.insert(entry->d_name);
	}
	closedir(dir);
	for (const std::string &name : all)
		if (regular.count(name) && name.find('\n') == std::string::npos &&
		    libgpodIsTemporaryOf(name.c_str(), regular))
			names.push_back(name);
	return names;
}

/* The lines libgpod's sqlite writer prints on standard error as its progress; its errors stay. */
static bool libgpodIsSqliteProgress(const std::string &line)
{
	static const char *const steps[] = {"] creating table structure", "] re-building table structure",
					    "] building table structure", "] compiling SQL statements"};
	if (line.compare(0, 19, "itdbprep: copying '") == 0)
		return true;
	if (line.compare(0, 4, "[mk_") != 0)
		return false;
	for (const char *step : steps) {
		size_t length = strlen(step);
		if (line.size() > length && line.compare(line.size() - length, length, step) == 0)
			return true;
	}
	return false;
}

void ipodQuietLibgpod(IpodQuietOutput *quiet)
{
	*quiet = IpodQuietOutput();
	fflush(stdout);
	fflush(stderr);
	int null = ipodSystem.open("/dev/null", O_WRONLY | O_CLOEXEC, 0);
	quiet->out = null >= 0 ? dup(STDOUT_FILENO) : -1;
	if (quiet->out >= 0 && dup2(null, STDOUT_FILENO) < 0) {
		ipodSystem.close(quiet->out);
		quiet->out = -1;
	}
	if (null >= 0)
		ipodSystem.close(null);
	/* an unnamed file, gone with its last descriptor */
	quiet->capture = ipodSystem.open(g_get_tmp_dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	quiet->err = quiet->capture >= 0 ? dup(STDERR_FILENO) : -1;
	if (quiet->err >= 0 && dup2(quiet->capture, STDERR_FILENO) < 0) {
		ipodSystem.close(quiet->err);
		quiet->err = -1;
	}
}

void ipodRestoreLibgpod(IpodQuietOutput *quiet)
{
	fflush(stdout);
	fflush(stderr);
	if (quiet->out >= 0) {
		dup2(quiet->out, STDOUT_FILENO);
		ipodSystem.close(quiet->out);
	}
	if (quiet->err >= 0) {
		dup2(quiet->err, STDERR_FILENO);
		ipodSystem.close(quiet->err);
		/* what libgpod said but its progress: the server's lines, as its warnings are */
		std::string said, line;
		char buffer[4096];
		off_t at = 0;
		for (ssize_t n; (n = ipodSystem.pread(quiet->capture, buffer, sizeof buffer, at)) > 0;
		     at += n)
			said.append(buffer, (size_t)n);
		for (size_t start = 0, end; start < said.size(); start = end + 1) {
			end = said.find('\n', start);
			if (end == std::string::npos)
				end = said.size();
			line = said.substr(start, end - start);
			while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
				line.pop_back();
			if (!line.empty() && !libgpodIsSqliteProgress(line))
				ipodReportLibraryLine(line);
		}
	}
	if (quiet->capture >= 0)
		ipodSystem.close(quiet->capture);
	*quiet = IpodQuietOutput();
}

const Itdb_IpodInfo *ipodModelFromSerial(const char *serial)
{
	return itdb_ipod_info_from_serial(serial);
}
