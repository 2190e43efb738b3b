/*
 * Tags: a file's tags as plain data, read with TagLib through the
 * descriptor the import opened. Calls no libgpod: for any thread.
 */
#ifndef MEDIADROP_IPOD_TAGS_H
#define MEDIADROP_IPOD_TAGS_H

#include "ipod/ipod_cover_image.h"
#include "ipod/ipod_gapless.h"

#include <stdint.h>

#include <memory>
#include <string>

/* Valid UTF-8; an empty text is an absent one. */
struct IpodTags {
	std::string title, artist, album, genre, composer, comment, albumArtist;
	/* what the iPod sorts by, when it differs from what it shows */
	std::string sortTitle, sortArtist, sortAlbum, sortAlbumArtist, sortComposer;
	int32_t year = 0, trackNumber = 0, trackCount = 0, discNumber = 0, discCount = 0;
	int32_t lengthMs = 0, bitrate = 0, sampleRate = 0, bpm = 0;
	bool compilation = false;
	/* 1000 * 10^(-gain/10), 0 for none */
	uint32_t soundcheck = 0;
	const char *filetype = ""; /* the description the iPod shows */
	uint32_t mediatype = 0;    /* an IpodMediaKind */
	/* audio beyond the iPod's limits for its format (ipod_formats.h): converted, not copied */
	bool beyondIpod = false;
	/* the image the file holds as its cover (JPEG or PNG), as it is: only a media worker decodes it */
	std::shared_ptr<const std::string> coverImage;
	/* the cover as the iPod gets it, from that image or the folder's, drawn anew; null for none */
	std::shared_ptr<const IpodCover> cover;
	IpodGapless gapless;
};
/*
 * Reads the tags of the file open as fd, of size bytes, named path, with
 * reads of a bounded length whatever its size; false with *whyNot set when
 * it cannot be read, TagLib cannot read it or finds no length in it.
 */
bool ipodReadTags(int fd, const char *path, uint64_t size, IpodTags *tags, std::string *whyNot);
/*
 * The module that reads them with TagLib, loaded once (a media worker
 * does so before it is confined); false with *whyNot when it cannot be.
 * Thread-safe; after the first call, a look.
 */
bool ipodLoadTags(std::string *whyNot);

/* ipod_mp4_tables.cpp */
/*
 * Whether the sample tables of the MP4 file open as fd, of size bytes,
 * place every chunk inside the file; false with *whyNot when they do not
 * or it cannot be read. Reads a block at a time.
 */
bool ipodCheckMp4Tables(int fd, uint64_t size, std::string *whyNot);

#endif
