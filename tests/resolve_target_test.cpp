/*
 * resolveTarget as a table: the argument and the newest entry's name in,
 * the target path and the playlist name out.
 */
#include "target/target_resolution.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>

namespace {

struct Resolution {
	TargetResolution result;
	std::string targetPath;
	std::string playlistName;
};

/* entry null: no entry other than "." and ".." was seen. */
Resolution resolve(const std::string &argument, const char *entry)
{
	static char targetPath[targetPathSize];
	memset(targetPath, 'Z', sizeof targetPath);
	memcpy(targetPath, argument.c_str(), argument.size() + 1);
	NewestEntry newest = {};
	if (entry) {
		newest.taken = true;
		strcpy(newest.data.cFileName, entry);
	}
	const char *playlistName = nullptr;
	Resolution r;
	r.result = resolveTarget(targetPath, argument.size(), &newest, &playlistName);
	r.targetPath = targetPath;
	if (r.result == targetResolved) {
		EXPECT_GE(playlistName, targetPath);
		EXPECT_LT(playlistName, targetPath + targetPathSize);
		r.playlistName = playlistName;
	}
	return r;
}

} // namespace

TEST(ResolveTarget, Table)
{
	struct {
		const char *argument;
		const char *entry;
		const char *targetPath;
		const char *playlistName;
	} cases[] = {
		/* the wildcard form: the '*' gives way to the newest entry */
		{"D:\\Downloads\\*", "Live", "D:\\Downloads\\Live", "Live"},
		{"D:/Music/*", "Bravo", "D:/Music/Bravo", "Bravo"},
		{"*", "Bravo", "Bravo", "Bravo"},
		{"\\*", "Bravo", "\\Bravo", "\\Bravo"}, /* index 0 never splits */
		{"/*", "home", "/home", "/home"},
		{"~/Downloads/*", ".config", "~/Downloads/.config", ".config"},
		/* no '*': the path stays, the name is behind the last separator */
		{"D:\\Music\\Live", "Live", "D:\\Music\\Live", "Live"},
		{"D:/Music/Live", "Live", "D:/Music/Live", "Live"},
		{"Live", "Live", "Live", "Live"},
		{"D:Live", "D:Live", "D:Live", "D:Live"},
		{"\\Live", "Live", "\\Live", "\\Live"},
		{"D:\\Music\\Live?", "Live1", "D:\\Music\\Live?", "Live?"},
		{".", nullptr, ".", "."},
		/* trailing separators would leave the playlist without a name */
		{"~/Music/Live/", "Live", "~/Music/Live", "Live"},
		{"/home/u/Live//", "Live", "/home/u/Live", "Live"},
		{"D:\\Music\\Live\\", "Live", "D:\\Music\\Live", "Live"},
		{"/", "/", "/", "/"},
		{"//", "/", "/", "/"},
		/* '*' outside the wildcard form: the last component is replaced */
		{"D:\\Music\\*.mp3", "Song.mp3", "D:\\Music\\Song.mp3", "Song.mp3"},
		{"D:\\Music\\Li*", "Live", "D:\\Music\\Live", "Live"},
		{"D:*", "Song", "D:Song", "Song"},
		{"\\*.mp3", "Song.mp3", "\\Song.mp3", "Song.mp3"},
		{"Li*", "Live", "Live", "Live"},
		{"music/*.m?a", "Track.m4a", "music/Track.m4a", "Track.m4a"},
	};
	for (const auto &c : cases) {
		Resolution r = resolve(c.argument, c.entry);
		EXPECT_EQ(r.result, targetResolved) << c.argument;
		EXPECT_EQ(r.targetPath, c.targetPath) << c.argument;
		EXPECT_EQ(r.playlistName, c.playlistName) << c.argument;
	}
}

TEST(ResolveTarget, StarWithoutEntryIsReported)
{
	EXPECT_EQ(resolve("D:\\Music\\*", nullptr).result, targetNoEntry);
	EXPECT_EQ(resolve("*", nullptr).result, targetNoEntry);
	EXPECT_EQ(resolve("D:\\Music\\*.mp3", nullptr).result, targetNoEntry);
}

TEST(ResolveTarget, RewriteThatWouldNotFitLeavesThePathAlone)
{
	std::string name(40, 'n');
	/* folder + separator + name must leave room for the terminator */
	std::string fits = std::string(targetPathSize - 1 - name.size(), 'f') + "*";
	fits[fits.size() - 2] = '/';
	Resolution r = resolve(fits, name.c_str());
	EXPECT_EQ(r.result, targetResolved);
	EXPECT_EQ(r.targetPath.size(), (size_t)targetPathSize - 1);
	EXPECT_EQ(r.playlistName, name);

	std::string over = "f" + fits;
	r = resolve(over, name.c_str());
	EXPECT_EQ(r.result, targetTooLong);
	EXPECT_EQ(r.targetPath, over);

	std::string pattern = std::string(1000, 'p') + "/x*.mp3";
	r = resolve(pattern, (name + ".mp3").c_str());
	EXPECT_EQ(r.result, targetTooLong);
	EXPECT_EQ(r.targetPath, pattern);
}
