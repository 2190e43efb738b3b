/*
 * The server's system calls fail one at a time, through its table of
 * them: whichever fails, the database parses and holds the old state or
 * the new one, names only complete files, the run says what failed, and
 * the next start leaves no file that no track names. The same table
 * records the order of the calls that make a write durable, and of the
 * writes of the copies.
 */
#include "ipod_fixture.h"
#include "ipod_in_process.h"
#include "ipod/ipod_system.h"
#include "library/itunes_interfaces.h"
#include "library/library_client.h"
#include "target/target_resolution.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

/*
 * Under LeakSanitizer: libgpod leaks a record of its own write when one of
 * the renames it makes fails (its error path frees less than its way on).
 * Its frames have no frame pointers, so only the slow unwinder finds
 * itdb_write on the stack; a leak of the server's stays in sight.
 */
extern "C" const char *__asan_default_options(void)
{
	return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_suppressions(void)
{
	return "leak:itdb_write\n";
}

namespace {

/* The call to fail, counted over every call through the table, and what was called. */
struct FaultPlan {
	std::atomic<long> calls{0};
	long failAt = 0; /* 0: none */
	int error = 0;
	std::atomic<bool> failed{false};
	bool recording = false;
	std::mutex lock;
	std::vector<std::string> events;
	std::map<int, std::string> pathOfFd;
	/* called with each recorded call before it is made, recording or not */
	std::function<void(const std::string &event)> before;
};

FaultPlan plan;

bool faultNow()
{
	if (plan.calls.fetch_add(1) + 1 != plan.failAt)
		return false;
	plan.failed = true;
	errno = plan.error;
	return true;
}

void record(const std::string &event)
{
	if (plan.before)
		plan.before(event);
	if (!plan.recording)
		return;
	std::lock_guard<std::mutex> hold(plan.lock);
	plan.events.push_back(event);
}

std::string pathOf(int fd)
{
	std::lock_guard<std::mutex> hold(plan.lock);
	auto found = plan.pathOfFd.find(fd);
	return found == plan.pathOfFd.end() ? "?" : found->second;
}

int opened(int fd, const std::string &path)
{
	if (fd >= 0) {
		std::lock_guard<std::mutex> hold(plan.lock);
		plan.pathOfFd[fd] = path;
	}
	return fd;
}

const IpodSystem faulty = {
	[](const char *path, int flags, mode_t mode) {
		return faultNow() ? -1 : opened(ipodSystemDefaults.open(path, flags, mode), path);
	},
	[](int dirFd, const char *path, int flags, mode_t mode) {
		return faultNow() ? -1
				  : opened(ipodSystemDefaults.openat(dirFd, path, flags, mode),
					   pathOf(dirFd) + "/" + path);
	},
	[](int fd) {
		/* a failed close has still closed the descriptor */
		int closed = ipodSystemDefaults.close(fd);
		return faultNow() ? -1 : closed;
	},
	[](int fd, void *buffer, size_t length) {
		return faultNow() ? (ssize_t)-1 : ipodSystemDefaults.read(fd, buffer, length);
	},
	[](int fd, void *buffer, size_t length, off_t offset) {
		return faultNow() ? (ssize_t)-1
				  : ipodSystemDefaults.pread(fd, buffer, length, offset);
	},
	[](int fd, const void *buffer, size_t length) {
		if (faultNow())
			return (ssize_t)-1;
		record("write " + pathOf(fd));
		return ipodSystemDefaults.write(fd, buffer, length);
	},
	[](int fd, struct stat *st) { return faultNow() ? -1 : ipodSystemDefaults.fstat(fd, st); },
	[](int dirFd, const char *path, struct stat *st, int flags) {
		return faultNow() ? -1 : ipodSystemDefaults.fstatat(dirFd, path, st, flags);
	},
	[](int fd) {
		if (faultNow())
			return -1;
		record("fsync " + pathOf(fd));
		return ipodSystemDefaults.fsync(fd);
	},
	[](int fd) {
		if (faultNow())
			return -1;
		record("syncfs " + pathOf(fd));
		return ipodSystemDefaults.syncfs(fd);
	},
	[](int fromDirFd, const char *from, int toDirFd, const char *to) {
		if (faultNow())
			return -1;
		record(std::string("rename ") + from + " " + to);
		return ipodSystemDefaults.renameat(fromDirFd, from, toDirFd, to);
	},
	[](int dirFd, const char *path, int flags) {
		return faultNow() ? -1 : ipodSystemDefaults.unlinkat(dirFd, path, flags);
	},
	[](int fd, int mode, off_t offset, off_t length) {
		return faultNow() ? -1 : ipodSystemDefaults.fallocate(fd, mode, offset, length);
	},
	[](int fd, off_t length) { return faultNow() ? -1 : ipodSystemDefaults.ftruncate(fd, length); },
	[](int in, int out, size_t length) {
		if (faultNow())
			return (ssize_t)-1;
		record("write " + pathOf(out));
		return ipodSystemDefaults.copy_file_range(in, out, length);
	},
	[](int out, int in, size_t length) {
		if (faultNow())
			return (ssize_t)-1;
		record("write " + pathOf(out));
		return ipodSystemDefaults.sendfile(out, in, length);
	},
	[](int fd, int operation) { return faultNow() ? -1 : ipodSystemDefaults.flock(fd, operation); },
	[](int fd, off_t offset, int whence) {
		return faultNow() ? (off_t)-1 : ipodSystemDefaults.lseek(fd, offset, whence);
	},
	[](int fd, int command, int argument) {
		return faultNow() ? -1 : ipodSystemDefaults.fcntl(fd, command, argument);
	},
	[](int fd, struct statvfs *st) { return faultNow() ? -1 : ipodSystemDefaults.fstatvfs(fd, st); },
	[](int dirFd, const char *path, const struct timespec times[2], int flags) {
		return faultNow() ? -1 : ipodSystemDefaults.utimensat(dirFd, path, times, flags);
	},
	[](int fromDirFd, const char *from, int toDirFd, const char *to) {
		if (faultNow())
			return -1;
		record(std::string("exchange ") + from + " " + to);
		return ipodSystemDefaults.exchange(fromDirFd, from, toDirFd, to);
	},
	[](int dirFd, const char *path, int flags, mode_t mode, uint64_t resolve) {
		return faultNow() ? -1
				  : opened(ipodSystemDefaults.openat2(dirFd, path, flags, mode, resolve),
					   pathOf(dirFd) + "/" + path);
	},
};
/* every call the server makes is one the plan can fail */
static_assert(sizeof faulty == 23 * sizeof(void (*)()), "a call of the table is missing here");

} // namespace

/* One run as the tool makes it, in this process; gives what it said on standard error. */
static std::string runInProcess(const std::string &ipod, const std::string &music)
{
	return addInProcess(ipod, music, u"music").err;
}

/*
 * What the next run does first: the iPod opened by a first playlist, then
 * released with nothing written (its summary, saying so, thrown away).
 */
static void startAgain(const std::string &ipod)
{
	setenv("IPOD_MOUNTPOINT", ipod.c_str(), 1);
	fflush(stderr);
	int savedErr = dup(STDERR_FILENO);
	int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
	dup2(nowhere, STDERR_FILENO);
	CoInitialize(nullptr);
	IiTunes *app = nullptr;
	if (CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
			     reinterpret_cast<void **>(&app)) == S_OK) {
		BSTR name = SysAllocStringLen(u"again", 5);
		IITPlaylist *playlist = nullptr;
		if (app->CreatePlaylist(name, &playlist) == S_OK && playlist)
			playlist->Release();
		SysFreeString(name);
		app->Release();
	}
	CoUninitialize();
	fflush(stderr);
	dup2(savedErr, STDERR_FILENO);
	close(savedErr);
	close(nowhere);
	unsetenv("IPOD_MOUNTPOINT");
}

