/*
 * Adds kept while no iPod was there, end to end: the built mediadrop keeps
 * them in a library of the test's own (XDG_DATA_HOME), and the next run
 * that finds the iPod, or the watcher when it is mounted, lands them.
 */
#include "ipod_fixture.h"

#include "ipod/ipod_device.h"
#include "ipod/ipod_land.h"
#include "ipod/ipod_pending.h"
#include "watcher/mount_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

static const char waitMessage[] = "Please wait while the media is added to your iPod...";

namespace {

RunResult runKeeping(const std::string &data, const std::string &argument, const std::string &mountpoint)
{
	return runProgram({MEDIADROP_BINARY, argument},
			  {"IPOD_MOUNTPOINT=" + mountpoint, "XDG_DATA_HOME=" + data});
}

/* The pending adds in the library, by the names a user lists. */
std::vector<std::string> entriesOf(const std::string &data)
{
	std::vector<std::string> names;
	for (const std::string &path : filesBelow(data + "/mediadrop")) {
		std::string below = path.substr(data.size() + strlen("/mediadrop/"));
		std::string first = below.substr(0, below.find('/'));
		if (first != ".lock" && std::find(names.begin(), names.end(), first) == names.end())
			names.push_back(first);
	}
	return names;
}

Mp3Tags titled(const std::string &title)
{
	Mp3Tags tags;
	tags.title = title;
	return tags;
}

std::vector<std::string> playlistNames(const IpodState &state)
{
	std::vector<std::string> names;
	for (const PlaylistOnIpod &playlist : state.playlists)
		names.push_back(playlist.name);
	return names;
}

/*
 * Every file in the iPod's Music folders is named by a track, and nothing
 * of a run is left beside the database.
 */
void expectNothingLeft(const std::string &ipod, const IpodState &state, const std::string &when)
{
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks)
		named.insert(track.file);
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/Music"))
		EXPECT_EQ(named.count(file), 1u) << when << ": " << file << " is named by no track";
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/iTunes")) {
		std::string name = file.substr(file.rfind('/') + 1);
		EXPECT_TRUE(name == "iTunesDB" || name == "iTunesDB.previous" || name == "mediadrop-lock" ||
			    name == "mediadrop-sources")
			<< when << ": " << file << " is left";
	}
}

/*
 * A scratch folder with the iPod's folder in it, on FAT when the run asks
 * for it; the test is skipped, with the reason, where this machine cannot
 * make one.
 */
class IpodPendingOnVolume : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string whyNot;
		if (!volume.make(&whyNot)) {
			ASSERT_FALSE(HasFailure()) << "no folder for the iPod";
			GTEST_SKIP() << whyNot;
		}
	}
	ScratchFolder scratch;
	IpodVolume volume{scratch.path("ipod")};
	std::string ipod = volume.path(), data = scratch.path("data");
};

} // namespace

/*
 * No iPod, twice; then the iPod comes, and the next run lands both, in
 * order, before its own add. On FAT with MEDIADROP_TEST_FILESYSTEM=fat.
 */
