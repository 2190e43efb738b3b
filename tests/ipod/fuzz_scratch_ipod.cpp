/*
 * The scratch iPod both database fuzzers parse on: a simulated iPod in a
 * temporary folder (in memory where /dev/shm is), made at start with a
 * small valid database (three tracks, a playlist of two) that goes into
 * the corpus folder as the seed.
 */
#include "fuzz_scratch_ipod.h"

#include <errno.h>
#include <ftw.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

std::string fuzzIpod, fuzzDatabase;
static std::string fuzzRoot;
static const char *fuzzName = "fuzz";
/* what the seed's write left in the iPod's folders, put back before each input */
static std::map<std::string, std::string> fuzzKept;
static int fuzzWarnings;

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
void fuzzViolation(const char *what, const std::string &detail)
{
	fprintf(stderr, "%s: %s: %s\n", fuzzName, what, detail.c_str());
	fuzzRemoveRoot();
	abort();
}

std::string fuzzRead(const std::string &path)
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

void fuzzWrite(const std::string &path, const void *bytes, size_t length)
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

Itdb_Track *fuzzAddTrack(Itdb_iTunesDB *itdb, const std::string &file, const char *title)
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

void fuzzWriteDatabase(Itdb_iTunesDB *itdb, const char *what)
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

void fuzzScratchIpodStart(int *argc, char ***argv, const char *name)
{
	fuzzName = name;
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
}

void fuzzScratchIpodPut(const uint8_t *data, size_t size)
{
	for (const auto &kept : fuzzKept)
		fuzzWrite(kept.first, kept.second.data(), kept.second.size());
	fuzzWrite(fuzzDatabase, data, size);
}
