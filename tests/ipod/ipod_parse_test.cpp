/*
 * A database the server cannot fully trust is refused as one that does
 * not parse: one line on standard error naming it, nothing copied onto
 * the iPod, nothing written there, and the run ends with 0 as always.
 * Each database is made from a valid one that a first run wrote, by
 * libgpod itself where it can say it, by its bytes where it cannot.
 */
#include "ipod_fixture.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_parse.h"
#include "library/itunes_interfaces.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

/*
 * Under LeakSanitizer: libgpod leaks a playlist it was reading when one of
 * its records turns out damaged. Its frames have no frame pointers, so
 * only the slow unwinder finds libgpod's function on the stack; a database
 * the parse fails to free still shows, as the leak of the database itself.
 */
extern "C" const char *__asan_default_options(void)
{
	return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_suppressions(void)
{
	return "leak:itdb_playlist_new\n";
}

static const char waitMessage[] = "Please wait while the media is added to your iPod...";

static std::string databasePath(const std::string &ipod)
{
	return ipod + "/iPod_Control/iTunes/iTunesDB";
}

/* Every file below folder as it is: its bytes, where a link points, or what else it is. */
static std::map<std::string, std::string> snapshot(const std::string &folder)
{
	std::map<std::string, std::string> files;
	for (const std::string &file : filesBelow(folder)) {
		struct stat st;
		if (lstat(file.c_str(), &st) != 0) {
			files[file] = "gone";
		} else if (S_ISLNK(st.st_mode)) {
			char target[4096];
			ssize_t length = readlink(file.c_str(), target, sizeof target);
			files[file] = "link to " + std::string(target, length > 0 ? (size_t)length : 0);
		} else if (S_ISREG(st.st_mode)) {
			files[file] = readFile(file);
		} else {
			files[file] = "mode " + std::to_string(st.st_mode);
		}
	}
	/* filesBelow goes into a folder and leaves out an empty one */
	struct stat database;
	if (lstat(databasePath(folder).c_str(), &database) == 0 && S_ISDIR(database.st_mode))
		files[databasePath(folder)] = "folder";
	return files;
}

/* Rewrites the database with libgpod after change has had its way with it. */
static void rewriteWithLibgpod(const std::string &ipod, void (*change)(Itdb_iTunesDB *itdb))
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), &error);
	ASSERT_NE(itdb, nullptr) << (error ? error->message : "");
	change(itdb);
	ASSERT_TRUE(itdb_write(itdb, &error)) << (error ? error->message : "");
	itdb_free(itdb);
}

static Itdb_Track *firstTrack(Itdb_iTunesDB *itdb)
{
	return static_cast<Itdb_Track *>(itdb->tracks->data);
}

static void setFirstPath(Itdb_iTunesDB *itdb, const char *path)
{
	Itdb_Track *track = firstTrack(itdb);
	g_free(track->ipod_path);
	track->ipod_path = path ? g_strdup(path) : nullptr;
}

/* The scratch folder holds the iPod's folder and outside.mp3 beside it. */
static const char outsideName[] = "outside.mp3";

struct CraftCase {
	const char *name;
	void (*craft)(const std::string &ipod);
	const char *reason; /* a part of what the line says */
};

/* gtest names a failing case by this */
static void PrintTo(const CraftCase &c, std::ostream *out)
{
	*out << c.name;
}

static void craftNoMaster(const std::string &ipod)
{
	/* the byte at 20 of a playlist's header says it is the master one */
	std::string bytes = readFile(databasePath(ipod));
	int masters = 0;
	for (size_t at = bytes.find("mhyp"); at != std::string::npos; at = bytes.find("mhyp", at + 4))
		if (at + 20 < bytes.size() && bytes[at + 20] == 1) {
			bytes[at + 20] = 0;
			masters++;
		}
	ASSERT_GT(masters, 0);
	writeFile(databasePath(ipod), bytes);
}

/* The master playlist's first index of its tracks (type 52) as a smart playlist's settings (50). */
static void craftSmartMaster(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	size_t master = bytes.find("mhyp");
	while (master != std::string::npos && bytes[master + 20] != 1)
		master = bytes.find("mhyp", master + 4);
	ASSERT_NE(master, std::string::npos);
	size_t record = bytes.find("mhod", master);
	while (record != std::string::npos && bytes[record + 12] != 52)
		record = bytes.find("mhod", record + 4);
	ASSERT_NE(record, std::string::npos);
	bytes[record + 12] = 50;
	writeFile(databasePath(ipod), bytes);
}

static void craftCutAtTheLastByte(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	writeFile(databasePath(ipod), bytes.substr(0, bytes.size() - 1));
}

