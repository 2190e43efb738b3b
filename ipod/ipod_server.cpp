/*
 * The server's entry point: DllGetClassObject gives the class factory of
 * iTunesApp, the one class it serves. The factory is a static object that
 * lives as long as the program.
 */
#include "ipod/ipod_server.h"

class IpodClassFactory final : public IClassFactory {
public:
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

	HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		*ppv = nullptr;
		if (outer)
			return CLASS_E_NOAGGREGATION;
		return ipodCreateApplication(riid, ppv);
	}
	HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

static IpodClassFactory serverFactory;

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
	if (!ppv)
		return E_POINTER;
	*ppv = nullptr;
	if (rclsid != CLSID_iTunesApp)
		return CLASS_E_CLASSNOTAVAILABLE;
	return serverFactory.QueryInterface(riid, ppv);
}