static bool sameState(const IpodState &a, const IpodState &b)
{
	if (a.playlists.size() != b.playlists.size() || a.tracks.size() != b.tracks.size() ||
	    a.masterCount != b.masterCount)
		return false;
	for (size_t i = 0; i < a.playlists.size(); i++)
		if (a.playlists[i].name != b.playlists[i].name ||
		    a.playlists[i].titles != b.playlists[i].titles)
			return false;
	return true;
}

class IpodFault : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string base = scratch.path("base");
	std::string work = scratch.path("work");
	std::string music = scratch.path("music");
	std::map<std::string, std::string> bytesByTitle;
	IpodState oldState, newState;
	long callsInARun = 0;

	void SetUp() override
	{
		mkdir(base.c_str(), 0755);
		makeIpod(base);
		makeMp3(scratch.path("earlier/Earlier.mp3"), 7);
		bytesByTitle["Earlier"] = readFile(scratch.path("earlier/Earlier.mp3"));
		runInProcess(base, scratch.path("earlier"));
		/* of lengths of their own: no track can equal them */
		for (int i = 0; i < 3; i++) {
			std::string title = "Song " + std::to_string(i);
			makeMp3(music + "/" + title + ".mp3", 10 + i, Mp3Tags(), 0.2 + 0.1 * i);
			bytesByTitle[title] = readFile(music + "/" + title + ".mp3");
			/* written an hour ago: each copy's hash is recorded, as of a download left a while */
			struct timespec past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
			utimensat(AT_FDCWD, (music + "/" + title + ".mp3").c_str(), past, 0);
		}
		std::string error;
		ASSERT_TRUE(readIpod(base, &oldState, &error)) << error;

		freshCopy();
		ipodSystem = faulty;
		plan.calls = 0;
		plan.failAt = 0;
		std::string said = runInProcess(work, music);
		callsInARun = plan.calls;
		ipodSystem = ipodSystemDefaults;
		EXPECT_EQ(said, "");
		ASSERT_TRUE(readIpod(work, &newState, &error)) << error;
		ASSERT_EQ(newState.playlists.size(), 2u);
		ASSERT_EQ(newState.playlists[1].titles.size(), 3u);
	}
	void TearDown() override { ipodSystem = ipodSystemDefaults; }

	void freshCopy()
	{
		ASSERT_TRUE(removeTree(work));
		ASSERT_EQ(runProgram({"/bin/cp", "-a", base, work}).status, 0);
	}

	/* A run of folder on a fresh copy, nothing failing, its calls in plan.events. */
	std::string recordedRun(const std::string &folder, const IpodSystem &table = faulty)
	{
		freshCopy();
		{
			std::lock_guard<std::mutex> hold(plan.lock);
			plan.events.clear();
			plan.pathOfFd.clear();
		}
		plan.failAt = 0;
		plan.recording = true;
		ipodSystem = table;
		std::string said = runInProcess(work, folder);
		ipodSystem = ipodSystemDefaults;
		plan.recording = false;
		return said;
	}



	/*
	 * The new state but for files the run said it could not add (a copy
	 * that failed is skipped, a full iPod keeps what fitted).
	 */
	bool isNewStateLessWhatWasSaid(const IpodState &state, const std::string &said) const
	{
		if (state.playlists.size() != 2 || state.playlists[0].titles != oldState.playlists[0].titles ||
		    state.playlists[1].name != newState.playlists[1].name ||
		    state.tracks.size() != oldState.tracks.size() + state.playlists[1].titles.size())
			return false;
		size_t next = 0;
		/* the folder itself could not be read: none of it */
		bool stopped = said.find("skipped " + music + ": ") != std::string::npos;
		for (const std::string &title : newState.playlists[1].titles) {
			std::string file = music + "/" + title + ".mp3";
			/* a full iPod: this file and every one after it stay out */
			stopped = stopped || said.find("copying stopped at " + file) != std::string::npos;
			if (!stopped && next < state.playlists[1].titles.size() &&
			    state.playlists[1].titles[next] == title)
				next++;
			else if (!stopped && said.find(file) == std::string::npos)
				return false;
		}
		return next == state.playlists[1].titles.size();
	}
};

