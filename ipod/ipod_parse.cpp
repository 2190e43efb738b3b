/*
 * Parsing the iPod's database, and refusing one the server cannot fully
 * trust. libgpod reads much damage only in part and says no more than a
 * GLib warning, and some it does not notice at all; the server would then
 * write back what it read, and whatever libgpod missed would be gone, its
 * music files named by no track. So a database is refused, as one that
 * does not parse is, when:
 *   - its file is not a regular file: a FIFO would block the read for
 *     ever, a device would never end (libgpod does not even open it);
 *   - its file is not as long as its header says (cut short);
 *   - libgpod crashes on it, in a child process that tries it first,
 *     confined to reading beneath the mountpoint (ipod_confine.cpp);
 *   - libgpod or GLib warns while it is parsed (a warning or a critical,
 *     in any log domain), or libgpod sets an error and reads on;
 *   - what the server relies on does not hold: exactly one master
 *     playlist, first, and an ordinary one; every track with a file path inside the iPod's
 *     Music folders; every playlist member a track of the database;
 *   - libgpod read other than the database's bytes hold, walked by the
 *     server itself (ipod_database_shape.cpp): as many tracks, the
 *     playlists, and as many members of each. libgpod drops a playlist
 *     entry it cannot make out, or stops where a count says so, without
 *     a word; writing back what it read would lose the rest for good.
 */
#include "ipod/ipod_parse.h"

#include "ipod/ipod_confine.h"
#include "ipod/ipod_database_shape.h"
#include "ipod/ipod_layout.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

/* What the log handlers caught on the parsing thread. */
struct ParseLog {
	std::string first;
	size_t count = 0;
};

/* Set only on the parsing thread, while it parses. */
static thread_local ParseLog *parseLogging;

static const GLogLevelFlags parseDamageLevels =
	(GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);

/*
 * The domains whose messages a parse can raise: libgpod logs with none,
 * and the GLib libraries it calls with their own. A handler set for one
 * of them would take its messages before the default handler, so each
 * gets ours too, for the parse only.
 */
static const char *const parseLogDomains[] = {nullptr, "GLib", "GLib-GObject", "GLib-GIO",
					      "GdkPixbuf"};

/* Bytes read from the iPod, shown on one line: other control bytes escaped, and not too many. */
static std::string parseShown(const char *text)
{
	static const size_t most = 200;
	std::string shown;
	size_t length = strlen(text);
	while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' '))
		length--;
	for (size_t i = 0; i < length && shown.size() < most; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c == '\n' || c == '\t') {
			shown += ' ';
		} else if (c < 0x20 || c == 0x7F) {
			char escaped[8];
			g_snprintf(escaped, sizeof escaped, "\\x%02X", c);
			shown += escaped;
		} else {
			shown += (char)c;
		}
	}
	if (shown.size() >= most)
		shown += "...";
	return shown;
}

/*
 * The default handler that was there before the parse. GLib gives back
 * the function but not its data; nothing in this program sets a handler
 * that needs any.
 */
static GLogFunc parseOtherHandler = g_log_default_handler;

static void parseCatch(const gchar *domain, GLogLevelFlags level, const gchar *message,
		       gpointer)
{
	ParseLog *log = parseLogging;
	if (log && (level & parseDamageLevels)) {
		/* libgpod's own messages have no domain */
		if (log->count++ == 0)
			log->first = (domain ? std::string(domain) + ": " : std::string()) +
				     parseShown(message ? message : "");
		return;
	}
	/* not the parse's, or not a warning: as if the server had not been listening */
	parseOtherHandler(domain, level, message, nullptr);
}

/*
 * GLib hands a message from g_warning, g_critical or a failed
 * g_return_if_fail (g_log underneath) to the handler of its domain, else
 * to the default handler; only that one passes it on to the structured
 * writer. libgpod and what it loads call g_log and never the structured
 * functions, so the handlers see every message of the parse, and the
 * writer, which a process may set only once and never put back, is left
 * alone.
 */
