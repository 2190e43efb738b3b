/*
 * The built mediadrop against a simulated iPod (IPOD_MOUNTPOINT), the
 * result read back with libgpod.
 */
#include "ipod_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

static const char waitMessage[] = "Please wait while the media is added to your iPod...";

static std::string databasePath(const std::string &ipod)
{
	return ipod + "/iPod_Control/iTunes/iTunesDB";
}

static IpodState readOrFail(const std::string &ipod)
{
	IpodState state;
	std::string error;
	EXPECT_TRUE(readIpod(ipod, &state, &error)) << error;
	return state;
}

/* The iPod is on FAT when MEDIADROP_TEST_FILESYSTEM=fat; the media stay on the scratch folder's. */
class IpodRun : public ::testing::Test {
protected:
	ScratchFolder scratch;
	IpodVolume volume{scratch.path("ipod")};
	std::string ipod = volume.path();
	void SetUp() override
	{
		std::string whyNot;
		if (!volume.make(&whyNot)) {
			ASSERT_FALSE(HasFailure()) << "no folder for the iPod";
			GTEST_SKIP() << whyNot;
		}
		makeIpod(ipod);
	}
};

TEST_F(IpodRun, OneFileArrivesWithItsTagsAndThePreviousDatabaseIsKept)
{
	Mp3Tags tags;
	tags.title = "Song One";
	tags.artist = "The Artist";
	tags.album = "The Album";
	tags.genre = "Rock";
	tags.composer = "J. S. Bach";
	tags.comment = "a comment";
	tags.year = 2001;
	tags.track = "3/12";
	tags.disc = "1/2";
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 1, tags, 1.0);
	std::string emptyDatabase = readFile(databasePath(ipod));

	RunResult run = runMediadrop(song, ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	EXPECT_EQ(run.err, "");

	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.tracks.size(), 1u);
	const IpodTrack &track = state.tracks[0];
	EXPECT_EQ(track.title, "Song One");
	EXPECT_EQ(track.artist, "The Artist");
	EXPECT_EQ(track.album, "The Album");
	EXPECT_EQ(track.genre, "Rock");
	EXPECT_EQ(track.composer, "J. S. Bach");
	EXPECT_EQ(track.comment, "a comment");
	EXPECT_EQ(track.year, 2001);
	EXPECT_EQ(track.trackNumber, 3);
	EXPECT_EQ(track.trackCount, 12);
	EXPECT_EQ(track.discNumber, 1);
	EXPECT_EQ(track.discCount, 2);
	EXPECT_GT(track.lengthMs, 900);
	EXPECT_LT(track.lengthMs, 1200);
	EXPECT_NEAR(track.bitrate, 128, 8); /* an average over the whole file, tags included */
	EXPECT_EQ(track.samplerate, 44100);
	EXPECT_EQ(readFile(track.file), readFile(song));
	EXPECT_EQ(track.size, readFile(song).size());
	EXPECT_EQ(state.masterCount, 1);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].name, "Song.mp3");
	EXPECT_EQ(state.playlists[0].titles, std::vector<std::string>{"Song One"});

	EXPECT_EQ(readFile(databasePath(ipod) + ".previous"), emptyDatabase);
	EXPECT_NE(access((ipod + "/iPod_Control/iTunes/mediadrop-reserve").c_str(), F_OK), 0);
}

TEST_F(IpodRun, FolderAddsPlayableFilesBelowItInByteOrderAndSaysWhatItSkips)
{
	std::string album = scratch.path("Album");
	Mp3Tags bee;
	bee.title = "Bee";
	makeMp3(album + "/b.mp3", 2, bee);
	makeMp3(album + "/A.mp3", 3); /* untagged: the title is the file name */
	Mp3Tags cee;
	cee.title = "Cee";
	makeMp3(album + "/sub/c.MP3", 4, cee);
	writeFile(album + "/notes.txt", "not music\n");
	writeFile(album + "/broken.mp3", "not an mp3 either\n");
	ASSERT_EQ(symlink("sub", (album + "/zz-link").c_str()), 0);

	RunResult run = runMediadrop(album, ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), 3u) << run.err;
	EXPECT_NE(said[0].find(album + "/broken.mp3: "), std::string::npos) << said[0];
	EXPECT_NE(said[1].find(album + "/notes.txt: not a type an iPod plays"), std::string::npos)
		<< said[1];
	EXPECT_NE(said[2].find(album + "/zz-link: a link to a folder is not followed"),
		  std::string::npos)
		<< said[2];

	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].name, "Album");
	EXPECT_EQ(state.playlists[0].titles, (std::vector<std::string>{"A", "Bee", "Cee"}));
	EXPECT_EQ(state.tracks.size(), 3u);
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 3u);
}

