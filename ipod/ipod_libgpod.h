/*
 * libgpod: the calls of the server that rely on libgpod's insides, each
 * audited in ipod_libgpod.cpp. For the committing thread, the only one
 * that calls libgpod.
 */
#ifndef MEDIADROP_IPOD_LIBGPOD_H
#define MEDIADROP_IPOD_LIBGPOD_H

#include "ipod/ipod_layout.h"

#include "ipod/ipod_itdb.h"
#include <stdint.h>

#include <string>
#include <unordered_set>
#include <vector>

/*
 * Asked just before libgpod puts the new database in place at path, after
 * every flush of the write: false keeps the database there is, and the
 * write fails with refused set. replace, unless null, then puts libgpod's
 * finished file from in place of to in the rename's stead (0, or -1 with
 * errno, as rename gives).
 */
struct IpodReplaceCheck {
	std::string path;
	bool (*mayReplace)(void *context);
	void *context;
	bool refused = false;
	int (*replace)(void *context, const char *from, const char *to) = nullptr;
	/*
	 * Unless null, asked once, when libgpod hands over the finished
	 * database for path and before any of its bytes are written: false
	 * fails the write there, with stopped set, the database there is
	 * kept. What the write waits for goes here (copies still under way).
	 */
	bool (*beforeBytes)(void *context) = nullptr;
	bool stopped = false;
	/* Unless null, called once, when libgpod has put its file at writtenPath in place (the covers'). */
	std::string writtenPath;
	void (*written)(void *context) = nullptr;
};
/*
 * The database's bytes, read already (g_malloc'd, a nul after them): while
 * served, the next read libgpod makes of path (itdb_parse's) takes them
 * instead of reading the file again, and they are its to free. Served for
 * the calling thread only; null ends it.
 */
struct IpodDatabaseBytes {
	char *data = nullptr;
	size_t size = 0;
};
void ipodServeDatabaseBytes(const std::string *path, IpodDatabaseBytes *bytes);
/*
 * itdb_write, with the track list in the order that is quickest for it,
 * its sync() calls flushing the iPod's file system alone, and, unless
 * check is null, the database put in place only if check allows.
 */
bool ipodWriteItdb(Itdb_iTunesDB *itdb, const std::string &mountpoint, IpodReplaceCheck *check,
		   GError **error);
/*
 * What itdb_cp_finalize records of a copy at destination, of size bytes,
 * made before its bytes are across, so that the database can be built
 * while they go: false when destination is not below the track's
 * mountpoint.
 */
bool ipodRecordCopyAhead(Itdb_Track *track, const std::string &destination, uint64_t size);
/*
 * Where itdb_write writes the covers before the database (the device
 * shows artwork): the ArtworkDB its last file, else empty.
 */
std::string ipodArtworkWrittenFirst(Itdb_iTunesDB *itdb);
/* itdb_track_add of new tracks, without its walks of the track list. */
struct IpodNewTracks {
	Itdb_iTunesDB *itdb;
	std::unordered_set<uint64_t> dbids; /* in use */
};
IpodNewTracks ipodNewTracks(Itdb_iTunesDB *itdb);
void ipodAddNewTrack(IpodNewTracks *tracks, Itdb_Track *track);
/* itdb_playlist_add_track at the end, from the last node instead of the head. */
struct IpodPlaylistEnd {
	Itdb_Playlist *playlist;
	GList *last;
};
IpodPlaylistEnd ipodPlaylistEnd(Itdb_Playlist *playlist);
void ipodAppendToPlaylist(IpodPlaylistEnd *end, Itdb_Track *track);
/*
 * The names a copy of source may take, as libgpod picks them: one folder
 * of folders (which holds at least one), then libgpodNNNNNN and the
 * source's extension, from a random number up. ipodNextCopyName gives the
 * next full path not in use and marks it in use; false when none is left
 * to try.
 */
struct IpodCopyNames {
	IpodMusicFolders::Folder *folder;
	int32_t number;
	int left;
	std::string suffix;
};
IpodCopyNames ipodCopyNames(IpodMusicFolders *folders, const char *source);
bool ipodNextCopyName(IpodCopyNames *names, std::string *path);

/*
 * How many Music folders (F00, F01...) libgpod takes the iPod at
 * mountpoint to have: what itdb_musicdirs_number gives for a database
 * parsed there, known without one.
 */
int ipodMusicFolderCount(const std::string &mountpoint);

/*
 * The folders from the mountpoint to the Music folder (iPod_Control, Music
 * on an iPod), as libgpod finds them; false when there is no control folder.
 */
bool ipodMusicPrefix(const std::string &mountpoint, std::vector<std::string> *prefix);
/*
 * Whether the folder holds one of the control folders libgpod looks for:
 * where it holds none, libgpod finds no iPod there. Needs no libgpod.
 */
bool ipodMayHoldControlFolder(const std::string &mountpoint);
/*
 * Whether an iPod path (':iPod_Control:Music:F00:name.mp3') names a file
 * directly in a Music folder, leading nowhere else however libgpod resolves it.
 */
bool ipodInsideMusic(const char *ipodPath, const std::vector<std::string> &prefix);
/* The temporary files a write of libgpod's makes in folder, by name. */
std::vector<std::string> ipodLibgpodTemporaries(const std::string &folder);
/* Whether name has the form of a temporary file libgpod writes base through. */
bool ipodIsLibgpodTemporaryOf(const std::string &name, const std::string &base);

/*
 * libgpod prints on standard output, which is the tool's, and on standard
 * error: its writer of the sqlite databases (nano 5th generation on) its
 * progress, its parse what it finds odd about a signature. During the
 * parse and the write, standard output goes nowhere and standard error is
 * held; the restore says what was said, but that progress, as the
 * server's own lines.
 */
struct IpodQuietOutput {
	int out = -1, err = -1; /* the outputs as they were */
	int capture = -1;       /* what standard error got meanwhile */
};
void ipodQuietLibgpod(IpodQuietOutput *quiet);
void ipodRestoreLibgpod(IpodQuietOutput *quiet);

/* libgpod's model of the iPod whose serial number (or its last digits) that is, or null. */
const Itdb_IpodInfo *ipodModelFromSerial(const char *serial);

#endif
