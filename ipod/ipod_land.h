/*
 * Pending adds and the iPod: a run that finds no iPod keeps its add in
 * the pending library (ipod_pending.h); a run or the watcher that finds
 * one lands what waits, oldest first, each add in its own playlist, in
 * the same database write as the run's own add.
 *
 * Exactly once: an add is taken for one iPod (its master playlist's id)
 * before any database names it, and its playlist on the iPod carries the
 * add's id. An add whose playlist the database on the iPod holds already
 * was landed by a run that stopped before it removed it: it is removed,
 * not landed again. The iPod's lock keeps two landings on one iPod apart.
 */
#ifndef MEDIADROP_IPOD_LAND_H
#define MEDIADROP_IPOD_LAND_H

#include <stddef.h>

#include <string>

struct IpodSession;

/*
 * No iPod was found: keeps the add of path (as the walk finds it now) in
 * the playlist for the iPod at mountpoint, or for the first one when
 * empty, and says so in the run's summary; a library that cannot take it
 * is said as the failure it is.
 */
void ipodKeepAdd(const std::string &playlist, const std::string &path, const std::string &mountpoint);

/*
 * Under the iPod's lock, its database read, before the run's own add:
 * lands the pending adds that are this iPod's, each in its playlist.
 * Gives how many it landed.
 */
size_t ipodLandPending(IpodSession *session);

/* After the write that put them on the iPod: the landed adds go from the library. */
void ipodLandDone(IpodSession *session);

/*
 * For the watcher, at its start and after each mount: with pending adds
 * waiting and their iPod mounted, lands them as a run does, in one write
 * for each iPod. Says nothing when nothing waits or no iPod is there.
 */
void ipodLandWhenMounted(void);

#endif
