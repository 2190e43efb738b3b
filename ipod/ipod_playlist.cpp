/*
 * The playlist object that CreatePlaylist gives: one object answers
 * IITUserPlaylist and its bases IITPlaylist, IITObject, IDispatch and
 * IUnknown. It keeps the application object, and so the database, alive.
 * Also the status object that AddFile gives: the add is done when AddFile
 * returns, so it is never in progress.
 */
#include "ipod/ipod_application.h"

#include "ipod/ipod_import.h"
#include "ipod/ipod_land.h"
#include "ipod/ipod_text.h"

#include "library/itunes_server_defaults.h"

#include <new>

/* of this file only: a test may link a type of the same name */
namespace {

class IpodStatus final : public ServerObject<NotImplementedOperationStatus<IITOperationStatus>> {
public:
	HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *isInProgress) override
	{
		if (!isInProgress)
			return E_POINTER;
		*isInProgress = 0; /* VARIANT_FALSE */
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IITOperationStatus; }
};

static IITOperationStatus *playlistCreateStatus(void)
{
	return new (std::nothrow) IpodStatus;
}

class IpodPlaylist final : public ServerObject<NotImplementedUserPlaylist<IITUserPlaylist>> {
public:
	IpodPlaylist(IpodApplication *owner, size_t index) : app(owner), place(index)
	{
		ipodApplicationAddRef(app);
	}
	~IpodPlaylist() override { ipodApplicationRelease(app); }

	/* IITObject */
	HRESULT STDMETHODCALLTYPE get_Name(BSTR *name) override
	{
		if (!name)
			return E_POINTER;
		std::string keepFor;
		const std::string *kept = ipodApplicationKept(app, place, &keepFor);
		Itdb_Playlist *playlist = kept ? nullptr : ipodApplicationSession(app)->playlists[place].playlist;
		const char *text = kept ? kept->c_str() : playlist->name ? playlist->name : "";
		/* the ANSI code page is UTF-8 here; a name it cannot measure gives no string either */
		*name = comStringFromAnsi(text, nullptr);
		return *name ? S_OK : E_OUTOFMEMORY;
	}

	/* IITUserPlaylist */
	HRESULT STDMETHODCALLTYPE AddFile(BSTR filePath, IITOperationStatus **iStatus) override
	{
		if (iStatus)
			*iStatus = nullptr;
		std::string path = ipodBytesFromBstr(filePath);
		if (path.empty())
			return E_INVALIDARG;
		std::string keepFor;
		if (const std::string *kept = ipodApplicationKept(app, place, &keepFor)) {
			ipodKeepAdd(*kept, path, keepFor);
		} else {
			IpodSession *session = ipodApplicationSession(app);
			ipodImport(session, session->playlists[place].playlist, path);
		}
		if (iStatus)
			*iStatus = playlistCreateStatus();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE get_Smart(VARIANT_BOOL *isSmart) override
	{
		if (!isSmart)
			return E_POINTER;
		*isSmart = 0; /* VARIANT_FALSE: an ordinary playlist */
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override
	{
		return riid == IID_IITObject || riid == IID_IITPlaylist || riid == IID_IITUserPlaylist;
	}

	IpodApplication *app;
	/* in the database's playlists: a write may move the add onto a database read anew */
	size_t place;
};

} // namespace

IITPlaylist *ipodCreatePlaylist(IpodApplication *app, size_t index)
{
	return new (std::nothrow) IpodPlaylist(app, index);
}
