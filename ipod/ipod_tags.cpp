/*
 * What an iPod plays, and the tags of a file, read with TagLib. Built as
 * a module of its own (mediadrop-tags.so), which a media worker loads
 * before it is confined, so that a run that reads no tags never maps
 * TagLib (ipod_tags_loader.cpp). Every string is made valid UTF-8 before
 * it reaches the database. Reading calls
 * no libgpod and shares no TagLib object, so several threads may read at
 * once; the track itself is made where libgpod is used.
 *
 * TagLib reads through a stream of ours over the descriptor the import
 * opened, so that what is read is the file that was checked, and so that
 * the reading of an MPEG file is bounded (tagsShowEnds). Each file is read
 * by the reader its extension names: the file type the iPod is told comes
 * from the extension too, and TagLib's guess from the content could hand a
 * misnamed file to the MPEG reader without that bound.
 */
#include "ipod/ipod_tags.h"

#include "ipod/ipod_artwork.h"
#include "ipod/ipod_formats.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/audioproperties.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/aiffproperties.h>
#include <taglib/wavproperties.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegproperties.h>
#include <taglib/tag.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/mpcfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

/* Valid UTF-8, empty for an empty text (libgpod leaves null fields out). */
static std::string tagsText(const TagLib::String &text)
{
	if (text.isEmpty())
		return std::string();
	char *valid = ipodValidUtf8(text.toCString(true));
	std::string result(valid);
	g_free(valid);
	return result;
}

/* "3/12" gives 3 and 12; "3" gives 3 and leaves the total alone. */
static void tagsNumberPair(const TagLib::PropertyMap &properties, const char *key, int32_t *number,
			   int32_t *total)
{
	TagLib::PropertyMap::ConstIterator found = properties.find(key);
	if (found == properties.end() || found->second.isEmpty())
		return;
	std::string text = found->second.front().to8Bit(true);
	char *end;
	long value = strtol(text.c_str(), &end, 10);
	if (end != text.c_str() && value > 0 && value < INT32_MAX)
		*number = (int32_t)value;
	if (*end == '/') {
		long count = strtol(end + 1, nullptr, 10);
		if (count > 0 && count < INT32_MAX)
			*total = (int32_t)count;
	}
}

/* The file's name without its folder and extension. */
static std::string tagsTitleFromName(const char *path)
{
	const char *slash = strrchr(path, '/');
	std::string base = slash ? slash + 1 : path;
	size_t dot = base.rfind('.');
	if (dot != std::string::npos && dot > 0)
		base.erase(dot);
	char *valid = ipodValidUtf8(base.c_str());
	std::string result(valid);
	g_free(valid);
	return result;
}

/*
 * A file as TagLib reads it: the bytes of a descriptor, read with pread,
 * or of its two ends only (showEnds), joined: what lies between headEnd
 * and tailStart is left out. Read-only: the writing calls do nothing.
 */
class TagsStream : public TagLib::IOStream {
public:
	TagsStream(int fd, const char *path, uint64_t size)
		: descriptor(fd), fileName(path), headEnd(size), tailStart(size), shown(size)
	{
	}
	void showEnds(uint64_t head, uint64_t tail)
	{
		headEnd = head;
		tailStart = tail;
		shown = head + (shown - tail);
	}
	uint64_t hidden() const { return tailStart - headEnd; }
	uint64_t middle() const { return headEnd; } /* where the ends meet in what TagLib sees */
	int error = 0; /* of the first read that failed */

