/*
 * The tags' module (ipod_tags.cpp, built as mediadrop-tags.so): TagLib is
 * linked with it, not with the program, so a run that reads no tags (one
 * that finds no iPod, a download hook's common case) never maps it. A
 * media worker loads it before it is confined.
 *
 * Where it is: in a program that links it (the tests'), already loaded;
 * else beside the program (the build tree), else where the install puts
 * it, found from the program's folder (bin/../lib/ARCH/mediadrop),
 * whatever the prefix. A file is taken only if it is its user's or root's
 * and no one else may write it, and the file checked is the one loaded,
 * through its open descriptor.
 */
#include "ipod/ipod_tags.h"

#include "ipod/ipod_loading.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

typedef bool ModuleRead(int fd, const char *path, uint64_t size, IpodTags *tags, std::string *whyNot);

struct TagsFunctions {
	ModuleRead *ipodTagsModuleRead;
};
static TagsFunctions tags;

static const char tagsModuleName[] = "mediadrop-tags.so";
/* where the install puts it, from the program's folder (the build says; this is its default's shape) */
#ifndef MEDIADROP_TAGS_MODULE
#define MEDIADROP_TAGS_MODULE "../lib/mediadrop/mediadrop-tags.so"
#endif

/* The folder the running program is in, or empty. */
static std::string tagsProgramFolder(void)
{
	char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n <= 0)
		return std::string();
	path[n] = '\0';
	std::string program(path);
	size_t slash = program.rfind('/');
	return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

/* Loads the module at path when it is one to trust; false with *whyNot. */
static bool tagsLoadFrom(const std::string &path, std::string *whyNot)
{
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		*whyNot = "no " + path;
		return false;
	}
	struct stat st;
	bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
		       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
	if (!trusted) {
		close(fd);
		*whyNot = path + " is not its user's or root's alone";
		return false;
	}
	std::string opened = "/proc/self/fd/" + std::to_string(fd);
	const char *const sonames[] = {opened.c_str()};
	const IpodFunctionRow rows[] = {IPOD_FUNCTION_ROW(0, tags, ipodTagsModuleRead)};
	IpodLoadFailure failure;
	bool loaded = ipodLoadFunctions(sonames, 1, rows, 1, &failure);
	close(fd);
	if (!loaded) {
		failure.library = path;
		*whyNot = ipodLoadFailureText(path.c_str(), failure);
	}
	return loaded;
}

bool ipodLoadTags(std::string *whyNot)
{
	static IpodLoadOnce load;
	return ipodLoadOnce(&load, []() -> std::string {
		if (void *linked = dlsym(RTLD_DEFAULT, "ipodTagsModuleRead")) {
			tags.ipodTagsModuleRead = reinterpret_cast<ModuleRead *>(linked);
			return std::string();
		}
		std::string folder = tagsProgramFolder(), besideWhyNot, installedWhyNot;
		if (folder.empty())
			return "its tags cannot be read: the program's folder is not known";
		if (tagsLoadFrom(folder + "/" + tagsModuleName, &besideWhyNot) ||
		    tagsLoadFrom(folder + "/" + MEDIADROP_TAGS_MODULE, &installedWhyNot))
			return std::string();
		return "its tags cannot be read: mediadrop's TagLib module cannot be loaded (" + installedWhyNot +
		       "; " + besideWhyNot + ")";
	}, whyNot);
}

bool ipodReadTags(int fd, const char *path, uint64_t size, IpodTags *read, std::string *whyNot)
{
	if (!ipodLoadTags(whyNot))
		return false;
	return tags.ipodTagsModuleRead(fd, path, size, read, whyNot);
}