TEST_F(IpodFault, EachCallFailingInTurnLeavesTheOldOrTheNewStateAndSaysWhy)
{
	ASSERT_GT(callsInARun, 20);
	RecordProperty("calls", (int)callsInARun);
	int sawOld = 0, sawNew = 0;
	for (int error : {EIO, ENOSPC}) {
		for (long n = 1; n <= callsInARun + 5; n++) {
			SCOPED_TRACE("call " + std::to_string(n) + " failing with " + strerror(error));
			freshCopy();
			plan.calls = 0;
			plan.failAt = n;
			plan.error = error;
			plan.failed = false;
			ipodSystem = faulty;
			std::string said = runInProcess(work, music);
			ipodSystem = ipodSystemDefaults;
			bool failed = plan.failed;

			IpodState state;
			std::string parseError;
			ASSERT_TRUE(readIpod(work, &state, &parseError)) << parseError;
			bool old = sameState(state, oldState);
			bool whole = sameState(state, newState);
			EXPECT_TRUE(old || whole || isNewStateLessWhatWasSaid(state, said))
				<< "neither state; said: " << said;
			sawOld += old;
			sawNew += whole;
			if (old) {
				EXPECT_TRUE(failed && !said.empty()) << "the add was lost in silence";
			}
			for (const IpodTrack &track : state.tracks) {
				auto source = bytesByTitle.find(track.title);
				ASSERT_NE(source, bytesByTitle.end()) << track.title;
				EXPECT_TRUE(readFile(track.file) == source->second) << track.file;
			}

			startAgain(work);
			ASSERT_TRUE(readIpod(work, &state, &parseError)) << parseError;
			expectNoFileLeft(work, state);
		}
	}
	EXPECT_GT(sawOld, 0);
	EXPECT_GT(sawNew, 0);
}

