/*
 * Waiting for the mount table to change, without polling: the kernel
 * wakes a poll() on a mountinfo file in /proc with POLLPRI whenever a file
 * system is mounted or unmounted in that process's mount namespace, which
 * is how a desktop's automount of an iPod shows. Needs no privileges.
 */
#ifndef MEDIADROP_MOUNT_WATCH_H
#define MEDIADROP_MOUNT_WATCH_H

#include <signal.h>

#include <string>

/*
 * Calls changed() once, then after every change of the mount table that
 * table (a /proc mountinfo file) shows, until *stop is set (by a signal
 * handler, which poll() answers with EINTR) or changed() gives false.
 * Gives 0, or the errno when the table cannot be opened or waited on.
 */
int watchMounts(const std::string &table, bool (*changed)(void *context), void *context,
		volatile sig_atomic_t *stop);

#endif
