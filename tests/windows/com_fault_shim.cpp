/*
 * Records the tool's calls on COM's set-up and tear-off and on the message
 * box, and can make COM's set-up fail. The end-to-end test gives a copy of
 * mediadrop.exe whose imports from ole32.dll and USER32.dll are renamed to
 * this DLL's two copies (fkole.dll, fkuser.dll), so only the tool's own
 * calls come here; each is logged to MEDIADROP_SERVER_LOG, the file the
 * substitute server writes, and passed on to the real one.
 *
 * With MEDIADROP_SERVER_FAULT=CoInitialize, CoInitialize first joins the
 * thread to the multithreaded apartment, so that the real CoInitialize,
 * which asks for a single-threaded one, fails with RPC_E_CHANGED_MODE.
 * MessageBoxA records its arguments instead of showing a box.
 */
#include <windows.h>
#include <objbase.h>

#include <stdio.h>
#include <string.h>

static void shimLog(const char *line)
{
	wchar_t path[32768];
	DWORD n = GetEnvironmentVariableW(L"MEDIADROP_SERVER_LOG", path, 32768);
	if (n == 0 || n >= 32768)
		return;
	HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
				 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (log == INVALID_HANDLE_VALUE)
		return;
	DWORD written;
	WriteFile(log, line, (DWORD)strlen(line), &written, nullptr);
	WriteFile(log, "\n", 1, &written, nullptr);
	CloseHandle(log);
}

/* The shim's own imports go to the real ole32.dll: only the tool's were renamed. */
extern "C" HRESULT WINAPI shimCoInitialize(LPVOID reserved)
{
	char fault[32];
	DWORD n = GetEnvironmentVariableA("MEDIADROP_SERVER_FAULT", fault, sizeof fault);
	if (n > 0 && n < sizeof fault && strcmp(fault, "CoInitialize") == 0)
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	HRESULT hr = CoInitialize(reserved);
	char line[64];
	snprintf(line, sizeof line, "CoInitialize 0x%08lx", (unsigned long)hr);
	shimLog(line);
	return hr;
}

extern "C" HRESULT WINAPI shimCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
					       REFIID iid, LPVOID *object)
{
	shimLog("CoCreateInstance");
	return CoCreateInstance(clsid, outer, context, iid, object);
}

extern "C" void WINAPI shimCoUninitialize()
{
	shimLog("CoUninitialize");
	CoUninitialize();
}

extern "C" int WINAPI shimMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
	char line[512];
	snprintf(line, sizeof line, "MessageBoxA owner=%s text=%s caption=%s style=0x%x",
		 owner ? "set" : "none", text, caption, type);
	shimLog(line);
	return IDOK;
}
