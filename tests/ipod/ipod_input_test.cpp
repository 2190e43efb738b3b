/*
 * Inputs that are not what their names say, or that change under the
 * import: each is skipped with one line that names it as it is, or added
 * as it was when it was opened, and the rest of its folder lands. Changes
 * at the moment of a call are made in the server's own process, through
 * the table of its system calls, in a child that a hang cannot keep.
 */
#include "ipod_fixture.h"
#include "ipod/ipod_media_worker.h"
#include "ipod/ipod_report.h"
#include "library/itunes_interfaces.h"
#include "ipod/ipod_system.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

static const char waitMessage[] = "Please wait while the media is added to your iPod...";

static bool makeSized(const std::string &path, off_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	bool made = fd >= 0 && ftruncate(fd, size) == 0;
	if (fd >= 0)
		close(fd);
	return made;
}

static const off_t gib = (off_t)1 << 30;

/* The makers of the file under test; false when this machine does not allow it. */
static bool makePlayable(const std::string &path)
{
	makeMp3(path, 31, Mp3Tags(), 0.7);
	return true;
}

static bool makeText(const std::string &path)
{
	writeFile(path, "not music\n");
	return true;
}

static bool makePipe(const std::string &path)
{
	return mkfifo(path.c_str(), 0644) == 0;
}

