/*
 * The server in-process, through CoCreateInstance as the tool reaches it:
 * which interfaces its objects answer, how names arrive, and that nothing
 * is written without UpdateIPod.
 */
#include "ipod_fixture.h"
#include "ipod/ipod_libgpod.h"
#include "library/itunes_interfaces.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <set>

#include <stdlib.h>
#include <string.h>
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

	void addFile(IITPlaylist *playlist, const std::string &path)
	{
		IITUserPlaylist *user = nullptr;
		ASSERT_EQ(playlist->QueryInterface(IID_IITUserPlaylist,
						   reinterpret_cast<void **>(&user)),
			  S_OK);
		std::u16string wide(path.begin(), path.end());
		BSTR text = SysAllocStringLen(wide.data(), (UINT)wide.size());
		IITOperationStatus *status = nullptr;
		EXPECT_EQ(user->AddFile(text, &status), S_OK);
		SysFreeString(text);
		if (status)
			status->Release();
		user->Release();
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
	/* of lengths of their own: copied with no comparison */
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
	/* the copier may still be making the last copies */
	size_t copied = 0;
	for (int waited = 0; waited < 100 && (copied = filesBelow(ipod + "/iPod_Control/Music").size()) < 4;
	     waited++)
		usleep(100 * 1000);
	EXPECT_EQ(copied, 4u);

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

/* What another program (one that takes no lock) does: a track of its own in a playlist. */
static void writeAsAnotherProgram(const std::string &ipod, const std::string &song)
{
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), &error);
	ASSERT_NE(itdb, nullptr) << (error ? error->message : "");
	Itdb_Track *track = itdb_track_new();
	track->title = g_strdup("Theirs");
	track->filetype = g_strdup("MPEG audio file");
	track->mediatype = ITDB_MEDIATYPE_AUDIO;
	itdb_track_add(itdb, track, -1);
	itdb_playlist_add_track(itdb_playlist_mpl(itdb), track, -1);
	ASSERT_TRUE(itdb_cp_track_to_ipod(track, song.c_str(), &error))
		<< (error ? error->message : "");
	Itdb_Playlist *playlist = itdb_playlist_new("Their list", FALSE);
	itdb_playlist_add(itdb, playlist, -1);
	itdb_playlist_add_track(playlist, track, -1);
	ASSERT_TRUE(itdb_write(itdb, &error)) << (error ? error->message : "");
	itdb_free(itdb);
}

TEST_F(IpodServer, DatabaseWrittenByAnotherProgramMeanwhileKeepsBothAdds)
{
	std::string music = scratch.path("music");
	for (int i = 0; i < 3; i++)
		makeMp3(music + "/Song " + std::to_string(i) + ".mp3", 31 + i);
	makeMp3(scratch.path("theirs.mp3"), 40);

	IITPlaylist *playlist = createPlaylist(u"Song");
	ASSERT_NE(playlist, nullptr);
	addFile(playlist, music);
	writeAsAnotherProgram(ipod, scratch.path("theirs.mp3"));
	EXPECT_EQ(app->UpdateIPod(), S_OK);
	/* a second add after the write goes onto the database as it now is */
	addFile(playlist, scratch.path("theirs.mp3"));
	EXPECT_EQ(app->UpdateIPod(), S_OK);
	playlist->Release();
	app->Release();
	app = nullptr;

	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	ASSERT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.playlists[0].name, "Their list");
	EXPECT_EQ(state.playlists[0].titles, std::vector<std::string>({"Theirs"}));
	EXPECT_EQ(state.playlists[1].name, "Song");
	EXPECT_EQ(state.playlists[1].titles,
		  std::vector<std::string>({"Song 0", "Song 1", "Song 2", "Theirs"}));
	EXPECT_EQ(state.tracks.size(), 4u);
	EXPECT_EQ(state.masterCount, 4);
	std::set<std::string> named;
	for (const IpodTrack &track : state.tracks)
		named.insert(track.file);
	EXPECT_EQ(named.size(), 4u);
	for (const std::string &file : filesBelow(ipod + "/iPod_Control/Music"))
		EXPECT_EQ(named.count(file), 1u) << file << " is named by no track";
}

