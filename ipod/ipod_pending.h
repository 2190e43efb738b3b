/*
 * The pending library: adds made while no iPod was there, kept on this
 * computer until one is. It lives in $XDG_DATA_HOME/mediadrop (by default
 * ~/.local/share/mediadrop); each pending add is one folder in it, which a
 * user may list and remove by hand:
 *
 *   2026-12-18_23.35.00_Live_1a2b3c4d/
 *       add          what the add is (below)
 *       claim        once a run lands it: the iPod it is being landed on,
 *                    which alone takes it from then on (below)
 *       files/...    the files it holds, as they lay below the added path;
 *                    in an add of many files, below files/0 to files/N-1
 *                    instead, each file in the one its path's hash names,
 *                    so that their links are made and removed side by side
 *                    (links into one folder wait on one another)
 *
 * A file is held at no cost where the system allows: a hard link when it
 * is on the library's file system, else a clone of its blocks (FICLONE),
 * else by its path alone, with its size and time of last write, which it
 * must still have when the add lands.
 *
 * The file "add" is lines of text, each a key and tab-separated fields;
 * bytes below 0x20, DEL and the backslash are written as \t, \n, \\ or
 * \xHH, so that any name keeps to its line:
 *
 *   mediadrop pending add 1
 *   id          16 hex digits, the add's own; the playlist's id on the iPod
 *   made        when, in nanoseconds since the epoch
 *   playlist    the playlist's name
 *   root        the folder the files lie below (absolute)
 *   mountpoint  IPOD_MOUNTPOINT when the add was made: only that iPod takes it
 *   ipod        the iPod it is being landed on, as an earlier build claimed
 *               an add (read, never written)
 *   spread      N: the files are held below files/0 to files/N-1 (absent: 1)
 *   file        link|clone|path, size, time of last write (ns), whether a
 *               link to it was followed (0 or 1), its path below root
 *   end         the number of files
 *
 * The file "claim" is two lines, written through claim.part and a rename:
 *
 *   mediadrop pending claim 1
 *   ipod        16 hex digits, the iPod's library id
 *
 * A claim is a file of its own, not a line of "add": writing it is a new
 * name of a few bytes, where a new "add" renamed over the old one starts
 * the disk's write of the whole of it there and then (ext4 does so for
 * a file renamed over another).
 *
 * The library is outside input: a user may edit it, and it names paths
 * that are read. It is read only when it is the user's own and no one
 * else may write it, as ssh holds its keys; each "add" is bounded,
 * validated whole (its claim too), and one that is not is set aside as NAME.unreadable,
 * never applied in part and never removed. An add is made in a folder of
 * a hidden name and renamed into place whole; it goes by a rename to a
 * hidden name first. What a killed run leaves of either is removed by
 * the next one.
 *
 * No libgpod here: which iPod takes what, and when an add is done, is the
 * server's to say (ipod_land.cpp).
 */
#ifndef MEDIADROP_IPOD_PENDING_H
#define MEDIADROP_IPOD_PENDING_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

/* The library's folder, opened and found to be the user's own. */
struct IpodPendingLibrary {
	std::string folder;
	int fd = -1;
	int lockFd = -1; /* the claims' lock, open while a claim is made */
	bool locked = false; /* held by ipodPendingLock */
};

/*
 * Where the library is, by the XDG base directory rules; false with
 * *whyNot when there is no home to keep it in.
 */
bool ipodPendingFolder(std::string *folder, std::string *whyNot);

enum IpodPendingOpen {
	ipodPendingOpened,
	ipodPendingNone,    /* no library yet (when not asked to make one) */
	ipodPendingRefused, /* *whyNot: not the user's own, or it cannot be opened or made */
};
/*
 * Opens the library at folder, making it (mode 0700, with its parents)
 * when make is set. Refused when it is not a folder of the user's own
 * that no one else may write.
 */
IpodPendingOpen ipodPendingOpen(const std::string &folder, bool make, IpodPendingLibrary *library,
				std::string *whyNot);
void ipodPendingClose(IpodPendingLibrary *library);

enum IpodPendingHold { ipodHeldByLink, ipodHeldByClone, ipodHeldByPath };

struct IpodPendingFile {
	IpodPendingHold hold = ipodHeldByPath;
	uint64_t size = 0;
	int64_t modifiedNs = 0; /* the held file's time of last write */
	bool followed = false;  /* a link to it was followed when it was found */
	std::string relative;   /* below the add's root, and below files/ when held */
};

struct IpodPendingAdd {
	std::string entry; /* the folder's name in the library */
	uint64_t id = 0;
	int64_t madeNs = 0;
	std::string playlist, root, mountpoint;
	uint64_t ipod = 0;   /* 0: no iPod has taken it yet */
	unsigned spread = 1; /* the folders below files/ the held files are spread over */
	std::vector<IpodPendingFile> files;
};

/*
 * A file to keep: a path the walk found below root, with the walk's stat
 * of it; or, not looked at, only its type and its folder's device, and
 * then the link's stat, or one made when it is held otherwise, is taken.
 */