static void craftCutInTheTracks(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	writeFile(databasePath(ipod), bytes.substr(0, bytes.size() / 3));
}

static void craftCutInTheHeader(const std::string &ipod)
{
	writeFile(databasePath(ipod), readFile(databasePath(ipod)).substr(0, 8));
}

static void craftBytesAfterTheEnd(const std::string &ipod)
{
	writeFile(databasePath(ipod), readFile(databasePath(ipod)) + std::string(64, '\0'));
}

static void craftNoPath(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) { setFirstPath(itdb, nullptr); });
}

/* outside.mp3 beside the iPod's folder: the mountpoint, then '..' */
static void craftPathUp(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) { setFirstPath(itdb, ":..:outside.mp3"); });
}

static void craftPathUpFromAMusicFolder(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) {
		setFirstPath(itdb, ":iPod_Control:Music:F00:..:..:..:..:outside.mp3");
	});
}

static void craftPathWithSlashes(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) {
		setFirstPath(itdb, ":iPod_Control:Music:F00/../../../../outside.mp3");
	});
}

static void craftAbsolutePath(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) { setFirstPath(itdb, "/etc/passwd"); });
}

static void craftPathOutOfTheMusicFolders(const std::string &ipod)
{
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) {
		setFirstPath(itdb, ":iPod_Control:iTunes:iTunesDB");
	});
}

/* A member libgpod cannot find again: it warns, and leaves the member out. */
static void craftWarning(const std::string &ipod)
{
	static Itdb_Track *stranger;
	stranger = itdb_track_new();
	stranger->id = 4242; /* the write numbers only the database's own tracks */
	rewriteWithLibgpod(ipod, [](Itdb_iTunesDB *itdb) {
		itdb_playlist_add_track(static_cast<Itdb_Playlist *>(itdb->playlists->next->data),
					stranger, -1);
	});
	itdb_track_free(stranger);
}

/*
 * A track's first record as a podcast's address, whose length is what its
 * total length leaves: none at all, so libgpod asks for nearly 2^64 bytes.
 */
static void craftCrash(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	size_t record = bytes.find("mhod", bytes.find("mhit"));
	ASSERT_NE(record, std::string::npos);
	const char noLength[4] = {0, 0, 0, 0}, podcastUrl[4] = {15, 0, 0, 0};
	bytes.replace(record + 8, 4, noLength, 4);
	bytes.replace(record + 12, 4, podcastUrl, 4);
	writeFile(databasePath(ipod), bytes);
}

/* The first bytes of an entry's record of its place in the playlist zeroed: libgpod drops the member. */
static void craftZeroedEntry(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	size_t playlist = bytes.find("mhyp");
	while (playlist != std::string::npos && bytes[playlist + 20] == 1)
		playlist = bytes.find("mhyp", playlist + 4);
	ASSERT_NE(playlist, std::string::npos);
	size_t record = bytes.find("mhod", bytes.find("mhip", playlist));
	ASSERT_NE(record, std::string::npos);
	bytes.replace(record + 12, 10, std::string(10, '\0'));
	writeFile(databasePath(ipod), bytes);
}

/* A text that claims 4 bytes more than its record holds: libgpod reads them from the next record. */
static void craftTextPastItsRecord(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	size_t record = bytes.find("mhod", bytes.find("mhit"));
	ASSERT_NE(record, std::string::npos);
	ASSERT_EQ(bytes[record + 12], 1) << "the first record is not a title";
	bytes[record + 0x1C] = (char)(bytes[record + 0x1C] + 4);
	writeFile(databasePath(ipod), bytes);
}

static void craftFifo(const std::string &ipod)
{
	ASSERT_EQ(unlink(databasePath(ipod).c_str()), 0);
	ASSERT_EQ(mkfifo(databasePath(ipod).c_str(), 0644), 0);
}

static void craftLinkToDevice(const std::string &ipod)
{
	ASSERT_EQ(unlink(databasePath(ipod).c_str()), 0);
	ASSERT_EQ(symlink("/dev/zero", databasePath(ipod).c_str()), 0);
}

static void craftFolder(const std::string &ipod)
{
	ASSERT_EQ(unlink(databasePath(ipod).c_str()), 0);
	ASSERT_EQ(mkdir(databasePath(ipod).c_str(), 0755), 0);
}