/* More files than the tags are read ahead: the order still follows the names. */
TEST_F(IpodRun, ManyFilesKeepTheOrderOfTheirNamesInThePlaylistAndInWhatIsSkipped)
{
	std::string folder = scratch.path("Many");
	makeMp3(folder + "/.base", 15);
	std::string sound = readFile(folder + "/.base");
	unlink((folder + "/.base").c_str());
	std::vector<std::string> titles, skipped;
	for (int i = 0; i < 200; i++) {
		char name[16];
		snprintf(name, sizeof name, "%03d", i);
		std::string path = folder + "/" + name + ".mp3";
		if (i % 7 == 3) {
			writeFile(path, "not an mp3\n");
			skipped.push_back(path + ": ");
		} else {
			/* bytes of its own after the sound: no duplicate of another */
			writeFile(path, sound + name);
			titles.push_back(name);
		}
	}

	RunResult run = runMediadrop(folder, ipod);
	EXPECT_EQ(run.status, 0);
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), skipped.size()) << run.err;
	for (size_t i = 0; i < said.size(); i++)
		EXPECT_NE(said[i].find(skipped[i]), std::string::npos) << said[i];
	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].titles, titles);
	EXPECT_EQ(state.tracks.size(), titles.size());
}

TEST_F(IpodRun, StarFormAddsTheNewestEntryOfTheFolder)
{
	std::string downloads = scratch.path("Downloads");
	Mp3Tags old, fresh;
	old.title = "Old";
	fresh.title = "Fresh";
	makeMp3(downloads + "/Earlier/old.mp3", 5, old);
	makeMp3(downloads + "/Latest/fresh.mp3", 6, fresh);
	ASSERT_EQ(runProgram({"/usr/bin/touch", "-d", "2020-01-01", downloads + "/Earlier"}).status,
		  0);
	ASSERT_EQ(runProgram({"/usr/bin/touch", "-d", "2021-01-01", downloads + "/Latest"}).status,
		  0);

	RunResult run = runMediadrop(downloads + "/*", ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].name, "Latest");
	EXPECT_EQ(state.playlists[0].titles, std::vector<std::string>{"Fresh"});
}

/* Runs mediadrop on a terminal of its own and gives everything it showed there. */
static std::string runOnTerminal(const std::string &argument, const std::string &mountpoint)
{
	int terminal;
	struct winsize size = {};
	size.ws_row = 24;
	size.ws_col = 80;
	fflush(nullptr);
	pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
	if (child == 0) {
		setenv("IPOD_MOUNTPOINT", mountpoint.c_str(), 1);
		execl(MEDIADROP_BINARY, MEDIADROP_BINARY, argument.c_str(), (char *)nullptr);
		_exit(127);
	}
	EXPECT_GT(child, 0);
	std::string shown;
	char buffer[4096];
	ssize_t n;
	/* the terminal reads until the program is gone (EIO) */
	while ((n = read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			shown.append(buffer, (size_t)n);
	close(terminal);
	int status = 0;
	EXPECT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return shown;
}

TEST_F(IpodRun, OnATerminalOneLineShowsTheProgressBelowTheWaitMessage)
{
	std::string live = scratch.path("Live");
	Mp3Tags one, two;
	one.title = "One";
	two.title = "Two";
	makeMp3(live + "/1.mp3", 13, one);
	makeMp3(live + "/2.mp3", 14, two);

	/*
	 * the progress in place, then the summary; the terminal turns each
	 * newline into a carriage return and a newline
	 */
	EXPECT_EQ(runOnTerminal(live, ipod),
		  std::string(waitMessage) +
			  "\r\n"
			  "\r\033[K1/2 One"
			  "\r\033[K2/2 Two"
			  "\r\033[K"
			  "mediadrop: summary: 2 tracks added to the playlist \"Live\" on the iPod "
			  "\"mediadrop test\", 0 already there, 0 skipped\r\n");
}

/*
 * A hook's log, both outputs into one file: the server's first line starts
 * below the wait message, and standard output holds the message alone.
 */
TEST_F(IpodRun, InOneFileForBothOutputsTheSummaryStartsOnALineOfItsOwn)
{
	std::string live = scratch.path("Live");
	makeMp3(live + "/1.mp3", 13);
	std::string log = scratch.path("hook.log");
	writeFile(log, "earlier\n");
	RunResult run = runProgram({"/bin/sh", "-c", "exec \"$0\" \"$1\" >>\"$2\" 2>&1", MEDIADROP_BINARY,
				    live, log},
				   {"IPOD_MOUNTPOINT=" + ipod});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(readFile(log), "earlier\n" + std::string(waitMessage) +
					 "\nmediadrop: summary: 1 track added to the playlist \"Live\" on the "
					 "iPod \"mediadrop test\", 0 already there, 0 skipped\n");

	/* apart, standard output is the message alone and standard error the summary */
	RunResult apart = runMediadrop(live, ipod);
	EXPECT_EQ(apart.out, waitMessage);
	EXPECT_EQ(apart.err, "");
	EXPECT_NE(apart.summary, "");
}

/* An iPod that never had a cover: libgpod makes its Artwork folder, which the trial parse may not. */
TEST_F(IpodRun, AnIpodWithoutItsArtworkFolderIsAddedTo)
{
	ASSERT_TRUE(removeTree(ipod + "/iPod_Control/Artwork"));
	std::string live = scratch.path("Live");
	makeMp3(live + "/1.mp3", 23);
	/*
	 * libgpod's parse leaks the folder's name when it makes the folder; a
	 * sanitizer build finds that only with the slow unwinder (libgpod has
	 * no frame pointers), the rest of its leaks still count
	 */
	std::string known = scratch.path("libgpod.supp");
	writeFile(known, "leak:itdb_parse\n");
	RunResult run = runProgram({MEDIADROP_BINARY, live},
				   {"IPOD_MOUNTPOINT=" + ipod, "ASAN_OPTIONS=fast_unwind_on_malloc=0",
				    "LSAN_OPTIONS=print_suppressions=0:suppressions=" + known});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	EXPECT_NE(run.summary.find("1 track added to the playlist \"Live\""), std::string::npos)
		<< run.summary;
	EXPECT_EQ(readOrFail(ipod).tracks.size(), 1u);
}

/* IPOD_MOUNTPOINT as a user may spell it: separators at its end name the same iPod. */
TEST_F(IpodRun, AMountpointEndingInSeparatorsIsTheSameIpod)
{
	unsigned seed = 17;
	for (const char *end : {"/", "//", "///"}) {
		SCOPED_TRACE(end);
		std::string live = scratch.path("Live" + std::to_string(seed));
		makeMp3(live + "/1.mp3", seed++);
		RunResult run = runMediadrop(live, ipod + end);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_NE(run.summary.find("1 track added to the playlist"), std::string::npos)
			<< run.summary;
	}
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), 3u);
	EXPECT_EQ(state.playlists.size(), 3u);
	for (const IpodTrack &track : state.tracks)
		EXPECT_EQ(access(track.file.c_str(), F_OK), 0) << track.file;
}

