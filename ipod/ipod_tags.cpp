/*
 * What an iPod plays, and the tags of a file, read with TagLib. Every
 * string is made valid UTF-8 before it reaches the database. Reading calls
 * no libgpod and shares no TagLib object, so several threads may read at
 * once; the track itself is made where libgpod is used.
 */
#include "ipod/ipod_server.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

struct TagsKind {
	const char *extension;
	const char *filetype; /* the description the iPod shows */
	guint32 mediatype;
};

static const TagsKind tagsKinds[] = {
	{"mp3", "MPEG audio file", ITDB_MEDIATYPE_AUDIO},
	{"m4a", "AAC audio file", ITDB_MEDIATYPE_AUDIO},
	{"m4b", "AAC audio book file", ITDB_MEDIATYPE_AUDIOBOOK},
	{"aac", "AAC audio file", ITDB_MEDIATYPE_AUDIO},
	{"wav", "WAV audio file", ITDB_MEDIATYPE_AUDIO},
	{"aif", "AIFF audio file", ITDB_MEDIATYPE_AUDIO},
	{"aiff", "AIFF audio file", ITDB_MEDIATYPE_AUDIO},
	{"m4v", "MPEG-4 video file", ITDB_MEDIATYPE_MOVIE},
	{"mp4", "MPEG-4 video file", ITDB_MEDIATYPE_MOVIE},
	{"mov", "QuickTime movie file", ITDB_MEDIATYPE_MOVIE},
};

static const TagsKind *tagsKindOf(const char *name)
{
	const char *slash = strrchr(name, '/');
	const char *base = slash ? slash + 1 : name;
	const char *dot = strrchr(base, '.');
	if (!dot || dot == base)
		return nullptr;
	for (const TagsKind &kind : tagsKinds)
		if (g_ascii_strcasecmp(dot + 1, kind.extension) == 0)
			return &kind;
	return nullptr;
}

bool ipodIsPlayableName(const char *name)
{
	return tagsKindOf(name) != nullptr;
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

bool ipodReadTags(const char *path, IpodTags *tags, const char **whyNot)
{
	const TagsKind *kind = tagsKindOf(path);
	if (!kind) {
		*whyNot = "not a type an iPod plays";
		return false;
	}
	TagLib::FileRef file(path, true, TagLib::AudioProperties::Average);
	if (file.isNull() || !file.audioProperties()) {
		*whyNot = "TagLib cannot read it";
		return false;
	}
	const TagLib::AudioProperties *audio = file.audioProperties();
	if (audio->lengthInMilliseconds() <= 0) {
		*whyNot = "TagLib finds no length in it";
		return false;
	}

	*tags = IpodTags();
	const TagLib::Tag *tag = file.tag();
	if (tag) {
		tags->title = tagsText(tag->title());
		tags->artist = tagsText(tag->artist());
		tags->album = tagsText(tag->album());
		tags->genre = tagsText(tag->genre());
		tags->comment = tagsText(tag->comment());
		tags->year = (int32_t)tag->year();
		tags->trackNumber = (int32_t)tag->track();
	}
	TagLib::PropertyMap properties = file.file()->properties();
	TagLib::PropertyMap::ConstIterator composer = properties.find("COMPOSER");
	if (composer != properties.end() && !composer->second.isEmpty())
		tags->composer = tagsText(composer->second.front());
	tagsNumberPair(properties, "TRACKNUMBER", &tags->trackNumber, &tags->trackCount);
	tagsNumberPair(properties, "DISCNUMBER", &tags->discNumber, &tags->discCount);
	if (tags->title.empty())
		tags->title = tagsTitleFromName(path);

	tags->filetype = kind->filetype;
	tags->mediatype = kind->mediatype;
	tags->lengthMs = audio->lengthInMilliseconds();
	tags->bitrate = audio->bitrate();
	tags->sampleRate = audio->sampleRate();
	return true;
}

/* A copy for libgpod, or null for an empty text. */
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
	track->time_added = time(nullptr);
	track->time_modified = track->time_added;
	return track;
}
