/*
 * simulated_ipod init MOUNTPOINT   makes an empty simulated iPod (model MA450)
 * simulated_ipod show MOUNTPOINT   prints its playlists and tracks
 */
#include <gpod/itdb.h>

#include <stdio.h>
#include <string.h>

static int simulatedInit(const char *mountpoint)
{
	GError *error = nullptr;
	if (!itdb_init_ipod(mountpoint, "MA450", "mediadrop demo", &error)) {
		fprintf(stderr, "simulated_ipod: cannot make an iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
		return 1;
	}
	/* classic models need the FireWire id, as a real iPod gives it */
	gchar *sysinfo = g_build_filename(mountpoint, "iPod_Control", "Device", "SysInfo", nullptr);
	FILE *file = fopen(sysinfo, "a");
	bool written = file && fputs("FirewireGuid: 0x000A27001C2E5AD1\n", file) >= 0;
	if (file && fclose(file) != 0)
		written = false;
	if (!written)
		fprintf(stderr, "simulated_ipod: cannot write %s\n", sysinfo);
	g_free(sysinfo);
	return written ? 0 : 1;
}

static const char *simulatedText(const gchar *text)
{
	return text ? text : "";
}

static int simulatedShow(const char *mountpoint)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint, &error);
	if (!itdb) {
		fprintf(stderr, "simulated_ipod: cannot read the iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
		return 1;
	}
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

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "init") == 0)
		return simulatedInit(argv[2]);
	if (argc == 3 && strcmp(argv[1], "show") == 0)
		return simulatedShow(argv[2]);
	fprintf(stderr, "usage: simulated_ipod init|show MOUNTPOINT\n");
	return 2;
}