/* A title is shown, not obeyed: the terminal gets no control character of it. */
TEST_F(IpodRun, OnATerminalATitleShowsItsControlCharactersQuoted)
{
	std::string live = scratch.path("Live");
	Mp3Tags clearing;
	clearing.title = "\033[2JOne";
	makeMp3(live + "/1.mp3", 13, clearing);

	EXPECT_EQ(runOnTerminal(live, ipod),
		  std::string(waitMessage) +
			  "\r\n"
			  "\r\033[K1/1 $'\\033''[2JOne'"
			  "\r\033[K"
			  "mediadrop: summary: 1 track added to the playlist \"Live\" on the iPod "
			  "\"mediadrop test\", 0 already there, 0 skipped\r\n");
}

struct NameCase {
	const char *folder;      /* the folder's name, as bytes */
	const char *file;        /* an untagged file in it */
	const char *playlist;    /* the playlist's name in the database */
	const char *title;       /* the track's title in the database */
};

class IpodNames : public IpodRun, public ::testing::WithParamInterface<NameCase> {};

TEST_P(IpodNames, PathComesBackAsItsBytesAndNamesAreValidUtf8)
{
	const NameCase &c = GetParam();
	std::string folder = scratch.path(c.folder);
	makeMp3(folder + "/" + c.file, 7);

	RunResult run = runMediadrop(folder, ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].name, c.playlist);
	EXPECT_EQ(state.playlists[0].titles, std::vector<std::string>{c.title});
}

INSTANTIATE_TEST_SUITE_P(
	Names, IpodNames,
	::testing::Values(NameCase{"Caf\xC3\xA9", "\xC3\xA9t\xC3\xA9.mp3", "Caf\xC3\xA9",
				   "\xC3\xA9t\xC3\xA9"},
			  /* bytes that are not UTF-8: the file is found, the names show U+FFFD */
			  NameCase{"Bad\xFF", "Track\xE9.mp3", "Bad\xEF\xBF\xBD",
				   "Track\xEF\xBF\xBD"}));

TEST_F(IpodRun, SecondRunOnTheSameFolderAddsAPlaylistButNoFiles)
{
	std::string live = scratch.path("Live");
	Mp3Tags one, two;
	one.title = "One";
	two.title = "Two";
	makeMp3(live + "/1.mp3", 8, one);
	makeMp3(live + "/2.mp3", 9, two);

	ASSERT_EQ(runMediadrop(live, ipod).status, 0);
	std::vector<std::string> filesAfterFirst = filesBelow(ipod + "/iPod_Control/Music");
	RunResult second = runMediadrop(live, ipod);
	EXPECT_EQ(second.status, 0);
	EXPECT_EQ(second.err, "");

	IpodState state = readOrFail(ipod);
	EXPECT_EQ(state.tracks.size(), 2u);
	EXPECT_EQ(state.masterCount, 2);
	ASSERT_EQ(state.playlists.size(), 2u);
	for (const PlaylistOnIpod &playlist : state.playlists) {
		EXPECT_EQ(playlist.name, "Live");
		EXPECT_EQ(playlist.titles, (std::vector<std::string>{"One", "Two"}));
	}
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music"), filesAfterFirst);
}

