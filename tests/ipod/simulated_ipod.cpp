/*
 * A simulated iPod in a folder, made and read back with libgpod, for the
 * demo and the benchmarks.
 *
 *   simulated_ipod init MOUNTPOINT   makes an empty iPod there
 *   simulated_ipod show MOUNTPOINT   prints its playlists and tracks
 *   simulated_ipod count MOUNTPOINT  prints "TRACKS PLAYLISTS FILES": the
 *                                    tracks and ordinary playlists the
 *                                    database names, and how many of those
 *                                    tracks have a file on the iPod that is
 *                                    not empty (gnupod counts a track's size
 *                                    without its tags, so the size is not
 *                                    compared; the scripts compare bytes)
 *   simulated_ipod replay MOUNTPOINT NAME
 *                                    libgpod alone doing what a second
 *                                    import of every track must: parses the
 *                                    database, adds a playlist NAME of all
 *                                    the tracks of the master playlist in
 *                                    its order, writes it, frees it
 */
#include "simulated_ipod_make.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int simulatedInit(const char *mountpoint)
{
	std::string error;
	if (simulatedIpodMake(mountpoint, "mediadrop demo", &error))
		return 0;
	fprintf(stderr, "simulated_ipod: cannot make an iPod at %s: %s\n", mountpoint, error.c_str());
	return 1;
}

static const char *simulatedText(const gchar *text)
{
	return text ? text : "";
}

/* The iPod's database, or null with the reason said. */
static Itdb_iTunesDB *simulatedParse(const char *mountpoint)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint, &error);
	if (!itdb)
		fprintf(stderr, "simulated_ipod: cannot read the iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
	if (error)
		g_error_free(error);
	return itdb;
}

static int simulatedShow(const char *mountpoint)
{
	Itdb_iTunesDB *itdb = simulatedParse(mountpoint);
	if (!itdb)
		return 1;
	printf("Tracks (%u):\n", itdb_tracks_number(itdb));
	for (GList *node = itdb->tracks; node; node = node->next) {
		Itdb_Track *t = static_cast<Itdb_Track *>(node->data);
		printf("  %s | %s | %s | track %d/%d | %d | %d:%02d | %d kbit/s | %s\n",
		       simulatedText(t->title), simulatedText(t->artist), simulatedText(t->album),
		       t->track_nr, t->tracks, t->year, t->tracklen / 60000,
		       (t->tracklen / 1000) % 60, t->bitrate, simulatedText(t->ipod_path));
	}
	for (GList *node = itdb->playlists; node; node = node->next) {
		Itdb_Playlist *p = static_cast<Itdb_Playlist *>(node->data);
		if (itdb_playlist_is_mpl(p))
			continue;
		printf("Playlist \"%s\" (%u):\n", simulatedText(p->name), itdb_playlist_tracks_number(p));
		for (GList *member = p->members; member; member = member->next)
			printf("  %s\n", simulatedText(static_cast<Itdb_Track *>(member->data)->title));
	}
	itdb_free(itdb);
	return 0;
}

static int simulatedCount(const char *mountpoint)
{
	Itdb_iTunesDB *itdb = simulatedParse(mountpoint);
	if (!itdb)
		return 1;
	unsigned tracks = 0, playlists = 0, files = 0;
	for (GList *t = itdb->tracks; t; t = t->next) {
		tracks++;
		gchar *file = itdb_filename_on_ipod(static_cast<Itdb_Track *>(t->data));
		struct stat st;
		if (file && stat(file, &st) == 0 && st.st_size > 0)
			files++;
		g_free(file);
	}
	for (GList *p = itdb->playlists; p; p = p->next) {
		Itdb_Playlist *playlist = static_cast<Itdb_Playlist *>(p->data);
		if (!itdb_playlist_is_mpl(playlist) && !itdb_playlist_is_podcasts(playlist))
			playlists++;
	}
	printf("%u %u %u\n", tracks, playlists, files);
	itdb_free(itdb);
	return 0;
}

static int simulatedReplay(const char *mountpoint, const char *name)
{
	Itdb_iTunesDB *itdb = simulatedParse(mountpoint);
	if (!itdb)
		return 1;
	Itdb_Playlist *playlist = itdb_playlist_new(name, FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	/* built in reverse and turned once: appending walks the whole list */
	GList *members = nullptr;
	for (GList *t = itdb_playlist_mpl(itdb)->members; t; t = t->next)
		members = g_list_prepend(members, t->data);
	playlist->members = g_list_reverse(members);
	int status = 0;
	GError *error = nullptr;
	if (!itdb_write(itdb, &error)) {
		fprintf(stderr, "simulated_ipod: cannot write the iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
		status = 1;
	}
	if (error)
		g_error_free(error);
	itdb_free(itdb);
	return status;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "init") == 0)
		return simulatedInit(argv[2]);
	if (argc == 3 && strcmp(argv[1], "show") == 0)
		return simulatedShow(argv[2]);
	if (argc == 3 && strcmp(argv[1], "count") == 0)
		return simulatedCount(argv[2]);
	if (argc == 4 && strcmp(argv[1], "replay") == 0)
		return simulatedReplay(argv[2], argv[3]);
	fprintf(stderr, "usage: simulated_ipod init|show|count MOUNTPOINT, "
			"simulated_ipod replay MOUNTPOINT NAME\n");
	return 2;
}
