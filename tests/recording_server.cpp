/*
 * Acts as the COM server end to end: the class object makes an app, the app a playlist, the
 * playlist a user playlist, and adding a file gives a status object. Calls and releases on these
 * objects go through one function into a single shared record, and optionally a log file. Faults
 * held in that record make a chosen step fail. They are read from the environment once, on first
 * access, unless a reset came before.
 */
#include "recording_server.h"

#include "library/itunes_server_defaults.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Static storage starts zeroed, so the object count is 0 and the faults are off before anything is
// read.
Recording theRecording;
bool faultsReadFromEnvironment;

// The value is compared whole, so at most one fault is switched on, and an unknown value switches
// on none.
void recordingReadFaults()
{
	if (faultsReadFromEnvironment)
		return;
	faultsReadFromEnvironment = true;
	const char *fault = getenv("MEDIADROP_RECORDING_FAULT");
	if (!fault)
		return;
	RecordingFaults &f = theRecording.faults;
	f.noClass = strcmp(fault, "no-class") == 0;
	f.noPlaylist = strcmp(fault, "no-playlist") == 0;
	f.refuseUserPlaylist = strcmp(fault, "refuse-user-playlist") == 0;
	f.addFileFails = strcmp(fault, "add-file-fails") == 0;
}

// The log is opened and closed for each line, so what was recorded is in the file even if the
// process ends abruptly. A log that cannot be opened is passed over.
void recordingCall(const std::string &line)
{
	theRecording.calls.push_back(line);
	if (const char *log = getenv("MEDIADROP_RECORDING_LOG")) {
		if (FILE *f = fopen(log, "a")) {
			fprintf(f, "%s\n", line.c_str());
			fclose(f);
		}
	}
}

// Keeps the string and its length in the record and returns the line for the call, such as
// "AddFile Live (4)". The caller still has to record that line.
std::string recordingString(const char *call, BSTR str)
{
	unsigned length = SysStringLen(str);
	theRecording.strings.push_back(std::u16string(str ? str : u"", length));
	theRecording.lengths.push_back(length);
	// A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
	// units. "Live" gets 13 bytes and uses 4.
	std::string bytes(length * 3 + 1, '\0');
	// The conversion refuses a length of zero, so an empty string skips it.
	int n = length ? WideCharToMultiByte(CP_ACP, 0, str, (int)length, &bytes[0],
					     (int)bytes.size(), nullptr, nullptr)
		       : 0;
	bytes.resize(n > 0 ? n : 0);
	return std::string(call) + " " + bytes + " (" + std::to_string(length) + ")";
}

/* The server's objects: each is counted while it lives and records every release. */
template <class Base> class Recorded : public ServerObject<Base> {
public:
	explicit Recorded(const char *objectName) : name(objectName) { theRecording.liveObjects++; }
	~Recorded() override { theRecording.liveObjects--; }

protected:
	void released(ULONG) override { recordingCall(std::string("Release ") + name); }

private:
	// The pointer is kept, not the text, so it must outlive the object; the classes below pass
	// literals.
	const char *name;
};

class RecordingStatus : public Recorded<NotImplementedOperationStatus<IITOperationStatus>> {
public:
	RecordingStatus() : Recorded("status") {}
	HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL *isInProgress) override
	{
		recordingCall("get_InProgress");
		*isInProgress = 0;
		return S_OK;
	}

private:
	// Adds no interface to those the shared base answers by itself, IUnknown and IDispatch.
	bool answers(REFIID) const override { return false; }
};

class RecordingUserPlaylist : public Recorded<NotImplementedUserPlaylist<IITUserPlaylist>> {
public:
	RecordingUserPlaylist() : Recorded("user playlist") {}
	HRESULT STDMETHODCALLTYPE AddFile(BSTR filePath, IITOperationStatus **iStatus) override
	{
		// Recorded before the fault is looked at, so a failing call leaves its line too.
		recordingCall(recordingString("AddFile", filePath));
		if (theRecording.faults.addFileFails) {
			*iStatus = nullptr;
			return E_FAIL;
		}
		*iStatus = new RecordingStatus;
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IITUserPlaylist; }
};

/* Its user-playlist interface is a new object each time it is asked for. */
class RecordingPlaylist : public Recorded<NotImplementedPlaylist<IITPlaylist>> {
public:
	RecordingPlaylist() : Recorded("playlist") {}
	// Handles the user playlist itself because the answer is a separate object with its own count;
	// other interfaces go to the shared implementation.
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
	{
		if (riid == IID_IITUserPlaylist) {
			recordingCall("QueryInterface IITUserPlaylist");
			*ppv = nullptr;
			if (theRecording.faults.refuseUserPlaylist)
				return E_NOINTERFACE;
			*ppv = static_cast<IITUserPlaylist *>(new RecordingUserPlaylist);
			return S_OK;
		}
		recordingCall("QueryInterface other");
		return Recorded::QueryInterface(riid, ppv);
	}

private:
	bool answers(REFIID) const override { return false; }
};

class RecordingApp : public Recorded<NotImplementedITunes<IiTunes>> {
public:
	RecordingApp() : Recorded("app") {}
	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName, IITPlaylist **iPlaylist) override
	{
		// The offset of descriptor 1 counts only what has been written out, so text still buffered
		// in the process does not show.
		if (getenv("MEDIADROP_RECORDING_STDOUT"))
			recordingCall("stdout holds " + std::to_string(lseek(1, 0, SEEK_CUR)));
		recordingCall(recordingString("CreatePlaylist", playlistName));
		if (theRecording.faults.noPlaylist) {
			*iPlaylist = nullptr;
			return E_FAIL;
		}
		*iPlaylist = new RecordingPlaylist;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override
	{
		recordingCall("UpdateIPod");
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return riid == IID_IiTunes; }
};

class RecordingFactory : public StaticClassFactory {
public:
	// An aggregating request is turned down before anything is recorded; an unknown interface is
	// recorded, then refused. A new app starts with one reference, which belongs to the caller.
	HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
	{
		*ppv = nullptr;
		if (outer)
			return CLASS_E_NOAGGREGATION;
		recordingCall(riid == IID_IiTunes ? "CreateInstance IiTunes" : "CreateInstance other");
		if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IiTunes)
			return E_NOINTERFACE;
		*ppv = static_cast<IiTunes *>(new RecordingApp);
		return S_OK;
	}
};

RecordingFactory theFactory;

} // namespace

Recording &recording()
{
	recordingReadFaults();
	return theRecording;
}

void resetRecording()
{
	// Counts the environment as read, so a later access cannot overwrite faults a test sets after
	// the reset.
	faultsReadFromEnvironment = true;
	// Objects still alive will each subtract one when they go. With two alive, a count reset to 0
	// would end at -2.
	int live = theRecording.liveObjects;
	theRecording = Recording();
	theRecording.liveObjects = live;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
	// CoCreateInstance may arrive here before a test has touched the record, so the faults are
	// read here as well.
	recordingReadFaults();
	*ppv = nullptr;
	if (rclsid != CLSID_iTunesApp || theRecording.faults.noClass)
		return CLASS_E_CLASSNOTAVAILABLE;
	return theFactory.QueryInterface(riid, ppv);
}
