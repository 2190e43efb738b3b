/*
 * The subset of Win32 and COM that mediadrop and its servers use, declared
 * for POSIX systems under the published names and with the published
 * layouts. Include platform.h, not this file.
 *
 * Map of the layer:
 *   posix_file_search.cpp  FindFirstFileA, FindNextFileA, FindClose,
 *                          CompareFileTime, GetLastError, SetLastError
 *   posix_com.cpp          CoInitialize, CoUninitialize, CoCreateInstance,
 *                          SysAllocStringLen, SysStringLen, SysFreeString
 *   posix_text.cpp         MultiByteToWideChar, WideCharToMultiByte
 *   posix_message_box.cpp  MessageBoxA
 *   posix_no_local_server.cpp
 *                          the DllGetClassObject of a build that links no
 *                          server: every class is unknown
 *
 * Differences from Windows that callers may see:
 *   - GetLastError gives the errno of the call that failed.
 *   - The ANSI code page (CP_ACP) is UTF-8; bytes that are not UTF-8 travel
 *     as the lone surrogates U+DC80 + byte and come back unchanged.
 *   - CoCreateInstance with CLSCTX_LOCAL_SERVER reaches the server linked
 *     into the binary through DllGetClassObject; there is no registry.
 *   - MessageBoxA writes its caption and text on standard error.
 */
#ifndef MEDIADROP_POSIX_WIN32_H
#define MEDIADROP_POSIX_WIN32_H

#include <stdint.h>
#include <stddef.h>

/* x86-64 and the other POSIX targets have a single calling convention. */
#define STDMETHODCALLTYPE
#define WINAPI
#define STDAPI extern "C" HRESULT

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG; /* 32 bits, as on Windows; long is 64 here */
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef void *LPVOID;
typedef void *HANDLE;
typedef void *HWND;
typedef LONG HRESULT;
typedef DWORD LCID;
typedef LONG DISPID;
typedef int16_t VARIANT_BOOL;

/* UTF-16 code units: wchar_t is 32 bits on these systems. */
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef OLECHAR *BSTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* Win32 error codes the layer and its callers name. */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_PARAMETER 87L

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

/* 100-nanosecond intervals since 1601-01-01, low half first. */
typedef struct _FILETIME {
	DWORD dwLowDateTime;
	DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
	DWORD dwFileAttributes;
	FILETIME ftCreationTime;
	FILETIME ftLastAccessTime;
	FILETIME ftLastWriteTime;
	DWORD nFileSizeHigh;
	DWORD nFileSizeLow;
	DWORD dwReserved0;
	DWORD dwReserved1;
	CHAR cFileName[MAX_PATH];
	CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);
LONG WINAPI CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2);
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

/* Text: the ANSI code page is UTF-8 here. */
#define CP_ACP 0
#define CP_UTF8 65001

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
			       int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
			       int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
			       LPCSTR lpDefaultChar, BOOL *lpUsedDefaultChar);

#define MB_OK 0x00000000
#define MB_ICONEXCLAMATION 0x00000030
#define IDOK 1

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

/* COM result codes. */
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10

/* Identifiers in the standard 16-byte layout. */
typedef struct _GUID {
	uint32_t Data1;
	uint16_t Data2;
	uint16_t Data3;
	uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
typedef const GUID &REFGUID;

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
	const uint8_t *pa = reinterpret_cast<const uint8_t *>(&a);
	const uint8_t *pb = reinterpret_cast<const uint8_t *>(&b);
	for (size_t i = 0; i < sizeof(GUID); i++)
		if (pa[i] != pb[i])
			return false;
	return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;

/* Types that IDispatch names; nothing of theirs is used here. */
struct ITypeInfo;
typedef struct tagVARIANT VARIANT;
typedef struct tagDISPPARAMS DISPPARAMS;
typedef struct tagEXCEPINFO EXCEPINFO;

/* COM interfaces: no virtual destructor, which would take a slot. */
struct IUnknown {
	virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
	virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
	virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IDispatch : public IUnknown {
	virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *pctinfo) = 0;
	virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid,
						      ITypeInfo **ppTInfo) = 0;
	virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames,
							UINT cNames, LCID lcid,
							DISPID *rgDispId) = 0;
	virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
						 WORD wFlags, DISPPARAMS *pDispParams,
						 VARIANT *pVarResult, EXCEPINFO *pExcepInfo,
						 UINT *puArgErr) = 0;
};

struct IClassFactory : public IUnknown {
	virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid,
							 void **ppvObject) = 0;
	virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

HRESULT WINAPI CoInitialize(LPVOID pvReserved);
void WINAPI CoUninitialize(void);
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown *pUnkOuter, DWORD dwClsContext,
				REFIID riid, LPVOID *ppv);

/*
 * The server linked into the binary: what CoCreateInstance reaches. Exactly
 * one definition is linked, as a DLL exports exactly one.
 */
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv);

BSTR WINAPI SysAllocStringLen(const OLECHAR *strIn, UINT ui);
UINT WINAPI SysStringLen(BSTR bstr);
void WINAPI SysFreeString(BSTR bstrString);

#endif
