/*
 * findNewestEntry over real folders: the platform decides the order of the
 * entries, so a tie is checked against the order the platform lists.
 */
#include "expected_codes.h"
#include "target/target_resolution.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

// Returns the matching names in the platform's own order, with "." and ".." included where it
// lists them. A search that cannot be opened gives an empty list.
std::vector<std::string> listingOrder(const std::string &pattern)
{
	std::vector<std::string> names;
	WIN32_FIND_DATAA data;
	HANDLE search = FindFirstFileA(pattern.c_str(), &data);
	if (search == INVALID_HANDLE_VALUE)
		return names;
	// FindFirstFileA has already filled in the first entry, so it is stored before the next is
	// asked for.
	do
		names.push_back(data.cFileName);
	while (FindNextFileA(search, &data));
	FindClose(search);
	return names;
}

std::string newestName(const std::string &pattern)
{
	NewestEntry newest;
	EXPECT_TRUE(findNewestEntry(pattern.c_str(), &newest)) << pattern;
	return newest.taken ? newest.data.cFileName : "<none>";
}

} // namespace

TEST(NewestEntry, LatestWinsAndTheFirstListedWinsATie)
{
	TestFolder folder;
	folder.file("Alpha", 5);
	folder.file("Bravo", 9);
	folder.file("Charlie", 9);
	folder.file("Delta", 7);
	std::string expected;
	for (const std::string &name : listingOrder(folder.path("*")))
		if (name == "Bravo" || name == "Charlie") {
			// Bravo and Charlie share the latest stamp, 9; whichever is listed first must win.
			expected = name;
			break;
		}
	EXPECT_EQ(newestName(folder.path("*")), expected);
}

TEST(NewestEntry, DotsNeverWinButDotNamesCompete)
{
	TestFolder folder;
	folder.folder("box", 1);
	folder.file("box/plain", 5);
	folder.file("box/.config", 8);
	/* The folder itself (".") and its parent ("..") are the newest of all. */
	folder.stamp("box", 100);
	folder.stamp("", 100);
	EXPECT_EQ(newestName(folder.path("box") + TestFolder::separator() + "*"), ".config");
}

TEST(NewestEntry, FoldersAndFilesCompeteAlike)
{
	TestFolder folder;
	folder.file("song.mp3", 5);
	folder.folder("Live", 6);
	folder.file("Live/inner", 1);
	// Creating the inner file changes the folder's own time, so the stamp is set again.
	folder.stamp("Live", 6);
	EXPECT_EQ(newestName(folder.path("*")), "Live");
}

TEST(NewestEntry, TheEntryThatOpensTheSearchCompetes)
{
	TestFolder folder;
	folder.file("Only", 5);
	// The pattern matches a single entry, which only the opening call can deliver.
	EXPECT_EQ(newestName(folder.path("Only")), "Only");
	folder.file("Other", 9);
	EXPECT_EQ(newestName(folder.path("O*")), "Other");
}

TEST(NewestEntry, EmptyFolderOpensWithNothingTaken)
{
	TestFolder folder;
	EXPECT_EQ(newestName(folder.path("*")), "<none>");
}

TEST(NewestEntry, FailedSearchLeavesTheCodeForTheCaller)
{
	TestFolder folder;
	NewestEntry newest;
	// A marker value, so that the code checked below must come from the failed search.
	SetLastError(0xdeadbeef);
	EXPECT_FALSE(findNewestEntry(folder.path("Absent").c_str(), &newest));
	EXPECT_EQ(GetLastError(), codeMissingFile);
	EXPECT_FALSE(newest.taken);
}
