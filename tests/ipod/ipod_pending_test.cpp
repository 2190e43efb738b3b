/*
 * The pending library on its own: an add kept and read back, its files
 * held by link, clone or path, taken once, removed whole; and what a user
 * or a killed run may leave in it.
 */
#include "ipod/ipod_pending.h"
#include "ipod_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* A library at folder/library, opened (and made). */
struct OpenLibrary {
	// Opened by the constructor and closed by the destructor. Locals are destroyed in reverse
	// order, so a test declares its ScratchFolder first and the library is closed before the
	// scratch folder is destroyed.
	IpodPendingLibrary library;
	explicit OpenLibrary(const std::string &folder)
	{
		std::string why;
		// An ASSERT_ macro returns from its function, which a constructor does not allow, so a
		// failed open is only recorded and the test runs on.
		EXPECT_EQ(ipodPendingOpen(folder + "/library", true, &library, &why), ipodPendingOpened) << why;
	}
	~OpenLibrary() { ipodPendingClose(&library); }
};

/* The files as the walk gives them to be kept: each a regular file on its folder's device, not looked at. */
std::vector<IpodPendingSource> sourcesOf(const std::vector<std::string> &paths)
{
	std::vector<IpodPendingSource> sources;
	for (const std::string &path : paths) {
		// The stat starts zeroed and only its type and device are set below. Size and time stay 0,
		// so the right ones that the tests read back from an add cannot have come from here.
		IpodPendingSource source{path, {}, false, false};
		struct stat folder;
		// The part before the last slash is the folder: "/x/music/a.mp3" gives "/x/music". Each
		// path needs a slash, and its folder has to exist for the device to be known.
		EXPECT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0) << path;
		source.found.st_mode = S_IFREG;
		source.found.st_dev = folder.st_dev;
		sources.push_back(source);
	}
	return sources;
}

// Keeps paths as one add and returns it, with kept saying how each file was held. The return value
// rules out ASSERT_, so after a failed keep the caller still gets whatever made holds, with the
// failure recorded.
IpodPendingAdd keep(IpodPendingLibrary *library, const std::string &root,
		    const std::vector<std::string> &paths, IpodPendingKept *kept,
		    const std::string &playlist = "Live", const std::string &mountpoint = "")
{
	IpodPendingAdd made;
	std::string why;
	EXPECT_TRUE(ipodPendingKeep(library, playlist, root, mountpoint, sourcesOf(paths), &made, kept, &why))
		<< why;
	return made;
}

// Paths relative to folder, which must be given without a slash at its end: the one character
// skipped after it is the separator. Only what filesBelow reports appears, so an empty folder goes
// unnoticed here.
std::vector<std::string> namesIn(const std::string &folder)
{
	std::vector<std::string> names;
	for (const std::string &path : filesBelow(folder))
		names.push_back(path.substr(folder.size() + 1));
	return names;
}

