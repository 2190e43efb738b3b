/*
 * A substitute for the media library's COM local server, for the tests
 * under Wine. It serves class iTunesApp from its own process, written
 * against the tool's own declarations, and records every call the tool's
 * run makes on it.
 *
 *   substitute_server /RegServer   registers the class, the type library
 *                                  embedded in this exe and every interface
 *                                  that crosses the process boundary,
 *                                  under HKLM\Software\Classes
 *   substitute_server -Embedding   how COM starts it: serves one client
 *
 * Environment (Wine starts the server with the client's environment):
 *   MEDIADROP_SERVER_LOG    file that receives one UTF-8 line per call,
 *                           appended in the order the calls arrive
 *   MEDIADROP_SERVER_FAULT  CreatePlaylist: gives no playlist
 *                           QueryInterface: the playlist refuses
 *                           IITUserPlaylist
 *                           AddFile: fails, gives no status object
 *
 * A call that lands on any other method is logged as "unexpected" with the
 * method's name: a slot that drifted between the declarations and the type
 * library shows up in the log.
 */
#include "library/itunes_server_defaults.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Wine has no DCOM ping: a client that dies leaves its server running. */
static const UINT serverLifetimeCapMs = 30000;

static const CLSID serverPSOAInterface = {
	0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const wchar_t serverTypeLibId[] = L"{22B6D3B9-1186-469B-9D62-AF9EE87CC2A0}";
static const wchar_t serverTypeLibVersion[] = L"1.0";

static HANDLE serverLogFile = INVALID_HANDLE_VALUE;
static char serverFault[32];
static LONG serverObjects;
static DWORD serverThread;

/* False when a log is asked for and cannot be opened: then the server does not serve. */
static bool serverOpenLog()
{
	static wchar_t path[32768];
	DWORD n = GetEnvironmentVariableW(L"MEDIADROP_SERVER_LOG", path, 32768);
	if (n == 0)
		return true;
	if (n >= 32768)
		return false;
	serverLogFile = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
				    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	return serverLogFile != INVALID_HANDLE_VALUE;
}

/* One line per call, written at once so a server that is killed loses nothing. */
static void serverLog(const char *format, ...)
{
	if (serverLogFile == INVALID_HANDLE_VALUE)
		return;
	char line[4096];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(line, sizeof line - 1, format, args);
	va_end(args);
	if (n < 0)
		return;
	if (n > (int)sizeof line - 2)
		n = (int)sizeof line - 2;
	line[n++] = '\n';
	DWORD written;
	WriteFile(serverLogFile, line, (DWORD)n, &written, nullptr);
}

/* The whole COM string, its length taken from the string, as UTF-8. */
static void serverLogString(const char *call, BSTR text)
{
	static char utf8[3 * 2048 + 1];
	int units = (int)SysStringLen(text);
	int n = units ? WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, sizeof utf8 - 1,
					    nullptr, nullptr)
		      : 0;
	utf8[n > 0 ? n : 0] = '\0';
	if (!text)
		serverLog("%s (null)", call);
	else
		serverLog("%s %s", call, utf8);
}

static bool serverFaultIs(const char *call)
{
	return strcmp(serverFault, call) == 0;
}

static void serverObjectCreated()
{
	InterlockedIncrement(&serverObjects);
}

/* The last object gone ends the server: the class object serves one client only. */
static void serverObjectDestroyed()
{
	if (InterlockedDecrement(&serverObjects) == 0)
		PostThreadMessageW(serverThread, WM_QUIT, 0, 0);
}

/*
 * What the server adds to the shared base: each object is counted, logs its
 * release when its last reference goes, which is when the client's release
 * of it has come across from the client's process, and logs a call on a
 * method it does not serve as unexpected.
 */
template <class Base> class Served : public ServerObject<Base> {
protected:
	explicit Served(const char *role) : role_(role) { serverObjectCreated(); }
	~Served() override { serverObjectDestroyed(); }
	void released(ULONG left) override
	{
		if (left == 0)
			serverLog("Release %s", role_);
	}
	void notImplementedCall(const char *method) override { serverLog("unexpected %s", method); }

private:
	const char *role_;
};

class ServerStatus : public Served<NotImplementedOperationStatus<IITOperationStatus>> {
public:
	ServerStatus() : Served("status") {}

private:
	bool answers(REFIID riid) const override { return IsEqualIID(riid, IID_IITOperationStatus); }
};

/*
 * The new playlist. Its user-playlist interface is a tear-off of its own
 * (ServerUserPlaylist), so that the log shows both releases. Across
 * processes COM delivers them together, once the client has released the
 * playlist and the user playlist alike, and the tear-off goes first: the
 * order between the two is COM's, not the client's.
 */