/*
 * Another program's write that leaves the database as long as it was: the
 * master playlist renamed to a name of the same length. Only the bytes
 * tell it; the add must go onto it all the same.
 */
TEST_F(IpodServer, DatabaseRewrittenToTheSameLengthMeanwhileKeepsBothChanges)
{
	std::string database = ipod + "/iPod_Control/iTunes/iTunesDB";
	makeMp3(scratch.path("music/Song.mp3"), 51);
	IITPlaylist *playlist = createPlaylist(u"Song");
	ASSERT_NE(playlist, nullptr);
	addFile(playlist, scratch.path("music"));

	size_t length = readFile(database).size();
	Itdb_iTunesDB *theirs = itdb_parse(ipod.c_str(), nullptr);
	ASSERT_NE(theirs, nullptr);
	std::string renamed = itdb_playlist_mpl(theirs)->name;
	ASSERT_FALSE(renamed.empty());
	renamed[0] = renamed[0] == 'Z' ? 'Y' : 'Z';
	g_free(itdb_playlist_mpl(theirs)->name);
	itdb_playlist_mpl(theirs)->name = g_strdup(renamed.c_str());
	ASSERT_TRUE(itdb_write(theirs, nullptr));
	itdb_free(theirs);
	ASSERT_EQ(readFile(database).size(), length);

	EXPECT_EQ(app->UpdateIPod(), S_OK);
	playlist->Release();
	app->Release();
	app = nullptr;

	Itdb_iTunesDB *now = itdb_parse(ipod.c_str(), nullptr);
	ASSERT_NE(now, nullptr);
	EXPECT_EQ(std::string(itdb_playlist_mpl(now)->name), renamed);
	EXPECT_EQ(itdb_tracks_number(now), 1u);
	itdb_free(now);
}

/* What libgpod and GLib warn of while the server is at work reaches the user as its own lines, once. */
TEST_F(IpodServer, LibraryWarningsAreSaidAsTheServersLinesOnce)
{
	fflush(stderr);
	char name[] = "/tmp/mediadrop-warnings-XXXXXX";
	int capture = mkstemp(name);
	int saved = dup(STDERR_FILENO);
	dup2(capture, STDERR_FILENO);
	g_log(nullptr, G_LOG_LEVEL_WARNING, "Couldn't find the iPod firewire ID");
	g_log(nullptr, G_LOG_LEVEL_WARNING, "Couldn't find the iPod firewire ID");
	g_log("GLib", G_LOG_LEVEL_CRITICAL, "g_str_has_prefix: assertion 'str != NULL' failed");
	g_log(nullptr, G_LOG_LEVEL_INFO, "a detail for developers");
	fflush(stderr);
	dup2(saved, STDERR_FILENO);
	close(saved);
	close(capture);
	std::string said = readFile(name);
	unlink(name);
	EXPECT_EQ(said, "mediadrop: libgpod reports: Couldn't find the iPod firewire ID\n"
			"mediadrop: GLib reports: g_str_has_prefix: assertion 'str != NULL' failed\n");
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

/*
 * The write's track order through the server's g_list_find: what
 * libgpod's own walk gives, the master playlist's members in their order
 * (a member held twice where it first stands), then the tracks no master
 * playlist holds in their order, numbered from 52 in that order.
 */
struct WriteOrderCase {
	const char *name;
	size_t members;
	size_t outside;   /* tracks the master playlist does not hold */
	bool heldTwice;   /* the master playlist holds one track again, at its end */
};

class IpodWriteOrder : public ::testing::TestWithParam<WriteOrderCase> {};

TEST_P(IpodWriteOrder, IsLibgpodsOwn)
{
	const WriteOrderCase &c = GetParam();
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), nullptr);
	ASSERT_NE(itdb, nullptr);
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	std::vector<Itdb_Track *> members, outside;
	for (size_t i = 0; i < c.members + c.outside; i++) {
		Itdb_Track *track = itdb_track_new();
		track->title = g_strdup(("track " + std::to_string(i)).c_str());
		itdb_track_add(itdb, track, 0);
		(i < c.members ? members : outside).push_back(track);
	}
	/* the master playlist in an order of its own: every third track first */
	std::vector<Itdb_Track *> order;
	for (size_t start = 0; start < 3; start++)
		for (size_t i = start; i < members.size(); i += 3)
			order.push_back(members[i]);
	if (c.heldTwice)
		order.push_back(order[order.size() / 2]);
	for (Itdb_Track *track : order)
		master->members = g_list_prepend(master->members, track);
	master->members = g_list_reverse(master->members);
	/* the outside tracks as itdb->tracks holds them: added at the front, so last first */
	std::vector<Itdb_Track *> expected(order.begin(), order.end() - (c.heldTwice ? 1 : 0));
	expected.insert(expected.end(), outside.rbegin(), outside.rend());

	GError *error = nullptr;
	EXPECT_TRUE(ipodWriteItdb(itdb, ipod, nullptr, &error)) << (error ? error->message : "");
	std::vector<Itdb_Track *> written;
	for (GList *node = itdb->tracks; node; node = node->next)
		written.push_back(static_cast<Itdb_Track *>(node->data));
	EXPECT_EQ(written, expected);
	for (size_t i = 0; i < written.size(); i++)
		EXPECT_EQ(written[i]->id, 52 + i) << i;
	if (error)
		g_error_free(error);
	itdb_free(itdb);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpodWriteOrder,
			 ::testing::Values(WriteOrderCase{"MasterOnly", 300, 0, false},
					   WriteOrderCase{"TracksOutside", 300, 20, false},
					   WriteOrderCase{"MemberHeldTwice", 300, 20, true},
					   WriteOrderCase{"OneTrack", 1, 0, false}),
			 [](const ::testing::TestParamInfo<WriteOrderCase> &param) {
				 return std::string(param.param.name);
			 });

