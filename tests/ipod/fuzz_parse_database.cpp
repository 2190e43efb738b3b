/*
 * Mutated databases through ipodParseDatabase on a simulated iPod in a
 * temporary folder, under ASan and UBSan, with the rule that a database
 * the server takes is one it can add to and write: a track with a file in
 * a Music folder and a playlist holding it are added, libgpod writes the
 * database and it is parsed again, which must give back every track and
 * playlist that was read, and the two new ones.
 *
 *   fuzz_parse_database -detect_leaks=0 [libFuzzer flags] CORPUS
 *
 * At start the target makes a small valid database (three tracks, a
 * playlist of two) and puts it into CORPUS as the seed.
 */
#include "ipod/ipod_parse.h"
#include "ipod/ipod_database_shape.h"
#include "fuzz_scratch_ipod.h"
#include "library/itunes_interfaces.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gpod/itdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

static std::string fuzzAddedFile;

/*
 * libgpod leaks what it had read of a track or a playlist whose records
 * turn out damaged, on nearly every input; telling its leaks from ours
 * would take the slow unwinder on every allocation. The tests check that
 * the parse frees what it refuses. An allocation of absurd size fails as
 * it does without ASan, so that GLib ends the child that tries a database,
 * rather than ASan reporting it as a crash of the fuzzer.
 */
extern "C" const char *__asan_default_options(void)
{
	return "detect_leaks=0:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzzScratchIpodStart(argc, argv, "fuzz_parse_database");
	fuzzAddedFile = fuzzIpod + "/iPod_Control/Music/F00/added.mp3";
	return 0;
}

static Itdb_Playlist *fuzzPlaylistNamed(Itdb_iTunesDB *itdb, const char *name)
{
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(node->data);
		if (playlist->name && strcmp(playlist->name, name) == 0)
			return playlist;
	}
	return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unlink(fuzzAddedFile.c_str());
	fuzzScratchIpodPut(data, size);

	std::string reason;
	IpodShapeWalk walk;
	IpodDatabaseShape shape;
	ipodShapeBegin(&walk);
	ipodShapeFeed(&walk, data, size);
	ipodShapeEnd(&walk, &shape);
	Itdb_iTunesDB *itdb = ipodParseDatabase(fuzzIpod, fuzzDatabase, &shape, &reason);
	if (!itdb) {
		if (reason.empty())
			fuzzViolation("refused", "with no reason");
		return 0;
	}
	if (!reason.empty())
		fuzzViolation("taken", "with a reason: " + reason);

	/* what the server does with a database it takes */
	guint32 tracks = itdb_tracks_number(itdb);
	guint32 playlists = itdb_playlists_number(itdb);
	fuzzWrite(fuzzAddedFile, "added", 5);
	Itdb_Track *added = fuzzAddTrack(itdb, fuzzAddedFile, "Added by the fuzzer");
	Itdb_Playlist *playlist = itdb_playlist_new("Added playlist", FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	itdb_playlist_add_track(playlist, added, -1);
	std::string ipodPath = added->ipod_path;
	fuzzWriteDatabase(itdb, "a database that was taken");
	itdb_free(itdb);

	std::string written = fuzzRead(fuzzDatabase);
	ipodShapeBegin(&walk);
	ipodShapeFeed(&walk, written.data(), written.size());
	ipodShapeEnd(&walk, &shape);
	Itdb_iTunesDB *again = ipodParseDatabase(fuzzIpod, fuzzDatabase, &shape, &reason);
	if (!again)
		fuzzViolation("the database written after an add is refused", reason);
	if (itdb_tracks_number(again) != tracks + 1 || itdb_playlists_number(again) != playlists + 1)
		fuzzViolation("the database written after an add",
			      "has " + std::to_string(itdb_tracks_number(again)) + " tracks and " +
				      std::to_string(itdb_playlists_number(again)) +
				      " playlists, not " + std::to_string(tracks + 1) + " and " +
				      std::to_string(playlists + 1));
	Itdb_Playlist *found = fuzzPlaylistNamed(again, "Added playlist");
	Itdb_Track *member = found && found->members
				     ? static_cast<Itdb_Track *>(found->members->data)
				     : nullptr;
	if (!member || found->members->next || !member->title ||
	    strcmp(member->title, "Added by the fuzzer") != 0 || !member->ipod_path ||
	    ipodPath != member->ipod_path)
		fuzzViolation("the database written after an add", "lacks the added playlist or track");
	if (!itdb_playlist_contains_track(itdb_playlist_mpl(again), member))
		fuzzViolation("the database written after an add", "lacks the track in its master playlist");
	itdb_free(again);
	return 0;
}
