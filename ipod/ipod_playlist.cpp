/*
 * The playlist object that CreatePlaylist gives: one object answers
 * IITUserPlaylist and its bases IITPlaylist, IITObject, IDispatch and
 * IUnknown. It keeps the application object, and so the database, alive.
 * Also the status object that AddFile gives: the add is done when AddFile
 * returns, so it is never in progress.
 */
#include "ipod/ipod_server.h"

#include <new>

template <typename T> static HRESULT playlistNotImplemented(T **out)
{
	if (out)
		*out = nullptr;
	return E_NOTIMPL;
}

class IpodStatus final : public IITOperationStatus {
public:
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IITOperationStatus) {
			*ppv = static_cast<IITOperationStatus *>(this);
			AddRef();
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
	ULONG STDMETHODCALLTYPE Release() override
	{
		ULONG left = --references;
		if (left == 0)
			delete this;
		return left;
	}
	HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override
	{
		if (!count)
			return E_POINTER;
		*count = 0;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **info) override
	{
		return playlistNotImplemented(info);
	}
	HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *,
					 EXCEPINFO *, UINT *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *isInProgress) override
	{
		if (!isInProgress)
			return E_POINTER;
		*isInProgress = 0; /* VARIANT_FALSE */
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **tracks) override
	{
		return playlistNotImplemented(tracks);
	}

private:
	ULONG references = 1;
};

class IpodPlaylist final : public IITUserPlaylist {
public:
	IpodPlaylist(IpodApplication *owner, Itdb_Playlist *list) : app(owner), playlist(list)
	{
		ipodApplicationAddRef(app);
	}

	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IITObject ||
		    riid == IID_IITPlaylist || riid == IID_IITUserPlaylist) {
			*ppv = static_cast<IITUserPlaylist *>(this);
			AddRef();
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
	ULONG STDMETHODCALLTYPE Release() override
	{
		ULONG left = --references;
		if (left == 0) {
			ipodApplicationRelease(app);
			delete this;
		}
		return left;
	}

	HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override
	{
		if (!count)
			return E_POINTER;
		*count = 0;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **info) override
	{
		return playlistNotImplemented(info);
	}
	HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *,
					 EXCEPINFO *, UINT *) override
	{
		return E_NOTIMPL;
	}

	/* IITObject */
	HRESULT STDMETHODCALLTYPE GetITObjectIDs(LONG *, LONG *, LONG *, LONG *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE get_Name(BSTR *name) override
	{
		if (!name)
			return E_POINTER;
		*name = ipodBstrFromUtf8(playlist->name ? playlist->name : "");
		return *name ? S_OK : E_OUTOFMEMORY;
	}
	HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Index(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_SourceID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_PlaylistID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_TrackID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_TrackDatabaseID(LONG *) override { return E_NOTIMPL; }

	/* IITPlaylist */
	HRESULT STDMETHODCALLTYPE Delete() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE PlayFirstTrack() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Print(VARIANT_BOOL, LONG, BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Search(BSTR, LONG, IITTrackCollection **tracks) override
	{
		return playlistNotImplemented(tracks);
	}
	HRESULT STDMETHODCALLTYPE get_Kind(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Source(IITSource **source) override
	{
		return playlistNotImplemented(source);
	}
	HRESULT STDMETHODCALLTYPE get_Duration(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Shuffle(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_Shuffle(VARIANT_BOOL) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Size(double *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_SongRepeat(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_SongRepeat(LONG) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Time(BSTR *time) override
	{
		return playlistNotImplemented(time);
	}
	HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **tracks) override
	{
		return playlistNotImplemented(tracks);
	}

	/* IITUserPlaylist */
	HRESULT STDMETHODCALLTYPE AddFile(BSTR filePath, IITOperationStatus **iStatus) override
	{
		if (iStatus)
			*iStatus = nullptr;
		std::string path = ipodBytesFromBstr(filePath);
		if (path.empty())
			return E_INVALIDARG;
		ipodImport(ipodApplicationDatabase(app), playlist, path);
		if (iStatus)
			*iStatus = ipodCreateStatus();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE AddFiles(VARIANT *, IITOperationStatus **status) override
	{
		return playlistNotImplemented(status);
	}
	HRESULT STDMETHODCALLTYPE AddURL(BSTR, IITURLTrack **track) override
	{
		return playlistNotImplemented(track);
	}
	HRESULT STDMETHODCALLTYPE AddTrack(VARIANT *, IITTrack **track) override
	{
		return playlistNotImplemented(track);
	}
	HRESULT STDMETHODCALLTYPE get_Shared(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_Shared(VARIANT_BOOL) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Smart(VARIANT_BOOL *isSmart) override
	{
		if (!isSmart)
			return E_POINTER;
		*isSmart = 0; /* VARIANT_FALSE: an ordinary playlist */
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE get_SpecialKind(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Parent(IITUserPlaylist **parent) override
	{
		return playlistNotImplemented(parent);
	}
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR, IITPlaylist **created) override
	{
		return playlistNotImplemented(created);
	}
	HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, IITPlaylist **folder) override
	{
		return playlistNotImplemented(folder);
	}
	HRESULT STDMETHODCALLTYPE put_Parent(VARIANT *) override { return E_NOTIMPL; }

private:
	ULONG references = 1;
	IpodApplication *app;
	Itdb_Playlist *playlist; /* owned by the database */
};

IITPlaylist *ipodCreatePlaylist(IpodApplication *app, Itdb_Playlist *playlist)
{
	return new (std::nothrow) IpodPlaylist(app, playlist);
}

IITOperationStatus *ipodCreateStatus(void)
{
	return new (std::nothrow) IpodStatus;
}
