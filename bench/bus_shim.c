/*
 * An iPod's USB bus for fusefat, preloaded into it by bench/bus: every read
 * of the FAT image file takes the time BUS_READ_MBPS would (default 30 MB/s),
 * every write the time BUS_WRITE_MBPS would (default 25), one transfer at a
 * time however many threads fusefat serves requests on, as one bus carries
 * them. The image is the file named BUS_IMAGE; nothing else is slowed.
 * fusefat opens it with open64 and moves its bytes with lseek64, read and
 * write; each of those is the program's own below, the C library's behind it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int busImageFd = -1;
static pthread_mutex_t busLock = PTHREAD_MUTEX_INITIALIZER;
static double busFreeAt; /* seconds on the monotonic clock */

static double busNow(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static double busRate(const char *name, double fallback)
{
	const char *text = getenv(name);
	double rate = text ? atof(text) : 0;
	return (rate > 0 ? rate : fallback) * 1e6;
}

/* Holds the bus for bytes at rate, after whatever holds it now, and waits until they are over it. */
static void busCarry(size_t bytes, double rate)
{
	pthread_mutex_lock(&busLock);
	double start = busNow();
	if (busFreeAt > start)
		start = busFreeAt;
	busFreeAt = start + (double)bytes / rate;
	double until = busFreeAt;
	pthread_mutex_unlock(&busLock);
	/*
	 * A wait shorter than a sleep's own cost is left owing: fusefat reads
	 * its FAT a few bytes at a time, and sleeping for each would time the
	 * sleeps. The bus stays booked, so the next transfer waits for it.
	 */
	double left = until - busNow();
	if (left > 0.002) {
		struct timespec wait = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
		while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
			;
	}
}

static int busIsImage(const char *path)
{
	const char *image = getenv("BUS_IMAGE");
	return image && path && strcmp(path, image) == 0;
}

static int busOpen(const char *name, const char *path, int flags, va_list args)
{
	mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
	int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
	int fd = real(path, flags, mode);
	if (fd >= 0 && busIsImage(path))
		busImageFd = fd;
	return fd;
}

int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	int fd = busOpen("open64", path, flags, args);
	va_end(args);
	return fd;
}

int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	int fd = busOpen("open", path, flags, args);
	va_end(args);
	return fd;
}

ssize_t read(int fd, void *buffer, size_t length)
{
	static ssize_t (*real)(int, void *, size_t);
	if (!real)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	ssize_t n = real(fd, buffer, length);
	if (n > 0 && fd == busImageFd)
		busCarry((size_t)n, busRate("BUS_READ_MBPS", 30));
	return n;
}

ssize_t write(int fd, const void *buffer, size_t length)
{
	static ssize_t (*real)(int, const void *, size_t);
	if (!real)
		real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	ssize_t n = real(fd, buffer, length);
	if (n > 0 && fd == busImageFd)
		busCarry((size_t)n, busRate("BUS_WRITE_MBPS", 25));
	return n;
}
