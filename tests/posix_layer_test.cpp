/*
 * What only the POSIX layer promises: text that survives any bytes, COM
 * strings laid out as on Windows, searches that refuse stale handles and
 * skip vanished entries, times counted from 1601, and no server linked.
 */
#include "platform/platform.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <random>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks for the size with no buffer first, then converts into exactly that many units, so both
// calls must agree. The explicit length keeps a terminator out of the count.
std::u16string toUtf16(const std::string &bytes)
{
	int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), (int)bytes.size(), nullptr, 0);
	std::u16string units(n, u'\0');
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.data(), (int)bytes.size(), &units[0], n), n);
	return units;
}

// The way back, in the same two passes; the sizing result becomes the byte length of the string.
std::string toBytes(const std::u16string &units)
{
	int n = WideCharToMultiByte(CP_ACP, 0, units.data(), (int)units.size(), nullptr, 0, nullptr,
				    nullptr);
	std::string bytes(n, '\0');
	EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, units.data(), (int)units.size(), &bytes[0], n,
				      nullptr, nullptr),
		  n);
	return bytes;
}

} // namespace

// A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so 0xE9 alone gives
// 0xDCE9. Such units lie between 0xDC80 and 0xDCFF, which no valid UTF-8 decodes to, so the way
// back is unambiguous.
TEST(PosixText, ConvertsUtf8AndCarriesOtherBytesAsLoneSurrogates)
{
	struct {
		std::string bytes;
		std::u16string units;
	} cases[] = {
		{"Live", u"Live"},
		{"\xC3\xA9", u"\u00E9"},
		{"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
		{"\xE9", u"\xDCE9"},
		{"\xC0\xAF", u"\xDCC0\xDCAF"},         /* overlong '/' is not a separator */
		{"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"}, /* an encoded surrogate is not UTF-8 */
		{"\xE6\xA5", u"\xDCE6\xDCA5"},         /* cut short */
		{"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"}, /* above U+10FFFF */
	};
	// Both directions are checked against the table, since a round trip alone would also pass with
	// some other mapping.
	for (const auto &c : cases) {
		EXPECT_EQ(toUtf16(c.bytes), c.units);
		EXPECT_EQ(toBytes(c.units), c.bytes);
	}
	/* Lone surrogates that no byte made come back as U+FFFD. */
	EXPECT_EQ(toBytes(u"\xD800x\xDC00"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(PosixText, EveryByteStringSurvivesTheRoundTrip)
{
	// The fixed seed gives the same strings on each run, so a failure can be repeated.
	std::mt19937 random(1);
	for (int i = 0; i < 2000; i++) {
		std::string bytes(1 + random() % 24, '\0');
		// Values run from 1 to 255: a zero byte cannot occur in a file name or a C string.
		for (char &b : bytes)
			b = (char)(1 + random() % 255);
		ASSERT_EQ(toBytes(toUtf16(bytes)), bytes);
	}
}

TEST(PosixText, SizesAndRefusals)
{
	// Room for four units: one too few for "abcde", enough for "abc", so the refusals of "abc"
	// below are not about space.
	WCHAR out[4];
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4); /* the terminator counts */
	// Cleared before each call, so the code read afterwards cannot be left over from an earlier
	// one.
	SetLastError(0);
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcde", 5, out, 4), 0);
	EXPECT_EQ(GetLastError(), (DWORD)ERANGE);
	SetLastError(0);
	EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, out, 4), 0);
	EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
	// A length of zero is an error, unlike -1, which means "up to the terminator".
	SetLastError(0);
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, out, 4), 0);
	EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
}