static const CraftCase craftCases[] = {
	{"NoMasterPlaylist", craftNoMaster, "it has no master playlist"},
	{"SmartMasterPlaylist", craftSmartMaster, "its master playlist is a smart playlist"},
	{"CutAtTheLastByte", craftCutAtTheLastByte, "(cut short)"},
	{"CutInTheTracks", craftCutInTheTracks, "(cut short)"},
	{"CutInTheHeader", craftCutInTheHeader, "too few for a database"},
	{"BytesAfterTheEnd", craftBytesAfterTheEnd, "but it holds"},
	{"TrackWithoutPath", craftNoPath, "track 1 of 2 has no file path"},
	{"PathUpFromTheMountpoint", craftPathUp, "names the file ':..:outside.mp3', which is not"},
	{"PathUpFromAMusicFolder", craftPathUpFromAMusicFolder, "not in one of the iPod's Music"},
	{"PathWithSlashes", craftPathWithSlashes, "not in one of the iPod's Music"},
	{"AbsolutePath", craftAbsolutePath, "names the file '/etc/passwd'"},
	{"PathOutOfTheMusicFolders", craftPathOutOfTheMusicFolders, "not in one of the iPod's Music"},
	{"WarningWhileParsing", craftWarning, "Itdb_Track ID '4242' not found."},
	{"CrashingLibgpod", craftCrash, "libgpod cannot read it without crashing"},
	{"PlaylistEntryZeroed", craftZeroedEntry, "libgpod read 1 of the 2 tracks of playlist 2 of 2 ('First')"},
	{"TextPastItsRecord", craftTextPastItsRecord,
	 "it is damaged where libgpod read on without a word: a text is longer"},
	{"Fifo", craftFifo, "it is a FIFO, not a regular file"},
	{"LinkToADevice", craftLinkToDevice, "it is a symbolic link"},
	{"Folder", craftFolder, "it is a folder, not a regular file"},
};

/* An iPod that a first run gave two tracks and a playlist, and a file for a second run. */
class IpodAfterARun : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	std::string song = scratch.path("Second/song.mp3");

	void SetUp() override
	{
		mkdir(ipod.c_str(), 0755);
		makeIpod(ipod);
		makeMp3(scratch.path("First/one.mp3"), 31);
		makeMp3(scratch.path("First/two.mp3"), 32);
		RunResult first = runMediadrop(scratch.path("First"), ipod);
		ASSERT_EQ(first.status, 0);
		ASSERT_EQ(first.err, "");
		/* the same bytes outside the iPod as the file the run adds */
		makeMp3(song, 33);
		writeFile(scratch.path(outsideName), readFile(song));
	}
};

class IpodUntrusted : public IpodAfterARun, public ::testing::WithParamInterface<CraftCase> {};

TEST_P(IpodUntrusted, IsRefusedWithOneLineAndTheIpodIsLeftAsItIs)
{
	GetParam().craft(ipod);
	std::map<std::string, std::string> before = snapshot(ipod);

	RunResult run = runMediadrop(scratch.path("Second"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	std::string said = "mediadrop: cannot read the iPod database " + databasePath(ipod) + ": ";
	EXPECT_EQ(run.err.compare(0, said.size(), said), 0) << run.err;
	EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
	EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
	ASSERT_FALSE(run.err.empty());
	EXPECT_EQ(run.err.back(), '\n');
	EXPECT_TRUE(snapshot(ipod) == before) << "the iPod changed";
}

INSTANTIATE_TEST_SUITE_P(Databases, IpodUntrusted, ::testing::ValuesIn(craftCases),
			 [](const ::testing::TestParamInfo<CraftCase> &param) {
				 return std::string(param.param.name);
			 });

/* The same database from the first run, with nothing done to it, is taken. */
TEST_F(IpodAfterARun, SoundDatabaseIsTaken)
{
	RunResult run = runMediadrop(scratch.path("Second"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), 3u);
	EXPECT_EQ(state.playlists.size(), 2u);
}

/*
 * The parse takes the bytes read already and reads the file no more: here
 * the file holds another, empty database by then, and the two tracks the
 * bytes name are what libgpod parsed, in the child that tries it and for good.
 */
TEST_F(IpodAfterARun, TheParseTakesTheBytesReadAlready)
{
	std::string read = readFile(databasePath(ipod));
	std::string empty = scratch.path("empty");
	mkdir(empty.c_str(), 0755);
	makeIpod(empty);
	writeFile(databasePath(ipod), readFile(databasePath(empty)));

	IpodDatabaseBytes bytes;
	bytes.data = static_cast<char *>(g_malloc(read.size() + 1));
	memcpy(bytes.data, read.data(), read.size());
	bytes.data[read.size()] = '\0';
	bytes.size = read.size();
	std::string reason;
	Itdb_iTunesDB *itdb = ipodParseDatabase(ipod, databasePath(ipod), nullptr, &reason, &bytes);
	ASSERT_NE(itdb, nullptr) << reason;
	EXPECT_EQ(g_list_length(itdb->tracks), 2u);
	EXPECT_EQ(bytes.data, nullptr) << "libgpod did not take the bytes";
	itdb_free(itdb);

	/* served once: a parse without them reads the file */
	itdb = ipodParseDatabase(ipod, databasePath(ipod), nullptr, &reason);
	ASSERT_NE(itdb, nullptr) << reason;
	EXPECT_EQ(g_list_length(itdb->tracks), 0u);
	itdb_free(itdb);
}

/* A track whose file is gone is left as it is, and said once, in the summary. */
TEST_F(IpodAfterARun, TracksWithoutTheirFilesAreCountedInTheSummary)
{
	IpodState before;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &before, &error)) << error;
	ASSERT_EQ(before.tracks.size(), 2u);
	ASSERT_EQ(unlink(before.tracks[0].file.c_str()), 0);
	std::string databaseBefore = readFile(databasePath(ipod));

	RunResult run = runMediadrop(scratch.path("Second"), ipod);
	EXPECT_EQ(run.err, "");
	EXPECT_NE(run.summary.find("1 track added to"), std::string::npos) << run.summary;
	EXPECT_NE(run.summary.find(", 1 track names a file that is not on the iPod"), std::string::npos)
		<< run.summary;
	IpodState after;
	ASSERT_TRUE(readIpod(ipod, &after, &error)) << error;
	EXPECT_EQ(after.tracks.size(), 3u);

	/* both gone: said as many */
	ASSERT_EQ(unlink(before.tracks[1].file.c_str()), 0);
	run = runMediadrop(scratch.path("First"), ipod);
	EXPECT_NE(run.summary.find(", 2 tracks name files that are not on the iPod"), std::string::npos)
		<< run.summary;
}