/* What a plain libgpod program does to add a file: parse, copy, add, write; no lock of ours. */
static void otherProgramAdds(const std::string &ipod, const std::string &file, const char *title)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), &error);
	ASSERT_NE(itdb, nullptr) << (error ? error->message : "");
	Itdb_Track *track = itdb_track_new();
	track->title = g_strdup(title);
	track->filetype = g_strdup("MPEG audio file");
	track->tracklen = 500;
	itdb_track_add(itdb, track, -1);
	itdb_playlist_add_track(itdb_playlist_mpl(itdb), track, -1);
	ASSERT_TRUE(itdb_cp_track_to_ipod(track, file.c_str(), &error)) << (error ? error->message : "");
	ASSERT_TRUE(itdb_write(itdb, &error)) << (error ? error->message : "");
	itdb_free(itdb);
}

/*
 * Another program writes the database while the run is adding, after
 * the run last looked at it: as a copy is entered in the journal, as the
 * copied files are flushed. Neither add is lost, and no file is left that
 * no track names.
 */
TEST_F(IpodFault, AnotherProgramsWriteDuringTheWriteIsKept)
{
	std::string other = scratch.path("other/Other.mp3");
	makeMp3(other, 77);
	bytesByTitle["Other"] = readFile(other);
	std::string itunes = work + "/iPod_Control/iTunes/";
	struct Late {
		std::string when, mountpoint;
	};
	/* the last with the mountpoint spelt with a separator at its end, as a user may set it */
	for (const Late &late : {Late{"write " + itunes + "mediadrop-journal", work},
				 Late{"syncfs " + work, work},
				 Late{"syncfs " + work, work + "/"}}) {
		const std::string &when = late.when;
		SCOPED_TRACE("another program writing at " + when);
		freshCopy();
		bool wrote = false;
		plan.before = [&](const std::string &event) {
			if (!wrote && event.compare(0, when.size(), when) == 0) {
				wrote = true;
				otherProgramAdds(work, other, "Other");
			}
		};
		plan.calls = 0;
		plan.failAt = 0;
		ipodSystem = faulty;
		std::string said = runInProcess(late.mountpoint, music);
		ipodSystem = ipodSystemDefaults;
		plan.before = nullptr;
		ASSERT_TRUE(wrote);
		EXPECT_NE(said.find("was written by another program meanwhile; the add is made on what it wrote"),
			  std::string::npos)
			<< said;

		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(work, &state, &error)) << error;
		std::set<std::string> titles;
		for (const IpodTrack &track : state.tracks) {
			titles.insert(track.title);
			auto source = bytesByTitle.find(track.title);
			ASSERT_NE(source, bytesByTitle.end()) << track.title;
			EXPECT_TRUE(readFile(track.file) == source->second) << track.file;
		}
		EXPECT_EQ(titles, (std::set<std::string>{"Earlier", "Other", "Song 0", "Song 1", "Song 2"}));
		EXPECT_EQ(state.tracks.size(), 5u);
		ASSERT_EQ(state.playlists.size(), 2u);
		EXPECT_EQ(state.playlists[1].titles, (std::vector<std::string>{"Song 0", "Song 1", "Song 2"}));
		expectNoFileLeft(work, state);
	}
}

