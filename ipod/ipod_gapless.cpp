/*
 * Gapless playback data of an mp3, from the Xing (or Info) frame that LAME
 * and FFmpeg put first, with LAME's tag in it: the encoder's delay and its
 * padding, and the count of the frames that follow. An iPod that has them
 * plays an album without the silence mp3 frames put between tracks.
 *
 * Wrong numbers would cut music or add clicks, so they are given only when
 * everything agrees: the tag's own checksum, a frame count that matches
 * the frames really there (every one walked, of one kind, the last one
 * whole), and a delay and padding that fit in them. Anything else gives
 * nothing, and the iPod then plays the file as any other.
 */
#include "ipod/ipod_gapless.h"

#include "ipod/ipod_system.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

/* a decoder's output lags its input by this many samples (FFmpeg counts 528 + 1 too) */
static const uint32_t gaplessDecoderDelay = 529;
static const size_t gaplessChunkBytes = 64 * 1024;
/* LAME's tag, counted from its encoder string */
static const size_t gaplessLameTagBytes = 36;

/* One mp3 frame header's meaning, for Layer III. */
struct GaplessFrame {
	unsigned version;	  /* 1 for MPEG-1, 2 for MPEG-2 and 2.5 */
	unsigned sampleRate;
	unsigned samples;	  /* per frame */
	unsigned bytes;		  /* the whole frame's */
	bool mono;
};

static bool gaplessHeader(const unsigned char *h, GaplessFrame *frame)
{
	if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
		return false;
	unsigned versionBits = (h[1] >> 3) & 3, layerBits = (h[1] >> 1) & 3;
	unsigned bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
	if (versionBits == 1 || layerBits != 1 || bitrateIndex == 0 || bitrateIndex == 15 ||
	    rateIndex == 3)
		return false;
	static const unsigned kbits1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
	static const unsigned kbits2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
	static const unsigned rates[] = {44100, 48000, 32000};
	bool mpeg1 = versionBits == 3;
	frame->version = mpeg1 ? 1 : 2;
	frame->sampleRate = rates[rateIndex] >> (versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2);
	frame->samples = mpeg1 ? 1152 : 576;
	unsigned bitrate = (mpeg1 ? kbits1 : kbits2)[bitrateIndex] * 1000;
	frame->bytes = (mpeg1 ? 144 : 72) * bitrate / frame->sampleRate + padding;
	frame->mono = (h[3] >> 6) == 3;
	return true;
}

static uint32_t gaplessBig32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* CRC-16 with the polynomial 0x8005, bits reflected, from 0: what LAME's tag carries. */
static uint16_t gaplessCrc(const unsigned char *bytes, size_t length)
{
	uint16_t crc = 0;
	for (size_t i = 0; i < length; i++) {
		crc ^= bytes[i];
		for (int bit = 0; bit < 8; bit++)
			crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
	}
	return crc;
}

/*
 * A thread's own, made at its first use and kept: one allocated per file
 * would be mapped and unmapped each time, and one in the thread's static
 * storage cleared by every new thread.
 */
static unsigned char *gaplessChunk(void)
{
	static thread_local std::vector<unsigned char> chunk;
	chunk.resize(gaplessChunkBytes);
	return chunk.data();
}

/* Reads the file in chunks, for a walk over its frame headers. */
struct GaplessReader {
	int fd;
	uint64_t size;
	unsigned char *chunk = gaplessChunk();
	uint64_t chunkAt = 0;
	size_t chunkLength = 0;

	/* The bytes at offset, at least length of them; null past the end or on an error. */
	const unsigned char *at(uint64_t offset, size_t length)
	{
		if (offset + length > size)
			return nullptr;
		if (offset < chunkAt || offset + length > chunkAt + chunkLength) {
			chunkAt = offset;
			ssize_t n = ipodPreadAll(fd, chunk, gaplessChunkBytes, offset);
			chunkLength = n < 0 ? 0 : (size_t)n;
			if (length > chunkLength)
				return nullptr;
		}
		return chunk + (offset - chunkAt);
	}
};

/* Where the first frame starts: after an ID3v2 tag, if there is one. */
static uint64_t gaplessAfterId3(GaplessReader *reader)
{
	const unsigned char *h = reader->at(0, 10);
	if (!h || memcmp(h, "ID3", 3) != 0)
		return 0;
	if ((h[6] | h[7] | h[8] | h[9]) & 0x80)
		return 0;
	uint64_t length = (uint64_t)h[6] << 21 | h[7] << 14 | h[8] << 7 | h[9];
	/* a footer repeats the header at the end */
	return 10 + length + ((h[5] & 0x10) ? 10 : 0);
}

bool ipodReadGapless(int fd, uint64_t size, IpodGapless *gapless)
{
	*gapless = IpodGapless();
	GaplessReader reader{fd, size};
	uint64_t first = gaplessAfterId3(&reader);
	GaplessFrame info;
	const unsigned char *h = reader.at(first, 4);
	if (!h || !gaplessHeader(h, &info))
		return false;
	size_t sideInfo = info.version == 1 ? (info.mono ? 17 : 32) : (info.mono ? 9 : 17);
	size_t xingAt = 4 + sideInfo;
	if (xingAt + 12 > info.bytes)
		return false;
	const unsigned char *frame = reader.at(first, info.bytes);
	if (!frame)
		return false;
	const unsigned char *xing = frame + xingAt;
	if (memcmp(xing, "Xing", 4) != 0 && memcmp(xing, "Info", 4) != 0)
		return false;
	uint32_t flags = gaplessBig32(xing + 4);
	if (!(flags & 1))
		return false;
	uint32_t frames = gaplessBig32(xing + 8);
	size_t lameAt = xingAt + 8 + 4 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
			((flags & 8) ? 4 : 0);
	if (lameAt + gaplessLameTagBytes > info.bytes)
		return false;
	/* the tag's checksum covers the frame from its header up to the checksum */
	const unsigned char *lame = frame + lameAt;
	uint16_t crc = (uint16_t)(lame[34] << 8 | lame[35]);
	if (gaplessCrc(frame, lameAt + 34) != crc)
		return false;
	uint32_t delay = (uint32_t)lame[21] << 4 | lame[22] >> 4;
	uint32_t padding = (uint32_t)(lame[22] & 0x0F) << 8 | lame[23];

	/* every frame after the Xing frame, of the same kind, the last one whole */
	uint64_t offset = first + info.bytes;
	uint64_t lastStarts[9] = {};
	uint64_t walked = 0;
	GaplessFrame next;
	while ((h = reader.at(offset, 4)) && gaplessHeader(h, &next) &&
	       next.version == info.version && next.sampleRate == info.sampleRate &&
	       offset + next.bytes <= size) {
		lastStarts[walked % 9] = offset;
		walked++;
		offset += next.bytes;
		if (walked > frames)
			return false;
	}
	if (walked != frames || frames < 9)
		return false;
	uint64_t ninthFromLast = lastStarts[walked % 9];

	uint64_t total = (uint64_t)frames * info.samples;
	if (padding < gaplessDecoderDelay || (uint64_t)delay + padding >= total)
		return false;
	gapless->pregap = delay + gaplessDecoderDelay;
	gapless->postgap = padding - gaplessDecoderDelay;
	gapless->samples = total - delay - padding;
	/* from the Xing frame to the eighth frame before the last one */
	uint64_t span = ninthFromLast - first;
	if (span > UINT32_MAX)
		return false;
	gapless->dataBytes = (uint32_t)span;
	gapless->known = true;
	return true;
}
