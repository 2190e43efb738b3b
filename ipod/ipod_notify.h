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
/* One line to the system log, under the name mediadrop (syslog's priority). */
void ipodLog(int priority, const std::string &text);

#endif