/*
 * The master playlist's index through the server's g_list_sort: the
 * database written is libgpod's own to the byte,
 * texts repeated and equal under every sort (the order they came in
 * stands), texts missing, others not ASCII.
 */
struct IndexCase {
	const char *name;
	size_t tracks;
	size_t titles, albums, artists; /* how many different ones */
	bool sparse; /* no genre, no composer, every fifth track no title */
};

class IpodWriteIndex : public ::testing::TestWithParam<IndexCase> {};

/* The case's tracks on the iPod at ipod, made with the database of like (its ids) unless that is empty. */
static Itdb_iTunesDB *indexDatabase(const std::string &ipod, const IndexCase &c, const std::string &like)
{
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	if (!like.empty())
		writeFile(ipod + "/iPod_Control/iTunes/iTunesDB", readFile(like + "/iPod_Control/iTunes/iTunesDB"));
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), nullptr);
	if (!itdb)
		return nullptr;
	static const char *const words[] = {"Zebra", "abba", "Ärger", "ökonomie", "The Band", "the band", "Élan", "10 Years", "2 Days", ""};
	const size_t count = sizeof words / sizeof words[0];
	Itdb_Playlist *master = itdb_playlist_mpl(itdb);
	for (size_t i = 0; i < c.tracks; i++) {
		Itdb_Track *track = itdb_track_new();
		auto text = [&](size_t kinds, size_t salt) {
			size_t k = (i * 7 + salt) % kinds;
			return g_strdup((std::string(words[k % count]) + " " + std::to_string(k / count)).c_str());
		};
		if (!c.sparse || i % 5 != 0)
			track->title = text(c.titles, 0);
		track->album = text(c.albums, 3);
		track->artist = text(c.artists, 5);
		if (!c.sparse) {
			track->genre = g_strdup(words[i % count]);
			track->composer = text(c.artists, 1);
		}
		track->cd_nr = (gint)(i % 2);
		track->track_nr = (gint)(i % 13);
		track->dbid = 1000 + i;
		track->ipod_path = g_strdup((":iPod_Control:Music:F00:t" + std::to_string(i) + ".mp3").c_str());
		itdb_track_add(itdb, track, -1);
		itdb_playlist_add_track(master, track, -1);
	}
	return itdb;
}