static size_t indexOf(const std::vector<std::string> &events, const std::string &prefix,
		      size_t from = 0)
{
	for (size_t i = from; i < events.size(); i++)
		if (events[i].compare(0, prefix.size(), prefix) == 0)
			return i;
	return std::string::npos;
}

/*
 * The order of a write: every copy flushed, the copies' recorded hashes in
 * place, the journal naming libgpod's file durably, and only then the new
 * database in place, the old one kept as the previous: in one swap of
 * names and a rename where the file system swaps names, else (FAT through
 * FUSE) by the pair of renames the next start can finish.
 */
TEST_F(IpodFault, CopiesAreFlushedAndThePairOfRenamesJournaledBeforeTheNewDatabaseIsInPlace)
{
	std::string itunes = work + "/iPod_Control/iTunes/";
	IpodSystem noSwap = faulty;
	noSwap.exchange = [](int, const char *, int, const char *) {
		errno = EINVAL;
		return -1;
	};
	for (bool swaps : {true, false}) {
		SCOPED_TRACE(swaps ? "names swapped" : "a pair of renames");
		EXPECT_EQ(recordedRun(music, swaps ? faulty : noSwap), "");
		const std::vector<std::string> &events = plan.events;

		/* libgpod's file onto iTunesDB, and the old database onto iTunesDB.previous */
		size_t inPlace = std::string::npos, previous = std::string::npos;
		for (size_t i = 0; i < events.size(); i++) {
			size_t space = events[i].rfind(' ');
			std::string to = events[i].substr(space + 1);
			bool fromTemporary = events[i].find(" " + itunes + "iTunesDB.") != std::string::npos &&
					     events[i].find(" " + itunes + "iTunesDB.previous ") == std::string::npos;
			std::string verb = swaps ? "exchange " : "rename ";
			if (fromTemporary && to == itunes + "iTunesDB" && events[i].compare(0, verb.size(), verb) == 0)
				inPlace = i;
			if (to == itunes + "iTunesDB.previous" &&
			    events[i] == (swaps ? events[i] : "rename " + itunes + "iTunesDB " + to) &&
			    (!swaps || fromTemporary))
				previous = i;
		}
		ASSERT_NE(inPlace, std::string::npos) << "libgpod's file was not seen put in place";
		ASSERT_NE(previous, std::string::npos) << "the previous database was not seen kept";
		EXPECT_EQ(swaps ? inPlace + 1 : previous + 1, swaps ? previous : inPlace);
		size_t first = std::min(inPlace, previous);

		size_t flushed = indexOf(events, "syncfs " + work);
		ASSERT_NE(flushed, std::string::npos);
		EXPECT_LT(flushed, first);
		/* every byte of every copy was written before the flush */
		size_t lastCopyWrite = 0;
		for (size_t i = 0; i < events.size(); i++)
			if (events[i].compare(0, 6 + work.size() + 19, "write " + work + "/iPod_Control/Music") == 0)
				lastCopyWrite = i;
		EXPECT_GT(lastCopyWrite, 0u);
		EXPECT_LT(lastCopyWrite, flushed);

		size_t journalFlushed = std::string::npos;
		for (size_t i = flushed; i < first; i++)
			if (events[i] == "fsync " + itunes + "mediadrop-journal")
				journalFlushed = i;
		ASSERT_NE(journalFlushed, std::string::npos) << "the journal was not flushed before the pair";
		EXPECT_EQ(events[journalFlushed - 1], "write " + itunes + "mediadrop-journal");

		/* the copies' recorded hashes: written, flushed, in place, all before the database names the copies */
		size_t hashesFlushed = indexOf(events, "fsync " + itunes + "mediadrop-sources.part-");
		size_t hashesInPlace = indexOf(events, "rename " + itunes + "mediadrop-sources.part-");
		ASSERT_NE(hashesFlushed, std::string::npos) << "no copy's hash was recorded";
		ASSERT_NE(hashesInPlace, std::string::npos);
		EXPECT_LT(hashesFlushed, hashesInPlace);
		EXPECT_LT(hashesInPlace, first);
		EXPECT_EQ(events[hashesInPlace].substr(events[hashesInPlace].rfind(' ') + 1),
			  itunes + "mediadrop-sources");

		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(work, &state, &error)) << error;
		EXPECT_EQ(state.tracks.size(), 4u);
		EXPECT_EQ(readFile(itunes + "iTunesDB.previous"), readFile(base + "/iPod_Control/iTunes/iTunesDB"));
	}
}

