/*
 * Supports tests that run a program against an iPod kept in a scratch folder: it builds the folder
 * and the music, runs programs, and reads back the database they left. Programs that a test waits
 * for go through fixtureRun, which forks, catches the output in temporary files and hands the
 * child to fixtureWait, so one that hangs is killed and reported. An IpodVolume is a plain folder,
 * or a FAT image served by a fusefat process; an empty image name tells save and restore which it
 * is, and daemon is at least 0 while the image is mounted. make comes before save, and save before
 * restore. main points the tests away from the user's own library and notifications.
 */
#include "ipod_fixture.h"
#include "simulated_ipod_make.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <set>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

const char noBusAddress[] = "unix:path=/nonexistent/mediadrop-test-bus";

/* the exit status of a child that could not have mounts of its own */
static const int fixtureNoOwnMounts = 77;

// mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
// byte, hence the vector. An empty TMPDIR counts as unset.
ScratchFolder::ScratchFolder()
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base && *base ? base : "/tmp") + "/mediadrop-ipod-XXXXXX";
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back(0);
	if (!mkdtemp(name.data()))
		ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
	root = name.data();
}

ScratchFolder::~ScratchFolder()
{
	removeTree(root);
}

// A result other than 0 stops nftw's walk. An entry that is already gone counts as removed.
static int fixtureRemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