static bool makeNullDevice(const std::string &path)
{
	return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

static bool makeLinkToZero(const std::string &path)
{
	return symlink("/dev/zero", path.c_str()) == 0;
}

static bool makeLoop(const std::string &path)
{
	return symlink(path.c_str(), path.c_str()) == 0;
}

/* the file it leads to out of the folder, so that the walk meets it once */
static bool makeLinkToPlayable(const std::string &path)
{
	std::string folder = path.substr(0, path.rfind('/'));
	std::string target = folder.substr(0, folder.rfind('/')) + "/elsewhere.mp3";
	makeMp3(target, 32, Mp3Tags(), 0.7);
	return symlink(target.c_str(), path.c_str()) == 0;
}

static bool makeUnreadable(const std::string &path)
{
	makePlayable(path);
	return chmod(path.c_str(), 0) == 0;
}

/* written long ago, so that a write during the import shows in its time */
static bool makeOldPlayable(const std::string &path)
{
	makePlayable(path);
	struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
	return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

/* the largest size the database records: zeros only, as a download preallocates them */
static bool makeZerosBelow4GiB(const std::string &path)
{
	return makeSized(path, 4 * gib - 1);
}

/* a second of audio, then zeros up to 3 GiB, with no frame count */
static bool makeHalfWritten(const std::string &path)
{
	makeMp3(path, 33, Mp3Tags(), 1.0, false);
	return truncate(path.c_str(), 3 * gib) == 0;
}

static bool makeOver4GiB(const std::string &path)
{
	return makeSized(path, 4 * gib + 123456);
}

enum InputChange {
	changeNothing,	     /* made before the run, which is the built mediadrop's */
	changeToPipe,	     /* at its open: a named pipe in its place */
	changeLinkToZero,    /* at its open: the link it was found through leads to /dev/zero */
	changeToLink,	     /* at its open: a link to a playable file in its place */
	changeRemoved,	     /* at its open: gone */
	changeGrown,	     /* at its open: bytes appended */
	changeShrunk,	     /* at its open: its last bytes cut */
	changeGrownInCopy,   /* at its copy: bytes appended */
	changeShrunkInCopy,  /* at its copy: cut to half */
	changeWrittenInCopy, /* at its copy: bytes written over, its size kept */
	changeReadFails,     /* every pread of it fails with EIO */
};

struct InputCase {
	const char *name;
	const char *file; /* in the folder, between a.mp3 and z.mp3 */
	bool (*make)(const std::string &path);
	InputChange change;
	const char *said;  /* how the reason on its line starts; null: it is added */
	bool unprivileged; /* run as nobody when the test runs as root */
};

static void PrintTo(const InputCase &c, std::ostream *out)
{
	*out << c.name;
}

/* What the child that imports in the server's own process works with. */
static InputChange inputChange;
static std::string inputVictim, inputIpod;
static std::atomic<int> inputOpens{0}, inputVictimFd{-1};
static std::atomic<bool> inputCopyChanged{false};

/* In the child, where a failure shows as the file left as it was. */
static void inputCheck(bool done, const char *what)
{
	if (!done)
		perror(what);
}

static void inputChangeAtOpen(void)
{
	const char *victim = inputVictim.c_str();
	struct stat st = {};
	inputCheck(stat(victim, &st) == 0 || inputChange == changeNothing, "stat");
	if (inputChange == changeToPipe || inputChange == changeLinkToZero ||
	    inputChange == changeToLink || inputChange == changeRemoved)
		inputCheck(unlink(victim) == 0, "unlink");
	if (inputChange == changeToPipe)
		inputCheck(mkfifo(victim, 0644) == 0, "mkfifo");
	if (inputChange == changeLinkToZero)
		inputCheck(symlink("/dev/zero", victim) == 0, "symlink");
	if (inputChange == changeToLink)
		inputCheck(symlink("a.mp3", victim) == 0, "symlink");
	if (inputChange == changeGrown) {
		std::string more(1000, '\0');
		int fd = open(victim, O_WRONLY | O_APPEND);
		inputCheck(fd >= 0 && write(fd, more.data(), more.size()) == (ssize_t)more.size(),
			   "append");
		close(fd);
	}
	if (inputChange == changeShrunk)
		inputCheck(truncate(victim, st.st_size - 1000) == 0, "truncate");
}

static void inputChangeAtCopy(int in)
{
	bool atCopy = inputChange == changeGrownInCopy || inputChange == changeShrunkInCopy ||
		      inputChange == changeWrittenInCopy;
	if (!atCopy || in != inputVictimFd || inputCopyChanged.exchange(true))
		return;
	const char *victim = inputVictim.c_str();
	struct stat st = {};
	inputCheck(stat(victim, &st) == 0, "stat");
	/* pwrite on a descriptor opened to append would append */
	int fd = open(victim, O_WRONLY | (inputChange == changeGrownInCopy ? O_APPEND : 0));
	inputCheck(fd >= 0, "open");
	if (inputChange == changeGrownInCopy)
		inputCheck(write(fd, "more", 4) == 4, "append");
	if (inputChange == changeShrunkInCopy)
		inputCheck(ftruncate(fd, st.st_size / 2) == 0, "ftruncate");
	if (inputChange == changeWrittenInCopy)
		inputCheck(pwrite(fd, "over", 4, st.st_size / 2) == 4, "pwrite");
	close(fd);
}

static int inputOpen(const char *path, int flags, mode_t mode)
{
	bool victim = inputVictim == path;
	if (victim && inputOpens++ == 0)
		inputChangeAtOpen();
	int fd = ipodSystemDefaults.open(path, flags, mode);
	if (victim)
		inputVictimFd = fd;
	return fd;
}

/* its number may be given to another file once it is closed */
static int inputClose(int fd)
{
	int victim = fd;
	inputVictimFd.compare_exchange_strong(victim, -1);
	return ipodSystemDefaults.close(fd);
}

static ssize_t inputCopyFileRange(int in, int out, size_t length)
{
	inputChangeAtCopy(in);
	return ipodSystemDefaults.copy_file_range(in, out, length);
}

static ssize_t inputSendfile(int out, int in, size_t length)
{
	inputChangeAtCopy(in);
	return ipodSystemDefaults.sendfile(out, in, length);
}

static ssize_t inputRead(int fd, void *buffer, size_t length)
{
	inputChangeAtCopy(fd);
	return ipodSystemDefaults.read(fd, buffer, length);
}

static ssize_t inputPread(int fd, void *buffer, size_t length, off_t offset)
{
	if (inputChange == changeReadFails && fd == inputVictimFd) {
		errno = EIO;
		return -1;
	}
	return ipodSystemDefaults.pread(fd, buffer, length, offset);
}

static BSTR inputBstr(const std::string &ascii)
{
	std::u16string text(ascii.begin(), ascii.end());
	return SysAllocStringLen(text.data(), (UINT)text.size());
}

/* The tool's calls on the server, on folder; gives how often the file under test was opened. */
static int inputImport(const std::string &folder)
{
	ipodSystem.open = inputOpen;
	ipodSystem.close = inputClose;
	ipodSystem.copy_file_range = inputCopyFileRange;
	ipodSystem.sendfile = inputSendfile;
	ipodSystem.read = inputRead;
	ipodSystem.pread = inputPread;
	/* the tags are read in a media worker: its reads of the file fail too */
	if (inputChange == changeReadFails) {
		ipodWorkerSeam.name = inputVictim.substr(inputVictim.rfind('/') + 1);
		ipodWorkerSeam.fault = ipodFaultReadFails;
	}
	setenv("IPOD_MOUNTPOINT", inputIpod.c_str(), 1);
	if (CoInitialize(nullptr) != S_OK)
		return 100;
	IiTunes *app = nullptr;
	IITPlaylist *playlist = nullptr;
	IITUserPlaylist *user = nullptr;
	IITOperationStatus *status = nullptr;
	BSTR name = inputBstr("Input"), path = inputBstr(folder);
	int result = 101;
	if (CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
			     reinterpret_cast<void **>(&app)) == S_OK &&
	    app->CreatePlaylist(name, &playlist) == S_OK &&
	    playlist->QueryInterface(IID_IITUserPlaylist, reinterpret_cast<void **>(&user)) == S_OK &&
	    user->AddFile(path, &status) == S_OK && app->UpdateIPod() == S_OK)
		result = inputOpens;
	SysFreeString(name);
	SysFreeString(path);
	for (IUnknown *object : std::initializer_list<IUnknown *>{status, user, playlist, app})
		if (object)
			object->Release();
	CoUninitialize();
	return result;
}

class IpodInputRun : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	std::string folder = scratch.path("Input");
	void SetUp() override
	{
		mkdir(ipod.c_str(), 0755);
		makeIpod(ipod);
		makeMp3(folder + "/a.mp3", 1, Mp3Tags(), 0.5);
		makeMp3(folder + "/z.mp3", 2, Mp3Tags(), 0.3);
	}

	/* The built mediadrop on the folder, as nobody when the test runs as root. */
	RunResult runAsNobody()
	{
		if (geteuid() != 0)
			return runMediadrop(folder, ipod);
		chmod(scratch.path().c_str(), 0755);
		runProgram({"/bin/chmod", "-R", "a+rwX", ipod});
		return runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
				   MEDIADROP_BINARY, folder},
				  /* a library nobody can look into, which holds no pending add */
				  {"IPOD_MOUNTPOINT=" + ipod, "XDG_DATA_HOME=" + scratch.path()});
	}

	IpodState readOrFail()
	{
		IpodState state;
		std::string error;
		EXPECT_TRUE(readIpod(ipod, &state, &error)) << error;
		return state;
	}
};

