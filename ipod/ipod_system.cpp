/*
 * The system calls the server makes on files, through one table. The
 * server calls ipodSystem.open and the rest, never the functions
 * themselves, so that a test can swap an entry: fail the Nth call with a
 * chosen errno, or record the order in which the calls reach the iPod.
 * Only tests change the table, and only while no server object exists.
 *
 * Below the table, the robust calls everything else uses, as SQLite builds
 * its robust_open on its table of system calls: the one place that loops
 * on EINTR and on short reads and writes.
 */
#include "ipod/ipod_system.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

// Gathers file system calls behind replaceable function pointers and builds retrying, bounded and
// atomic file operations on them. The small static wrappers give variadic or many-argument calls
// one fixed signature, so that a plain pointer can hold them. Errors travel through errno as with
// the system's own calls, except in ipodReadBoundedFile and ipodReplaceFile, which return it; code
// that must clean up first saves errno, since a close or unlink may overwrite it. Opening beneath
// a folder tries openat2 first and falls back to a walk, one component at a time.
static int systemOpen(const char *path, int flags, mode_t mode)
{
	return open(path, flags, mode);
}

static int systemOpenat(int dirFd, const char *path, int flags, mode_t mode)
{
	return openat(dirFd, path, flags, mode);
}

static int systemOpenat2(int dirFd, const char *path, int flags, mode_t mode, uint64_t resolve)
{
	struct open_how how = {};
	how.flags = (uint64_t)flags;
	how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
	how.resolve = resolve;
	// The size tells the kernel which version of the struct it is given.
	return (int)syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

static int systemFallocate(int fd, int mode, off_t offset, off_t length)
{
	return fallocate(fd, mode, offset, length);
}

static ssize_t systemCopyFileRange(int in, int out, size_t length)
{
	// Null offsets make the kernel use and advance both descriptors' own positions, so a next call
	// goes on where this one stopped.
	return copy_file_range(in, nullptr, out, nullptr, length, 0);
}

static ssize_t systemSendfile(int out, int in, size_t length)
{
	return sendfile(out, in, nullptr, length);
}

static int systemExchange(int fromDirFd, const char *from, int toDirFd, const char *to)
{
	// Both names must exist already: unlike a plain rename, an exchange cannot create the second.
	return renameat2(fromDirFd, from, toDirFd, to, RENAME_EXCHANGE);
}

static int systemFcntl(int fd, int command, int argument)
{
	return fcntl(fd, command, argument);
}

// Filled by position, so the order must be that of IpodSystem's members. The compiler cannot
// notice a swap of entries with the same signature, such as fsync and syncfs, or copy_file_range
// and sendfile, which take in and out in opposite order.
const IpodSystem ipodSystemDefaults = {
	systemOpen,  systemOpenat, close,     read,	    pread,	     write,
	fstat,	     fstatat,	   fsync,     syncfs,	    renameat,	     unlinkat,
	systemFallocate, ftruncate, systemCopyFileRange, systemSendfile, flock,
	lseek,	     systemFcntl, fstatvfs, utimensat, systemExchange, systemOpenat2,
};

IpodSystem ipodSystem = ipodSystemDefaults;

ssize_t ipodRead(int fd, void *buffer, size_t length)
{
	ssize_t n;
	while ((n = ipodSystem.read(fd, buffer, length)) < 0 && errno == EINTR)
		;
	return n;
}

// A short read goes on behind what is in: of 100 bytes wanted at offset 40, a first answer of 60
// leaves 40 to read at offset 100. An error after some bytes still gives -1, and the descriptor's
// own position never moves.
ssize_t ipodPreadAll(int fd, void *buffer, size_t length, uint64_t offset)
{
	size_t done = 0;
	while (done < length) {
		ssize_t n = ipodSystem.pread(fd, static_cast<char *>(buffer) + done, length - done,
					     (off_t)(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

ssize_t ipodCopyFileRange(int in, int out, size_t length)
{
	ssize_t n;
	while ((n = ipodSystem.copy_file_range(in, out, length)) < 0 && errno == EINTR)
		;
	return n;
}

ssize_t ipodSendfile(int out, int in, size_t length)
{
	ssize_t n;
	while ((n = ipodSystem.sendfile(out, in, length)) < 0 && errno == EINTR)
		;
	return n;
}

// On false, part of the data may already be written; the caller has to discard or replace the
// file.
bool ipodWriteAll(int fd, const void *data, size_t length)
{
	const char *bytes = static_cast<const char *>(data);
	while (length > 0) {
		ssize_t written = ipodSystem.write(fd, bytes, length);
		if (written < 0 && errno == EINTR)
			continue;
		if (written < 0)
			return false;
		bytes += written;
		length -= (size_t)written;
	}
	return true;
}

int ipodFlock(int fd, int operation)
{
	int locked;
	while ((locked = ipodSystem.flock(fd, operation)) != 0 && errno == EINTR)
		;
	return locked;
}

pid_t ipodWaitChild(pid_t child, int *status)
{
	pid_t ended;
	while ((ended = waitpid(child, status, 0)) < 0 && errno == EINTR)
		;
	return ended;
}

int ipodReadBoundedFile(int dirFd, const char *path, int flags, size_t most, std::string *bytes)
{
	bytes->clear();
	flags |= O_RDONLY | O_CLOEXEC;
	int fd = dirFd == AT_FDCWD ? ipodSystem.open(path, flags, 0)
				   : ipodSystem.openat(dirFd, path, flags, 0);
	if (fd < 0)
		return errno;
	struct stat st;
	int error = 0;
	if (ipodSystem.fstat(fd, &st) != 0)
		error = errno;
	else if (!S_ISREG(st.st_mode))
		error = EINVAL;
	/* room for what fstat said and a little more: a file that grew since reads on, bounded */
	size_t done = 0;
	// The one byte beyond most tells a file of exactly most bytes from a longer one. With most
	// 10000 and a stated size of 0, the buffer starts at 4096 bytes and can grow to 10001.
	if (error == 0)
		bytes->resize(std::min((size_t)st.st_size + 4096, most + 1));
	while (error == 0 && done <= most) {
		// Since done is at most most here, growing always leaves room for a byte; a read of length
		// 0 would look like the end of the file.
		if (done == bytes->size())
			bytes->resize(std::min(done + 65536, most + 1));
		ssize_t n = ipodRead(fd, &(*bytes)[done], bytes->size() - done);
		if (n < 0)
			error = errno;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	// Drops the unused room, also after an error, so that bytes holds just what was read.
	bytes->resize(done);
	if (error == 0 && done > most)
		error = EFBIG;
	ipodSystem.close(fd);
	return error;
}

int ipodReplaceFile(const std::string &path, const std::string &temporary, const std::string &bytes)
{
	int fd = ipodSystem.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				 0644);
	// Nothing is removed here: with O_EXCL, a temporary that already exists gives EEXIST and is
	// not this call's to delete.
	if (fd < 0)
		return errno;
	// Flushed before the rename, or a crash could leave path naming a file whose bytes never
	// reached the disk.
	int error = ipodWriteAll(fd, bytes.data(), bytes.size()) && ipodSystem.fsync(fd) == 0 ? 0 : errno;
	// Close can report a late write error too; an earlier error is kept, as it is the cause.
	if (ipodSystem.close(fd) != 0 && error == 0)
		error = errno;
	if (error == 0 &&
	    ipodSystem.renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str()) != 0)
		error = errno;
	if (error != 0) {
		ipodSystem.unlinkat(AT_FDCWD, temporary.c_str(), 0);
		return error;
	}
	// The rename is durable only once the folder is flushed. A failure here is not reported,
	// because path already names the new file.
	int dirFd = ipodSystem.open(ipodFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (dirFd >= 0) {
		ipodSystem.fsync(dirFd);
		ipodSystem.close(dirFd);
	}
	return 0;
}

std::string ipodFolderOf(const std::string &path)
{
	size_t slash = path.rfind('/');
	// A trailing slash counts: "a/b/" gives "a/b".
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

IpodSource::IpodSource(IpodSource &&other) noexcept : fd(other.fd), opened(other.opened)
{
	// Leaves the moved-from object owning nothing, so its destructor does not close the descriptor
	// now held here.
	other.fd = -1;
}

IpodSource &IpodSource::operator=(IpodSource &&other) noexcept
{
	// The descriptor held before goes to other, whose destructor closes it; moving an object onto
	// itself changes nothing.
	std::swap(fd, other.fd);
	std::swap(opened, other.opened);
	return *this;
}

IpodSource::~IpodSource()
{
	if (fd >= 0)
		ipodSystem.close(fd);
}

/* The walk without openat2: each folder opened from the last, no link followed. */
static int systemOpenComponents(int rootFd, const char *relative, int flags, mode_t mode)
{
	std::string rest = relative;
	// A descriptor of its own for the root, so that each step can close dir without closing the
	// caller's rootFd.
	int dir = ipodSystem.openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
	if (dir < 0)
		return -1;
	for (;;) {
		size_t slash = rest.find('/');
		std::string name = rest.substr(0, slash);
		// Refused wherever it stands, even in "a/../b", which would stay inside the folder.
		if (name == "..") {
			ipodSystem.close(dir);
			errno = EXDEV;
			return -1;
		}
		if (slash == std::string::npos) {
			// An empty last name comes from a trailing slash: "a/" opens "." within a.
			int fd = ipodSystem.openat(dir, name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW, mode);
			int error = errno;
			ipodSystem.close(dir);
			errno = error;
			return fd;
		}
		rest.erase(0, slash + 1);
		if (name.empty() || name == ".")
			continue;
		int next = ipodSystem.openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
		int error = errno;
		ipodSystem.close(dir);
		if (next < 0) {
			/* O_PATH with O_NOFOLLOW opens a link itself: a folder it is not */
			errno = error == ENOTDIR ? ELOOP : error;
			return -1;
		}
		dir = next;
	}
}

int ipodOpenBeneath(int rootFd, const char *relative, int flags, mode_t mode)
{
	int fd;
	// The kernel gives EAGAIN when it cannot rule out that a concurrent rename or mount disturbed
	// the lookup; trying again is the expected answer.
	while ((fd = ipodSystem.openat2(rootFd, relative, flags, mode,
					RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)) < 0 &&
	       errno == EAGAIN)
		;
	if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
		return fd;
	/* a kernel before 5.6, or a seccomp filter of a container that knows no openat2 */
	return systemOpenComponents(rootFd, relative, flags, mode);
}

bool ipodLinkOnTheWay(int rootFd, const std::string &relative, std::string *link)
{
	std::string walked;
	size_t at = 0;
	while (at <= relative.size()) {
		size_t slash = relative.find('/', at);
		std::string name = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? relative.size() + 1 : slash + 1;
		if (name.empty() || name == ".")
			continue;
		walked += (walked.empty() ? "" : "/") + name;
		struct stat st;
		// Only the last name of walked can be a link, as each shorter prefix was checked before:
		// "a/b/c" is looked at as "a", "a/b", then "a/b/c".
		if (ipodSystem.fstatat(rootFd, walked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			return false;
		if (S_ISLNK(st.st_mode)) {
			char target[4096];
			// readlinkat ends the target with no zero byte, so its length is what bounds the text;
			// if it fails, *link holds the path alone.
			ssize_t length = readlinkat(rootFd, walked.c_str(), target, sizeof target - 1);
			*link = walked;
			if (length > 0)
				*link += std::string(" (to ") + std::string(target, (size_t)length) + ")";
			return true;
		}
	}
	return false;
}
