/*
 * The floor for the newest-entry search on this machine: getdents64 over
 * the folder and fstatat on its descriptor for every entry, keeping the
 * name of the one last written (the first one met winning ties), with
 * nothing else around it. Prints that name.
 *
 *   floor_newest DIR
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct floorDirent {
	uint64_t ino;
	int64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

/* The size glibc's readdir reads with, so the two loops make as many calls. */
static char floorBuffer[32768] __attribute__((aligned(8)));

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: floor_newest DIR\n", stderr);
		return 2;
	}
	int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	char newestName[256] = "";
	int64_t newestSec = 0, newestNsec = 0;
	int taken = 0;
	for (;;) {
		long n = syscall(SYS_getdents64, fd, floorBuffer, sizeof floorBuffer);
		if (n < 0) {
			perror("getdents64");
			return 1;
		}
		if (n == 0)
			break;
		for (long at = 0; at < n;) {
			struct floorDirent *d = (struct floorDirent *)(floorBuffer + at);
			at += d->reclen;
			if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
				continue;
			struct stat st;
			if (fstatat(fd, d->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
				continue;
			if (!taken || st.st_mtim.tv_sec > newestSec ||
			    (st.st_mtim.tv_sec == newestSec && st.st_mtim.tv_nsec > newestNsec)) {
				taken = 1;
				newestSec = st.st_mtim.tv_sec;
				newestNsec = st.st_mtim.tv_nsec;
				strncpy(newestName, d->name, sizeof newestName - 1);
			}
		}
	}
	close(fd);
	if (!taken)
		return 1;
	puts(newestName);
	return 0;
}
