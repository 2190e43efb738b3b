/*
 * The table of formats. The extension decides everything: the file type
 * the iPod is told, the one TagLib reader and the FFmpeg demuxers that may
 * read a file, since a guess from the content could hand a misnamed file
 * to a reader without the bounds its own has.
 */
#include "ipod/ipod_formats.h"

#include "ipod/ipod_text.h"

#include <glib.h>

const IpodLimits ipodPcmLimits = {48000, 16, 2};

/* TagLib 1.13 has no reader of its own for .aac (ADTS) or .mov: the MP4 reader takes what it can */
static const IpodFormat formats[] = {
	{"mp3", "MPEG audio file", ipodMediaAudio, ipodTagsMpeg, nullptr, nullptr, ipodNeverConverted},
	{"m4a", "AAC audio file", ipodMediaAudio, ipodTagsMp4, "mov", &ipodPcmLimits, ipodConvertedBeyondLimits},
	{"m4b", "AAC audio book file", ipodMediaAudiobook, ipodTagsMp4, nullptr, nullptr, ipodNeverConverted},
	{"aac", "AAC audio file", ipodMediaAudio, ipodTagsMp4, nullptr, nullptr, ipodNeverConverted},
	{"wav", "WAV audio file", ipodMediaAudio, ipodTagsWav, "wav", &ipodPcmLimits, ipodConvertedBeyondLimits},
	{"aif", "AIFF audio file", ipodMediaAudio, ipodTagsAiff, "aiff", &ipodPcmLimits, ipodConvertedBeyondLimits},
	{"aiff", "AIFF audio file", ipodMediaAudio, ipodTagsAiff, "aiff", &ipodPcmLimits, ipodConvertedBeyondLimits},
	{"m4v", "MPEG-4 video file", ipodMediaMovie, ipodTagsMp4, nullptr, nullptr, ipodNeverConverted},
	{"mp4", "MPEG-4 video file", ipodMediaMovie, ipodTagsMp4, nullptr, nullptr, ipodNeverConverted},
	{"mov", "QuickTime movie file", ipodMediaMovie, ipodTagsMp4, nullptr, nullptr, ipodNeverConverted},
	{"flac", "", ipodMediaAudio, ipodTagsFlac, "flac", nullptr, ipodAlwaysConverted},
	{"ogg", "", ipodMediaAudio, ipodTagsVorbis, "ogg", nullptr, ipodAlwaysConverted},
	{"oga", "", ipodMediaAudio, ipodTagsVorbis, "ogg", nullptr, ipodAlwaysConverted},
	{"opus", "", ipodMediaAudio, ipodTagsOpus, "ogg", nullptr, ipodAlwaysConverted},
	{"wv", "", ipodMediaAudio, ipodTagsWavPack, "wv", nullptr, ipodAlwaysConverted},
	{"ape", "", ipodMediaAudio, ipodTagsApe, "ape", nullptr, ipodAlwaysConverted},
	{"wma", "", ipodMediaAudio, ipodTagsAsf, "asf", nullptr, ipodAlwaysConverted},
	{"mpc", "", ipodMediaAudio, ipodTagsMpc, "mpc,mpc8", nullptr, ipodAlwaysConverted},
};

const IpodFormat *ipodFormatOf(const char *name)
{
	const char *extension = ipodExtensionOf(name);
	if (!extension)
		return nullptr;
	for (const IpodFormat &format : formats)
		if (g_ascii_strcasecmp(extension, format.extension) == 0)
			return &format;
	return nullptr;
}

bool ipodIsConvertibleName(const char *name)
{
	const IpodFormat *format = ipodFormatOf(name);
	return format && format->converted == ipodAlwaysConverted;
}

const char *ipodConversionFiletype(IpodConversion conversion)
{
	return conversion == ipodConvertAlac ? "Apple Lossless audio file" : "AAC audio file";
}