	TagLib::FileName name() const override { return fileName; }
	TagLib::ByteVector readBlock(unsigned long length) override
	{
		if (position >= shown || length == 0)
			return TagLib::ByteVector();
		uint64_t want = std::min<uint64_t>(length, shown - position);
		/* sizes are below 4 GiB: the import skips larger files */
		TagLib::ByteVector block((unsigned int)want, 0);
		uint64_t done = 0;
		while (done < want) {
			uint64_t at = position + done;
			uint64_t part = want - done;
			if (at < headEnd && part > headEnd - at)
				part = headEnd - at;
			uint64_t from = at < headEnd ? at : at - headEnd + tailStart;
			ssize_t n = ipodPreadAll(descriptor, block.data() + done, (size_t)part, from);
			if (n < 0 && error == 0)
				error = errno;
			if (n <= 0)
				break;
			done += (uint64_t)n;
			/* the file ends here */
			if ((uint64_t)n < part)
				break;
		}
		block.resize((unsigned int)done);
		position += done;
		return block;
	}
	void writeBlock(const TagLib::ByteVector &) override {}
	void insert(const TagLib::ByteVector &, unsigned long, unsigned long) override {}
	void removeBlock(unsigned long, unsigned long) override {}
	bool readOnly() const override { return true; }
	bool isOpen() const override { return true; }
	void seek(long offset, Position from) override
	{
		int64_t base = from == Beginning ? 0 : from == Current ? (int64_t)position : (int64_t)shown;
		/* as fseek, which TagLib's own stream uses: no place before the start */
		if (base + offset >= 0)
			position = (uint64_t)(base + offset);
	}
	long tell() const override { return (long)position; }
	long length() override { return (long)shown; }
	void truncate(long) override {}

private:
	int descriptor;
	const char *fileName;
	uint64_t headEnd, tailStart; /* what is left out */
	uint64_t shown;		     /* the length TagLib sees */
	uint64_t position = 0;
};

/*
 * TagLib's MPEG reader (1.13, mpegfile.cpp and mpegproperties.cpp) looks
 * for the first frame from the end of the ID3v2 tag forward, then for the
 * last one from the end tags (ID3v1, APE) backward when no Xing or VBRI
 * header gives the frame count; a file that starts with neither a tag nor
 * a frame it first searches forward for an ID3v2 tag. Each search goes
 * 1 KiB at a time as far as it takes: over a file of zeros, all of it, at
 * some 20 MB/s (a half-written download of 1 GB took up to two minutes).
 * So it is shown the file's ID3v2 tag and the window after it, and the
 * window before the end tags and those: every search ends within a window.
 * The AudioProperties read style changes none of this (1.13 ignores it for
 * MPEG).
 */
static const uint64_t tagsWindow = 512 * 1024;

static uint32_t tagsLittleEndian32(const unsigned char *bytes)
{
	return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
	       (uint32_t)bytes[3] << 24;
}

static bool tagsReadAt(int fd, unsigned char *buffer, size_t length, uint64_t offset)
{
	return ipodSystem.pread(fd, buffer, length, (off_t)offset) == (ssize_t)length;
}

/*
 * Where the tags at the two ends of an MPEG file lie, read as TagLib reads
 * them: an ID3v2 header at the start (its size syncsafe, a footer flagged),
 * an ID3v1 tag in the last 128 bytes, an APE footer before it or at the
 * end (its size with the footer, a header flagged). A read that fails
 * leaves the stream whole; TagLib's own reads then meet the error.
 */
static void tagsShowEnds(TagsStream *stream, int fd, uint64_t size)
{
	uint64_t start = 0, end = size;
	unsigned char id3v2[10];
	if (tagsReadAt(fd, id3v2, sizeof id3v2, 0) && memcmp(id3v2, "ID3", 3) == 0 &&
	    (id3v2[6] | id3v2[7] | id3v2[8] | id3v2[9]) < 0x80)
		start = 10 + ((uint64_t)id3v2[6] << 21 | (uint64_t)id3v2[7] << 14 |
			      (uint64_t)id3v2[8] << 7 | id3v2[9]) +
			(id3v2[5] & 0x10 ? 10 : 0);
	unsigned char id3v1[3];
	if (end >= 128 && tagsReadAt(fd, id3v1, sizeof id3v1, end - 128) &&
	    memcmp(id3v1, "TAG", 3) == 0)
		end -= 128;
	unsigned char ape[32];
	if (end >= 32 && tagsReadAt(fd, ape, sizeof ape, end - 32) && memcmp(ape, "APETAGEX", 8) == 0) {
		uint64_t apeSize = tagsLittleEndian32(ape + 12) +
				   (tagsLittleEndian32(ape + 20) & 0x80000000u ? 32 : 0);
		end -= std::min(end, apeSize);
	}
	if (start + 2 * tagsWindow < end)
		stream->showEnds(start + tagsWindow, end - tagsWindow);
}

/*
 * The checks and the length of an MPEG file read through its two ends.
 * Its first frame must lie in the window at its start. Without a frame
 * count TagLib measures the length from the first frame to the last at the
 * first one's bit rate, so the last must lie in the window at the end, and
 * the bytes left out between are added at that rate.
 */
