/*
 * What an interrupted or a cut-short import leaves on the iPod: a database
 * that parses, holds the old or the new state, and names only complete
 * files.
 */
#include "ipod_fixture.h"
#include "ipod_in_process.h"
#include "ipod/ipod_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

enum VariantSizes {
	variantsOneSize,  /* the import tells them apart by their bytes */
	variantsOwnSizes, /* nothing can equal them: copied with no comparison */
};

/*
 * count files of one sound, told apart by their ID3v1 titles (prefix and a
 * number), of one size or each of its own (padding before the tag); gives
 * the bytes of each by title.
 */
static std::map<std::string, std::string> makeVariants(const std::string &folder,
						       const char *prefix, int count,
						       double seconds, VariantSizes sizes)
{
	std::string base = folder + "/.base.mp3";
	makeMp3(base, 99, Mp3Tags(), seconds);
	std::string sound = readFile(base);
	unlink(base.c_str());
	std::map<std::string, std::string> bytesByTitle;
	for (int i = 0; i < count; i++) {
		char name[32];
		snprintf(name, sizeof name, "%s %03d", prefix, i);
		std::string padding(sizes == variantsOwnSizes ? (size_t)i : 0, '\0');
		std::string bytes = sound + padding + id3v1(name);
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

/*
 * On FAT (MEDIADROP_TEST_FILESYSTEM=fat) each round also unmounts the
 * iPod, which fsck.vfat then checks, and mounts a copy of the old image:
 * fewer rounds there keep the run short.
 */
TEST(IpodCrash, KilledImportLeavesTheOldOrTheNewState)
{
	ScratchFolder scratch;
	std::map<std::string, std::string> bytesByTitle =
		makeVariants(scratch.path("music"), "Take", 300, 0.2, variantsOwnSizes);
	std::map<std::string, std::string> earlier =
		makeVariants(scratch.path("earlier"), "Earlier", 3, 0.3, variantsOneSize);
	bytesByTitle.insert(earlier.begin(), earlier.end());

	/* the old state: an iPod that already holds one playlist */
	IpodVolume volume(scratch.path("ipod"));
	std::string work = volume.path(), whyNot;
	if (!volume.make(&whyNot)) {
		ASSERT_FALSE(HasFailure()) << "no folder for the iPod";
		GTEST_SKIP() << whyNot;
	}
	makeIpod(work);
	ASSERT_EQ(runMediadrop(scratch.path("earlier"), work).status, 0);
	IpodState oldState, newState;
	std::string error;
	ASSERT_TRUE(readIpod(work, &oldState, &error)) << error;
	std::string oldDatabase = readFile(work + "/iPod_Control/iTunes/iTunesDB");
	ASSERT_TRUE(volume.save());

	/* the new state, and how long a whole run takes, to spread the kills over */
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
	int rounds = ipodVolumesOnFat() ? 10 : 20;
	/* a machine under load may move every kill to one side: then a few more on the other */
	for (int round = 0; round < rounds || (round < 2 * rounds && (!sawOld || !sawNew));
	     round++) {
		ASSERT_TRUE(volume.restore()) << "round " << round;
		/* one kill in each of the run's parts and a little beyond: both outcomes come */
		long delay = std::uniform_int_distribution<long>(
			wholeMicros * 12 * round / (10 * rounds),
			wholeMicros * 12 * (round + 1) / (10 * rounds))(random);
		if (round >= rounds)
			delay = sawOld ? wholeMicros * (round - rounds + 2) : wholeMicros / 50;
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

		/* the next run undoes what the killed one left: no file is named by no track */
		ASSERT_EQ(runMediadrop(scratch.path("music"), work).status, 0);
		ASSERT_TRUE(readIpod(work, &state, &error)) << error;
		expectNoFileLeft(work, state, "round " + std::to_string(round) + ": ");
		EXPECT_EQ(state.tracks.size(), newState.tracks.size()) << "round " << round;
	}
	RecordProperty("old", sawOld);
	RecordProperty("new", sawNew);
	/* a test that saw only one of them would prove half */
	EXPECT_GT(sawOld, 0);
	EXPECT_GT(sawNew, 0);
}

/*
 * A kill while the copies are still under way beneath a database being
 * built: the run is killed from within the copy of its last file, once
 * the write has looked at the database on the iPod (its step before
 * libgpod builds the new one) and a little after. The write waits for the copies, so none of
 * its bytes reached the iPod: the old database stays, and the next run
 * removes what was copied.
 */
static std::string inFlightFolder;  /* the files, and the marker of the write begun */
static std::atomic<int> inFlightCreated{0};
static std::atomic<bool> inFlightAdded{false}, inFlightWriteBegun{false};

static void inFlightKillAtLast(void)
{
	if (inFlightCreated.load() < 3)
		return;
	/* the committing thread ends the import, then begins the write: some seconds at most */
	for (int waited = 0; waited < 100 && !inFlightWriteBegun.load(); waited++)
		usleep(100 * 1000);
	usleep(200 * 1000);
	if (inFlightWriteBegun.load())
		writeFile(inFlightFolder + "/write-begun", "");
	kill(getpid(), SIGKILL);
}

static int inFlightAdd(const std::string &ipod)
{
	ipodSystem.openat2 = [](int dirFd, const char *path, int flags, mode_t mode, uint64_t resolve) {
		int fd = ipodSystemDefaults.openat2(dirFd, path, flags, mode, resolve);
		if (fd >= 0 && (flags & O_CREAT) && strstr(path, "Music"))
			inFlightCreated++;
		return fd;
	};
	/*
	 * The write's look at the database, the first once the add has
	 * returned: on a slow disk it may come before the copier has made
	 * its first file.
	 */
	ipodSystem.fstatat = [](int dirFd, const char *path, struct stat *st, int flags) {
		const char *name = strrchr(path, '/');
		if (inFlightAdded.load() && name && strcmp(name, "/iTunesDB") == 0)
			inFlightWriteBegun = true;
		return ipodSystemDefaults.fstatat(dirFd, path, st, flags);
	};
	ipodSystem.copy_file_range = [](int in, int out, size_t length) {
		inFlightKillAtLast();
		return ipodSystemDefaults.copy_file_range(in, out, length);
	};
	ipodSystem.sendfile = [](int out, int in, size_t length) {
		inFlightKillAtLast();
		return ipodSystemDefaults.sendfile(out, in, length);
	};
	ipodSystem.write = [](int fd, const void *buffer, size_t length) {
		char link[64], target[4096];
		snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
		ssize_t n = readlink(link, target, sizeof target - 1);
		if (n > 0 && (target[n] = '\0', strstr(target, "/Music/")))
			inFlightKillAtLast();
		return ipodSystemDefaults.write(fd, buffer, length);
	};
	addInProcess(ipod, inFlightFolder + "/music", u"music", [] { inFlightAdded = true; });
	return 0;
}

TEST(IpodCrash, KilledWhileCopiesGoUnderADatabaseBeingBuiltLeavesTheOldState)
{
	ScratchFolder scratch;
	std::map<std::string, std::string> bytesByTitle =
		makeVariants(scratch.path("music"), "Take", 3, 0.3, variantsOwnSizes);
	std::map<std::string, std::string> earlier =
		makeVariants(scratch.path("earlier"), "Earlier", 2, 0.3, variantsOwnSizes);
	bytesByTitle.insert(earlier.begin(), earlier.end());
	IpodVolume volume(scratch.path("ipod"));
	std::string work = volume.path(), whyNot;
	if (!volume.make(&whyNot)) {
		ASSERT_FALSE(HasFailure()) << "no folder for the iPod";
		GTEST_SKIP() << whyNot;
	}
	makeIpod(work);
	ASSERT_EQ(runMediadrop(scratch.path("earlier"), work).status, 0);
	IpodState oldState, state;
	std::string error;
	ASSERT_TRUE(readIpod(work, &oldState, &error)) << error;
	std::string oldDatabase = readFile(work + "/iPod_Control/iTunes/iTunesDB");

	inFlightFolder = scratch.path();
	RunResult run = runInChild(inFlightAdd, work);
	EXPECT_EQ(run.status, -1) << "not killed: " << run.err;
	EXPECT_EQ(access(scratch.path("write-begun").c_str(), F_OK), 0)
		<< "killed before the write began";

	ASSERT_TRUE(readIpod(work, &state, &error)) << error;
	EXPECT_TRUE(samePlaylists(state, oldState));
	EXPECT_EQ(readFile(work + "/iPod_Control/iTunes/iTunesDB"), oldDatabase);
	expectCompleteFiles(state, bytesByTitle);

	/* the next run undoes what the killed one left, then adds it whole */
	ASSERT_EQ(runMediadrop(scratch.path("music"), work).status, 0);
	ASSERT_TRUE(readIpod(work, &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.playlists[1].titles, (std::vector<std::string>{"Take 000", "Take 001", "Take 002"}));
	expectCompleteFiles(state, bytesByTitle);
	expectNoFileLeft(work, state);
}

/*
 * Full iPods: a small tmpfs for each run folder below folder (with the
 * music in RUN/music), in a mount namespace of this test's own; each
 * iPod's files are copied out to RUN/after before the namespace goes.
 */
static const char *const fullRuns[] = {"one", "own"};

static int fullIpodBody(const std::string &folder)
{
	for (const char *name : fullRuns) {
		std::string run = folder + "/" + name;
		if (access((run + "/music").c_str(), F_OK) != 0)
			continue;
		std::string ipod = run + "/small";
		mkdir(ipod.c_str(), 0755);
		if (mount("tmpfs", ipod.c_str(), "tmpfs", 0, "size=2m") != 0)
			return 1;
		makeIpod(ipod);
		RunResult result = runMediadrop(run + "/music", ipod);
		writeFile(run + "/run.err", result.err);
		writeFile(run + "/run.status", std::to_string(result.status));
		if (runProgram({"/bin/cp", "-a", ipod, run + "/after"}).status != 0)
			return 2;
	}
	return 0;
}

static const char *fullRunName(VariantSizes sizes)
{
	return sizes == variantsOneSize ? "one" : "own";
}

/* 40 files of some 64 KiB, which do not fit in 2 MiB */
static std::map<std::string, std::string> makeFullRun(const ScratchFolder &scratch,
						      VariantSizes sizes)
{
	std::string run = scratch.path(fullRunName(sizes));
	mkdir(run.c_str(), 0755);
	return makeVariants(run + "/music", "Take", 40, 4.0, sizes);
}

class IpodFull : public testing::TestWithParam<VariantSizes> {};

TEST_P(IpodFull, CopyingStopsWhereTheIpodIsFullAndWhatWasCopiedStays)
{
	ScratchFolder scratch;
	std::map<std::string, std::string> bytesByTitle = makeFullRun(scratch, GetParam());
	int result = runWithOwnMounts(fullIpodBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);

	std::string run = scratch.path(fullRunName(GetParam()));
	std::string after = run + "/after";
	EXPECT_EQ(readFile(run + "/run.status"), "0");
	std::string said = readFile(run + "/run.err");
	EXPECT_NE(said.find("the iPod is full"), std::string::npos) << said;
	EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(after, &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_GT(state.tracks.size(), 0u);
	EXPECT_LT(state.tracks.size(), 40u);
	expectCompleteFiles(state, bytesByTitle);
	/* what fitted are the first files in order */
	std::vector<std::string> first;
	for (const auto &title : bytesByTitle)
		if (first.size() < state.tracks.size())
			first.push_back(title.first);
	EXPECT_EQ(state.playlists[0].titles, first);

	/* no partial copy and no reserve left: the iPod holds the named files only */
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks)
		named.insert(track.file);
	for (const std::string &file : filesBelow(after + "/iPod_Control/Music"))
		EXPECT_EQ(named.count(file), 1u) << file << " is named by no track";
	EXPECT_EQ(named.size(), filesBelow(after + "/iPod_Control/Music").size());
	EXPECT_NE(access((after + "/iPod_Control/iTunes/mediadrop-reserve").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IpodFull, testing::Values(variantsOneSize, variantsOwnSizes),
			 [](const testing::TestParamInfo<VariantSizes> &param) {
				 return param.param == variantsOneSize ? "OneSize" : "OwnSizes";
			 });

/*
 * Files no track can equal, copied with no comparison, fill the iPod as
 * files told apart by their bytes do: as many fit as copied one by one.
 */
TEST(IpodFullAhead, AsManyFilesFitAsWhenCopiedOneByOne)
{
	ScratchFolder scratch;
	std::map<std::string, std::string> one = makeFullRun(scratch, variantsOneSize);
	std::map<std::string, std::string> own = makeFullRun(scratch, variantsOwnSizes);
	/* the padding changes no file's count of 4 KiB pages on the tmpfs */
	auto pages = [](const std::string &bytes) { return (bytes.size() + 4095) / 4096; };
	for (const auto &file : own)
		ASSERT_EQ(pages(file.second), pages(one.begin()->second)) << file.first;
	int result = runWithOwnMounts(fullIpodBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);

	IpodState oneByOne, ahead;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("one/after"), &oneByOne, &error)) << error;
	ASSERT_TRUE(readIpod(scratch.path("own/after"), &ahead, &error)) << error;
	EXPECT_GT(oneByOne.tracks.size(), 0u);
	EXPECT_EQ(ahead.tracks.size(), oneByOne.tracks.size());
}

/*
 * A run killed at each rename and removal it makes in turn, the copies
 * converted on the way: the next run of the same folder finds every
 * conversion, and adds none of them a second time. Where the file system
 * swaps no names the database is replaced by a pair of renames; a run
 * killed between them leaves none, which the next run puts back first.
 */
namespace {

std::atomic<long> killCalls{0};
long killAt = 0; /* 0: none; the run's count of renames and removals is its status */
/* false: the file system swaps no names (FAT through FUSE), and the database is replaced by a pair of renames */
bool killingSwaps = true;

void killNow()
{
	if (++killCalls == killAt)
		kill(getpid(), SIGKILL);
}

int killingRun(const std::string &folders)
{
	size_t newline = folders.find('\n');
	IpodSystem killing = ipodSystemDefaults;
	killing.renameat = [](int fromDirFd, const char *from, int toDirFd, const char *to) {
		killNow();
		return ipodSystemDefaults.renameat(fromDirFd, from, toDirFd, to);
	};
	killing.unlinkat = [](int dirFd, const char *path, int flags) {
		killNow();
		return ipodSystemDefaults.unlinkat(dirFd, path, flags);
	};
	if (!killingSwaps)
		killing.exchange = [](int, const char *, int, const char *) {
			errno = EINVAL;
			return -1;
		};
	ipodSystem = killing;
	addInProcess(folders.substr(0, newline), folders.substr(newline + 1), u"Flac");
	ipodSystem = ipodSystemDefaults;
	return (int)std::min<long>(killCalls, 255);
}

/* A FLAC of a tone of its own, titled, made with flac from raw samples. */
void makeFlac(const std::string &path, const std::string &title, unsigned seed)
{
	std::string raw = path + ".raw", samples;
	for (int i = 0; i < 44100 / 2; i++) {
		int16_t sample = (int16_t)(8000 * sin(2 * M_PI * (200.0 + 30 * seed) * i / 44100.0));
		for (int channel = 0; channel < 2; channel++) {
			samples += (char)(sample & 0xFF);
			samples += (char)((uint16_t)sample >> 8);
		}
	}
	writeFile(raw, samples);
	RunResult made = runProgram({FLAC_PROGRAM, "--silent", "--force-raw-format", "--endian=little",
				     "--sign=signed", "--channels=2", "--bps=16", "--sample-rate=44100",
				     "-T", "TITLE=" + title, "-o", path, raw});
	ASSERT_EQ(made.status, 0) << made.err;
	unlink(raw.c_str());
}

} // namespace

TEST(IpodCrashConverting, KilledAtEachRenameOrRemovalTheNextRunAddsNoConversionTwice)
{
	ScratchFolder scratch;
	std::string base = scratch.path("base"), work = scratch.path("work");
	std::string music = scratch.path("Flac"), earlier = scratch.path("Earlier");
	mkdir(base.c_str(), 0755);
	makeIpod(base);
	/* an iPod that holds a conversion already, and its sources file */
	makeFlac(earlier + "/Earlier.flac", "Earlier", 9);
	ASSERT_EQ(runMediadrop(earlier, base).status, 0);
	for (unsigned i = 0; i < 3; i++)
		makeFlac(music + "/Take " + std::to_string(i) + ".flac", "Take " + std::to_string(i), i);
	/* a source hashed within seconds of its last change is kept without where it was */
	sleep(3);

	auto fresh = [&] {
		removeTree(work);
		return runProgram({"/bin/cp", "-a", base, work}).status == 0;
	};
	for (bool swaps : {true, false}) {
		killingSwaps = swaps;
		SCOPED_TRACE(swaps ? "names swapped" : "a pair of renames");
		ASSERT_TRUE(fresh());
		killAt = 0;
		RunResult whole = runInChild(killingRun, work + "\n" + music);
		long calls = whole.status;
		ASSERT_GT(calls, 3) << whole.err;
		ASSERT_LT(calls, 255);
		RecordProperty("renames and removals", (int)calls);

		for (killAt = 1; killAt <= calls; killAt++) {
			SCOPED_TRACE("killed at rename or removal " + std::to_string(killAt) + " of " +
				     std::to_string(calls));
			ASSERT_TRUE(fresh());
			RunResult killed = runInChild(killingRun, work + "\n" + music);
			EXPECT_EQ(killed.status, -1) << "the run was not killed: " << killed.err;

			RunResult next = runMediadrop(music, work);
			ASSERT_EQ(next.status, 0);
			IpodState state;
			std::string error;
			ASSERT_TRUE(readIpod(work, &state, &error)) << error;
			std::map<std::string, int> byTitle;
			std::set<std::string> named;
			for (const IpodTrack &track : state.tracks) {
				byTitle[track.title]++;
				named.insert(track.file);
			}
			EXPECT_EQ(byTitle, (std::map<std::string, int>{
						   {"Earlier", 1}, {"Take 0", 1}, {"Take 1", 1}, {"Take 2", 1}}))
				<< next.summary;
			for (const std::string &file : filesBelow(work + "/iPod_Control/Music"))
				EXPECT_EQ(named.count(file), 1u) << file << " is named by no track";
			/* and a run after it finds them all by their sources */
			RunResult again = runMediadrop(music, work);
			EXPECT_NE(again.summary.find("0 tracks added"), std::string::npos) << again.summary;
			EXPECT_NE(again.summary.find("3 already there"), std::string::npos) << again.summary;
		}
	}
}
