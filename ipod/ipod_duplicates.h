/*
 * The duplicate look-up: which track on the iPod holds the bytes a file
 * would put there, or was made from them. The tracks are opaque here: the
 * look-up reads files, never libgpod's records.
 */
#ifndef MEDIADROP_IPOD_DUPLICATES_H
#define MEDIADROP_IPOD_DUPLICATES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _Itdb_Track Itdb_Track;

/*
 * Where a source's bytes were when they were hashed: its device, its inode
 * and the times of its last write and last change. A file that still has
 * all four still has those bytes, as git's index trusts, so a source found
 * by them is not read again. Known only for a file whose times were some
 * seconds old when its hashing began: a write within a coarse clock's
 * tick of the last one (FAT's is 2 s) could keep every time as it was.
 */
struct IpodSourceIdentity {
	bool known = false;
	uint64_t device = 0, inode = 0;
	uint64_t modifiedNs = 0, changedNs = 0; /* since the epoch */

	bool operator==(const IpodSourceIdentity &other) const
	{
		return known == other.known && device == other.device && inode == other.inode &&
		       modifiedNs == other.modifiedNs && changedNs == other.changedNs;
	}
};

/*
 * A copy's bytes as hashed when it was made (XXH3, 128 bits), with its
 * file's size and modification time as they were then. As git trusts its
 * index, the hash stands for the bytes while the file's size and time are
 * still those, and only for a time that was some seconds old when it was
 * recorded: a write within a coarse clock's tick of the recorded one (FAT's
 * is 2 s) could keep it. A change behind our back that keeps both is not
 * seen (the man page says so).
 */
struct IpodCopyHash {
	uint64_t size = 0;
	uint64_t hashLow = 0, hashHigh = 0;
	uint64_t modifiedNs = 0, recordedNs = 0; /* since the epoch */
};
/* Whether the copy's hash stands for the bytes of the file of that stat. */
bool ipodCopyHashTrusted(const IpodCopyHash &hash, const struct stat &file);
/* Whether a time was settled at when: some seconds before it (and not before 1970). */
bool ipodTimeSettled(int64_t timeNs, int64_t whenNs);
/* XXH3's 128 bits of the file open as fd, from its start; false when it cannot be read. */
bool ipodHashFile(int fd, uint64_t *low, uint64_t *high);

/*
 * What a look-up in the duplicate index answered about one file: the
 * track that holds its bytes, or none as of the tracks it was compared
 * with; and the file's hash, once it was needed.
 */
struct IpodMatch {
	Itdb_Track *track = nullptr;
	uint64_t size = 0;     /* the file's */
	size_t candidates = 0; /* the tracks of that size when it was looked up */
	bool complete = false; /* each of those had its file found (resolve) */
	bool hashed = false;
	bool hashReadable = false;
	uint64_t hash = 0;
	bool byCopyHash = false; /* track found by its copy's recorded hash, its file unread */
	/* looked up by its source's bytes, for a file that is converted: hash is XXH3's 128 bits' low half */
	bool bySource = false;
	uint64_t hashHigh = 0;
	IpodSourceIdentity identity; /* the source's, when it may be kept */
};
/*
 * The duplicate index: the tracks of a database, found by the bytes a
 * file would put on the iPod. A track is entered under the size and bytes
 * of what its file was made from: a track of an earlier run under its own
 * file's, a track of this import under its source's. A converted track,
 * whose file holds other bytes than its source, is entered apart, under
 * its source's size and hash (findSource, recordSource; an earlier run's
 * as the iPod keeps them, ipod_source_index.cpp), and found by it again.
 *
 * It holds tracks without looking into them: the committing thread enters
 * each with its size and says how its file is found (fileOf, a libgpod
 * call), so that this file needs no libgpod.
 */
class IpodDuplicates {
public:
	/* For the committing thread. */
	/* fileOf: the path of a track's file, empty for none. */
	explicit IpodDuplicates(std::string (*fileOf)(Itdb_Track *track));
	/* A track of the database, of size bytes. */
	void enter(Itdb_Track *track, uint64_t size);
	/* Finds the files of the tracks of this size, with fileOf, to compare them; gives how many. */
	size_t resolve(uint64_t size);
	/* Enters a track committed from the file that match was the answer for; file is its copy. */
	void record(Itdb_Track *track, const std::string &file, const IpodMatch &match);
	/* A track's file as hashed when it was copied: compared by its hash, unread, while trusted. */
	void recordCopy(Itdb_Track *track, const IpodCopyHash &hash);
	void recordSource(Itdb_Track *track, uint64_t size, uint64_t hashLow, uint64_t hashHigh,
			  const IpodSourceIdentity &identity);

	/* For any thread. */
	/* The track holding the bytes of the file open as source, of size bytes, among those entered now. */
	IpodMatch find(int source, uint64_t size);
	/* Whether an answer still stands: a track, or none while no track of its size came since. */
	bool current(const IpodMatch &match);
	/*
	 * The same for a file that is converted: the track made from a source
	 * of that size and hash (XXH3, 128 bits), found by the hash alone,
	 * since its file holds other bytes than the source; or, unread, by the
	 * identity of the source it was made from (opened: the source's fstat).
	 */
	IpodMatch findSource(int source, const struct stat &opened, const IpodMatch &earlier = IpodMatch());
	bool currentSource(const IpodMatch &match);
	/* Whether a track was made from the source of that stat, as findSource would find it unread. */
	bool madeFrom(const struct stat &source);

private:
	struct Entry {
		Itdb_Track *track = nullptr;
		bool resolved = false;
		std::string file; /* empty when it has none */
	};
	std::string (*fileOf)(Itdb_Track *track);
	std::mutex lock;
	std::unordered_map<uint64_t, std::vector<Entry>> bySize;
	struct SourceEntry {
		Itdb_Track *track;
		uint64_t hashLow, hashHigh;
		IpodSourceIdentity identity;
	};
	std::unordered_map<uint64_t, std::vector<SourceEntry>> bySource;
	std::unordered_map<Itdb_Track *, IpodCopyHash> copyHashes;
	/* under the lock: the entry made from the source of that identity, or none */
	const SourceEntry *sourceAt(uint64_t size, const IpodSourceIdentity &identity);
};

#endif
