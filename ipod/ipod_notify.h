/* Notification: the desktop's (GDBus) and the system log's. */
#ifndef MEDIADROP_IPOD_NOTIFY_H
#define MEDIADROP_IPOD_NOTIFY_H

#include <string>

/*
 * A desktop notification (app_icon multimedia-player; urgent: urgency 2),
 * unless MEDIADROP_NO_NOTIFY turns it off. None, and no wait, where there
 * is no session bus or no notification service; a bus that does not answer
 * holds the run up for 2 s at most, once a run.
 */
void ipodNotify(const std::string &title, const std::string &body, bool urgent);
/*
 * GIO's functions the notification looks up, each by its name: GIO is
 * loaded for it, not linked with the program.
 */
#define IPOD_NOTIFY_GIO_FUNCTIONS(X) \
	X(g_cancellable_cancel) \
	X(g_cancellable_is_cancelled) \
	X(g_cancellable_new) \
	X(g_dbus_connection_call_sync) \
	X(g_dbus_connection_close_sync) \
	X(g_dbus_connection_new_for_address_sync) \
	X(g_dbus_error_quark) \
	X(g_io_error_quark) \
	X(g_object_unref)
/* One line to the system log, under the name mediadrop (syslog's priority). */
void ipodLog(int priority, const std::string &text);

#endif