TEST_F(IpodPendingOnVolume, KeptAddsLandOnTheNextRunInOrder)
{
	makeMp3(scratch.path("First/01 One.mp3"), 1, titled("One"));
	makeMp3(scratch.path("First/02 Two.mp3"), 2, titled("Two"));
	makeMp3(scratch.path("Second/Three.mp3"), 3, titled("Three"));
	writeFile(scratch.path("Second/notes.txt"), "liner notes");
	makeMp3(scratch.path("Third/Four.mp3"), 4, titled("Four"));

	RunResult first = runKeeping(data, scratch.path("First"), ipod);
	EXPECT_EQ(first.status, 0);
	EXPECT_EQ(first.out, waitMessage);
	EXPECT_EQ(first.summary.find("mediadrop: summary: no iPod at IPOD_MOUNTPOINT=" + ipod +
				     ": 2 files wait for the iPod at " + ipod + " in the playlist \"First\""),
		  0u)
		<< first.summary;
	EXPECT_EQ(first.err, "");
	RunResult second = runKeeping(data, scratch.path("Second") + "/", ipod);
	EXPECT_NE(second.summary.find("1 file waits"), std::string::npos) << second.summary;
	EXPECT_EQ(lines(second.err),
		  std::vector<std::string>{"mediadrop: skipped " + scratch.path("Second/notes.txt") +
					   ": not a type an iPod plays"});
	ASSERT_EQ(entriesOf(data).size(), 2u);

	/* the download client moves its files away: what was kept holds them */
	ASSERT_TRUE(removeTree(scratch.path("First")));

	makeIpod(ipod);
	RunResult landing = runKeeping(data, scratch.path("Third"), ipod);
	EXPECT_EQ(landing.status, 0);
	EXPECT_EQ(landing.err, "");
	EXPECT_NE(landing.summary.find("4 tracks added to 3 playlists (2 kept while no iPod was connected)"),
		  std::string::npos)
		<< landing.summary;
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	ASSERT_EQ(playlistNames(state), (std::vector<std::string>{"First", "Second", "Third"}));
	EXPECT_EQ(state.playlists[0].titles, (std::vector<std::string>{"One", "Two"}));
	EXPECT_EQ(state.playlists[1].titles, std::vector<std::string>{"Three"});
	EXPECT_EQ(state.tracks.size(), 4u);
	/* gone from the library with the files it held */
	EXPECT_TRUE(entriesOf(data).empty());
	EXPECT_EQ(filesBelow(data + "/mediadrop"), std::vector<std::string>{data + "/mediadrop/.lock"});

	/* landed once: the next run adds only its own */
	RunResult again = runKeeping(data, scratch.path("Third"), ipod);
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"First", "Second", "Third", "Third"}));
	expectNothingLeft(ipod, state, "after the landing");
}

/*
 * The library on a file system of its own (a tmpfs in the test's own
 * mount namespace), so that its files are held by their paths: one
 * changed and one removed after the add was kept.
 */
static int byPathBody(const std::string &folder)
{
	std::string data = folder + "/data", ipod = folder + "/ipod";
	if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
		return 10;
	RunResult kept = runKeeping(data, folder + "/Held", ipod);
	writeFile(folder + "/kept.summary", kept.summary);
	writeFile(folder + "/kept.entries", std::to_string(filesBelow(data + "/mediadrop").size()));
	std::string changed = readFile(folder + "/Held/b.mp3");
	changed[changed.size() / 2] ^= 1;
	replaceFile(folder + "/Held/b.mp3", changed);
	unlink((folder + "/Held/c.mp3").c_str());
	makeIpod(ipod);
	RunResult landed = runKeeping(data, folder + "/Own", ipod);
	writeFile(folder + "/landed.err", landed.err);
	writeFile(folder + "/landed.summary", landed.summary);
	writeFile(folder + "/landed.entries", std::to_string(entriesOf(data).size()));
	return 0;
}

TEST(IpodPending, AFileHeldByItsPathMustBeAsItWas)
{
	ScratchFolder scratch;
	makeMp3(scratch.path("Held/a.mp3"), 1, titled("A"));
	makeMp3(scratch.path("Held/b.mp3"), 2, titled("B"));
	makeMp3(scratch.path("Held/c.mp3"), 3, titled("C"));
	makeMp3(scratch.path("Own/d.mp3"), 4, titled("D"));
	ASSERT_EQ(mkdir(scratch.path("data").c_str(), 0700), 0);
	ASSERT_EQ(mkdir(scratch.path("ipod").c_str(), 0755), 0);
	int result = runWithOwnMounts(byPathBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);
	EXPECT_NE(readFile(scratch.path("kept.summary")).find("3 files wait"), std::string::npos);
	/* by path: the file "add" alone, no copy of the files */
	EXPECT_EQ(readFile(scratch.path("kept.entries")), "1");
	EXPECT_EQ(lines(readFile(scratch.path("landed.err"))),
		  (std::vector<std::string>{
			  "mediadrop: skipped " + scratch.path("Held/b.mp3") +
				  ": changed since the add was kept on this computer",
			  "mediadrop: skipped " + scratch.path("Held/c.mp3") +
				  ": gone since the add was kept on this computer"}));
	std::string summary = readFile(scratch.path("landed.summary"));
	EXPECT_NE(summary.find("2 tracks added to 2 playlists"), std::string::npos) << summary;
	EXPECT_NE(summary.find("2 skipped"), std::string::npos) << summary;
	EXPECT_EQ(readFile(scratch.path("landed.entries")), "0");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("ipod"), &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.playlists[0].titles, std::vector<std::string>{"A"});
}