struct IpodPendingSource {
	std::string path;
	struct stat found;
	bool followed;
	bool looked = true;
};

/* What keeping an add did: how many files it holds each way, and the ones it could not keep. */
struct IpodPendingKept {
	size_t linked = 0, cloned = 0, byPath = 0;
	std::vector<std::pair<std::string, std::string>> skipped; /* path, why */
};

/*
 * Keeps an add of files below root in a new pending add, whole or not at
 * all: false with *whyNot (and nothing left behind) when the library
 * cannot take it. mountpoint: the iPod it is for, or empty for the first
 * one that comes.
 */
bool ipodPendingKeep(IpodPendingLibrary *library, const std::string &playlist,
		     const std::string &root, const std::string &mountpoint,
		     const std::vector<IpodPendingSource> &files, IpodPendingAdd *made,
		     IpodPendingKept *kept, std::string *whyNot);

/* A pending add that could not be read: its name, why, and what it was set aside as. */
struct IpodPendingProblem {
	std::string entry, reason;
	std::string setAsideAs; /* empty when it could not be renamed (reason says why) */
};

/*
 * The pending adds, oldest first. What a killed run left half made or
 * half removed goes first; an add that cannot be read is set aside and
 * entered in *problems.
 */
std::vector<IpodPendingAdd> ipodPendingList(IpodPendingLibrary *library,
					    std::vector<IpodPendingProblem> *problems);

/* Reads one pending add; false with *whyNot, *gone set when there is none of that name. */
bool ipodPendingRead(IpodPendingLibrary *library, const std::string &entry, IpodPendingAdd *add,
		     bool *gone, std::string *whyNot);

enum IpodPendingClaim {
	ipodPendingClaimed,   /* it is the iPod's to land, now for good */
	ipodPendingElsewhere, /* another iPod has taken it */
	ipodPendingGone,      /* landed or removed meanwhile */
	ipodPendingUnclaimed, /* *whyNot: it could not be read or written again */
};
/*
 * Takes the add for the iPod of that id, once and for all, under the
 * library's lock: from then on no other iPod takes it. *add is read anew.
 * The claim is on the disk once ipodPendingFlush has been, which must be
 * before any database names the add.
 */
IpodPendingClaim ipodPendingClaim(IpodPendingLibrary *library, IpodPendingAdd *add, uint64_t ipod,
				  std::string *whyNot);
/*
 * ipodPendingClaim for each of adds, under one hold of the lock, side by
 * side: (*claims)[i] and (*whyNot)[i] are adds[i]'s. Where the caller
 * holds the lock (ipodPendingLock) and listed the adds under it, they
 * are taken as listed, not read anew.
 */
void ipodPendingClaimAll(IpodPendingLibrary *library, const std::vector<IpodPendingAdd *> &adds,
			 uint64_t ipod, std::vector<IpodPendingClaim> *claims,
			 std::vector<std::string> *whyNot);
/*
 * The claims' lock, held until ipodPendingUnlock: no other run claims an
 * add meanwhile, so what is listed under it stays so. False with *whyNot.
 */
bool ipodPendingLock(IpodPendingLibrary *library, std::string *whyNot);
void ipodPendingUnlock(IpodPendingLibrary *library);
/*
 * The claims of these adds on the disk: each one's file "add" and its
 * folder flushed, side by side (a syncfs of the library's file system
 * begun after the claims does the same).
 */
bool ipodPendingFlush(IpodPendingLibrary *library, const std::vector<IpodPendingAdd> &adds,
		      std::string *whyNot);

/* Removes a landed add with every file it holds; false with *whyNot when something stays. */
bool ipodPendingRemove(IpodPendingLibrary *library, const IpodPendingAdd &add, std::string *whyNot);
/*
 * The same for several at once, their files removed side by side; (*whyNot)[i]
 * is empty for each add that went whole.
 */
void ipodPendingRemoveAll(IpodPendingLibrary *library, const std::vector<IpodPendingAdd> &adds,
			  std::vector<std::string> *whyNot);

/* The path a file of the add is read from when it lands. */
std::string ipodPendingFilePath(const IpodPendingLibrary &library, const IpodPendingAdd &add,
				const IpodPendingFile &file);
/* Where the file was when the add was made, for messages. */
std::string ipodPendingOriginalPath(const IpodPendingAdd &add, const IpodPendingFile &file);

/* A mountpoint as a pending add names it and compares it: no trailing separator. */
std::string ipodPendingMountpoint(const std::string &path);

/* The bounds of what an add may hold: its file "add" and its files. */
extern const off_t ipodPendingMostBytes;
extern const size_t ipodPendingMostFiles;
/*
 * How old what a killed run left half made must be before it is removed,
 * in seconds: a run that just made its folder may not hold it yet. Only
 * tests change it.
 */
extern time_t ipodPendingAbandonedSeconds;
/* Whether files are held by hard links where they can be; only tests turn it off. */
extern bool ipodPendingLinks;
/* From how many files an add is spread below files/0 to files/N-1; only tests change it. */
extern size_t ipodPendingSpreadFrom;

#endif