TEST_F(IpodRun, TwoIdenticalFilesInOneAddAreOneTrackInThePlaylistOnce)
{
	std::string live = scratch.path("Live");
	Mp3Tags tags;
	tags.title = "Same";
	makeMp3(live + "/a.mp3", 8, tags);
	writeFile(live + "/b.mp3", readFile(live + "/a.mp3"));
	makeMp3(live + "/c.mp3", 9);

	RunResult run = runMediadrop(live, ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	IpodState state = readOrFail(ipod);
	EXPECT_EQ(state.tracks.size(), 2u);
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].titles, (std::vector<std::string>{"Same", "c"}));
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 2u);
}

/*
 * What a stopped run leaves: its reserve, its temporary files, and copies
 * entered in its journal that no track names. The next run removes those,
 * and nothing else: not another program's files, not what a journal names
 * outside the Music folders, not a file behind a link.
 */
TEST_F(IpodRun, NextRunRemovesExactlyWhatAStoppedRunLeft)
{
	makeMp3(scratch.path("Live/1.mp3"), 8);
	std::string itunes = ipod + "/iPod_Control/iTunes";
	std::string music = ipod + "/iPod_Control/Music";
	std::string outside = scratch.path("outside.mp3");
	writeFile(outside, "not ours");
	writeFile(music + "/F01/libgpod000001.mp3", "a copy of the stopped run");
	writeFile(music + "/F02/theirs.mp3", "another program's");
	writeFile(music + "/F03/listed-but-theirs.mp3", "the name was taken");
	ASSERT_EQ(mkdir((music + "/F99").c_str(), 0755), 0);
	/* FAT has no links: there the entries through them name nothing */
	bool links = symlink(scratch.path().c_str(), (music + "/F98").c_str()) == 0;
	ASSERT_TRUE(links || ipodVolumesOnFat()) << strerror(errno);
	writeFile(itunes + "/mediadrop-reserve", std::string(4096, '\0'));
	writeFile(itunes + "/iTunesDB.previous.part-123-456", "half a database");
	writeFile(itunes + "/iTunesDB.Ab12Cd", "libgpod's temporary file, before the write");
	writeFile(itunes + "/iTunesDB.Zz98Yy", "libgpod's temporary file of the stopped write");
	writeFile(itunes + "/mediadrop-journal",
		  "copy iPod_Control/Music/F01/libgpod000001.mp3\n"
		  "copy iPod_Control/Music/F03/listed-but-theirs.mp3\n"
		  "taken iPod_Control/Music/F03/listed-but-theirs.mp3\n"
		  "copy iPod_Control/iTunes/iTunesDB\n"
		  "copy iPod_Control/Music/F98/outside.mp3\n"
		  "copy iPod_Control/Music/F99/link.mp3\n"
		  "copy iPod_Control/Music/../../outside.mp3\n"
		  "copy " + outside + "\n"
		  "present iTunesDB.Ab12Cd\n"
		  "write\n"
		  "copy iPod_Control/Music/F02/theirs.mp3");
	ASSERT_EQ(links, symlink(outside.c_str(), (music + "/F99/link.mp3").c_str()) == 0);

	RunResult run = runMediadrop(scratch.path("Live"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	for (const char *gone : {"/mediadrop-reserve", "/iTunesDB.previous.part-123-456",
				 "/iTunesDB.Zz98Yy", "/mediadrop-journal"})
		EXPECT_NE(access((itunes + gone).c_str(), F_OK), 0) << gone;
	EXPECT_NE(access((music + "/F01/libgpod000001.mp3").c_str(), F_OK), 0);
	/* an entry cut short by the kill is no entry */
	EXPECT_EQ(readFile(music + "/F02/theirs.mp3"), "another program's");
	EXPECT_EQ(readFile(music + "/F03/listed-but-theirs.mp3"), "the name was taken");
	EXPECT_EQ(readFile(itunes + "/iTunesDB.Ab12Cd"), "libgpod's temporary file, before the write");
	EXPECT_EQ(readFile(outside), "not ours");
	struct stat link;
	EXPECT_EQ(lstat((music + "/F99/link.mp3").c_str(), &link) == 0, links);
	IpodState state = readOrFail(ipod);
	EXPECT_EQ(state.tracks.size(), 1u);
}

/*
 * libgpod ends its write with sync(), finds each track it moves for the
 * write with g_list_find, and sorts the master playlist's index with
 * g_list_sort; the server's own functions must be the ones it reaches,
 * so that the run waits for the iPod only and not for every disk of the
 * machine, the write does not walk its track list once for every track,
 * and the index is sorted once. GLib puts the new database in place with rename(),
 * which must reach the server too, for its last look at the database.
 * The dynamic linker says where each call went.
 */
TEST_F(IpodRun, LibgpodsFlushTrackFindAndRenameReachTheServer)
{
	makeMp3(scratch.path("Song.mp3"), 21);
	std::string trace = scratch.path("bindings");
	RunResult run = runProgram({MEDIADROP_BINARY, scratch.path("Song.mp3")},
				   {"IPOD_MOUNTPOINT=" + ipod, "LD_DEBUG=bindings",
				    "LD_DEBUG_OUTPUT=" + trace});
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(readOrFail(ipod).tracks.size(), 1u);

	std::vector<std::string> traced;
	/* the linker adds the process id to the name */
	for (const std::string &file : filesBelow(scratch.path()))
		if (file.compare(0, trace.size(), trace) == 0)
			for (const std::string &line : lines(readFile(file)))
				traced.push_back(line);
	struct Bound {
		const char *library, *symbol;
		bool once; /* else also in the child that tries the parse, which binds it on its own */
	};
	for (const Bound &bound : {Bound{"libgpod", "sync", true}, Bound{"libgpod", "g_list_find", true},
				   Bound{"libgpod", "g_list_sort", false},
				   Bound{"libglib", "rename", true},
				   Bound{"libgpod", "g_file_get_contents", false},
				   Bound{"libgpod", "g_file_set_contents", true}}) {
		std::vector<std::string> bindings, inTheRun;
		for (const std::string &line : traced)
			if (line.find("binding file") != std::string::npos &&
			    line.find(bound.library) < line.find(" to ") &&
			    line.find(std::string("symbol `") + bound.symbol + "'") != std::string::npos)
				bindings.push_back(line);
		for (const std::string &binding : bindings) {
			/* a media worker started as a new program is this program too, under its own name */
			bool toRun = binding.find(std::string("to ") + MEDIADROP_BINARY + " ") != std::string::npos;
			EXPECT_TRUE(toRun || binding.find("to mediadrop-media-worker ") != std::string::npos) << binding;
			if (toRun)
				inTheRun.push_back(binding);
		}
		if (bound.once) {
			ASSERT_EQ(inTheRun.size(), 1u) << bound.library << "'s " << bound.symbol << "() was not bound once";
		}
		ASSERT_FALSE(inTheRun.empty()) << bound.library << "'s " << bound.symbol << "() was not bound";
	}
}

/*
 * libgpod, and the libraries it links (GObject and GIO among them), are
 * loaded only by a run that finds an iPod: one that finds none (a download
 * hook's common case, with no session bus here) keeps its add without them. What each run's process held as it ended, as the
 * preloaded watch lists it.
 */
TEST_F(IpodRun, OnlyARunThatFindsAnIpodLoadsLibgpod)
{
	makeMp3(scratch.path("Live/Song.mp3"), 21);
	std::string none = scratch.path("no-ipod");
	ASSERT_EQ(mkdir(none.c_str(), 0700), 0);
	struct Case {
		const char *what;
		std::string mountpoint;
		bool loads;
	};
	for (const Case &run : {Case{"no iPod", none, false}, Case{"an iPod", ipod, true}}) {
		SCOPED_TRACE(run.what);
		std::string seen = scratch.path("loaded");
		RunResult result = runProgram({MEDIADROP_BINARY, scratch.path("Live")},
					      {"IPOD_MOUNTPOINT=" + run.mountpoint, "LD_PRELOAD=" LOADING_WATCH,
					       "MEDIADROP_TEST_LOADED=" + seen, "DBUS_SESSION_BUS_ADDRESS=",
					       "XDG_RUNTIME_DIR="});
		ASSERT_EQ(result.status, 0) << result.err;
		std::string loaded = readFile(seen);
		ASSERT_NE(loaded.find("/libglib-2.0.so"), std::string::npos) << "no list of libraries: " << loaded;
		for (const char *library : {"/libgpod.so", "/libgdk_pixbuf-2.0.so", "/libsqlite3.so",
					    "/libgio-2.0.so", "/libgobject-2.0.so"})
			EXPECT_EQ(loaded.find(library) != std::string::npos, run.loads) << library << " in\n" << loaded;
		/* the tags are read in the media workers, which load TagLib's module for themselves */
		EXPECT_EQ(loaded.find("/libtag.so"), std::string::npos) << loaded;
		EXPECT_EQ(loaded.find("/mediadrop-tags.so"), std::string::npos) << loaded;
		EXPECT_EQ(result.summary.find(": 1 file waits for the iPod at ") != std::string::npos, !run.loads)
			<< result.summary;
	}
	EXPECT_EQ(readOrFail(ipod).tracks.size(), 1u);
}

/*
 * The program's TagLib module is taken from beside it only when no one
 * but its user or root may write it: one that others may write is
 * refused, and each file says why its tags were not read.
 */
TEST_F(IpodRun, TheTagsModuleBesideTheProgramIsTakenOnlyWhenNoOneElseMayWriteIt)
{
	makeMp3(scratch.path("Live/Song.mp3"), 21);
	std::string program = MEDIADROP_BINARY;
	std::string folder = scratch.path("bin");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	writeFile(folder + "/mediadrop", readFile(program));
	ASSERT_EQ(chmod((folder + "/mediadrop").c_str(), 0755), 0);
	writeFile(folder + "/mediadrop-tags.so", readFile(program.substr(0, program.rfind('/')) + "/mediadrop-tags.so"));
	struct Case {
		mode_t mode;
		size_t tracks;
	};
	for (const Case &c : {Case{0666, 0}, Case{0644, 1}}) {
		SCOPED_TRACE(c.mode);
		ASSERT_EQ(chmod((folder + "/mediadrop-tags.so").c_str(), c.mode), 0);
		RunResult run = runProgram({folder + "/mediadrop", scratch.path("Live")}, {"IPOD_MOUNTPOINT=" + ipod});
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(readOrFail(ipod).tracks.size(), c.tracks);
		EXPECT_EQ(run.err.find(folder + "/mediadrop-tags.so is not its user's or root's alone") != std::string::npos,
			  c.tracks == 0)
			<< run.err;
	}
}

/*
 * Where libgpod cannot be loaded (not installed), a run that finds an iPod
 * says why and leaves the iPod as it is; one that finds none keeps its add
 * as ever, having no need of libgpod.
 */
TEST_F(IpodRun, WithoutLibgpodARunSaysWhyAtAnIpodAndStillKeepsAnAddWithoutOne)
{
	makeMp3(scratch.path("Live/Song.mp3"), 21);
	std::string before = readFile(databasePath(ipod));
	std::vector<std::string> refused = {"LD_PRELOAD=" LOADING_WATCH, "MEDIADROP_TEST_NO_LIBGPOD=1"};
	std::vector<std::string> at = refused;
	at.push_back("IPOD_MOUNTPOINT=" + ipod);
	RunResult run = runProgram({MEDIADROP_BINARY, scratch.path("Live")}, at);
	EXPECT_EQ(run.status, 0);
	EXPECT_NE(run.err.find("cannot look at the iPod at " + ipod + ": libgpod cannot be loaded"),
		  std::string::npos)
		<< run.err;
	EXPECT_EQ(readFile(databasePath(ipod)), before);
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 0u);

	std::string none = scratch.path("no-ipod");
	ASSERT_EQ(mkdir(none.c_str(), 0700), 0);
	std::vector<std::string> without = refused;
	without.push_back("IPOD_MOUNTPOINT=" + none);
	RunResult kept = runProgram({MEDIADROP_BINARY, scratch.path("Live")}, without);
	EXPECT_EQ(kept.status, 0);
	EXPECT_NE(kept.summary.find(": 1 file waits for the iPod at "), std::string::npos) << kept.summary;
	EXPECT_EQ(kept.err.find("libgpod"), std::string::npos) << kept.err;
}

TEST_F(IpodRun, FilesOfTheSizeOfATrackOnTheIpodAreToldApartByTheirBytes)
{
	makeMp3(scratch.path("sound.mp3"), 16);
	std::string sound = readFile(scratch.path("sound.mp3"));
	writeFile(scratch.path("First/a.mp3"), sound + "AAAA");
	ASSERT_EQ(runMediadrop(scratch.path("First"), ipod).status, 0);

	/* all three of one size: one the same as the track on the iPod, two not */
	writeFile(scratch.path("Second/a.mp3"), sound + "AAAA");
	writeFile(scratch.path("Second/b.mp3"), sound + "BBBB");
	writeFile(scratch.path("Second/c.mp3"), sound + "CCCC");
	RunResult second = runMediadrop(scratch.path("Second"), ipod);
	EXPECT_EQ(second.status, 0);
	EXPECT_EQ(second.err, "");

	IpodState state = readOrFail(ipod);
	EXPECT_EQ(state.tracks.size(), 3u);
	ASSERT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.playlists[1].titles, (std::vector<std::string>{"a", "b", "c"}));
	std::set<std::string> held;
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/Music"))
		held.insert(readFile(file));
	EXPECT_EQ(held, (std::set<std::string>{sound + "AAAA", sound + "BBBB", sound + "CCCC"}));
}