bool removeTree(const std::string &path)
{
	/* depth first, links removed as links, never followed */
	return nftw(path.c_str(), fixtureRemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

// An empty relative path gives the root itself, without a trailing slash.
std::string ScratchFolder::path(const std::string &relative) const
{
	return relative.empty() ? root : root + "/" + relative;
}

// A failed ASSERT returns from this function, not from the test that called it; the test goes on
// unless it checks for the failure itself.
void makeIpod(const std::string &mountpoint)
{
	std::string error;
	ASSERT_TRUE(simulatedIpodMake(mountpoint, "mediadrop test", &error)) << error;
}

// Makes the parent folders of path, not its last part: "/a/b/c.mp3" makes "/a", then "/a/b". The
// search starts at 1 so that a leading slash gives no empty name. Results of mkdir are ignored
// because a folder is often there already; a real failure shows when the file is written.
static void fixtureMakeFolders(const std::string &path)
{
	for (size_t slash = path.find('/', 1); slash != std::string::npos;
	     slash = path.find('/', slash + 1))
		mkdir(path.substr(0, slash).c_str(), 0755);
}

// Encodes noise made from seed with lame, so the same seed gives the same samples and different
// seeds give files that differ in their audio. Without infoFrame, -t keeps lame from writing its
// Xing/Info frame.
void makeMp3(const std::string &path, unsigned seed, const Mp3Tags &tags, double seconds,
	     bool infoFrame)
{
	fixtureMakeFolders(path);
	const uint32_t rate = 44100;
	// The fraction of a sample is cut off: 0.5 seconds give 22050 samples, which are 44100 bytes
	// of input.
	uint32_t samples = (uint32_t)(seconds * rate);
	/* raw samples, mono, 16-bit little-endian: what lame -r reads */
	std::string pcm;
	pcm.reserve(samples * 2);
	// Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
	// machine.
	uint32_t state = seed * 2654435761u + 12345;
	for (uint32_t i = 0; i < samples; i++) {
		state = state * 1103515245u + 12345;
		// Keeps 14 bits, 0 to 16383, so a sample is never negative when read as signed 16-bit. The
		// low byte goes first: 0x1234 is stored as 0x34, 0x12.
		uint32_t sample = (state >> 16) & 0x3FFF;
		pcm.push_back((char)(sample & 0xFF));
		pcm.push_back((char)(sample >> 8));
	}
	std::string pcmPath = path + ".pcm";
	writeFile(pcmPath, pcm);

	std::vector<std::string> argv = {LAME_PROGRAM, "--quiet", "-r", "-s", "44.1", "--bitwidth", "16",
					 "--signed", "--little-endian", "-m", "m", "-b", "128"};
	if (!infoFrame)
		argv.push_back("-t");
	// An empty value leaves the option out. Option and value are separate arguments and no shell
	// reads them, so spaces and quotes in a tag need no escaping.
	auto tag = [&](const char *option, const std::string &value) {
		if (!value.empty()) {
			argv.push_back(option);
			argv.push_back(value);
		}
	};
	tag("--tt", tags.title);
	tag("--ta", tags.artist);
	tag("--tl", tags.album);
	tag("--tg", tags.genre);
	tag("--tc", tags.comment);
	tag("--tn", tags.track);
	if (tags.year)
		tag("--ty", std::to_string(tags.year));
	// Composer and disc are given as raw ID3v2 frames, by frame name, through --tv.
	if (!tags.composer.empty())
		tag("--tv", "TCOM=" + tags.composer);
	if (!tags.disc.empty())
		tag("--tv", "TPOS=" + tags.disc);
	argv.push_back(pcmPath);
	argv.push_back(path);
	RunResult lame = runProgram(argv);
	// Removed before the assertion, which would return and leave the raw samples behind when lame
	// fails.
	unlink(pcmPath.c_str());
	ASSERT_EQ(lame.status, 0) << lame.err;
}

/* In a child: becomes the program, or ends with the shell's "cannot run" status. */
[[noreturn]] static void fixtureExec(const std::vector<std::string> &argv)
{
	// These pointers lead into argv's own strings, which must stay unchanged until execv has
	// copied them.
	std::vector<char *> args;
	for (const std::string &arg : argv)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);
	// execv does not search the PATH, so argv[0] must be a path to the program. It returns only
	// when it failed.
	execv(args[0], args.data());
	// _exit, not exit: this is still a copy of the test process, whose exit handlers and buffered
	// output belong to the parent.
	_exit(127);
}

/* Whether child ended within runTimeoutSeconds; one that did not is killed. */
static bool fixtureEndsInTime(pid_t child)
{
	// A pidfd becomes readable when its process ends, which lets poll wait with a time limit and
	// leaves the child to be reaped by waitpid.
	int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
	if (pidfd >= 0) {
		struct pollfd ended = {pidfd, POLLIN, 0};
		int n;
		while ((n = poll(&ended, 1, runTimeoutSeconds * 1000)) < 0 && errno == EINTR)
			;
		close(pidfd);
		// poll gives 0 only when the time ran out.
		if (n != 0)
			return true;
	} else {
		/* a kernel without pidfd_open: look every 10 ms */
		for (int waited = 0; waited < runTimeoutSeconds * 100; waited++) {
			// Zeroed because WNOHANG may succeed with nothing to report; si_pid then stays 0 and
			// the loop goes on. WNOWAIT leaves an ended child to be reaped, so that fixtureWait
			// can still get its status. If waitid itself fails, waiting longer is no use and
			// waitpid is left to report it.
			siginfo_t info = {};
			if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
			    info.si_pid == child)
				return true;
			usleep(10000);
		}
	}
	// Not reaped here: the waitpid in fixtureWait does that, for a killed child as for one that
	// ended.
	kill(child, SIGKILL);
	return false;
}

