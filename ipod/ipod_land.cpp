/*
 * Pending adds and the iPod (ipod_land.h): kept when no iPod is there,
 * landed on the next one. The pending library itself is ipod_pending.cpp.
 */
#include "ipod/ipod_land.h"

#include "ipod/ipod_device.h"
#include "ipod/ipod_import.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_notify.h"
#include "ipod/ipod_pending.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_session.h"
#include "ipod/ipod_text.h"
#include "ipod/ipod_walk.h"

#include "ipod/ipod_itdb.h"

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

/* Says what could not be read, each once, where the user looks: standard error and the log. */
static void landSayProblems(const IpodPendingLibrary &library,
			    const std::vector<IpodPendingProblem> &problems)
{
	for (const IpodPendingProblem &problem : problems) {
		std::string shown = ipodShownName(library.folder + "/" + problem.entry);
		std::string text = problem.setAsideAs.empty()
					   ? "the add kept as " + shown + " cannot be read: " + problem.reason
					   : "the add kept as " + shown + " cannot be read: " + problem.reason +
						     "; it is set aside as " + ipodShownName(problem.setAsideAs) +
						     " and not added";
		ipodReport("%s", text.c_str());
		ipodLog(LOG_WARNING, text);
	}
}

/* The library, when there is one to read; a refused one is said. */
static bool landOpen(IpodPendingLibrary *library, bool make, std::string *whyNot)
{
	std::string folder;
	if (!ipodPendingFolder(&folder, whyNot))
		return false;
	IpodPendingOpen opened = ipodPendingOpen(folder, make, library, whyNot);
	if (opened == ipodPendingNone)
		whyNot->clear();
	return opened == ipodPendingOpened;
}

static std::string landAbsolute(const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	char *cwd = getcwd(nullptr, 0);
	std::string absolute = cwd ? std::string(cwd) + (path.empty() ? "" : "/" + path) : path;
	free(cwd);
	return absolute;
}

