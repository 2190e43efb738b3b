/*
 * What an interrupted or a cut-short import leaves on the iPod: a database
 * that parses, holds the old or the new state, and names only complete
 * files.
 */
#include "ipod_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

/* An ID3v1 tag: "TAG", title, artist, album (30 bytes each), year, comment, genre. */
static std::string id3v1(const std::string &title)
{
	std::string tag = "TAG";
	auto field = [&](const std::string &text, size_t width) {
		std::string padded = text.substr(0, width);
		padded.resize(width, '\0');
		tag += padded;
	};
	field(title, 30);
	field("Crash Artist", 30);
	field("Crash Album", 30);
	field("2024", 4);
	field("", 30);
	tag.push_back((char)255);
	return tag;
}

/*
 * count files of one sound, told apart by their ID3v1 titles (prefix and a
 * number); gives the
 * bytes of each by title.
 */
static std::map<std::string, std::string> makeVariants(const std::string &folder,
						       const char *prefix, int count,
						       double seconds)
{
	std::string base = folder + "/.base.mp3";
	makeMp3(base, 99, Mp3Tags(), seconds);
	std::string sound = readFile(base);
	unlink(base.c_str());
	std::map<std::string, std::string> bytesByTitle;
	for (int i = 0; i < count; i++) {
		char name[32];
		snprintf(name, sizeof name, "%s %03d", prefix, i);
		std::string bytes = sound + id3v1(name);
		writeFile(folder + "/" + std::string(name) + ".mp3", bytes);
		bytesByTitle[name] = bytes;
	}
	return bytesByTitle;
}

/* Every track's file is there and holds exactly the bytes it was made from. */
static void expectCompleteFiles(const IpodState &state,
				const std::map<std::string, std::string> &bytesByTitle)
{
	for (const IpodTrack &track : state.tracks) {
		auto source = bytesByTitle.find(track.title);
		ASSERT_NE(source, bytesByTitle.end()) << track.title;
		std::string onIpod = readFile(track.file);
		EXPECT_EQ(onIpod.size(), track.size) << track.file;
		EXPECT_TRUE(onIpod == source->second)
			<< track.file << " (" << track.title << ", " << onIpod.size() << " bytes, made "
			<< source->second.size() << ")";
	}
}

static bool samePlaylists(const IpodState &a, const IpodState &b)
{
	if (a.playlists.size() != b.playlists.size())
		return false;
	for (size_t i = 0; i < a.playlists.size(); i++)
		if (a.playlists[i].name != b.playlists[i].name ||
		    a.playlists[i].titles != b.playlists[i].titles)
			return false;
	return a.tracks.size() == b.tracks.size() && a.masterCount == b.masterCount;
}

