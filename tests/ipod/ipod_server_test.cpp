/*
 * The server in-process, through CoCreateInstance as the tool reaches it:
 * which interfaces its objects answer, how names arrive, and that nothing
 * is written without UpdateIPod.
 */
#include "ipod_fixture.h"
#include "library/itunes_interfaces.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

class IpodServer : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	IiTunes *app = nullptr;

	void SetUp() override
	{
		mkdir(ipod.c_str(), 0755);
		makeIpod(ipod);
		setenv("IPOD_MOUNTPOINT", ipod.c_str(), 1);
		ASSERT_EQ(CoInitialize(nullptr), S_OK);
		ASSERT_EQ(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
					   reinterpret_cast<void **>(&app)),
			  S_OK);
		ASSERT_NE(app, nullptr);
	}
	void TearDown() override
	{
		if (app)
			app->Release();
		CoUninitialize();
		unsetenv("IPOD_MOUNTPOINT");
	}

	IITPlaylist *createPlaylist(const std::u16string &name)
	{
		BSTR text = SysAllocStringLen(name.data(), (UINT)name.size());
		IITPlaylist *playlist = nullptr;
		EXPECT_EQ(app->CreatePlaylist(text, &playlist), S_OK);
		SysFreeString(text);
		return playlist;
	}
};

TEST_F(IpodServer, PlaylistAnswersItsInterfacesAsOneObject)
{
	IITPlaylist *playlist = createPlaylist(u"Live");
	ASSERT_NE(playlist, nullptr);
	for (const IID *iid : {&IID_IUnknown, &IID_IDispatch, &IID_IITObject, &IID_IITPlaylist,
			       &IID_IITUserPlaylist}) {
		void *answer = nullptr;
		EXPECT_EQ(playlist->QueryInterface(*iid, &answer), S_OK);
		EXPECT_EQ(answer, static_cast<void *>(playlist));
		if (answer)
			static_cast<IUnknown *>(answer)->Release();
	}
	for (const IID *iid : {&IID_IiTunes, &IID_IITOperationStatus, &IID_IClassFactory}) {
		void *answer = reinterpret_cast<void *>(1);
		EXPECT_EQ(playlist->QueryInterface(*iid, &answer), E_NOINTERFACE);
		EXPECT_EQ(answer, nullptr);
	}
	playlist->Release();
}

TEST_F(IpodServer, NameKeepsItsCharactersAndLoneSurrogatesShowAsReplacement)
{
	/* é, a pair for U+1F3B5, then the escape of byte 0xFF and a lone high surrogate */
	IITPlaylist *playlist = createPlaylist(u"Caf\u00E9 \U0001F3B5 \xDCFF\xD800!");
	ASSERT_NE(playlist, nullptr);
	BSTR name = nullptr;
	ASSERT_EQ(playlist->get_Name(&name), S_OK);
	EXPECT_EQ(std::u16string(name, SysStringLen(name)),
		  u"Caf\u00E9 \U0001F3B5 \uFFFD\uFFFD!");
	SysFreeString(name);
	playlist->Release();
}

TEST_F(IpodServer, NothingIsWrittenWithoutUpdateIPod)
{
	/* of lengths of their own, so the readers copy them ahead of the import */
	std::string music = scratch.path("music");
	for (int i = 0; i < 4; i++)
		makeMp3(music + "/Song " + std::to_string(i) + ".mp3", 21 + i, Mp3Tags(), 0.5 + 0.3 * i);
	std::string before = readFile(ipod + "/iPod_Control/iTunes/iTunesDB");

	IITPlaylist *playlist = createPlaylist(u"Song");
	IITUserPlaylist *user = nullptr;
	ASSERT_EQ(playlist->QueryInterface(IID_IITUserPlaylist, reinterpret_cast<void **>(&user)),
		  S_OK);
	std::u16string path(music.begin(), music.end());
	BSTR text = SysAllocStringLen(path.data(), (UINT)path.size());
	IITOperationStatus *status = nullptr;
	EXPECT_EQ(user->AddFile(text, &status), S_OK);
	SysFreeString(text);
	ASSERT_NE(status, nullptr);
	VARIANT_BOOL inProgress = -1;
	EXPECT_EQ(status->get_InProgress(&inProgress), S_OK);
	EXPECT_EQ(inProgress, 0);
	EXPECT_EQ(filesBelow(ipod + "/iPod_Control/Music").size(), 4u);

	status->Release();
	user->Release();
	playlist->Release();
	app->Release();
	app = nullptr;

	EXPECT_EQ(readFile(ipod + "/iPod_Control/iTunes/iTunesDB"), before);
	EXPECT_NE(access((ipod + "/iPod_Control/iTunes/iTunesDB.previous").c_str(), F_OK), 0);
	/* the copies no database names are gone again */
	EXPECT_TRUE(filesBelow(ipod + "/iPod_Control/Music").empty());
}

TEST(IpodServerClass, OtherClassesAreNotRegistered)
{
	ASSERT_EQ(CoInitialize(nullptr), S_OK);
	const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
	void *object = reinterpret_cast<void *>(1);
	EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes, &object),
		  REGDB_E_CLASSNOTREG);
	EXPECT_EQ(object, nullptr);
	CoUninitialize();
}
