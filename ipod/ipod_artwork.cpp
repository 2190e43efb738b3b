/*
 * Artwork: a track's cover, found on the workers and given to libgpod on
 * the committing thread. A cover is a JPEG or a PNG, from the file's own
 * tags (the front cover, else the first picture: ipod_tags.cpp, which
 * reads them) or else from its folder (cover, folder or front, as media
 * players look for it). The image is
 * a download's bytes: only a media worker decodes it, and draws it anew
 * (ipod_cover_image.cpp); libgpod is given those pixels as a picture made
 * here, and makes the model's sizes of it when it writes the database;
 * the room those take is held for the write with the database's
 * (ipodCoverRoomBytes).
 */
#include "ipod/ipod_artwork.h"

#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include "ipod/ipod_itdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>


/*
 * What a cover adds to the artwork files libgpod writes: each of a model's
 * sizes as 16-bit pixels, some 240 KiB on a classic (320, 128 and 56
 * pixels square), generously; libgpod does not say a model's sizes.
 */
const off_t ipodCoverRoomBytes = 256 * 1024;

/* Covers bigger than this are no cover an iPod needs; their read would cost more than the file's. */
static const size_t artworkMostBytes = 16 << 20;

/* An image libgpod's picture loader takes for a cover: JPEG or PNG, by its first bytes. */
bool ipodIsCoverImage(const char *data, size_t length)
{
	return length <= artworkMostBytes &&
	       ((length > 3 && memcmp(data, "\xFF\xD8\xFF", 3) == 0) ||
		(length > 8 && memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0));
}

/* A regular file of at most the most a cover may be, open as fd, whose first bytes are a cover's. */
static bool artworkLooksLikeCover(int fd, uint64_t *size)
{
	struct stat st;
	char magic[8];
	if (ipodSystem.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    (uint64_t)st.st_size > artworkMostBytes)
		return false;
	*size = (uint64_t)st.st_size;
	ssize_t got = ipodSystem.pread(fd, magic, sizeof magic, 0);
	/* ipodIsCoverImage looks at no more than the first 8 bytes */
	return got == (ssize_t)std::min<uint64_t>(sizeof magic, *size) &&
	       ipodIsCoverImage(magic, (size_t)*size);
}

std::shared_ptr<const IpodCover> ipodFolderCover(const char *path, const IpodCoverDecoder &decode)
{
	static std::mutex lock;
	static std::map<std::string, std::shared_ptr<const IpodCover>> byFolder;
	std::string folder = ipodFolderOf(path);
	{
		std::lock_guard<std::mutex> hold(lock);
		auto known = byFolder.find(folder);
		if (known != byFolder.end())
			return known->second;
	}
	static const char *const bases[] = {"cover", "folder", "front"};
	std::vector<std::pair<uint64_t, std::string>> candidates[3];
	if (DIR *dir = opendir(folder.c_str())) {
		while (struct dirent *entry = readdir(dir)) {
			const char *dot = strrchr(entry->d_name, '.');
			if (!dot || (g_ascii_strcasecmp(dot, ".jpg") != 0 &&
				     g_ascii_strcasecmp(dot, ".jpeg") != 0 &&
				     g_ascii_strcasecmp(dot, ".png") != 0))
				continue;
			std::string base(entry->d_name, (size_t)(dot - entry->d_name));
			for (size_t i = 0; i < 3; i++) {
				struct stat st;
				if (g_ascii_strcasecmp(base.c_str(), bases[i]) == 0 &&
				    ipodSystem.fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
				    S_ISREG(st.st_mode))
					candidates[i].push_back({(uint64_t)st.st_size, entry->d_name});
			}
		}
		closedir(dir);
	}
	std::shared_ptr<const IpodCover> cover;
	for (auto &names : candidates) {
		/* the largest first; of equal sizes the name in byte order, so a run is repeatable */
		std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
			return a.first != b.first ? a.first > b.first : a.second < b.second;
		});
		for (const auto &name : names) {
			std::string file = folder + "/" + name.second;
			int fd = ipodSystem.open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
			if (fd < 0)
				continue;
			uint64_t size = 0;
			if (artworkLooksLikeCover(fd, &size))
				cover = decode(fd, size);
			ipodSystem.close(fd);
			if (cover)
				break;
		}
		if (cover)
			break;
	}
	std::lock_guard<std::mutex> hold(lock);
	byFolder.emplace(folder, cover);
	return cover;
}

void ipodGiveCover(Itdb_Track *track, const IpodCover &cover)
{
	/* libgpod keeps the picture, made into the model's sizes when it writes */
	void *pixbuf = ipodCoverPixbuf(cover);
	itdb_track_set_thumbnails_from_pixbuf(track, pixbuf);
	ipodCoverPixbufRelease(pixbuf);
}
