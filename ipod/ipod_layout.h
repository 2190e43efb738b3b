/*
 * The iPod's layout as the server uses it: the Music folders the tracks'
 * files are spread over, the path a track names, and what is ours beside
 * the database in iPod_Control/iTunes. For the committing thread.
 */
#ifndef MEDIADROP_IPOD_LAYOUT_H
#define MEDIADROP_IPOD_LAYOUT_H

#include <string>
#include <unordered_set>
#include <vector>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;
typedef struct _Itdb_Track Itdb_Track;
struct IpodJournal;

/* Ours in iPod_Control/iTunes, beside the database. */
extern const char ipodLockName[];      /* held by the run that has the iPod */
extern const char ipodReserveName[];   /* the room held for the database's write */
extern const char ipodJournalName[];   /* what a run put on the iPod that no database names yet */
extern const char ipodSourcesName[];   /* what each converted track was made from */
/* Written first as this prefix and the run's own suffix, then renamed. */
extern const char ipodSourcesPartPrefix[];
/* After the database's name: the one the last write replaced, which a user may rename back. */
extern const char ipodPreviousSuffix[];
/* The previous database's temporary file: this suffix, then the run's own. */
extern const char ipodPreviousPartSuffix[];
/* A suffix of a run's own for a temporary file: its process id and a random number. */
std::string ipodRunSuffix(void);

/* The Music folders the iPod spreads its files over, and the names in use there. */
struct IpodMusicFolders {
	struct Folder {
		std::string path;
		std::unordered_set<std::string> inUse; /* lower case */
	};
	bool looked = false;
	std::string mountpoint; /* what every copy is made beneath */
	std::string whyNone; /* when there are none */
	std::vector<Folder> folders;
	IpodJournal *journal = nullptr; /* where each copy is entered before it is made */
};
/* Lists the count Music folders of the iPod at mountpoint (F00 on) and the names in use there, once. */
void ipodFindMusicFolders(IpodMusicFolders *folders, const std::string &mountpoint, int count,
			  IpodJournal *journal);

/*
 * Whether the folders a run or libgpod writes in on the iPod at mountpoint
 * (iPod_Control and its iTunes, Music, Artwork and Device folders) are
 * reached through no symbolic link, and the Artwork folder, whose files
 * libgpod writes in place, holds none: false with *why naming the first
 * link. The files in them are each opened without following a link.
 */
bool ipodLayoutHasNoLink(const std::string &mountpoint, std::string *why);
/* The same for the count Music folders a copy may go into (F00 and on). */
bool ipodMusicFoldersHaveNoLink(const std::string &mountpoint, int count, std::string *why);
/* Path, below mountpoint, as a path relative to it; empty when it is not below it. */
std::string ipodBelowMountpoint(const std::string &mountpoint, const std::string &path);
/* The file a track names, below the mountpoint, lower case as the iPod compares names. */
std::string ipodTrackFile(const Itdb_Track *track);
/* Removes a regular file below the mountpoint, following no link; 0 or the errno. */
int ipodRemoveBelow(const std::string &mountpoint, const std::string &relative);
/* Removes the files directly in folder whose names begin with prefix, saying what it cannot remove. */
void ipodRemoveByPrefix(const std::string &folder, const std::string &prefix);

#endif