class IpodInput : public IpodInputRun, public ::testing::WithParamInterface<InputCase> {};

TEST_P(IpodInput, IsSkippedWithOneLineOrAddedAsOpenedAndTheRestLands)
{
	const InputCase &c = GetParam();
	std::string odd = folder + "/" + c.file;
	errno = 0;
	if (!c.make(odd))
		GTEST_SKIP() << "this machine does not let the test make it: " << strerror(errno);
	if (c.unprivileged && geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
		GTEST_SKIP() << "running as root, and no setpriv to run mediadrop as nobody, so "
				"permissions do not apply";

	RunResult run;
	if (c.change == changeNothing) {
		run = c.unprivileged ? runAsNobody() : runMediadrop(folder, ipod);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.out, waitMessage);
	} else {
		inputChange = c.change;
		inputVictim = odd;
		inputIpod = ipod;
		run = runInChild(inputImport, folder);
		EXPECT_EQ(run.status, 1) << "the file under test is opened once";
	}

	std::vector<std::string> titles = {"a", "z"};
	if (c.said) {
		std::vector<std::string> said = lines(run.err);
		ASSERT_EQ(said.size(), 1u) << run.err;
		std::string start = "mediadrop: skipped " + ipodShownName(odd) + ": " + c.said;
		EXPECT_EQ(said[0].compare(0, start.size(), start), 0) << said[0];
	} else {
		EXPECT_EQ(run.err, "");
		std::string title = c.file;
		titles.insert(titles.begin() + 1, title.substr(0, title.rfind('.')));
	}
	IpodState state = readOrFail();
	ASSERT_EQ(state.playlists.size(), 1u);
	EXPECT_EQ(state.playlists[0].titles, titles);
	/* each track holds its file's bytes as they are now, and nothing else is left on the iPod */
	for (const IpodTrack &track : state.tracks) {
		std::string source = readFile(folder + "/" + track.title + ".mp3");
		EXPECT_EQ(track.size, source.size()) << track.title;
		EXPECT_TRUE(readFile(track.file) == source) << track.title;
	}
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), state.tracks.size());
}

