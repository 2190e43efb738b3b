/*
 * The media workers from the pool's side: a file's tags and cover come
 * back from a confined worker; a worker that crashes, is stopped by its
 * filter, runs out of time or memory costs that one job, said in one
 * line, and the next job gets a new worker; a bad cover comes back as no
 * cover, never as its bytes.
 */
#include "ipod_fixture.h"
#include "ipod_in_process.h"

#include "ipod/ipod_media_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

/* A file opened as the import opens one, and its size. */
struct Opened {
	int fd = -1;
	uint64_t size = 0;
	explicit Opened(const std::string &path)
	{
		fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		struct stat st;
		if (fd >= 0 && fstat(fd, &st) == 0)
			size = (uint64_t)st.st_size;
	}
	~Opened()
	{
		if (fd >= 0)
			close(fd);
	}
};

class IpodMediaWorker : public ::testing::Test {
protected:
	ScratchFolder scratch;
	IpodWorkerPool *pool = nullptr;
	IpodWorkerLimits limits = ipodWorkerLimits;

	void SetUp() override { pool = ipodStartWorkerPool(2); }
	void TearDown() override
	{
		ipodStopWorkerPool(pool);
		ipodWorkerSeam = IpodWorkerSeam();
		ipodWorkerLimits = limits;
	}

	/* The tags of the mp3 at path through a worker, or why not. */
	std::string titleOf(const std::string &path, IpodTags *tags = nullptr)
	{
		Opened file(path);
		IpodTags read;
		std::string whyNot;
		if (!ipodWorkerReadTags(pool, file.fd, path.c_str(), file.size, &read, &whyNot))
			return "not read: " + whyNot;
		if (tags)
			*tags = read;
		return read.title;
	}

	std::string coverOf(const std::string &image, std::string *whyNot)
	{
		std::string path = scratch.path("cover.img");
		writeFile(path, image);
		Opened file(path);
		std::shared_ptr<const IpodCover> cover = ipodWorkerCover(pool, file.fd, file.size, whyNot);
		return cover ? std::to_string(cover->width) + " x " + std::to_string(cover->height) : "none";
	}
};

TEST_F(IpodMediaWorker, TagsAndCoverComeBackFromAWorker)
{
	Mp3Tags tags;
	tags.title = "From the worker";
	tags.artist = "Someone";
	std::string path = scratch.path("song.mp3");
	makeMp3(path, 5, tags);
	IpodTags read;
	EXPECT_EQ(titleOf(path, &read), "From the worker");
	EXPECT_EQ(read.artist, "Someone");
	EXPECT_STREQ(read.filetype, "MPEG audio file");
	EXPECT_GT(read.lengthMs, 0);
	/* the same worker again, and a second one beside it */
	EXPECT_EQ(titleOf(path), "From the worker");

	std::string whyNot;
	EXPECT_EQ(coverOf(makeImage("jpeg", 640, 480), &whyNot), "320 x 240") << whyNot;
	EXPECT_EQ(coverOf(makeImage("png", 100, 200), &whyNot), "100 x 200") << whyNot;
}

