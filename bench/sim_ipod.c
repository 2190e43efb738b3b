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

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "init") == 0)
		return simInit(argv[2]);
	if (argc == 3 && strcmp(argv[1], "count") == 0)
		return simCount(argv[2]);
	fputs("usage: sim_ipod init|count MOUNTPOINT\n", stderr);
	return 2;
}
