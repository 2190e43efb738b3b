/*
 * Preloaded by a test: loading FFmpeg's libraries fails, as on a system
 * where they are not installed (the Debian package only recommends them).
 */
#include <dlfcn.h>
#include <string.h>

extern "C" void *dlopen(const char *file, int mode)
{
	static void *(*next)(const char *, int);
	if (file && (strncmp(file, "libav", 5) == 0 || strncmp(file, "libsw", 5) == 0))
		return nullptr;
	if (!next)
		next = reinterpret_cast<void *(*)(const char *, int)>(dlsym(RTLD_NEXT, "dlopen"));
	return next(file, mode);
}
