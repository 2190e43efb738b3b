/*
 * What a server's objects are built on, so that a server writes only the
 * methods it serves:
 *
 *   ServerObject         IUnknown: one reference count, QueryInterface for
 *                        IUnknown, IDispatch and what the object answers(),
 *                        the last release deleting the object
 *   NotImplemented...    every other method of the media player's
 *                        interfaces: E_NOTIMPL, with any object it would give
 *                        set to null, once notImplementedCall has its name
 *   StaticClassFactory   a class factory that lives as long as the program
 *
 *   class App final : public ServerObject<NotImplementedITunes<IiTunes>> { ... };
 *
 * The hooks, released and notImplementedCall, do nothing unless a server
 * overrides them: one that logs its calls sees there the releases and the
 * calls it does not serve.
 */
#ifndef MEDIADROP_ITUNES_SERVER_DEFAULTS_H
#define MEDIADROP_ITUNES_SERVER_DEFAULTS_H

#include "library/itunes_interfaces.h"

#include <atomic>

/* Gives a COM server its groundwork: a layer that counts references and answers QueryInterface,
   laid over layers of stub methods that a server overrides where it has something to serve.
   ServerObject derives from its template argument, so the layers form one chain from the interface
   through the stubs to the server's class, and a virtual call lands on the override nearest that
   class. Stub calls meet in notImplemented, which hands the method's name to a hook;
   QueryInterface, AddRef and Release do not pass through it. The class factory stands outside the
   chain and keeps no state. */
template <class Interface> class ServerObject : public Interface {
public:
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		/* The two common identifiers are tested first, so answers() need not list them. Every
		   accepted identifier gets the same pointer, so answers() may accept only interfaces that
		   are found at the address of Interface. */
		if (riid == IID_IUnknown || riid == IID_IDispatch || answers(riid)) {
			*ppv = static_cast<Interface *>(this);
			/* The pointer handed out carries its own reference, which the caller must release. */
			this->AddRef();
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	/* Returns the count after the increment, in one atomic step: 1 becomes 2 and 2 is returned. */
	ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
	ULONG STDMETHODCALLTYPE Release() override
	{
		/* The new count is kept in a local because the member is gone once the object is deleted.
		   The atomic decrement gives each release its own value, so just one of them sees zero. */
		ULONG left = --references;
		/* Runs before the delete, while the derived object is still whole, so a server's override
		   is the one called, even for the last release. */
		released(left);
		if (left == 0)
			delete this;
		return left;
	}

protected:
	/* A new object already holds one reference, its creator's. Created at 1, it goes to 2 by a
	   QueryInterface, back to 1 when the creator releases, and is deleted when the other holder
	   releases. */
	ServerObject() = default;
	/* the object's own clean-up, after its last release */
	virtual ~ServerObject() = default;
	/* The identifiers the object answers besides IUnknown and IDispatch. */
	virtual bool answers(REFIID riid) const = 0;
	/* After each release with the references left; at none the object is deleted next. */
	virtual void released(ULONG left) { (void)left; }

private:
	/* a server's objects may be released from more than one thread */
	std::atomic<ULONG> references{1};
};

/* The root of the stub layers: the IDispatch methods, and the helpers that the layers above reach
   as this->notImplemented. They need the this-> because the base depends on the template
   parameter, and a bare name would not be looked up in it. */
template <class Interface> class NotImplementedDispatch : public Interface {
public:
	HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *pctinfo) override
	{
		/* The count is set to zero although the call fails, so a caller that ignores the result
		   sees no type information to ask for. */
		if (pctinfo)
			*pctinfo = 0;
		return notImplemented("GetTypeInfoCount");
	}
	HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **ppTInfo) override
	{
		return notImplemented("GetTypeInfo", ppTInfo);
	}
	/* The caller's identifier array is left as it was. With this and Invoke unserved, a client
	   cannot call by name and has to go through the interface's own methods. */
	HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
	{
		return notImplemented("GetIDsOfNames");
	}
	HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *,
					 EXCEPINFO *, UINT *) override
	{
		return notImplemented("Invoke");
	}

protected:
	/* Each method the server does not serve, by its name, before it answers E_NOTIMPL. */
	virtual void notImplementedCall(const char *method) { (void)method; }

	/* For methods that give no object. Plain values and strings are not written, so their callers
	   must look at the result before reading them. */
	HRESULT notImplemented(const char *method)
	{
		notImplementedCall(method);
		return E_NOTIMPL;
	}
	/* Chosen when a stub passes on its object out-parameter, with T deduced from it: an
	   IITPlaylist ** makes T IITPlaylist. A null out is accepted and skipped. */
	template <class T> HRESULT notImplemented(const char *method, T **out)
	{
		if (out)
			*out = nullptr;
		/* Without a second argument this picks the other overload, so it does not call itself. The
		   hook runs after the pointer has been cleared. */
		return notImplemented(method);
	}
};

/* Each override must match a virtual method of Interface, or the class does not compile. A pure
   virtual method that has no stub here stays abstract until a class further along the chain writes
   it. */