TEST(IpodPending, WhatCannotBeReadIsSetAsideAndTheRestLands)
{
	ScratchFolder scratch;
	std::string data = scratch.path("data"), ipod = scratch.path("ipod");
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	makeMp3(scratch.path("Good/a.mp3"), 1, titled("A"));
	makeMp3(scratch.path("Own/b.mp3"), 2, titled("B"));
	ASSERT_EQ(runKeeping(data, scratch.path("Good"), ipod).status, 0);
	std::string garbled = data + "/mediadrop/garbled";
	ASSERT_EQ(mkdir(garbled.c_str(), 0700), 0);
	writeFile(garbled + "/add", "mediadrop pending add 1\nid\t00000000000000zz\n");
	chmod((garbled + "/add").c_str(), 0600);

	makeIpod(ipod);
	RunResult run = runKeeping(data, scratch.path("Own"), ipod);
	EXPECT_EQ(lines(run.err), std::vector<std::string>{
					  "mediadrop: the add kept as " + garbled +
					  " cannot be read: line 2: id is not as it should be; it is set "
					  "aside as garbled.unreadable and not added"});
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"Good", "Own"}));
	EXPECT_EQ(readFile(garbled + ".unreadable/add"), "mediadrop pending add 1\nid\t00000000000000zz\n");

	/* a library others may write is not read, nor written */
	ASSERT_EQ(chmod((data + "/mediadrop").c_str(), 0777), 0);
	RunResult refused = runKeeping(data, scratch.path("Own"), scratch.path("none"));
	EXPECT_EQ(refused.status, 0);
	EXPECT_NE(refused.err.find("no iPod at IPOD_MOUNTPOINT=" + scratch.path("none") +
				   ", and the add cannot be kept on this computer until there is one: " +
				   data + "/mediadrop is not used: others may write it (mode 0777)"),
		  std::string::npos)
		<< refused.err;
	EXPECT_EQ(entriesOf(data), std::vector<std::string>{"garbled.unreadable"});
}

TEST(IpodPending, FilesOnTheIpodAlreadyAreNotCopiedTwice)
{
	ScratchFolder scratch;
	std::string data = scratch.path("data"), ipod = scratch.path("ipod");
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	makeIpod(ipod);
	makeMp3(scratch.path("Album/a.mp3"), 1, titled("A"));
	ASSERT_EQ(runKeeping(data, scratch.path("Album"), ipod).status, 0);
	/* unplugged: the same album again waits */
	ASSERT_EQ(rename(ipod.c_str(), (ipod + ".away").c_str()), 0);
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	ASSERT_NE(runKeeping(data, scratch.path("Album"), ipod).summary.find("1 file waits"), std::string::npos);
	ASSERT_EQ(rmdir(ipod.c_str()), 0);
	ASSERT_EQ(rename((ipod + ".away").c_str(), ipod.c_str()), 0);
	RunResult run = runKeeping(data, scratch.path("Album"), ipod);
	EXPECT_NE(run.summary.find("0 tracks added to 2 playlists (1 kept while no iPod was connected) on "
				   "the iPod \"mediadrop test\", 2 already there"),
		  std::string::npos)
		<< run.summary;
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"Album", "Album", "Album"}));
}

/*
 * Kills spread over a landing run, as the crash test spreads them over an
 * import; then a run that finishes. Each kept add is on the iPod once,
 * no file is left that no track names, and the library holds nothing.
 */