void ipodKeepAdd(const std::string &playlist, const std::string &path, const std::string &mountpoint)
{
	std::string absolute = landAbsolute(path);
	/* each file is looked at as it is held, beside its link */
	std::vector<IpodWalkEntry> files = ipodWalk(absolute, ipodWalkTypesListed);
	struct stat target;
	bool folder = stat(absolute.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
	std::string root = ipodPendingMountpoint(absolute);
	if (!folder)
		root = root.rfind('/') == 0 ? "/" : root.substr(0, root.rfind('/'));

	std::vector<IpodPendingSource> sources;
	for (const IpodWalkEntry &entry : files) {
		if (entry.skipped.empty()) {
			sources.push_back({entry.path, entry.found, entry.followed, entry.looked});
			continue;
		}
		ipodReport("skipped %s: %s", ipodShownName(entry.path).c_str(), entry.skipped.c_str());
		ipodSummarySkipped(entry.path, entry.skipped);
	}
	IpodPendingLibrary library;
	IpodPendingAdd made;
	IpodPendingKept kept;
	std::string why;
	bool keeps = sources.empty() || (landOpen(&library, true, &why) &&
					 ipodPendingKeep(&library, playlist, root, mountpoint, sources, &made,
							 &kept, &why));
	if (!keeps) {
		ipodPendingClose(&library);
		ipodReportFailure(ipodFailureNoIpod,
				  "%s, and the add cannot be kept on this computer until there is one: %s",
				  mountpoint.empty() ? "no iPod connected"
						     : ("no iPod at IPOD_MOUNTPOINT=" + ipodShownName(mountpoint)).c_str(),
				  why.c_str());
		return;
	}
	for (const std::pair<std::string, std::string> &skip : kept.skipped) {
		ipodReport("skipped %s: %s", ipodShownName(skip.first).c_str(), skip.second.c_str());
		ipodSummarySkipped(skip.first, skip.second);
	}
	ipodSummaryKept(playlist, made.files.size(), mountpoint,
			made.entry.empty() ? "" : library.folder + "/" + made.entry);
	ipodPendingClose(&library);
}

/* The iPod as a pending add knows it: its master playlist's id, which its database keeps. */
static uint64_t landIpodId(IpodSession *session)
{
	Itdb_Playlist *master = itdb_playlist_mpl(session->itdb);
	return master ? master->id : 0;
}

/* The files of an add as the import takes them: held where they are held, named where they were. */
static void landFiles(const IpodPendingLibrary &library, const IpodPendingAdd &add,
		      std::vector<IpodWalkEntry> *files)
{
	for (const IpodPendingFile &file : add.files) {
		IpodWalkEntry entry;
		entry.path = ipodPendingFilePath(library, add, file);
		entry.followed = file.hold == ipodHeldByPath && file.followed;
		entry.found.st_size = (off_t)file.size;
		int64_t seconds = file.modifiedNs / 1000000000, nanoseconds = file.modifiedNs % 1000000000;
		if (nanoseconds < 0) {
			seconds--;
			nanoseconds += 1000000000;
		}
		entry.found.st_mtim.tv_sec = (time_t)seconds;
		entry.found.st_mtim.tv_nsec = (long)nanoseconds;
		entry.kept = true;
		entry.shown = ipodPendingOriginalPath(add, file);
		files->push_back(std::move(entry));
	}
}

size_t ipodLandPending(IpodSession *session)
{
	IpodPendingLibrary *library = &session->pending;
	std::string why;
	if (!landOpen(library, false, &why)) {
		if (!why.empty())
			ipodReport("the adds kept on this computer are not added: %s", why.c_str());
		return 0;
	}
	/*
	 * Listed under the claims' lock, held to the claims: what is read then
	 * is what is claimed, without a second read. Where it cannot be held,
	 * each claim takes it and reads its add again.
	 */
	std::string lockWhyNot;
	ipodPendingLock(library, &lockWhyNot);
	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(library, &problems);
	landSayProblems(*library, problems);
	uint64_t ipod = landIpodId(session);
	if (ipod == 0) {
		ipodPendingUnlock(library);
		if (!adds.empty())
			ipodReport("the iPod at %s has no id in its database to take the adds kept on this "
				   "computer by; they wait for another",
				   ipodShownName(session->mountpoint).c_str());
		return 0;
	}
	std::string here = ipodPendingMountpoint(session->mountpoint);
	auto kept = [&](const IpodPendingAdd &add) {
		return "the add kept as " + ipodShownName(library->folder + "/" + add.entry);
	};
	/* the adds this iPod takes, claimed together; what is said, in the adds' order */
	std::vector<std::string> said(adds.size());
	std::vector<IpodPendingAdd *> claiming;
	std::vector<size_t> claimingAt;
	for (size_t i = 0; i < adds.size(); i++) {
		IpodPendingAdd &add = adds[i];
		if (!add.mountpoint.empty() && add.mountpoint != here)
			continue;
		if (add.ipod != 0 && add.ipod != ipod) {
			said[i] = kept(add) + " waits for the iPod it was being added to";
			continue;
		}
		/*
		 * On the iPod already: the run that added it stopped before it
		 * removed it (or, after a crash of the system, before its claim
		 * reached the disk).
		 */
		if ((add.ipod == ipod || add.ipod == 0) && itdb_playlist_by_id(session->itdb, add.id)) {
			if (!ipodPendingRemove(library, add, &why))
				said[i] = why;
			continue;
		}
		claiming.push_back(&add);
		claimingAt.push_back(i);
	}
	std::vector<IpodPendingClaim> claims;
	std::vector<std::string> claimsWhy;
	ipodPendingClaimAll(library, claiming, ipod, &claims, &claimsWhy);
	ipodPendingUnlock(library);
	std::vector<bool> claimed(adds.size(), false);
	for (size_t c = 0; c < claiming.size(); c++) {
		size_t i = claimingAt[c];
		claimed[i] = claims[c] == ipodPendingClaimed;
		if (claims[c] == ipodPendingUnclaimed)
			said[i] = kept(adds[i]) + " is not added: " + claimsWhy[c];
	}
	std::vector<IpodPendingAdd> taken;
	for (size_t i = 0; i < adds.size(); i++) {
		if (!said[i].empty())
			ipodReport("%s", said[i].c_str());
		if (claimed[i])
			taken.push_back(std::move(adds[i]));
	}
	/*
	 * The claims reach the disk at the write, after the iPod's flush of
	 * the copies and before the database names the adds (ipod_session.cpp):
	 * where the library shares the iPod's file system, that flush covers
	 * them.
	 */
	/* every add's files in one import, each add's in its playlist */
	std::vector<Itdb_Playlist *> playlists;
	std::vector<size_t> starts;
	std::vector<IpodWalkEntry> files;
	size_t landed = taken.size();
	for (IpodPendingAdd &add : taken) {
		char *name = ipodValidUtf8(add.playlist.c_str());
		size_t index = ipodSessionAddPlaylist(session, name, add.id);
		g_free(name);
		playlists.push_back(session->playlists[index].playlist);
		starts.push_back(files.size());
		landFiles(*library, add, &files);
		session->landed.push_back(std::move(add));
	}
	if (landed > 0)
		ipodImportParts(session, playlists, starts, files);
	session->landedPlaylists += landed;
	return landed;
}

void ipodLandDone(IpodSession *session)
{
	ipodSessionAwaitRemoval(session);
	if (session->landed.empty())
		return;
	/* the removal goes on while the session closes, on what only it touches; the close waits for it */
	session->removing = std::move(session->landed);
	session->landed.clear();
	auto remove = [session] {
		ipodPendingRemoveAll(&session->pending, session->removing, &session->removalWhyNot);
	};
	try {
		session->removal = std::thread(remove);
	} catch (const std::system_error &) {
		/* no thread to be had: the removal is done here */
		remove();
	}
}

/* libgpod is loaded for the first folder that holds one of its control folders (ipod_itdb.h) */
static bool landHoldsDatabase(const std::string &mountpoint)
{
	if (!ipodMayHoldControlFolder(mountpoint))
		return false;
	std::string whyNot;
	if (!ipodLoadLibgpod(&whyNot)) {
		ipodReport("the adds kept for the iPod at %s are not added: %s",
			   ipodShownName(mountpoint).c_str(), whyNot.c_str());
		return false;
	}
	gchar *database = itdb_get_itunesdb_path(mountpoint.c_str());
	bool found = database != nullptr;
	g_free(database);
	return found;
}

void ipodLandWhenMounted(void)
{
	ipodReportLibraryMessages();
	IpodPendingLibrary library;
	std::string why;
	if (!landOpen(&library, false, &why)) {
		if (!why.empty())
			ipodReport("the adds kept on this computer are not added: %s", why.c_str());
		return;
	}
	std::vector<IpodPendingProblem> problems;
	std::vector<IpodPendingAdd> adds = ipodPendingList(&library, &problems);
	landSayProblems(library, problems);
	ipodPendingClose(&library);

	/* the iPods named when adds were kept, where one is now; the one mounted for the rest */
	std::vector<std::string> mountpoints;
	bool anyIpod = false;
	for (const IpodPendingAdd &add : adds) {
		if (add.mountpoint.empty())
			anyIpod = true;
		else if (std::find(mountpoints.begin(), mountpoints.end(), add.mountpoint) == mountpoints.end() &&
			 landHoldsDatabase(add.mountpoint))
			mountpoints.push_back(add.mountpoint);
	}
	std::string found;
	bool none;
	if (anyIpod && ipodFindMountpoint(&found, &none) &&
	    std::find(mountpoints.begin(), mountpoints.end(), ipodPendingMountpoint(found)) == mountpoints.end())
		mountpoints.push_back(ipodPendingMountpoint(found));

	for (const std::string &mountpoint : mountpoints) {
		IpodSession session;
		session.mountpoint = mountpoint;
		if (ipodSessionOpen(&session) && ipodLandPending(&session) > 0 && ipodSessionCommit(&session))
			ipodLandDone(&session);
		ipodSessionClose(&session);
	}
}