template <class Interface> class NotImplementedITunes : public NotImplementedDispatch<Interface> {
public:
	HRESULT STDMETHODCALLTYPE BackTrack() override { return this->notImplemented("BackTrack"); }
	HRESULT STDMETHODCALLTYPE FastForward() override { return this->notImplemented("FastForward"); }
	HRESULT STDMETHODCALLTYPE NextTrack() override { return this->notImplemented("NextTrack"); }
	HRESULT STDMETHODCALLTYPE Pause() override { return this->notImplemented("Pause"); }
	HRESULT STDMETHODCALLTYPE Play() override { return this->notImplemented("Play"); }
	HRESULT STDMETHODCALLTYPE PlayFile(BSTR) override { return this->notImplemented("PlayFile"); }
	HRESULT STDMETHODCALLTYPE PlayPause() override { return this->notImplemented("PlayPause"); }
	HRESULT STDMETHODCALLTYPE PreviousTrack() override
	{
		return this->notImplemented("PreviousTrack");
	}
	HRESULT STDMETHODCALLTYPE Resume() override { return this->notImplemented("Resume"); }
	HRESULT STDMETHODCALLTYPE Rewind() override { return this->notImplemented("Rewind"); }
	HRESULT STDMETHODCALLTYPE Stop() override { return this->notImplemented("Stop"); }
	HRESULT STDMETHODCALLTYPE ConvertFile(BSTR, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("ConvertFile", iStatus);
	}
	HRESULT STDMETHODCALLTYPE ConvertFiles(VARIANT *, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("ConvertFiles", iStatus);
	}
	HRESULT STDMETHODCALLTYPE ConvertTrack(VARIANT *, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("ConvertTrack", iStatus);
	}
	HRESULT STDMETHODCALLTYPE ConvertTracks(VARIANT *, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("ConvertTracks", iStatus);
	}
	HRESULT STDMETHODCALLTYPE CheckVersion(LONG, LONG, VARIANT_BOOL *) override
	{
		return this->notImplemented("CheckVersion");
	}
	HRESULT STDMETHODCALLTYPE GetITObjectByID(LONG, LONG, LONG, LONG, IITObject **iObject) override
	{
		return this->notImplemented("GetITObjectByID", iObject);
	}
	/* importIntoLibrary ignores the result and tests the pointer. When this stub answers, it finds
	   a null playlist, skips the query and AddFile, and still goes on to UpdateIPod. */
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR, IITPlaylist **iPlaylist) override
	{
		return this->notImplemented("CreatePlaylist", iPlaylist);
	}
	HRESULT STDMETHODCALLTYPE OpenURL(BSTR) override { return this->notImplemented("OpenURL"); }
	HRESULT STDMETHODCALLTYPE GotoMusicStoreHomePage() override
	{
		return this->notImplemented("GotoMusicStoreHomePage");
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override { return this->notImplemented("UpdateIPod"); }
	/* The string out-parameter is not cleared, unlike the object pointers of the other stubs. */
	HRESULT STDMETHODCALLTYPE Authorize(LONG, VARIANT *, BSTR *) override
	{
		return this->notImplemented("Authorize");
	}
	HRESULT STDMETHODCALLTYPE Quit() override { return this->notImplemented("Quit"); }
};

/* Stubs for the identity and naming methods, kept in their own layer so that the playlist layers
   can build on them. */
template <class Interface> class NotImplementedObject : public NotImplementedDispatch<Interface> {
public:
	/* None of the four identifiers is written, so they mean nothing after this answer. */
	HRESULT STDMETHODCALLTYPE GetITObjectIDs(LONG *, LONG *, LONG *, LONG *) override
	{
		return this->notImplemented("GetITObjectIDs");
	}
	HRESULT STDMETHODCALLTYPE get_Name(BSTR *) override { return this->notImplemented("get_Name"); }
	HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return this->notImplemented("put_Name"); }
	HRESULT STDMETHODCALLTYPE get_Index(LONG *) override { return this->notImplemented("get_Index"); }
	HRESULT STDMETHODCALLTYPE get_SourceID(LONG *) override
	{
		return this->notImplemented("get_SourceID");
	}
	HRESULT STDMETHODCALLTYPE get_PlaylistID(LONG *) override
	{
		return this->notImplemented("get_PlaylistID");
	}
	HRESULT STDMETHODCALLTYPE get_TrackID(LONG *) override
	{
		return this->notImplemented("get_TrackID");
	}
	HRESULT STDMETHODCALLTYPE get_TrackDatabaseID(LONG *) override
	{
		return this->notImplemented("get_TrackDatabaseID");
	}
};