TEST_F(IpodPendingOnVolume, AKilledLandingLandsEachAddOnce)
{
	for (int i = 0; i < 40; i++) {
		char name[32];
		snprintf(name, sizeof name, "Many/%02d.mp3", i);
		makeMp3(scratch.path(name), 100 + i, titled("Many " + std::to_string(i)), 0.2);
	}
	makeMp3(scratch.path("One/a.mp3"), 1, titled("One"));
	makeMp3(scratch.path("Own/b.mp3"), 2, titled("Own"));
	ASSERT_EQ(runKeeping(data, scratch.path("Many"), ipod).status, 0);
	ASSERT_EQ(runKeeping(data, scratch.path("One"), ipod).status, 0);
	ASSERT_EQ(entriesOf(data).size(), 2u);
	makeIpod(ipod);
	ASSERT_TRUE(volume.save());
	ASSERT_EQ(runProgram({"/bin/cp", "-a", data, scratch.path("data.saved")}).status, 0);

	auto started = std::chrono::steady_clock::now();
	ASSERT_EQ(runKeeping(data, scratch.path("Own"), ipod).status, 0);
	long wholeMicros = (long)std::chrono::duration_cast<std::chrono::microseconds>(
				   std::chrono::steady_clock::now() - started)
				   .count();
	std::mt19937 random(20261218);
	int rounds = ipodVolumesOnFat() ? 6 : 12;
	for (int round = 0; round < rounds; round++) {
		std::string when = "round " + std::to_string(round);
		ASSERT_TRUE(volume.restore()) << when;
		ASSERT_TRUE(removeTree(data));
		ASSERT_EQ(runProgram({"/bin/cp", "-a", scratch.path("data.saved"), data}).status, 0);
		long delay = std::uniform_int_distribution<long>(wholeMicros * 12 * round / (10 * rounds),
								  wholeMicros * 12 * (round + 1) / (10 * rounds))(random);
		int child = startProgram({MEDIADROP_BINARY, scratch.path("Own")},
					 {"IPOD_MOUNTPOINT=" + ipod, "XDG_DATA_HOME=" + data});
		ASSERT_GT(child, 0);
		std::this_thread::sleep_for(std::chrono::microseconds(delay));
		kill(child, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);

		RunResult after = runKeeping(data, scratch.path("Own"), ipod);
		ASSERT_EQ(after.status, 0) << when;
		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(ipod, &state, &error)) << when << ": " << error;
		std::vector<std::string> names = playlistNames(state);
		EXPECT_EQ(std::count(names.begin(), names.end(), "Many"), 1) << when;
		EXPECT_EQ(std::count(names.begin(), names.end(), "One"), 1) << when;
		/* the killed run's own add may have been written, or not */
		long own = std::count(names.begin(), names.end(), "Own");
		EXPECT_TRUE(own == 1 || own == 2) << when;
		EXPECT_EQ(names[0], "Many") << when;
		for (const PlaylistOnIpod &playlist : state.playlists) {
			if (playlist.name == "Many") {
				EXPECT_EQ(playlist.titles.size(), 40u) << when;
			}
		}
		EXPECT_EQ(state.tracks.size(), 42u) << when;
		expectNothingLeft(ipod, state, when);
		EXPECT_EQ(filesBelow(data + "/mediadrop"), std::vector<std::string>{data + "/mediadrop/.lock"})
			<< when;
	}
}

TEST(IpodPending, TwoLandingsAtOnceLandEachAddOnce)
{
	ScratchFolder scratch;
	std::string data = scratch.path("data"), ipod = scratch.path("ipod");
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	const char *const kept[] = {"P1", "P2", "P3"};
	for (int i = 0; i < 3; i++) {
		makeMp3(scratch.path(std::string(kept[i]) + "/a.mp3"), 10 + i, titled(kept[i]));
		ASSERT_EQ(runKeeping(data, scratch.path(kept[i]), ipod).status, 0);
	}
	makeMp3(scratch.path("X/x.mp3"), 20, titled("X"));
	makeMp3(scratch.path("Y/y.mp3"), 21, titled("Y"));
	makeIpod(ipod);
	std::vector<int> children;
	for (const char *own : {"X", "Y"})
		children.push_back(startProgram({MEDIADROP_BINARY, scratch.path(own)},
						{"IPOD_MOUNTPOINT=" + ipod, "XDG_DATA_HOME=" + data}));
	for (int child : children) {
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	std::vector<std::string> names = playlistNames(state);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"P1", "P2", "P3", "X", "Y"}));
	EXPECT_TRUE(entriesOf(data).empty());
}