/* The file a descriptor is open on, as the kernel names it. */
static std::string openFileOf(int fd)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path);
	return n > 0 ? std::string(path, (size_t)n) : std::string();
}

/* the source whose copy fails, after a wait that lets the write begin building the database */
static std::string failingSource;

static ssize_t failLateCopy(int in)
{
	if (openFileOf(in) != failingSource)
		return 0;
	usleep(300 * 1000);
	errno = EIO;
	return -1;
}

/*
 * The copies go on while libgpod builds the database; one that fails then,
 * its track made already, stops the write, which is made again without
 * it: the database names no file that is not there, and nothing is left.
 */
TEST_F(IpodFault, ACopyThatFailsWhileTheDatabaseIsBuiltLeavesItsTrackOut)
{
	for (const char *song : {"Song 0", "Song 2"}) {
		SCOPED_TRACE(song);
		char real[4096];
		ASSERT_NE(realpath((music + "/" + song + ".mp3").c_str(), real), nullptr);
		failingSource = real;
		IpodSystem late = ipodSystemDefaults;
		late.copy_file_range = [](int in, int out, size_t length) {
			ssize_t failed = failLateCopy(in);
			return failed < 0 ? failed : ipodSystemDefaults.copy_file_range(in, out, length);
		};
		late.sendfile = [](int out, int in, size_t length) {
			ssize_t failed = failLateCopy(in);
			return failed < 0 ? failed : ipodSystemDefaults.sendfile(out, in, length);
		};
		freshCopy();
		ipodSystem = late;
		std::string said = runInProcess(work, music);
		ipodSystem = ipodSystemDefaults;
		EXPECT_EQ(said, "mediadrop: skipped " + music + "/" + song +
					".mp3: cannot copy it to the iPod: Input/output error (errno 5)\n");

		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(work, &state, &error)) << error;
		ASSERT_EQ(state.playlists.size(), 2u);
		std::vector<std::string> titles;
		for (const char *title : {"Song 0", "Song 1", "Song 2"})
			if (strcmp(title, song) != 0)
				titles.push_back(title);
		EXPECT_EQ(state.playlists[1].titles, titles);
		EXPECT_EQ(state.tracks.size(), oldState.tracks.size() + 2);
		for (const IpodTrack &track : state.tracks)
			EXPECT_TRUE(readFile(track.file) == bytesByTitle[track.title]) << track.file;
		expectNoFileLeft(work, state);
	}
}

