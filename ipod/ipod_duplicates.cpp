/*
 * The duplicate index: which track on the iPod already holds the bytes a
 * file would put there. Tracks are grouped by size; a file of a size no
 * track has needs no read. Of a size some tracks have, the file's first
 * few KiB are compared with each of theirs, and only a track that holds
 * those too is compared with it byte for byte, to the end or to where
 * they differ. On a big iPod sizes collide, but different files of one
 * size nearly always differ at once: a look-up then reads a first chunk
 * of each, not every candidate whole, as hashing them did.
 *
 * Lookups run on the workers while the committing thread records, under
 * one lock; the files are read outside it. A lookup sees what was recorded
 * before it: the committing thread asks current() before it trusts an
 * answer of "none", and looks again when a track of that size came since.
 */
#include "ipod/ipod_duplicates.h"

#include "ipod/ipod_system.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <vector>

static const size_t duplicatesChunkBytes = 256 * 1024;
/* what is compared of every candidate first: beyond any tag's header, and one read */
static const size_t duplicatesFirstBytes = 4096;

/*
 * A thread's own buffer number which, of length bytes, made at its first
 * use and kept to the thread's end: one allocated and freed for each file
 * is mapped and unmapped, and each unmapping stops every other worker to
 * flush its TLB. Not in the thread's static storage, which every new thread
 * would clear whole before it runs.
 */
static char *duplicatesBuffer(size_t which, size_t length)
{
	static thread_local std::vector<char> buffers[3];
	if (buffers[which].size() < length)
		buffers[which].resize(length);
	return buffers[which].data();
}

/*
 * Whether the file onIpod holds the bytes of the file open as source,
 * whose first length bytes are start: those first, in one small read, and
 * only then the rest; false when unreadable. The file is opened once.
 */
static bool duplicatesSameBytes(int source, const char *start, size_t length, const std::string &onIpod)
{
	int fd = ipodSystem.open(onIpod.c_str(), O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0)
		return false;
	char *bufferA = duplicatesBuffer(0, duplicatesChunkBytes);
	char *bufferB = duplicatesBuffer(1, duplicatesChunkBytes);
	bool same = ipodPreadAll(fd, bufferB, length, 0) == (ssize_t)length &&
		    memcmp(start, bufferB, length) == 0;
	for (uint64_t offset = length; same;) {
		ssize_t nA = ipodPreadAll(source, bufferA, duplicatesChunkBytes, offset);
		ssize_t nB = ipodPreadAll(fd, bufferB, duplicatesChunkBytes, offset);
		same = nA >= 0 && nA == nB && memcmp(bufferA, bufferB, (size_t)nA) == 0;
		if (nA <= 0)
			break;
		offset += (uint64_t)nA;
	}
	ipodSystem.close(fd);
	return same;
}

IpodDuplicates::IpodDuplicates(std::string (*fileOfTrack)(Itdb_Track *track)) : fileOf(fileOfTrack) {}

void IpodDuplicates::enter(Itdb_Track *track, uint64_t size)
{
	if (size == 0)
		return;
	Entry entry;
	entry.track = track;
	std::lock_guard<std::mutex> hold(lock);
	bySize[size].push_back(entry);
}

size_t IpodDuplicates::resolve(uint64_t size)
{
	std::lock_guard<std::mutex> hold(lock);
	auto group = bySize.find(size);
	if (group == bySize.end())
		return 0;
	for (Entry &entry : group->second) {
		if (entry.resolved)
			continue;
		/* a track whose file is not there holds no bytes to compare */
		entry.file = fileOf(entry.track);
		entry.resolved = true;
	}
	return group->second.size();
}