struct ParseCatching {
	ParseLog log;
	guint handlers[sizeof parseLogDomains / sizeof parseLogDomains[0]];
};

static void parseCatchBegin(ParseCatching *catching)
{
	parseOtherHandler = g_log_set_default_handler(parseCatch, nullptr);
	for (size_t i = 0; i < sizeof parseLogDomains / sizeof parseLogDomains[0]; i++)
		catching->handlers[i] =
			g_log_set_handler(parseLogDomains[i],
					  (GLogLevelFlags)(parseDamageLevels | G_LOG_FLAG_FATAL |
							   G_LOG_FLAG_RECURSION),
					  parseCatch, nullptr);
	parseLogging = &catching->log;
}

static void parseCatchEnd(ParseCatching *catching)
{
	parseLogging = nullptr;
	for (size_t i = 0; i < sizeof parseLogDomains / sizeof parseLogDomains[0]; i++)
		g_log_remove_handler(parseLogDomains[i], catching->handlers[i]);
	g_log_set_default_handler(parseOtherHandler, nullptr);
	parseOtherHandler = g_log_default_handler;
}

static const char *parseFileKind(mode_t mode)
{
	if (S_ISDIR(mode))
		return "a folder";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISCHR(mode))
		return "a character device";
	if (S_ISBLK(mode))
		return "a block device";
	if (S_ISSOCK(mode))
		return "a socket";
	return "not a regular file";
}

/* A 32-bit field of the database's header, in the byte order its first four bytes tell. */
static uint32_t parseHeaderField(const unsigned char *field, bool bigEndian)
{
	return bigEndian ? (uint32_t)field[0] << 24 | (uint32_t)field[1] << 16 |
				   (uint32_t)field[2] << 8 | field[3]
			 : (uint32_t)field[3] << 24 | (uint32_t)field[2] << 16 |
				   (uint32_t)field[1] << 8 | field[0];
}

/* Bytes read already, as long as their header says (the file may have changed since it was looked at). */
static bool parseCheckLength(const IpodDatabaseBytes &bytes, std::string *reason)
{
	if (bytes.size < 12 || !bytes.data)
		return true; /* libgpod refuses it with its own words, as for the file */
	const unsigned char *header = reinterpret_cast<const unsigned char *>(bytes.data);
	bool little = memcmp(header, "mhbd", 4) == 0;
	bool big = memcmp(header, "dbhm", 4) == 0;
	if (!little && !big)
		return true;
	uint32_t length = parseHeaderField(header + 8, big);
	if ((uint64_t)length == (uint64_t)bytes.size)
		return true;
	*reason = "its header gives it " + std::to_string(length) + " bytes, but it holds " +
		  std::to_string((unsigned long long)bytes.size) +
		  (length > (uint64_t)bytes.size ? " (cut short)" : "");
	return false;
}

/*
 * Looks at the file before libgpod reads it: a regular file, found
 * without following a link, as long as its header says. libgpod never
 * compares the two, and reads a database cut short at its end, where the
 * smart playlists are, without a word.
 */
