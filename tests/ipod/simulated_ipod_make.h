/*
 * The one way an empty simulated iPod is made, for the tests, the
 * benchmarks and the demo: libgpod's own layout for an iPod video (model
 * MA450), with the FireWire id a real iPod's SysInfo carries. SysInfo is
 * written anew rather than appended to, which FAT through FUSE refuses.
 */
#ifndef MEDIADROP_SIMULATED_IPOD_MAKE_H
#define MEDIADROP_SIMULATED_IPOD_MAKE_H

#include <glib/gstdio.h>
#include <gpod/itdb.h>

#include <string>

static const char simulatedIpodFirewireId[] = "0x000A27001C2E5AD1";

/* Gives false and *error on failure. */
inline bool simulatedIpodMake(const std::string &mountpoint, const char *name, std::string *error)
{
	GError *failure = nullptr;
	if (!itdb_init_ipod(mountpoint.c_str(), "MA450", name, &failure)) {
		*error = failure ? failure->message : "libgpod gave no reason";
		if (failure)
			g_error_free(failure);
		return false;
	}
	std::string sysinfo = mountpoint + "/iPod_Control/Device/SysInfo";
	gchar *before = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(sysinfo.c_str(), &before, &length, &failure)) {
		*error = failure->message;
		g_error_free(failure);
		return false;
	}
	std::string after = std::string(before, length) + "FirewireGuid: " +
			    simulatedIpodFirewireId + "\n";
	g_free(before);
	if (g_unlink(sysinfo.c_str()) != 0 ||
	    !g_file_set_contents(sysinfo.c_str(), after.data(), (gssize)after.size(), &failure)) {
		*error = failure ? failure->message : "cannot replace " + sysinfo;
		if (failure)
			g_error_free(failure);
		return false;
	}
	return true;
}

#endif
