/*
 * The track records of libgpod, on the committing thread: one made from a
 * file's tags, and the files of the database's tracks entered in the
 * duplicate look-up, which holds them without looking into them.
 */
#include "ipod/ipod_track.h"

#include "ipod/ipod_artwork.h"
#include "ipod/ipod_formats.h"

#include <glib.h>
#include <time.h>

/* The media side's kinds are libgpod's values. */
static_assert((uint32_t)ipodMediaAudio == (uint32_t)ITDB_MEDIATYPE_AUDIO &&
		      (uint32_t)ipodMediaMovie == (uint32_t)ITDB_MEDIATYPE_MOVIE &&
		      (uint32_t)ipodMediaPodcast == (uint32_t)ITDB_MEDIATYPE_PODCAST &&
		      (uint32_t)ipodMediaAudiobook == (uint32_t)ITDB_MEDIATYPE_AUDIOBOOK,
	      "a media kind differs from libgpod's");

/* Copies for libgpod of what ipodReadTags found, or null for an empty text. */
static gchar *trackField(const std::string &text)
{
	return text.empty() ? nullptr : g_strdup(text.c_str());
}

Itdb_Track *ipodTrackFromTags(const IpodTags &tags)
{
	Itdb_Track *track = itdb_track_new();
	track->title = trackField(tags.title);
	track->artist = trackField(tags.artist);
	track->album = trackField(tags.album);
	track->genre = trackField(tags.genre);
	track->composer = trackField(tags.composer);
	track->comment = trackField(tags.comment);
	track->albumartist = trackField(tags.albumArtist);
	track->sort_title = trackField(tags.sortTitle);
	track->sort_artist = trackField(tags.sortArtist);
	track->sort_album = trackField(tags.sortAlbum);
	track->sort_albumartist = trackField(tags.sortAlbumArtist);
	track->sort_composer = trackField(tags.sortComposer);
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
	track->movie_flag = tags.mediatype == ipodMediaMovie;
	track->tracklen = tags.lengthMs;
	track->bitrate = tags.bitrate;
	/* the 16-bit field holds CD rates; the float one any rate */
	track->samplerate = (guint16)(tags.sampleRate <= 0xFFFF ? tags.sampleRate : 0);
	track->samplerate2 = (float)tags.sampleRate;
	/* books and podcasts go on where they stopped, and stay out of a shuffle */
	if (tags.mediatype == ipodMediaAudiobook || tags.mediatype == ipodMediaPodcast) {
		track->remember_playback_position = 1;
		track->skip_when_shuffling = 1;
	}
	track->mark_unplayed = tags.mediatype == ipodMediaPodcast ? 2 : 1;
	if (tags.gapless.known) {
		track->pregap = tags.gapless.pregap;
		track->postgap = tags.gapless.postgap;
		track->samplecount = tags.gapless.samples;
		track->gapless_data = tags.gapless.dataBytes;
		track->gapless_track_flag = 1;
	}
	track->time_added = time(nullptr);
	track->time_modified = track->time_added;
	if (tags.cover)
		ipodGiveCover(track, *tags.cover);
	return track;
}

std::string ipodTrackFileOnIpod(Itdb_Track *track)
{
	gchar *file = itdb_filename_on_ipod(track);
	std::string path = file ? file : "";
	g_free(file);
	return path;
}

void ipodEnterTracks(IpodDuplicates *duplicates, Itdb_iTunesDB *itdb)
{
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		duplicates->enter(track, track->size);
	}
}
