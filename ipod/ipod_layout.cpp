/*
 * The iPod's layout: where the tracks' files are and what is ours beside
 * the database. Everything under iPod_Control/iTunes that a run of ours
 * makes is named here, so that what one run leaves the next one finds.
 */
#include "ipod/ipod_layout.h"

#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include "ipod/ipod_itdb.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char ipodLockName[] = "mediadrop-lock";
const char ipodReserveName[] = "mediadrop-reserve";
const char ipodJournalName[] = "mediadrop-journal";
const char ipodSourcesName[] = "mediadrop-sources";
const char ipodSourcesPartPrefix[] = "mediadrop-sources.part-";
/* Named so that a user who wants the previous run back renames it to iTunesDB. */
const char ipodPreviousSuffix[] = ".previous";
const char ipodPreviousPartSuffix[] = ".previous.part-";

std::string ipodRunSuffix(void)
{
	return std::to_string((long)getpid()) + "-" + std::to_string(g_random_int());
}

/* Names differing only in ASCII case are one name on the iPod. */
static std::string layoutLowerCase(const char *name)
{
	std::string lower = name;
	for (char &c : lower)
		c = g_ascii_tolower(c);
	return lower;
}

/*
 * Music folder number i as libgpod finds it (itdb_resolve_path: in 0.8.3
 * the name as given, where that exists); empty for none.
 */
static std::string layoutMusicFolder(const gchar *music, int i)
{
	char name[8];
	g_snprintf(name, sizeof name, "F%02d", i);
	const gchar *components[] = {name, nullptr};
	gchar *path = itdb_resolve_path(music, components);
	std::string found = path ? path : "";
	g_free(path);
	return found;
}

void ipodFindMusicFolders(IpodMusicFolders *found, const std::string &mountpoint, int count,
			  IpodJournal *journal)
{
	IpodMusicFolders &folders = *found;
	if (folders.looked)
		return;
	folders.looked = true;
	folders.journal = journal;
	folders.mountpoint = mountpoint;
	gchar *music = itdb_get_music_dir(mountpoint.c_str());
	if (!music) {
		folders.whyNone = "no Music folder under " + ipodShownName(mountpoint);
		return;
	}
	for (int i = 0; i < count; i++) {
		std::string path = layoutMusicFolder(music, i);
		if (path.empty())
			continue;
		IpodMusicFolders::Folder folder{path, {}};
		if (DIR *dir = opendir(folder.path.c_str())) {
			while (struct dirent *entry = readdir(dir))
				folder.inUse.insert(layoutLowerCase(entry->d_name));
			closedir(dir);
		}
		folders.folders.push_back(std::move(folder));
	}
	if (folders.folders.empty())
		folders.whyNone = "no 'F..' folders in " + ipodShownName(music);
	g_free(music);
}

std::string ipodBelowMountpoint(const std::string &mountpoint, const std::string &path)
{
	std::string root = mountpoint;
	while (root.size() > 1 && root.back() == '/')
		root.pop_back();
	if (root == "/")
		root.clear();
	if (path.compare(0, root.size(), root) != 0 || path.size() <= root.size() + 1 ||
	    path[root.size()] != '/')
		return std::string();
	return path.substr(root.size() + 1);
}