IpodMatch IpodDuplicates::find(int source, uint64_t size)
{
	IpodMatch match;
	match.size = size;
	/* entries are only ever appended: the first ones of a group stay where they are */
	std::vector<Entry> candidates;
	/* each candidate's copy hash, if one was recorded (size 0: none) */
	std::vector<IpodCopyHash> hashes;
	{
		std::lock_guard<std::mutex> hold(lock);
		auto group = bySize.find(size);
		if (group != bySize.end())
			candidates = group->second;
		for (const Entry &entry : candidates) {
			auto hash = copyHashes.find(entry.track);
			hashes.push_back(hash == copyHashes.end() ? IpodCopyHash() : hash->second);
		}
	}
	match.candidates = candidates.size();
	match.complete = true;
	for (const Entry &entry : candidates)
		match.complete &= entry.resolved;
	if (candidates.empty())
		return match;

	char start[duplicatesFirstBytes];
	ssize_t length = ipodPreadAll(source, start, (size_t)std::min<uint64_t>(size, sizeof start), 0);
	if (length < 0)
		return match;
	for (size_t i = 0; i < candidates.size(); i++) {
		const Entry &entry = candidates[i];
		if (entry.file.empty())
			continue;
		/* a copy whose file is as it was when it was hashed: the hashes compared, the iPod's file unread */
		struct stat onIpod;
		if (hashes[i].size != 0 &&
		    ipodSystem.fstatat(AT_FDCWD, entry.file.c_str(), &onIpod, AT_SYMLINK_NOFOLLOW) == 0 &&
		    ipodCopyHashTrusted(hashes[i], onIpod)) {
			if (!match.hashed) {
				match.hashed = true;
				match.hashReadable = ipodHashFile(source, &match.hash, &match.hashHigh);
			}
			if (match.hashReadable) {
				if (match.hash == hashes[i].hashLow && match.hashHigh == hashes[i].hashHigh) {
					match.track = entry.track;
					match.byCopyHash = true;
					break;
				}
				continue;
			}
		}
		if (duplicatesSameBytes(source, start, (size_t)length, entry.file)) {
			match.track = entry.track;
			break;
		}
	}
	return match;
}

void IpodDuplicates::recordCopy(Itdb_Track *track, const IpodCopyHash &hash)
{
	std::lock_guard<std::mutex> hold(lock);
	copyHashes[track] = hash;
}

bool IpodDuplicates::current(const IpodMatch &match)
{
	if (match.track)
		return true;
	std::lock_guard<std::mutex> hold(lock);
	auto group = bySize.find(match.size);
	size_t now = group == bySize.end() ? 0 : group->second.size();
	return match.complete && now == match.candidates;
}

void IpodDuplicates::record(Itdb_Track *track, const std::string &file, const IpodMatch &match)
{
	Entry entry;
	entry.track = track;
	entry.resolved = true;
	entry.file = file;
	std::lock_guard<std::mutex> hold(lock);
	bySize[match.size].push_back(std::move(entry));
}

static const size_t duplicatesSourceChunkBytes = 256 * 1024;

bool ipodHashFile(int fd, uint64_t *low, uint64_t *high)
{
	posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	XXH3_state_t *state = XXH3_createState();
	if (!state || XXH3_128bits_reset(state) != XXH_OK) {
		XXH3_freeState(state);
		return false;
	}
	/* one this size stays in the cache between read and hash */
	char *buffer = duplicatesBuffer(2, duplicatesSourceChunkBytes);
	uint64_t length = 0;
	ssize_t n;
	while ((n = ipodPreadAll(fd, buffer, duplicatesSourceChunkBytes, length)) > 0) {
		XXH3_128bits_update(state, buffer, (size_t)n);
		length += (uint64_t)n;
	}
	XXH128_hash_t hash = XXH3_128bits_digest(state);
	XXH3_freeState(state);
	*low = hash.low64;
	*high = hash.high64;
	return n == 0;
}

/* the coarsest clock of a file system a source may be on: FAT's 2 s, with some to spare */
static const int64_t duplicatesSettledNs = 3 * (int64_t)1000000000;