/*
 * Mounts folder/made on folder/ipod (a bind mount: the iPod appears) and
 * waits up to 10 s for the watcher to empty the library at folder/data;
 * then stops it. Writes how long it took (landed.ms: "never" when it did
 * not) and how the watcher ended (watcher.status); false when the mount
 * is refused.
 */
static bool mountAndAwaitLanding(const std::string &folder, pid_t watcher)
{
	auto mounted = std::chrono::steady_clock::now();
	if (mount((folder + "/made").c_str(), (folder + "/ipod").c_str(), nullptr, MS_BIND, nullptr) != 0) {
		kill(watcher, SIGKILL);
		waitpid(watcher, nullptr, 0);
		return false;
	}
	bool landed = false;
	while (!landed && std::chrono::steady_clock::now() - mounted < std::chrono::seconds(10)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		landed = entriesOf(folder + "/data").empty();
	}
	long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
									      mounted)
			  .count();
	/* its summary is said by then; a moment for it to reach the file */
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	kill(watcher, SIGTERM);
	int status;
	waitpid(watcher, &status, 0);
	writeFile(folder + "/watcher.status", WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "killed");
	writeFile(folder + "/landed.ms", landed ? std::to_string(ms) : "never");
	return true;
}

/*
 * The watcher in a mount namespace of the test's own: the adds wait for
 * the iPod at a folder; an iPod is mounted there (a bind mount of one
 * made beside it), and the watcher lands them within a few seconds.
 */
static int watcherBody(const std::string &folder)
{
	std::string data = folder + "/data", ipod = folder + "/ipod";
	int errFd = open((folder + "/watcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	pid_t watcher = fork();
	if (watcher == 0) {
		dup2(errFd, STDERR_FILENO);
		setenv("XDG_DATA_HOME", data.c_str(), 1);
		unsetenv("IPOD_MOUNTPOINT");
		execl(MEDIADROP_WATCHER_BINARY, MEDIADROP_WATCHER_BINARY, (char *)nullptr);
		_exit(127);
	}
	close(errFd);
	/* at its start nothing is there to land on */
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	if (!mountAndAwaitLanding(folder, watcher))
		return 10;
	IpodState state;
	std::string error;
	writeFile(folder + "/playlists",
		  readIpod(ipod, &state, &error) ? std::to_string(state.playlists.size()) : error);
	return 0;
}

TEST(IpodPending, TheWatcherLandsThemWhenTheIpodIsMounted)
{
	ScratchFolder scratch;
	std::string data = scratch.path("data"), ipod = scratch.path("ipod");
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(scratch.path("made").c_str(), 0755), 0);
	makeMp3(scratch.path("First/a.mp3"), 1, titled("A"));
	makeMp3(scratch.path("Second/b.mp3"), 2, titled("B"));
	ASSERT_EQ(runKeeping(data, scratch.path("First"), ipod).status, 0);
	ASSERT_EQ(runKeeping(data, scratch.path("Second"), ipod).status, 0);
	makeIpod(scratch.path("made"));
	int result = runWithOwnMounts(watcherBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);
	std::string landed = readFile(scratch.path("landed.ms"));
	ASSERT_NE(landed, "never") << readFile(scratch.path("watcher.err"));
	EXPECT_LT(std::stol(landed), 5000);
	EXPECT_EQ(readFile(scratch.path("watcher.status")), "0");
	EXPECT_EQ(readFile(scratch.path("playlists")), "2");
	std::string err = readFile(scratch.path("watcher.err"));
	std::string summary = takeSummary(&err);
	EXPECT_EQ(summary, "mediadrop: summary: 2 tracks added to 2 playlists (all kept while no iPod was "
			   "connected) on the iPod \"mediadrop test\", 0 already there, 0 skipped");
	EXPECT_EQ(err, "");
	/* the iPod as the watcher left it: the namespace's mount is gone, its files are in made */
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("made"), &state, &error)) << error;
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"First", "Second"}));
}

