/* The walk: the files a path names, in the order they are added, with why some are skipped. */
#ifndef MEDIADROP_IPOD_WALK_H
#define MEDIADROP_IPOD_WALK_H

#include <sys/stat.h>

#include <string>
#include <vector>

/* A file to consider, and why it is skipped when it is; said in its place in the order. */
struct IpodWalkEntry {
	std::string path;
	std::string skipped;
	bool followed = false; /* a link to it was followed: the argument, or a link in a folder */
	struct stat found {};  /* the walk's stat of it */
	/* false: found holds only its type and its folder's device (ipodWalkTypesListed) */
	bool looked = true;
	/* held by a pending add: found's size and time of last write are what it must still have */
	bool kept = false;
	std::string shown{}; /* the name it is said by, when not path: where a held file was */
};
/*
 * What the walk looks at: a stat of each file, or, of a file its folder
 * lists as a regular file, that alone, for a caller that looks at each
 * file itself (the keeping of an add, which links it first).
 */
enum IpodWalkLook { ipodWalkStatEach, ipodWalkTypesListed };
/*
 * The files path names, in the order they are added: path itself, or
 * every file below the folder, in byte order of the names, links to
 * folders not followed.
 */
std::vector<IpodWalkEntry> ipodWalk(const std::string &path, IpodWalkLook look = ipodWalkStatEach);

#endif
