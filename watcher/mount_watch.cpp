/*
 * The mount table's wake-ups (mount_watch.h). A mountinfo file answers
 * poll() with POLLPRI and POLLERR once for each change since the last
 * poll; it is read through as well, which any reader of the table does,
 * so that a change is never taken for two.
 */
#include "watcher/mount_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

/* Reads the table through: what the kernel takes as its reader having seen it. */
static int watchReadThrough(int fd)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return errno;
	char buffer[4096];
	for (;;) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		if (n == 0)
			return 0;
	}
}

int watchMounts(const std::string &table, bool (*changed)(void *context), void *context,
		volatile sig_atomic_t *stop)
{
	int fd = open(table.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	int error = watchReadThrough(fd);
	bool going = error == 0 && !*stop && changed(context);
	while (going && !*stop) {
		struct pollfd wait = {fd, POLLPRI, 0};
		int ready = poll(&wait, 1, -1);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			error = errno;
			break;
		}
		if (wait.revents & POLLNVAL) {
			error = EBADF;
			break;
		}
		if (!(wait.revents & (POLLPRI | POLLERR)))
			continue;
		error = watchReadThrough(fd);
		if (error != 0)
			break;
		going = changed(context);
	}
	close(fd);
	return error;
}