int64_t modifiedNs(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	// The seconds are widened to 64 bits before they are multiplied, as the product would not fit
	// a 32-bit time. 5 s and 7 ns give 5000000007.
	return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

TEST(PendingFolder, FollowsTheXdgRules)
{
	// Copied into strings at once, because the pointer getenv returns may no longer hold the old
	// value after setenv. An unset variable and an empty one both become "" here.
	std::string saveData = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
	std::string saveHome = getenv("HOME") ? getenv("HOME") : "";
	std::string folder, why;
	setenv("XDG_DATA_HOME", "/data/home", 1);
	ASSERT_TRUE(ipodPendingFolder(&folder, &why));
	EXPECT_EQ(folder, "/data/home/mediadrop");
	/* a relative one is ignored */
	setenv("XDG_DATA_HOME", "data", 1);
	// With the relative folder passed over, HOME decides, and .local/share is put below it. The
	// same answer is expected further down, where XDG_DATA_HOME is not set at all.
	setenv("HOME", "/home/ann", 1);
	ASSERT_TRUE(ipodPendingFolder(&folder, &why));
	EXPECT_EQ(folder, "/home/ann/.local/share/mediadrop");
	unsetenv("XDG_DATA_HOME");
	ASSERT_TRUE(ipodPendingFolder(&folder, &why));
	EXPECT_EQ(folder, "/home/ann/.local/share/mediadrop");
	// The environment belongs to the whole process, so later tests would see these values. An
	// empty saved value is put back as unset.
	saveData.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", saveData.c_str(), 1);
	saveHome.empty() ? unsetenv("HOME") : setenv("HOME", saveHome.c_str(), 1);
}

TEST(PendingKeep, KeepsTheAddByLinkAndReadsItBack)
{
	ScratchFolder scratch;
	/* names a line-based file must keep whole */
	std::string root = scratch.path("Downloads/Live \\ Tab\there");
	// These names hold a backslash, a tab, a newline and the byte 1. The escape \x01 ends at the
	// 'o', which is no hex digit; a name going on with a letter from a to f would be swallowed
	// into the number.
	std::vector<std::string> paths = {root + "/CD1/01 Intro.mp3", root + "/CD1/02\nNew line.mp3",
					  root + "/CD2/01 \x01odd.m4a"};
	for (size_t i = 0; i < paths.size(); i++) {
		// The single quotes keep the shell from touching the backslash, the tab and the spaces. It
		// works as long as no folder in the list has a single quote in its name.
		ASSERT_EQ(system(("mkdir -p '" + paths[i].substr(0, paths[i].rfind('/')) + "'").c_str()), 0);
		writeFile(paths[i], "bytes of " + std::to_string(i));
	}
	OpenLibrary open(scratch.path());
	IpodPendingKept kept;
	IpodPendingAdd made = keep(&open.library, root, paths, &kept, "Live \\ Tab\there", "/media/ipod/");
	EXPECT_EQ(kept.linked, 3u);
	EXPECT_TRUE(kept.skipped.empty());
	// Given with a slash at its end and kept without it, so "/media/ipod/" and "/media/ipod" come
	// to the same mountpoint in the add.
	EXPECT_EQ(made.mountpoint, "/media/ipod");

	std::vector<IpodPendingProblem> problems;
	// The listing reads the add from the library again, so the checks below compare what was
	// written there with what the keep returned and with the originals.
	std::vector<IpodPendingAdd> adds = ipodPendingList(&open.library, &problems);
	for (const IpodPendingProblem &problem : problems)
		ADD_FAILURE() << problem.entry << ": " << problem.reason;
	ASSERT_EQ(adds.size(), 1u);
	const IpodPendingAdd &add = adds[0];
	EXPECT_EQ(add.entry, made.entry);
	EXPECT_EQ(add.id, made.id);
	EXPECT_EQ(add.madeNs, made.madeNs);
	EXPECT_EQ(add.playlist, "Live \\ Tab\there");
	EXPECT_EQ(add.root, root);
	EXPECT_EQ(add.mountpoint, "/media/ipod");
	// 0 stands for an add that no iPod has claimed; a claim puts the iPod's number here.
	EXPECT_EQ(add.ipod, 0u);
	ASSERT_EQ(add.files.size(), 3u);
	for (size_t i = 0; i < paths.size(); i++) {
		const IpodPendingFile &file = add.files[i];
		EXPECT_EQ(file.hold, ipodHeldByLink);
		EXPECT_EQ(ipodPendingOriginalPath(add, file), paths[i]);
		std::string held = ipodPendingFilePath(open.library, add, file);
		EXPECT_EQ(held.compare(0, open.library.folder.size(), open.library.folder), 0) << held;
		struct stat original, holding;
		ASSERT_EQ(stat(paths[i].c_str(), &original), 0);
		ASSERT_EQ(stat(held.c_str(), &holding), 0) << held;
		// The same inode shows a hard link. Comparing the bytes would not do, since a copy would
		// pass as well.
		EXPECT_EQ(original.st_ino, holding.st_ino);
		EXPECT_EQ(file.size, (uint64_t)original.st_size);
		EXPECT_EQ(file.modifiedNs, modifiedNs(paths[i]));
	}
	/* a user lists it by name: one folder, its playlist in it, nothing hidden left */
	std::vector<std::string> names = namesIn(open.library.folder);
	// The names are relative to the library, so their first character is that of an entry at its
	// top. A hidden file deeper down would not be counted.
	EXPECT_EQ(std::count_if(names.begin(), names.end(),
				[](const std::string &name) { return name[0] == '.'; }),
		  0);
	EXPECT_NE(add.entry.find("_Live"), std::string::npos) << add.entry;

	/* the download client deletes the originals: what is held stays */
	for (const std::string &path : paths)
		unlink(path.c_str());
	adds = ipodPendingList(&open.library, &problems);
	ASSERT_EQ(adds.size(), 1u);
	// The second file is the one with a newline in its name, so this also shows that its path
	// survived being written and read. The bytes are still there because the library's link keeps
	// the inode alive.
	EXPECT_EQ(readFile(ipodPendingFilePath(open.library, adds[0], adds[0].files[1])), "bytes of 1");
}

/*
 * An add of many files holds them spread over folders below files/, each
 * in the one its path names, and is read, found and removed whole so.
 */
TEST(PendingKeep, SpreadsTheLinksOfManyFilesOverFolders)
{
	ScratchFolder scratch;
	std::string root = scratch.path("Downloads");
	std::vector<std::string> paths;
	// Three files directly below the root and three in two folders, so that both kinds of path are
	// spread.
	for (const char *name : {"a.mp3", "b.mp3", "c.mp3", "CD1/01 d.mp3", "CD1/02 e.mp3", "CD2/f.m4a"}) {
		paths.push_back(root + "/" + name);
		ASSERT_EQ(system(("mkdir -p '" + paths.back().substr(0, paths.back().rfind('/')) + "'").c_str()), 0);
		writeFile(paths.back(), std::string("bytes of ") + name);
	}
	writeFile(scratch.path("Few/a.mp3"), "a few");
	OpenLibrary open(scratch.path());
	size_t saved = ipodPendingSpreadFrom;
	// The threshold is lowered to 6 for this test: the add of six files reaches it and is spread,
	// the add of one file does not and keeps a spread of 1.
	ipodPendingSpreadFrom = paths.size();
	IpodPendingKept kept, keptFew;
	IpodPendingAdd made = keep(&open.library, root, paths, &kept);
	IpodPendingAdd few = keep(&open.library, scratch.path("Few"), {scratch.path("Few/a.mp3")}, &keptFew);
	// The threshold is a global, so it is put back right after the two keeps, before an ASSERT_
	// below can leave the test early.
	ipodPendingSpreadFrom = saved;
	EXPECT_EQ(kept.linked, paths.size());
	EXPECT_EQ(few.spread, 1u);

	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&open.library, &problems);
	EXPECT_TRUE(problems.empty());
	ASSERT_EQ(adds.size(), 2u);
	// The test does not rely on the order of the listing and picks the add by its entry.
	const IpodPendingAdd &add = adds[0].entry == made.entry ? adds[0] : adds[1];
	EXPECT_EQ(add.spread, 2u);
	std::string files = open.library.folder + "/" + add.entry + "/files/";
	ASSERT_EQ(add.files.size(), paths.size());
	for (size_t i = 0; i < paths.size(); i++) {
		std::string held = ipodPendingFilePath(open.library, add, add.files[i]);
		std::string relative = paths[i].substr(root.size() + 1);
		// Which of the two folders a file goes to is left open; only the path below it is fixed.
		// "CD1/01 d.mp3" may be held as files/0/CD1/01 d.mp3 or as files/1/CD1/01 d.mp3.
		EXPECT_TRUE(held == files + "0/" + relative || held == files + "1/" + relative) << held;
		struct stat original, holding;
		ASSERT_EQ(stat(paths[i].c_str(), &original), 0);
		ASSERT_EQ(stat(held.c_str(), &holding), 0) << held;
		EXPECT_EQ(original.st_ino, holding.st_ino) << held;
		/* the link's stat, made beside it, is what the add holds the file to */
		EXPECT_EQ(add.files[i].size, (uint64_t)original.st_size) << held;
		EXPECT_EQ(add.files[i].modifiedNs, modifiedNs(paths[i])) << held;
		EXPECT_EQ(ipodPendingOriginalPath(add, add.files[i]), paths[i]);
	}
	/* nothing held outside the folders it is spread over */
	for (const std::string &name : namesIn(open.library.folder + "/" + add.entry))
		EXPECT_TRUE(name == "add" || name.compare(0, 8, "files/0/") == 0 || name.compare(0, 8, "files/1/") == 0)
			<< name;

	/* both go, spread or not, with every link they held */
	std::vector<std::string> whyNot;
	ipodPendingRemoveAll(&open.library, adds, &whyNot);
	// One answer for each add, in the order given, and an empty one means that the add was
	// removed.
	ASSERT_EQ(whyNot.size(), 2u);
	EXPECT_EQ(whyNot[0], "");
	EXPECT_EQ(whyNot[1], "");
	EXPECT_EQ(namesIn(open.library.folder), std::vector<std::string>{});
	paths.push_back(scratch.path("Few/a.mp3"));
	for (const std::string &path : paths) {
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
		// Back to one link: the original itself. A count of 2 would mean that a link of the
		// library was left behind somewhere, even where namesIn does not look.
		EXPECT_EQ(st.st_nlink, 1u) << path;
	}
}