static bool tagsMeasureEnds(TagLib::MPEG::File *mpeg, const TagsStream &stream, int32_t *lengthMs,
			    std::string *whyNot)
{
	long first = mpeg->firstFrameOffset();
	if (first < 0 || (uint64_t)first >= stream.middle()) {
		*whyNot = "no MPEG audio frame within " + std::to_string(tagsWindow / 1024) +
			  " KiB of its start: not MPEG audio, or not yet written whole";
		return false;
	}
	const TagLib::MPEG::Properties *audio = mpeg->audioProperties();
	if (audio->xingHeader() || audio->bitrate() <= 0)
		return true;
	long last = mpeg->lastFrameOffset();
	if (last < 0 || (uint64_t)last <= stream.middle()) {
		*whyNot = "no MPEG audio frame within " + std::to_string(tagsWindow / 1024) +
			  " KiB of its end, and no frame count to give its length: not yet written "
			  "whole?";
		return false;
	}
	double length = *lengthMs + stream.hidden() * 8.0 / audio->bitrate();
	*lengthMs = length < INT32_MAX ? (int32_t)(length + 0.5) : INT32_MAX;
	return true;
}

static TagLib::File *tagsOpen(IpodTagReader reader, TagLib::IOStream *stream)
{
	const TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average;
	switch (reader) {
	case ipodTagsMpeg:
		return new TagLib::MPEG::File(stream, TagLib::ID3v2::FrameFactory::instance(), true,
					      style);
	case ipodTagsMp4:
		return new TagLib::MP4::File(stream, true, style);
	case ipodTagsWav:
		return new TagLib::RIFF::WAV::File(stream, true, style);
	case ipodTagsAiff:
		return new TagLib::RIFF::AIFF::File(stream, true, style);
	case ipodTagsFlac:
		return new TagLib::FLAC::File(stream, TagLib::ID3v2::FrameFactory::instance(), true,
					      style);
	case ipodTagsVorbis: {
		/* .ogg and .oga hold Vorbis mostly, Opus or FLAC at times */
		TagLib::File *ogg = new TagLib::Ogg::Vorbis::File(stream, true, style);
		if (!ogg->isValid()) {
			delete ogg;
			stream->seek(0, TagLib::IOStream::Beginning);
			ogg = new TagLib::Ogg::Opus::File(stream, true, style);
		}
		if (!ogg->isValid()) {
			delete ogg;
			stream->seek(0, TagLib::IOStream::Beginning);
			ogg = new TagLib::Ogg::FLAC::File(stream, true, style);
		}
		return ogg;
	}
	case ipodTagsOpus:
		return new TagLib::Ogg::Opus::File(stream, true, style);
	case ipodTagsWavPack:
		return new TagLib::WavPack::File(stream, true, style);
	case ipodTagsApe:
		return new TagLib::APE::File(stream, true, style);
	case ipodTagsAsf:
		return new TagLib::ASF::File(stream, true, style);
	case ipodTagsMpc:
		return new TagLib::MPC::File(stream, true, style);
	}
	return nullptr;
}

static std::string tagsFirst(const TagLib::PropertyMap &properties, const char *key)
{
	TagLib::PropertyMap::ConstIterator found = properties.find(key);
	if (found == properties.end() || found->second.isEmpty())
		return std::string();
	return tagsText(found->second.front());
}

/* A gain in dB ("-6.54 dB") as the iPod's Sound Check: 1000 * 10^(-gain/10); 0 for none. */
static uint32_t tagsSoundcheckFromGain(const std::string &text)
{
	char *end;
	double gain = g_ascii_strtod(text.c_str(), &end);
	if (end == text.c_str() || !isfinite(gain) || gain < -60 || gain > 60)
		return 0;
	return (uint32_t)lround(1000.0 * pow(10.0, -gain / 10.0));
}

/*
 * iTunes' own: ten hexadecimal words, the first two the adjustment of each
 * channel in the iPod's unit already; the louder channel's is the track's.
 */
static uint32_t tagsSoundcheckFromNorm(const std::string &text)
{
	const char *at = text.c_str();
	char *end;
	unsigned long left = strtoul(at, &end, 16);
	if (end == at)
		return 0;
	at = end;
	unsigned long right = strtoul(at, &end, 16);
	if (end == at)
		return 0;
	unsigned long louder = left > right ? left : right;
	return louder > 0 && louder <= UINT32_MAX ? (uint32_t)louder : 0;
}

