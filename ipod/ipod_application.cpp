/*
 * The application object: what CoCreateInstance of iTunesApp gives. It
 * holds the iPod's database from its creation to its last release; only
 * CreatePlaylist and UpdateIPod do anything, every other call of the media
 * player's interface answers E_NOTIMPL.
 */
#include "ipod/ipod_land.h"
#include "ipod/ipod_server.h"

#include "library/itunes_server_defaults.h"

#include <new>

class IpodApplication final : public ServerObject<NotImplementedITunes<IiTunes>> {
public:
	IpodDatabase database;
	/* no iPod was found: the adds are kept for the one at keepFor (empty: the next one) */
	bool keeping = false;
	std::string keepFor;
	std::vector<std::string> keptNames; /* the playlists asked for, by index */

	~IpodApplication() override { ipodCloseDatabase(&database); }

	/* A new ordinary playlist every time, even beside one of the same name. */
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName, IITPlaylist **iPlaylist) override
	{
		if (!iPlaylist)
			return E_POINTER;
		*iPlaylist = nullptr;
		/* the tool has said that the media are on their way */
		ipodReportAfterToolMessage();
		std::string name = ipodUtf8FromBstr(playlistName);
		if (keeping) {
			keptNames.push_back(name);
			*iPlaylist = ipodCreatePlaylist(this, keptNames.size() - 1);
		} else {
			*iPlaylist = ipodCreatePlaylist(this, ipodAddPlaylist(&database, name.c_str()));
		}
		return *iPlaylist ? S_OK : E_OUTOFMEMORY;
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override
	{
		/* what was kept is on this computer already */
		if (keeping)
			return S_OK;
		if (!ipodWriteDatabase(&database))
			return E_FAIL;
		ipodLandDone(&database);
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IiTunes; }
};

HRESULT ipodCreateApplication(REFIID riid, void **ppv)
{
	IpodApplication *app = new (std::nothrow) IpodApplication;
	if (!app)
		return E_OUTOFMEMORY;
	/* no iPod, or one whose database does not parse: no object, and nothing written */
	ipodReportLibraryMessages();
	bool none;
	if (!ipodOpenDatabase(&app->database, &none) && !none) {
		app->Release();
		return E_FAIL;
	}
	if (none) {
		app->keeping = true;
		app->keepFor = app->database.mountpoint;
	} else {
		/* what waited for an iPod goes first, each in its playlist */
		ipodLandPending(&app->database);
	}
	HRESULT hr = app->QueryInterface(riid, ppv);
	app->Release();
	return hr;
}

IpodDatabase *ipodApplicationDatabase(IpodApplication *app)
{
	return &app->database;
}

const std::string *ipodApplicationKept(IpodApplication *app, size_t index, std::string *keepFor)
{
	if (!app->keeping)
		return nullptr;
	*keepFor = app->keepFor;
	return &app->keptNames[index];
}

void ipodApplicationAddRef(IpodApplication *app)
{
	app->AddRef();
}

void ipodApplicationRelease(IpodApplication *app)
{
	app->Release();
}