/*
 * In-process: the parse hears what libgpod and GLib say, and afterwards
 * the program's own handlers hear everything again.
 */
static int heardByDefault, heardByGlibHandler;

static void hearDefault(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
	heardByDefault++;
}

static void hearGlib(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
	heardByGlibHandler++;
}

/* An item of a playlist whose record claims a length past the end of the file. */
static void craftGlibWarning(const std::string &ipod)
{
	std::string bytes = readFile(databasePath(ipod));
	size_t playlist = bytes.find("mhyp");
	while (playlist != std::string::npos && bytes[playlist + 20] == 1)
		playlist = bytes.find("mhyp", playlist + 4);
	ASSERT_NE(playlist, std::string::npos);
	size_t record = bytes.find("mhod", playlist);
	ASSERT_NE(record, std::string::npos);
	const char length[4] = {'\xF0', '\x3E', '\x12', '\x21'};
	bytes.replace(record + 8, 4, length, 4);
	writeFile(databasePath(ipod), bytes);
}

struct HeardCase {
	const char *name;
	void (*craft)(const std::string &ipod);
	const char *reason;
};

static void PrintTo(const HeardCase &c, std::ostream *out)
{
	*out << c.name;
}

static const HeardCase heardCases[] = {
	{"Libgpod", craftWarning, "Itdb_Track ID '4242' not found."},
	{"Glib", craftGlibWarning, "GLib: GError set over the top of a previous GError"},
};

class IpodParseLog : public IpodAfterARun, public ::testing::WithParamInterface<HeardCase> {};

TEST_P(IpodParseLog, WarningsOfTheParseAreCaughtAndTheHandlersPutBack)
{
	const HeardCase &c = GetParam();
	c.craft(ipod);
	heardByDefault = heardByGlibHandler = 0;
	GLogFunc before = g_log_set_default_handler(hearDefault, nullptr);
	guint glibHandler = g_log_set_handler("GLib", G_LOG_LEVEL_WARNING, hearGlib, nullptr);

	std::string reason;
	Itdb_iTunesDB *itdb = ipodParseDatabase(ipod, databasePath(ipod), nullptr, &reason);
	EXPECT_EQ(itdb, nullptr);
	EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
	EXPECT_EQ(heardByDefault, 0);
	EXPECT_EQ(heardByGlibHandler, 0);

	g_warning("after the parse");
	g_log("GLib", G_LOG_LEVEL_WARNING, "after the parse");
	g_message("a message");
	EXPECT_EQ(heardByDefault, 2);
	EXPECT_EQ(heardByGlibHandler, 1);
	g_log_remove_handler("GLib", glibHandler);
	g_log_set_default_handler(before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sources, IpodParseLog, ::testing::ValuesIn(heardCases),
			 [](const ::testing::TestParamInfo<HeardCase> &param) {
				 return std::string(param.param.name);
			 });