/*
 * A file copied as it was is found again by the hash recorded when it was
 * copied, its copy on the iPod unread, while the copy keeps the size and
 * modification time recorded: here the copy's bytes are changed behind our
 * back with both kept, the known risk, and the add trusts the hash. With
 * its time or its size changed, or recorded too soon after its time, the
 * copy is read and compared, and the changed copy holds the bytes no more.
 */
TEST_F(IpodRun, ACopyAsItWasIsFoundByItsRecordedHashWhileItsFileIsAsRecorded)
{
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 12);
	/* a source written within seconds is not recorded */
	sleep(4);
	ASSERT_EQ(runMediadrop(scratch.path("music"), ipod).status, 0);
	/*
	 * The copy takes the source's time and is recorded at once; where the
	 * mount keeps no time set (FAT through FUSE), the next add, which reads
	 * it to compare, records it once its own time is settled.
	 */
	sleep(4);
	RunResult learnt = runMediadrop(scratch.path("music"), ipod);
	EXPECT_NE(learnt.summary.find("0 tracks added"), std::string::npos) << learnt.summary;
	std::string index = ipod + "/iPod_Control/iTunes/mediadrop-sources";
	std::vector<std::string> lines = ::lines(readFile(index));
	ASSERT_EQ(lines.size(), 2u) << readFile(index);
	EXPECT_EQ(lines[0], "mediadrop-sources 3");
	/* SIZE HASH SIZE WHERE MODIFIED:RECORDED FILE */
	std::vector<std::string> fields;
	for (size_t at = 0, space; fields.size() < 5 && (space = lines[1].find(' ', at)) != std::string::npos; at = space + 1)
		fields.push_back(lines[1].substr(at, space - at));
	ASSERT_EQ(fields.size(), 5u) << lines[1];
	size_t colon = fields[4].find(':');
	ASSERT_NE(colon, std::string::npos) << "no copy recorded: " << lines[1];
	IpodState state = readOrFail(ipod);
	ASSERT_EQ(state.tracks.size(), 1u);
	std::string copy = state.tracks[0].file, bytes = readFile(copy);
	struct stat st;
	ASSERT_EQ(stat(copy.c_str(), &st), 0);
	EXPECT_EQ(std::to_string((long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec),
		  fields[4].substr(0, colon));
	EXPECT_EQ(fields[1].size(), 32u);
	EXPECT_EQ(fields[0], std::to_string(bytes.size()));
	ASSERT_TRUE(volume.save());

	struct Case {
		const char *name;
		bool keepTime, grow, recordedSoon;
		bool found; /* by the hash, unread */
	};
	for (const Case &c : {Case{"size and time kept", true, false, false, true},
			      Case{"time changed", false, false, false, false},
			      Case{"size changed", true, true, false, false},
			      Case{"recorded too soon after its time", true, false, true, false}}) {
		SCOPED_TRACE(c.name);
		/* FAT through FUSE keeps no time set: what this case makes cannot be made there */
		if (c.found && ipodVolumesOnFat())
			continue;
		ASSERT_TRUE(volume.restore());
		std::string changed = bytes;
		changed[changed.size() / 2] ^= 0x5A;
		if (c.grow)
			changed += "X";
		replaceFile(copy, changed);
		if (c.keepTime) {
			struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
			ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
		}
		if (c.recordedSoon) {
			long long modified = std::stoll(fields[4].substr(0, colon));
			std::string line = lines[1];
			line.replace(line.find(fields[4]), fields[4].size(),
				     fields[4].substr(0, colon) + ":" + std::to_string(modified + 1000000000));
			replaceFile(index, lines[0] + "\n" + line + "\n");
		}
		RunResult again = runMediadrop(scratch.path("music"), ipod);
		EXPECT_EQ(again.status, 0);
		EXPECT_NE(again.summary.find(c.found ? "0 tracks added" : "1 track added"), std::string::npos)
			<< again.summary;
		EXPECT_EQ(readOrFail(ipod).tracks.size(), c.found ? 1u : 2u);
	}
}