TEST(IpodCrash, KilledImportLeavesTheOldOrTheNewState)
{
	ScratchFolder scratch;
	std::map<std::string, std::string> bytesByTitle =
		makeVariants(scratch.path("music"), "Take", 300, 0.2);
	std::map<std::string, std::string> earlier =
		makeVariants(scratch.path("earlier"), "Earlier", 3, 0.3);
	bytesByTitle.insert(earlier.begin(), earlier.end());

	/* the old state: an iPod that already holds one playlist */
	std::string base = scratch.path("base");
	mkdir(base.c_str(), 0755);
	makeIpod(base);
	ASSERT_EQ(runMediadrop(scratch.path("earlier"), base).status, 0);
	IpodState oldState, newState;
	std::string error;
	ASSERT_TRUE(readIpod(base, &oldState, &error)) << error;
	std::string oldDatabase = readFile(base + "/iPod_Control/iTunes/iTunesDB");

	/* the new state, and how long a whole run takes, to spread the kills over */
	std::string work = scratch.path("work");
	ASSERT_EQ(runProgram({"/bin/cp", "-a", base, work}).status, 0);
	auto started = std::chrono::steady_clock::now();
	ASSERT_EQ(runMediadrop(scratch.path("music"), work).status, 0);
	auto whole = std::chrono::steady_clock::now() - started;
	ASSERT_TRUE(readIpod(work, &newState, &error)) << error;
	ASSERT_EQ(newState.playlists.size(), 2u);
	ASSERT_EQ(newState.playlists[1].titles.size(), 300u);

	std::mt19937 random(20240501);
	long wholeMicros =
		(long)std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
	int sawOld = 0, sawNew = 0;
	for (int round = 0; round < 20; round++) {
		ASSERT_EQ(runProgram({"/bin/rm", "-rf", work}).status, 0);
		ASSERT_EQ(runProgram({"/bin/cp", "-a", base, work}).status, 0);
		long delay = std::uniform_int_distribution<long>(0, wholeMicros * 11 / 10)(random);
		int child = startProgram({MEDIADROP_BINARY, scratch.path("music")},
					 {"IPOD_MOUNTPOINT=" + work});
		ASSERT_GT(child, 0);
		std::this_thread::sleep_for(std::chrono::microseconds(delay));
		kill(child, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);

		IpodState state;
		ASSERT_TRUE(readIpod(work, &state, &error))
			<< "round " << round << " after " << delay << " us: " << error;
		if (samePlaylists(state, oldState)) {
			sawOld++;
			EXPECT_EQ(readFile(work + "/iPod_Control/iTunes/iTunesDB"), oldDatabase);
		} else {
			sawNew++;
			EXPECT_TRUE(samePlaylists(state, newState))
				<< "round " << round << ": neither the old nor the new state";
		}
		expectCompleteFiles(state, bytesByTitle);
	}
	RecordProperty("old", sawOld);
	RecordProperty("new", sawNew);
}

/*
 * A full iPod: a small tmpfs in a mount namespace of this test's own; the
 * iPod's files are copied out before the namespace goes.
 */
static int fullIpodBody(const std::string &folder)
{
	std::string ipod = folder + "/small";
	if (mount("tmpfs", ipod.c_str(), "tmpfs", 0, "size=2m") != 0)
		return 1;
	makeIpod(ipod);
	RunResult run = runMediadrop(folder + "/music", ipod);
	writeFile(folder + "/run.err", run.err);
	writeFile(folder + "/run.status", std::to_string(run.status));
	return runProgram({"/bin/cp", "-a", ipod, folder + "/after"}).status == 0 ? 0 : 2;
}

TEST(IpodFull, CopyingStopsWhereTheIpodIsFullAndWhatWasCopiedStays)
{
	ScratchFolder scratch;
	/* 40 files of some 64 KiB do not fit in 2 MiB */
	std::map<std::string, std::string> bytesByTitle =
		makeVariants(scratch.path("music"), "Take", 40, 4.0);
	mkdir(scratch.path("small").c_str(), 0755);
	int result = runWithOwnMounts(fullIpodBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);

	std::string after = scratch.path("after");
	EXPECT_EQ(readFile(scratch.path("run.status")), "0");
	std::string said = readFile(scratch.path("run.err"));
	EXPECT_NE(said.find("the iPod is full"), std::string::npos) << said;
	EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(after, &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_GT(state.tracks.size(), 0u);
	EXPECT_LT(state.tracks.size(), 40u);
	EXPECT_EQ(state.playlists[0].titles.size(), state.tracks.size());
	expectCompleteFiles(state, bytesByTitle);

	/* no partial copy and no reserve left: the iPod holds the named files only */
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks)
		named.insert(track.file);
	for (const std::string &file : filesBelow(after + "/iPod_Control/Music"))
		EXPECT_EQ(named.count(file), 1u) << file << " is named by no track";
	EXPECT_EQ(named.size(), filesBelow(after + "/iPod_Control/Music").size());
	EXPECT_NE(access((after + "/iPod_Control/iTunes/mediadrop-reserve").c_str(), F_OK), 0);
}