TEST_F(IpodMediaWorker, BadCoverIsNoCover)
{
	std::string jpeg = makeImage("jpeg", 600, 600);
	struct Case {
		const char *what;
		std::string image;
		const char *why;
	} cases[] = {
		{"not an image", std::string(300, 'x'), "not a JPEG or PNG image"},
		{"JPEG's first bytes, then none of it", "\xFF\xD8\xFF" + std::string(300, 'x'),
		 "cannot be decoded"},
		{"30,000 x 30,000 pixels declared in 200 bytes", declaredPng(30000, 30000),
		 "declares 30000 x 30000 pixels"},
		{"a JPEG cut short", jpeg.substr(0, jpeg.size() / 3), "cannot be decoded"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string whyNot;
		EXPECT_EQ(coverOf(c.image, &whyNot), "none");
		EXPECT_NE(whyNot.find(c.why), std::string::npos) << whyNot;
	}
	/* the worker that refused them answers the next one */
	std::string whyNot;
	EXPECT_EQ(coverOf(makeImage("png", 32, 32), &whyNot), "32 x 32") << whyNot;
}

TEST_F(IpodMediaWorker, AMisbehavingWorkerCostsItsFileAlone)
{
	std::string bad = scratch.path("bad.mp3"), good = scratch.path("good.mp3");
	Mp3Tags tags;
	tags.title = "Good";
	makeMp3(bad, 1);
	makeMp3(good, 2, tags);
	std::string outside = scratch.path("outside.txt");
	writeFile(outside, "not the worker's");
	/* a descriptor of this process, open across the start of every worker, above a worker's own */
	int opened = open(outside.c_str(), O_WRONLY | O_APPEND);
	ASSERT_GE(opened, 0);
	int notGiven = fcntl(opened, F_DUPFD, 100);
	close(opened);
	ASSERT_GE(notGiven, 100);
	ipodWorkerLimits.seconds = 2;
	ipodWorkerLimits.memoryBytes = 256 << 20;
	struct Case {
		IpodWorkerFault fault;
		const char *ends; /* a pattern */
	} cases[] = {
		{ipodFaultCrash, "the tag reader (crashed \\(signal 11\\)|ended unexpectedly \\(exit status (1|66)\\))"},
		{ipodFaultOpen, "the tag reader was stopped by its filter: it called openat|open\\(\\) failed: Permission denied"},
		{ipodFaultSocket, "the tag reader was stopped by its filter: it called socket"},
		{ipodFaultExec, "the tag reader was stopped by its filter: it called execve|execve\\(\\) failed: Operation not permitted"},
		{ipodFaultForever, "the tag reader took longer than 2 s, the most a file of its size may take"},
		{ipodFaultAllocate, "the tag reader ran out of the memory it may use \\(256 MiB\\)"},
		{ipodFaultWrite, "write\\(\\) failed: Bad file descriptor"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ends);
		ipodWorkerSeam.name = "bad.mp3";
		ipodWorkerSeam.fault = c.fault;
		ipodWorkerSeam.descriptor = notGiven;
		std::string ended = titleOf(bad);
		EXPECT_TRUE(std::regex_match(ended, std::regex("not read: (" + std::string(c.ends) + ")")))
			<< ended;
		EXPECT_EQ(titleOf(good), "Good");
	}
	close(notGiven);
	EXPECT_EQ(readFile(outside), "not the worker's");
	EXPECT_EQ(filesBelow(scratch.path()).size(), 3u);
}

/*
 * Workers forked ahead of the first job, by a copy of this process while
 * this one goes on: one that crashes on its file is seen to end by its
 * signal, as one started here is, and the next file gets the next worker.
 */
TEST_F(IpodMediaWorker, AWorkerForkedAheadThatCrashesCostsItsFileAlone)
{
	std::string bad = scratch.path("bad.mp3"), good = scratch.path("good.mp3");
	Mp3Tags tags;
	tags.title = "Good";
	makeMp3(bad, 1);
	makeMp3(good, 2, tags);
	/* two that may convert, as the fixture's pool takes: the first for the bad file, the second for the rest */
	ipodForkMediaWorkers(2, true);
	ipodWorkerSeam.name = "bad.mp3";
	ipodWorkerSeam.fault = ipodFaultCrash;
	std::string ended = titleOf(bad);
	EXPECT_TRUE(std::regex_match(
		ended, std::regex("not read: the tag reader (crashed \\(signal 11\\)|ended unexpectedly "
				  "\\(exit status (1|66)\\))")))
		<< ended;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(titleOf(good), "Good");
}

/* A WAV of 24 bits at 96 kHz, beyond what an iPod plays: converted on its way. */
static std::string wavBeyondIpod()
{
	auto little = [](std::string *bytes, uint32_t value, int width) {
		for (int b = 0; b < width; b++)
			*bytes += (char)(value >> (8 * b));
	};
	std::string data;
	for (int i = 0; i < 9600 * 2; i++)
		little(&data, (uint32_t)(i * 40000), 3);
	std::string wav = "RIFF";
	little(&wav, (uint32_t)(36 + data.size()), 4);
	wav += "WAVEfmt ";
	little(&wav, 16, 4);
	little(&wav, 1, 2);
	little(&wav, 2, 2);
	little(&wav, 96000, 4);
	little(&wav, 96000 * 6, 4);
	little(&wav, 6, 2);
	little(&wav, 24, 2);
	wav += "data";
	little(&wav, (uint32_t)data.size(), 4);
	return wav + data;
}

/*
 * In an import, the file whose parser misbehaves is skipped with one line
 * that names it and what happened, is counted as skipped, and leaves no
 * file behind; the files beside it land.
 */
TEST(IpodMediaImport, AMisbehavingParserCostsItsFileAlone)
{
	/* under a sanitizer the runtime reports the crash and ends the worker: ASan with 1, TSan with 66 */
	const char *crashed = "crashed \\(signal 11\\)|ended unexpectedly \\(exit status (1|66)\\)";
	struct Case {
		const char *file;
		IpodWorkerJob job;
		IpodWorkerFault fault;
		std::string said; /* a pattern */
	} cases[] = {
		{"b.mp3", ipodJobTags, ipodFaultCrash, std::string("the tag reader (") + crashed + ")"},
		{"b.mp3", ipodJobTags, ipodFaultOpen,
		 "the tag reader was stopped by its filter: it called openat|open\\(\\) failed: Permission denied"},
		{"b.mp3", ipodJobTags, ipodFaultSocket, "the tag reader was stopped by its filter: it called socket"},
		{"b.mp3", ipodJobTags, ipodFaultForever,
		 "the tag reader took longer than 2 s, the most a file of its size may take"},
		{"b.mp3", ipodJobTags, ipodFaultAllocate, "the tag reader ran out of the memory it may use \\(256 MiB\\)"},
		{"b.wav", ipodJobConvert, ipodFaultCrash, std::string("the decoder (") + crashed + ")"},
		{"b.wav", ipodJobConvert, ipodFaultForever,
		 "the decoder took longer than 2 s, the most a file of its size may take"},
	};
	IpodWorkerLimits limits = ipodWorkerLimits;
	ipodWorkerLimits.seconds = 2;
	ipodWorkerLimits.memoryBytes = 256 << 20;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.said);
		ScratchFolder scratch;
		std::string ipod = scratch.path("ipod"), music = scratch.path("music"), tmp = scratch.path("tmp");
		mkdir(ipod.c_str(), 0755);
		mkdir(tmp.c_str(), 0755);
		makeIpod(ipod);
		Mp3Tags a, z;
		a.title = "a";
		z.title = "z";
		makeMp3(music + "/a.mp3", 1, a);
		makeMp3(music + "/z.mp3", 3, z);
		std::string bad = music + "/" + c.file;
		if (c.job == ipodJobConvert)
			writeFile(bad, wavBeyondIpod());
		else
			makeMp3(bad, 2);
		ipodWorkerSeam.name = c.file;
		ipodWorkerSeam.job = c.job;
		ipodWorkerSeam.fault = c.fault;
		/* where a conversion's temporary file would be */
		const char *savedTmp = getenv("TMPDIR");
		std::string keptTmp = savedTmp ? savedTmp : "";
		setenv("TMPDIR", tmp.c_str(), 1);
		InProcessRun run = addInProcess(ipod, music, u"music");
		if (savedTmp)
			setenv("TMPDIR", keptTmp.c_str(), 1);
		else
			unsetenv("TMPDIR");
		ipodWorkerSeam = IpodWorkerSeam();

		/* a sanitizer's report of the worker's crash comes on standard error too */
		std::vector<std::string> said;
		for (const std::string &line : lines(run.err))
			if (line.compare(0, 11, "mediadrop: ") == 0)
				said.push_back(line);
		ASSERT_EQ(said.size(), 1u) << run.err << run.summary;
		EXPECT_TRUE(std::regex_match(said[0], std::regex("mediadrop: skipped " + bad + ": (" + c.said + ")")))
			<< said[0];
		EXPECT_NE(run.summary.find("2 tracks added"), std::string::npos) << run.summary;
		EXPECT_NE(run.summary.find(", 1 skipped; first skipped: " + bad), std::string::npos) << run.summary;
		IpodState state;
		std::string error;
		ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
		ASSERT_EQ(state.playlists.size(), 1u);
		EXPECT_EQ(state.playlists[0].titles, (std::vector<std::string>{"a", "z"}));
		EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 2u);
		EXPECT_EQ(filesBelow(tmp).size(), 0u);
		/* no core file, no file of the worker's: the music folder holds what it held */
		EXPECT_EQ(filesBelow(music).size(), 3u);
	}
	ipodWorkerLimits = limits;
}