/*
 * Keeps folder/music/a.mp3 as where no link can be made (another btrfs
 * subvolume, say), changes the original in place after, and writes what
 * came of it to folder/clone.result.
 */
static int cloneBody(const std::string &folder)
{
	// Failures are told by number, as this may run under runWithOwnMounts, which hands back only a
	// result: 30 for the folder, 31 for the open, 32 for the keep, 33 for the later change. 20 and
	// 21 are left to btrfsCloneBody.
	std::string song = folder + "/music/a.mp3";
	if (mkdir((folder + "/music").c_str(), 0755) != 0 && errno != EEXIST)
		return 30;
	writeFile(song, "song bytes");
	// Without this the file would be held by a hard link, as it lies on the library's own file
	// system, and the clone would never be tried. The switch is a global and is put back right
	// after the keep.
	ipodPendingLinks = false;
	IpodPendingLibrary library;
	std::string why;
	if (ipodPendingOpen(folder + "/library", true, &library, &why) != ipodPendingOpened)
		return 31;
	IpodPendingSource source{song, {}, false};
	stat(song.c_str(), &source.found);
	IpodPendingAdd add;
	IpodPendingKept kept;
	bool keeps = ipodPendingKeep(&library, "music", folder + "/music", "", {source}, &add, &kept, &why);
	ipodPendingLinks = true;
	if (!keeps || add.files.size() != 1)
		return 32;
	std::string held = ipodPendingFilePath(library, add, add.files[0]);
	struct stat original, clone;
	stat(song.c_str(), &original);
	stat(held.c_str(), &clone);
	// Built before the original is changed: the number cloned, how the add says the file is held,
	// the held bytes and whether the inodes differ. The bytes after the change are added at the
	// end.
	std::string result = std::to_string(kept.cloned) + " " +
			     (add.files[0].hold == ipodHeldByClone ? "clone" : "not") +
			     " " + readFile(held) + " " + (original.st_ino != clone.st_ino ? "apart" : "same");
	// O_TRUNC empties the file in place and keeps its inode. Through a hard link the held file
	// would now read "other"; a clone still reads "song bytes".
	int fd = open(song.c_str(), O_WRONLY | O_TRUNC);
	if (fd < 0 || write(fd, "other", 5) != 5)
		return 33;
	close(fd);
	writeFile(folder + "/clone.result", result + " " + readFile(held));
	ipodPendingClose(&library);
	return 0;
}

