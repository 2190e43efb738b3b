/*
 * The media workers from the pool's side: a file's tags and cover come
 * back from a confined worker; a worker that crashes, is stopped by its
 * filter, runs out of time or memory costs that one job, said in one
 * line, and the next job gets a new worker; a bad cover comes back as no
 * cover, never as its bytes.
 */
#include "ipod_fixture.h"

#include "ipod/ipod_media_worker.h"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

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

/* An image of GdkPixbuf's making, in a type it writes ("jpeg", "png"). */
static std::string makeImage(const char *type, int width, int height)
{
	GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
	gdk_pixbuf_fill(pixbuf, 0x3366ccff);
	gchar *bytes = nullptr;
	gsize length = 0;
	EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, type, nullptr, nullptr));
	std::string image(bytes, length);
	g_free(bytes);
	g_object_unref(pixbuf);
	return image;
}

static uint32_t crc32Of(const std::string &bytes)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (unsigned char byte : bytes) {
		crc ^= byte;
		for (int bit = 0; bit < 8; bit++)
			crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

static std::string bigEndian32(uint32_t value)
{
	return {(char)(value >> 24), (char)(value >> 16), (char)(value >> 8), (char)value};
}

/* A PNG whose header declares width x height, in 200 bytes: no pixel data to speak of. */
static std::string declaredPng(uint32_t width, uint32_t height)
{
	std::string header = "IHDR" + bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\0\0\0", 5);
	std::string png = "\x89PNG\r\n\x1A\n" + bigEndian32(13) + header + bigEndian32(crc32Of(header));
	std::string data = "IDAT" + std::string(200 - png.size() - 12, '\0');
	png += bigEndian32((uint32_t)data.size() - 4) + data + bigEndian32(crc32Of(data));
	return png;
}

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
		{ipodFaultCrash, "the tag reader (crashed \\(signal 11\\)|ended unexpectedly \\(exit status 1\\))"},
		{ipodFaultOpen, "the tag reader was stopped by its filter: it called openat|open\\(\\) failed: Permission denied"},
		{ipodFaultSocket, "the tag reader was stopped by its filter: it called socket"},
		{ipodFaultExec, "the tag reader was stopped by its filter: it called execve"},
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
