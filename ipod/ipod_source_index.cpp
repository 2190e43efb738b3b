/*
 * The sources of converted tracks, kept on the iPod beside the database
 * as iPod_Control/iTunes/mediadrop-sources: a converted track's file holds
 * other bytes than what it was made from, so only this file lets a later
 * run find the track when the same source is added again.
 *
 * One line a track, text:
 *   mediadrop-sources 3
 *   SOURCE-SIZE HASH FILE-SIZE WHERE COPY FILE
 * SOURCE-SIZE and FILE-SIZE in decimal, HASH the 32 hexadecimal digits of
 * XXH3's 128 bits of the source (high half first), WHERE the source's
 * identity when it was hashed (DEVICE:INODE:MODIFIED:CHANGED, in decimal,
 * the times in ns since the epoch) or "-" when it was not known, FILE the
 * track's file as ipodTrackFile gives it. COPY is "-" for a conversion;
 * for a file copied as it was (its hash the file's own, SOURCE-SIZE its
 * size), MODIFIED:RECORDED, the file's modification time after the copy
 * and when that was recorded, in ns since the epoch: while the file keeps
 * its size and that time, and the time was settled when it was recorded,
 * adding its bytes again compares hashes and reads nothing of the iPod
 * (ipod_duplicates.h). Versions 1 and 2, of earlier releases, have no
 * WHERE or no COPY; they are read, and written as version 3.
 *
 * What the file says is outside input: read bounded, never through a link,
 * each line checked; a line naming a file no track of the database names,
 * or a track whose size is not the one recorded, counts for nothing. A file
 * that is missing or cannot be read is made again at the next write from
 * what the run knows. It is written through a temporary file and a
 * rename, so that it is always whole, and made durable before the
 * database that names this run's conversions is put in place: a run
 * killed in between leaves lines for copies the old database does not
 * name, which the next start leaves out before anything is copied (their
 * files are gone with the journal by then), so that a line never holds a
 * name another copy may take.
 */
#include "ipod/ipod_source_index.h"

#include "ipod/ipod_layout.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include "ipod/ipod_itdb.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

static const char sourcesHeader[] = "mediadrop-sources 3\n";
static const char sourcesHeaderTwo[] = "mediadrop-sources 2\n";
static const char sourcesHeaderOne[] = "mediadrop-sources 1\n";
/* far more than an iPod's tracks take (some 100 bytes each) */
static const size_t sourcesMostBytes = 32 << 20;
static const size_t sourcesMostPath = 1024;

/* DEVICE:INODE:MODIFIED:CHANGED, or "-" for none. */
static bool sourcesIdentity(const std::string &text, IpodSourceIdentity *identity)
{
	*identity = IpodSourceIdentity();
	if (text == "-")
		return true;
	uint64_t *parts[] = {&identity->device, &identity->inode, &identity->modifiedNs,
			     &identity->changedNs};
	size_t at = 0;
	for (size_t i = 0; i < 4; i++) {
		size_t end = i == 3 ? text.size() : text.find(':', at);
		if (end == std::string::npos || !ipodParseDecimal(text.substr(at, end - at), parts[i]))
			return false;
		at = end + 1;
	}
	if (identity->modifiedNs > (uint64_t)INT64_MAX || identity->changedNs > (uint64_t)INT64_MAX)
		return false;
	identity->known = true;
	return true;
}

/* MODIFIED:RECORDED of a copy, or "-" for a conversion. */
static bool sourcesCopy(const std::string &text, IpodSourceIndex::Entry *entry)
{
	entry->asIs = false;
	if (text == "-")
		return true;
	size_t colon = text.find(':');
	if (colon == std::string::npos || !ipodParseDecimal(text.substr(0, colon), &entry->modifiedNs) ||
	    !ipodParseDecimal(text.substr(colon + 1), &entry->recordedNs) ||
	    entry->modifiedNs > (uint64_t)INT64_MAX || entry->recordedNs > (uint64_t)INT64_MAX)
		return false;
	entry->asIs = true;
	return true;
}

