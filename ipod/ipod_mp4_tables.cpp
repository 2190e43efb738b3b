/*
 * Whether an MP4 file's sample tables lie within it. TagLib reads an
 * MP4's tags and its length from its header and never its sample tables;
 * the iPod plays by them, and a file whose chunks are said to lie past its
 * end, or whose table counts more samples than its box could hold, is
 * garbage the iPod would stumble on. Each track's tables are read as the
 * format says (ISO/IEC 14496-12: boxes of a 32-bit size, or 1 and a
 * 64-bit one, or 0 for "to the end"; moov, trak, mdia, minf, stbl; in stbl
 * stco or co64, the chunks' offsets; stsc, the samples of each run of
 * chunks; stsz, the samples' sizes), a block at a time, so that neither
 * their length nor their counts decide how much is read at once.
 */
#include "ipod/ipod_tags.h"

#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace {

struct Mp4Box {
	char type[5];
	uint64_t start, payload, end; /* payload: where its contents begin */
};

/* Boxes of one container visited at most; a real file has a handful. */
const int mp4MostBoxes = 4096;

struct Mp4File {
	int fd;
	uint64_t size;
	int error = 0;
};

bool mp4Read(Mp4File *file, uint64_t at, void *buffer, size_t length)
{
	size_t done = 0;
	while (done < length) {
		ssize_t n = ipodSystem.pread(file->fd, static_cast<char *>(buffer) + done, length - done,
					     (off_t)(at + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			file->error = n < 0 ? errno : EIO;
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

uint32_t mp4Number(const unsigned char *b)
{
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

/* The box at at, inside [at, end); false with *why when it does not fit. */
bool mp4Box(Mp4File *file, uint64_t at, uint64_t end, Mp4Box *box, std::string *why)
{
	unsigned char header[16];
	*box = Mp4Box();
	if (end - at < 8 || !mp4Read(file, at, header, 8)) {
		*why = "a box is cut short";
		return false;
	}
	uint64_t size = mp4Number(header);
	box->start = at;
	box->payload = at + 8;
	memcpy(box->type, header + 4, 4);
	box->type[4] = 0;
	if (size == 1) {
		if (end - at < 16 || !mp4Read(file, at + 8, header + 8, 8)) {
			*why = "a box is cut short";
			return false;
		}
		size = (uint64_t)mp4Number(header + 8) << 32 | mp4Number(header + 12);
		box->payload = at + 16;
	} else if (size == 0) {
		size = end - at;
	}
	if (size < box->payload - at || size > end - at) {
		*why = std::string("its box '") + box->type + "' reaches past the end of what holds it";
		return false;
	}
	box->end = at + size;
	return true;
}

/* Entries of a table read in order, a block at a time. */
struct Mp4Table {
	Mp4File *file;
	uint64_t at = 0;       /* of the next entry not in the block */
	uint32_t left = 0;     /* entries not yet taken */
	size_t width = 4;
	unsigned char block[4096];
	size_t inBlock = 0, used = 0;

	/* The next entry's first number (and, for a 64-bit one, the whole); false at the end. */
	bool next(uint64_t *value, const unsigned char **entry = nullptr)
	{
		if (left == 0)
			return false;
		if (used == inBlock) {
			size_t entries = std::min<uint64_t>(left, sizeof block / width);
			if (!mp4Read(file, at, block, entries * width))
				return false;
			at += entries * width;
			inBlock = entries * width;
			used = 0;
		}
		const unsigned char *b = block + used;
		*value = width == 8 ? (uint64_t)mp4Number(b) << 32 | mp4Number(b + 4) : mp4Number(b);
		if (entry)
			*entry = b;
		used += width;
		left--;
		return true;
	}
};

/* A table's header: version and flags, fields, then the count; its entries must fit in the box. */
bool mp4TableOf(Mp4File *file, const Mp4Box &box, size_t fields, size_t width, Mp4Table *table,
		uint32_t *firstField, std::string *why)
{
	unsigned char header[16];
	size_t length = 4 + 4 * fields + 4;
	if (box.end - box.payload < length || !mp4Read(file, box.payload, header, length)) {
		*why = std::string("its table '") + box.type + "' is cut short";
		return false;
	}
	if (firstField)
		*firstField = fields > 0 ? mp4Number(header + 4) : 0;
	table->file = file;
	table->width = width;
	table->left = mp4Number(header + length - 4);
	table->at = box.payload + length;
	if ((uint64_t)table->left * width > box.end - table->at) {
		*why = std::string("its table '") + box.type + "' counts " + std::to_string(table->left) +
		       " entries, more than its box holds";
		return false;
	}
	return true;
}

/* One track's tables: every chunk, with the samples stsc gives it, inside the file. */
bool mp4CheckTables(Mp4File *file, const Mp4Box &stbl, std::string *why)
{
	Mp4Box offsets{}, runs{}, sizes{};
	bool haveOffsets = false, haveRuns = false, haveSizes = false;
	size_t offsetWidth = 4;
	int count = 0;
	for (uint64_t at = stbl.payload; at < stbl.end;) {
		Mp4Box box;
		if (++count > mp4MostBoxes) {
			*why = "too many boxes in a sample table";
			return false;
		}
		if (!mp4Box(file, at, stbl.end, &box, why))
			return false;
		if (strcmp(box.type, "stco") == 0 || strcmp(box.type, "co64") == 0) {
			offsets = box;
			haveOffsets = true;
			offsetWidth = box.type[1] == 'o' ? 8 : 4;
		} else if (strcmp(box.type, "stsc") == 0) {
			runs = box;
			haveRuns = true;
		} else if (strcmp(box.type, "stsz") == 0) {
			sizes = box;
			haveSizes = true;
		}
		at = box.end;
	}
	if (!haveOffsets || !haveRuns || !haveSizes)
		return true; /* a track of another kind, or none of its own samples: nothing to place */

	Mp4Table chunkTable, runTable, sizeTable;
	uint32_t sampleSize = 0;
	if (!mp4TableOf(file, offsets, 0, offsetWidth, &chunkTable, nullptr, why) ||
	    !mp4TableOf(file, runs, 0, 12, &runTable, nullptr, why) ||
	    !mp4TableOf(file, sizes, 1, 4, &sizeTable, &sampleSize, why))
		return false;
	uint64_t samples = sizeTable.left;
	if (sampleSize != 0) {
		if ((uint64_t)sampleSize * samples > file->size) {
			*why = "its sample table counts " + std::to_string(samples) + " samples of " +
			       std::to_string(sampleSize) + " bytes, more than the file holds";
			return false;
		}
		sizeTable.left = 0;
	}

	/* stsc: from each first chunk (counted from 1) on, that many samples a chunk */
	uint64_t runSamples = 0, nextFirst = 0, nextSamples = 0;
	const unsigned char *entry;
	bool moreRuns = runTable.next(&nextFirst, &entry);
	if (moreRuns)
		nextSamples = mp4Number(entry + 4);
	uint64_t chunkOffset, placed = 0;
	for (uint64_t chunk = 1; chunkTable.next(&chunkOffset); chunk++) {
		while (moreRuns && nextFirst <= chunk) {
			runSamples = nextSamples;
			moreRuns = runTable.next(&nextFirst, &entry);
			if (moreRuns)
				nextSamples = mp4Number(entry + 4);
		}
		uint64_t bytes = 0;
		for (uint64_t i = 0; i < runSamples && placed < samples; i++, placed++) {
			uint64_t size = sampleSize;
			if (sampleSize == 0 && !sizeTable.next(&size))
				break;
			bytes += size;
			if (bytes > file->size)
				break;
		}
		if (chunkOffset > file->size || bytes > file->size - chunkOffset) {
			*why = "its sample tables place chunk " + std::to_string(chunk) + " at byte " +
			       std::to_string(chunkOffset) + ", " + std::to_string(bytes) +
			       " bytes long, past the end of the file (" + std::to_string(file->size) +
			       " bytes)";
			return false;
		}
	}
	return file->error == 0;
}

/* The containers on the way from the file to each track's sample tables. */
bool mp4Walk(Mp4File *file, uint64_t start, uint64_t end, int depth, std::string *why)
{
	static const char *const path[] = {"moov", "trak", "mdia", "minf", "stbl"};
	int count = 0;
	for (uint64_t at = start; at < end;) {
		Mp4Box box;
		if (++count > mp4MostBoxes) {
			*why = "too many boxes to check";
			return false;
		}
		if (!mp4Box(file, at, end, &box, why)) {
			/* at the top, past the movie (a cut mdat): what follows holds no table */
			return depth == 0 && file->error == 0 && strcmp(box.type, path[0]) != 0;
		}
		if (strcmp(box.type, path[depth]) == 0) {
			bool fits = depth == 4 ? mp4CheckTables(file, box, why)
					       : mp4Walk(file, box.payload, box.end, depth + 1, why);
			if (!fits)
				return false;
		}
		at = box.end;
	}
	return true;
}

} // namespace

bool ipodCheckMp4Tables(int fd, uint64_t size, std::string *whyNot)
{
	Mp4File file{fd, size};
	std::string why;
	bool fits = mp4Walk(&file, 0, size, 0, &why);
	if (file.error != 0) {
		*whyNot = "cannot read it: " + ipodErrorText(file.error);
		return false;
	}
	if (!fits)
		*whyNot = why;
	return fits;
}