TEST_F(IpodRun, UnreadableDatabaseIsLeftAsItIs)
{
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 10);
	ASSERT_EQ(runMediadrop(song, ipod).status, 0);
	std::string database = readFile(databasePath(ipod));
	std::string truncated = database.substr(0, database.size() / 2);
	replaceFile(databasePath(ipod), truncated);
	std::string previous = readFile(databasePath(ipod) + ".previous");
	std::vector<std::string> files = filesBelow(ipod);

	RunResult run = runMediadrop(song, ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), 1u) << run.err;
	/* the path, then libgpod's own reason */
	size_t at = said[0].find(databasePath(ipod) + ": ");
	ASSERT_NE(at, std::string::npos) << said[0];
	EXPECT_GT(said[0].size(), at + databasePath(ipod).size() + 2);
	EXPECT_EQ(readFile(databasePath(ipod)), truncated);
	EXPECT_EQ(readFile(databasePath(ipod) + ".previous"), previous);
	EXPECT_EQ(filesBelow(ipod), files);
}

/* What a run stopped before its write may leave in iPod_Control/iTunes. */
struct LeftoverCase {
	const char *name;
	bool link; /* a link to a file outside the iPod, else a file of its own */
};

class IpodLeftovers : public IpodRun, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(IpodLeftovers, NextRunWritesPastThemAndFollowsNoLink)
{
	const LeftoverCase &c = GetParam();
	makeMp3(scratch.path("First/a.mp3"), 22);
	ASSERT_EQ(runMediadrop(scratch.path("First"), ipod).status, 0);
	std::string database = readFile(databasePath(ipod));
	std::string left = ipod + "/iPod_Control/iTunes/" + c.name;
	std::string outside = scratch.path("outside");
	writeFile(outside, "not the iPod's\n");
	if (!c.link)
		writeFile(left, std::string(20000, 'x'));
	else if (symlink(outside.c_str(), left.c_str()) != 0)
		GTEST_SKIP() << "no links on the iPod's file system: " << strerror(errno);

