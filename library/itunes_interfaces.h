/*
 * The media player's COM automation interfaces, as mediadrop declares them.
 *
 * A call on an interface lands on a vtable slot by position, so every method
 * stands in its published order, base interfaces first (IUnknown 0-2,
 * IDispatch 3-6). The tool calls three slots: IiTunes::CreatePlaylist (24),
 * IiTunes::UpdateIPod (27) and IITUserPlaylist::AddFile (30).
 */
#ifndef MEDIADROP_ITUNES_INTERFACES_H
#define MEDIADROP_ITUNES_INTERFACES_H

#include "platform/platform.h"

/* The identifiers that the tool holds. */
extern const CLSID CLSID_iTunesApp;
extern const IID IID_IiTunes;
/* CreatePlaylist hands back an IITPlaylist, whose table ends before AddFile; a caller gets from
   one to the other by asking QueryInterface for this identifier, not by a cast. */
extern const IID IID_IITUserPlaylist;

/* Identifiers only a server needs, to answer QueryInterface as the real one does. */
extern const IID IID_IITObject;
/* With single inheritance, a user playlist can answer for this base and for IITObject with the
   same pointer it gives for IITUserPlaylist. */
extern const IID IID_IITPlaylist;
extern const IID IID_IITOperationStatus;

/* Named as parameter types only; nothing of theirs is called. */
struct IITTrackCollection;
/* This one, IITTrackCollection, IITTrack and IITURLTrack stay incomplete: a pointer to them can be
   passed on, but no method can be called through it. */
struct IITSource;
struct IITTrack;
struct IITURLTrack;
/* Declared ahead because IiTunes names it, IITPlaylist and IITOperationStatus before their
   definitions below. */
struct IITObject;
struct IITPlaylist;
struct IITOperationStatus;

/* Its own methods start at slot 7, after the seven inherited ones. Adding, removing or reordering
   a line shifts every later slot, and the compiler would not complain: the call would simply land
   on another method. A virtual destructor would take slots too; a COM object's lifetime goes
   through Release instead. */
struct IiTunes : public IDispatch {
	virtual HRESULT STDMETHODCALLTYPE BackTrack() = 0;
	virtual HRESULT STDMETHODCALLTYPE FastForward() = 0;
	virtual HRESULT STDMETHODCALLTYPE NextTrack() = 0;
	virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
	virtual HRESULT STDMETHODCALLTYPE Play() = 0;
	virtual HRESULT STDMETHODCALLTYPE PlayFile(BSTR filePath) = 0;
	virtual HRESULT STDMETHODCALLTYPE PlayPause() = 0;
	virtual HRESULT STDMETHODCALLTYPE PreviousTrack() = 0;
	virtual HRESULT STDMETHODCALLTYPE Resume() = 0;
	virtual HRESULT STDMETHODCALLTYPE Rewind() = 0;
	virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
	virtual HRESULT STDMETHODCALLTYPE ConvertFile(BSTR filePath, IITOperationStatus **iStatus) = 0;
	virtual HRESULT STDMETHODCALLTYPE ConvertFiles(VARIANT *filePaths,
						       IITOperationStatus **iStatus) = 0;
	virtual HRESULT STDMETHODCALLTYPE ConvertTrack(VARIANT *iTrackToConvert,
						       IITOperationStatus **iStatus) = 0;
	virtual HRESULT STDMETHODCALLTYPE ConvertTracks(VARIANT *iTracksToConvert,
							IITOperationStatus **iStatus) = 0;
	/* A VARIANT_BOOL is 16 bits wide with true as -1, so compare it with VARIANT_FALSE rather than
	   with 1. */
	virtual HRESULT STDMETHODCALLTYPE CheckVersion(LONG majorVersion, LONG minorVersion,
						       VARIANT_BOOL *isCompatible) = 0;
	virtual HRESULT STDMETHODCALLTYPE GetITObjectByID(LONG sourceID, LONG playlistID,
							  LONG trackID, LONG databaseID,
							  IITObject **iObject) = 0;
	/* Slot 24: 7 + 17 methods before it. By COM's rule the interface handed back carries a
	   reference that the caller must release. */
	virtual HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName,
							 IITPlaylist **iPlaylist) = 0;
	virtual HRESULT STDMETHODCALLTYPE OpenURL(BSTR URL) = 0;
	virtual HRESULT STDMETHODCALLTYPE GotoMusicStoreHomePage() = 0;
	/* Slot 27, with OpenURL at 25 and GotoMusicStoreHomePage at 26 holding the places between it
	   and CreatePlaylist. */
	virtual HRESULT STDMETHODCALLTYPE UpdateIPod() = 0;
	virtual HRESULT STDMETHODCALLTYPE Authorize(LONG numElems, VARIANT *data, BSTR *names) = 0;
	/* Slot 29. The table may stop here because leaving out a tail moves no earlier slot. */
	virtual HRESULT STDMETHODCALLTYPE Quit() = 0;
	/* Later slots (collections, volume, player state) are never called. */
};

