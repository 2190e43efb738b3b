/*
 * The add itself: the files a path names (a folder: every playable file
 * below it, in byte order of the names, links to folders not followed),
 * then for each one its tags, the check for the same bytes already on the
 * iPod, and the copy.
 */
#include "ipod/ipod_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

static void importSkip(const std::string &path, const char *why)
{
	ipodReport("skipped %s: %s", path.c_str(), why);
}

/* A file to add, or one that is skipped: said in its place in the order. */
struct ImportEntry {
	std::string path;
	std::string skipped; /* why, when it is */
};

static void importWalk(const std::string &folder, std::vector<ImportEntry> *files)
{
	DIR *dir = opendir(folder.c_str());
	if (!dir) {
		files->push_back({folder, ipodErrorText(errno)});
		return;
	}
	std::vector<std::string> names;
	errno = 0;
	while (struct dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			names.push_back(entry->d_name);
		errno = 0;
	}
	if (errno != 0)
		files->push_back({folder, ipodErrorText(errno)});
	/* std::string compares as unsigned bytes: the byte order of the names */
	std::sort(names.begin(), names.end());

	int dirFd = dirfd(dir);
	for (const std::string &name : names) {
		std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
		struct stat entry;
		if (fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
			files->push_back({path, ipodErrorText(errno)});
			continue;
		}
		if (S_ISLNK(entry.st_mode)) {
			if (fstatat(dirFd, name.c_str(), &entry, 0) != 0) {
				files->push_back({path, ipodErrorText(errno)});
				continue;
			}
			if (S_ISDIR(entry.st_mode)) {
				files->push_back({path, "a link to a folder is not followed"});
				continue;
			}
		}
		if (S_ISDIR(entry.st_mode))
			importWalk(path, files);
		else if (!S_ISREG(entry.st_mode))
			files->push_back({path, "not a regular file"});
		else if (!ipodIsPlayableName(name.c_str()))
			files->push_back({path, "not a type an iPod plays"});
		else
			files->push_back({path, ""});
	}
	closedir(dir);
}

static void importIndex(IpodDatabase *db)
{
	if (db->indexed)
		return;
	for (GList *node = db->itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->size > 0)
			db->tracksBySize.emplace((uint64_t)track->size, track);
	}
	db->indexed = true;
}

/*
 * The track on the iPod with the same bytes as the file, or null. Only
 * tracks of the same size are read, each at most once.
 */
static Itdb_Track *importSameTrack(IpodDatabase *db, const std::string &path, uint64_t size,
				   std::string *digest)
{
	auto range = db->tracksBySize.equal_range(size);
	for (auto it = range.first; it != range.second; ++it) {
		if (digest->empty())
			*digest = ipodFileDigest(path.c_str());
		if (digest->empty())
			return nullptr;
		Itdb_Track *track = it->second;
		auto known = db->digests.find(track);
		if (known == db->digests.end()) {
			gchar *onIpod = itdb_filename_on_ipod(track);
			known = db->digests.emplace(track, onIpod ? ipodFileDigest(onIpod) : "").first;
			g_free(onIpod);
		}
		if (known->second == *digest)
			return track;
	}
	return nullptr;
}

void ipodImport(IpodDatabase *db, Itdb_Playlist *playlist, const std::string &path)
{
	struct stat target;
	if (stat(path.c_str(), &target) != 0) {
		importSkip(path, ipodErrorText(errno).c_str());
		return;
	}
	std::vector<ImportEntry> files;
	if (S_ISDIR(target.st_mode))
		importWalk(path, &files);
	else if (!S_ISREG(target.st_mode))
		files.push_back({path, "not a regular file"});
	else
		files.push_back({path, ""});

	importIndex(db);
	Itdb_Playlist *master = itdb_playlist_mpl(db->itdb);
	size_t copied = 0;
	for (size_t i = 0; i < files.size(); i++) {
		const std::string &file = files[i].path;
		if (!files[i].skipped.empty()) {
			importSkip(file, files[i].skipped.c_str());
			continue;
		}
		const char *whyNot = nullptr;
		Itdb_Track *track = ipodTrackFromFile(file.c_str(), &whyNot);
		if (!track) {
			importSkip(file, whyNot);
			continue;
		}
		ipodProgress(i + 1, files.size(), track->title);

		struct stat source;
		if (stat(file.c_str(), &source) != 0) {
			importSkip(file, ipodErrorText(errno).c_str());
			itdb_track_free(track);
			continue;
		}
		std::string digest;
		Itdb_Track *same = importSameTrack(db, file, (uint64_t)source.st_size, &digest);
		if (same) {
			itdb_track_free(track);
			if (!itdb_playlist_contains_track(playlist, same))
				itdb_playlist_add_track(playlist, same, -1);
			continue;
		}

		int reserveError = ipodReserveRoom(db, files.size() - i);
		if (reserveError != 0) {
			itdb_track_free(track);
			ipodProgressEnd();
			bool full = reserveError == ENOSPC || reserveError == EDQUOT;
			ipodReport("%s: copying stopped before %s; %zu of %zu files not added",
				   full ? "the iPod is full, with no room left for its database"
					: ipodErrorText(reserveError).c_str(),
				   file.c_str(), files.size() - i, files.size());
			return;
		}
		/* libgpod names the copy after the track, so the track goes in first */
		itdb_track_add(db->itdb, track, -1);
		std::string destination, reason;
		IpodCopyResult result = ipodCopyToIpod(track, file.c_str(), &destination, &reason);
		if (result != ipodCopied) {
			itdb_track_remove(track);
			if (result == ipodFull) {
				ipodProgressEnd();
				ipodReport("the iPod is full: copying stopped at %s (%s); %zu of %zu "
					   "files not added, the %zu copied stay",
					   file.c_str(), reason.c_str(), files.size() - i, files.size(),
					   copied);
				return;
			}
			importSkip(file, reason.c_str());
			continue;
		}
		copied++;
		db->uncommittedFiles.push_back(destination);
		itdb_playlist_add_track(master, track, -1);
		itdb_playlist_add_track(playlist, track, -1);
		db->tracksBySize.emplace((uint64_t)track->size, track);
		if (!digest.empty())
			db->digests.emplace(track, digest);
	}
	ipodProgressEnd();
}
