/*
 * The COM objects of the server: the application (IiTunes), the playlist
 * (IITUserPlaylist and its bases) and the status (IITOperationStatus).
 */
#ifndef MEDIADROP_IPOD_APPLICATION_H
#define MEDIADROP_IPOD_APPLICATION_H

#include "ipod/ipod_session.h"
#include "library/itunes_interfaces.h"

#include <stddef.h>

#include <string>

class IpodApplication;
HRESULT ipodCreateApplication(REFIID riid, void **ppv);
/* index: the playlist's place in the application's session->playlists */
IITPlaylist *ipodCreatePlaylist(IpodApplication *app, size_t index);
IpodSession *ipodApplicationSession(IpodApplication *app);
/*
 * With no iPod found: the name of the playlist at that index, for its add
 * to be kept for the iPod at *keepFor (empty: the next one); else null.
 */
const std::string *ipodApplicationKept(IpodApplication *app, size_t index, std::string *keepFor);
void ipodApplicationAddRef(IpodApplication *app);
void ipodApplicationRelease(IpodApplication *app);

#endif