INSTANTIATE_TEST_SUITE_P(
	Inputs, IpodInput,
	::testing::Values(
		InputCase{"NamedPipe", "m.mp3", makePipe, changeNothing, "not a regular file", false},
		InputCase{"CharacterDevice", "m.mp3", makeNullDevice, changeNothing,
			  "not a regular file", false},
		InputCase{"LinkToDevice", "m.mp3", makeLinkToZero, changeNothing,
			  "not a regular file", false},
		InputCase{"LinkLoop", "m.mp3", makeLoop, changeNothing,
			  "Too many levels of symbolic links (errno 40)", false},
		InputCase{"Unreadable", "m.mp3", makeUnreadable, changeNothing,
			  "Permission denied (errno 13)", true},
		InputCase{"SparseZerosBelow4GiB", "m.mp3", makeZerosBelow4GiB, changeNothing,
			  "no MPEG audio frame within 512 KiB of its start", false},
		InputCase{"SparseHalfWritten", "m.mp3", makeHalfWritten, changeNothing,
			  "no MPEG audio frame within 512 KiB of its end", false},
		InputCase{"Sparse4GiBAndMore", "m.mp3", makeOver4GiB, changeNothing,
			  "4 GiB or more (4295090752 bytes)", false},
		InputCase{"NewlineInName", "m\nmediadrop: forged.txt", makeText, changeNothing,
			  "not a type an iPod plays", false},
		InputCase{"EscapeInName", "m\033[2J.txt", makeText, changeNothing,
			  "not a type an iPod plays", false},
		InputCase{"NewlineInPlayableName", "m\nn.mp3", makePlayable, changeNothing, nullptr, false},
		InputCase{"PipeAfterTheWalk", "m.mp3", makePlayable, changeToPipe,
			  "not a regular file", false},
		InputCase{"LinkToDeviceAfterTheWalk", "m.mp3", makeLinkToPlayable, changeLinkToZero,
			  "not a regular file", false},
		InputCase{"LinkAfterTheWalk", "m.mp3", makePlayable, changeToLink,
			  "a link now, not followed", false},
		InputCase{"GoneAfterTheWalk", "m.mp3", makePlayable, changeRemoved,
			  "No such file or directory (errno 2)", false},
		InputCase{"GrownAfterTheWalk", "m.mp3", makePlayable, changeGrown, nullptr, false},
		InputCase{"ShrunkAfterTheWalk", "m.mp3", makePlayable, changeShrunk, nullptr, false},
		InputCase{"GrownInItsCopy", "m.mp3", makePlayable, changeGrownInCopy,
			  "it changed size while it was read (", false},
		InputCase{"ShrunkInItsCopy", "m.mp3", makePlayable, changeShrunkInCopy,
			  "it changed size while it was read (", false},
		InputCase{"WrittenInItsCopy", "m.mp3", makeOldPlayable, changeWrittenInCopy,
			  "it was written to while it was read", false},
		InputCase{"ReadFails", "m.mp3", makePlayable, changeReadFails,
			  "cannot read it: Input/output error (errno 5)", false}),
	[](const ::testing::TestParamInfo<InputCase> &param) { return param.param.name; });