/* Waits for a child started for what; gives its exit status, or -1. */
static int fixtureWait(pid_t child, const std::string &what)
{
	int status = 0;
	// fork's result is passed in unchecked, so its failure is reported here, while errno still
	// holds the reason.
	if (child < 0) {
		ADD_FAILURE() << "cannot run " << what << ": " << strerror(errno);
		return -1;
	}
	if (!fixtureEndsInTime(child))
		ADD_FAILURE() << what << " still ran after " << runTimeoutSeconds << " s: killed";
	if (waitpid(child, &status, 0) != child) {
		ADD_FAILURE() << "cannot wait for " << what << ": " << strerror(errno);
		return -1;
	}
	// A child ended by a signal has no exit status and gives -1, and so does one killed for
	// running too long.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * Runs start in a child, with standard output and standard error caught
 * and standard input empty; start execs or ends the child.
 */
template <class Start> static RunResult fixtureRun(const std::string &what, Start start)
{
	RunResult result;
	// Files instead of pipes: a child with much to print cannot block on a full pipe while the
	// parent is waiting for it to end.
	char outName[] = "/tmp/mediadrop-out-XXXXXX";
	char errName[] = "/tmp/mediadrop-err-XXXXXX";
	int out = mkstemp(outName);
	int err = mkstemp(errName);
	if (out < 0 || err < 0) {
		ADD_FAILURE() << "mkstemp: " << strerror(errno);
		return result;
	}
	// Output still buffered at the fork would be in both processes and could be printed twice.
	fflush(nullptr);
	pid_t child = fork();
	if (child == 0) {
		dup2(out, STDOUT_FILENO);
		dup2(err, STDERR_FILENO);
		int in = open("/dev/null", O_RDONLY);
		dup2(in, STDIN_FILENO);
		// start must not return, or the child would go on as a second test process through the
		// code below.
		start();
	}
	result.status = fixtureWait(child, what);
	close(out);
	close(err);
	result.out = readFile(outName);
	result.err = readFile(errName);
	// The summary line is taken out of err, so tests see the other messages without it.
	result.summary = takeSummary(&result.err);
	unlink(outName);
	unlink(errName);
	return result;
}

// Cuts the summary line out of err and gives it without its newline: "warn\nmediadrop: summary:
// done\n" gives "mediadrop: summary: done" and leaves "warn\n". With no such line the result is
// empty. A misplaced one is a test failure, and err is then left as it was.
std::string takeSummary(std::string *err)
{
	static const char lead[] = "mediadrop: summary: ";
	size_t at = err->find(lead);
	if (at == std::string::npos)
		return "";
	size_t end = err->find('\n', at);
	bool lineStart = at == 0 || (*err)[at - 1] == '\n';
	// The lead must start a line, that line must end in the very last newline of the text, and the
	// lead must not occur a second time.
	if (!lineStart || end == std::string::npos || end + 1 != err->size() ||
	    err->find(lead, at + 1) != std::string::npos) {
		ADD_FAILURE() << "not one summary line, the last one:\n" << *err;
		return "";
	}
	std::string summary = err->substr(at, end - at);
	err->erase(at);
	return summary;
}

// The variables change in the child alone, so the test process keeps its environment. Unsetting
// comes first: a name in both lists ends up set.
RunResult runProgram(const std::vector<std::string> &argv,
		     const std::vector<std::string> &setVariables,
		     const std::vector<std::string> &unsetVariables)
{
	return fixtureRun(argv[0], [&] {
		for (const std::string &name : unsetVariables)
			unsetenv(name.c_str());
		for (const std::string &assignment : setVariables)
			putenv(strdup(assignment.c_str()));
		fixtureExec(argv);
	});
}

// Runs body in a copy of the test process, so what it changes in memory is lost at its end. Its
// result passes through an exit status, which keeps the low 8 bits: 256 would arrive as 0.
RunResult runInChild(int (*body)(const std::string &argument), const std::string &argument)
{
	return fixtureRun("a child for " + argument, [&] {
		int result = body(argument);
		// _exit does not flush stdio, so without this the text body printed could be missing from
		// the caught output.
		fflush(nullptr);
		_exit(result);
	});
}

// Returns at once with the child's process id, or -1 when fork failed. Nothing here waits for the
// child or limits its time; that is left to the caller.
int startProgram(const std::vector<std::string> &argv,
		 const std::vector<std::string> &setVariables)
{
	fflush(nullptr);
	pid_t child = fork();
	if (child == 0) {
		for (const std::string &assignment : setVariables)
			putenv(strdup(assignment.c_str()));
		int null = open("/dev/null", O_RDWR);
		dup2(null, STDIN_FILENO);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		fixtureExec(argv);
	}
	return (int)child;
}

/* Without root, a user namespace of our own may still allow a mount namespace. */
static bool fixtureOwnUserNamespace(void)
{
	// Read before unshare: in a new user namespace without a map, both calls give the overflow id
	// instead.
	uid_t uid = getuid();
	gid_t gid = getgid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return false;
	// The kernel refuses an unprivileged process's gid_map until setgroups is denied, so this must
	// come first.
	writeFile("/proc/self/setgroups", "deny");
	// One id is mapped: for user 1000 the line is "0 1000 1", which makes that user root inside
	// the namespace, as mounting requires.
	writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
	writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
	return true;
}

// Gives body's exit status, -1 when the child could not have its own mounts, or -2 when it could
// not be started or did not exit normally. Body must not return 77, which would be read as -1.
// Test failures recorded in the child are lost with it, so body has to report through its result.
int runWithOwnMounts(int (*body)(const std::string &folder), const std::string &folder)
{
	fflush(nullptr);
	pid_t child = fork();
	if (child == 0) {
		/* mounts made here stay in this process and go with it */
		if (unshare(CLONE_NEWNS) != 0 && !fixtureOwnUserNamespace())
			_exit(fixtureNoOwnMounts);
		// A new mount namespace may still share mount events with the old one. Making the whole
		// tree private stops mounts made here from spreading out.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			_exit(fixtureNoOwnMounts);
		_exit(body(folder));
	}
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -2;
	return WEXITSTATUS(status) == fixtureNoOwnMounts ? -1 : WEXITSTATUS(status);
}

/* A program of that name on the PATH or in the system's folders; empty when there is none. */
static std::string fixtureProgram(const char *name)
{
	const char *path = getenv("PATH");
	// The system folders come after the PATH, since an ordinary user's PATH often lacks the sbin
	// folders where mkfs.vfat and fsck.vfat live.
	std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
	for (size_t start = 0, end; start <= folders.size(); start = end + 1) {
		end = folders.find(':', start);
		if (end == std::string::npos)
			end = folders.size();
		std::string candidate = folders.substr(start, end - start) + "/" + name;
		// end > start skips empty entries, such as the one that an unset PATH leaves before the
		// first colon; they would otherwise name a file in the root folder.
		if (end > start && access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return "";
}

bool ipodVolumesOnFat(void)
{
	const char *filesystem = getenv("MEDIADROP_TEST_FILESYSTEM");
	return filesystem && strcmp(filesystem, "fat") == 0;
}

/* Whether a test skipped because this machine cannot mount FAT. */
static bool fixtureFatUnavailable = false;

/* Sparse, and above FAT32's least size with 4 KiB clusters, as Windows formats small volumes. */
static const off_t fixtureFatImageBytes = (off_t)512 << 20;

/*
 * This process's FAT mounts go in a mount namespace of its own, so the
 * discovery tests of other test processes never find their iPods, and
 * the fusefat processes that serve them become its children, to be
 * waited for once unmounted. Gives the reason when that is not allowed.
 */
static std::string fixturePrivateMounts(void)
{
	// The namespace is made once per process and its outcome kept, success as well as refusal. An
	// empty text means the mounts are private. The steps depend on their order: remounting as
	// private before unshare would change the mounts of the whole machine.
	static bool tried = false;
	static std::string whyNot;
	if (tried)
		return whyNot;
	tried = true;
	if (unshare(CLONE_NEWNS) != 0 && !fixtureOwnUserNamespace())
		whyNot = std::string("no mount namespace of our own: ") + strerror(errno);
	else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		whyNot = std::string("cannot make the mounts private: ") + strerror(errno);
	else if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		whyNot = std::string("cannot adopt the fusefat processes: ") + strerror(errno);
	return whyNot;
}

/* The child of this process that fusefat left serving image, or -1. */
static int fixtureFusefatProcess(const std::string &image)
{
	int found = -1;
	DIR *proc = opendir("/proc");
	while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
		// Names that are not numbers, such as "self", give 0 and are skipped.
		int pid = atoi(entry->d_name);
		if (pid <= 0)
			continue;
		std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
		size_t end = stat.rfind(')'); /* the command name may hold anything */
		int parent = 0;
		// After the closing bracket come the state and the parent: "812 (fusefat) S 640" gives
		// 640. A process that ended meanwhile reads as empty text and is skipped. The server
		// counts as a child because the process that started it has exited and this process adopts
		// orphans.
		if (end == std::string::npos || sscanf(stat.c_str() + end + 1, " %*c %d", &parent) != 1 ||
		    parent != (int)getpid())
			continue;
		std::string command = readFile("/proc/" + std::to_string(pid) + "/cmdline");
		// Arguments in cmdline end in zero bytes. As newlines they let the search match whole
		// arguments, so "a.img" is not found in "a.img.saved".
		std::replace(command.begin(), command.end(), '\0', '\n');
		if (command.find("fusefat\n") != std::string::npos &&
		    command.find("\n" + image + "\n") != std::string::npos)
			found = pid;
	}
	if (proc)
		closedir(proc);
	return found;
}

IpodVolume::IpodVolume(const std::string &where) : folder(where), saved(where + ".saved") {}

// Unmounts if a test left the volume mounted, which also checks the image a last time. A
// ScratchFolder that holds the volume must outlive it, or removeTree would run into a live mount.
IpodVolume::~IpodVolume()
{
	if (daemon >= 0)
		unmountImage();
}

// False has two meanings: with whyNot filled in, this machine lacks something and the test can
// skip; otherwise a test failure has been recorded.
bool IpodVolume::make(std::string *whyNot)
{
	const char *filesystem = getenv("MEDIADROP_TEST_FILESYSTEM");
	if (mkdir(folder.c_str(), 0755) != 0) {
		ADD_FAILURE() << "mkdir " << folder << ": " << strerror(errno);
		return false;
	}
	// With no file system asked for, image stays empty, and save and restore copy the folder
	// itself.
	if (!filesystem || !*filesystem)
		return true;
	if (!ipodVolumesOnFat()) {
		ADD_FAILURE() << "MEDIADROP_TEST_FILESYSTEM=" << filesystem << ": only fat is known";
		return false;
	}
	image = folder + ".img";
	std::string mkfs = fixtureProgram("mkfs.vfat");
	if (mkfs.empty() || fixtureProgram("fsck.vfat").empty()) {
		*whyNot = "FAT wanted, but there is no mkfs.vfat or fsck.vfat (Debian: apt-get "
			  "install dosfstools)";
		fixtureFatUnavailable = true;
		return false;
	}
	// O_EXCL refuses an image that is already there instead of formatting over it.
	int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0 || ftruncate(fd, fixtureFatImageBytes) != 0) {
		ADD_FAILURE() << "cannot make the image " << image << ": " << strerror(errno);
		if (fd >= 0)
			close(fd);
		return false;
	}
	close(fd);
	// -s 8 means 8 sectors of 512 bytes, a 4 KiB cluster. The 512 MiB image then has about 131000
	// clusters, above the 65525 that FAT32 needs.
	RunResult made = runProgram({mkfs, "-F", "32", "-s", "8", "-n", "IPOD", image});
	if (made.status != 0) {
		ADD_FAILURE() << "mkfs.vfat " << image << ": " << made.out << made.err;
		return false;
	}
	if (mountImage(whyNot))
		return true;
	// An empty whyNot means that mountImage recorded a failure, which must not be turned into a
	// skip.
	fixtureFatUnavailable = !whyNot->empty();
	return false;
}

bool IpodVolume::mountImage(std::string *whyNot)
{
	std::string fusefat = fixtureProgram("fusefat");
	if (fusefat.empty()) {
		*whyNot = "FAT wanted, but there is no fusefat (Debian: apt-get install fusefat)";
		return false;
	}
	// Opened just to learn whether it can be, and why not.
	int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fuse < 0) {
		*whyNot = std::string("FAT wanted, but /dev/fuse cannot be opened: ") + strerror(errno);
		return false;
	}
	close(fuse);
	*whyNot = fixturePrivateMounts();
	if (!whyNot->empty()) {
		*whyNot = "FAT wanted, but " + *whyNot;
		return false;
	}
	/* fusefat returns once the file system is mounted, its server left in the background */
	RunResult mounted = runProgram({fusefat, "-o", "rw+", image, folder});
	// A mounted folder is on another device than its parent. Equal device numbers mean that folder
	// is still the plain one, whatever status fusefat gave.
	struct stat inside, outside;
	if (mounted.status != 0 || stat(folder.c_str(), &inside) != 0 ||
	    stat((folder + "/..").c_str(), &outside) != 0 || inside.st_dev == outside.st_dev) {
		*whyNot = "FAT wanted, but fusefat did not mount " + image + " (status " +
			  std::to_string(mounted.status) + "): " + mounted.err;
		return false;
	}
	// Kept so that unmountImage can wait for the server to end. Without it nobody could tell when
	// the image is complete, so the mount is undone and daemon stays -1.
	daemon = fixtureFusefatProcess(image);
	if (daemon < 0) {
		ADD_FAILURE() << "fusefat mounted " << image << " but its process is not found";
		umount2(folder.c_str(), MNT_DETACH);
		return false;
	}
	return true;
}