static const char *cloneMkfs(void)
{
	// Looked for by full path, so it is found even where PATH leaves out the sbin folders. Null
	// when none of the three can be run, which the test checks before it gets to btrfsCloneBody.
	for (const char *path : {"/usr/sbin/mkfs.btrfs", "/sbin/mkfs.btrfs", "/usr/bin/mkfs.btrfs"})
		if (access(path, X_OK) == 0)
			return path;
	return nullptr;
}

/* The same on a btrfs image of its own, mounted in a mount namespace of the test's own. */
static int btrfsCloneBody(const std::string &folder)
{
	std::string image = folder + "/btrfs.img", fs = folder + "/fs";
	if (truncate(image.c_str(), 0) != 0 && errno != ENOENT)
		return 20;
	int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
	// 128 << 20 is 134217728 bytes, or 128 MiB. ftruncate only sets the length, so the image takes
	// up room only as blocks are written to it.
	if (fd < 0 || ftruncate(fd, 128 << 20) != 0)
		return 20;
	close(fd);
	if (runProgram({cloneMkfs(), "-q", image}).status != 0)
		return 20;
	mkdir(fs.c_str(), 0755);
	// A number apart from 20: a machine that cannot mount the image skips the test, while a
	// failure to make the image fails it.
	if (runProgram({"/bin/mount", "-o", "loop", image, fs}).status != 0)
		return 21;
	int result = cloneBody(fs);
	// The result lies inside the mounted image and is out of reach once that is unmounted, so it
	// is copied to the scratch folder first.
	if (result == 0)
		writeFile(folder + "/clone.result", readFile(fs + "/clone.result"));
	// MNT_DETACH takes the mount out of the tree at once, even if something in it is still open.
	umount2(fs.c_str(), MNT_DETACH);
	return result;
}

TEST(PendingKeep, KeepsAFileByCloneWhereTheFileSystemClones)
{
	ScratchFolder scratch;
	writeFile(scratch.path("probe.a"), "probe");
	int in = ::open(scratch.path("probe.a").c_str(), O_RDONLY);
	int out = ::open(scratch.path("probe.b").c_str(), O_WRONLY | O_CREAT, 0600);
	// The sure way to know is to try: both probes lie in the scratch folder, since a clone cannot
	// cross file systems.
	bool clones = ioctl(out, FICLONE, in) == 0;
	// Saved before the two closes, which may change errno; the skip message names this error.
	int error = errno;
	close(in);
	close(out);
	if (clones) {
		ASSERT_EQ(cloneBody(scratch.path()), 0);
	} else {
		if (!cloneMkfs())
			GTEST_SKIP() << "the temporary folder's file system does not clone files (FICLONE: "
				     << strerror(error) << "), and there is no mkfs.btrfs for one that does "
				     << "(Debian: apt-get install btrfs-progs)";
		int result = runWithOwnMounts(btrfsCloneBody, scratch.path());
		// -1 means that no mount namespace could be had, 21 that the image could not be mounted.
		// Both say something about the machine and not about the library, so the test is skipped;
		// other numbers fail it.
		if (result == -1 || result == 21)
			GTEST_SKIP() << "the temporary folder's file system does not clone files, and this "
				     << "machine mounts no btrfs image for the test (no mount namespace, or "
				     << "no loop device)";
		ASSERT_EQ(result, 0);
	}
	/* held apart from the original, which changed after */
	EXPECT_EQ(readFile(scratch.path("clone.result")), "1 clone song bytes apart song bytes");
}

