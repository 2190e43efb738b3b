/*
 * The formats the server takes, one row each: what the iPod is told of a
 * file, which TagLib reader and FFmpeg demuxers may read it, the iPod's
 * limits for it and what it becomes when converted. Adding a format is
 * one row in ipod_formats.cpp. Everything here is plain data, for any
 * thread.
 */
#ifndef MEDIADROP_IPOD_FORMATS_H
#define MEDIADROP_IPOD_FORMATS_H

#include <stdint.h>

/* What the iPod files a track under: libgpod's media types, whose values these are. */
enum IpodMediaKind : uint32_t {
	ipodMediaAudio = 1 << 0,
	ipodMediaMovie = 1 << 1,
	ipodMediaPodcast = 1 << 2,
	ipodMediaAudiobook = 1 << 3,
};

/* The TagLib reader a file is read by: the one its extension names. */
enum IpodTagReader {
	ipodTagsMpeg, ipodTagsMp4, ipodTagsWav, ipodTagsAiff,
	/* what is converted: the tags come from the source, the rest from its conversion */
	ipodTagsFlac, ipodTagsVorbis, ipodTagsOpus, ipodTagsWavPack, ipodTagsApe, ipodTagsAsf, ipodTagsMpc
};

/* What a file becomes on the iPod: itself, or ALAC or AAC-LC in an .m4a. */
enum IpodConversion { ipodConvertNone, ipodConvertAlac, ipodConvertAac };

/* The most an iPod plays of uncompressed or lossless audio; beyond it, ALAC within it. */
struct IpodLimits {
	int rate;     /* Hz */
	int bits;     /* a sample's */
	int channels;
};
extern const IpodLimits ipodPcmLimits;

/* When a file of the format is converted. */
enum IpodWhenConverted {
	ipodNeverConverted,     /* the iPod plays it as it is */
	ipodConvertedBeyondLimits, /* to ALAC, when its audio is beyond limits */
	ipodAlwaysConverted,    /* the iPod does not play it: lossless to ALAC, lossy to AAC */
};

struct IpodFormat {
	const char *extension; /* lower case, without the dot */
	const char *filetype;  /* the description the iPod shows; a converted one's is its conversion's */
	IpodMediaKind mediaKind;
	IpodTagReader reader;
	const char *demuxers;      /* FFmpeg's that may read it; null: FFmpeg never reads it */
	const IpodLimits *limits;  /* what it is played within; null: none checked */
	IpodWhenConverted converted;
};

/* The format a file's name says (its extension, in any case); null for none the server takes. */
const IpodFormat *ipodFormatOf(const char *name);
/* A name of a format the iPod does not play, which is always converted (FLAC, Ogg, Opus...). */
bool ipodIsConvertibleName(const char *name);
/* The description the iPod shows of a conversion's result. */
const char *ipodConversionFiletype(IpodConversion conversion);
/* The table's own text of a description the iPod shows (a format's or a conversion's), or "" for another. */
const char *ipodKnownFiletype(const char *filetype);

#endif
