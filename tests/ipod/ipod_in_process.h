/*
 * The server in this process, driven as the tool drives it, for tests that
 * swap the server's system calls or its device seam.
 */
#ifndef MEDIADROP_IPOD_IN_PROCESS_H
#define MEDIADROP_IPOD_IN_PROCESS_H

#include <string>

struct InProcessRun {
	std::string out, err; /* err without the run's summary line */
	std::string summary;
};

/*
 * One run on the iPod at ipod (empty: none named, the mount table
 * decides): a playlist of that name, path added to it, UpdateIPod,
 * everything released; what it wrote to standard output and standard
 * error. afterAdd, when given, is called between the add and UpdateIPod.
 */
InProcessRun addInProcess(const std::string &ipod, const std::string &path,
			  const std::u16string &playlist, void (*afterAdd)(void) = nullptr);

#endif
