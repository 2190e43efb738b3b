/*
 * The walk: the files a path names, in the order they are added. A file
 * is itself; a folder gives every file below it, in byte order of the
 * names in each folder, a subfolder's files in its place; a link to a file
 * is followed, a link to a folder is not. What is not to be added stays in
 * the list with the reason, so that it is said in its place.
 */
#include "ipod/ipod_walk.h"

#include "ipod/ipod_formats.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

static void walkFolder(const std::string &folder, IpodWalkLook look, std::vector<IpodWalkEntry> *files)
{
	DIR *dir = opendir(folder.c_str());
	if (!dir) {
		files->push_back({folder, ipodErrorText(errno)});
		return;
	}
	struct Name {
		std::string name;
		bool regular; /* so the listing says */
		bool operator<(const Name &other) const { return name < other.name; }
	};
	std::vector<Name> names;
	errno = 0;
	while (struct dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			names.push_back({entry->d_name, entry->d_type == DT_REG});
		errno = 0;
	}
	if (errno != 0)
		files->push_back({folder, ipodErrorText(errno)});
	/* std::string compares as unsigned bytes: the byte order of the names */
	std::sort(names.begin(), names.end());

	int dirFd = dirfd(dir);
	struct stat folderStat {};
	bool typesOnly = look == ipodWalkTypesListed && ipodSystem.fstat(dirFd, &folderStat) == 0;
	for (const Name &listed : names) {
		const std::string &name = listed.name;
		std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
		struct stat entry {};
		bool typeOnly = typesOnly && listed.regular;
		if (typeOnly) {
			entry.st_mode = S_IFREG;
			entry.st_dev = folderStat.st_dev;
		} else if (ipodSystem.fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
			files->push_back({path, ipodErrorText(errno)});
			continue;
		}
		bool link = S_ISLNK(entry.st_mode);
		if (link) {
			if (ipodSystem.fstatat(dirFd, name.c_str(), &entry, 0) != 0) {
				files->push_back({path, ipodErrorText(errno)});
				continue;
			}
			if (S_ISDIR(entry.st_mode)) {
				files->push_back({path, "a link to a folder is not followed"});
				continue;
			}
		}
		if (S_ISDIR(entry.st_mode))
			walkFolder(path, look, files);
		else if (!S_ISREG(entry.st_mode))
			files->push_back({path, "not a regular file"});
		else if (!ipodFormatOf(name.c_str()))
			files->push_back({path, "not a type an iPod plays"});
		else
			files->push_back({path, "", link, entry, !typeOnly});
	}
	closedir(dir);
}

std::vector<IpodWalkEntry> ipodWalk(const std::string &path, IpodWalkLook look)
{
	std::vector<IpodWalkEntry> files;
	struct stat target;
	if (ipodSystem.fstatat(AT_FDCWD, path.c_str(), &target, 0) != 0)
		files.push_back({path, ipodErrorText(errno)});
	else if (S_ISDIR(target.st_mode))
		walkFolder(path, look, &files);
	else if (!S_ISREG(target.st_mode))
		files.push_back({path, "not a regular file"});
	else
		files.push_back({path, "", true, target});
	return files;
}