class ServerPlaylist : public Served<NotImplementedPlaylist<IITPlaylist>> {
public:
	ServerPlaylist() : Served("playlist") {}
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override;

	IITUserPlaylist *userPlaylist_ = nullptr; /* the tear-off while it lives */
	bool userPlaylistAsked_ = false;

private:
	bool answers(REFIID riid) const override
	{
		return IsEqualIID(riid, IID_IITObject) || IsEqualIID(riid, IID_IITPlaylist);
	}
};

class ServerUserPlaylist : public Served<NotImplementedUserPlaylist<IITUserPlaylist>> {
public:
	explicit ServerUserPlaylist(ServerPlaylist *playlist)
		: Served("user playlist"), playlist_(playlist)
	{
		playlist_->AddRef();
	}
	~ServerUserPlaylist() override
	{
		playlist_->userPlaylist_ = nullptr;
		playlist_->Release();
	}
	/* One COM identity with the playlist: all but its own interface go there. */
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
	{
		if (IsEqualIID(riid, IID_IITUserPlaylist)) {
			AddRef();
			*object = static_cast<IITUserPlaylist *>(this);
			return S_OK;
		}
		return playlist_->QueryInterface(riid, object);
	}

	HRESULT STDMETHODCALLTYPE AddFile(BSTR filePath, IITOperationStatus **iStatus) override
	{
		serverLogString("AddFile", filePath);
		*iStatus = nullptr;
		if (serverFaultIs("AddFile"))
			return E_FAIL;
		*iStatus = new ServerStatus;
		return S_OK;
	}

private:
	/* its QueryInterface is its own */
	bool answers(REFIID) const override { return false; }

	ServerPlaylist *playlist_;
};

HRESULT STDMETHODCALLTYPE ServerPlaylist::QueryInterface(REFIID riid, void **object)
{
	*object = nullptr;
	if (IsEqualIID(riid, IID_IITUserPlaylist)) {
		/*
		 * COM asks again on its own, for the interface it marshals back
		 * and once more after a refusal: the log keeps the first ask on
		 * each playlist, which is the client's.
		 */
		if (!userPlaylistAsked_)
			serverLog("QueryInterface IITUserPlaylist");
		userPlaylistAsked_ = true;
		if (serverFaultIs("QueryInterface"))
			return E_NOINTERFACE;
		if (userPlaylist_) {
			userPlaylist_->AddRef();
			*object = userPlaylist_;
			return S_OK;
		}
		userPlaylist_ = new ServerUserPlaylist(this);
		*object = userPlaylist_;
		return S_OK;
	}
	return Served::QueryInterface(riid, object);
}

class ServerApp : public Served<NotImplementedITunes<IiTunes>> {
public:
	ServerApp() : Served("application") {}

	HRESULT STDMETHODCALLTYPE CreatePlaylist(BSTR playlistName, IITPlaylist **iPlaylist) override
	{
		serverLogString("CreatePlaylist", playlistName);
		*iPlaylist = nullptr;
		if (serverFaultIs("CreatePlaylist"))
			return E_FAIL;
		*iPlaylist = new ServerPlaylist;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE UpdateIPod() override
	{
		serverLog("UpdateIPod");
		return S_OK;
	}

private:
	bool answers(REFIID riid) const override { return IsEqualIID(riid, IID_IiTunes); }
};

/* The class object; registered for a single use, it is never shared between runs. */
class ServerFactory : public StaticClassFactory {
public:
	HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid,
						 void **object) override
	{
		*object = nullptr;
		if (outer)
			return CLASS_E_NOAGGREGATION;
		ServerApp *app = new ServerApp;
		HRESULT hr = app->QueryInterface(riid, object);
		app->Release();
		return hr;
	}
	HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
	{
		if (lock)
			serverObjectCreated();
		else
			serverObjectDestroyed();
		return S_OK;
	}
};