// Needs a mounted volume. The order matters: unmount, wait for the server to end, then check the
// image, which is not complete before that.
bool IpodVolume::unmountImage()
{
	bool sound = true;
	if (umount2(folder.c_str(), 0) != 0) {
		ADD_FAILURE() << "cannot unmount " << folder << ": " << strerror(errno)
			      << "; its fusefat is stopped";
		kill(daemon, SIGKILL);
		umount2(folder.c_str(), MNT_DETACH);
		sound = false;
	}
	/* gone once every change is in the image */
	int status = 0;
	if (waitpid(daemon, &status, 0) != daemon || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		ADD_FAILURE() << "fusefat for " << image << " ended with status " << status;
	// Cleared as soon as the process is reaped, so the destructor does not unmount a second time.
	daemon = -1;
	// -n makes fsck.vfat report without repairing, so the check leaves the image as the test made
	// it.
	RunResult checked = runProgram({fixtureProgram("fsck.vfat"), "-n", image});
	if (checked.status != 0) {
		ADD_FAILURE() << "fsck.vfat finds " << image << " damaged:\n" << checked.out << checked.err;
		sound = false;
	}
	return sound;
}

bool IpodVolume::save()
{
	if (image.empty())
		return runProgram({"/bin/cp", "-a", folder, saved}).status == 0;
	std::string whyNot;
	// The image is copied while unmounted, and not at all if it was found damaged. It is mounted
	// again either way, so the test can go on with the volume.
	bool kept = unmountImage() &&
		    runProgram({"/bin/cp", "--sparse=always", image, saved}).status == 0;
	if (!mountImage(&whyNot))
		ADD_FAILURE() << whyNot;
	return kept && daemon >= 0;
}

bool IpodVolume::restore()
{
	// The folder must be gone first: cp would put the copy inside an existing one.
	if (image.empty())
		return removeTree(folder) &&
		       runProgram({"/bin/cp", "-a", saved, folder}).status == 0;
	std::string whyNot;
	// Unmounting also checks the state about to be thrown away, so damage done since save is still
	// reported.
	bool put = unmountImage() &&
		   runProgram({"/bin/cp", "--sparse=always", saved, image}).status == 0;
	if (!mountImage(&whyNot))
		ADD_FAILURE() << whyNot;
	return put && daemon >= 0;
}

RunResult runMediadrop(const std::string &argument, const std::string &mountpoint)
{
	return runProgram({MEDIADROP_BINARY, argument}, {"IPOD_MOUNTPOINT=" + mountpoint});
}

// libgpod leaves a missing text null, and a std::string must not be made from a null pointer.
static std::string fixtureText(const gchar *text)
{
	return text ? text : "";
}

// Copies what the tests look at into plain values, so state stays usable after the database is
// freed.
bool readIpod(const std::string &mountpoint, IpodState *state, std::string *error)
{
	*state = IpodState();
	GError *parseError = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint.c_str(), &parseError);
	if (!itdb) {
		*error = parseError ? parseError->message : "no reason";
		if (parseError)
			g_error_free(parseError);
		return false;
	}
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *t = static_cast<Itdb_Track *>(node->data);
		IpodTrack track;
		track.title = fixtureText(t->title);
		track.artist = fixtureText(t->artist);
		track.album = fixtureText(t->album);
		track.genre = fixtureText(t->genre);
		track.composer = fixtureText(t->composer);
		track.comment = fixtureText(t->comment);
		track.filetype = fixtureText(t->filetype);
		track.year = t->year;
		track.trackNumber = t->track_nr;
		track.trackCount = t->tracks;
		track.discNumber = t->cd_nr;
		track.discCount = t->cds;
		track.lengthMs = t->tracklen;
		track.bitrate = t->bitrate;
		track.samplerate = t->samplerate;
		track.size = t->size;
		// Gives a newly allocated path, or null when the file is not found on the iPod; track.file
		// is then empty.
		gchar *file = itdb_filename_on_ipod(t);
		track.file = fixtureText(file);
		g_free(file);
		state->tracks.push_back(track);
	}
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *p = static_cast<Itdb_Playlist *>(node->data);
		// The master playlist is the iPod's whole library. Its size is kept as a count, and it
		// stays out of the list of playlists.
		if (itdb_playlist_is_mpl(p)) {
			state->masterCount = (int)itdb_playlist_tracks_number(p);
			continue;
		}
		PlaylistOnIpod playlist;
		playlist.name = fixtureText(p->name);
		for (GList *member = p->members; member; member = member->next)
			playlist.titles.push_back(
				fixtureText(static_cast<Itdb_Track *>(member->data)->title));
		state->playlists.push_back(playlist);
	}
	itdb_free(itdb);
	return true;
}

