/*
 * The library client against the recording server linked into this binary:
 * the calls, their order, the strings as they arrive, and the missing objects.
 */
#include "library/library_client.h"
#include "recording_server.h"

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::string>;

// Takes one import through connecting, adding and disconnecting, and returns a copy of the calls
// the recording server noted. Every object handed out must be released by then. Connecting must
// succeed even when no application object could be created: the "no class" case passes through
// here and expects no calls at all, so the later steps have to cope with a null app.
Calls runImport(const char *playlistName, const char *targetPath)
{
	IiTunes *app = nullptr;
	EXPECT_TRUE(connectToLibrary(&app));
	importIntoLibrary(app, playlistName, targetPath);
	disconnectFromLibrary(app);
	EXPECT_EQ(recording().liveObjects, 0) << "an object was not released";
	return recording().calls;
}

// The recording is shared by all tests in the binary, so each starts by resetting it. Tear-down
// expects S_OK, which CoInitialize gives only when no set-up is outstanding; a test that leaves
// COM running would get S_FALSE here.
class LibraryClient : public ::testing::Test {
protected:
	void SetUp() override { resetRecording(); }
	void TearDown() override
	{
		/* COM was ended: the next set-up is a first one again. */
		EXPECT_EQ(CoInitialize(nullptr), S_OK);
		CoUninitialize();
	}
};

} // namespace

TEST_F(LibraryClient, CompleteRunMakesTheCallsInOrder)
{
	// The number in brackets is the length of the string as it arrived: D:\Music\Live has 13
	// characters.
	Calls expected = {
		"CreateInstance IiTunes",
		"CreatePlaylist Live (4)",
		"QueryInterface IITUserPlaylist",
		"AddFile D:\\Music\\Live (13)",
		"UpdateIPod",
		"Release playlist",
		"Release user playlist",
		"Release status",
		"Release app",
	};
	EXPECT_EQ(runImport("Live", "D:\\Music\\Live"), expected);
}

TEST_F(LibraryClient, StringsArriveAsUtf16WithTheirLengths)
{
	// A byte that is not UTF-8 becomes 0xDC00 plus its value, so E9 arrives as the lone surrogate
	// DCE9. Lengths count UTF-16 units, so the character beyond the BMP counts as 2.
	struct {
		const char *text;
		std::u16string expected;
	} cases[] = {
		{"Live", u"Live"},
		{"Caf\xC3\xA9", u"Caf\u00E9"},            /* é: one unit */
		{"\xE9\x9F\xB3\xE6\xA5\xBD", u"\u97F3\u697D"}, /* CJK: one unit each */
		{"Caf\xE9", u"Caf\xDCE9"},                 /* a byte that is not UTF-8 survives */
		{"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},       /* beyond the BMP: a surrogate pair */
	};
	for (const auto &c : cases) {
		// SetUp runs once per test, not per case, so the loop clears the strings of the case
		// before.
		resetRecording();
		runImport(c.text, c.text);
		// Playlist name and path are the same text, so exactly two equal strings arrive. The
		// assertion guards the indexing below.
		ASSERT_EQ(recording().strings.size(), 2u) << c.text;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(recording().strings[i], c.expected) << c.text;
			EXPECT_EQ(recording().lengths[i], c.expected.size()) << c.text;
		}
	}
}

TEST_F(LibraryClient, EmptyTextGivesAnEmptyString)
{
	BSTR empty = ansiToBstr("");
	// A null BSTR also has length 0, so only this check tells an empty string from none.
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(SysStringLen(empty), 0u);
	EXPECT_EQ(empty[0], 0);
	SysFreeString(empty);
}

TEST_F(LibraryClient, MissingObjectsAreNeverCalled)
{
	struct {
		const char *fault;
		bool RecordingFaults::*flag;
		Calls expected;
	} cases[] = {
		{"no class", &RecordingFaults::noClass, {}},
		{"no playlist", &RecordingFaults::noPlaylist,
		 {"CreateInstance IiTunes", "CreatePlaylist Live (4)", "UpdateIPod", "Release app"}},
		{"no user playlist", &RecordingFaults::refuseUserPlaylist,
		 {"CreateInstance IiTunes", "CreatePlaylist Live (4)", "QueryInterface IITUserPlaylist",
		  "UpdateIPod", "Release playlist", "Release app"}},
		/* UpdateIPod follows even a failed add */
		{"no status", &RecordingFaults::addFileFails,
		 {"CreateInstance IiTunes", "CreatePlaylist Live (4)", "QueryInterface IITUserPlaylist",
		  "AddFile D:\\Music\\Live (13)", "UpdateIPod", "Release playlist",
		  "Release user playlist", "Release app"}},
	};
	for (const auto &c : cases) {
		resetRecording();
		// Set after the reset, so that the reset cannot clear it again.
		recording().faults.*c.flag = true;
		EXPECT_EQ(runImport("Live", "D:\\Music\\Live"), c.expected) << c.fault;
	}
}

TEST_F(LibraryClient, ComThatIsAlreadySetUpShowsTheMessageBoxAndCreatesNothing)
{
	ASSERT_EQ(CoInitialize(nullptr), S_OK); /* someone else's set-up: ours gives S_FALSE */
	// Starts as a pointer that is not null, so the check below proves that a failed connect clears
	// it.
	IiTunes *app = reinterpret_cast<IiTunes *>(&app);
	testing::internal::CaptureStderr();
	EXPECT_FALSE(connectToLibrary(&app));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "CoInitialize error: Can't initialize COM\n");
	EXPECT_EQ(app, nullptr);
	EXPECT_TRUE(recording().calls.empty());
	/* COM is not ended on this path: both set-ups are still counted. */
	CoUninitialize();
	EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
	// The count went to 2 in connectToLibrary, then 1, then 2 again; these two calls bring it to
	// 0, as TearDown requires.
	CoUninitialize();
	CoUninitialize();
}

TEST_F(LibraryClient, CreationReachesOnlyTheLocalServer)
{
	IUnknown *object = nullptr;
	EXPECT_EQ(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
				   reinterpret_cast<void **>(&object)),
		  CO_E_NOTINITIALIZED);
	ASSERT_EQ(CoInitialize(nullptr), S_OK);
	EXPECT_EQ(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_INPROC_SERVER, IID_IiTunes,
				   reinterpret_cast<void **>(&object)),
		  REGDB_E_CLASSNOTREG);
	EXPECT_EQ(object, nullptr);
	// An interface id stands in for the class id, so the right context with an unknown class is
	// refused too.
	EXPECT_EQ(CoCreateInstance(IID_IiTunes, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
				   reinterpret_cast<void **>(&object)),
		  REGDB_E_CLASSNOTREG);
	EXPECT_TRUE(recording().calls.empty());
	CoUninitialize();
}
