/*
 * Preloaded by the tests of when a run loads libgpod: as the run's process
 * ends, the libraries it holds, one path a line, go into the file that
 * MEDIADROP_TEST_LOADED names; with MEDIADROP_TEST_NO_LIBGPOD set, loading
 * libgpod fails, as on a system where it is not installed.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

/* the run's own process: not a worker or a child forked from it, which end without exit() */
static pid_t watchProcess;

__attribute__((constructor)) static void watchStart(void)
{
	watchProcess = getpid();
}

extern "C" void *dlopen(const char *file, int mode)
{
	static void *(*next)(const char *, int);
	if (file && getenv("MEDIADROP_TEST_NO_LIBGPOD") && strncmp(file, "libgpod", 7) == 0)
		return nullptr;
	if (!next)
		next = reinterpret_cast<void *(*)(const char *, int)>(dlsym(RTLD_NEXT, "dlopen"));
	return next(file, mode);
}

static int watchName(struct dl_phdr_info *info, size_t, void *names)
{
	if (info->dlpi_name && *info->dlpi_name)
		*static_cast<std::string *>(names) += std::string(info->dlpi_name) + "\n";
	return 0;
}

__attribute__((destructor)) static void watchEnd(void)
{
	const char *out = getenv("MEDIADROP_TEST_LOADED");
	if (!out || getpid() != watchProcess)
		return;
	std::string names;
	dl_iterate_phdr(watchName, &names);
	int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	if (write(fd, names.data(), names.size()) != (ssize_t)names.size())
		ftruncate(fd, 0);
	close(fd);
}
