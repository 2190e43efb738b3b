/*
 * A simulated iPod in a folder, made and read back with libgpod.
 *
 *   sim_ipod init MOUNTPOINT   makes an empty iPod there (model MA450, with
 *                              the FirewireGuid a classic model needs)
 *   sim_ipod count MOUNTPOINT  prints "TRACKS PLAYLISTS FILES": the tracks
 *                              and ordinary playlists the database names, and
 *                              how many of those tracks have a file on the
 *                              iPod that is not empty (gnupod counts a
 *                              track's size without its tags, so the size
 *                              is not compared; the scripts compare bytes)
 *   sim_ipod replay MOUNTPOINT NAME
 *                              libgpod alone doing what a second import of
 *                              every track must: parses the database, adds
 *                              a playlist NAME of all the tracks of the master
 *                              playlist in its order, writes it, frees it
 */
#include <gpod/itdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int simInit(const char *mountpoint)
{
	GError *error = NULL;
	if (!itdb_init_ipod(mountpoint, "MA450", "bench", &error)) {
		fprintf(stderr, "sim_ipod: %s: %s\n", mountpoint, error ? error->message : "init failed");
		return 1;
	}
	char path[4096];
	snprintf(path, sizeof path, "%s/iPod_Control/Device/SysInfo", mountpoint);
	FILE *sysinfo = fopen(path, "a");
	if (!sysinfo || fputs("FirewireGuid: 0x000A270013AB5FD3\n", sysinfo) < 0 || fclose(sysinfo) != 0) {
		perror(path);
		return 1;
	}
	return 0;
}

static int simCount(const char *mountpoint)
{
	GError *error = NULL;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint, &error);
	if (!itdb) {
		fprintf(stderr, "sim_ipod: %s: %s\n", mountpoint, error ? error->message : "parse failed");
		return 1;
	}
	unsigned tracks = 0, playlists = 0, files = 0;
	for (GList *t = itdb->tracks; t; t = t->next) {
		Itdb_Track *track = t->data;
		tracks++;
		gchar *file = itdb_filename_on_ipod(track);
		struct stat st;
		if (file && stat(file, &st) == 0 && st.st_size > 0)
			files++;
		g_free(file);
	}
	for (GList *p = itdb->playlists; p; p = p->next)
		if (!itdb_playlist_is_mpl(p->data) && !itdb_playlist_is_podcasts(p->data))
			playlists++;
	printf("%u %u %u\n", tracks, playlists, files);
	itdb_free(itdb);
	return 0;
}

static int simReplay(const char *mountpoint, const char *name)
{
	GError *error = NULL;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint, &error);
	if (!itdb) {
		fprintf(stderr, "sim_ipod: %s: %s\n", mountpoint, error ? error->message : "parse failed");
		return 1;
	}
	Itdb_Playlist *playlist = itdb_playlist_new(name, FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	/* built in reverse and turned once: appending walks the whole list */
	GList *members = NULL;
	for (GList *t = itdb_playlist_mpl(itdb)->members; t; t = t->next)
		members = g_list_prepend(members, t->data);
	playlist->members = g_list_reverse(members);
	int status = 0;
	if (!itdb_write(itdb, &error)) {
		fprintf(stderr, "sim_ipod: %s: %s\n", mountpoint, error ? error->message : "write failed");
		status = 1;
	}
	itdb_free(itdb);
	return status;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "init") == 0)
		return simInit(argv[2]);
	if (argc == 3 && strcmp(argv[1], "count") == 0)
		return simCount(argv[2]);
	if (argc == 4 && strcmp(argv[1], "replay") == 0)
		return simReplay(argv[2], argv[3]);
	fputs("usage: sim_ipod init|count MOUNTPOINT, sim_ipod replay MOUNTPOINT NAME\n", stderr);
	return 2;
}
