/*
 * What an iPod plays, and the tags of a file, read with TagLib. Every
 * string is made valid UTF-8 before it reaches the database. Reading calls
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
#include "ipod/ipod_server.h"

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

enum TagsReader {
	tagsMpeg, tagsMp4, tagsWav, tagsAiff,
	/* what is converted: the tags come from the source, the rest from its conversion */
	tagsFlac, tagsVorbis, tagsOpus, tagsWavPack, tagsApe, tagsAsf, tagsMpc
};

struct TagsKind {
	const char *extension;
	const char *filetype; /* the description the iPod shows; for a converted type its conversion's */
	guint32 mediatype;
	TagsReader reader;
	bool playable = true;
};

/* TagLib 1.13 has no reader of its own for .aac (ADTS) or .mov: the MP4 reader takes what it can */
static const TagsKind tagsKinds[] = {
	{"mp3", "MPEG audio file", ITDB_MEDIATYPE_AUDIO, tagsMpeg},
	{"m4a", "AAC audio file", ITDB_MEDIATYPE_AUDIO, tagsMp4},
	{"m4b", "AAC audio book file", ITDB_MEDIATYPE_AUDIOBOOK, tagsMp4},
	{"aac", "AAC audio file", ITDB_MEDIATYPE_AUDIO, tagsMp4},
	{"wav", "WAV audio file", ITDB_MEDIATYPE_AUDIO, tagsWav},
	{"aif", "AIFF audio file", ITDB_MEDIATYPE_AUDIO, tagsAiff},
	{"aiff", "AIFF audio file", ITDB_MEDIATYPE_AUDIO, tagsAiff},
	{"m4v", "MPEG-4 video file", ITDB_MEDIATYPE_MOVIE, tagsMp4},
	{"mp4", "MPEG-4 video file", ITDB_MEDIATYPE_MOVIE, tagsMp4},
	{"mov", "QuickTime movie file", ITDB_MEDIATYPE_MOVIE, tagsMp4},
	{"flac", "", ITDB_MEDIATYPE_AUDIO, tagsFlac, false},
	{"ogg", "", ITDB_MEDIATYPE_AUDIO, tagsVorbis, false},
	{"oga", "", ITDB_MEDIATYPE_AUDIO, tagsVorbis, false},
	{"opus", "", ITDB_MEDIATYPE_AUDIO, tagsOpus, false},
	{"wv", "", ITDB_MEDIATYPE_AUDIO, tagsWavPack, false},
	{"ape", "", ITDB_MEDIATYPE_AUDIO, tagsApe, false},
	{"wma", "", ITDB_MEDIATYPE_AUDIO, tagsAsf, false},
	{"mpc", "", ITDB_MEDIATYPE_AUDIO, tagsMpc, false},
};

static const TagsKind *tagsKindOf(const char *name)
{
	const char *extension = ipodExtensionOf(name);
	if (!extension)
		return nullptr;
	for (const TagsKind &kind : tagsKinds)
		if (g_ascii_strcasecmp(extension, kind.extension) == 0)
			return &kind;
	return nullptr;
}

bool ipodIsPlayableName(const char *name)
{
	const TagsKind *kind = tagsKindOf(name);
	return kind && kind->playable;
}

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
			off_t from = (off_t)(at < headEnd ? at : at - headEnd + tailStart);
			ssize_t n = ipodSystem.pread(descriptor, block.data() + done, (size_t)part, from);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && error == 0)
				error = errno;
			if (n <= 0)
				break;
			done += (uint64_t)n;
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

