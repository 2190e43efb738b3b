/*
 * The server of a build that links none: every class is unknown, so
 * CoCreateInstance answers "class not registered", as on a Windows machine
 * where the application is not installed.
 */
#include "platform.h"

STDAPI DllGetClassObject(REFCLSID, REFIID, LPVOID *ppv)
{
	if (ppv)
		*ppv = nullptr;
	return CLASS_E_CLASSNOTAVAILABLE;
}
