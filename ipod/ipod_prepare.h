/*
 * Preparing: one file of the walk made ready for the commit on a worker,
 * everything that reads it and needs no libgpod. This is the media side's
 * interface to the committing thread: nothing it includes declares a call
 * of libgpod.
 */
#ifndef MEDIADROP_IPOD_PREPARE_H
#define MEDIADROP_IPOD_PREPARE_H

#include "ipod/ipod_convert.h"
#include "ipod/ipod_duplicates.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_tags.h"
#include "ipod/ipod_walk.h"

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <string>

/*
 * One file of the walk, ready to commit: why it is skipped, or the track
 * that holds its bytes already, or what goes in the database (its tags)
 * and where its bytes come from (its source).
 */
struct IpodPrepared {
	std::string whySkipped; /* found before its bytes were compared */
	IpodSource source;
	IpodMatch match;
	/* read when no track held its bytes */
	bool readable = false;
	std::string whyNot;
	IpodTags tags;
	/* what goes onto the iPod instead of the source, when it is converted */
	IpodConverted converted;
};
/*
 * How many files converted ahead of the commit may exist at once: the
 * conversion of the file at index i of the walk waits until fewer than
 * most lie between the commit and it, so the file committed next never
 * waits for the others.
 */
struct IpodConvertWindow {
	size_t most;
	std::mutex lock;
	std::condition_variable moved;
	size_t committed = 0; /* the files before this index are committed */
	bool stopped = false;
};
/* The commit has got past files before index; stop: it commits no more. */
void ipodConvertWindowMove(IpodConvertWindow *window, size_t index);
void ipodConvertWindowStop(IpodConvertWindow *window);
/* Everything that reads the file and needs no libgpod; on any thread. index: the file's in the walk. */
IpodPrepared ipodPrepare(const IpodWalkEntry &entry, IpodDuplicates *duplicates,
			 IpodConvertWindow *window, size_t index);

#endif
