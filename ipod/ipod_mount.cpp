/*
 * Which iPod to write to: IPOD_MOUNTPOINT when it is set, as Linux iPod
 * tools have it, otherwise the one mounted file system where libgpod finds
 * an iTunesDB.
 */
#include "ipod/ipod_device.h"

#include "ipod/ipod_layout.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include "ipod/ipod_itdb.h"

#include <glib.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>

#include <algorithm>

/*
 * An iTunesDB, or what a run stopped between the two renames of its write
 * leaves in its stead, which the session finishes: the previous database
 * and the journal that names the new one. libgpod is loaded here, for the
 * first folder that holds one of its control folders; false with *whyNot
 * when it cannot be.
 */
static bool mountHoldsDatabase(const char *mountpoint, std::string *whyNot)
{
	if (!ipodMayHoldControlFolder(mountpoint) || !ipodLoadLibgpod(whyNot))
		return false;
	gchar *database = itdb_get_itunesdb_path(mountpoint);
	bool found = database != nullptr;
	g_free(database);
	if (found)
		return true;
	gchar *itunes = itdb_get_itunes_dir(mountpoint);
	if (itunes) {
		std::string folder = itunes;
		struct stat st;
		found = ipodSystem.fstatat(AT_FDCWD, (folder + "/iTunesDB" + ipodPreviousSuffix).c_str(), &st,
					   AT_SYMLINK_NOFOLLOW) == 0 &&
			S_ISREG(st.st_mode) &&
			ipodSystem.fstatat(AT_FDCWD, (folder + "/" + ipodJournalName).c_str(), &st,
					   AT_SYMLINK_NOFOLLOW) == 0 &&
			S_ISREG(st.st_mode);
	}
	g_free(itunes);
	return found;
}

std::string ipodMountTable = "/proc/self/mounts";

bool ipodFindMountpoint(std::string *mountpoint, bool *none)
{
	if (none)
		*none = false;
	const char *setting = getenv("IPOD_MOUNTPOINT");
	if (setting && *setting) {
		/* "/media/ipod//" is the same iPod, and every path below it is made by appending */
		std::string spelt = setting;
		while (spelt.size() > 1 && spelt.back() == '/')
			spelt.pop_back();
		const char *chosen = spelt.c_str();
		std::string noLibgpod;
		if (!mountHoldsDatabase(chosen, &noLibgpod)) {
			if (!noLibgpod.empty()) {
				ipodReportFailure(ipodFailureDatabase, "cannot look at the iPod at %s: %s",
						  ipodShownName(setting).c_str(), noLibgpod.c_str());
				return false;
			}
			if (none) {
				*none = true;
				*mountpoint = chosen;
				return false;
			}
			ipodReportFailure(ipodFailureNoIpod,
					  "no iPod database (iPod_Control/iTunes/iTunesDB) under "
					  "IPOD_MOUNTPOINT=%s",
					  ipodShownName(setting).c_str());
			return false;
		}
		*mountpoint = chosen;
		return true;
	}

	FILE *table = setmntent(ipodMountTable.c_str(), "r");
	if (!table) {
		ipodReportFailure(ipodFailureNoIpod,
				  "cannot read the mount table %s: %s; set "
				  "IPOD_MOUNTPOINT to the iPod's mount point",
				  ipodShownName(ipodMountTable).c_str(), ipodErrorText(errno).c_str());
		return false;
	}
	std::vector<std::string> found;
	std::string noLibgpod, unread;
	while (struct mntent *entry = getmntent(table)) {
		std::string dir = entry->mnt_dir;
		/* a folder mounted twice is still one iPod */
		if (std::find(found.begin(), found.end(), dir) == found.end() &&
		    mountHoldsDatabase(dir.c_str(), &noLibgpod))
			found.push_back(dir);
		if (!noLibgpod.empty()) {
			unread = dir;
			break;
		}
	}
	endmntent(table);
	if (!noLibgpod.empty()) {
		ipodReportFailure(ipodFailureDatabase, "cannot look at the iPod at %s: %s",
				  ipodShownName(unread).c_str(), noLibgpod.c_str());
		return false;
	}

	if (found.empty() && none) {
		*none = true;
		mountpoint->clear();
		return false;
	}
	if (found.empty()) {
		ipodReportFailure(ipodFailureNoIpod,
				  "no iPod found: connect and mount one, or set IPOD_MOUNTPOINT to "
				  "the folder where it is mounted");
		return false;
	}
	if (found.size() > 1) {
		ipodReportFailure(ipodFailureNoIpod,
				  "%zu iPods are mounted; set IPOD_MOUNTPOINT to the one to use:",
				  found.size());
		for (const std::string &dir : found)
			fprintf(stderr, "  %s\n", ipodShownName(dir).c_str());
		return false;
	}
	*mountpoint = found[0];
	return true;
}
