/*
 * Conformance of the file search the tool relies on, written only against
 * the Win32 names: it checks our POSIX layer natively and the real
 * FindFirstFileA under Wine. Every call is made after SetLastError(0xdeadbeef)
 * and both its result and the last error are checked.
 */
#include "expected_codes.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <string.h>

namespace {

// Tests that need entries build them in their own TestFolder and search it by full path. Most go
// through two helpers: searchAll runs a search to its end and returns the names, while
// expectFailure demands that the search does not open. The others call the functions directly to
// look at records, handles and time comparison. Codes that depend on the platform come from
// expected_codes.h, so the assertions stay the same on both.
const DWORD untouched = 0xdeadbeef;

/* Every name a search yields, with how often it came. */
std::map<std::string, int> searchAll(const std::string &pattern)
{
	// Counting makes an entry listed twice show up as 2, which a set would hide; the map also
	// makes the comparison independent of listing order.
	std::map<std::string, int> seen;
	WIN32_FIND_DATAA data;
	SetLastError(untouched);
	HANDLE search = FindFirstFileA(pattern.c_str(), &data);
	EXPECT_NE(search, INVALID_HANDLE_VALUE) << pattern << " error " << GetLastError();
	// EXPECT_NE does not stop the function, so this return keeps the loop from reading a record
	// that was never filled.
	if (search == INVALID_HANDLE_VALUE)
		return seen;
	do
		seen[data.cFileName]++;
	while (FindNextFileA(search, &data));
	// Checked before SetLastError and FindClose, either of which could replace the code that ended
	// the listing.
	EXPECT_EQ(GetLastError(), codeNoMoreFiles);
	SetLastError(untouched);
	EXPECT_TRUE(FindClose(search));
	return seen;
}

void expectFailure(const std::string &path, DWORD code)
{
	WIN32_FIND_DATAA data;
	// Without this marker, a code left by an earlier call could pass for the one expected here.
	SetLastError(untouched);
	HANDLE search = FindFirstFileA(path.c_str(), &data);
	EXPECT_EQ(search, INVALID_HANDLE_VALUE) << path;
	EXPECT_EQ(GetLastError(), code) << path;
	// Reached only when the expectation above has failed; it keeps the unexpected search from
	// staying open.
	if (search != INVALID_HANDLE_VALUE)
		FindClose(search);
}

std::string star(const TestFolder &folder)
{
	return folder.path("*");
}

} // namespace

TEST(FileSearch, StarYieldsEveryEntryOnceWithTheDots)
{
	TestFolder folder;
	folder.file("Alpha", 5);
	folder.file(".hidden", 6);
	folder.folder("Sub", 7);
	std::map<std::string, int> expected = {
		{".", 1}, {"..", 1}, {".hidden", 1}, {"Alpha", 1}, {"Sub", 1}};
	EXPECT_EQ(searchAll(star(folder)), expected);
}

