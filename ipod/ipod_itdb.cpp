/*
 * libgpod loaded at run time, by its soname, the first time a run finds
 * an iPod (ipod_itdb.h). Each function is looked up once.
 */
/* libgpod's own names here, not the macros that route the calls to the table */
#define IPOD_ITDB_DIRECT
#include "ipod/ipod_itdb.h"

#include "ipod/ipod_cover_image.h"
#include "ipod/ipod_loading.h"

#include <dlfcn.h>

IpodItdbFunctions ipodItdb;

/*
 * Debian's libgpod4 (0.8.3), which the package depends on: the tests link
 * the libgpod the server is built with and take it, loaded, by this name
 */
static const char itdbLibrary[] = "libgpod.so.4";

bool ipodLoadLibgpod(std::string *whyNot)
{
	static IpodLoadOnce load;
	return ipodLoadOnce(&load, []() -> std::string {
		IpodItdbFunctions found;
		const IpodFunctionRow rows[] = {
#define IPOD_ITDB_ROW(name) IPOD_FUNCTION_ROW(0, found, name)
			IPOD_ITDB_FUNCTIONS(IPOD_ITDB_ROW)
#undef IPOD_ITDB_ROW
		};
		const char *const sonames[] = {itdbLibrary};
		IpodLoadFailure why;
		if (!ipodLoadFunctions(sonames, 1, rows, sizeof rows / sizeof rows[0], &why))
			return ipodLoadFailureText("libgpod", why) +
			       (why.missing.empty() ? " (Debian: apt-get install libgpod4)" : "");
		/* the covers the committing thread gives libgpod are GdkPixbuf's, which libgpod loaded */
		std::string coverWhyNot;
		if (!ipodLoadCoverImage(&coverWhyNot))
			return "libgpod cannot be given covers: " + coverWhyNot;
		/* kept loaded: the table is used to the end of the run */
		ipodItdb = found;
		return std::string();
	}, whyNot);
}

/*
 * A program that links libgpod itself (the tests', which make and read
 * their simulated iPods with it) calls it through these macros too, where
 * it includes the server's headers: its table is filled before main.
 */
__attribute__((constructor)) static void itdbTakeLinked(void)
{
	if (dlopen(itdbLibrary, RTLD_NOW | RTLD_NOLOAD)) {
		std::string whyNot;
		ipodLoadLibgpod(&whyNot);
	} else {
		/* not loaded is no error for a later dlerror() to report */
		dlerror();
	}
}