bool ipodCheckDatabaseFile(const std::string &path, std::string *reason)
{
	/* O_NONBLOCK: opening a FIFO waits for a writer otherwise */
	int fd = ipodSystem.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
	if (fd < 0) {
		int error = errno;
		struct stat link;
		if (error == ELOOP &&
		    ipodSystem.fstatat(AT_FDCWD, path.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISLNK(link.st_mode))
			*reason = "it is a symbolic link, and the server follows none on the iPod";
		else
			*reason = "cannot open it: " + ipodErrorText(error);
		return false;
	}
	struct stat file;
	unsigned char header[12];
	ssize_t got = 0;
	bool checked = false;
	if (ipodSystem.fstat(fd, &file) != 0)
		*reason = "cannot look at it: " + ipodErrorText(errno);
	else if (!S_ISREG(file.st_mode))
		*reason = std::string("it is ") + parseFileKind(file.st_mode) +
			  ", not a regular file (it was not read)";
	else if ((got = ipodSystem.pread(fd, header, sizeof header, 0)) < 0)
		*reason = "cannot read it: " + ipodErrorText(errno);
	else
		checked = true;
	ipodSystem.close(fd);
	if (!checked)
		return false;
	if (got < (ssize_t)sizeof header) {
		*reason = "it holds only " + std::to_string((long long)got) +
			  " bytes, too few for a database";
		return false;
	}
	/* what is not a database at all, libgpod refuses with its own words */
	bool little = memcmp(header, "mhbd", 4) == 0;
	bool big = memcmp(header, "dbhm", 4) == 0;
	if (!little && !big)
		return true;
	uint32_t length = parseHeaderField(header + 8, big);
	if ((uint64_t)length != (uint64_t)file.st_size) {
		*reason = "its header gives it " + std::to_string(length) + " bytes, but it holds " +
			  std::to_string((long long)file.st_size) +
			  (length > (uint64_t)file.st_size ? " (cut short)" : "");
		return false;
	}
	return true;
}

/*
 * libgpod believes the lengths a damaged database gives: it asks GLib for
 * more memory than there is, and GLib ends the process, or it reads past
 * what it allocated. So it first parses the database in a child process,
 * whose end alone counts: the server parses only what a child could parse
 * and live. What the child says on standard error comes back to name the
 * cause. The database is opened before the import starts its threads, so
 * the child is a copy of a process of one thread.
 */
/* The address space the child may take beyond its own: a damaged length asks for more. */
static const uint64_t parseMemoryBytes = (uint64_t)4 << 30;
/* The child's exit status when it could not be confined. */
static const int parseNotConfinedStatus = 72;

static bool parseSurvives(const std::string &mountpoint, const std::string &databasePath,
			  IpodDatabaseBytes *bytes, const IpodParseMeanwhile *meanwhile, std::string *reason)
{
	int said[2];
	if (pipe2(said, O_CLOEXEC) != 0) {
		*reason = "cannot make a pipe to try it on: " + ipodErrorText(errno);
		return false;
	}
	pid_t child = fork();
	if (child < 0) {
		*reason = "cannot start a process to try it in: " + ipodErrorText(errno);
		ipodSystem.close(said[0]);
		ipodSystem.close(said[1]);
		return false;
	}
	if (child == 0) {
		/* a crash ends the child, whatever handlers the program has */
		for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGTRAP})
			signal(sig, SIG_DFL);
		dup2(said[1], STDERR_FILENO);
		/* standard output is the tool's: nothing of libgpod's goes there */
		int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (null >= 0)
			dup2(null, STDOUT_FILENO);
		/* the child's copy of the bytes, if any: the parse reads no byte of the iPod again */
		if (bytes)
			ipodServeDatabaseBytes(&databasePath, bytes);
		/* what it reads is outside input: it may read beneath the mountpoint, and no more */
		IpodConfinement confinement;
		confinement.kind = ipodConfineDatabase;
		confinement.readBeneath = mountpoint;
		confinement.memoryBytes = parseMemoryBytes;
		unsigned held;
		std::string whyNot;
		ipodConfineReportTo(STDERR_FILENO, false);
		if (!ipodConfine(confinement, &held, &whyNot)) {
			whyNot = "\n" + whyNot + "\n";
			ssize_t ignored = write(STDERR_FILENO, whyNot.data(), whyNot.size());
			(void)ignored;
			_exit(parseNotConfinedStatus);
		}
		GError *error = nullptr;
		itdb_parse(mountpoint.c_str(), &error);
		_exit(0);
	}
	ipodSystem.close(said[1]);
	/* the child writes little; should it fill the pipe meanwhile, it waits for the read below */
	if (meanwhile)
		meanwhile->run(meanwhile->context);
	/* the last lines are the ones that tell */
	static const size_t kept = 4096;
	std::string output;
	char buffer[4096];
	for (;;) {
		ssize_t n = ipodRead(said[0], buffer, sizeof buffer);
		if (n <= 0)
			break;
		output.append(buffer, (size_t)n);
		if (output.size() > 2 * kept)
			output.erase(0, output.size() - kept);
	}
	ipodSystem.close(said[0]);
	int status = 0;
	pid_t ended = ipodWaitChild(child, &status);
	if (ended < 0) {
		*reason = "cannot learn how the process that tried it ended: " + ipodErrorText(errno);
		return false;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
		output.pop_back();
	size_t lastLine = output.rfind('\n');
	std::string last = output.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
	if (WIFEXITED(status) && WEXITSTATUS(status) == parseNotConfinedStatus) {
		*reason = "cannot confine the process that tries it: " + parseShown(last.c_str());
		return false;
	}
	static const char stopped[] = "stopped by its filter: system call ";
	if (WIFEXITED(status) && WEXITSTATUS(status) == ipodConfineStoppedStatus &&
	    last.compare(0, sizeof stopped - 1, stopped) == 0) {
		*reason = "libgpod's parse of it was stopped by its filter: it called " +
			  ipodSyscallName(atoi(last.c_str() + sizeof stopped - 1));
		return false;
	}
	*reason = "libgpod cannot read it without crashing (";
	*reason += WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
				       : "exit status " + std::to_string(WEXITSTATUS(status));
	*reason += ")";
	/* GLib's "(process:1): GLib-ERROR **: 12:00:00.000: text": the text */
	size_t text = last.find(" **: ");
	if (text != std::string::npos) {
		last.erase(0, text + 5);
		if (last.size() > 14 && last[2] == ':' && last[5] == ':' && last[8] == '.' &&
		    last.compare(12, 2, ": ") == 0)
			last.erase(0, 14);
	}
	if (!last.empty())
		*reason += ": " + parseShown(last.c_str());
	return false;
}

