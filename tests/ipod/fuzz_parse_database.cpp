/*
 * Mutated databases through ipodParseDatabase on a simulated iPod in a
 * temporary folder, under ASan and UBSan, with the rule that a database
 * the server takes is one it can add to and write: a track with a file in
 * a Music folder and a playlist holding it are added, libgpod writes the
 * database and it is parsed again, which must give back every track and
 * playlist that was read, and the two new ones.
 *
 *   fuzz_parse_database -detect_leaks=0 [libFuzzer flags] CORPUS
 *
 * At start the target makes a small valid database (three tracks, a
 * playlist of two) and puts it into CORPUS as the seed.
 */
#include "ipod/ipod_parse.h"
#include "library/itunes_interfaces.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gpod/itdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

static std::string fuzzRoot, fuzzIpod, fuzzDatabase, fuzzAddedFile;
/* what the seed's write left in the iPod's folders, put back before each input */
static std::map<std::string, std::string> fuzzKept;
static int fuzzWarnings;

/*
 * libgpod leaks what it had read of a track or a playlist whose records
 * turn out damaged, on nearly every input; telling its leaks from ours
 * would take the slow unwinder on every allocation. The tests check that
 * the parse frees what it refuses. An allocation of absurd size fails as
 * it does without ASan, so that GLib ends the child that tries a database,
 * rather than ASan reporting it as a crash of the fuzzer.
 */
extern "C" const char *__asan_default_options(void)
{
	return "detect_leaks=0:allocator_may_return_null=1";
}

static int fuzzRemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
	remove(path);
	return 0;
}