/*
 * The same with adds kept for the first iPod that comes, found through
 * the mount table the server reads, pointed at one of the test's own: the
 * watcher's loop and the server in a child of this process, in a mount
 * namespace of its own, so that it never sees the machine's mounts.
 */
static volatile sig_atomic_t seamStop;

static void seamSignal(int)
{
	seamStop = 1;
}

static bool seamLand(void *)
{
	ipodLandWhenMounted();
	return true;
}

static int seamWatcherBody(const std::string &folder)
{
	std::string data = folder + "/data", ipod = folder + "/ipod";
	setenv("XDG_DATA_HOME", data.c_str(), 1);
	setenv("MEDIADROP_NO_NOTIFY", "1", 1);
	unsetenv("IPOD_MOUNTPOINT");
	ipodMountTable = folder + "/mounts";
	writeFile(ipodMountTable, "proc /proc proc rw,nosuid 0 0\n");
	ipodKeepAdd("First", folder + "/First", "");
	ipodKeepAdd("Second", folder + "/Second", "");
	if (entriesOf(data).size() != 2)
		return 11;

	int errFd = open((folder + "/watcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	fflush(nullptr);
	pid_t watcher = fork();
	if (watcher == 0) {
		dup2(errFd, STDERR_FILENO);
		struct sigaction action;
		memset(&action, 0, sizeof action);
		action.sa_handler = seamSignal;
		sigaction(SIGTERM, &action, nullptr);
		_exit(watchMounts("/proc/self/mountinfo", seamLand, nullptr, &seamStop));
	}
	close(errFd);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	/* the table names the iPod, and its mount wakes the watcher */
	writeFile(ipodMountTable, "proc /proc proc rw,nosuid 0 0\ntmpfs " + ipod + " tmpfs rw 0 0\n");
	if (!mountAndAwaitLanding(folder, watcher))
		return 10;
	return 0;
}

TEST(IpodPending, TheWatcherFindsTheFirstIpodThatComesInTheMountTable)
{
	ScratchFolder scratch;
	ASSERT_EQ(mkdir(scratch.path("ipod").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(scratch.path("made").c_str(), 0755), 0);
	makeMp3(scratch.path("First/a.mp3"), 1, titled("A"));
	makeMp3(scratch.path("Second/b.mp3"), 2, titled("B"));
	makeIpod(scratch.path("made"));
	int result = runWithOwnMounts(seamWatcherBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);
	std::string err = readFile(scratch.path("watcher.err"));
	ASSERT_NE(readFile(scratch.path("landed.ms")), "never") << err;
	EXPECT_EQ(readFile(scratch.path("watcher.status")), "0");
	std::string summary = takeSummary(&err);
	EXPECT_NE(summary.find("2 tracks added to 2 playlists (all kept while no iPod was connected)"),
		  std::string::npos)
		<< summary;
	EXPECT_EQ(err, "");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("made"), &state, &error)) << error;
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"First", "Second"}));
}

/*
 * On FAT (MEDIADROP_TEST_FILESYSTEM=fat), in the test's own mount
 * namespace as every FAT test: the watcher runs while the iPod's image is
 * mounted again through fusefat, and lands the adds that waited for it.
 */