// Reads until the end instead of asking for a size first, which suits files in /proc that report
// size 0. A file that cannot be opened gives empty text, without a failure.
std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
	fixtureMakeFolders(path);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
	// Flushed here because a full disk may show only when the buffer is written, and the stream's
	// destructor would not report it.
	if (!out.flush())
		ADD_FAILURE() << "cannot write " << path;
}

// Unlinking first gives the path a new file, whereas writeFile alone would overwrite the old one
// in place, and with it any hard link to it.
void replaceFile(const std::string &path, const std::string &bytes)
{
	if (unlink(path.c_str()) != 0)
		ADD_FAILURE() << "cannot remove " << path << ": " << strerror(errno);
	writeFile(path, bytes);
}

// A newline ends a line rather than starting another: "a\n" gives one line, "a\n\nb" gives "a", ""
// and "b".
std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> result;
	size_t start = 0;
	for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
		result.push_back(text.substr(start, end - start));
	if (start < text.size())
		result.push_back(text.substr(start));
	return result;
}

// Paths are compared as text, so ipod must be spelled as the mountpoint given to readIpod was.
void expectNoFileLeft(const std::string &ipod, const IpodState &state, const std::string &when)
{
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks)
		named.insert(track.file);
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/Music"))
		EXPECT_EQ(named.count(file), 1u) << when << file << " is named by no track";
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/iTunes")) {
		std::string name = file.substr(file.rfind('/') + 1);
		EXPECT_TRUE(name == "iTunesDB" || name == "iTunesDB.previous" || name == "mediadrop-lock" ||
			    name == "mediadrop-sources")
			<< when << file << " is left";
	}
}