TEST_P(IpodWriteIndex, IsLibgpodsOwn)
{
	const IndexCase &c = GetParam();
	ScratchFolder scratch;
	std::string ours = scratch.path("ours"), libgpods = scratch.path("libgpods");
	Itdb_iTunesDB *a = indexDatabase(ours, c, ""), *b = indexDatabase(libgpods, c, ours);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	/* twice through the server, as a run that writes again does */
	for (int i = 0; i < 2; i++) {
		/* the album list's ids are drawn at random: the same draws for both */
		GError *error = nullptr;
		g_random_set_seed(7 + i);
		EXPECT_TRUE(ipodWriteItdb(a, ours, nullptr, &error)) << (error ? error->message : "");
		if (error)
			g_error_free(error);
		GError *libgpodError = nullptr;
		g_random_set_seed(7 + i);
		EXPECT_TRUE(itdb_write(b, &libgpodError)) << (libgpodError ? libgpodError->message : "");
		if (libgpodError)
			g_error_free(libgpodError);
		std::string written = readFile(ours + "/iPod_Control/iTunes/iTunesDB");
		EXPECT_GT(written.size(), c.tracks * 100);
		EXPECT_TRUE(written == readFile(libgpods + "/iPod_Control/iTunes/iTunesDB")) << "write " << i;
	}
	itdb_free(a);
	itdb_free(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpodWriteIndex,
			 ::testing::Values(IndexCase{"Distinct", 400, 400, 90, 40, false},
					   IndexCase{"ManyEqual", 400, 6, 3, 2, false},
					   IndexCase{"Sparse", 300, 50, 10, 5, true},
					   IndexCase{"TwoTracks", 2, 1, 1, 1, false}),
			 [](const ::testing::TestParamInfo<IndexCase> &param) {
				 return std::string(param.param.name);
			 });

/*
 * A copy recorded ahead, before its file is made, as libgpod's
 * itdb_cp_finalize records the same file made: the same path on the iPod,
 * type from the suffix, transferred and size; the mountpoint spelled with
 * a separator at its end or not.
 */
TEST(IpodRecordCopyAhead, IsLibgpodsFinalize)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	const std::string music = "/iPod_Control/Music/F00/";
	for (const char *name : {"libgpod000001.mp3", "libgpod000002.m4a", "libgpod000003",
				 "libgpod000004.aiff5", "libgpod000005.x", "a.b.Mp3"}) {
		for (const std::string &mountpoint : {ipod, ipod + "/"}) {
			SCOPED_TRACE(std::string(name) + " on " + mountpoint);
			Itdb_iTunesDB *itdb = itdb_parse(mountpoint.c_str(), nullptr);
			ASSERT_NE(itdb, nullptr);
			Itdb_Track *ahead = itdb_track_new(), *made = itdb_track_new();
			itdb_track_add(itdb, ahead, -1);
			itdb_track_add(itdb, made, -1);
			std::string destination = ipod + music + name;
			std::string bytes(1234 + strlen(name), 'x');
			ASSERT_TRUE(ipodRecordCopyAhead(ahead, destination, bytes.size()));
			writeFile(destination, bytes);
			ASSERT_NE(itdb_cp_finalize(made, nullptr, destination.c_str(), nullptr), nullptr);
			EXPECT_STREQ(ahead->ipod_path, made->ipod_path);
			EXPECT_EQ(ahead->filetype_marker, made->filetype_marker);
			EXPECT_EQ(ahead->transferred, made->transferred);
			EXPECT_EQ(ahead->size, made->size);
			unlink(destination.c_str());
			itdb_free(itdb);
		}
	}
	/* a file not below the mountpoint records nothing */
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), nullptr);
	ASSERT_NE(itdb, nullptr);
	Itdb_Track *track = itdb_track_new();
	itdb_track_add(itdb, track, -1);
	EXPECT_FALSE(ipodRecordCopyAhead(track, scratch.path("elsewhere.mp3"), 10));
	EXPECT_FALSE(ipodRecordCopyAhead(track, ipod + "x/a.mp3", 10));
	EXPECT_EQ(track->ipod_path, nullptr);
	itdb_free(itdb);
}
