/*
 * Defaults for a server's objects: every method of the media player's
 * interfaces answers E_NOTIMPL, with any object it would give set to null,
 * so a server writes only the methods it serves. IUnknown is always the
 * server's own.
 *
 *   class App : public NotImplementedITunes<IiTunes> { ... };
 */
#ifndef MEDIADROP_ITUNES_SERVER_DEFAULTS_H
#define MEDIADROP_ITUNES_SERVER_DEFAULTS_H

#include "library/itunes_interfaces.h"

template <class T> inline void notImplementedClear(T **out)
{
	if (out)
		*out = nullptr;
}

template <class Interface> struct NotImplementedDispatch : public Interface {
	HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *pctinfo) override
	{
		if (pctinfo)
			*pctinfo = 0;
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **ppTInfo) override
	{
		notImplementedClear(ppTInfo);
		return E_NOTIMPL;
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
};

template <class Interface> struct NotImplementedITunes : public NotImplementedDispatch<Interface> {
	HRESULT STDMETHODCALLTYPE BackTrack() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE FastForward() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE NextTrack() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Play() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE PlayFile(BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE PlayPause() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE PreviousTrack() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Rewind() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE ConvertFile(BSTR, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE ConvertFiles(VARIANT *, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE ConvertTrack(VARIANT *, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE ConvertTracks(VARIANT *, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE CheckVersion(LONG, LONG, VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetITObjectByID(LONG, LONG, LONG, LONG, IITObject **iObject) override
	{
		notImplementedClear(iObject);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR, IITPlaylist **iPlaylist) override
	{
		notImplementedClear(iPlaylist);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE OpenURL(BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GotoMusicStoreHomePage() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE UpdateIPod() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Authorize(LONG, VARIANT *, BSTR *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Quit() override { return E_NOTIMPL; }
};

template <class Interface> struct NotImplementedObject : public NotImplementedDispatch<Interface> {
	HRESULT STDMETHODCALLTYPE GetITObjectIDs(LONG *, LONG *, LONG *, LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Name(BSTR *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Index(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_SourceID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_PlaylistID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_TrackID(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_TrackDatabaseID(LONG *) override { return E_NOTIMPL; }
};

template <class Interface> struct NotImplementedPlaylist : public NotImplementedObject<Interface> {
	HRESULT STDMETHODCALLTYPE Delete() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE PlayFirstTrack() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Print(VARIANT_BOOL, LONG, BSTR) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE Search(BSTR, LONG, IITTrackCollection **iTrackCollection) override
	{
		notImplementedClear(iTrackCollection);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE get_Kind(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Source(IITSource **iSource) override
	{
		notImplementedClear(iSource);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE get_Duration(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Shuffle(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_Shuffle(VARIANT_BOOL) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Size(double *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_SongRepeat(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_SongRepeat(LONG) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Time(BSTR *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) override
	{
		notImplementedClear(iTrackCollection);
		return E_NOTIMPL;
	}
};

template <class Interface> struct NotImplementedUserPlaylist : public NotImplementedPlaylist<Interface> {
	HRESULT STDMETHODCALLTYPE AddFile(BSTR, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE AddFiles(VARIANT *, IITOperationStatus **iStatus) override
	{
		notImplementedClear(iStatus);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE AddURL(BSTR, IITURLTrack **iURLTrack) override
	{
		notImplementedClear(iURLTrack);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE AddTrack(VARIANT *, IITTrack **iAddedTrack) override
	{
		notImplementedClear(iAddedTrack);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE get_Shared(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE put_Shared(VARIANT_BOOL) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Smart(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_SpecialKind(LONG *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Parent(IITUserPlaylist **iParentPlayList) override
	{
		notImplementedClear(iParentPlayList);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR, IITPlaylist **iPlaylist) override
	{
		notImplementedClear(iPlaylist);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, IITPlaylist **iFolder) override
	{
		notImplementedClear(iFolder);
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE put_Parent(VARIANT *) override { return E_NOTIMPL; }
};

template <class Interface> struct NotImplementedOperationStatus : public NotImplementedDispatch<Interface> {
	HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) override
	{
		notImplementedClear(iTrackCollection);
		return E_NOTIMPL;
	}
};

/*
 * A class factory that lives as long as the program, as a static object,
 * so its references are not counted. A server writes only CreateInstance.
 */
struct StaticClassFactory : public IClassFactory {
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IClassFactory) {
			*ppv = static_cast<IClassFactory *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
	ULONG STDMETHODCALLTYPE Release() override { return 1; }
	HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

#endif
