/*
 * The COM run time of the POSIX layer: apartment bookkeeping, object
 * creation through the server linked into the binary, and COM strings.
 */
#include "platform.h"

#include <stdlib.h>
#include <string.h>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

/* CoInitialize calls not yet matched by CoUninitialize on this thread. */
static thread_local unsigned comInitCount;

HRESULT WINAPI CoInitialize(LPVOID)
{
	return comInitCount++ == 0 ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize(void)
{
	if (comInitCount > 0)
		comInitCount--;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown *pUnkOuter, DWORD dwClsContext,
				REFIID riid, LPVOID *ppv)
{
	if (!ppv)
		return E_POINTER;
	*ppv = nullptr;
	if (comInitCount == 0)
		return CO_E_NOTINITIALIZED;
	/* The linked server stands in for a local server; nothing else exists. */
	if (!(dwClsContext & CLSCTX_LOCAL_SERVER))
		return REGDB_E_CLASSNOTREG;

	IClassFactory *factory = nullptr;
	HRESULT hr = DllGetClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void **>(&factory));
	if (FAILED(hr) || !factory)
		return hr == CLASS_E_CLASSNOTAVAILABLE || SUCCEEDED(hr) ? REGDB_E_CLASSNOTREG : hr;
	hr = factory->CreateInstance(pUnkOuter, riid, ppv);
	factory->Release();
	if (FAILED(hr))
		*ppv = nullptr;
	return hr;
}

/*
 * A COM string is its length in bytes, 32 bits, followed by the UTF-16
 * units and a zero unit; the string points at the first unit.
 */
BSTR WINAPI SysAllocStringLen(const OLECHAR *strIn, UINT ui)
{
	if (ui > (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / sizeof(OLECHAR))
		return nullptr;
	size_t bytes = (size_t)ui * sizeof(OLECHAR);
	char *block = static_cast<char *>(malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
	if (!block)
		return nullptr;
	uint32_t prefix = (uint32_t)bytes;
	memcpy(block, &prefix, sizeof prefix);
	BSTR str = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
	if (strIn)
		memcpy(str, strIn, bytes);
	else
		memset(str, 0, bytes);
	str[ui] = 0;
	return str;
}

UINT WINAPI SysStringLen(BSTR bstr)
{
	if (!bstr)
		return 0;
	uint32_t prefix;
	memcpy(&prefix, reinterpret_cast<char *>(bstr) - sizeof(uint32_t), sizeof prefix);
	return prefix / sizeof(OLECHAR);
}

void WINAPI SysFreeString(BSTR bstrString)
{
	if (bstrString)
		free(reinterpret_cast<char *>(bstrString) - sizeof(uint32_t));
}