/* Without a frame count the length spans the middle that is not read. */
TEST_F(IpodInputRun, LongFileWithoutFrameCountIsMeasuredWhole)
{
	makeMp3(folder + "/m.mp3", 34, Mp3Tags(), 100.0, false);
	ASSERT_GT(readFile(folder + "/m.mp3").size(), 3u * 512 * 1024);
	RunResult run = runMediadrop(folder, ipod);
	EXPECT_EQ(run.err, "");
	IpodState state = readOrFail();
	ASSERT_EQ(state.tracks.size(), 3u);
	auto track = std::find_if(state.tracks.begin(), state.tracks.end(),
				  [](const IpodTrack &t) { return t.title == "m"; });
	ASSERT_NE(track, state.tracks.end());
	EXPECT_NEAR(track->lengthMs, 100000, 100);
}

/* The argument is followed when it is a link, as a link in a folder is. */
TEST_F(IpodInputRun, ArgumentThatIsALinkToAFileIsFollowed)
{
	std::string link = scratch.path("link.mp3");
	ASSERT_EQ(symlink((folder + "/a.mp3").c_str(), link.c_str()), 0);
	RunResult run = runMediadrop(link, ipod);
	EXPECT_EQ(run.err, "");
	IpodState state = readOrFail();
	ASSERT_EQ(state.tracks.size(), 1u);
	EXPECT_TRUE(readFile(state.tracks[0].file) == readFile(folder + "/a.mp3"));
}

struct ShownCase {
	const char *name;
	const char *shown;
};

class IpodShownName : public ::testing::TestWithParam<ShownCase> {};

/* As GNU ls --quoting-style=shell-escape shows it, and the shell reads it back as the name. */
TEST_P(IpodShownName, IsTheNameOrAQuotingTheShellReadsBack)
{
	const ShownCase &c = GetParam();
	EXPECT_EQ(ipodShownName(c.name), c.shown);
	RunResult back = runProgram({"/bin/bash", "-c", std::string("printf %s ") + c.shown});
	EXPECT_EQ(back.out, c.name);
}

INSTANTIATE_TEST_SUITE_P(
	Names, IpodShownName,
	::testing::Values(ShownCase{"/music/Caf\xC3\xA9.mp3", "/music/Caf\xC3\xA9.mp3"},
			  ShownCase{"a\nb", "'a'$'\\n''b'"}, ShownCase{"\nb", "$'\\n''b'"},
			  ShownCase{"a\n", "'a'$'\\n'"},
			  ShownCase{"it's\t", "'it'\\''s'$'\\t'"},
			  ShownCase{"\033[31mred", "$'\\033''[31mred'"},
			  ShownCase{"\a\b\t\n\v\f\r\x7F", "$'\\a\\b\\t\\n\\v\\f\\r\\177'"},
			  /* a byte that is not UTF-8, and C1's CSI as UTF-8 */
			  ShownCase{"bad\xFF", "'bad'$'\\377'"},
			  ShownCase{"c1\xC2\x9B", "'c1'$'\\302\\233'"}));
