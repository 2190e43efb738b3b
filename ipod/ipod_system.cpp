/*
 * The system calls the server makes on files, through one table. The
 * server calls ipodSystem.open and the rest, never the functions
 * themselves, so that a test can swap an entry: fail the Nth call with a
 * chosen errno, or record the order in which the calls reach the iPod.
 * Only tests change the table, and only while no server object exists.
 */
#include "ipod/ipod_server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static int systemOpen(const char *path, int flags, mode_t mode)
{
	return open(path, flags, mode);
}

static int systemOpenat(int dirFd, const char *path, int flags, mode_t mode)
{
	return openat(dirFd, path, flags, mode);
}

static int systemFallocate(int fd, int mode, off_t offset, off_t length)
{
	return fallocate(fd, mode, offset, length);
}

static ssize_t systemCopyFileRange(int in, int out, size_t length)
{
	return copy_file_range(in, nullptr, out, nullptr, length, 0);
}

static ssize_t systemSendfile(int out, int in, size_t length)
{
	return sendfile(out, in, nullptr, length);
}

static int systemFcntl(int fd, int command, int argument)
{
	return fcntl(fd, command, argument);
}

const IpodSystem ipodSystemDefaults = {
	systemOpen,  systemOpenat, close,     read,	    pread,	     write,
	fstat,	     fstatat,	   fsync,     syncfs,	    renameat,	     unlinkat,
	systemFallocate, ftruncate, systemCopyFileRange, systemSendfile, flock,
	lseek,	     systemFcntl,
};

IpodSystem ipodSystem = ipodSystemDefaults;
