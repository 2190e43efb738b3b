/*
 * A media library that records every call it receives, linked into test
 * binaries as the server CoCreateInstance reaches. Each call becomes one
 * line; the strings it was given are kept as they arrived.
 *
 * Set MEDIADROP_RECORDING_LOG to also append the lines to that file, and
 * MEDIADROP_RECORDING_FAULT to one of no-class, no-playlist,
 * refuse-user-playlist, add-file-fails to switch a fault on. With
 * MEDIADROP_RECORDING_STDOUT set, CreatePlaylist first records how many
 * bytes standard output (a file) holds by then.
 */
#ifndef MEDIADROP_RECORDING_SERVER_H
#define MEDIADROP_RECORDING_SERVER_H

#include <string>
#include <vector>

struct RecordingFaults {
	bool noClass;
	bool noPlaylist;
	bool refuseUserPlaylist;
	bool addFileFails;
};

struct Recording {
	std::vector<std::string> calls;
	std::vector<std::u16string> strings; /* as given to CreatePlaylist and AddFile */
	std::vector<unsigned> lengths;       /* SysStringLen of each */
	int liveObjects;
	RecordingFaults faults;
};

/* The server's record; reset() clears it and the faults. */
Recording &recording();
void resetRecording();

#endif
