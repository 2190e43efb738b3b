/*
 * Gapless data is given for an mp3 only when its Info frame, LAME's tag
 * and the frames all agree; each way of not agreeing gives nothing.
 */
#include "ipod_fixture.h"

#include "ipod/ipod_gapless.h"
#include "library/itunes_interfaces.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

static IpodGapless gaplessOf(const std::string &path)
{
	IpodGapless gapless;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0) << path;
	if (fd < 0)
		return gapless;
	struct stat st;
	EXPECT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(ipodReadGapless(fd, (uint64_t)st.st_size, &gapless), gapless.known);
	close(fd);
	return gapless;
}

/* Where LAME's tag starts: after the Info frame's flags, frame and byte counts, table and quality. */
static size_t lameTagAt(const std::string &bytes)
{
	return bytes.find("Info") + 120;
}

/* The length of the file's first frame, the Info frame: 128 kbit/s at 44.1 kHz, and its padding. */
static size_t infoFrameBytes(const std::string &bytes)
{
	return 417 + ((bytes[2] >> 1) & 1);
}

TEST(IpodGapless, LameFileGivesItsSampleCount)
{
	ScratchFolder scratch;
	std::string path = scratch.path("two seconds.mp3");
	makeMp3(path, 3, Mp3Tags(), 2.0);
	IpodGapless gapless = gaplessOf(path);
	ASSERT_TRUE(gapless.known);
	EXPECT_EQ(gapless.samples, 88200u);
	EXPECT_EQ(gapless.pregap, 576u + 529u);
	EXPECT_EQ((gapless.pregap + gapless.samples + gapless.postgap) % 1152, 0u);
	/* all but the last nine frames of 128 kbit/s, 417 or 418 bytes each */
	std::string bytes = readFile(path);
	EXPECT_NEAR((double)gapless.dataBytes, (double)bytes.size() - 9 * 417.96, 418.0);
}

struct GaplessCase {
	const char *name;
	std::function<void(std::string *bytes)> damage;
};

TEST(IpodGapless, DisagreementGivesNothing)
{
	ScratchFolder scratch;
	std::string good = scratch.path("good.mp3");
	makeMp3(good, 5, Mp3Tags(), 1.0);
	const std::string original = readFile(good);
	ASSERT_TRUE(gaplessOf(good).known) << "the undamaged file must have gapless data";
	const GaplessCase cases[] = {
		{"the delay changed under the tag's checksum",
		 [](std::string *b) { (*b)[lameTagAt(*b) + 21] ^= 0x10; }},
		{"the last frames cut off", [](std::string *b) { b->resize(b->size() - 1000); }},
		{"the last frame cut short", [](std::string *b) { b->resize(b->size() - 1); }},
		{"a frame in the middle broken",
		 [](std::string *b) { (*b)[b->find("\xFF\xFB", b->size() / 2) + 1] = 0; }},
		{"frames added after the count",
		 [](std::string *b) { b->append(b->substr(infoFrameBytes(*b))); }},
		{"no Info frame", [](std::string *b) { b->replace(b->find("Info"), 4, "Nope"); }},
		{"nothing but the Info frame", [](std::string *b) { b->resize(infoFrameBytes(*b)); }},
		{"empty", [](std::string *b) { b->clear(); }},
	};
	for (const GaplessCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::string bytes = original;
		c.damage(&bytes);
		std::string path = scratch.path(std::string(c.name) + ".mp3");
		writeFile(path, bytes);
		IpodGapless gapless = gaplessOf(path);
		EXPECT_FALSE(gapless.known);
		EXPECT_EQ(gapless.samples, 0u);
		EXPECT_EQ(gapless.dataBytes, 0u);
	}
	/* lame's -t leaves the Info frame out */
	std::string bare = scratch.path("bare.mp3");
	makeMp3(bare, 6, Mp3Tags(), 1.0, false);
	EXPECT_FALSE(gaplessOf(bare).known);
}