TEST(FileSearch, RecordCarriesNameKindAndWriteTime)
{
	TestFolder folder;
	folder.file("Older", 5);
	folder.folder("Newer", 9);
	// Zeroed so that an entry the search misses fails the name checks below instead of comparing
	// indeterminate data.
	WIN32_FIND_DATAA data, older = {}, newer = {};
	HANDLE search = FindFirstFileA(star(folder).c_str(), &data);
	ASSERT_NE(search, INVALID_HANDLE_VALUE);
	do {
		if (strcmp(data.cFileName, "Older") == 0)
			older = data;
		if (strcmp(data.cFileName, "Newer") == 0)
			newer = data;
	} while (FindNextFileA(search, &data));
	FindClose(search);

	EXPECT_STREQ(older.cFileName, "Older");
	EXPECT_STREQ(newer.cFileName, "Newer");
	EXPECT_FALSE(older.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
	EXPECT_TRUE(newer.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
	EXPECT_EQ(older.nFileSizeLow, 5u); /* the fixture writes the name into the file */
	EXPECT_EQ(CompareFileTime(&older.ftLastWriteTime, &newer.ftLastWriteTime), -1);
	EXPECT_EQ(CompareFileTime(&newer.ftLastWriteTime, &older.ftLastWriteTime), 1);
	/* Four seconds apart, in 100-nanosecond ticks. */
	uint64_t a = ((uint64_t)older.ftLastWriteTime.dwHighDateTime << 32) |
		     older.ftLastWriteTime.dwLowDateTime;
	uint64_t b = ((uint64_t)newer.ftLastWriteTime.dwHighDateTime << 32) |
		     newer.ftLastWriteTime.dwLowDateTime;
	// The write times 5 and 9 differ by 4 seconds, and 4 times 10,000,000 ticks is 40,000,000.
	// Joining the halves first keeps the difference right even if the low half wraps between the
	// two times.
	EXPECT_EQ(b - a, 40000000u);
}

TEST(FileSearch, PatternsMatchOnlyStarAndQuestionMark)
{
	TestFolder folder;
	// The names are chosen to expose wrong matching: as a bracket class, "[a]*" would find "a",
	// "a.mp3", "ab.mp3" and "a.ogg" but not "[a]". "a" also shows that '*' in "a*" may match
	// nothing, and "ab.mp3" that '?' takes no more than one character.
	for (const char *name : {"a.mp3", "b.mp3", "ab.mp3", "a.ogg", "[a]", "a", "Caf\xC3\xA9"})
		folder.file(name, 1);
	struct {
		const char *pattern;
		std::map<std::string, int> expected;
	} cases[] = {
		{"*.mp3", {{"a.mp3", 1}, {"b.mp3", 1}, {"ab.mp3", 1}}},
		{"?.mp3", {{"a.mp3", 1}, {"b.mp3", 1}}},
		{"a*", {{"a.mp3", 1}, {"ab.mp3", 1}, {"a.ogg", 1}, {"a", 1}}},
		{"[a]*", {{"[a]", 1}}}, /* brackets are ordinary characters */
		{"*.ogg", {{"a.ogg", 1}}},
		{"Caf?", {{"Caf\xC3\xA9", 1}}}, /* one character, two bytes */
	};
	for (const auto &c : cases)
		EXPECT_EQ(searchAll(folder.path(c.pattern)), c.expected) << c.pattern;
}

TEST(FileSearch, PathWithoutWildcardYieldsTheOneEntryItNames)
{
	TestFolder folder;
	folder.file("Song.mp3", 3);
	folder.folder("Live", 4);
	// Gives Live an entry, so a search that listed the folder's contents would return a different
	// map.
	folder.file("Live/Inside", 5);
	EXPECT_EQ(searchAll(folder.path("Song.mp3")), (std::map<std::string, int>{{"Song.mp3", 1}}));
	/* A folder named without a wildcard is the folder itself, not its entries. */
	EXPECT_EQ(searchAll(folder.path("Live")), (std::map<std::string, int>{{"Live", 1}}));
}

TEST(FileSearch, FailuresReportThePlatformsCode)
{
	TestFolder folder;
	folder.file("Present", 1);
	expectFailure(folder.path("Absent"), codeMissingFile);
	// Here the folder itself is missing, not just the name: Windows has a separate code for that,
	// while POSIX gives ENOENT for both.
	expectFailure(folder.path("Absent") + TestFolder::separator() + "*", codeMissingFolder);
	expectFailure("", codeEmptyPath);
	expectFailure(folder.path("*.nothing"), codeNoMatch);
}

TEST(FileSearch, FolderWithTrailingSeparator)
{
	TestFolder folder;
	folder.folder("Live", 1);
	// Where the folder is found, the record must still carry the bare name "Live", without the
	// separator.
	std::string path = folder.path("Live") + TestFolder::separator();
	if (folderWithTrailingSeparatorFound)
		EXPECT_EQ(searchAll(path), (std::map<std::string, int>{{"Live", 1}}));
	else
		expectFailure(path, codeFolderWithTrailingSeparator);
}

TEST(FileSearch, InvalidHandleIsRefused)
{
	WIN32_FIND_DATAA data;
	SetLastError(untouched);
	EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
	EXPECT_EQ(GetLastError(), codeInvalidHandle);
	SetLastError(untouched);
	EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
	EXPECT_EQ(GetLastError(), codeInvalidHandle);
}

TEST(FileSearch, CompareFileTimeUsesBothHalves)
{
	// highOnly is 0x100000000, one tick after lowOnly, yet its low half is the smaller one.
	// Comparing low halves alone would reverse the order.
	FILETIME lowOnly = {0xFFFFFFFFu, 0}, highOnly = {0, 1}, same = {0xFFFFFFFFu, 0};
	EXPECT_EQ(CompareFileTime(&lowOnly, &highOnly), -1);
	EXPECT_EQ(CompareFileTime(&highOnly, &lowOnly), 1);
	EXPECT_EQ(CompareFileTime(&lowOnly, &same), 0);
	FILETIME lowDiffers = {1, 7}, lowDiffersMore = {2, 7};
	// With both high halves at 7, the low halves 1 and 2 must decide.
	EXPECT_EQ(CompareFileTime(&lowDiffers, &lowDiffersMore), -1);
}
