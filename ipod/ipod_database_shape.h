/*
 * The shape of an iPod database read from its bytes alone: its chunks
 * walked by their own lengths, every count a header gives checked against
 * what is there, so that what libgpod made of the same bytes can be
 * compared with it. Bytes in, counts out: no library, no file, no thread
 * of its own; any thread may walk its own bytes.
 *
 * The bytes come in pieces of any length, in order (ipodShapeFeed), as
 * they are read; the walk keeps a few dozen bytes across pieces and never
 * looks back, so its memory is the counts it gives.
 */
#ifndef MEDIADROP_IPOD_DATABASE_SHAPE_H
#define MEDIADROP_IPOD_DATABASE_SHAPE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* What the walk found, once it has ended. */
struct IpodDatabaseShape {
	bool whole = false;   /* walked to its end and every count held */
	std::string fault;    /* else what was wrong, and at which byte */
	uint64_t tracks = 0;  /* in the track list */
	struct Playlist {
		uint64_t items = 0;        /* its entries */
		uint64_t groupHeaders = 0; /* of them, the headings of a podcast group, which name no track */
		bool podcasts = false;     /* the playlist of podcasts */
	};
	/*
	 * The playlists as libgpod takes them: the list of type 3 (the one
	 * with podcast groups) where there is one, else that of type 2.
	 */
	std::vector<Playlist> playlists;
};

/* The walk's state between pieces; set up by ipodShapeBegin. */
struct IpodShapeWalk {
	enum { deepest = 8, headerBytes = 48 };
	struct Open {
		uint32_t kind;      /* the chunk's magic, as read */
		uint64_t start, end;
		uint64_t said;      /* what its header counts: children, or entries of a list */
		uint64_t found;     /* of those, what was there */
		uint64_t said2, found2; /* a playlist's entries */
		size_t playlist;    /* for a playlist: its index in the list being filled */
	};
	uint64_t at = 0;   /* bytes fed so far */
	uint64_t next = 0; /* where the walk looks next: a chunk's start, or the end of one skipped */
	bool gathering = false;
	size_t have = 0, want = 0;
	unsigned char header[headerBytes];
	bool bigEndian = false;
	bool failed = false;
	bool ended = false; /* the database's own chunk is closed */
	uint64_t total = 0; /* the database's length, as its header gives it */
	Open open[deepest];
	size_t depth = 0;
	/* the list of the type being walked (1, 2, 3, 5, or 0 for another) and the first of each */
	uint32_t listType = 0;
	bool sawTracks = false, sawPlaylists2 = false, sawPlaylists3 = false;
	bool fillingPlaylists = false; /* the list walked is the first of its type 2 or 3 */
	bool countingTracks = false;
	/* the entry of a playlist whose own records follow it rather than lie inside it */
	uint64_t looseRecords = 0;
	IpodDatabaseShape shape;
	std::vector<IpodDatabaseShape::Playlist> playlists2, playlists3;
};

void ipodShapeBegin(IpodShapeWalk *walk);
/* The next length bytes of the database. */
void ipodShapeFeed(IpodShapeWalk *walk, const void *bytes, size_t length);
/* After the last piece: the shape; false when it is not whole (shape->fault says why). */
bool ipodShapeEnd(IpodShapeWalk *walk, IpodDatabaseShape *shape);

#endif