/* iTunNORM first, which iTunes itself wrote; else the track's ReplayGain, else the album's. */
static uint32_t tagsSoundcheck(const TagLib::PropertyMap &properties)
{
	for (const char *key : {"COMMENT:ITUNNORM", "ITUNNORM"}) {
		uint32_t value = tagsSoundcheckFromNorm(tagsFirst(properties, key));
		if (value)
			return value;
	}
	for (const char *key : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_ALBUM_GAIN"}) {
		uint32_t value = tagsSoundcheckFromGain(tagsFirst(properties, key));
		if (value)
			return value;
	}
	return 0;
}

/*
 * What the iPod files the track under: a book (.m4b, iTunes' media kind 2,
 * or the genre) or a podcast (media kind 21, the podcast flag of MP4 or
 * ID3v2, or the genre); else what the extension says.
 */
static uint32_t tagsMediaType(TagLib::File *file, const IpodFormat *kind, const std::string &genre)
{
	if (kind->mediaKind == ipodMediaMovie)
		return kind->mediaKind;
	bool book = kind->mediaKind == ipodMediaAudiobook;
	bool podcast = false;
	if (kind->reader == ipodTagsMp4) {
		const TagLib::MP4::Tag *tag = static_cast<TagLib::MP4::File *>(file)->tag();
		if (tag && tag->contains("stik")) {
			unsigned char stik = tag->item("stik").toByte();
			book = book || stik == 2;
			podcast = stik == 21;
		}
		if (tag && tag->contains("pcst"))
			podcast = podcast || tag->item("pcst").toBool();
	} else if (kind->reader == ipodTagsMpeg) {
		TagLib::ID3v2::Tag *tag = static_cast<TagLib::MPEG::File *>(file)->ID3v2Tag();
		podcast = tag && !tag->frameList("PCST").isEmpty();
	}
	if (g_ascii_strcasecmp(genre.c_str(), "Podcast") == 0)
		podcast = true;
	if (g_ascii_strcasecmp(genre.c_str(), "Audiobook") == 0 ||
	    g_ascii_strcasecmp(genre.c_str(), "Audiobooks") == 0)
		book = true;
	if (podcast)
		return ipodMediaPodcast;
	return book ? (uint32_t)ipodMediaAudiobook : (uint32_t)kind->mediaKind;
}

/* Whether audio of a format with limits (WAV, AIFF, ALAC) has more rate, bits or channels than an iPod plays. */
static bool tagsBeyondIpod(TagLib::File *file, const IpodFormat *kind)
{
	const IpodLimits *limits = kind->limits;
	if (!limits)
		return false;
	const TagLib::AudioProperties *audio = file->audioProperties();
	int bits = 0;
	if (kind->reader == ipodTagsWav)
		bits = static_cast<TagLib::RIFF::WAV::File *>(file)->audioProperties()->bitsPerSample();
	else if (kind->reader == ipodTagsAiff)
		bits = static_cast<TagLib::RIFF::AIFF::File *>(file)->audioProperties()->bitsPerSample();
	else if (kind->reader == ipodTagsMp4) {
		const TagLib::MP4::Properties *mp4 = static_cast<TagLib::MP4::File *>(file)->audioProperties();
		if (mp4->codec() != TagLib::MP4::Properties::ALAC)
			return false;
		bits = mp4->bitsPerSample();
	} else
		return false;
	return audio->sampleRate() > limits->rate || audio->channels() > limits->channels ||
	       bits > limits->bits;
}

static std::shared_ptr<const std::string> tagsCoverOf(const TagLib::ByteVector &bytes)
{
	if (!ipodIsCoverImage(bytes.data(), bytes.size()))
		return nullptr;
	return std::make_shared<const std::string>(bytes.data(), bytes.size());
}