static bool serverSetKey(const wchar_t *key, const wchar_t *name, const wchar_t *value)
{
	HKEY handle;
	LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE,
				      nullptr, &handle, nullptr);
	if (status == ERROR_SUCCESS) {
		status = RegSetValueExW(handle, name, 0, REG_SZ, (const BYTE *)value,
					(DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
		RegCloseKey(handle);
	}
	if (status != ERROR_SUCCESS)
		fwprintf(stderr, L"substitute_server: registering %ls failed: %ld\n", key, status);
	return status == ERROR_SUCCESS;
}

static bool serverRegisterInterface(REFIID iid, const wchar_t *name)
{
	wchar_t iidText[40], psText[40], key[128], sub[160];
	StringFromGUID2(iid, iidText, 40);
	StringFromGUID2(serverPSOAInterface, psText, 40);
	swprintf(key, 128, L"Software\\Classes\\Interface\\%ls", iidText);
	bool ok = serverSetKey(key, nullptr, name);
	swprintf(sub, 160, L"%ls\\ProxyStubClsid32", key);
	ok = ok && serverSetKey(sub, nullptr, psText);
	swprintf(sub, 160, L"%ls\\TypeLib", key);
	ok = ok && serverSetKey(sub, nullptr, serverTypeLibId);
	ok = ok && serverSetKey(sub, L"Version", serverTypeLibVersion);
	return ok;
}

/*
 * Machine-wide registration: under Wine the per-user classes are not seen
 * by the COM service that starts local servers. The type library is this
 * exe's own resource; loading it first proves it is there.
 */
static int serverRegister()
{
	wchar_t exe[MAX_PATH], quoted[MAX_PATH + 2], clsid[40], key[160];
	DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
	if (n == 0 || n >= MAX_PATH)
		return 1;
	ITypeLib *typeLib;
	HRESULT hr = LoadTypeLibEx(exe, REGKIND_NONE, &typeLib);
	if (FAILED(hr)) {
		fwprintf(stderr, L"substitute_server: no type library in %ls: 0x%08lx\n", exe, hr);
		return 1;
	}
	typeLib->Release();

	StringFromGUID2(CLSID_iTunesApp, clsid, 40);
	swprintf(quoted, MAX_PATH + 2, L"\"%ls\"", exe);
	swprintf(key, 160, L"Software\\Classes\\CLSID\\%ls", clsid);
	bool ok = serverSetKey(key, nullptr, L"iTunesApp");
	swprintf(key, 160, L"Software\\Classes\\CLSID\\%ls\\LocalServer32", clsid);
	ok = ok && serverSetKey(key, nullptr, quoted);

	swprintf(key, 160, L"Software\\Classes\\TypeLib\\%ls\\%ls", serverTypeLibId,
		 serverTypeLibVersion);
	ok = ok && serverSetKey(key, nullptr, L"mediadrop substitute media library");
	swprintf(key, 160, L"Software\\Classes\\TypeLib\\%ls\\%ls\\0\\win32", serverTypeLibId,
		 serverTypeLibVersion);
	ok = ok && serverSetKey(key, nullptr, exe);
	swprintf(key, 160, L"Software\\Classes\\TypeLib\\%ls\\%ls\\FLAGS", serverTypeLibId,
		 serverTypeLibVersion);
	ok = ok && serverSetKey(key, nullptr, L"0");

	/* Base interfaces too: without IITObject's and IITPlaylist's keys the playlist cannot be marshalled. */
	ok = ok && serverRegisterInterface(IID_IiTunes, L"IiTunes");
	ok = ok && serverRegisterInterface(IID_IITObject, L"IITObject");
	ok = ok && serverRegisterInterface(IID_IITPlaylist, L"IITPlaylist");
	ok = ok && serverRegisterInterface(IID_IITUserPlaylist, L"IITUserPlaylist");
	ok = ok && serverRegisterInterface(IID_IITOperationStatus, L"IITOperationStatus");
	return ok ? 0 : 1;
}

static int serverServe()
{
	serverThread = GetCurrentThreadId();
	/* Not serving makes the client's CoCreateInstance fail, which its test sees. */
	if (!serverOpenLog())
		return 1;
	char fault[sizeof serverFault];
	DWORD n = GetEnvironmentVariableA("MEDIADROP_SERVER_FAULT", fault, sizeof fault);
	if (n > 0 && n < sizeof fault)
		memcpy(serverFault, fault, n + 1);

	HRESULT hr = CoInitialize(nullptr);
	if (FAILED(hr)) {
		serverLog("server: CoInitialize failed: 0x%08lx", hr);
		return 1;
	}
	static ServerFactory factory;
	DWORD cookie;
	hr = CoRegisterClassObject(CLSID_iTunesApp, &factory, CLSCTX_LOCAL_SERVER,
				   REGCLS_SINGLEUSE, &cookie);
	if (FAILED(hr)) {
		serverLog("server: CoRegisterClassObject failed: 0x%08lx", hr);
		CoUninitialize();
		return 1;
	}

	SetTimer(nullptr, 0, serverLifetimeCapMs, nullptr);
	MSG msg;
	while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
		if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
			serverLog("server: lifetime cap reached with %ld objects alive",
				  serverObjects);
			break;
		}
		DispatchMessageW(&msg);
	}
	CoRevokeClassObject(cookie);
	CoUninitialize();
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 2 && (_stricmp(argv[1], "/RegServer") == 0 || _stricmp(argv[1], "-RegServer") == 0))
		return serverRegister();
	if (argc == 2 && (_stricmp(argv[1], "-Embedding") == 0 || _stricmp(argv[1], "/Embedding") == 0))
		return serverServe();
	fprintf(stderr, "usage: substitute_server /RegServer | -Embedding\n");
	return 2;
}