/* In a mount namespace of its own: the library on a tmpfs, the files elsewhere. */
static int byPathBody(const std::string &folder)
{
	// The tmpfs is a file system of its own, so a file in music can be neither linked nor cloned
	// into it and is held by its path. Its 4 MiB also keep the filling below short.
	if (mount("tmpfs", (folder + "/library").c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
		return 10;
	IpodPendingLibrary library;
	std::string why;
	if (ipodPendingOpen(folder + "/library/mediadrop", true, &library, &why) != ipodPendingOpened)
		return 11;
	std::string song = folder + "/music/Song.mp3";
	IpodPendingSource source{song, {}, false};
	stat(song.c_str(), &source.found);
	IpodPendingAdd made;
	IpodPendingKept kept;
	if (!ipodPendingKeep(&library, "music", folder + "/music", "", {source}, &made, &kept, &why))
		return 12;
	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&library, &problems);
	// Four parts: files held by path, adds listed, where the file is to be read and its size. For
	// the ten bytes of "song bytes" that is "1 1", the path of the original, then 10.
	writeFile(folder + "/result",
		  std::to_string(kept.byPath) + " " + std::to_string(adds.size()) + " " +
			  (adds.size() == 1 ? ipodPendingFilePath(library, adds[0], adds[0].files[0]) : "") +
			  " " + (adds.size() == 1 ? std::to_string(adds[0].files[0].size) : ""));

	/* a full disk: the add is not kept, and nothing of it stays */
	int filler = open((folder + "/library/filler").c_str(), O_WRONLY | O_CREAT, 0600);
	std::string block(64 << 10, 'x');
	// A write that fits only partly still returns more than 0, so the loop ends only when nothing
	// more can be written. With 4 MiB in all, 64 blocks of 64 KiB are the most it can take.
	while (write(filler, block.data(), block.size()) > 0)
		;
	close(filler);
	if (ipodPendingKeep(&library, "music", folder + "/music", "", {source}, &made, &kept, &why))
		return 13;
	writeFile(folder + "/full", why);
	// The filler lies beside the library's folder and not in it, so it never counts as an entry.
	// Removing it gives the listing a file system with room again.
	unlink((folder + "/library/filler").c_str());
	std::vector<std::string> names = filesBelow(folder + "/library/mediadrop");
	size_t entries = ipodPendingList(&library, &problems).size();
	// Files and entries are counted apart: a leftover of the failed keep that the listing passes
	// over would still show among the files.
	writeFile(folder + "/after-full", std::to_string(names.size()) + " " + std::to_string(entries));
	ipodPendingClose(&library);
	return 0;
}

TEST(PendingKeep, KeepsAFileOnAnotherFileSystemByItsPath)
{
	ScratchFolder scratch;
	writeFile(scratch.path("music/Song.mp3"), "song bytes");
	// The folder has to be there first, as the body mounts its tmpfs on it.
	ASSERT_EQ(mkdir(scratch.path("library").c_str(), 0700), 0);
	int result = runWithOwnMounts(byPathBody, scratch.path());
	if (result == -1)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	ASSERT_EQ(result, 0);
	EXPECT_EQ(readFile(scratch.path("result")),
		  "1 1 " + scratch.path("music/Song.mp3") + " " + std::to_string(strlen("song bytes")));
	std::string full = readFile(scratch.path("full"));
	EXPECT_NE(full.find("No space left"), std::string::npos) << full;
	/* the one kept before: its folder's file "add" alone, nothing half-written */
	EXPECT_EQ(readFile(scratch.path("after-full")), "1 1");
}

/* A file of the add that is not as the library writes it, and why it is refused. */
struct BadEntry {
	const char *name;
	// Gets the full path of the add's folder and damages what is in it, or the folder itself.
	std::function<void(const std::string &entry)> spoil;
	const char *reason;
};

TEST(PendingList, SetsAsideWhatCannotBeReadAndKeepsTheRest)
{
	ScratchFolder scratch;
	writeFile(scratch.path("music/a.mp3"), "a");
	OpenLibrary open(scratch.path());
	// Replaces the first match only. The file is made anew and set to 0600, so that the changed
	// text is what gets it refused and not a mode left by the umask. An ASSERT_ in here leaves
	// only the lambda.
	auto replace = [](const std::string &entry, const std::string &from, const std::string &to) {
		std::string text = readFile(entry + "/add");
		size_t at = text.find(from);
		ASSERT_NE(at, std::string::npos) << from;
		text.replace(at, from.size(), to);
		unlink((entry + "/add").c_str());
		writeFile(entry + "/add", text);
		chmod((entry + "/add").c_str(), 0600);
	};
	// Each case spoils an add of its own that was sound before. Such an add holds one file, so its
	// last line says 1, and the 2 of the count case contradicts it.
	std::vector<BadEntry> bad = {
		{"garbled", [&](const std::string &e) { replace(e, "mediadrop pending add 1", "\x89PNG"); },
		 "does not begin with"},
		{"bad id", [&](const std::string &e) { replace(e, "id\t", "id\tzz"); }, "id is not as it should be"},
		{"unknown key", [&](const std::string &e) { replace(e, "end\t", "colour\tred\nend\t"); },
		 "colour is not known"},
		{"cut", [&](const std::string &e) {
			 std::string text = readFile(e + "/add");
			 replace(e, text, text.substr(0, text.size() / 2));
		 },
		 "cut short"},
		{"no end", [&](const std::string &e) {
			 std::string text = readFile(e + "/add");
			 // rfind takes the last "end", so only the closing line goes. What is left consists of
			 // whole lines and is still refused, since nothing shows that it is complete.
			 replace(e, text.substr(text.rfind("end\t")), "");
		 },
		 "cut short"},
		{"count", [&](const std::string &e) { replace(e, "end\t1", "end\t2"); }, "its end says 2"},
		{"spread over one", [&](const std::string &e) { replace(e, "end\t", "spread\t1\nend\t"); },
		 "spread is not as it should be"},
		{"spread too far", [&](const std::string &e) { replace(e, "end\t", "spread\t65\nend\t"); },
		 "spread is not as it should be"},
		{"outside", [&](const std::string &e) { replace(e, "\ta.mp3", "\t../../etc/passwd"); },
		 "file is not as it should be"},
		{"oversized", [&](const std::string &e) {
			 // One byte over the limit. truncate lengthens the file with zeros, so the size alone
			 // has to be enough to refuse it.
			 ASSERT_EQ(truncate((e + "/add").c_str(), ipodPendingMostBytes + 1), 0);
		 },
		 "larger than"},
		{"others may write", [&](const std::string &e) { chmod((e + "/add").c_str(), 0666); },
		 "others may write it"},
		{"a link", [&](const std::string &e) {
			 rename((e + "/add").c_str(), (e + "/real").c_str());
			 // The link leads to the unchanged file beside it, so only its being a link can be the
			 // reason.
			 ASSERT_EQ(symlink("real", (e + "/add").c_str()), 0);
		 },
		 "is a link"},
		{"garbled claim", [&](const std::string &e) {
			 writeFile(e + "/claim", "mediadrop pending claim 1\nipod\tzz\n");
			 // Set to 0600 so that the claim is refused for its text, in which zz is no number.
			 // The next case turns this round: a well-formed claim with mode 0622, which group and
			 // others may write.
			 chmod((e + "/claim").c_str(), 0600);
		 },
		 "its file claim is not as it should be"},
		{"claim of others", [&](const std::string &e) {
			 writeFile(e + "/claim", "mediadrop pending claim 1\nipod\t0000000000001111\n");
			 chmod((e + "/claim").c_str(), 0622);
		 },
		 "its file claim: others may write it"},
		{"not a folder", [&](const std::string &e) {
			 removeTree(e);
			 writeFile(e, "a file");
		 },
		 "not a folder"},
	};
	// Only root can give a folder to another user, so this case is left out for everyone else.
	if (geteuid() == 0)
		bad.push_back({"wrongly owned", [&](const std::string &e) { ASSERT_EQ(chown(e.c_str(), 4242, 4242), 0); },
			       "belongs to another user (uid 4242)"});
	IpodPendingKept kept;
	std::vector<std::string> spoiled;
	for (size_t i = 0; i < bad.size(); i++) {
		// The playlist is named after the case. spoiled[i] keeps the entry of bad[i], by which the
		// two are matched below.
		IpodPendingAdd made = keep(&open.library, scratch.path("music"), {scratch.path("music/a.mp3")},
					   &kept, bad[i].name);
		spoiled.push_back(made.entry);
		bad[i].spoil(open.library.folder + "/" + made.entry);
	}
	IpodPendingAdd good =
		keep(&open.library, scratch.path("music"), {scratch.path("music/a.mp3")}, &kept, "good");

	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&open.library, &problems);
	ASSERT_EQ(adds.size(), 1u);
	EXPECT_EQ(adds[0].entry, good.entry);
	ASSERT_EQ(problems.size(), bad.size());
	for (size_t i = 0; i < bad.size(); i++) {
		// Found by entry, because the order in which problems are reported is not relied on.
		auto problem = std::find_if(problems.begin(), problems.end(),
					    [&](const IpodPendingProblem &p) { return p.entry == spoiled[i]; });
		ASSERT_NE(problem, problems.end()) << bad[i].name;
		EXPECT_NE(problem->reason.find(bad[i].reason), std::string::npos)
			<< bad[i].name << ": " << problem->reason;
		/* set aside under its name, never removed */
		EXPECT_EQ(problem->setAsideAs, spoiled[i] + ".unreadable") << bad[i].name;
		struct stat st;
		EXPECT_EQ(lstat((open.library.folder + "/" + problem->setAsideAs).c_str(), &st), 0) << bad[i].name;
	}
	/* once set aside, it is not read again */
	problems.clear();
	// An entry renamed to .unreadable is passed over without a word, so each problem is reported
	// by one listing only.
	adds = ipodPendingList(&open.library, &problems);
	EXPECT_EQ(adds.size(), 1u);
	EXPECT_TRUE(problems.empty());
}