/* The free space the file system is said to have. */
static uint64_t freeSpaceSaid;

/*
 * Where the file system cannot set room aside without writing it (FAT
 * through FUSE), the room for the write is held by the free space as long
 * as that covers it, the next copy and the margin, asked before each copy;
 * the room is written with zeros only where it no longer does.
 */
TEST_F(IpodFault, TheRoomForTheWriteIsWrittenOnlyWhenTheFreeSpaceNoLongerCoversIt)
{
	IpodSystem fuse = faulty;
	fuse.fallocate = [](int, int, off_t, off_t) {
		errno = EOPNOTSUPP;
		return -1;
	};
	fuse.fstatvfs = [](int fd, struct statvfs *st) {
		int got = ipodSystemDefaults.fstatvfs(fd, st);
		st->f_frsize = 1;
		st->f_bavail = (fsblkcnt_t)freeSpaceSaid;
		return got;
	};
	std::string itunes = work + "/iPod_Control/iTunes/";
	/* the room: the new database (the old one, 4 KiB a track, 1 MiB) and the margin of 32 MiB */
	uint64_t room = readFile(base + "/iPod_Control/iTunes/iTunesDB").size() + 3 * 4096 + (1 << 20) + (32 << 20);
	uint64_t first = readFile(music + "/Song 0.mp3").size();
	const struct {
		const char *name;
		uint64_t free;
		size_t zerosBefore; /* the copy the zeros come before, or 3 for none */
	} cases[] = {{"plenty", room << 4, 3}, {"none", 0, 0}, {"the first copy's only", room + first, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		freeSpaceSaid = c.free;
		EXPECT_EQ(recordedRun(music, fuse), "");
		const std::vector<std::string> &events = plan.events;
		std::vector<size_t> copies;
		for (size_t i = 0; i < events.size(); i++)
			if (events[i].compare(0, 6 + work.size() + 19, "write " + work + "/iPod_Control/Music") == 0 &&
			    (copies.empty() || events[copies.back()] != events[i]))
				copies.push_back(i);
		ASSERT_EQ(copies.size(), 3u);
		size_t zeros = indexOf(events, "write " + itunes + "mediadrop-reserve");
		if (c.zerosBefore == 3) {
			EXPECT_EQ(zeros, std::string::npos);
		} else {
			ASSERT_NE(zeros, std::string::npos);
			EXPECT_LT(zeros, copies[c.zerosBefore]);
			if (c.zerosBefore > 0) {
				EXPECT_GT(zeros, copies[c.zerosBefore - 1]);
			}
		}
		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(work, &state, &error)) << error;
		EXPECT_EQ(state.tracks.size(), 4u);
		EXPECT_NE(access((itunes + "mediadrop-reserve").c_str(), F_OK), 0);
	}
}

/*
 * The iPod is written one file at a time, each whole, in the order of the
 * walk, as cp writes it: on a FAT disk, files written side by side get
 * their clusters interleaved. Some of these files take several writes.
 */
TEST_F(IpodFault, CopiesAreWrittenOneAtATimeInTheOrderOfTheWalk)
{
	std::string takes = scratch.path("takes");
	makeMp3(takes + "/.base.mp3", 41, Mp3Tags(), 0.3);
	std::string sound = readFile(takes + "/.base.mp3");
	unlink((takes + "/.base.mp3").c_str());
	for (int i = 0; i < 8; i++)
		writeFile(takes + "/Take " + std::to_string(i) + ".mp3",
			  sound + std::string((size_t)i * 300 * 1024, '\0'));
	EXPECT_EQ(recordedRun(takes), "");

	/* the files written, in the order their writes came, one entry per run of writes */
	std::string copies = "write " + work + "/iPod_Control/Music/";
	std::vector<std::string> written;
	size_t writes = 0;
	for (const std::string &event : plan.events)
		if (event.compare(0, copies.size(), copies) == 0) {
			writes++;
			if (written.empty() || written.back() != event.substr(6))
				written.push_back(event.substr(6));
		}
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(work, &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 2u);
	ASSERT_EQ(state.playlists[1].titles.size(), 8u);
	std::map<std::string, std::string> fileOf;
	for (const IpodTrack &track : state.tracks)
		fileOf[track.title] = track.file;
	std::vector<std::string> inOrder;
	for (const std::string &title : state.playlists[1].titles)
		inOrder.push_back(fileOf[title]);
	EXPECT_GT(writes, written.size()) << "no file took more than one write: the test proves less";
	EXPECT_EQ(written, inOrder);
}