TEST(PosixCom, StringsAreLengthPrefixedAndTerminated)
{
	// The length decides, not the terminator of the source: four units are taken and the '!' is
	// left out.
	BSTR s = SysAllocStringLen(u"Live!", 4);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(SysStringLen(s), 4u);
	uint32_t prefix;
	// The prefix sits in the four bytes before the pointer that callers hold.
	memcpy(&prefix, reinterpret_cast<char *>(s) - 4, 4);
	EXPECT_EQ(prefix, 8u); /* bytes, as on Windows */
	// Compares five units, one more than the length, to see the terminator as well.
	EXPECT_EQ(std::u16string(s, 5), std::u16string(u"Live\0", 5));
	SysFreeString(s);

	// A null source with length zero gives a real, empty string, not null.
	BSTR empty = SysAllocStringLen(nullptr, 0);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(SysStringLen(empty), 0u);
	EXPECT_EQ(empty[0], 0);
	SysFreeString(empty);
	EXPECT_EQ(SysStringLen(nullptr), 0u);
	SysFreeString(nullptr);
}

// The second call answers S_FALSE but still counts, so it needs its own CoUninitialize. S_OK after
// the two of them shows that the count went back to zero.
TEST(PosixCom, InitialisationIsCountedPerThread)
{
	EXPECT_EQ(CoInitialize(nullptr), S_OK);
	EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
	CoUninitialize();
	CoUninitialize();
	EXPECT_EQ(CoInitialize(nullptr), S_OK);
	CoUninitialize();
}

TEST(PosixCom, WithoutALinkedServerNoClassIsRegistered)
{
	ASSERT_EQ(CoInitialize(nullptr), S_OK);
	GUID anyClass = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
	// Points at itself just to be non-null, so that the failing call is seen clearing it.
	void *object = &object;
	EXPECT_EQ(CoCreateInstance(anyClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
		  REGDB_E_CLASSNOTREG);
	EXPECT_EQ(object, nullptr);
	CoUninitialize();
}

TEST(PosixMessageBox, CaptionAndTextOnOneLineOfStandardError)
{
	// Capturing has to start before the call, or the line would go to the real standard error.
	testing::internal::CaptureStderr();
	EXPECT_EQ(MessageBoxA(nullptr, "Can't initialize COM", "CoInitialize error", 0x30), IDOK);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "CoInitialize error: Can't initialize COM\n");
}

TEST(PosixFileSearch, ClosedHandleIsRefused)
{
	TestFolder folder;
	folder.file("a", 1);
	WIN32_FIND_DATAA data;
	HANDLE search = FindFirstFileA(folder.path("*").c_str(), &data);
	ASSERT_NE(search, INVALID_HANDLE_VALUE);
	EXPECT_TRUE(FindClose(search));
	SetLastError(0);
	EXPECT_FALSE(FindNextFileA(search, &data));
	EXPECT_EQ(GetLastError(), (DWORD)EBADF);
	SetLastError(0);
	EXPECT_FALSE(FindClose(search));
	EXPECT_EQ(GetLastError(), (DWORD)EBADF);
	// An address that no search ever returned must be refused like a closed handle.
	int notAHandle = 0;
	EXPECT_FALSE(FindNextFileA(&notAHandle, &data));
	EXPECT_FALSE(FindClose(nullptr));
}