	makeMp3(scratch.path("Second/b.mp3"), 23);
	RunResult run = runMediadrop(scratch.path("Second"), ipod);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	IpodState state = readOrFail(ipod);
	EXPECT_EQ(state.tracks.size(), 2u);
	EXPECT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(readFile(databasePath(ipod) + ".previous"), database);
	EXPECT_EQ(readFile(outside), "not the iPod's\n");
	struct stat st;
	EXPECT_NE(lstat(left.c_str(), &st), 0) << left << " is still there";
}

INSTANTIATE_TEST_SUITE_P(Leftovers, IpodLeftovers,
			 ::testing::Values(LeftoverCase{"iTunesDB.previous.part", false},
					   LeftoverCase{"iTunesDB.previous.part", true},
					   LeftoverCase{"mediadrop-reserve", false},
					   LeftoverCase{"mediadrop-reserve", true}));

/* No iPod there: the add waits for one on this computer, and nothing is written there. */
TEST_F(IpodRun, MountpointWithoutAnIpodKeepsTheAdd)
{
	std::string empty = scratch.path("empty");
	mkdir(empty.c_str(), 0755);
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 11);

	RunResult run = runMediadrop(song, empty);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, waitMessage);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.summary.find("mediadrop: summary: no iPod at IPOD_MOUNTPOINT=" + empty +
				   ": 1 file waits for the iPod at " + empty + " in the playlist \"Song.mp3\""),
		  0u)
		<< run.summary;
	EXPECT_TRUE(filesBelow(empty).empty());
}