/* One line without its newline, of a file of that version (1 to 3); false when it is not one. */
static bool sourcesParseLine(const std::string &line, int version, std::string *file,
			     IpodSourceIndex::Entry *entry)
{
	std::string fields[5];
	bool withWhere = version >= 2;
	size_t count = (size_t)version + 2, at = 0;
	for (size_t i = 0; i < count; i++) {
		size_t space = line.find(' ', at);
		if (space == std::string::npos)
			return false;
		fields[i] = line.substr(at, space - at);
		at = space + 1;
	}
	*file = line.substr(at);
	const std::string &hash = fields[1];
	if (hash.size() != 32 || !ipodParseDecimal(fields[0], &entry->sourceSize) ||
	    !ipodParseHex64(hash.substr(0, 16), &entry->hashHigh) ||
	    !ipodParseHex64(hash.substr(16), &entry->hashLow) || !ipodParseDecimal(fields[2], &entry->fileSize) ||
	    (withWhere && !sourcesIdentity(fields[3], &entry->identity)) ||
	    (version >= 3 && !sourcesCopy(fields[4], entry)))
		return false;
	/* a copy's hash is its own file's */
	if (entry->asIs && entry->sourceSize != entry->fileSize)
		return false;
	if (file->empty() || file->size() > sourcesMostPath || !g_utf8_validate(file->data(), (gssize)file->size(), nullptr))
		return false;
	for (char c : *file)
		if ((unsigned char)c < 0x20)
			return false;
	return true;
}

/* The file's bytes: a regular file reached by no link, of a bounded size; false with *reason. */
static bool sourcesReadFile(const std::string &path, std::string *bytes, std::string *reason)
{
	int error = ipodReadBoundedFile(AT_FDCWD, path.c_str(), O_NOFOLLOW | O_NONBLOCK, sourcesMostBytes, bytes);
	if (error == EINVAL)
		*reason = "it is not a regular file";
	else if (error == EFBIG)
		*reason = "it is larger than " + std::to_string(sourcesMostBytes >> 20) + " MiB";
	else if (error != 0)
		*reason = ipodErrorText(error);
	if (error != 0)
		bytes->clear();
	return error == 0;
}

void ipodReadSourceIndex(IpodSourceIndex *index, const std::string &itunesFolder, Itdb_iTunesDB *itdb)
{
	index->path = itunesFolder + "/" + ipodSourcesName;
	index->byFile.clear();
	/* under the lock: the temporary files a stopped run left */
	ipodRemoveByPrefix(itunesFolder, ipodSourcesPartPrefix);
	std::string bytes, reason;
	if (!sourcesReadFile(index->path, &bytes, &reason)) {
		/* none yet is how every iPod starts */
		if (reason != ipodErrorText(ENOENT)) {
			ipodReport("cannot read %s: %s; it is made again from what this run adds",
				   ipodShownName(index->path).c_str(), reason.c_str());
			index->changed = true;
		}
		return;
	}
	index->read = true;
	size_t headerLength = sizeof sourcesHeader - 1;
	int version = bytes.compare(0, headerLength, sourcesHeader) == 0      ? 3
		      : bytes.compare(0, headerLength, sourcesHeaderTwo) == 0 ? 2
		      : bytes.compare(0, headerLength, sourcesHeaderOne) == 0 ? 1
									      : 0;
	if (version == 0) {
		ipodReport("%s is not a list of sources this version reads; it is made again from "
			   "what this run adds",
			   ipodShownName(index->path).c_str());
		index->changed = true;
		return;
	}
	size_t bad = 0;
	for (size_t at = headerLength; at < bytes.size();) {
		size_t end = bytes.find('\n', at);
		if (end == std::string::npos) {
			bad++; /* a last line cut short */
			break;
		}
		std::string file;
		IpodSourceIndex::Entry entry;
		if (sourcesParseLine(bytes.substr(at, end - at), version, &file, &entry))
			index->byFile[file] = entry;
		else
			bad++;
		at = end + 1;
	}
	if (bad > 0) {
		ipodReport("%s: %zu lines that are no source are left out", ipodShownName(index->path).c_str(),
			   bad);
		index->changed = true;
	}
	/* the lines of a write that never put its database in place name no track of this one */
	std::unordered_set<std::string> named;
	for (GList *node = itdb->tracks; node; node = node->next) {
		const Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->ipod_path)
			named.insert(ipodTrackFile(track));
	}
	for (auto entry = index->byFile.begin(); entry != index->byFile.end();)
		if (named.count(entry->first)) {
			++entry;
		} else {
			entry = index->byFile.erase(entry);
			index->changed = true;
		}
}