static int64_t duplicatesNs(const struct timespec &time)
{
	return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

bool ipodTimeSettled(int64_t timeNs, int64_t whenNs)
{
	return timeNs >= 0 && whenNs - timeNs >= duplicatesSettledNs;
}

bool ipodCopyHashTrusted(const IpodCopyHash &hash, const struct stat &file)
{
	int64_t modified = duplicatesNs(file.st_mtim);
	return S_ISREG(file.st_mode) && (uint64_t)file.st_size == hash.size && modified >= 0 &&
	       (uint64_t)modified == hash.modifiedNs &&
	       ipodTimeSettled((int64_t)hash.modifiedNs, (int64_t)hash.recordedNs);
}

/* The identity of the file of that stat, known when its times are settled now, before its hashing. */
static IpodSourceIdentity duplicatesIdentity(const struct stat &opened)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	int64_t hashing = duplicatesNs(now);
	IpodSourceIdentity identity;
	int64_t modified = duplicatesNs(opened.st_mtim), changed = duplicatesNs(opened.st_ctim);
	/* a time before 1970 or ahead of the clock says nothing to rely on */
	if (modified < 0 || changed < 0 || !ipodTimeSettled(std::max(modified, changed), hashing))
		return identity;
	identity.known = true;
	identity.device = (uint64_t)opened.st_dev;
	identity.inode = (uint64_t)opened.st_ino;
	identity.modifiedNs = (uint64_t)modified;
	identity.changedNs = (uint64_t)changed;
	return identity;
}

IpodMatch IpodDuplicates::findSource(int source, const struct stat &opened, const IpodMatch &earlier)
{
	uint64_t size = (uint64_t)opened.st_size;
	IpodMatch match;
	match.size = size;
	match.bySource = true;
	match.complete = true;
	if (earlier.bySource && earlier.hashed && earlier.size == size) {
		match.hashed = true;
		match.hashReadable = earlier.hashReadable;
		match.hash = earlier.hash;
		match.hashHigh = earlier.hashHigh;
		match.identity = earlier.identity;
	} else {
		IpodSourceIdentity identity = duplicatesIdentity(opened);
		std::unique_lock<std::mutex> hold(lock);
		if (const SourceEntry *entry = sourceAt(size, identity)) {
			match.track = entry->track;
			match.candidates = bySource.find(size)->second.size();
			match.hashed = match.hashReadable = true;
			match.hash = entry->hashLow;
			match.hashHigh = entry->hashHigh;
			match.identity = identity;
			return match;
		}
		hold.unlock();
		match.hashed = true;
		match.hashReadable = ipodHashFile(source, &match.hash, &match.hashHigh);
		match.identity = identity;
	}
	std::lock_guard<std::mutex> hold(lock);
	auto group = bySource.find(size);
	if (group == bySource.end())
		return match;
	match.candidates = group->second.size();
	if (!match.hashReadable)
		return match;
	for (const SourceEntry &entry : group->second)
		if (entry.hashLow == match.hash && entry.hashHigh == match.hashHigh) {
			match.track = entry.track;
			break;
		}
	return match;
}

bool IpodDuplicates::currentSource(const IpodMatch &match)
{
	if (match.track)
		return true;
	std::lock_guard<std::mutex> hold(lock);
	auto group = bySource.find(match.size);
	return (group == bySource.end() ? 0 : group->second.size()) == match.candidates;
}

void IpodDuplicates::recordSource(Itdb_Track *track, uint64_t size, uint64_t hashLow, uint64_t hashHigh,
				  const IpodSourceIdentity &identity)
{
	std::lock_guard<std::mutex> hold(lock);
	bySource[size].push_back({track, hashLow, hashHigh, identity});
}

const IpodDuplicates::SourceEntry *IpodDuplicates::sourceAt(uint64_t size, const IpodSourceIdentity &identity)
{
	auto group = bySource.find(size);
	if (!identity.known || group == bySource.end())
		return nullptr;
	for (const SourceEntry &entry : group->second)
		if (entry.identity == identity)
			return &entry;
	return nullptr;
}

bool IpodDuplicates::madeFrom(const struct stat &source)
{
	IpodSourceIdentity identity = duplicatesIdentity(source);
	std::lock_guard<std::mutex> hold(lock);
	return sourceAt((uint64_t)source.st_size, identity) != nullptr;
}
