/*
 * Reporting: what the server says goes to standard error, one line a
 * message, names shown safely, a progress line on a terminal; a run's
 * failures and its summary also to the system log and the desktop
 * (ipod_notify.h).
 */
#ifndef MEDIADROP_IPOD_REPORT_H
#define MEDIADROP_IPOD_REPORT_H

#include <stddef.h>

#include <string>
#include <vector>

void ipodReport(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* From here on what libgpod and GLib warn of is said as the server's own lines. */
void ipodReportLibraryMessages(void);
/* A line libgpod printed on standard error, said as the server's own, each text once. */
void ipodReportLibraryLine(const std::string &line);
void ipodProgress(size_t done, size_t total, const char *title);
void ipodProgressEnd(void);
/* The system's text for an errno, with the number itself. */
std::string ipodErrorText(int error);
/*
 * A name to print: as it is, or, when it holds a control character or
 * bytes that are not UTF-8, quoted as GNU ls's shell-escape style quotes
 * it ('a'$'\n''b'), so that it stays on its line and the terminal shows it
 * without acting on it. For every path and title the server prints.
 */
std::string ipodShownName(const std::string &name);
/* From here on the tool's own message may stand unfinished on the terminal. */
void ipodReportAfterToolMessage(void);
/*
 * What ends a run, or the part of it still to do: said as ipodReport says
 * it, and at once to the system log and as an urgent desktop notification,
 * titled by its kind. The first one is the run summary's reason.
 */
enum IpodFailure {
	ipodFailureNoIpod,   /* none found, or not one alone */
	ipodFailureDatabase, /* the database cannot be locked, read or parsed */
	ipodFailureModel,    /* a database the iPod would not show */
	ipodFailureFull,
	ipodFailureCopy,     /* copying stopped for another reason than a full iPod */
	ipodFailureWrite,    /* the database was not written */
};
void ipodReportFailure(IpodFailure kind, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
/*
 * The run's counts, for the summary its end says (ipodSummaryEnd): a file
 * copied and added, one whose bytes were on the iPod already, one skipped
 * and why.
 */
void ipodSummaryAdded(void);
/* Of the files added, one converted on the way. */
void ipodSummaryConverted(void);
void ipodSummaryAlreadyThere(void);
void ipodSummarySkipped(const std::string &path, const std::string &reason);
/* Where a run added its files: the playlists it made, and the iPod they are on. */
struct IpodSummaryPlace {
	std::vector<std::string> playlists; /* their names */
	bool written = false;               /* a write put every one of them on the iPod */
	std::string ipodName;               /* the name the iPod shows for itself, or empty */
	std::string mountpoint;
	size_t kept = 0; /* of the playlists, the first ones: adds kept while no iPod was there */
	size_t tracksWithoutFile = 0;       /* of the database, named but not on the iPod */
};
/*
 * One line on standard error, the same to the system log and as a desktop
 * notification: what was added to which playlist on which iPod, the counts
 * and the first failure or skip. Said when the tool made a playlist; the
 * counts start again.
 */
void ipodSummaryEnd(const IpodSummaryPlace &place);
/*
 * The summary of a run that found no iPod and kept its add of files
 * files in the playlist, for the iPod at mountpoint (empty: the next one),
 * as entry in the pending library.
 */
void ipodSummaryKept(const std::string &playlist, size_t files, const std::string &mountpoint,
		     const std::string &entry);

#endif
