/*
 * A big simulated iPod, and libgpod alone adding one album to it, for
 * bench/add-to-big-ipod. Built twice by the benchmark: as it is (libgpod
 * as any program uses it) and with BIG_IPOD_SERVER_WORKAROUNDS, linked
 * with the server's ipod/ipod_libgpod.cpp, whose ways around libgpod's
 * walks it then uses; the big iPod is made by the second.
 *
 *   big_ipod make MOUNTPOINT TRACKS ALBUM
 *        an empty iPod (the tests' simulated one), then TRACKS tracks with
 *        tags that look real, in albums of 8 to 16 tracks, a playlist for
 *        each album, and a file for each track. The files' sizes repeat;
 *        TRACKS / 2000 tracks (at least 2) take the size of each file of
 *        the folder ALBUM, with bytes of their own, so that the album's
 *        duplicate check has candidates to compare. Those files are
 *        written; the others are left sparse (their bytes are never read).
 *   big_ipod add MOUNTPOINT ALBUM NAME
 *        libgpod alone adding the folder's files: parses the database,
 *        copies each file with a track (its name for a title), a playlist
 *        NAME of them, writes the database.
 *   big_ipod shape MOUNTPOINT ROUNDS
 *        (the build with the server's files) the server's walk of the
 *        database's chunks, fed a MiB at a time as the server's read
 *        feeds it (the walk alone timed), against libgpod's parse of the
 *        same database, each ROUNDS times; prints the medians in ms and
 *        the walk's share.
 */
#include "../tests/ipod/simulated_ipod_make.h"

#ifdef BIG_IPOD_SERVER_WORKAROUNDS
#include "ipod/ipod_database_shape.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_report.h"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#ifdef BIG_IPOD_SERVER_WORKAROUNDS
/* The server's file names its folders with this; this program never prints through it. */
std::string ipodShownName(const std::string &name)
{
	return name;
}

/* What libgpod prints while the server's write holds its standard error, as it came. */
void ipodReportLibraryLine(const std::string &line)
{
	fprintf(stderr, "%s\n", line.c_str());
}
#endif

static const char *const bigWords[] = {
	"Blue",	  "Night",  "River", "Golden", "Summer", "Broken",  "Silent", "Electric",
	"Heart",  "Road",   "Fire",  "Rain",   "Midnight", "Light", "Shadow", "Ocean",
	"Glass",  "Winter", "Wild",  "City",   "Dream",  "Stone",   "Echo",   "Velvet",
	"Paper",  "Sky",    "Black", "Little", "Morning", "Highway", "Ghost",  "Sugar",
};
static const char *const bigGenres[] = {"Rock", "Pop", "Jazz", "Electronic", "Folk",
					"Hip-Hop", "Classical", "Blues", "Country", "Soul"};
static const size_t bigWordCount = sizeof bigWords / sizeof bigWords[0];

/* A small generator of its own: the same iPod from one run to the next. */
static uint64_t bigState = 0x9E3779B97F4A7C15ull;
static uint64_t bigRandom(void)
{
	bigState ^= bigState << 13;
	bigState ^= bigState >> 7;
	bigState ^= bigState << 17;
	return bigState;
}

static std::string bigPhrase(size_t words)
{
	std::string phrase;
	for (size_t i = 0; i < words; i++) {
		if (i)
			phrase += ' ';
		phrase += bigWords[bigRandom() % bigWordCount];
	}
	return phrase;
}

/* The regular files of a folder, in byte order of their names. */
static std::vector<std::string> bigFolderFiles(const char *folder)
{
	std::vector<std::string> files;
	DIR *dir = opendir(folder);
	if (!dir)
		return files;
	while (struct dirent *entry = readdir(dir)) {
		std::string path = std::string(folder) + "/" + entry->d_name;
		struct stat st;
		if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			files.push_back(path);
	}
	closedir(dir);
	std::sort(files.begin(), files.end());
	return files;
}

static bool bigWriteFile(const std::string &path, uint64_t size, bool written)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool done = true;
	if (written) {
		static uint64_t block[8192];
		for (uint64_t at = 0; done && at < size;) {
			for (uint64_t &word : block)
				word = bigRandom();
			size_t length = (size_t)std::min<uint64_t>(sizeof block, size - at);
			done = write(fd, block, length) == (ssize_t)length;
			at += length;
		}
	} else {
		done = ftruncate(fd, (off_t)size) == 0;
	}
	return close(fd) == 0 && done;
}

static Itdb_iTunesDB *bigParse(const char *mountpoint)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(mountpoint, &error);
	if (!itdb)
		fprintf(stderr, "big_ipod: cannot read the iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
	if (error)
		g_error_free(error);
	return itdb;
}

