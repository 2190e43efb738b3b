/* The copies onto the iPod, made by the copier's thread in turn. For the committing thread. */
#ifndef MEDIADROP_IPOD_COPY_H
#define MEDIADROP_IPOD_COPY_H

#include "ipod/ipod_duplicates.h"
#include "ipod/ipod_layout.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum IpodCopyResult { ipodCopied, ipodCopyFailed, ipodFull };
/*
 * A copy handed to the copier, its name chosen already (ipodNextCopyName)
 * and its track made: what the copier does, and what it found.
 */
struct IpodCopyJob {
	int source = -1; /* the job's own descriptor, closed once done */
	struct stat opened = {};
	std::string destination;
	IpodMusicFolders *folders = nullptr; /* its journal and mountpoint; its names are not touched */
	/* on the copier's thread once the bytes are across, the job's own fields alone */
	void (*after)(IpodCopyJob *job) = nullptr;
	/* what the committing thread takes up again once the copy is done */
	Itdb_Track *track = nullptr;
	IpodMatch match;
	bool converted = false;
	std::string shown;
	size_t index = 0, total = 0, copiedBefore = 0;
	/* found: tried false when an earlier copy found the iPod full */
	bool tried = false;
	IpodCopyResult result = ipodCopyFailed;
	std::string reason;
	bool hashed = false; /* the copy's hash, as after found it */
	IpodCopyHash hash;
};
/*
 * The copier: one thread that makes the copies handed to it one at a time,
 * in the order given, so that the iPod is still written one file at a
 * time while the committing thread goes on (to build the database). A
 * copy that finds the iPod full stops every one after it. The committing
 * thread alone adds and drains.
 */
struct IpodCopier {
	std::mutex lock;
	std::condition_variable changed;
	std::thread thread;
	bool running = false;
	std::deque<IpodCopyJob> waiting;
	std::vector<IpodCopyJob> done;
	uint64_t bytesLeft = 0; /* of the copies not done */
	bool full = false;
	bool paused = false;  /* no copy begins */
	bool copying = false; /* one is under way */
};
/* Hands a copy over, waiting while many are waiting already. */
void ipodCopierAdd(IpodCopier *copier, IpodCopyJob job);
/* Waits for every copy handed over; gives them, done, in the order given. */
std::vector<IpodCopyJob> ipodCopierDrain(IpodCopier *copier);
/*
 * Waits for the copy under way, if any (every one handed over, with all),
 * and lets no other begin until resumed (or drained).
 */
void ipodCopierPause(IpodCopier *copier, bool all);
void ipodCopierResume(IpodCopier *copier);
/* Whether copies are handed over and not drained yet. */
bool ipodCopierBusy(IpodCopier *copier);
/* The bytes of the copies not made yet, and whether one found the iPod full. */
uint64_t ipodCopierBytesLeft(IpodCopier *copier, bool *full);

#endif