/*
 * A run whose path names nothing, or whose folder holds no newest entry,
 * goes as the tool's main takes it: the library is connected, the search
 * fails, the library is released. The iPod is never opened: not one call
 * reaches the server's system calls, and nothing on the iPod changes.
 */
TEST(IpodUntouched, PathNamingNothingOpensNoFileOnTheIpod)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	mkdir(scratch.path("empty").c_str(), 0755);
	std::vector<std::string> before = filesBelow(ipod);
	std::string database = readFile(ipod + "/iPod_Control/iTunes/iTunesDB");

	for (const std::string &argument : {scratch.path("no/such/path"), scratch.path("empty/*")}) {
		SCOPED_TRACE(argument);
		setenv("IPOD_MOUNTPOINT", ipod.c_str(), 1);
		plan.calls = 0;
		plan.failAt = 0;
		ipodSystem = faulty;
		IiTunes *app = nullptr;
		ASSERT_TRUE(connectToLibrary(&app));
		EXPECT_NE(app, nullptr);
		char targetPath[targetPathSize];
		snprintf(targetPath, sizeof targetPath, "%s", argument.c_str());
		NewestEntry newest;
		const char *playlistName = nullptr;
		bool found = findNewestEntry(targetPath, &newest) &&
			     resolveTarget(targetPath, argument.size(), &newest, &playlistName) ==
				     targetResolved;
		EXPECT_FALSE(found);
		disconnectFromLibrary(app);
		ipodSystem = ipodSystemDefaults;
		unsetenv("IPOD_MOUNTPOINT");
		EXPECT_EQ(plan.calls, 0);
	}
	EXPECT_EQ(filesBelow(ipod), before);
	EXPECT_EQ(readFile(ipod + "/iPod_Control/iTunes/iTunesDB"), database);
}

/*
 * A kept add lands in an import of its own before the run's add of the
 * same file: the first copy may still be on its way when the second
 * import enters the iPod's tracks, and must be there to compare with.
 */
TEST(IpodCopier, AFileStillBeingCopiedIsFoundByTheNextImport)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod"), song = scratch.path("music/Song.mp3");
	ASSERT_EQ(mkdir(ipod.c_str(), 0755), 0);
	makeMp3(song, 12);
	InProcessRun kept = addInProcess(ipod, song, u"Song");
	ASSERT_NE(kept.summary.find("1 file waits"), std::string::npos) << kept.summary;

	makeIpod(ipod);
	IpodSystem slow = ipodSystemDefaults;
	slow.copy_file_range = [](int in, int out, size_t length) {
		usleep(300 * 1000);
		return ipodSystemDefaults.copy_file_range(in, out, length);
	};
	slow.sendfile = [](int out, int in, size_t length) {
		usleep(300 * 1000);
		return ipodSystemDefaults.sendfile(out, in, length);
	};
	ipodSystem = slow;
	InProcessRun landed = addInProcess(ipod, song, u"Song");
	ipodSystem = ipodSystemDefaults;
	EXPECT_NE(landed.summary.find("1 track added to 2 playlists (1 kept while no iPod was connected)"),
		  std::string::npos)
		<< landed.summary << landed.err;
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	EXPECT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(state.playlists.size(), 2u);
}