// Gives full paths, sorted because readdir has no fixed order. A missing folder gives an empty
// list, and empty folders do not appear.
std::vector<std::string> filesBelow(const std::string &folder)
{
	std::vector<std::string> files;
	DIR *dir = opendir(folder.c_str());
	if (!dir)
		return files;
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name == "." || name == "..")
			continue;
		std::string path = folder + "/" + name;
		struct stat st;
		// lstat does not follow links, so a link to a folder is listed as a file and the walk
		// cannot loop.
		if (lstat(path.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			std::vector<std::string> below = filesBelow(path);
			files.insert(files.end(), below.begin(), below.end());
		} else {
			files.push_back(path);
		}
	}
	closedir(dir);
	std::sort(files.begin(), files.end());
	return files;
}

/*
 * A pending library of each test's own (XDG_DATA_HOME), made when it
 * starts and removed when it ends, so that no add one test keeps lands in
 * another, nor in the library of whoever runs the tests.
 */
class FixtureOwnLibrary : public testing::EmptyTestEventListener {
	std::string folder;
	void OnTestStart(const testing::TestInfo &) override
	{
		const char *tmp = getenv("TMPDIR");
		folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/mediadrop-data-XXXXXX";
		// Fills in the X's in place. Without a folder the run aborts, since going on would let the
		// tests write to the user's own library.
		if (!mkdtemp(&folder[0])) {
			perror("mkdtemp");
			abort();
		}
		// Set in this process, so programs started by the test inherit it.
		setenv("XDG_DATA_HOME", folder.c_str(), 1);
	}
	void OnTestEnd(const testing::TestInfo &) override
	{
		removeTree(folder);
		unsetenv("XDG_DATA_HOME");
	}
};

