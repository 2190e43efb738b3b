/*
 * Never run: linked with libgpod and GdkPixbuf, which mediadrop loads when
 * a run finds an iPod, and GIO, loaded for a desktop notification, and
 * holding every function it looks up in them, so
 * that dpkg-shlibdeps names their packages in Depends at the versions
 * those functions need.
 */
#define IPOD_ITDB_DIRECT
#include "ipod/ipod_cover_image.h"
#include "ipod/ipod_itdb.h"
#include "ipod/ipod_notify.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#define IPOD_LIBRARIES_FUNCTION(name) reinterpret_cast<void *>(&::name),
static void *const looked_up[] = {IPOD_ITDB_FUNCTIONS(IPOD_LIBRARIES_FUNCTION)
					  IPOD_COVER_FUNCTIONS(IPOD_LIBRARIES_FUNCTION)
						  IPOD_NOTIFY_GIO_FUNCTIONS(IPOD_LIBRARIES_FUNCTION)};

int main()
{
	for (void *function : looked_up)
		if (!function)
			return 1;
	return 0;
}
