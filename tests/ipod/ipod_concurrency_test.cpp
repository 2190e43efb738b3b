/*
 * Runs that meet on one iPod, as hooks of downloads that finish together:
 * they go in turn, every add lands, and a run killed while it has the
 * iPod neither blocks the next one nor leaves files that no track names.
 */
#include "ipod_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

/* The iPod in its volume (on FAT when the run asks for it), or a skip with the reason. */
#define MAKE_IPOD(volume)                                                   \
	do {                                                                \
		std::string whyNot;                                         \
		if (!(volume).make(&whyNot)) {                              \
			ASSERT_FALSE(HasFailure()) << "no folder for the iPod"; \
			GTEST_SKIP() << whyNot;                             \
		}                                                           \
		makeIpod((volume).path());                                  \
	} while (0)

static const char waitingLine[] = "waiting for another run on the iPod at ";

/* Every file in the Music folders is named by a track, and each track's file is there. */
static void expectOnlyNamedFiles(const std::string &ipod, const IpodState &state)
{
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks) {
		named.insert(track.file);
		EXPECT_EQ(access(track.file.c_str(), F_OK), 0) << track.file;
	}
	std::vector<std::string> files = filesBelow(ipod + "/iPod_Control/Music");
	for (const std::string &file : files)
		EXPECT_EQ(named.count(file), 1u) << file << " is named by no track";
	EXPECT_EQ(files.size(), named.size());
}

/* Nothing of a run is left beside the database: no reserve, temporary file or journal. */
static void expectNoLeftovers(const std::string &ipod)
{
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/iTunes")) {
		std::string name = file.substr(file.rfind('/') + 1);
		EXPECT_TRUE(name == "iTunesDB" || name == "iTunesDB.previous" ||
			    name == "mediadrop-lock" || name == "mediadrop-sources")
			<< file << " is left";
	}
}

TEST(IpodConcurrency, RunsStartedTogetherGoInTurnAndEveryAddLands)
{
	ScratchFolder scratch;
	IpodVolume volume(scratch.path("ipod"));
	std::string ipod = volume.path();
	MAKE_IPOD(volume);
	const int folders = 5;
	for (int f = 0; f < folders; f++)
		for (int i = 0; i < 3; i++)
			makeMp3(scratch.path("Album " + std::to_string(f) + "/Track " +
					     std::to_string(i) + ".mp3"),
				(unsigned)(100 + 10 * f + i));
	/* the first folder twice: its second run finds its files on the iPod already */
	std::vector<std::string> arguments;
	for (int f = 0; f < folders; f++)
		arguments.push_back(scratch.path("Album " + std::to_string(f)));
	arguments.push_back(scratch.path("Album 0"));

	std::vector<RunResult> results(arguments.size());
	std::vector<std::thread> runs;
	for (size_t r = 0; r < arguments.size(); r++)
		runs.emplace_back([&, r] { results[r] = runMediadrop(arguments[r], ipod); });
	for (std::thread &run : runs)
		run.join();

	int waited = 0;
	for (size_t r = 0; r < results.size(); r++) {
		EXPECT_EQ(results[r].status, 0) << arguments[r];
		EXPECT_EQ(results[r].out, "Please wait while the media is added to your iPod...");
		/* a run says it waits once, and nothing else */
		std::string waiting = "mediadrop: " + std::string(waitingLine) + ipod + " to finish\n";
		EXPECT_TRUE(results[r].err.empty() || results[r].err == waiting)
			<< arguments[r] << ": " << results[r].err;
		waited += !results[r].err.empty();
	}
	EXPECT_GE(waited, 1) << "no run found another one at work: the test proves nothing";

	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), (size_t)(3 * folders));
	EXPECT_EQ(state.masterCount, 3 * folders);
	ASSERT_EQ(state.playlists.size(), arguments.size());
	std::multiset<std::string> names;
	for (const PlaylistOnIpod &playlist : state.playlists) {
		names.insert(playlist.name);
		EXPECT_EQ(playlist.titles,
			  std::vector<std::string>({"Track 0", "Track 1", "Track 2"}))
			<< playlist.name;
	}
	EXPECT_EQ(names.count("Album 0"), 2u);
	for (int f = 1; f < folders; f++)
		EXPECT_EQ(names.count("Album " + std::to_string(f)), 1u);
	expectOnlyNamedFiles(ipod, state);
	expectNoLeftovers(ipod);
}

/* Whether some process holds the lock on the iPod now. */
static bool lockIsHeld(const std::string &ipod)
{
	int fd = open((ipod + "/iPod_Control/iTunes/mediadrop-lock").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	close(fd);
	return held;
}

/* Waits for child for at most the given time; gives whether it ended. */
static bool waitFor(int child, std::chrono::seconds most, int *status)
{
	auto until = std::chrono::steady_clock::now() + most;
	while (std::chrono::steady_clock::now() < until) {
		if (waitpid(child, status, WNOHANG) == child)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	kill(child, SIGKILL);
	waitpid(child, status, 0);
	return false;
}

TEST(IpodConcurrency, RunKilledWhileItHasTheIpodDoesNotBlockTheNextAndLeavesNothing)
{
	ScratchFolder scratch;
	IpodVolume volume(scratch.path("ipod"));
	std::string ipod = volume.path();
	MAKE_IPOD(volume);
	/* of lengths of their own, so that copies are under way when it is killed */
	for (int i = 0; i < 60; i++)
		makeMp3(scratch.path("big/Take " + std::to_string(i) + ".mp3"), (unsigned)(200 + i),
			Mp3Tags(), 0.3 + 0.01 * i);
	makeMp3(scratch.path("Next/Song.mp3"), 300);

	size_t orphansSeen = 0;
	for (int round = 0; round < 4; round++) {
		IpodState before;
		std::string error;
		ASSERT_TRUE(readIpod(ipod, &before, &error)) << error;
		size_t filesBefore = filesBelow(ipod + "/iPod_Control/Music").size();
		int child = startProgram({MEDIADROP_BINARY, scratch.path("big")},
					 {"IPOD_MOUNTPOINT=" + ipod});
		ASSERT_GT(child, 0);
		/* round 0: as soon as it has the iPod; then once copies are under way */
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (std::chrono::steady_clock::now() < until &&
		       !(round == 0 ? lockIsHeld(ipod)
				    : filesBelow(ipod + "/iPod_Control/Music").size() >=
					      filesBefore + (size_t)(10 * round)))
			;
		kill(child, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		IpodState killed;
		ASSERT_TRUE(readIpod(ipod, &killed, &error)) << error;
		orphansSeen += filesBelow(ipod + "/iPod_Control/Music").size() - killed.tracks.size();

		int next = startProgram({MEDIADROP_BINARY, scratch.path("Next")},
					{"IPOD_MOUNTPOINT=" + ipod});
		ASSERT_TRUE(waitFor(next, std::chrono::seconds(60), &status))
			<< "round " << round << ": the next run is blocked";
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

		IpodState state;
		ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
		ASSERT_FALSE(state.playlists.empty());
		EXPECT_EQ(state.playlists.back().name, "Next");
		EXPECT_EQ(state.playlists.back().titles, std::vector<std::string>({"Song"}));
		expectOnlyNamedFiles(ipod, state);
		expectNoLeftovers(ipod);
	}
	EXPECT_GT(orphansSeen, 0u) << "no kill left a copy to undo: the test proves nothing";
}
