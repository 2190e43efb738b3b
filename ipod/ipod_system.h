/*
 * The system layer: every system call the server makes on a file, through
 * one table a test can swap to fail or record them, and the few robust
 * calls built on it. Only this layer retries an interrupted call or a
 * short read or write; every other file calls these.
 */
#ifndef MEDIADROP_IPOD_SYSTEM_H
#define MEDIADROP_IPOD_SYSTEM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>

/*
 * The server calls these and never the functions themselves. Paths
 * relative to a folder take AT_FDCWD for none.
 */
struct IpodSystem {
	int (*open)(const char *path, int flags, mode_t mode);
	int (*openat)(int dirFd, const char *path, int flags, mode_t mode);
	int (*close)(int fd);
	ssize_t (*read)(int fd, void *buffer, size_t length);
	ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
	ssize_t (*write)(int fd, const void *buffer, size_t length);
	int (*fstat)(int fd, struct stat *st);
	int (*fstatat)(int dirFd, const char *path, struct stat *st, int flags);
	int (*fsync)(int fd);
	int (*syncfs)(int fd);
	int (*renameat)(int fromDirFd, const char *from, int toDirFd, const char *to);
	int (*unlinkat)(int dirFd, const char *path, int flags);
	int (*fallocate)(int fd, int mode, off_t offset, off_t length);
	int (*ftruncate)(int fd, off_t length);
	/* from in's offset to out's, both advanced */
	ssize_t (*copy_file_range)(int in, int out, size_t length);
	ssize_t (*sendfile)(int out, int in, size_t length);
	int (*flock)(int fd, int operation);
	off_t (*lseek)(int fd, off_t offset, int whence);
	int (*fcntl)(int fd, int command, int argument);
	int (*fstatvfs)(int fd, struct statvfs *st);
	int (*utimensat)(int dirFd, const char *path, const struct timespec times[2], int flags);
	/* the two names' files swapped, atomically (renameat2 with RENAME_EXCHANGE) */
	int (*exchange)(int fromDirFd, const char *from, int toDirFd, const char *to);
	/* openat2 with these RESOLVE_ flags; ENOSYS where the kernel has none */
	int (*openat2)(int dirFd, const char *path, int flags, mode_t mode, uint64_t resolve);
};
extern IpodSystem ipodSystem;
/* The system's own calls, for a test to put back or to call through. */
extern const IpodSystem ipodSystemDefaults;

/*
 * The robust calls. Each gives what the call gives, -1 with errno on a
 * failure, and never fails with EINTR.
 */
/* One read: some bytes, 0 at the end. */
ssize_t ipodRead(int fd, void *buffer, size_t length);
/* Reads from offset until length bytes are in or the file ends: fewer only at its end. */
ssize_t ipodPreadAll(int fd, void *buffer, size_t length, uint64_t offset);
/* copy_file_range and sendfile of the table, from in's offset to out's. */
ssize_t ipodCopyFileRange(int in, int out, size_t length);
ssize_t ipodSendfile(int out, int in, size_t length);
/* Writes every byte: true, or false with errno. */
bool ipodWriteAll(int fd, const void *data, size_t length);
/* Takes the flock operation, waiting as long as it takes. */
int ipodFlock(int fd, int operation);
/* waitpid of one child. */
pid_t ipodWaitChild(pid_t child, int *status);

/*
 * The bytes of a regular file, path in dirFd (AT_FDCWD: none), opened
 * with flags (O_RDONLY and O_CLOEXEC are added): read to its end, whatever
 * its size says (a kernel file's says nothing), but never more than most
 * and one. Gives 0, or the errno: EINVAL for what is not a regular file,
 * EFBIG, with those first bytes, for one longer than most.
 */
int ipodReadBoundedFile(int dirFd, const char *path, int flags, size_t most, std::string *bytes);

/*
 * Puts bytes in place as path, atomically: written to temporary (a new
 * file in the same folder), flushed and renamed over path, the folder
 * then flushed. On a failure temporary goes and path is as it was. Gives
 * 0 or the errno.
 */
int ipodReplaceFile(const std::string &path, const std::string &temporary, const std::string &bytes);

/*
 * Opens relative, a path below the folder open as rootFd, resolved beneath
 * it without following a link anywhere on the way or at its end: openat2
 * with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or, where the kernel has
 * no openat2, component by component with O_NOFOLLOW. -1 with errno:
 * ELOOP for a link on the way, EXDEV for a path that would leave the folder.
 */
int ipodOpenBeneath(int rootFd, const char *relative, int flags, mode_t mode);
/*
 * The first symbolic link on the way from the folder open as rootFd to
 * relative, itself included: its path below the folder and what it points
 * to, in *link; false when there is none (or the path does not exist).
 */
bool ipodLinkOnTheWay(int rootFd, const std::string &relative, std::string *link);

/* The folder a path is in: "." for a bare name, "/" for one right below the root. */
std::string ipodFolderOf(const std::string &path);

/* A file open from its first read to its last; moved, never copied. */
struct IpodSource {
	int fd = -1;
	struct stat opened {}; /* fstat's answer when it was opened */

	IpodSource() = default;
	IpodSource(IpodSource &&other) noexcept;
	IpodSource &operator=(IpodSource &&other) noexcept;
	~IpodSource();
};

#endif