static TagLib::File *tagsOpen(TagsReader reader, TagLib::IOStream *stream)
{
	const TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average;
	switch (reader) {
	case tagsMpeg:
		return new TagLib::MPEG::File(stream, TagLib::ID3v2::FrameFactory::instance(), true,
					      style);
	case tagsMp4:
		return new TagLib::MP4::File(stream, true, style);
	case tagsWav:
		return new TagLib::RIFF::WAV::File(stream, true, style);
	case tagsAiff:
		return new TagLib::RIFF::AIFF::File(stream, true, style);
	case tagsFlac:
		return new TagLib::FLAC::File(stream, TagLib::ID3v2::FrameFactory::instance(), true,
					      style);
	case tagsVorbis: {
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
	case tagsOpus:
		return new TagLib::Ogg::Opus::File(stream, true, style);
	case tagsWavPack:
		return new TagLib::WavPack::File(stream, true, style);
	case tagsApe:
		return new TagLib::APE::File(stream, true, style);
	case tagsAsf:
		return new TagLib::ASF::File(stream, true, style);
	case tagsMpc:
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
static uint32_t tagsMediaType(TagLib::File *file, const TagsKind *kind, const std::string &genre)
{
	if (kind->mediatype == ITDB_MEDIATYPE_MOVIE)
		return kind->mediatype;
	bool book = kind->mediatype == ITDB_MEDIATYPE_AUDIOBOOK;
	bool podcast = false;
	if (kind->reader == tagsMp4) {
		const TagLib::MP4::Tag *tag = static_cast<TagLib::MP4::File *>(file)->tag();
		if (tag && tag->contains("stik")) {
			unsigned char stik = tag->item("stik").toByte();
			book = book || stik == 2;
			podcast = stik == 21;
		}
		if (tag && tag->contains("pcst"))
			podcast = podcast || tag->item("pcst").toBool();
	} else if (kind->reader == tagsMpeg) {
		TagLib::ID3v2::Tag *tag = static_cast<TagLib::MPEG::File *>(file)->ID3v2Tag();
		podcast = tag && !tag->frameList("PCST").isEmpty();
	}
	if (g_ascii_strcasecmp(genre.c_str(), "Podcast") == 0)
		podcast = true;
	if (g_ascii_strcasecmp(genre.c_str(), "Audiobook") == 0 ||
	    g_ascii_strcasecmp(genre.c_str(), "Audiobooks") == 0)
		book = true;
	if (podcast)
		return ITDB_MEDIATYPE_PODCAST;
	return book ? (uint32_t)ITDB_MEDIATYPE_AUDIOBOOK : kind->mediatype;
}

/* Covers bigger than this are no cover an iPod needs; their read would cost more than the file's. */
static const size_t tagsCoverMostBytes = 16 << 20;

/* An image libgpod's picture loader takes for a cover: JPEG or PNG, by its first bytes. */
static bool tagsIsCoverImage(const char *data, size_t length)
{
	return length <= tagsCoverMostBytes &&
	       ((length > 3 && memcmp(data, "\xFF\xD8\xFF", 3) == 0) ||
		(length > 8 && memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0));
}

static std::shared_ptr<const std::string> tagsCoverOf(const TagLib::ByteVector &bytes)
{
	if (!tagsIsCoverImage(bytes.data(), bytes.size()))
		return nullptr;
	return std::make_shared<const std::string>(bytes.data(), bytes.size());
}

/* The front cover of an ID3v2 tag, else its first picture. */
static std::shared_ptr<const std::string> tagsId3v2Cover(TagLib::ID3v2::Tag *tag)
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
static std::shared_ptr<const std::string> tagsFlacCover(const TagLib::List<TagLib::FLAC::Picture *> &pictures)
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

static std::shared_ptr<const std::string> tagsXiphCover(TagLib::Ogg::XiphComment *comment)
{
	return comment ? tagsFlacCover(comment->pictureList()) : nullptr;
}

/* An APE tag's front cover: its file's name, a zero byte, the image. */
static std::shared_ptr<const std::string> tagsApeCover(TagLib::APE::Tag *tag)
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
static std::shared_ptr<const std::string> tagsAsfCover(TagLib::ASF::Tag *tag)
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

static std::shared_ptr<const std::string> tagsEmbeddedCover(TagLib::File *file, TagsReader reader)
{
	switch (reader) {
	case tagsMpeg:
		return tagsId3v2Cover(static_cast<TagLib::MPEG::File *>(file)->ID3v2Tag());
	case tagsWav:
		return tagsId3v2Cover(static_cast<TagLib::RIFF::WAV::File *>(file)->ID3v2Tag());
	case tagsAiff:
		return tagsId3v2Cover(static_cast<TagLib::RIFF::AIFF::File *>(file)->tag());
	case tagsMp4: {
		const TagLib::MP4::Tag *tag = static_cast<TagLib::MP4::File *>(file)->tag();
		if (!tag || !tag->contains("covr"))
			return nullptr;
		/* MP4 names no front cover: the first one is it */
		for (const TagLib::MP4::CoverArt &art : tag->item("covr").toCoverArtList())
			if (std::shared_ptr<const std::string> cover = tagsCoverOf(art.data()))
				return cover;
		return nullptr;
	}
	case tagsFlac: {
		auto *flac = static_cast<TagLib::FLAC::File *>(file);
		std::shared_ptr<const std::string> cover = tagsFlacCover(flac->pictureList());
		return cover ? cover : tagsXiphCover(flac->xiphComment());
	}
	case tagsVorbis:
	case tagsOpus:
		/* Vorbis, Opus or FLAC in Ogg: each one's tag is a Vorbis comment */
		return tagsXiphCover(dynamic_cast<TagLib::Ogg::XiphComment *>(file->tag()));
	case tagsWavPack:
		return tagsApeCover(static_cast<TagLib::WavPack::File *>(file)->APETag());
	case tagsApe:
		return tagsApeCover(static_cast<TagLib::APE::File *>(file)->APETag());
	case tagsMpc:
		return tagsApeCover(static_cast<TagLib::MPC::File *>(file)->APETag());
	case tagsAsf:
		return tagsAsfCover(static_cast<TagLib::ASF::File *>(file)->tag());
	}
	return nullptr;
}

/* A regular file's bytes, when it is one of at most the given size. */
static bool tagsReadWhole(const std::string &path, size_t most, std::string *bytes)
{
	int fd = ipodSystem.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct stat st;
	bool ok = ipodSystem.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		  (uint64_t)st.st_size <= most;
	if (ok) {
		bytes->resize((size_t)st.st_size);
		size_t done = 0;
		while (ok && done < bytes->size()) {
			ssize_t n = ipodSystem.pread(fd, &(*bytes)[done], bytes->size() - done, (off_t)done);
			if (n < 0 && errno == EINTR)
				continue;
			ok = n > 0;
			done += ok ? (size_t)n : 0;
		}
	}
	ipodSystem.close(fd);
	return ok;
}

/*
 * The picture of a folder's tracks, as media players look for it: cover,
 * else folder, else front (.jpg, .jpeg or .png, in any case), the largest
 * of the names that match first. Each folder is looked at once a run.
 */
static std::shared_ptr<const std::string> tagsFolderCover(const char *path)
{
	static std::mutex lock;
	static std::map<std::string, std::shared_ptr<const std::string>> byFolder;
	const char *slash = strrchr(path, '/');
	std::string folder = slash ? std::string(path, (size_t)(slash - path)) : ".";
	if (folder.empty())
		folder = "/";
	{
		std::lock_guard<std::mutex> hold(lock);
		auto known = byFolder.find(folder);
		if (known != byFolder.end())
			return known->second;
	}
	static const char *const bases[] = {"cover", "folder", "front"};
	std::vector<std::pair<uint64_t, std::string>> candidates[3];
	if (DIR *dir = opendir(folder.c_str())) {
		while (struct dirent *entry = readdir(dir)) {
			const char *dot = strrchr(entry->d_name, '.');
			if (!dot || (g_ascii_strcasecmp(dot, ".jpg") != 0 &&
				     g_ascii_strcasecmp(dot, ".jpeg") != 0 &&
				     g_ascii_strcasecmp(dot, ".png") != 0))
				continue;
			std::string base(entry->d_name, (size_t)(dot - entry->d_name));
			for (size_t i = 0; i < 3; i++) {
				struct stat st;
				if (g_ascii_strcasecmp(base.c_str(), bases[i]) == 0 &&
				    ipodSystem.fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
				    S_ISREG(st.st_mode))
					candidates[i].push_back({(uint64_t)st.st_size, entry->d_name});
			}
		}
		closedir(dir);
	}
	std::shared_ptr<const std::string> cover;
	for (auto &names : candidates) {
		/* the largest first; of equal sizes the name in byte order, so a run is repeatable */
		std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
			return a.first != b.first ? a.first > b.first : a.second < b.second;
		});
		for (const auto &name : names) {
			std::string bytes;
			if (tagsReadWhole(folder + "/" + name.second, tagsCoverMostBytes, &bytes) &&
			    tagsIsCoverImage(bytes.data(), bytes.size())) {
				cover = std::make_shared<const std::string>(std::move(bytes));
				break;
			}
		}
		if (cover)
			break;
	}
	std::lock_guard<std::mutex> hold(lock);
	byFolder.emplace(folder, cover);
	return cover;
}

/* Whether a WAV, an AIFF or an ALAC has more rate, bits or channels than an iPod plays. */
static bool tagsBeyondIpod(TagLib::File *file, const TagsKind *kind)
{
	const TagLib::AudioProperties *audio = file->audioProperties();
	int bits = 0;
	if (kind->reader == tagsWav)
		bits = static_cast<TagLib::RIFF::WAV::File *>(file)->audioProperties()->bitsPerSample();
	else if (kind->reader == tagsAiff)
		bits = static_cast<TagLib::RIFF::AIFF::File *>(file)->audioProperties()->bitsPerSample();
	else if (kind->reader == tagsMp4 && strcmp(kind->extension, "m4a") == 0) {
		const TagLib::MP4::Properties *mp4 = static_cast<TagLib::MP4::File *>(file)->audioProperties();
		if (mp4->codec() != TagLib::MP4::Properties::ALAC)
			return false;
		bits = mp4->bitsPerSample();
	} else
		return false;
	return audio->sampleRate() > 48000 || audio->channels() > 2 || bits > 16;
}

bool ipodReadTags(int fd, const char *path, uint64_t size, IpodTags *tags, std::string *whyNot)
{
	const TagsKind *kind = tagsKindOf(path);
	if (!kind) {
		*whyNot = "not a type an iPod plays";
		return false;
	}
	/* the stream outlives the file TagLib reads from it */
	TagsStream stream(fd, path, size);
	if (kind->reader == tagsMpeg)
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
	if (lengthMs <= 0 && kind->playable) {
		*whyNot = "TagLib finds no length in it";
		return false;
	}
	/* TagLib never looks at where the samples are; the iPod plays by it */
	if (kind->reader == tagsMp4 && !ipodCheckMp4Tables(fd, size, whyNot))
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
	tags->cover = tagsEmbeddedCover(file.get(), kind->reader);
	if (!tags->cover)
		tags->cover = tagsFolderCover(path);
	const TagLib::AudioProperties *audio = file->audioProperties();
	tags->beyondIpod = tagsBeyondIpod(file.get(), kind);
	tags->lengthMs = lengthMs;
	tags->bitrate = audio->bitrate();
	tags->sampleRate = audio->sampleRate();
	if (kind->reader == tagsMpeg)
		ipodReadGapless(fd, size, &tags->gapless);
	return true;
}

/* Copies for libgpod of what ipodReadTags found, or null for an empty text. */
static gchar *tagsField(const std::string &text)
{
	return text.empty() ? nullptr : g_strdup(text.c_str());
}

Itdb_Track *ipodTrackFromTags(const IpodTags &tags)
{
	Itdb_Track *track = itdb_track_new();
	track->title = tagsField(tags.title);
	track->artist = tagsField(tags.artist);
	track->album = tagsField(tags.album);
	track->genre = tagsField(tags.genre);
	track->composer = tagsField(tags.composer);
	track->comment = tagsField(tags.comment);
	track->albumartist = tagsField(tags.albumArtist);
	track->sort_title = tagsField(tags.sortTitle);
	track->sort_artist = tagsField(tags.sortArtist);
	track->sort_album = tagsField(tags.sortAlbum);
	track->sort_albumartist = tagsField(tags.sortAlbumArtist);
	track->sort_composer = tagsField(tags.sortComposer);
	track->compilation = tags.compilation;
	track->BPM = (guint16)tags.bpm;
	track->soundcheck = tags.soundcheck;
	track->year = tags.year;
	track->track_nr = tags.trackNumber;
	track->tracks = tags.trackCount;
	track->cd_nr = tags.discNumber;
	track->cds = tags.discCount;

	track->filetype = g_strdup(tags.filetype);
	track->mediatype = tags.mediatype;
	track->movie_flag = tags.mediatype == ITDB_MEDIATYPE_MOVIE;
	track->tracklen = tags.lengthMs;
	track->bitrate = tags.bitrate;
	/* the 16-bit field holds CD rates; the float one any rate */
	track->samplerate = (guint16)(tags.sampleRate <= 0xFFFF ? tags.sampleRate : 0);
	track->samplerate2 = (float)tags.sampleRate;
	/* books and podcasts go on where they stopped, and stay out of a shuffle */
	if (tags.mediatype == ITDB_MEDIATYPE_AUDIOBOOK || tags.mediatype == ITDB_MEDIATYPE_PODCAST) {
		track->remember_playback_position = 1;
		track->skip_when_shuffling = 1;
	}
	track->mark_unplayed = tags.mediatype == ITDB_MEDIATYPE_PODCAST ? 2 : 1;
	if (tags.gapless.known) {
		track->pregap = tags.gapless.pregap;
		track->postgap = tags.gapless.postgap;
		track->samplecount = tags.gapless.samples;
		track->gapless_data = tags.gapless.dataBytes;
		track->gapless_track_flag = 1;
	}
	track->time_added = time(nullptr);
	track->time_modified = track->time_added;
	/* libgpod keeps a copy of the image, made into the model's sizes when it writes */
	if (tags.cover)
		itdb_track_set_thumbnails_from_data(
			track, reinterpret_cast<const guchar *>(tags.cover->data()), tags.cover->size());
	return track;
}