/* The first link in the folder open as dir, named as below the mountpoint; false for none. */
static bool layoutLinkIn(int dir, const std::string &relative, std::string *link)
{
	int listed = ipodSystem.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	DIR *entries = listed < 0 ? nullptr : fdopendir(listed);
	if (!entries) {
		if (listed >= 0)
			ipodSystem.close(listed);
		return false;
	}
	bool found = false;
	while (struct dirent *entry = readdir(entries)) {
		struct stat st;
		if (ipodSystem.fstatat(dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISLNK(st.st_mode))
			continue;
		char target[4096];
		ssize_t length = readlinkat(dirfd(entries), entry->d_name, target, sizeof target - 1);
		*link = relative + "/" + entry->d_name +
			(length > 0 ? " (to " + std::string(target, (size_t)length) + ")" : "");
		found = true;
		break;
	}
	closedir(entries);
	return found;
}

/* The why of a link found on the iPod. */
static std::string layoutRefusal(const std::string &link)
{
	return ipodShownName(link) +
	       " is a symbolic link, and nothing on the iPod is written or removed through a link";
}

bool ipodLayoutHasNoLink(const std::string &mountpoint, std::string *why)
{
	int root = ipodSystem.open(mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
	if (root < 0) {
		*why = "cannot open it: " + ipodErrorText(errno);
		return false;
	}
	gchar *(*const folders[])(const gchar *) = {itdb_get_control_dir, itdb_get_itunes_dir,
						    itdb_get_music_dir, itdb_get_artwork_dir,
						    itdb_get_device_dir};
	std::string link;
	bool found = false;
	for (auto folderOf : folders) {
		gchar *folder = folderOf(mountpoint.c_str());
		if (!folder)
			continue;
		std::string relative = ipodBelowMountpoint(mountpoint, folder);
		g_free(folder);
		if (relative.empty())
			continue;
		found = ipodLinkOnTheWay(root, relative, &link);
		/* libgpod writes the artwork's files in place, where a link would lead it out */
		if (!found && folderOf == itdb_get_artwork_dir) {
			int dir = ipodOpenBeneath(root, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
			if (dir >= 0) {
				found = layoutLinkIn(dir, relative, &link);
				ipodSystem.close(dir);
			}
		}
		if (found)
			break;
	}
	ipodSystem.close(root);
	if (found)
		*why = layoutRefusal(link);
	return !found;
}

/* The number of Music folder name in any case ("f07" is 7), or -1 when it names none. */
static int layoutMusicFolderNumber(const char *name)
{
	if ((name[0] != 'F' && name[0] != 'f') || !g_ascii_isdigit(name[1]) || !g_ascii_isdigit(name[2]) ||
	    name[3] != '\0')
		return -1;
	return (name[1] - '0') * 10 + (name[2] - '0');
}

/*
 * The Music folder opened once beneath the mountpoint without following a
 * link (which proves the way to it has none) and listed once: a Music
 * folder is a link when its entry is one, in whatever case the file
 * system keeps its name; the link of the lowest number is the one named.
 */
bool ipodMusicFoldersHaveNoLink(const std::string &mountpoint, int count, std::string *why)
{
	gchar *music = itdb_get_music_dir(mountpoint.c_str());
	if (!music)
		return true;
	std::string relative = ipodBelowMountpoint(mountpoint, music);
	g_free(music);
	if (relative.empty() || count <= 0)
		return true;
	int root = ipodSystem.open(mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
	if (root < 0)
		return true;
	bool found = false;
	std::string link;
	int dir = ipodOpenBeneath(root, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (dir < 0) {
		/* a link on the way names itself; a Music folder that cannot be opened has no link in it */
		found = errno == ELOOP && ipodLinkOnTheWay(root, relative, &link);
	} else if (DIR *entries = fdopendir(dir)) {
		int named = count;
		while (struct dirent *entry = readdir(entries)) {
			int number = layoutMusicFolderNumber(entry->d_name);
			if (number < 0 || number >= named)
				continue;
			struct stat st;
			if (entry->d_type != DT_LNK &&
			    (entry->d_type != DT_UNKNOWN ||
			     ipodSystem.fstatat(dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
			     !S_ISLNK(st.st_mode)))
				continue;
			char target[4096];
			ssize_t length = readlinkat(dirfd(entries), entry->d_name, target, sizeof target - 1);
			link = relative + "/" + entry->d_name +
			       (length > 0 ? " (to " + std::string(target, (size_t)length) + ")" : "");
			found = true;
			named = number;
		}
		closedir(entries);
	} else {
		ipodSystem.close(dir);
	}
	ipodSystem.close(root);
	if (found)
		*why = layoutRefusal(link);
	return !found;
}

/*
 * Removes mountpoint/relative, a regular file, opening each folder on the
 * way without following a link. Gives 0 or the errno.
 */
int ipodRemoveBelow(const std::string &mountpoint, const std::string &relative)
{
	int dir = ipodSystem.open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (dir < 0)
		return errno;
	int error = 0;
	size_t start = 0;
	for (;;) {
		size_t slash = relative.find('/', start);
		std::string name = relative.substr(start, slash == std::string::npos
								 ? std::string::npos
								 : slash - start);
		if (name.empty() || name == "." || name == "..") {
			error = EINVAL;
			break;
		}
		if (slash == std::string::npos) {
			struct stat st;
			if (ipodSystem.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
				error = errno;
			else if (!S_ISREG(st.st_mode))
				error = EPERM;
			else if (ipodSystem.unlinkat(dir, name.c_str(), 0) != 0)
				error = errno;
			break;
		}
		int next = ipodSystem.openat(dir, name.c_str(),
					     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
		if (next < 0) {
			error = errno;
			break;
		}
		ipodSystem.close(dir);
		dir = next;
		start = slash + 1;
	}
	ipodSystem.close(dir);
	return error;
}

std::string ipodTrackFile(const Itdb_Track *track)
{
	std::string path = track->ipod_path ? track->ipod_path : "";
	for (char &c : path)
		c = c == ':' ? '/' : g_ascii_tolower(c);
	size_t start = path.find_first_not_of('/');
	return start == std::string::npos ? std::string() : path.substr(start);
}

void ipodRemoveByPrefix(const std::string &folder, const std::string &prefix)
{
	int fd = ipodSystem.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (!dir) {
		if (fd >= 0)
			ipodSystem.close(fd);
		return;
	}
	std::vector<std::string> stale;
	while (struct dirent *entry = readdir(dir))
		if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
			stale.push_back(entry->d_name);
	for (const std::string &name : stale)
		if (ipodSystem.unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT)
			ipodReport("cannot remove %s: %s", ipodShownName(folder + "/" + name).c_str(),
				   ipodErrorText(errno).c_str());
	closedir(dir);
}
