/*
 * What every server's objects are built on: the shared reference count and
 * QueryInterface, with a release seen before the object goes, and the
 * methods a server does not serve, which answer E_NOTIMPL, give no object
 * and name themselves to the hook a server may log them through.
 */
#include "library/itunes_server_defaults.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> events;

/* Serves nothing of Base: every method is a default, every hook records. */
template <class Base> class Logged final : public ServerObject<Base> {
public:
	explicit Logged(const IID &answered) : own(answered) {}
	~Logged() override { events.push_back("deleted"); }

protected:
	void released(ULONG left) override { events.push_back("released " + std::to_string(left)); }
	void notImplementedCall(const char *method) override
	{
		events.push_back(std::string("unexpected ") + method);
	}

private:
	bool answers(REFIID riid) const override { return riid == own; }
	const IID &own;
};

/* The same with no hook of its own, as the iPod server's and the recording server's objects. */
class Silent final : public ServerObject<NotImplementedITunes<IiTunes>> {
	bool answers(REFIID riid) const override { return riid == IID_IiTunes; }
};

/* Stands where an object is expected, so that a default that gives none is seen clearing it. */
template <class T> T *stale()
{
	static char somewhere;
	return reinterpret_cast<T *>(&somewhere);
}

class ServerDefaults : public ::testing::Test {
protected:
	void SetUp() override { events.clear(); }
};

} // namespace

TEST_F(ServerDefaults, AnUnservedMethodNamesItselfAndGivesNoObject)
{
	using Call = std::function<HRESULT(IITUserPlaylist *, void **out)>;
	struct {
		const char *method;
		Call call;
		bool givesObject;
	} cases[] = {
		{"GetTypeInfo",
		 [](IITUserPlaylist *p, void **out) {
			 return p->GetTypeInfo(0, 0, reinterpret_cast<ITypeInfo **>(out));
		 },
		 true},
		{"Invoke",
		 [](IITUserPlaylist *p, void **) {
			 return p->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr);
		 },
		 false},
		{"get_Name", [](IITUserPlaylist *p, void **) { return p->get_Name(nullptr); }, false},
		{"get_TrackDatabaseID",
		 [](IITUserPlaylist *p, void **) { return p->get_TrackDatabaseID(nullptr); }, false},
		{"Search",
		 [](IITUserPlaylist *p, void **out) {
			 return p->Search(nullptr, 0, reinterpret_cast<IITTrackCollection **>(out));
		 },
		 true},
		{"get_Tracks",
		 [](IITUserPlaylist *p, void **out) {
			 return p->get_Tracks(reinterpret_cast<IITTrackCollection **>(out));
		 },
		 true},
		{"AddFile",
		 [](IITUserPlaylist *p, void **out) {
			 return p->AddFile(nullptr, reinterpret_cast<IITOperationStatus **>(out));
		 },
		 true},
		{"CreatePlaylist",
		 [](IITUserPlaylist *p, void **out) {
			 return p->CreatePlaylist(nullptr, reinterpret_cast<IITPlaylist **>(out));
		 },
		 true},
		{"put_Parent", [](IITUserPlaylist *p, void **) { return p->put_Parent(nullptr); }, false},
	};
	IITUserPlaylist *playlist =
		new Logged<NotImplementedUserPlaylist<IITUserPlaylist>>(IID_IITUserPlaylist);
	for (const auto &c : cases) {
		events.clear();
		void *out = stale<void>();
		EXPECT_EQ(c.call(playlist, &out), E_NOTIMPL) << c.method;
		if (c.givesObject) {
			EXPECT_EQ(out, nullptr) << c.method;
		}
		EXPECT_EQ(events, std::vector<std::string>{std::string("unexpected ") + c.method})
			<< c.method;
	}
	playlist->Release();

	/* the other two interfaces' own defaults */
	IiTunes *app = new Logged<NotImplementedITunes<IiTunes>>(IID_IiTunes);
	IITOperationStatus *status = new Logged<NotImplementedOperationStatus<IITOperationStatus>>(
		IID_IITOperationStatus);
	events.clear();
	IITOperationStatus *given = stale<IITOperationStatus>();
	EXPECT_EQ(app->ConvertFile(nullptr, &given), E_NOTIMPL);
	EXPECT_EQ(given, nullptr);
	EXPECT_EQ(app->UpdateIPod(), E_NOTIMPL);
	IITTrackCollection *tracks = stale<IITTrackCollection>();
	EXPECT_EQ(status->get_Tracks(&tracks), E_NOTIMPL);
	EXPECT_EQ(tracks, nullptr);
	EXPECT_EQ(events, (std::vector<std::string>{"unexpected ConvertFile", "unexpected UpdateIPod",
						    "unexpected get_Tracks"}));
	app->Release();
	status->Release();
}

TEST_F(ServerDefaults, WithoutAHookADefaultStillAnswersAndGivesNoObject)
{
	IiTunes *app = new Silent;
	IITPlaylist *playlist = stale<IITPlaylist>();
	EXPECT_EQ(app->CreatePlaylist(nullptr, &playlist), E_NOTIMPL);
	EXPECT_EQ(playlist, nullptr);
	UINT count = 7;
	EXPECT_EQ(app->GetTypeInfoCount(&count), E_NOTIMPL);
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(app->Release(), 0u);
}

TEST_F(ServerDefaults, QueryInterfaceAndReferencesEndInOneDeletion)
{
	IITUserPlaylist *playlist =
		new Logged<NotImplementedUserPlaylist<IITUserPlaylist>>(IID_IITUserPlaylist);
	struct {
		const IID *iid;
		HRESULT expected;
	} cases[] = {
		{&IID_IUnknown, S_OK},
		{&IID_IDispatch, S_OK},
		{&IID_IITUserPlaylist, S_OK},
		{&IID_IITPlaylist, E_NOINTERFACE}, /* not named by answers() */
		{&IID_IClassFactory, E_NOINTERFACE},
	};
	int given = 0;
	for (const auto &c : cases) {
		void *out = stale<void>();
		EXPECT_EQ(playlist->QueryInterface(*c.iid, &out), c.expected);
		if (c.expected == S_OK) {
			EXPECT_EQ(out, static_cast<void *>(playlist)); /* one object, one pointer */
			given++;
		} else {
			EXPECT_EQ(out, nullptr);
		}
	}
	ASSERT_EQ(given, 3);
	EXPECT_EQ(playlist->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
	EXPECT_EQ(playlist->AddRef(), 5u);
	EXPECT_TRUE(events.empty());

	for (ULONG left = 4; left > 0; left--)
		EXPECT_EQ(playlist->Release(), left);
	EXPECT_EQ(playlist->Release(), 0u);
	/* each release seen, the last one before the object goes */
	EXPECT_EQ(events, (std::vector<std::string>{"released 4", "released 3", "released 2",
						    "released 1", "released 0", "deleted"}));
}
