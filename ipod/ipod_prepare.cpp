/*
 * Preparing one file of the walk for the commit: everything that reads the
 * file and needs no libgpod, so that the workers can do it ahead of the
 * committing thread. The file is opened once, without waiting (a pipe or a
 * device put in its place must not hang the import), checked on the
 * descriptor to be a regular file still, then compared with the iPod's
 * files, and its tags are read unless the iPod holds its bytes already.
 * Every read of it, here and in its copy, goes through that descriptor, at
 * the size it had when it was opened.
 */
#include "ipod/ipod_server.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

IpodSource::IpodSource(IpodSource &&other) noexcept : fd(other.fd), opened(other.opened)
{
	other.fd = -1;
}

IpodSource &IpodSource::operator=(IpodSource &&other) noexcept
{
	std::swap(fd, other.fd);
	std::swap(opened, other.opened);
	return *this;
}

IpodSource::~IpodSource()
{
	if (fd >= 0)
		ipodSystem.close(fd);
}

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

IpodPrepared ipodPrepare(const IpodWalkEntry &entry, IpodDuplicates *duplicates)
{
	IpodPrepared file;
	if (!entry.skipped.empty()) {
		file.whySkipped = entry.skipped;
		return file;
	}
	if (!prepareOpen(entry, &file.source, &file.whySkipped))
		return file;
	uint64_t size = (uint64_t)file.source.opened.st_size;
	file.match = duplicates->find(file.source.fd, size);
	/* a file whose bytes are on the iPod joins the playlist as the track it is */
	if (file.match.track)
		return file;
	file.readable = ipodReadTags(file.source.fd, entry.path.c_str(), size, &file.tags, &file.whyNot);
	return file;
}
