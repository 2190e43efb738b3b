/*
 * mediadrop-watcher
 *
 * Lands the adds kept on this computer (see mediadrop(1), PENDING ADDS)
 * when an iPod is mounted: at its start, and after every change of the
 * mount table. Started by the systemd user unit mediadrop-watcher.service;
 * it needs no privileges and wakes only when something is mounted.
 */
#include "ipod/ipod_land.h"
#include "watcher/mount_watch.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t watcherStop;

static void watcherSignal(int)
{
	watcherStop = 1;
}

static bool watcherChanged(void *)
{
	ipodLandWhenMounted();
	return true;
}

int main(int argc, char **argv)
{
	if (argc > 1) {
		fprintf(stderr, "Usage: %s\n", argv[0]);
		return 2;
	}
	/* not restarted: the wait ends, and a landing under way is finished first */
	struct sigaction action;
	memset(&action, 0, sizeof action);
	action.sa_handler = watcherSignal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGHUP, &action, nullptr);

	const char table[] = "/proc/self/mountinfo";
	int error = watchMounts(table, watcherChanged, nullptr, &watcherStop);
	if (error != 0) {
		fprintf(stderr, "mediadrop-watcher: cannot wait for mounts on %s: %s (errno %d)\n", table,
			strerror(error), error);
		return 1;
	}
	return 0;
}