/* The front cover of an ID3v2 tag, else its first picture. */
static std::shared_ptr<const std::string> tagsCoverId3v2(TagLib::ID3v2::Tag *tag)
{
	if (!tag)
		return nullptr;
	std::shared_ptr<const std::string> first;
	for (TagLib::ID3v2::Frame *frame : tag->frameList("APIC")) {
		auto *picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame *>(frame);
		std::shared_ptr<const std::string> cover = picture ? tagsCoverOf(picture->picture()) : nullptr;
		if (cover && picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
			return cover;
		if (!first)
			first = cover;
	}
	return first;
}

/* The front cover of FLAC's or a Vorbis comment's pictures, else the first. */
static std::shared_ptr<const std::string> tagsCoverFlac(const TagLib::List<TagLib::FLAC::Picture *> &pictures)
{
	std::shared_ptr<const std::string> first;
	for (const TagLib::FLAC::Picture *picture : pictures) {
		std::shared_ptr<const std::string> cover = tagsCoverOf(picture->data());
		if (cover && picture->type() == TagLib::FLAC::Picture::FrontCover)
			return cover;
		if (!first)
			first = cover;
	}
	return first;
}

static std::shared_ptr<const std::string> tagsCoverXiph(TagLib::Ogg::XiphComment *comment)
{
	return comment ? tagsCoverFlac(comment->pictureList()) : nullptr;
}

/* An APE tag's front cover: its file's name, a zero byte, the image. */
static std::shared_ptr<const std::string> tagsCoverApe(TagLib::APE::Tag *tag)
{
	if (!tag)
		return nullptr;
	const TagLib::APE::ItemListMap &items = tag->itemListMap();
	TagLib::APE::ItemListMap::ConstIterator found = items.find("COVER ART (FRONT)");
	if (found == items.end() || found->second.type() != TagLib::APE::Item::Binary)
		return nullptr;
	TagLib::ByteVector data = found->second.binaryData();
	int zero = data.find('\0');
	return zero < 0 ? nullptr : tagsCoverOf(data.mid((unsigned int)zero + 1));
}

/* The front cover among WMA's pictures, else the first. */
static std::shared_ptr<const std::string> tagsCoverAsf(TagLib::ASF::Tag *tag)
{
	if (!tag || !tag->contains("WM/Picture"))
		return nullptr;
	std::shared_ptr<const std::string> first;
	for (const TagLib::ASF::Attribute &attribute : tag->attribute("WM/Picture")) {
		TagLib::ASF::Picture picture = attribute.toPicture();
		std::shared_ptr<const std::string> cover = picture.isValid() ? tagsCoverOf(picture.picture()) : nullptr;
		if (cover && picture.type() == TagLib::ASF::Picture::FrontCover)
			return cover;
		if (!first)
			first = cover;
	}
	return first;
}

/* The cover in a file's tags, as reader reads them: a JPEG or a PNG; null for none. */
static std::shared_ptr<const std::string> tagsCover(TagLib::File *file, IpodTagReader reader)
{
	switch (reader) {
	case ipodTagsMpeg:
		return tagsCoverId3v2(static_cast<TagLib::MPEG::File *>(file)->ID3v2Tag());
	case ipodTagsWav:
		return tagsCoverId3v2(static_cast<TagLib::RIFF::WAV::File *>(file)->ID3v2Tag());
	case ipodTagsAiff:
		return tagsCoverId3v2(static_cast<TagLib::RIFF::AIFF::File *>(file)->tag());
	case ipodTagsMp4: {
		const TagLib::MP4::Tag *tag = static_cast<TagLib::MP4::File *>(file)->tag();
		if (!tag || !tag->contains("covr"))
			return nullptr;
		/* MP4 names no front cover: the first one is it */
		for (const TagLib::MP4::CoverArt &art : tag->item("covr").toCoverArtList())
			if (std::shared_ptr<const std::string> cover = tagsCoverOf(art.data()))
				return cover;
		return nullptr;
	}
	case ipodTagsFlac: {
		auto *flac = static_cast<TagLib::FLAC::File *>(file);
		std::shared_ptr<const std::string> cover = tagsCoverFlac(flac->pictureList());
		return cover ? cover : tagsCoverXiph(flac->xiphComment());
	}
	case ipodTagsVorbis:
	case ipodTagsOpus:
		/* Vorbis, Opus or FLAC in Ogg: each one's tag is a Vorbis comment */
		return tagsCoverXiph(dynamic_cast<TagLib::Ogg::XiphComment *>(file->tag()));
	case ipodTagsWavPack:
		return tagsCoverApe(static_cast<TagLib::WavPack::File *>(file)->APETag());
	case ipodTagsApe:
		return tagsCoverApe(static_cast<TagLib::APE::File *>(file)->APETag());
	case ipodTagsMpc:
		return tagsCoverApe(static_cast<TagLib::MPC::File *>(file)->APETag());
	case ipodTagsAsf:
		return tagsCoverAsf(static_cast<TagLib::ASF::File *>(file)->tag());
	}
	return nullptr;
}

/*
 * The module's one entry, looked up by this name (ipod_tags_loader.cpp):
 * ipodReadTags.
 */
extern "C" __attribute__((visibility("default"))) bool ipodTagsModuleRead(int fd, const char *path, uint64_t size,
									     IpodTags *tags, std::string *whyNot)
{
	const IpodFormat *kind = ipodFormatOf(path);
	if (!kind) {
		*whyNot = "not a type an iPod plays";
		return false;
	}
	/* the stream outlives the file TagLib reads from it */
	TagsStream stream(fd, path, size);
	if (kind->reader == ipodTagsMpeg)
		tagsShowEnds(&stream, fd, size);
	std::unique_ptr<TagLib::File> file(tagsOpen(kind->reader, &stream));
	bool readable = file && file->isValid() && file->audioProperties();
	int32_t lengthMs = readable ? file->audioProperties()->lengthInMilliseconds() : 0;
	std::string endsWhyNot;
	bool endsFit = !readable || stream.hidden() == 0 ||
		       tagsMeasureEnds(static_cast<TagLib::MPEG::File *>(file.get()), stream,
				       &lengthMs, &endsWhyNot);
	/* a read that failed would make any answer a guess */
	if (stream.error != 0) {
		*whyNot = "cannot read it: " + ipodErrorText(stream.error);
		return false;
	}
	if (!readable) {
		*whyNot = "TagLib cannot read it";
		return false;
	}
	if (!endsFit) {
		*whyNot = endsWhyNot;
		return false;
	}
	/* a converted file's length is its conversion's */
	if (lengthMs <= 0 && kind->converted != ipodAlwaysConverted) {
		*whyNot = "TagLib finds no length in it";
		return false;
	}
	/* TagLib never looks at where the samples are; the iPod plays by it */
	if (kind->reader == ipodTagsMp4 && !ipodCheckMp4Tables(fd, size, whyNot))
		return false;

	*tags = IpodTags();
	const TagLib::Tag *tag = file->tag();
	if (tag) {
		tags->title = tagsText(tag->title());
		tags->artist = tagsText(tag->artist());
		tags->album = tagsText(tag->album());
		tags->genre = tagsText(tag->genre());
		tags->comment = tagsText(tag->comment());
		tags->year = (int32_t)tag->year();
		tags->trackNumber = (int32_t)tag->track();
	}
	TagLib::PropertyMap properties = file->properties();
	tags->composer = tagsFirst(properties, "COMPOSER");
	tags->albumArtist = tagsFirst(properties, "ALBUMARTIST");
	tags->sortTitle = tagsFirst(properties, "TITLESORT");
	tags->sortArtist = tagsFirst(properties, "ARTISTSORT");
	tags->sortAlbum = tagsFirst(properties, "ALBUMSORT");
	tags->sortAlbumArtist = tagsFirst(properties, "ALBUMARTISTSORT");
	tags->sortComposer = tagsFirst(properties, "COMPOSERSORT");
	tags->compilation = atoi(tagsFirst(properties, "COMPILATION").c_str()) > 0;
	long bpm = strtol(tagsFirst(properties, "BPM").c_str(), nullptr, 10);
	tags->bpm = bpm > 0 && bpm < 0x10000 ? (int32_t)bpm : 0;
	tags->soundcheck = tagsSoundcheck(properties);
	tagsNumberPair(properties, "TRACKNUMBER", &tags->trackNumber, &tags->trackCount);
	tagsNumberPair(properties, "DISCNUMBER", &tags->discNumber, &tags->discCount);
	if (tags->title.empty())
		tags->title = tagsTitleFromName(path);

	tags->filetype = kind->filetype;
	tags->mediatype = tagsMediaType(file.get(), kind, tags->genre);
	/* its folder's picture is looked for by the caller, outside the worker */
	tags->coverImage = tagsCover(file.get(), kind->reader);
	const TagLib::AudioProperties *audio = file->audioProperties();
	tags->beyondIpod = tagsBeyondIpod(file.get(), kind);
	tags->lengthMs = lengthMs;
	tags->bitrate = audio->bitrate();
	tags->sampleRate = audio->sampleRate();
	if (kind->reader == ipodTagsMpeg)
		ipodReadGapless(fd, size, &tags->gapless);
	return true;
}