static std::string parseOrdinal(size_t number, size_t total, const char *what)
{
	return std::string(what) + " " + std::to_string(number) + " of " + std::to_string(total);
}

/* What the server relies on in a database libgpod read without a word. */
static bool parseCheckStructure(Itdb_iTunesDB *itdb, const std::string &mountpoint,
				std::string *reason)
{
	/* itdb_playlist_mpl gives the first playlist, and only when it is the master one */
	size_t playlistCount = g_list_length(itdb->playlists);
	size_t masters = 0;
	size_t number = 0;
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		number++;
		if (!playlist || playlist->itdb != itdb) {
			*reason = parseOrdinal(number, playlistCount, "playlist") +
				  " is not one of the database";
			return false;
		}
		if (itdb_playlist_is_mpl(playlist))
			masters++;
	}
	Itdb_Playlist *first =
		itdb->playlists ? static_cast<Itdb_Playlist *>(itdb->playlists->data) : nullptr;
	if (!first || !itdb_playlist_is_mpl(first)) {
		*reason = masters == 0 ? "it has no master playlist"
				       : "its master playlist is not its first playlist";
		return false;
	}
	if (masters > 1) {
		*reason = "it has " + std::to_string(masters) + " master playlists";
		return false;
	}
	/* libgpod writes one as it would a smart playlist, and cannot read that back */
	if (first->is_spl) {
		*reason = "its master playlist is a smart playlist";
		return false;
	}

	std::vector<std::string> prefix;
	bool hasControl = ipodMusicPrefix(mountpoint, &prefix);
	size_t trackCount = g_list_length(itdb->tracks);
	std::unordered_set<Itdb_Track *> tracks;
	number = 0;
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		number++;
		/* named only when it is refused: tens of thousands of tracks pass */
		auto which = [&]() { return parseOrdinal(number, trackCount, "track"); };
		if (!track || track->itdb != itdb || !tracks.insert(track).second) {
			*reason = which() + " is not one of the database";
			return false;
		}
		/*
		 * On an iPod every track is a file; one without a path has
		 * lost it (its path record damaged), and writing it back would
		 * leave its music file named by no track.
		 */
		if (!track->ipod_path || !*track->ipod_path) {
			*reason = which() + " has no file path";
			return false;
		}
		if (!hasControl || !ipodInsideMusic(track->ipod_path, prefix)) {
			*reason = which() + " names the file '" + parseShown(track->ipod_path) +
				  "', which is not in one of the iPod's Music folders";
			return false;
		}
	}

	number = 0;
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		number++;
		for (GList *member = playlist->members; member; member = member->next)
			if (!tracks.count(static_cast<Itdb_Track *>(member->data))) {
				*reason = parseOrdinal(number, playlistCount, "playlist") +
					  " holds a track that is not in the database";
				return false;
			}
	}
	return true;
}