/* Takes slots 7 to 14, which every interface derived from it inherits. */
struct IITObject : public IDispatch {
	virtual HRESULT STDMETHODCALLTYPE GetITObjectIDs(LONG *sourceID, LONG *playlistID,
							 LONG *trackID, LONG *databaseID) = 0;
	/* A BSTR handed out belongs to the caller, who frees it with SysFreeString. */
	virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR *name) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR name) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Index(LONG *index) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_SourceID(LONG *sourceID) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_PlaylistID(LONG *playlistID) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_TrackID(LONG *trackID) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_TrackDatabaseID(LONG *databaseID) = 0;
};

/* Takes slots 15 to 29, so a method added here or in IITObject would move AddFile as well. */
struct IITPlaylist : public IITObject {
	virtual HRESULT STDMETHODCALLTYPE Delete() = 0;
	virtual HRESULT STDMETHODCALLTYPE PlayFirstTrack() = 0;
	virtual HRESULT STDMETHODCALLTYPE Print(VARIANT_BOOL showPrintDialog, LONG printKind,
						BSTR theme) = 0;
	virtual HRESULT STDMETHODCALLTYPE Search(BSTR searchText, LONG searchFields,
						 IITTrackCollection **iTrackCollection) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Kind(LONG *kind) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Source(IITSource **iSource) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Duration(LONG *duration) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Shuffle(VARIANT_BOOL *isShuffle) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_Shuffle(VARIANT_BOOL isShuffle) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Size(double *size) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_SongRepeat(LONG *repeatMode) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_SongRepeat(LONG repeatMode) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Time(BSTR *time) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL *isVisible) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) = 0;
};

/* Its own slots run from 30 to 41. */
struct IITUserPlaylist : public IITPlaylist {
	/* Slot 30: 7 of IDispatch and its base, 8 of IITObject and 15 of IITPlaylist come before it. */
	virtual HRESULT STDMETHODCALLTYPE AddFile(BSTR filePath, IITOperationStatus **iStatus) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddFiles(VARIANT *filePaths,
						   IITOperationStatus **iStatus) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddURL(BSTR URL, IITURLTrack **iURLTrack) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddTrack(VARIANT *iTrackToAdd, IITTrack **iAddedTrack) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Shared(VARIANT_BOOL *isShared) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_Shared(VARIANT_BOOL isShared) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Smart(VARIANT_BOOL *isSmart) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_SpecialKind(LONG *specialKind) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Parent(IITUserPlaylist **iParentPlayList) = 0;
	/* Slot 39 here, unlike the method of the same name and parameters at slot 24 of IiTunes: the
	   pointer's type decides which is called. */
	virtual HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName,
							 IITPlaylist **iPlaylist) = 0;
	virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR folderName, IITPlaylist **iFolder) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_Parent(VARIANT *iParentPlayList) = 0;
};

/* Derives from IDispatch directly, not from IITObject, so its methods are slots 7 and 8. */
struct IITOperationStatus : public IDispatch {
	virtual HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *isInProgress) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Tracks(IITTrackCollection **iTrackCollection) = 0;
};

#endif
