/*
 * The add itself: the files a path names (a folder: every playable file
 * below it, in byte order of the names, links to folders not followed),
 * then for each one the check for the same bytes already on the iPod (a
 * match joins the playlist as it is), its tags, and the copy.
 */
#include "ipod/ipod_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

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
			db->tracksBySize[track->size].push_back(track);
	}
	db->indexed = true;
}

/* A file's hash, read at most once. */
struct ImportHash {
	bool known = false;
	bool readable = true;
	uint64_t value = 0;
};

/* The track on the iPod with the same bytes as the file, or null. */
static Itdb_Track *importSameTrack(IpodDatabase *db, const std::string &path, uint64_t size,
				   ImportHash *hash)
{
	auto group = db->tracksBySize.find(size);
	if (group == db->tracksBySize.end())
		return nullptr;
	/* one candidate: a hash would only add two reads to the one comparison */
	if (group->second.size() == 1) {
		Itdb_Track *track = group->second.front();
		gchar *onIpod = itdb_filename_on_ipod(track);
		bool same = onIpod && ipodSameBytes(path.c_str(), onIpod);
		g_free(onIpod);
		return same ? track : nullptr;
	}
	size_t &hashed = db->hashedBySize[size];
	for (; hashed < group->second.size(); hashed++) {
		Itdb_Track *track = group->second[hashed];
		gchar *onIpod = itdb_filename_on_ipod(track);
		uint64_t trackHash;
		if (onIpod && ipodFileHash(onIpod, &trackHash))
			db->tracksByHash.emplace(trackHash, track);
		g_free(onIpod);
	}
	if (!hash->known) {
		hash->known = true;
		hash->readable = ipodFileHash(path.c_str(), &hash->value);
	}
	if (!hash->readable)
		return nullptr;
	auto candidates = db->tracksByHash.equal_range(hash->value);
	for (auto it = candidates.first; it != candidates.second; ++it) {
		gchar *onIpod = itdb_filename_on_ipod(it->second);
		bool same = onIpod && it->second->size == size &&
			    ipodSameBytes(path.c_str(), onIpod);
		g_free(onIpod);
		if (same)
			return it->second;
	}
	return nullptr;
}

static void importIndexCopy(IpodDatabase *db, Itdb_Track *track, const ImportHash &hash)
{
	std::vector<Itdb_Track *> &group = db->tracksBySize[track->size];
	size_t &hashed = db->hashedBySize[track->size];
	group.push_back(track);
	/* known already when tracks of its size were there to compare with */
	if (hash.known && hash.readable && hashed == group.size() - 1) {
		db->tracksByHash.emplace(hash.value, track);
		hashed++;
	}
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
	std::unordered_set<Itdb_Track *> inPlaylist;
	for (GList *member = playlist->members; member; member = member->next)
		inPlaylist.insert(static_cast<Itdb_Track *>(member->data));
	Itdb_Playlist *master = itdb_playlist_mpl(db->itdb);
	size_t copied = 0;
	for (size_t i = 0; i < files.size(); i++) {
		const std::string &file = files[i].path;
		if (!files[i].skipped.empty()) {
			importSkip(file, files[i].skipped.c_str());
			continue;
		}
		struct stat source;
		if (stat(file.c_str(), &source) != 0) {
			importSkip(file, ipodErrorText(errno).c_str());
			continue;
		}
		/* a track already on the iPod was read and checked when it came */
		ImportHash hash;
		Itdb_Track *same = importSameTrack(db, file, (uint64_t)source.st_size, &hash);
		if (same) {
			ipodProgress(i + 1, files.size(), same->title ? same->title : "");
			if (inPlaylist.insert(same).second)
				itdb_playlist_add_track(playlist, same, -1);
			continue;
		}

		const char *whyNot = nullptr;
		Itdb_Track *track = ipodTrackFromFile(file.c_str(), &whyNot);
		if (!track) {
			importSkip(file, whyNot);
			continue;
		}
		ipodProgress(i + 1, files.size(), track->title);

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
		importIndexCopy(db, track, hash);
		inPlaylist.insert(track);
	}
	ipodProgressEnd();
}
