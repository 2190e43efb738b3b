/*
 * Mutated databases through the walk of their chunks, under ASan and
 * UBSan, with two rules:
 *   - the walk gives the same answer however the bytes are cut into
 *     pieces, as the reads of a file cut them;
 *   - where the server takes a database (libgpod read it without a word
 *     and it matched the walk), the walk took it whole and libgpod's tracks,
 *     playlists and members per playlist are what the walk counted.
 *
 *   fuzz_database_shape -detect_leaks=0 [libFuzzer flags] CORPUS
 *
 * At start the target makes the same seed as fuzz_parse_database.
 */
#include "ipod/ipod_parse.h"
#include "ipod/ipod_database_shape.h"
#include "fuzz_scratch_ipod.h"

#include <gpod/itdb.h>

#include <string>

/* as fuzz_parse_database's, for the same reasons */
extern "C" const char *__asan_default_options(void)
{
	return "detect_leaks=0:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzzScratchIpodStart(argc, argv, "fuzz_database_shape");
	return 0;
}

/* The shape said as text, to compare two walks and to show one. */
static std::string fuzzShown(const IpodDatabaseShape &shape)
{
	std::string shown = (shape.whole ? "whole, " : "not whole: " + shape.fault + ", ") +
			    std::to_string(shape.tracks) + " tracks, playlists:";
	for (const IpodDatabaseShape::Playlist &playlist : shape.playlists)
		shown += " " + std::to_string(playlist.items) + "/" + std::to_string(playlist.groupHeaders) +
			 (playlist.podcasts ? "p" : "");
	return shown;
}

/* Pieces of 1 to 64 bytes, their lengths drawn from the input's own bytes. */
static IpodDatabaseShape fuzzWalkInPieces(const uint8_t *data, size_t size)
{
	IpodShapeWalk walk;
	ipodShapeBegin(&walk);
	uint32_t draw = 2166136261u;
	for (size_t i = 0; i < size && i < 64; i++)
		draw = (draw ^ data[i]) * 16777619u;
	for (size_t at = 0; at < size;) {
		draw = draw * 1103515245u + 12345u;
		size_t piece = 1 + (draw >> 16) % 64;
		if (piece > size - at)
			piece = size - at;
		ipodShapeFeed(&walk, data + at, piece);
		at += piece;
	}
	IpodDatabaseShape shape;
	ipodShapeEnd(&walk, &shape);
	return shape;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	IpodShapeWalk walk;
	IpodDatabaseShape shape;
	ipodShapeBegin(&walk);
	ipodShapeFeed(&walk, data, size);
	bool whole = ipodShapeEnd(&walk, &shape);
	if (whole != shape.whole || whole == !shape.fault.empty())
		fuzzViolation("the walk's answer", "contradicts itself: " + fuzzShown(shape));
	std::string inOne = fuzzShown(shape), inPieces = fuzzShown(fuzzWalkInPieces(data, size));
	if (inOne != inPieces)
		fuzzViolation("the walk in pieces", inPieces + " where in one piece: " + inOne);

	fuzzScratchIpodPut(data, size);
	std::string reason;
	Itdb_iTunesDB *itdb = ipodParseDatabase(fuzzIpod, fuzzDatabase, &shape, &reason);
	if (!itdb)
		return 0;
	if (!shape.whole)
		fuzzViolation("a database the walk found damaged", "was taken: " + inOne);
	if (itdb_tracks_number(itdb) != shape.tracks)
		fuzzViolation("libgpod and the walk", "disagree on the tracks: " +
							      std::to_string(itdb_tracks_number(itdb)) + ", " + inOne);
	GList *node = itdb->playlists;
	for (const IpodDatabaseShape::Playlist &held : shape.playlists) {
		if (!node)
			fuzzViolation("libgpod and the walk", "disagree on the playlists: " + inOne);
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		uint64_t expected = held.podcasts ? held.items - held.groupHeaders : held.items;
		if (g_list_length(playlist->members) != expected)
			fuzzViolation("libgpod and the walk",
				      "disagree on a playlist's members: " +
					      std::to_string(g_list_length(playlist->members)) + ", " + inOne);
		node = node->next;
	}
	/* no On-The-Go playlists on the scratch iPod */
	if (node)
		fuzzViolation("libgpod and the walk", "disagree on the playlists: more of libgpod's, " + inOne);
	itdb_free(itdb);
	return 0;
}
