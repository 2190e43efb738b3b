/*
 * Libraries loaded at run time, not linked with the program: each opened
 * by its soname, its functions looked up by name into a table of pointers.
 */
#ifndef MEDIADROP_IPOD_LOADING_H
#define MEDIADROP_IPOD_LOADING_H

#include <stddef.h>

#include <mutex>
#include <string>

/* One function to look up: in which of the sonames, by what name, and where its address goes. */
struct IpodFunctionRow {
	size_t library;
	const char *name;
	void **pointer; /* a function pointer's storage, as POSIX has dlsym's answer kept */
};
#define IPOD_FUNCTION_ROW(library, table, name) IpodFunctionRow{library, #name, reinterpret_cast<void **>(&(table).name)},

/* Why a load failed: the library that could not be opened (dlerror's words), or the function it lacks. */
struct IpodLoadFailure {
	std::string library; /* its soname */
	std::string missing; /* empty: it could not be opened */
	std::string error;
};

/*
 * Opens each of the sonames and fills every row's pointer, the libraries
 * kept loaded to the end of the run. False with *failure when one cannot
 * be opened or lacks a function: then every pointer is null again and
 * nothing is kept loaded. Not thread-safe: each caller loads once.
 */
bool ipodLoadFunctions(const char *const sonames[], size_t libraries, const IpodFunctionRow rows[], size_t count,
		       IpodLoadFailure *failure);

/* WHAT cannot be loaded: ERROR, or SONAME has no NAME. */
std::string ipodLoadFailureText(const char *what, const IpodLoadFailure &failure);

/* A load made once in a run, and what it failed with, for every caller after. */
struct IpodLoadOnce {
	std::once_flag once;
	std::string failure;
};
/*
 * Runs load the first time for state (it gives its failure, or nothing);
 * false with *whyNot for as long as that failed. Thread-safe; after the
 * first call, a look.
 */
bool ipodLoadOnce(IpodLoadOnce *state, std::string (*load)(void), std::string *whyNot);

#endif
