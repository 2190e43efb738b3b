/*
 * The application object: what CoCreateInstance of iTunesApp gives. It
 * opens the iPod when it is first needed, at the first CreatePlaylist, and
 * holds it to its last release, so that a run that finds nothing to add
 * never touches an iPod. Only CreatePlaylist and UpdateIPod do anything;
 * every other call of the media player's interface answers E_NOTIMPL.
 */
#include "ipod/ipod_application.h"

#include "ipod/ipod_report.h"
#include "ipod/ipod_text.h"

#include "library/itunes_server_defaults.h"

#include <new>

class IpodApplication final : public ServerObject<NotImplementedITunes<IiTunes>> {
public:
	IpodSession session;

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
		*iPlaylist = ipodCreatePlaylist(this, ipodSessionAddPlaylist(&session, name.c_str()));
		return *iPlaylist ? S_OK : E_OUTOFMEMORY;
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override
	{
		return open() && ipodSessionCommit(&session) ? S_OK : E_FAIL;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IiTunes; }

	/* The iPod, opened at the first call that needs it; a failure is said once. */
	bool open()
	{
		if (opening == notOpened)
			opening = ipodSessionOpen(&session) ? opened : failed;
		return opening == opened;
	}
	enum { notOpened, opened, failed } opening = notOpened;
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

void ipodApplicationAddRef(IpodApplication *app)
{
	app->AddRef();
}

void ipodApplicationRelease(IpodApplication *app)
{
	app->Release();
}
