/*
 * What the iPod tests share: a temporary folder, a simulated iPod made by
 * libgpod, tagged media made with lame, runs of the built mediadrop, and
 * the iPod's state read back with libgpod.
 */
#ifndef MEDIADROP_IPOD_FIXTURE_H
#define MEDIADROP_IPOD_FIXTURE_H

#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

#include <gpod/itdb.h>

/* Removes path and everything below it, following no link; true when it is gone. */
bool removeTree(const std::string &path);

/* A fresh folder under the temporary folder, removed with everything in it. */
class ScratchFolder {
public:
	ScratchFolder();
	~ScratchFolder();
	ScratchFolder(const ScratchFolder &) = delete;
	ScratchFolder &operator=(const ScratchFolder &) = delete;
	std::string path(const std::string &relative = "") const;

private:
	std::string root;
};

/*
 * The folder a test's simulated iPod lives in. By default an ordinary
 * folder; with MEDIADROP_TEST_FILESYSTEM=fat a FAT32 file system, as on an
 * iPod formatted on Windows: an image beside the folder (sparse, made with
 * mkfs.vfat) mounted there through FUSE with fusefat, in a mount namespace
 * of this test process's own so that no other process sees it. The object
 * unmounts it when it goes, also when the test failed, and fails the test
 * when fsck.vfat then finds the image damaged. Declare it after the
 * ScratchFolder that holds it.
 */
class IpodVolume {
public:
	explicit IpodVolume(const std::string &where);
	~IpodVolume();
	IpodVolume(const IpodVolume &) = delete;
	IpodVolume &operator=(const IpodVolume &) = delete;
	/*
	 * Makes the folder, on FAT when asked. False with *whyNot when this
	 * machine cannot (no FUSE, no fusefat, the mount refused), for the test
	 * to skip with; other faults fail the test.
	 */
	bool make(std::string *whyNot);
	const std::string &path() const { return folder; }
	/* Keeps what the folder holds now; restore() puts exactly that back. */
	bool save();
	bool restore();

private:
	bool mountImage(std::string *whyNot);
	bool unmountImage();
	std::string folder, image, saved;
	int daemon = -1; /* the fusefat process that serves the mount */
};

/* Whether MEDIADROP_TEST_FILESYSTEM asks for the iPods on FAT. */
bool ipodVolumesOnFat(void);

/* An empty iPod (model MA450) at mountpoint, which must exist. */
void makeIpod(const std::string &mountpoint);

struct Mp3Tags {
	std::string title, artist, album, genre, composer, comment;
	int year = 0;
	std::string track; /* "3/12" */
	std::string disc;  /* "1/2" */
};

/*
 * A short mp3 made with lame, its samples drawn from seed so that every seed
 * gives different bytes. Folders on the way are made. Without lame's Info
 * frame, which holds the frame count, a reader measures its length from its
 * first frame to its last.
 */
void makeMp3(const std::string &path, unsigned seed, const Mp3Tags &tags = Mp3Tags(),
	     double seconds = 0.5, bool infoFrame = true);

struct RunResult {
	int status = -1; /* the exit status, or -1 when it did not exit normally */
	std::string out, err;
	std::string summary; /* the summary line, taken out of err */
};

/*
 * Takes the run's summary line ("mediadrop: summary: ...") out of what it
 * said on standard error and gives it, without its newline; empty when
 * there is none. The test fails when there are several, or when it is not
 * the last line.
 */
std::string takeSummary(std::string *err);

/*
 * The session bus address the fixture's main sets for every test: a socket
 * that does not exist, so no run notifies the desktop of whoever runs the
 * tests.
 */
extern const char noBusAddress[];

/* How long a run may take before it is killed and the test fails. */
const int runTimeoutSeconds = 60;

/* Runs argv[0] with the extra variables set (NAME=value) and the ones named unset. */
RunResult runProgram(const std::vector<std::string> &argv,
		     const std::vector<std::string> &setVariables = {},
		     const std::vector<std::string> &unsetVariables = {});

/* Starts argv[0] with the variables set and its output thrown away; gives its id. */
int startProgram(const std::vector<std::string> &argv,
		 const std::vector<std::string> &setVariables = {});

/*
 * Runs body in a child process with a mount namespace of its own, so it can
 * mount file systems that no one else sees and that vanish with it. Gives
 * body's result, or -1 when this machine does not allow it.
 */
int runWithOwnMounts(int (*body)(const std::string &folder), const std::string &folder);

/*
 * Runs body(argument) in a child process, with its standard error caught,
 * and gives body's result as the status. For what a test must do in the
 * server's own process, such as swapping ipodSystem's calls, without
 * hanging the test if the server hangs.
 */
RunResult runInChild(int (*body)(const std::string &argument), const std::string &argument);

/* mediadrop with one argument, pointed at the iPod at mountpoint. */
RunResult runMediadrop(const std::string &argument, const std::string &mountpoint);

struct IpodTrack {
	std::string title, artist, album, genre, composer, comment, filetype;
	int year, trackNumber, trackCount, discNumber, discCount;
	int lengthMs, bitrate, samplerate;
	uint32_t size;
	std::string file; /* the full path of its file on the iPod */
};

/* not IpodPlaylist: the server's class of that name is linked into in-process tests */
struct PlaylistOnIpod {
	std::string name;
	std::vector<std::string> titles; /* in playlist order */
};

struct IpodState {
	std::vector<IpodTrack> tracks;
	std::vector<PlaylistOnIpod> playlists; /* the master playlist left out */
	int masterCount = 0;
};

/* Parses the database with libgpod; gives false and the reason when it does not parse. */
bool readIpod(const std::string &mountpoint, IpodState *state, std::string *error);
/* Calls check with the track of that title on the iPod, read with libgpod; fails the test when there is none. */
void withTrack(const std::string &mountpoint, const std::string &title,
	       const std::function<void(Itdb_iTunesDB *, Itdb_Track *)> &check);

/* An 8 by 8 PNG, red: a cover. */
extern const std::string redPng;
/* An image of GdkPixbuf's making, of the type it writes ("jpeg", "png"), in one colour. */
std::string makeImage(const char *type, int width, int height);
/* A PNG whose header declares width x height, in 200 bytes: no pixel data to speak of. */
std::string declaredPng(uint32_t width, uint32_t height);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
/*
 * The file at path, which exists, replaced by a new one that holds bytes.
 * What a test changes on an iPod: fusefat refuses to lengthen a file it
 * did not just create, and one it truncates keeps a cluster it freed.
 */
void replaceFile(const std::string &path, const std::string &bytes);
/* Every file below folder, recursively. */
std::vector<std::string> filesBelow(const std::string &folder);
/*
 * What a run may leave on the iPod at ipod, whose database reads as state:
 * each file below the Music folders named by a track, and beside the
 * database only what the server keeps there. when names the case.
 */
void expectNoFileLeft(const std::string &ipod, const IpodState &state, const std::string &when = "");
/* The lines of a text, without their newlines; a last one without a newline too. */
std::vector<std::string> lines(const std::string &text);

#endif
