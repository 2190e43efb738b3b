/*
 * Libraries loaded at run time (ipod_loading.h): dlopen by soname, dlsym
 * for each function of a table.
 */
#include "ipod/ipod_loading.h"

#include <dlfcn.h>

#include <vector>

bool ipodLoadFunctions(const char *const sonames[], size_t libraries, const IpodFunctionRow rows[], size_t count,
		       IpodLoadFailure *failure)
{
	/* everything at once: a function a library lacks is this message, not a crash later */
	std::vector<void *> handles(libraries, nullptr);
	bool loaded = true;
	for (size_t i = 0; i < libraries && loaded; i++) {
		handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL);
		if (!handles[i]) {
			const char *error = dlerror();
			*failure = {sonames[i], "", error ? error : "no reason given"};
			loaded = false;
		}
	}
	for (size_t i = 0; i < count && loaded; i++) {
		*rows[i].pointer = dlsym(handles[rows[i].library], rows[i].name);
		if (!*rows[i].pointer) {
			*failure = {sonames[rows[i].library], rows[i].name, ""};
			loaded = false;
		}
	}
	if (loaded)
		return true;
	for (size_t i = 0; i < count; i++)
		*rows[i].pointer = nullptr;
	for (void *handle : handles)
		if (handle)
			dlclose(handle);
	return false;
}

std::string ipodLoadFailureText(const char *what, const IpodLoadFailure &failure)
{
	if (failure.missing.empty())
		return std::string(what) + " cannot be loaded: " + failure.error;
	return failure.library + " has no " + failure.missing;
}

bool ipodLoadOnce(IpodLoadOnce *state, std::string (*load)(void), std::string *whyNot)
{
	std::call_once(state->once, [&] { state->failure = load(); });
	if (!state->failure.empty())
		*whyNot = state->failure;
	return state->failure.empty();
}