void ipodEnterSources(const IpodSourceIndex *index, Itdb_iTunesDB *itdb, IpodDuplicates *duplicates)
{
	if (index->byFile.empty())
		return;
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (!track->ipod_path)
			continue;
		auto found = index->byFile.find(ipodTrackFile(track));
		/* a file replaced since by one of another size is no longer the conversion */
		if (found == index->byFile.end() || found->second.fileSize != (uint64_t)track->size)
			continue;
		const IpodSourceIndex::Entry &entry = found->second;
		if (entry.asIs) {
			IpodCopyHash hash;
			hash.size = entry.fileSize;
			hash.hashLow = entry.hashLow;
			hash.hashHigh = entry.hashHigh;
			hash.modifiedNs = entry.modifiedNs;
			hash.recordedNs = entry.recordedNs;
			duplicates->recordCopy(track, hash);
		} else {
			duplicates->recordSource(track, entry.sourceSize, entry.hashLow, entry.hashHigh,
						 entry.identity);
		}
	}
}

void ipodNoteSource(IpodSourceIndex *index, const Itdb_Track *track, const IpodMatch &match)
{
	/* a source that could not be hashed cannot be found again */
	if (!match.bySource || !match.hashed || !match.hashReadable || !track->ipod_path)
		return;
	IpodSourceIndex::Entry entry;
	entry.sourceSize = match.size;
	entry.hashLow = match.hash;
	entry.hashHigh = match.hashHigh;
	entry.fileSize = (uint64_t)track->size;
	entry.identity = match.identity;
	std::string file = ipodTrackFile(track);
	auto known = index->byFile.find(file);
	if (known != index->byFile.end()) {
		IpodSourceIndex::Entry &was = known->second;
		/* a source whose identity was not known leaves the one kept, still true of its file */
		if (!entry.identity.known && was.sourceSize == entry.sourceSize &&
		    was.hashLow == entry.hashLow && was.hashHigh == entry.hashHigh)
			entry.identity = was.identity;
		if (was == entry)
			return;
	}
	index->byFile[file] = entry;
	index->changed = true;
}

void ipodNoteCopy(IpodSourceIndex *index, const Itdb_Track *track, const IpodCopyHash &hash)
{
	if (!track->ipod_path)
		return;
	IpodSourceIndex::Entry entry;
	entry.sourceSize = entry.fileSize = hash.size;
	entry.hashLow = hash.hashLow;
	entry.hashHigh = hash.hashHigh;
	entry.asIs = true;
	entry.modifiedNs = hash.modifiedNs;
	entry.recordedNs = hash.recordedNs;
	index->byFile[ipodTrackFile(track)] = entry;
	index->changed = true;
}

void ipodWriteSourceIndex(IpodSourceIndex *index, Itdb_iTunesDB *itdb)
{
	/* none was read and this run converted nothing: there is nothing to write */
	if (index->path.empty() || (!index->read && !index->changed))
		return;
	/* what the database names now: another program may have removed tracks */
	std::string bytes = sourcesHeader;
	std::unordered_map<std::string, IpodSourceIndex::Entry> kept;
	for (GList *node = itdb->tracks; node; node = node->next) {
		const Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (!track->ipod_path)
			continue;
		std::string file = ipodTrackFile(track);
		auto found = index->byFile.find(file);
		if (found == index->byFile.end() || found->second.fileSize != (uint64_t)track->size)
			continue;
		/* a name no line can hold stays out: its track is converted again if added again */
		if (file.size() > sourcesMostPath || file.find('\n') != std::string::npos)
			continue;
		const IpodSourceIndex::Entry &entry = found->second;
		char line[256], where[96] = "-", copy[48] = "-";
		if (entry.identity.known)
			snprintf(where, sizeof where, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64,
				 entry.identity.device, entry.identity.inode, entry.identity.modifiedNs,
				 entry.identity.changedNs);
		if (entry.asIs)
			snprintf(copy, sizeof copy, "%" PRIu64 ":%" PRIu64, entry.modifiedNs, entry.recordedNs);
		snprintf(line, sizeof line, "%" PRIu64 " %016" PRIx64 "%016" PRIx64 " %" PRIu64 " %s %s ",
			 entry.sourceSize, entry.hashHigh, entry.hashLow, entry.fileSize, where, copy);
		bytes += line + file + "\n";
		kept.emplace(file, found->second);
	}
	if (!index->changed && kept.size() == index->byFile.size())
		return;
	/* a run whose conversions were all left out again makes none */
	if (kept.empty() && !index->read)
		return;

	std::string temporary = ipodFolderOf(index->path) + "/" + ipodSourcesPartPrefix + ipodRunSuffix();
	int error = ipodReplaceFile(index->path, temporary, bytes);
	if (error != 0) {
		ipodReport("cannot write %s: %s; the tracks converted this run are converted again "
			   "when added again",
			   ipodShownName(index->path).c_str(), ipodErrorText(error).c_str());
		return;
	}
	index->byFile = std::move(kept);
	index->changed = false;
}
