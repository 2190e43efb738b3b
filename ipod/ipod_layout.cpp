/*
 * The iPod's layout: where the tracks' files are and what is ours beside
 * the database. Everything under iPod_Control/iTunes that a run of ours
 * makes is named here, so that what one run leaves the next one finds.
 */
#include "ipod/ipod_layout.h"

#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <gpod/itdb.h>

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

void ipodFindMusicFolders(IpodMusicFolders *found, const std::string &mountpoint, Itdb_iTunesDB *itdb,
			  IpodJournal *journal)
{
	IpodMusicFolders &folders = *found;
	if (folders.looked)
		return;
	folders.looked = true;
	folders.journal = journal;
	gchar *music = itdb_get_music_dir(mountpoint.c_str());
	if (!music) {
		folders.whyNone = "no Music folder under " + ipodShownName(mountpoint);
		return;
	}
	int count = itdb_musicdirs_number(itdb);
	for (int i = 0; i < count; i++) {
		char name[8];
		g_snprintf(name, sizeof name, "F%02d", i);
		const gchar *components[] = {name, nullptr};
		/* the iPod's file system may have changed the case of the name */
		gchar *path = itdb_resolve_path(music, components);
		if (!path)
			continue;
		IpodMusicFolders::Folder folder{path, {}};
		g_free(path);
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
