/*
 * Preparing one file of the walk for the commit: everything that reads the
 * file and needs no libgpod, so that the workers can do it ahead of the
 * committing thread. The file is opened once, without waiting (a pipe or a
 * device put in its place must not hang the import), checked on the
 * descriptor to be a regular file still, then compared with the iPod's
 * files, and its tags are read unless the iPod holds its bytes already.
 * What parses the file (its tags, its cover, its conversion) runs in a
 * media worker, never here: a file that crashes a parser costs itself.
 * Every read of it, here and in its copy, goes through that descriptor, at
 * the size it had when it was opened.
 */
#include "ipod/ipod_prepare.h"

#include "ipod/ipod_artwork.h"
#include "ipod/ipod_formats.h"
#include "ipod/ipod_media_worker.h"
#include "ipod/ipod_report.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>


/*
 * Opens a file to add for every read of it, and checks what it is now;
 * false with *whyNot set when it is not to be added. A file the walk
 * found as itself, not through a link, is not followed if it has become a
 * link since.
 */
static bool prepareOpen(const IpodWalkEntry &entry, IpodSource *source, std::string *whyNot)
{
	/* not blocking: a named pipe put in its place would wait for a writer */
	int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (entry.followed ? 0 : O_NOFOLLOW);
	int fd = ipodSystem.open(entry.path.c_str(), flags, 0);
	if (fd < 0) {
		*whyNot = errno == ELOOP && !entry.followed
				  ? "a link now, not followed (it was none when its folder was read)"
			  : errno == ENOENT && entry.kept ? "gone since the add was kept on this computer"
							  : ipodErrorText(errno);
		return false;
	}
	IpodSource opened;
	opened.fd = fd;
	if (ipodSystem.fstat(fd, &opened.opened) != 0) {
		*whyNot = ipodErrorText(errno);
		return false;
	}
	if (!S_ISREG(opened.opened.st_mode)) {
		*whyNot = "not a regular file";
		return false;
	}
	if (entry.kept && (opened.opened.st_size != entry.found.st_size ||
			   opened.opened.st_mtim.tv_sec != entry.found.st_mtim.tv_sec ||
			   opened.opened.st_mtim.tv_nsec != entry.found.st_mtim.tv_nsec)) {
		*whyNot = "changed since the add was kept on this computer";
		return false;
	}
	int status = ipodSystem.fcntl(fd, F_GETFL, 0);
	if (status < 0 || ipodSystem.fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
		*whyNot = ipodErrorText(errno);
		return false;
	}
	/* the database's size field has 32 bits; libgpod would record the size cut */
	if ((uint64_t)opened.opened.st_size > UINT32_MAX) {
		*whyNot = "4 GiB or more (" + std::to_string((long long)opened.opened.st_size) +
			  " bytes): larger than an iPod's database can record";
		return false;
	}
	*source = std::move(opened);
	return true;
}

void ipodConvertWindowMove(IpodConvertWindow *window, size_t index)
{
	{
		std::lock_guard<std::mutex> hold(window->lock);
		window->committed = index;
	}
	window->moved.notify_all();
}

void ipodConvertWindowStop(IpodConvertWindow *window)
{
	{
		std::lock_guard<std::mutex> hold(window->lock);
		window->stopped = true;
	}
	window->moved.notify_all();
}

/* Waits for the room for one more converted file; false when the commit stopped. */
static bool prepareEnterWindow(IpodConvertWindow *window, size_t index)
{
	std::unique_lock<std::mutex> hold(window->lock);
	window->moved.wait(hold, [&] { return window->stopped || index < window->committed + window->most; });
	return !window->stopped;
}

/* Its folder's picture, decoded by a worker, for a file that has none of its own. */
static void prepareFolderCover(IpodWorkerPool *pool, const char *path, IpodTags *tags)
{
	if (tags->cover)
		return;
	tags->cover = ipodFolderCover(path, [pool](int fd, uint64_t size) {
		/* a picture that is none is no cover; the track goes without */
		std::string whyNot;
		return ipodWorkerCover(pool, fd, size, &whyNot);
	});
}

/*
 * The hash its copy is recorded with, taken here rather than on the
 * committing thread, which copies one file after the other: for a file
 * copied as it is whose time is settled (the commit records no other).
 * The commit still checks, after the copy, that the source is as it was
 * opened, and so as it was hashed.
 */
static void prepareHashCopy(IpodPrepared *file)
{
	const struct stat &opened = file->source.opened;
	struct timespec now;
	if (file->match.hashed || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
	    !ipodTimeSettled((int64_t)opened.st_mtim.tv_sec * 1000000000 + opened.st_mtim.tv_nsec,
			     (int64_t)now.tv_sec * 1000000000 + now.tv_nsec))
		return;
	file->match.hashed = true;
	file->match.hashReadable =
		ipodHashFile(file->source.fd, &file->match.hash, &file->match.hashHigh);
}

IpodPrepared ipodPrepare(const IpodWalkEntry &entry, IpodDuplicates *duplicates,
			 IpodConvertWindow *window, size_t index, IpodWorkerPool *pool)
{
	IpodPrepared file;
	if (!entry.skipped.empty()) {
		file.whySkipped = entry.skipped;
		return file;
	}
	if (!prepareOpen(entry, &file.source, &file.whySkipped))
		return file;
	uint64_t size = (uint64_t)file.source.opened.st_size;
	const char *path = entry.path.c_str();
	if (!ipodIsConvertibleName(path)) {
		file.match = duplicates->find(file.source.fd, size);
		/* a file whose bytes are on the iPod joins the playlist as the track it is */
		if (file.match.track)
			return file;
		file.readable = ipodWorkerReadTags(pool, file.source.fd, path, size, &file.tags, &file.whyNot);
		/* a type the iPod plays, within what it plays, goes as it is */
		if (!file.readable || !file.tags.beyondIpod) {
			if (file.readable) {
				prepareFolderCover(pool, path, &file.tags);
				prepareHashCopy(&file);
			}
			return file;
		}
		file.readable = false;
	}
	/* converted before: found by its source's bytes, and not converted again */
	file.match = duplicates->findSource(file.source.fd, file.source.opened);
	if (file.match.track)
		return file;
	if (!prepareEnterWindow(window, index)) {
		file.whyNot = "not converted: the import stopped before it";
		return file;
	}
	if (!ipodWorkerConvert(pool, file.source.fd, path, size, &file.converted, &file.whyNot) ||
	    !ipodWorkerReadTags(pool, file.source.fd, path, size, &file.tags, &file.whyNot)) {
		file.converted = IpodConverted();
		return file;
	}
	file.readable = true;
	prepareFolderCover(pool, path, &file.tags);
	if (file.converted.conversion == ipodConvertNone)
		return file;
	/* the tags are the source's; what the iPod plays is the conversion */
	file.tags.filetype = ipodConversionFiletype(file.converted.conversion);
	file.tags.lengthMs = file.converted.lengthMs;
	file.tags.bitrate = file.converted.bitrate;
	file.tags.sampleRate = file.converted.sampleRate;
	return file;
}
