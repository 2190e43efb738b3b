#include "library/library_client.h"

bool connectToLibrary(IiTunes **app)
{
	*app = nullptr;
	if (CoInitialize(nullptr) != S_OK) {
		MessageBoxA(nullptr, "Can't initialize COM", "CoInitialize error",
			    MB_OK | MB_ICONEXCLAMATION);
		return false;
	}
	if (FAILED(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
				    reinterpret_cast<void **>(app))))
		*app = nullptr; /* a failed creation must not leave a stray pointer */
	return true;
}

BSTR ansiToBstr(const char *text)
{
	bool unmeasured;
	BSTR str = comStringFromAnsi(text, &unmeasured);
	/* a text the conversion cannot measure still gives a string: an empty one */
	return unmeasured ? SysAllocStringLen(nullptr, 0) : str;
}

void importIntoLibrary(IiTunes *app, const char *playlistName, const char *targetPath)
{
	if (!app)
		return;
	BSTR name = ansiToBstr(playlistName);
	IITPlaylist *playlist = nullptr;
	app->CreatePlaylist(name, &playlist);

	IITUserPlaylist *userPlaylist = nullptr;
	if (playlist)
		playlist->QueryInterface(IID_IITUserPlaylist, reinterpret_cast<void **>(&userPlaylist));

	BSTR path = ansiToBstr(targetPath);
	IITOperationStatus *status = nullptr;
	if (userPlaylist)
		userPlaylist->AddFile(path, &status);
	/* The add runs on in the library; the iPod update does not wait for it. */
	app->UpdateIPod();

	SysFreeString(path);
	SysFreeString(name);
	if (playlist)
		playlist->Release();
	if (userPlaylist)
		userPlaylist->Release();
	if (status)
		status->Release();
}

void disconnectFromLibrary(IiTunes *app)
{
	if (app)
		app->Release();
	CoUninitialize();
}