TEST(PendingOpen, RefusesALibraryOthersMayWrite)
{
	ScratchFolder scratch;
	std::string folder = scratch.path("library");
	ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
	// mkdir takes the umask off its mode: 0777 under a umask of 022 would become 0755. chmod sets
	// the mode as it is written.
	ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
	IpodPendingLibrary library;
	std::string why;
	EXPECT_EQ(ipodPendingOpen(folder, false, &library, &why), ipodPendingRefused);
	EXPECT_NE(why.find("others may write it (mode 0777)"), std::string::npos) << why;
	// Leave to make the folder changes nothing for one that exists: it is refused just the same.
	EXPECT_EQ(ipodPendingOpen(folder, true, &library, &why), ipodPendingRefused);
	if (geteuid() == 0) {
		// Back to 0700 first, so that the owner is the only reason left to refuse it.
		ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
		ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
		EXPECT_EQ(ipodPendingOpen(folder, false, &library, &why), ipodPendingRefused);
		EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
	}
	// A folder that is not there is no refusal: without leave to make it, the answer is that there
	// is no library.
	EXPECT_EQ(ipodPendingOpen(scratch.path("none"), false, &library, &why), ipodPendingNone);
}

TEST(PendingClaim, OneIpodTakesAnAddAndItGoesWhole)
{
	ScratchFolder scratch;
	writeFile(scratch.path("music/a.mp3"), "a");
	OpenLibrary open(scratch.path());
	IpodPendingKept kept;
	IpodPendingAdd add = keep(&open.library, scratch.path("music"), {scratch.path("music/a.mp3")}, &kept);
	std::string why;
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x1111, &why), ipodPendingClaimed) << why;
	EXPECT_EQ(add.ipod, 0x1111u);
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x2222, &why), ipodPendingElsewhere);
	// The iPod that holds the claim may ask again and gets the same answer, so a claim can be
	// repeated.
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x1111, &why), ipodPendingClaimed) << why;
	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&open.library, &problems);
	ASSERT_EQ(adds.size(), 1u);
	EXPECT_EQ(adds[0].ipod, 0x1111u);
	/* the claim is a file of its own, which the add's file does not change for */
	std::string entry = open.library.folder + "/" + add.entry;
	// The number is written as sixteen hex digits, so 0x1111 is padded with twelve zeros.
	EXPECT_EQ(readFile(entry + "/claim"), "mediadrop pending claim 1\nipod\t0000000000001111\n");
	EXPECT_EQ(readFile(entry + "/add").find("\nipod\t"), std::string::npos);
	/* removed by hand, any iPod takes the add again */
	ASSERT_EQ(unlink((entry + "/claim").c_str()), 0);
	// add still carries 0x1111 from the claim before, and yet another iPod gets it: what is in the
	// entry's files decides, not what the caller's struct says.
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x2222, &why), ipodPendingClaimed) << why;
	EXPECT_EQ(add.ipod, 0x2222u);
	/* as an earlier build claimed it, by a line of the add's file: only that iPod takes it */
	ASSERT_EQ(unlink((entry + "/claim").c_str()), 0);
	std::string text = readFile(entry + "/add");
	// The line goes in ahead of the first file line, among the lines that describe the add as a
	// whole.
	text.insert(text.find("file\t"), "ipod\t0000000000001111\n");
	ASSERT_EQ(unlink((entry + "/add").c_str()), 0);
	writeFile(entry + "/add", text);
	ASSERT_EQ(chmod((entry + "/add").c_str(), 0600), 0);
	// Again the files decide: add.ipod is 0x2222 here, but the line in the add's file names
	// 0x1111.
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x2222, &why), ipodPendingElsewhere);
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x1111, &why), ipodPendingClaimed) << why;

	ASSERT_TRUE(ipodPendingRemove(&open.library, add, &why)) << why;
	EXPECT_EQ(namesIn(open.library.folder), std::vector<std::string>{".lock"});
	struct stat st;
	ASSERT_EQ(stat(scratch.path("music/a.mp3").c_str(), &st), 0);
	EXPECT_EQ(st.st_nlink, 1u); /* its link went with it */
	EXPECT_EQ(ipodPendingClaim(&open.library, &add, 0x1111, &why), ipodPendingGone);
	// Removing an add that is already gone succeeds, so a caller may repeat it.
	EXPECT_TRUE(ipodPendingRemove(&open.library, add, &why));
}