/* What libgpod read, against what the database's bytes hold. */
static bool parseSameShape(Itdb_iTunesDB *itdb, const IpodDatabaseShape &shape, std::string *reason)
{
	if (!shape.whole) {
		*reason = "it is damaged where libgpod read on without a word: " + shape.fault;
		return false;
	}
	size_t tracks = g_list_length(itdb->tracks);
	if (tracks != shape.tracks) {
		*reason = "libgpod read " + std::to_string(tracks) + " tracks of the " +
			  std::to_string(shape.tracks) + " it holds";
		return false;
	}
	/* libgpod appends the playlists made on the iPod itself (On-The-Go), kept in files of their own */
	size_t playlists = g_list_length(itdb->playlists);
	if (playlists < shape.playlists.size()) {
		*reason = "libgpod read " + std::to_string(playlists) + " playlists of the " +
			  std::to_string(shape.playlists.size()) + " it holds";
		return false;
	}
	GList *node = itdb->playlists;
	for (size_t i = 0; i < shape.playlists.size(); i++, node = node->next) {
		const IpodDatabaseShape::Playlist &held = shape.playlists[i];
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		/* a podcast group's heading is an entry that names no track */
		uint64_t expected = held.podcasts ? held.items - held.groupHeaders : held.items;
		size_t members = g_list_length(playlist->members);
		if (members != expected) {
			*reason = "libgpod read " + std::to_string(members) + " of the " +
				  std::to_string(expected) + " tracks of " +
				  parseOrdinal(i + 1, shape.playlists.size(), "playlist") + " ('" +
				  parseShown(playlist->name ? playlist->name : "") + "')";
			return false;
		}
	}
	return true;
}

