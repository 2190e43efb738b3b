/*
 * The source index: what each converted track on the iPod was made from,
 * kept beside the database, so that adding its source again finds it.
 * For the committing thread.
 */
#ifndef MEDIADROP_IPOD_SOURCE_INDEX_H
#define MEDIADROP_IPOD_SOURCE_INDEX_H

#include "ipod/ipod_duplicates.h"

#include <stdint.h>

#include <string>
#include <unordered_map>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

/*
 * What each converted track on the iPod was made from, kept beside the
 * database (mediadrop-sources), so that adding its source again finds it;
 * and the hash of each file copied as it was, so that adding it again
 * need not read the copy back.
 */
struct IpodSourceIndex {
	struct Entry {
		uint64_t sourceSize = 0;
		uint64_t hashLow = 0, hashHigh = 0; /* XXH3, 128 bits, of the source's bytes */
		uint64_t fileSize = 0;              /* the converted file's, as its track records it */
		IpodSourceIdentity identity;        /* where the source last was, when known */
		/* a file copied as it was: its own bytes' hash, trusted while its file is as recorded */
		bool asIs = false;
		uint64_t modifiedNs = 0, recordedNs = 0;

		bool operator==(const Entry &other) const
		{
			return sourceSize == other.sourceSize && hashLow == other.hashLow &&
			       hashHigh == other.hashHigh && fileSize == other.fileSize &&
			       identity == other.identity && asIs == other.asIs &&
			       modifiedNs == other.modifiedNs && recordedNs == other.recordedNs;
		}
	};
	std::string path;
	/* by the file a track names (ipodTrackFile) */
	std::unordered_map<std::string, Entry> byFile;
	bool changed = false; /* the file on the iPod no longer says what is known */
	bool read = false;    /* there was one to read */
};

/*
 * Under the lock, after the journal's recovery: what the file beside the
 * database says of the tracks of itdb, the database on the iPod.
 */
void ipodReadSourceIndex(IpodSourceIndex *index, const std::string &itunesFolder, Itdb_iTunesDB *itdb);
/* Enters each converted track the database still holds at its size under its source. */
void ipodEnterSources(const IpodSourceIndex *index, Itdb_iTunesDB *itdb, IpodDuplicates *duplicates);
/*
 * A track converted this run, or found by its source, from the source
 * match was the answer for; a found one's line changes only when the
 * source's identity is new.
 */
void ipodNoteSource(IpodSourceIndex *index, const Itdb_Track *track, const IpodMatch &match);
/* A track copied as its file was, with the hash of its bytes as they were copied. */
void ipodNoteCopy(IpodSourceIndex *index, const Itdb_Track *track, const IpodCopyHash &hash);
/* Before the database itdb is put in place: the file again, durable, for the tracks it names. */
void ipodWriteSourceIndex(IpodSourceIndex *index, Itdb_iTunesDB *itdb);

#endif