/* Claimed together, each add gets the answer it would get alone, in its place. */
TEST(PendingClaim, SeveralTogetherEachHaveTheirOwnAnswer)
{
	ScratchFolder scratch;
	OpenLibrary open(scratch.path());
	std::vector<IpodPendingAdd> adds;
	// The names say what is made of each below: left alone, claimed by 0x2222, removed, its file
	// overwritten, and claimed by the same iPod that asks later.
	for (const char *name : {"fresh", "taken", "gone", "garbled", "mine"}) {
		std::string file = scratch.path(std::string(name) + "/a.mp3");
		writeFile(file, name);
		IpodPendingKept kept;
		adds.push_back(keep(&open.library, scratch.path(name), {file}, &kept));
	}
	std::string why;
	ASSERT_EQ(ipodPendingClaim(&open.library, &adds[1], 0x2222, &why), ipodPendingClaimed) << why;
	ASSERT_TRUE(ipodPendingRemove(&open.library, adds[2], &why)) << why;
	writeFile(open.library.folder + "/" + adds[3].entry + "/add.new", "not an add\n");
	ASSERT_EQ(rename((open.library.folder + "/" + adds[3].entry + "/add.new").c_str(),
			 (open.library.folder + "/" + adds[3].entry + "/add").c_str()),
		  0);
	ASSERT_EQ(ipodPendingClaim(&open.library, &adds[4], 0x1111, &why), ipodPendingClaimed) << why;

	std::vector<IpodPendingAdd> again = adds;
	std::vector<IpodPendingAdd *> claiming;
	// The pointers lead into again, which must not grow or shrink until the claims are made.
	for (IpodPendingAdd &add : again)
		claiming.push_back(&add);
	std::vector<IpodPendingClaim> claims;
	std::vector<std::string> whyNot;
	ipodPendingClaimAll(&open.library, claiming, 0x1111, &claims, &whyNot);
	// In the order of the names above: fresh and mine are claimed, taken is held elsewhere, gone
	// is gone, and garbled is left unclaimed with a reason in whyNot.
	EXPECT_EQ(claims, (std::vector<IpodPendingClaim>{ipodPendingClaimed, ipodPendingElsewhere, ipodPendingGone,
							 ipodPendingUnclaimed, ipodPendingClaimed}));
	ASSERT_EQ(whyNot.size(), 5u);
	EXPECT_FALSE(whyNot[3].empty());
	EXPECT_TRUE(whyNot[0].empty()) << whyNot[0];
	EXPECT_EQ(again[0].ipod, 0x1111u);
	/* the claim is in the add's file: a listing reads it */
	std::vector<IpodPendingProblem> problems;
	for (const IpodPendingAdd &listed : ipodPendingList(&open.library, &problems)) {
		if (listed.entry == adds[0].entry) {
			EXPECT_EQ(listed.ipod, 0x1111u);
		}
	}
}

/*
 * Listed under the lock a landing holds, the adds are claimed as listed;
 * another run's claim waits for the lock, and then finds them taken.
 */
