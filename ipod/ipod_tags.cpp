/*
 * What an iPod plays, and the tags of a file, read with TagLib. Every
 * string is made valid UTF-8 before it reaches the database.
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

/* A copy for libgpod, or null for an empty text (libgpod leaves null fields out). */
static gchar *tagsText(const TagLib::String &text)
{
	if (text.isEmpty())
		return nullptr;
	return ipodValidUtf8(text.toCString(true));
}

/* "3/12" gives 3 and 12; "3" gives 3 and leaves the total alone. */
static void tagsNumberPair(const TagLib::PropertyMap &properties, const char *key, gint32 *number,
			   gint32 *total)
{
	TagLib::PropertyMap::ConstIterator found = properties.find(key);
	if (found == properties.end() || found->second.isEmpty())
		return;
	std::string text = found->second.front().to8Bit(true);
	char *end;
	long value = strtol(text.c_str(), &end, 10);
	if (end != text.c_str() && value > 0 && value < INT32_MAX)
		*number = (gint32)value;
	if (*end == '/') {
		long count = strtol(end + 1, nullptr, 10);
		if (count > 0 && count < INT32_MAX)
			*total = (gint32)count;
	}
}

/* The file's name without its folder and extension. */
static gchar *tagsTitleFromName(const char *path)
{
	const char *slash = strrchr(path, '/');
	std::string base = slash ? slash + 1 : path;
	size_t dot = base.rfind('.');
	if (dot != std::string::npos && dot > 0)
		base.erase(dot);
	return ipodValidUtf8(base.c_str());
}

Itdb_Track *ipodTrackFromFile(const char *path, const char **whyNot)
{
	const TagsKind *kind = tagsKindOf(path);
	if (!kind) {
		*whyNot = "not a type an iPod plays";
		return nullptr;
	}
	TagLib::FileRef file(path, true, TagLib::AudioProperties::Average);
	if (file.isNull() || !file.audioProperties()) {
		*whyNot = "TagLib cannot read it";
		return nullptr;
	}
	const TagLib::AudioProperties *audio = file.audioProperties();
	if (audio->lengthInMilliseconds() <= 0) {
		*whyNot = "TagLib finds no length in it";
		return nullptr;
	}

	Itdb_Track *track = itdb_track_new();
	const TagLib::Tag *tag = file.tag();
	if (tag) {
		track->title = tagsText(tag->title());
		track->artist = tagsText(tag->artist());
		track->album = tagsText(tag->album());
		track->genre = tagsText(tag->genre());
		track->comment = tagsText(tag->comment());
		track->year = (gint32)tag->year();
		track->track_nr = (gint32)tag->track();
	}
	TagLib::PropertyMap properties = file.file()->properties();
	TagLib::PropertyMap::ConstIterator composer = properties.find("COMPOSER");
	if (composer != properties.end() && !composer->second.isEmpty())
		track->composer = tagsText(composer->second.front());
	tagsNumberPair(properties, "TRACKNUMBER", &track->track_nr, &track->tracks);
	tagsNumberPair(properties, "DISCNUMBER", &track->cd_nr, &track->cds);
	if (!track->title)
		track->title = tagsTitleFromName(path);

	track->filetype = g_strdup(kind->filetype);
	track->mediatype = kind->mediatype;
	track->movie_flag = kind->mediatype == ITDB_MEDIATYPE_MOVIE;
	track->tracklen = audio->lengthInMilliseconds();
	track->bitrate = audio->bitrate();
	/* the 16-bit field holds CD rates; the float one any rate */
	track->samplerate = (guint16)(audio->sampleRate() <= 0xFFFF ? audio->sampleRate() : 0);
	track->samplerate2 = (float)audio->sampleRate();
	track->time_added = time(nullptr);
	track->time_modified = track->time_added;
	return track;
}