/* What was at path moved to where, and a link to it left in its place. */
static void moveOut(const std::string &path, const std::string &where)
{
	EXPECT_EQ(rename(path.c_str(), where.c_str()), 0);
	EXPECT_EQ(symlink(where.c_str(), path.c_str()), 0);
}

/*
 * An iPod whose folders lead out of it through links, as a user may make
 * one: the run says which link and writes nothing through it; what lies
 * outside is as it was, and the iPod holds no new track.
 */
TEST(IpodLinks, LinksOutOfTheIpodAreRefusedAndNothingIsWrittenThroughThem)
{
	struct Case {
		const char *what;
		/* replaces part of the iPod at ipod with a link into outside; gives the link's path */
		std::function<std::string(const std::string &ipod, const std::string &outside)> link;
		const char *said;
	} cases[] = {
		{"every Music folder",
		 [](const std::string &ipod, const std::string &outside) {
			 std::string music = ipod + "/iPod_Control/Music";
			 DIR *dir = opendir(music.c_str());
			 std::vector<std::string> folders;
			 while (struct dirent *entry = readdir(dir))
				 if (entry->d_name[0] == 'F')
					 folders.push_back(entry->d_name);
			 closedir(dir);
			 for (const std::string &folder : folders) {
				 removeTree(music + "/" + folder);
				 EXPECT_EQ(symlink(outside.c_str(), (music + "/" + folder).c_str()), 0);
			 }
			 return std::string("iPod_Control/Music/F00 (to ") + outside + ")";
		 },
		 " is a symbolic link, and nothing on the iPod is written or removed through a link"},
		{"the iTunes folder",
		 [](const std::string &ipod, const std::string &outside) {
			 moveOut(ipod + "/iPod_Control/iTunes", outside + "/iTunes");
			 return "iPod_Control/iTunes (to " + outside + "/iTunes)";
		 },
		 " is a symbolic link, and nothing on the iPod is written or removed through a link"},
		{"the database",
		 [](const std::string &ipod, const std::string &outside) {
			 std::string database = ipod + "/iPod_Control/iTunes/iTunesDB";
			 moveOut(database, outside + "/iTunesDB");
			 return database;
		 },
		 ": it is a symbolic link, and the server follows none on the iPod"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ScratchFolder scratch;
		std::string ipod = scratch.path("ipod"), outside = scratch.path("outside");
		mkdir(ipod.c_str(), 0755);
		mkdir(outside.c_str(), 0755);
		makeIpod(ipod);
		writeFile(outside + "/theirs.txt", "not the iPod's");
		std::string link = c.link(ipod, outside);
		std::map<std::string, std::string> before;
		for (const std::string &file : filesBelow(outside))
			before[file] = readFile(file);
		Mp3Tags tags;
		tags.title = "Song";
		makeMp3(scratch.path("music/song.mp3"), 7, tags);

		RunResult run = runMediadrop(scratch.path("music"), ipod);
		EXPECT_EQ(run.status, 0);
		std::vector<std::string> said = lines(run.err);
		ASSERT_EQ(said.size(), 1u) << run.err;
		EXPECT_NE(said[0].find(link + c.said), std::string::npos) << said[0];
		std::map<std::string, std::string> after;
		for (const std::string &file : filesBelow(outside))
			after[file] = readFile(file);
		EXPECT_EQ(after, before);
		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
		EXPECT_EQ(state.tracks.size(), 0u);
	}
}