TEST(PendingClaim, UnderTheHeldLockAnotherRunWaitsAndFindsItTaken)
{
	ScratchFolder scratch;
	writeFile(scratch.path("music/a.mp3"), "a");
	OpenLibrary open(scratch.path());
	IpodPendingKept kept;
	IpodPendingAdd add = keep(&open.library, scratch.path("music"), {scratch.path("music/a.mp3")}, &kept);
	std::string why;
	ASSERT_TRUE(ipodPendingLock(&open.library, &why)) << why;
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t child = fork();
	if (child == 0) {
		IpodPendingLibrary own;
		IpodPendingAdd mine = add;
		// The child opens the library for itself, as another run would, and does not use the one
		// the fork copied, through which the parent already holds the lock.
		if (ipodPendingOpen(open.library.folder, false, &own, &why) != ipodPendingOpened)
			_exit(3);
		if (write(ready[1], "r", 1) != 1)
			_exit(3);
		// _exit ends the child without running the destructors of the objects copied from the
		// parent, which would close the library and clean up under the parent. 0 means that the
		// add was found taken, 1 another answer, 3 a failed preparation.
		_exit(ipodPendingClaim(&own, &mine, 0x3333, &why) == ipodPendingElsewhere ? 0 : 1);
	}
	char byte;
	ASSERT_EQ(read(ready[0], &byte, 1), 1);
	// The byte only says that the child is about to claim. The pause gives it time to get as far
	// as the lock, or to finish wrongly without waiting.
	usleep(100 * 1000);
	int status;
	// With WNOHANG, 0 means that the child is still running, so its claim has not come back yet.
	EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the other claim did not wait for the lock";

	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&open.library, &problems);
	ASSERT_EQ(adds.size(), 1u);
	std::vector<IpodPendingClaim> claims;
	std::vector<std::string> whyNot;
	// Listing and claiming both work while this library holds the lock; neither waits for a lock
	// its own caller has taken.
	ipodPendingClaimAll(&open.library, {&adds[0]}, 0x1111, &claims, &whyNot);
	EXPECT_EQ(claims, std::vector<IpodPendingClaim>{ipodPendingClaimed}) << whyNot[0];
	ipodPendingUnlock(&open.library);
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "the other run did not find the add taken";
	close(ready[0]);
	close(ready[1]);
	adds = ipodPendingList(&open.library, &problems);
	ASSERT_EQ(adds.size(), 1u);
	EXPECT_EQ(adds[0].ipod, 0x1111u);
}

TEST(PendingClaim, OfSeveralAtOnceOneTakesIt)
{
	ScratchFolder scratch;
	writeFile(scratch.path("music/a.mp3"), "a");
	OpenLibrary open(scratch.path());
	IpodPendingKept kept;
	IpodPendingAdd add = keep(&open.library, scratch.path("music"), {scratch.path("music/a.mp3")}, &kept);
	const int racers = 8;
	std::vector<pid_t> children;
	for (int i = 0; i < racers; i++) {
		pid_t child = fork();
		if (child == 0) {
			IpodPendingLibrary own;
			std::string why;
			IpodPendingAdd mine = add;
			if (ipodPendingOpen(open.library.folder, false, &own, &why) != ipodPendingOpened)
				_exit(3);
			// Each child asks with a number of its own, 0x100 to 0x107. With one number for all,
			// every claim would succeed, as the same iPod may claim again.
			_exit(ipodPendingClaim(&own, &mine, 0x100 + i, &why) == ipodPendingClaimed ? 0 : 1);
		}
		children.push_back(child);
	}
	int claimed = 0;
	for (pid_t child : children) {
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		// Checked on its own, because a child that could not open the library would otherwise pass
		// for one that lost the race.
		ASSERT_NE(WEXITSTATUS(status), 3);
		claimed += WEXITSTATUS(status) == 0;
	}
	EXPECT_EQ(claimed, 1);
}

TEST(PendingList, RemovesWhatAKilledRunLeftButNotWhatARunHolds)
{
	ScratchFolder scratch;
	OpenLibrary open(scratch.path());
	std::string folder = open.library.folder;
	for (const char *name : {".new-0123", ".gone-2026_Live_0123", ".new-4567"}) {
		ASSERT_EQ(mkdir((folder + "/" + name).c_str(), 0700), 0);
		writeFile(folder + "/" + name + "/add", "half");
	}
	/* a run still at work on one */
	int held = ::open((folder + "/.new-4567").c_str(), O_RDONLY | O_DIRECTORY);
	// The lock on the folder itself is what marks it as in use. Its name and age are like those of
	// .new-0123, so the lock alone makes the difference.
	ASSERT_EQ(flock(held, LOCK_EX), 0);
	time_t saved = ipodPendingAbandonedSeconds;
	// With no age required, the folders made a moment ago already count as abandoned. The global
	// is put back after the listing.
	ipodPendingAbandonedSeconds = 0;
	std::vector<IpodPendingProblem> problems;
	EXPECT_TRUE(ipodPendingList(&open.library, &problems).empty());
	ipodPendingAbandonedSeconds = saved;
	// Closed only after the listing, since closing the descriptor gives up the lock.
	close(held);
	EXPECT_TRUE(problems.empty());
	// Both unlocked folders are gone with their files, and the locked one still has its file. None
	// of the three was reported as a problem or as an add.
	EXPECT_EQ(namesIn(folder), std::vector<std::string>{".new-4567/add"});
}