/*
 * GoogleTest's main, except that a run that skipped because this machine
 * cannot mount FAT, and had no failure, ends with 77: CTest then shows the
 * FAT runs as skipped instead of passed.
 */
int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	/* the runs reach no desktop's notifications; the tests that want them say where */
	setenv("DBUS_SESSION_BUS_ADDRESS", noBusAddress, 1);
	/* nor the adds its user's runs kept: each test has a library of its own */
	testing::UnitTest::GetInstance()->listeners().Append(new FixtureOwnLibrary);
	int result = RUN_ALL_TESTS();
	return result == 0 && fixtureFatUnavailable ? 77 : result;
}

// The track belongs to the database, which is freed on return, so check must not keep either
// pointer. Of several tracks with the title, the last is used.
void withTrack(const std::string &mountpoint, const std::string &title,
	       const std::function<void(Itdb_iTunesDB *, Itdb_Track *)> &check)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint.c_str(), &error);
	ASSERT_NE(itdb, nullptr) << (error ? error->message : "");
	Itdb_Track *found = nullptr;
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->title && title == track->title)
			found = track;
	}
	EXPECT_NE(found, nullptr) << title;
	if (found)
		check(itdb, found);
	itdb_free(itdb);
}

// The length is given because the bytes include zeros, at the first of which a plain C string
// would end.
const std::string redPng(
	"\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00"
	"\x00\x08\x08\x02\x00\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
	"\x38\x21\x27\x87\x15\x31\x0c\x2d\x09\x00\x90\xbf\x41\x01\xb2\x9f\x3e\x22\x00\x00\x00\x00"
	"\x49\x45\x4e\x44\xae\x42\x60\x82",
	74);

