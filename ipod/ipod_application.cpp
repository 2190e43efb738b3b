/*
 * The application object: what CoCreateInstance of iTunesApp gives. It
 * opens the iPod when it is first needed, at the first CreatePlaylist, and
 * holds it to its last release, so that a run that finds nothing to add
 * never touches an iPod. Only CreatePlaylist and UpdateIPod do anything;
 * every other call of the media player's interface answers E_NOTIMPL.
 */
#include "ipod/ipod_application.h"

#include "ipod/ipod_land.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_text.h"

#include "library/itunes_server_defaults.h"

#include <new>

class IpodApplication final : public ServerObject<NotImplementedITunes<IiTunes>> {
public:
	IpodSession session;
	/* no iPod was found: the adds are kept for the one at keepFor (empty: the next one) */
	std::string keepFor;
	std::vector<std::string> keptNames; /* the playlists asked for, by index */

	~IpodApplication() override
	{
		if (opening != notOpened)
			ipodSessionClose(&session);
	}

	/* A new ordinary playlist every time, even beside one of the same name. */
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName, IITPlaylist **iPlaylist) override
	{
		if (!iPlaylist)
			return E_POINTER;
		*iPlaylist = nullptr;
		/* the tool has said that the media are on their way */
		ipodReportAfterToolMessage();
		if (!open())
			return E_FAIL;
		std::string name = ipodUtf8FromBstr(playlistName);
		if (opening == keeping) {
			keptNames.push_back(name);
			*iPlaylist = ipodCreatePlaylist(this, keptNames.size() - 1);
		} else {
			*iPlaylist = ipodCreatePlaylist(this, ipodSessionAddPlaylist(&session, name.c_str()));
		}
		return *iPlaylist ? S_OK : E_OUTOFMEMORY;
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override
	{
		if (!open())
			return E_FAIL;
		/* what was kept is on this computer already */
		if (opening == keeping)
			return S_OK;
		if (!ipodSessionCommit(&session))
			return E_FAIL;
		ipodLandDone(&session);
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IiTunes; }

	/*
	 * The iPod, opened at the first call that needs it, and what waited
	 * for one landed first; with none there, the adds are kept for the
	 * next one. A failure is said once.
	 */
	bool open()
	{
		bool none = false;
		if (opening == notOpened)
			opening = ipodSessionOpen(&session, &none) ? opened : none ? keeping : failed;
		if (opening == opened && !landed) {
			landed = true;
			ipodLandPending(&session);
		}
		if (opening == keeping)
			keepFor = session.mountpoint;
		return opening == opened || opening == keeping;
	}
	enum { notOpened, opened, keeping, failed } opening = notOpened;
	bool landed = false;

	friend const std::string *ipodApplicationKept(IpodApplication *app, size_t index,
						      std::string *keepFor);
};

HRESULT ipodCreateApplication(REFIID riid, void **ppv)
{
	IpodApplication *app = new (std::nothrow) IpodApplication;
	if (!app)
		return E_OUTOFMEMORY;
	ipodReportLibraryMessages();
	HRESULT hr = app->QueryInterface(riid, ppv);
	app->Release();
	return hr;
}

IpodSession *ipodApplicationSession(IpodApplication *app)
{
	return &app->session;
}

const std::string *ipodApplicationKept(IpodApplication *app, size_t index, std::string *keepFor)
{
	if (app->opening != IpodApplication::keeping)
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
