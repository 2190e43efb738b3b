/*
 * The server's entry point: DllGetClassObject gives the class factory of
 * iTunesApp, the one class it serves. The factory is a static object that
 * lives as long as the program.
 */
#include "ipod/ipod_application.h"

#include "library/itunes_server_defaults.h"

class IpodClassFactory final : public StaticClassFactory {
public:
	HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		*ppv = nullptr;
		if (outer)
			return CLASS_E_NOAGGREGATION;
		return ipodCreateApplication(riid, ppv);
	}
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