/* An image of GdkPixbuf's making, in a type it writes ("jpeg", "png"). */
std::string makeImage(const char *type, int width, int height)
{
	GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
	// The colour is red, green, blue, alpha from the high byte down; the alpha is ignored in an
	// image without an alpha channel.
	gdk_pixbuf_fill(pixbuf, 0x3366ccff);
	gchar *bytes = nullptr;
	gsize length = 0;
	EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, type, nullptr, nullptr));
	std::string image(bytes, length);
	g_free(bytes);
	g_object_unref(pixbuf);
	return image;
}

// The CRC-32 that PNG uses, one bit at a time. 0u - (crc & 1) is all ones when the low bit is set
// and 0 otherwise, so the polynomial is applied only for a set bit.
static uint32_t crc32Of(const std::string &bytes)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (unsigned char byte : bytes) {
		crc ^= byte;
		for (int bit = 0; bit < 8; bit++)
			crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

// PNG stores its numbers with the high byte first: 13 becomes 0, 0, 0, 13.
static std::string bigEndian32(uint32_t value)
{
	return {(char)(value >> 24), (char)(value >> 16), (char)(value >> 8), (char)value};
}

/* A PNG whose header declares width x height, in 200 bytes: no pixel data to speak of. */
std::string declaredPng(uint32_t width, uint32_t height)
{
	// The length 5 keeps the zeros in the literal. They follow depth 8 and colour type 2, which is
	// RGB; with two 4-byte sizes the header data is 13 bytes. The CRC covers the chunk's type and
	// data, not its length.
	std::string header = "IHDR" + bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\0\0\0", 5);
	std::string png = "\x89PNG\r\n\x1A\n" + bigEndian32(13) + header + bigEndian32(crc32Of(header));
	// png holds 33 bytes here, and 12 go to the chunk's length, type and CRC, so 155 zeros bring
	// the total to 200. The length written below leaves out the 4 bytes of "IDAT".
	std::string data = "IDAT" + std::string(200 - png.size() - 12, '\0');
	png += bigEndian32((uint32_t)data.size() - 4) + data + bigEndian32(crc32Of(data));
	return png;
}