static bool bigWrite(Itdb_iTunesDB *itdb, const char *mountpoint)
{
	GError *error = nullptr;
#ifdef BIG_IPOD_SERVER_WORKAROUNDS
	bool written = ipodWriteItdb(itdb, mountpoint, nullptr, &error);
#else
	bool written = itdb_write(itdb, &error);
#endif
	if (!written)
		fprintf(stderr, "big_ipod: cannot write the iPod at %s: %s\n", mountpoint,
			error ? error->message : "no reason given");
	if (error)
		g_error_free(error);
	return written;
}

static int bigMake(const char *mountpoint, long count, const char *album)
{
	std::string reason;
	if (!simulatedIpodMake(mountpoint, "big iPod", &reason)) {
		fprintf(stderr, "big_ipod: cannot make an iPod at %s: %s\n", mountpoint, reason.c_str());
		return 1;
	}
	std::vector<uint64_t> albumSizes;
	for (const std::string &file : bigFolderFiles(album)) {
		struct stat st;
		if (stat(file.c_str(), &st) == 0)
			albumSizes.push_back((uint64_t)st.st_size);
	}
	if (albumSizes.empty()) {
		fprintf(stderr, "big_ipod: no files in %s\n", album);
		return 1;
	}
	std::unordered_set<uint64_t> taken(albumSizes.begin(), albumSizes.end());
	long colliding = std::max(2L, count / 2000);

	Itdb_iTunesDB *itdb = bigParse(mountpoint);
	if (!itdb)
		return 1;
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	int folders = itdb_musicdirs_number(itdb);
	/* lists built from the front and turned once: appends would walk them */
	GList *members = nullptr, *playlists = nullptr;
	long made = 0, albums = 0;
	while (made < count) {
		long length = std::min<long>(count - made, 8 + (long)(bigRandom() % 9));
		std::string artist = bigPhrase(1 + bigRandom() % 2);
		std::string albumTitle = bigPhrase(1 + bigRandom() % 3);
		const char *genre = bigGenres[bigRandom() % (sizeof bigGenres / sizeof bigGenres[0])];
		int year = 1960 + (int)(bigRandom() % 65);
		Itdb_Playlist *playlist = itdb_playlist_new(albumTitle.c_str(), FALSE);
		playlist->itdb = itdb;
		GList *albumMembers = nullptr;
		for (long i = 0; i < length; i++, made++) {
			/* the first tracks take the album's sizes, each size as often */
			uint64_t size;
			bool written = made < colliding * (long)albumSizes.size();
			if (written) {
				size = albumSizes[(size_t)made % albumSizes.size()];
			} else {
				/* sizes of about 3 to 10 MB in steps of 4 KiB: they repeat */
				do
					size = (uint64_t)(750 + bigRandom() % 1750) * 4096;
				while (taken.count(size));
			}
			char relative[64];
			g_snprintf(relative, sizeof relative, "/iPod_Control/Music/F%02d/big%07ld.mp3",
				   (int)(made % folders), made);
			if (!bigWriteFile(mountpoint + std::string(relative), size, written)) {
				fprintf(stderr, "big_ipod: cannot make %s%s\n", mountpoint, relative);
				return 1;
			}
			Itdb_Track *track = itdb_track_new();
			track->title = g_strdup(bigPhrase(1 + bigRandom() % 4).c_str());
			track->artist = g_strdup(artist.c_str());
			track->albumartist = g_strdup(artist.c_str());
			track->album = g_strdup(albumTitle.c_str());
			track->genre = g_strdup(genre);
			track->composer = g_strdup(bigPhrase(2).c_str());
			track->filetype = g_strdup("MPEG audio file");
			track->ipod_path = g_strdup(relative);
			itdb_filename_fs2ipod(track->ipod_path);
			track->size = (guint32)size;
			track->tracklen = (gint32)(size * 8 / 256); /* 256 kbit/s */
			track->bitrate = 256;
			track->samplerate = 44100;
			track->year = year;
			track->track_nr = (gint32)i + 1;
			track->tracks = (gint32)length;
			track->cd_nr = track->cds = 1;
			track->transferred = TRUE;
			track->mediatype = ITDB_MEDIATYPE_AUDIO;
			track->time_added = (time_t)(1500000000 + made * 600);
			/* unique without a walk of every track, as itdb_track_add's own draw is not */
			track->dbid = track->dbid2 = 0x1000000000000000ull + (guint64)made;
			/* at the front: at the end it walks the list */
			itdb_track_add(itdb, track, 0);
			members = g_list_prepend(members, track);
			albumMembers = g_list_prepend(albumMembers, track);
		}
		playlist->members = g_list_reverse(albumMembers);
		playlists = g_list_prepend(playlists, playlist);
		albums++;
	}
	itdb->tracks = g_list_reverse(itdb->tracks);
	master->members = g_list_concat(master->members, g_list_reverse(members));
	itdb->playlists = g_list_concat(itdb->playlists, g_list_reverse(playlists));
	bool written = bigWrite(itdb, mountpoint);
	itdb_free(itdb);
	if (written)
		printf("%ld tracks in %ld albums, %ld of each of the %zu sizes of %s\n", count, albums,
		       colliding, albumSizes.size(), album);
	return written ? 0 : 1;
}