template <class Interface> class NotImplementedPlaylist : public NotImplementedObject<Interface> {
public:
	HRESULT STDMETHODCALLTYPE Delete() override { return this->notImplemented("Delete"); }
	HRESULT STDMETHODCALLTYPE PlayFirstTrack() override
	{
		return this->notImplemented("PlayFirstTrack");
	}
	HRESULT STDMETHODCALLTYPE Print(VARIANT_BOOL, LONG, BSTR) override
	{
		return this->notImplemented("Print");
	}
	HRESULT STDMETHODCALLTYPE Search(BSTR, LONG, IITTrackCollection **iTrackCollection) override
	{
		return this->notImplemented("Search", iTrackCollection);
	}
	HRESULT STDMETHODCALLTYPE get_Kind(LONG *) override { return this->notImplemented("get_Kind"); }
	HRESULT STDMETHODCALLTYPE get_Source(IITSource **iSource) override
	{
		return this->notImplemented("get_Source", iSource);
	}
	HRESULT STDMETHODCALLTYPE get_Duration(LONG *) override
	{
		return this->notImplemented("get_Duration");
	}
	HRESULT STDMETHODCALLTYPE get_Shuffle(VARIANT_BOOL *) override
	{
		return this->notImplemented("get_Shuffle");
	}
	HRESULT STDMETHODCALLTYPE put_Shuffle(VARIANT_BOOL) override
	{
		return this->notImplemented("put_Shuffle");
	}
	HRESULT STDMETHODCALLTYPE get_Size(double *) override { return this->notImplemented("get_Size"); }
	HRESULT STDMETHODCALLTYPE get_SongRepeat(LONG *) override
	{
		return this->notImplemented("get_SongRepeat");
	}
	HRESULT STDMETHODCALLTYPE put_SongRepeat(LONG) override
	{
		return this->notImplemented("put_SongRepeat");
	}
	HRESULT STDMETHODCALLTYPE get_Time(BSTR *) override { return this->notImplemented("get_Time"); }
	HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL *) override
	{
		return this->notImplemented("get_Visible");
	}
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) override
	{
		return this->notImplemented("get_Tracks", iTrackCollection);
	}
};

template <class Interface>
class NotImplementedUserPlaylist : public NotImplementedPlaylist<Interface> {
public:
	/* The status comes back null, so importIntoLibrary has no operation to release at its end. */
	HRESULT STDMETHODCALLTYPE AddFile(BSTR, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("AddFile", iStatus);
	}
	HRESULT STDMETHODCALLTYPE AddFiles(VARIANT *, IITOperationStatus **iStatus) override
	{
		return this->notImplemented("AddFiles", iStatus);
	}
	HRESULT STDMETHODCALLTYPE AddURL(BSTR, IITURLTrack **iURLTrack) override
	{
		return this->notImplemented("AddURL", iURLTrack);
	}
	HRESULT STDMETHODCALLTYPE AddTrack(VARIANT *, IITTrack **iAddedTrack) override
	{
		return this->notImplemented("AddTrack", iAddedTrack);
	}
	HRESULT STDMETHODCALLTYPE get_Shared(VARIANT_BOOL *) override
	{
		return this->notImplemented("get_Shared");
	}
	HRESULT STDMETHODCALLTYPE put_Shared(VARIANT_BOOL) override
	{
		return this->notImplemented("put_Shared");
	}
	HRESULT STDMETHODCALLTYPE get_Smart(VARIANT_BOOL *) override
	{
		return this->notImplemented("get_Smart");
	}
	HRESULT STDMETHODCALLTYPE get_SpecialKind(LONG *) override
	{
		return this->notImplemented("get_SpecialKind");
	}
	HRESULT STDMETHODCALLTYPE get_Parent(IITUserPlaylist **iParentPlayList) override
	{
		return this->notImplemented("get_Parent", iParentPlayList);
	}
	/* Reports the same name as the application's CreatePlaylist stub. A hook that logs calls must
	   add which object it belongs to if the two are to be told apart. */
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR, IITPlaylist **iPlaylist) override
	{
		return this->notImplemented("CreatePlaylist", iPlaylist);
	}
	HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, IITPlaylist **iFolder) override
	{
		return this->notImplemented("CreateFolder", iFolder);
	}
	/* The VARIANT is an input, so the form without an out-parameter is used and the caller's value
	   stays untouched. */
	HRESULT STDMETHODCALLTYPE put_Parent(VARIANT *) override
	{
		return this->notImplemented("put_Parent");
	}
};

/* Built straight on the dispatch layer, so an operation status has no stubs for names or object
   identifiers. */
template <class Interface>
class NotImplementedOperationStatus : public NotImplementedDispatch<Interface> {
public:
	/* The flag is not written: a caller that polls it must stop on the failed result instead of
	   testing the value. */
	HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *) override
	{
		return this->notImplemented("get_InProgress");
	}
	HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) override
	{
		return this->notImplemented("get_Tracks", iTrackCollection);
	}
};

/*
 * A class factory that lives as long as the program, as a static object,
 * so its references are not counted. A server writes CreateInstance, and
 * LockServer where it counts the locks.
 */
struct StaticClassFactory : public IClassFactory {
	/* Answers IUnknown and IClassFactory but, unlike ServerObject, not IDispatch. */
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IClassFactory) {
			*ppv = static_cast<IClassFactory *>(this);
			/* No AddRef before this return, as there is no count to raise. */
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	/* Fixed answers in place of a count. CoCreateInstance releases the factory after each
	   creation; that returns 1, never zero, and deletes nothing, so the same object serves the
	   next request. */
	ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
	ULONG STDMETHODCALLTYPE Release() override { return 1; }
	/* Accepts lock and unlock alike without recording either. */
	HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

#endif