Itdb_iTunesDB *ipodParseDatabase(const std::string &mountpoint, const std::string &databasePath,
				 const IpodDatabaseShape *shape, std::string *reason,
				 IpodDatabaseBytes *bytes, const IpodParseMeanwhile *meanwhile)
{
	/* libgpod reads iTunesCDB where there is one, and iTunesDB otherwise */
	gchar *compressed = itdb_get_itunescdb_path(mountpoint.c_str());
	gchar *plain = compressed ? nullptr : itdb_get_itunesdb_path(mountpoint.c_str());
	std::string parsed = compressed ? compressed : plain ? plain : "";
	g_free(compressed);
	g_free(plain);
	if (parsed != databasePath) {
		*reason = parsed.empty() ? std::string("libgpod finds no database to read")
					 : "libgpod would read " + parsed + " in its place";
		return nullptr;
	}
	if (!ipodCheckDatabaseFile(databasePath, reason) ||
	    (bytes && !parseCheckLength(*bytes, reason)) ||
	    !parseSurvives(mountpoint, databasePath, bytes, meanwhile, reason))
		return nullptr;

	ParseCatching catching;
	IpodQuietOutput quiet;
	ipodQuietLibgpod(&quiet);
	parseCatchBegin(&catching);
	if (bytes)
		ipodServeDatabaseBytes(&databasePath, bytes);
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint.c_str(), &error);
	ipodServeDatabaseBytes(nullptr, nullptr);
	parseCatchEnd(&catching);
	ipodRestoreLibgpod(&quiet);

	if (!itdb) {
		*reason = error ? error->message : "libgpod gave no reason";
		if (error)
			g_error_free(error);
		return nullptr;
	}
	if (catching.log.count > 0) {
		*reason = "libgpod warned while reading it, so it may have read it only in part: " +
			  catching.log.first;
		if (catching.log.count == 2)
			*reason += " (and one more warning)";
		else if (catching.log.count > 2)
			*reason += " (and " + std::to_string(catching.log.count - 1) + " more warnings)";
	} else if (error) {
		/*
		 * libgpod set an error and read on: the database is what it read
		 * up to there. The error may be freed already, so it is not
		 * looked at.
		 */
		*reason = "libgpod met an error in it and read on past it";
	} else if (!itdb->filename || databasePath != itdb->filename) {
		*reason = std::string("libgpod read ") + (itdb->filename ? itdb->filename : "another file") +
			  " in its place";
	} else if (parseCheckStructure(itdb, mountpoint, reason) &&
		   (!shape || parseSameShape(itdb, *shape, reason))) {
		return itdb;
	}
	itdb_free(itdb);
	return nullptr;
}

/* The names in a folder of the iPod, lower case as the iPod compares them; false when it cannot be listed. */
static bool parseListFolder(const std::string &path, std::unordered_set<std::string> *names)
{
	int fd = ipodSystem.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (!dir) {
		if (fd >= 0)
			ipodSystem.close(fd);
		return false;
	}
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		for (char &c : name)
			c = g_ascii_tolower(c);
		names->insert(std::move(name));
	}
	closedir(dir);
	return true;
}

size_t ipodCountMissingFiles(Itdb_iTunesDB *itdb, const std::string &mountpoint,
			     const IpodMusicFolders &listed)
{
	/* the Music folders as the copies will use them, and any other a track names */
	std::unordered_map<std::string, const std::unordered_set<std::string> *> folders;
	for (const IpodMusicFolders::Folder &folder : listed.folders) {
		std::string name = folder.path.substr(folder.path.rfind('/') + 1);
		for (char &c : name)
			c = g_ascii_tolower(c);
		folders.emplace(name, &folder.inUse);
	}
	std::unordered_map<std::string, std::unordered_set<std::string>> others;
	size_t missing = 0;
	for (GList *node = itdb->tracks; node; node = node->next) {
		const Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		/* the parse holds every path to a file right inside a Music folder */
		std::string file = ipodTrackFile(track);
		size_t slash = file.rfind('/');
		size_t folderStart = slash == std::string::npos ? 0 : file.rfind('/', slash - 1);
		if (slash == std::string::npos || folderStart == std::string::npos) {
			missing++;
			continue;
		}
		std::string folder = file.substr(folderStart + 1, slash - folderStart - 1);
		auto known = folders.find(folder);
		if (known == folders.end()) {
			std::unordered_set<std::string> names;
			gchar **parts = g_strsplit(track->ipod_path, ":", -1);
			std::vector<const gchar *> components;
			for (gchar **part = parts; *part; part++)
				if (**part)
					components.push_back(*part);
			if (!components.empty())
				components.pop_back();
			components.push_back(nullptr);
			gchar *path = itdb_resolve_path(mountpoint.c_str(), components.data());
			if (path)
				parseListFolder(path, &names);
			g_free(path);
			g_strfreev(parts);
			auto added = others.emplace(folder, std::move(names)).first;
			known = folders.emplace(folder, &added->second).first;
		}
		if (!known->second->count(file.substr(slash + 1)))
			missing++;
	}
	return missing;
}