/* Names need not be UTF-8 here: '?' takes a byte that is none as one character. */
TEST(PosixFileSearch, QuestionMarkTakesAByteThatIsNoUtf8AsOneCharacter)
{
	// The first name counts as two characters, 'a' and a stray byte; the second as three, é and
	// two stray bytes, though it is four bytes long.
	TestFolder folder;
	folder.file("a\x80", 1);
	folder.file("\xC3\xA9\x80\x80", 2); /* é and two stray continuation bytes */
	struct Case {
		const char *pattern;
		std::vector<std::string> names;
	} cases[] = {
		{"a?", {"a\x80"}},
		{"?", {}},
		{"??", {"a\x80"}},
		{"???", {"\xC3\xA9\x80\x80"}},
		{"\xC3\xA9?\x80", {"\xC3\xA9\x80\x80"}},
		/* a byte that is no UTF-8 is not the start of a character that is */
		{"\xC3?\x80\x80", {}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> found;
		WIN32_FIND_DATAA data;
		HANDLE search = FindFirstFileA(folder.path(c.pattern).c_str(), &data);
		// A pattern that matches nothing gives no handle; found then stays empty, which is what
		// the cases with no names expect.
		if (search != INVALID_HANDLE_VALUE) {
			do
				if (strcmp(data.cFileName, ".") != 0 && strcmp(data.cFileName, "..") != 0)
					found.push_back(data.cFileName);
			while (FindNextFileA(search, &data));
			FindClose(search);
		}
		// The order in which a folder lists its entries is not defined, so it is sorted before
		// comparing.
		std::sort(found.begin(), found.end());
		EXPECT_EQ(found, c.names) << c.pattern;
	}
}

TEST(PosixFileSearch, EntriesRemovedAfterListingAreSkipped)
{
	TestFolder folder;
	for (int i = 0; i < 20; i++)
		folder.file("f" + std::to_string(i), i);
	WIN32_FIND_DATAA data;
	HANDLE search = FindFirstFileA(folder.path("f*").c_str(), &data);
	ASSERT_NE(search, INVALID_HANDLE_VALUE);
	// Any of the twenty may come first. This one has already been returned, so it can stay while
	// the other nineteen are removed.
	std::string first = data.cFileName;
	/* The folder is small: the first read has listed it whole already. */
	for (int i = 0; i < 20; i++) {
		std::string name = "f" + std::to_string(i);
		if (name == first)
			continue;
		ASSERT_EQ(unlink(folder.path(name).c_str()), 0);
	}
	int seen = 0;
	while (FindNextFileA(search, &data))
		seen++;
	// Read straight after the loop: with the vanished entries skipped, the search ends with
	// ENOENT, its code for having nothing more to give.
	EXPECT_EQ(GetLastError(), (DWORD)ENOENT);
	EXPECT_EQ(seen, 0);
	FindClose(search);
}

// 116444736000000000 ticks lie between 1601 and 1970. The later file adds 1.123456789 seconds,
// which is 11234567.89 ticks; the fraction is dropped, giving 11234567.
TEST(PosixFileSearch, TimesCountFrom1601InHundredsOfNanoseconds)
{
	TestFolder folder;
	folder.file("epoch", 0);
	folder.file("later", 0);
	// utimensat takes the access time first and the write time second; only the second is checked
	// here.
	struct timespec epoch[2] = {{0, 0}, {0, 0}};
	struct timespec later[2] = {{0, 0}, {1, 123456789}};
	ASSERT_EQ(utimensat(AT_FDCWD, folder.path("epoch").c_str(), epoch, 0), 0);
	ASSERT_EQ(utimensat(AT_FDCWD, folder.path("later").c_str(), later, 0), 0);
	struct {
		const char *name;
		uint64_t ticks;
	} cases[] = {{"epoch", 116444736000000000ull}, {"later", 116444736011234567ull}};
	for (const auto &c : cases) {
		WIN32_FIND_DATAA data;
		HANDLE search = FindFirstFileA(folder.path(c.name).c_str(), &data);
		ASSERT_NE(search, INVALID_HANDLE_VALUE);
		FindClose(search);
		// Widened before the shift, as shifting a 32-bit value by 32 is undefined.
		uint64_t ticks = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) |
				 data.ftLastWriteTime.dwLowDateTime;
		EXPECT_EQ(ticks, c.ticks) << c.name;
	}
}

TEST(PosixFileSearch, LinksAreEntriesOfTheirOwn)
{
	TestFolder folder;
	folder.folder("target", 50);
	ASSERT_EQ(symlink(folder.path("target").c_str(), folder.path("link").c_str()), 0);
	struct timespec old[2] = {{0, 0}, {1000, 0}};
	// Without AT_SYMLINK_NOFOLLOW the time would land on the target folder, and the link would
	// keep the present time.
	ASSERT_EQ(utimensat(AT_FDCWD, folder.path("link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
	WIN32_FIND_DATAA data;
	HANDLE search = FindFirstFileA(folder.path("l*").c_str(), &data);
	ASSERT_NE(search, INVALID_HANDLE_VALUE);
	FindClose(search);
	EXPECT_STREQ(data.cFileName, "link");
	EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
	EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
	// 1000 seconds are 10000000000 ticks. Only the high half is compared; one step of it is 2^32
	// ticks, about 429 seconds, so the target's time of a month ago could not pass for it.
	EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, (116444736000000000ull + 10000000000ull) >> 32);
}