TEST_F(IpodPendingOnVolume, TheWatcherLandsThemWhenTheFatIpodIsMounted)
{
	if (!ipodVolumesOnFat())
		GTEST_SKIP() << "for the FAT run (MEDIADROP_TEST_FILESYSTEM=fat); a bind mount shows "
				"the same without FAT";
	makeMp3(scratch.path("First/a.mp3"), 1, titled("A"));
	makeMp3(scratch.path("Second/b.mp3"), 2, titled("B"));
	ASSERT_EQ(runKeeping(data, scratch.path("First"), ipod).status, 0);
	ASSERT_EQ(runKeeping(data, scratch.path("Second"), ipod).status, 0);
	/* the image with the iPod, to mount again; then none on the mounted one */
	makeIpod(ipod);
	ASSERT_TRUE(volume.save());
	ASSERT_TRUE(removeTree(ipod + "/iPod_Control"));

	std::string errPath = scratch.path("watcher.err");
	fflush(nullptr);
	pid_t watcher = fork();
	if (watcher == 0) {
		int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(errFd, STDERR_FILENO);
		setenv("XDG_DATA_HOME", data.c_str(), 1);
		unsetenv("IPOD_MOUNTPOINT");
		execl(MEDIADROP_WATCHER_BINARY, MEDIADROP_WATCHER_BINARY, (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(watcher, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(entriesOf(data).size(), 2u);
	auto mounted = std::chrono::steady_clock::now();
	ASSERT_TRUE(volume.restore());
	while (!entriesOf(data).empty() && std::chrono::steady_clock::now() - mounted < std::chrono::seconds(10))
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_TRUE(entriesOf(data).empty()) << readFile(errPath);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	kill(watcher, SIGTERM);
	int status;
	ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	std::string err = readFile(errPath);
	EXPECT_NE(takeSummary(&err).find("2 tracks added to 2 playlists (all kept while no iPod was connected)"),
		  std::string::npos);
	EXPECT_EQ(err, "");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(playlistNames(state), (std::vector<std::string>{"First", "Second"}));
}

/*
 * An add of many files, its links spread over folders below files/, lands
 * whole and goes from the library with every link it held. In a child of
 * this process, which takes the library's place in its environment.
 */
static int spreadBody(const std::string &folder)
{
	std::string data = folder + "/data", ipod = folder + "/ipod";
	setenv("XDG_DATA_HOME", data.c_str(), 1);
	setenv("MEDIADROP_NO_NOTIFY", "1", 1);
	ipodPendingSpreadFrom = 2;
	ipodKeepAdd("Many", folder + "/Many", ipod);
	std::vector<std::string> entries = entriesOf(data);
	if (entries.size() != 1)
		return 11;
	/* every file held below one of the two folders, none beside them */
	std::string files = data + "/mediadrop/" + entries[0] + "/files";
	size_t held = 0;
	for (const std::string &path : filesBelow(files)) {
		if (path.compare(files.size(), 3, "/0/") != 0 && path.compare(files.size(), 3, "/1/") != 0) {
			fprintf(stderr, "held outside the folders: %s\n", path.c_str());
			return 12;
		}
		held++;
	}
	writeFile(folder + "/held", std::to_string(held));
	makeIpod(ipod);
	ipodLandWhenMounted();
	writeFile(folder + "/after", std::to_string(filesBelow(data + "/mediadrop").size()));
	return 0;
}

TEST(IpodPending, AnAddSpreadOverFoldersLandsWhole)
{
	ScratchFolder scratch;
	for (int i = 0; i < 6; i++)
		makeMp3(scratch.path("Many/" + std::string(i < 3 ? "CD1/" : "") + std::to_string(i) + ".mp3"), 200 + i,
			titled("Many " + std::to_string(i)), 0.2);
	fflush(nullptr);
	pid_t child = fork();
	if (child == 0)
		_exit(spreadBody(scratch.path()));
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(readFile(scratch.path("held")), "6");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("ipod"), &state, &error)) << error;
	ASSERT_EQ(playlistNames(state), std::vector<std::string>{"Many"});
	EXPECT_EQ(state.playlists[0].titles.size(), 6u);
	/* the claims' lock alone stays, and the originals have their one link each */
	EXPECT_EQ(readFile(scratch.path("after")), "1");
	for (int i = 0; i < 6; i++) {
		struct stat st;
		ASSERT_EQ(stat(scratch.path("Many/" + std::string(i < 3 ? "CD1/" : "") + std::to_string(i) + ".mp3").c_str(), &st), 0);
		EXPECT_EQ(st.st_nlink, 1u);
	}
}