static int bigAdd(const char *mountpoint, const char *album, const char *name)
{
	Itdb_iTunesDB *itdb = bigParse(mountpoint);
	if (!itdb)
		return 1;
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	Itdb_Playlist *playlist = itdb_playlist_new(name, FALSE);
	itdb_playlist_add(itdb, playlist, -1);
#ifdef BIG_IPOD_SERVER_WORKAROUNDS
	IpodNewTracks added = ipodNewTracks(itdb);
	IpodPlaylistEnd masterEnd = ipodPlaylistEnd(master);
	IpodPlaylistEnd playlistEnd = ipodPlaylistEnd(playlist);
#endif
	int status = 0;
	for (const std::string &file : bigFolderFiles(album)) {
		Itdb_Track *track = itdb_track_new();
		const char *slash = strrchr(file.c_str(), '/');
		track->title = g_strdup(slash ? slash + 1 : file.c_str());
		track->filetype = g_strdup("MPEG audio file");
		track->mediatype = ITDB_MEDIATYPE_AUDIO;
#ifdef BIG_IPOD_SERVER_WORKAROUNDS
		ipodAddNewTrack(&added, track);
		ipodAppendToPlaylist(&masterEnd, track);
		ipodAppendToPlaylist(&playlistEnd, track);
#else
		itdb_track_add(itdb, track, -1);
		itdb_playlist_add_track(master, track, -1);
		itdb_playlist_add_track(playlist, track, -1);
#endif
		GError *error = nullptr;
		if (!itdb_cp_track_to_ipod(track, file.c_str(), &error)) {
			fprintf(stderr, "big_ipod: cannot copy %s: %s\n", file.c_str(),
				error ? error->message : "no reason given");
			status = 1;
		}
		if (error)
			g_error_free(error);
	}
	if (status == 0 && !bigWrite(itdb, mountpoint))
		status = 1;
	itdb_free(itdb);
	return status;
}

#ifdef BIG_IPOD_SERVER_WORKAROUNDS
static double bigMedian(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? 0 : values[values.size() / 2];
}

static int bigShape(const char *mountpoint, int rounds)
{
	gchar *path = itdb_get_itunesdb_path(mountpoint);
	int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
	g_free(path);
	if (fd < 0) {
		fprintf(stderr, "big_ipod: cannot open the database of %s\n", mountpoint);
		return 1;
	}
	std::vector<char> buffer(1 << 20);
	std::vector<double> walks, parses;
	using Clock = std::chrono::steady_clock;
	int status = 0;
	for (int round = 0; round < rounds; round++) {
		/* as the server reads it: a MiB at a time, each walked while it is in the cache */
		double walked = 0;
		IpodShapeWalk walk;
		IpodDatabaseShape shape;
		ipodShapeBegin(&walk);
		ssize_t n;
		for (off_t at = 0; (n = pread(fd, buffer.data(), buffer.size(), at)) > 0; at += n) {
			Clock::time_point start = Clock::now();
			ipodShapeFeed(&walk, buffer.data(), (size_t)n);
			walked += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		}
		bool whole = ipodShapeEnd(&walk, &shape);
		walks.push_back(walked);
		Clock::time_point start = Clock::now();
		Itdb_iTunesDB *itdb = bigParse(mountpoint);
		parses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
		if (!whole || !itdb || shape.tracks != itdb_tracks_number(itdb)) {
			fprintf(stderr, "big_ipod: the walk and the parse disagree: %s\n", shape.fault.c_str());
			status = 1;
		}
		if (itdb)
			itdb_free(itdb);
	}
	close(fd);
	double walk = bigMedian(walks), parse = bigMedian(parses);
	printf("%.2f %.2f %.4f\n", walk, parse, walk / parse);
	return status;
}
#endif

int main(int argc, char **argv)
{
#ifdef BIG_IPOD_SERVER_WORKAROUNDS
	if (argc == 4 && strcmp(argv[1], "shape") == 0)
		return bigShape(argv[2], atoi(argv[3]));
#endif
	if (argc == 5 && strcmp(argv[1], "make") == 0)
		return bigMake(argv[2], atol(argv[3]), argv[4]);
	if (argc == 5 && strcmp(argv[1], "add") == 0)
		return bigAdd(argv[2], argv[3], argv[4]);
	fprintf(stderr, "usage: big_ipod make MOUNTPOINT TRACKS ALBUM, "
			"big_ipod add MOUNTPOINT ALBUM NAME\n");
	return 2;
}