static void fuzzRemoveRoot(void)
{
	if (!fuzzRoot.empty())
		nftw(fuzzRoot.c_str(), fuzzRemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

/* libFuzzer keeps the input that led here; the scratch iPod is of no more use. */
[[noreturn]] static void fuzzViolation(const char *what, const std::string &detail)
{
	fprintf(stderr, "fuzz_parse_database: %s: %s\n", what, detail.c_str());
	fuzzRemoveRoot();
	abort();
}

static std::string fuzzRead(const std::string &path)
{
	std::string bytes;
	FILE *file = fopen(path.c_str(), "rb");
	if (!file)
		fuzzViolation("cannot read", path);
	char buffer[65536];
	size_t n;
	while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
		bytes.append(buffer, n);
	fclose(file);
	return bytes;
}

static void fuzzWrite(const std::string &path, const void *bytes, size_t length)
{
	FILE *file = fopen(path.c_str(), "wb");
	if (!file || fwrite(bytes, 1, length, file) != length || fclose(file) != 0)
		fuzzViolation("cannot write", path + ": " + strerror(errno));
}

/* Warnings outside the parse, which catches its own: those of the write. */
static void fuzzHear(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
	if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
		fuzzWarnings++;
	g_log_default_handler(domain, level, message, nullptr);
}

static Itdb_Track *fuzzAddTrack(Itdb_iTunesDB *itdb, const std::string &file, const char *title)
{
	Itdb_Track *track = itdb_track_new();
	track->title = g_strdup(title);
	track->artist = g_strdup("Fuzz");
	track->filetype = g_strdup("MPEG audio file");
	track->tracklen = 1000;
	itdb_track_add(itdb, track, -1);
	GError *error = nullptr;
	if (!itdb_cp_finalize(track, nullptr, file.c_str(), &error))
		fuzzViolation("libgpod cannot record the file", error ? error->message : file);
	itdb_playlist_add_track(itdb_playlist_mpl(itdb), track, -1);
	return track;
}

static void fuzzWriteDatabase(Itdb_iTunesDB *itdb, const char *what)
{
	GError *error = nullptr;
	int before = fuzzWarnings;
	if (!itdb_write(itdb, &error))
		fuzzViolation(what, error ? error->message : "itdb_write failed");
	if (fuzzWarnings != before)
		fuzzViolation(what, "libgpod warned while writing it");
}

/* The simulated iPod, and the seed: three tracks with files, a playlist of two. */
static void fuzzMakeIpod(void)
{
	GError *error = nullptr;
	if (!itdb_init_ipod(fuzzIpod.c_str(), "MA450", "fuzz", &error))
		fuzzViolation("cannot make an iPod", error ? error->message : fuzzIpod);
	std::string sysinfo = fuzzIpod + "/iPod_Control/Device/SysInfo";
	std::string info = fuzzRead(sysinfo) + "FirewireGuid: 0x000A27001C2E5AD1\n";
	fuzzWrite(sysinfo, info.data(), info.size());

	Itdb_iTunesDB *itdb = itdb_parse(fuzzIpod.c_str(), &error);
	if (!itdb)
		fuzzViolation("cannot parse the new iPod", error ? error->message : fuzzIpod);
	Itdb_Playlist *playlist = itdb_playlist_new("Seed", FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	for (int i = 0; i < 3; i++) {
		char name[64];
		snprintf(name, sizeof name, "/iPod_Control/Music/F%02d/seed%d.mp3", i, i);
		std::string file = fuzzIpod + name, bytes(100 + i, (char)('a' + i));
		fuzzWrite(file, bytes.data(), bytes.size());
		snprintf(name, sizeof name, "Seed %d", i);
		Itdb_Track *track = fuzzAddTrack(itdb, file, name);
		if (i < 2)
			itdb_playlist_add_track(playlist, track, -1);
	}
	fuzzWriteDatabase(itdb, "the seed");
	itdb_free(itdb);

	for (const char *folder : {"/iPod_Control/iTunes", "/iPod_Control/Artwork"}) {
		gchar *listed = g_build_filename(fuzzIpod.c_str(), folder, nullptr);
		GDir *dir = g_dir_open(listed, 0, nullptr);
		while (const gchar *entry = dir ? g_dir_read_name(dir) : nullptr) {
			std::string path = std::string(listed) + "/" + entry;
			if (path != fuzzDatabase)
				fuzzKept[path] = fuzzRead(path);
		}
		if (dir)
			g_dir_close(dir);
		g_free(listed);
	}
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	/* GLib's own allocator would hide its blocks from ASan */
	setenv("G_SLICE", "always-malloc", 1);
	/* the write flushes each file it writes: memory is the place for a scratch iPod */
	const char *base = getenv("TMPDIR");
	if (!base || !*base)
		base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string pattern = std::string(base) + "/mediadrop-fuzz-XXXXXX";
	if (!mkdtemp(&pattern[0]))
		fuzzViolation("cannot make a folder", pattern + ": " + strerror(errno));
	fuzzRoot = pattern;
	atexit(fuzzRemoveRoot);
	fuzzIpod = fuzzRoot + "/ipod";
	mkdir(fuzzIpod.c_str(), 0755);
	fuzzDatabase = fuzzIpod + "/iPod_Control/iTunes/iTunesDB";
	fuzzAddedFile = fuzzIpod + "/iPod_Control/Music/F00/added.mp3";
	g_log_set_default_handler(fuzzHear, nullptr);
	fuzzMakeIpod();

	/* the corpus folder is the first argument that is not a flag; files are inputs to run */
	for (int i = 1; i < *argc; i++) {
		const char *arg = (*argv)[i];
		struct stat st;
		if (arg[0] == '-')
			continue;
		if (stat(arg, &st) == 0 && !S_ISDIR(st.st_mode))
			break;
		mkdir(arg, 0755);
		std::string seed = fuzzRead(fuzzDatabase);
		fuzzWrite(std::string(arg) + "/seed", seed.data(), seed.size());
		break;
	}
	return 0;
}

static Itdb_Playlist *fuzzPlaylistNamed(Itdb_iTunesDB *itdb, const char *name)
{
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		if (playlist->name && strcmp(playlist->name, name) == 0)
			return playlist;
	}
	return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (const auto &kept : fuzzKept)
		fuzzWrite(kept.first, kept.second.data(), kept.second.size());
	unlink(fuzzAddedFile.c_str());
	fuzzWrite(fuzzDatabase, data, size);

	std::string reason;
	Itdb_iTunesDB *itdb = ipodParseDatabase(fuzzIpod, fuzzDatabase, &reason);
	if (!itdb) {
		if (reason.empty())
			fuzzViolation("refused", "with no reason");
		return 0;
	}
	if (!reason.empty())
		fuzzViolation("taken", "with a reason: " + reason);

	/* what the server does with a database it takes */
	guint32 tracks = itdb_tracks_number(itdb);
	guint32 playlists = itdb_playlists_number(itdb);
	fuzzWrite(fuzzAddedFile, "added", 5);
	Itdb_Track *added = fuzzAddTrack(itdb, fuzzAddedFile, "Added by the fuzzer");
	Itdb_Playlist *playlist = itdb_playlist_new("Added playlist", FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	itdb_playlist_add_track(playlist, added, -1);
	std::string ipodPath = added->ipod_path;
	fuzzWriteDatabase(itdb, "a database that was taken");
	itdb_free(itdb);

	Itdb_iTunesDB *again = ipodParseDatabase(fuzzIpod, fuzzDatabase, &reason);
	if (!again)
		fuzzViolation("the database written after an add is refused", reason);
	if (itdb_tracks_number(again) != tracks + 1 || itdb_playlists_number(again) != playlists + 1)
		fuzzViolation("the database written after an add",
			      "has " + std::to_string(itdb_tracks_number(again)) + " tracks and " +
				      std::to_string(itdb_playlists_number(again)) +
				      " playlists, not " + std::to_string(tracks + 1) + " and " +
				      std::to_string(playlists + 1));
	Itdb_Playlist *found = fuzzPlaylistNamed(again, "Added playlist");
	Itdb_Track *member = found && found->members
				     ? static_cast<Itdb_Track *>(found->members->data)
				     : nullptr;
	if (!member || found->members->next || !member->title ||
	    strcmp(member->title, "Added by the fuzzer") != 0 || !member->ipod_path ||
	    ipodPath != member->ipod_path)
		fuzzViolation("the database written after an add", "lacks the added playlist or track");
	if (!itdb_playlist_contains_track(itdb_playlist_mpl(again), member))
		fuzzViolation("the database written after an add", "lacks the track in its master playlist");
	itdb_free(again);
	return 0;
}
