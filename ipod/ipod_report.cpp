/*
 * Everything the server says goes to standard error, one line per message.
 * On a terminal a progress line is kept updated in place while files are
 * added; a message first clears it so the two never mix.
 *
 * A run also gives its account where no one reads standard error: each
 * failure at once, and at its end one summary line, both also to the
 * system log and as a desktop notification (ipod_notify.cpp).
 */
#include "ipod/ipod_report.h"

#include "ipod/ipod_notify.h"

#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

static bool reportProgressShown;
static bool reportNewlinePending;

static bool reportOnTerminal(void)
{
	static int onTerminal = -1;
	if (onTerminal < 0)
		onTerminal = isatty(STDERR_FILENO) ? 1 : 0;
	return onTerminal == 1;
}

/* Standard output and standard error are one file, pipe or terminal, as in a hook's `>>log 2>&1`. */
static bool reportSharesToolOutput(void)
{
	struct stat out, err;
	if (isatty(STDOUT_FILENO) && reportOnTerminal())
		return true;
	return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
	       out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

/*
 * The tool's wait message ends without a newline; where the two outputs
 * meet, the server's first line starts below it instead of after it or
 * over it.
 */
static void reportStartLine(void)
{
	if (!reportNewlinePending)
		return;
	reportNewlinePending = false;
	if (reportSharesToolOutput())
		fputc('\n', stderr);
}

void ipodReportAfterToolMessage(void)
{
	static bool once;
	if (!once)
		reportNewlinePending = true;
	once = true;
}

static void reportClearProgress(void)
{
	if (reportProgressShown) {
		fputs("\r\033[K", stderr);
		reportProgressShown = false;
	}
}

static void reportLine(const char *text)
{
	reportClearProgress();
	reportStartLine();
	fprintf(stderr, "mediadrop: %s\n", text);
	fflush(stderr);
}

void ipodReport(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	gchar *text = g_strdup_vprintf(format, args);
	va_end(args);
	reportLine(text);
	g_free(text);
}

/*
 * libgpod and GLib speak through g_log (libgpod's own messages with no
 * domain), which would print them in GLib's format; they come out as the
 * server's lines instead, each text once. Only warnings and worse: what
 * libgpod says as information is not for the user.
 */
static void reportLibrarySays(const char *who, const std::string &text)
{
	static std::mutex lock;
	static std::unordered_set<std::string> said;
	{
		std::lock_guard<std::mutex> hold(lock);
		if (!said.insert(text).second)
			return;
	}
	ipodReport("%s reports: %s", who, ipodShownName(text).c_str());
}

static void reportLibraryMessage(const gchar *domain, GLogLevelFlags level, const gchar *message,
				 gpointer)
{
	if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
		return;
	reportLibrarySays(domain ? domain : "libgpod", message ? message : "");
}

void ipodReportLibraryLine(const std::string &line)
{
	reportLibrarySays("libgpod", line);
}

void ipodReportLibraryMessages(void)
{
	g_log_set_default_handler(reportLibraryMessage, nullptr);
}

/* What the run did so far, for its summary. */
struct ReportCounts {
	size_t added = 0, converted = 0, alreadyThere = 0, skipped = 0;
	std::string firstSkip; /* the name and the reason */
	std::string failure;   /* the first failure's message */
};
static std::mutex reportRunLock; /* the import may count from several threads */
static ReportCounts reportRun;

static const char *reportFailureTitle(IpodFailure kind)
{
	switch (kind) {
	case ipodFailureNoIpod:
		return "No iPod to add to";
	case ipodFailureDatabase:
		return "The iPod's database was left as it is";
	case ipodFailureModel:
		return "This iPod model cannot be written to";
	case ipodFailureFull:
		return "The iPod is full";
	case ipodFailureCopy:
		return "Copying to the iPod stopped";
	case ipodFailureWrite:
		return "The iPod's database was not written";
	}
	return "mediadrop failed";
}

void ipodReportFailure(IpodFailure kind, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	gchar *text = g_strdup_vprintf(format, args);
	va_end(args);
	reportLine(text);
	{
		std::lock_guard<std::mutex> hold(reportRunLock);
		if (reportRun.failure.empty())
			reportRun.failure = text;
	}
	ipodLog(LOG_ERR, text);
	ipodNotify(reportFailureTitle(kind), text, true);
	g_free(text);
}

void ipodSummaryAdded(void)
{
	std::lock_guard<std::mutex> hold(reportRunLock);
	reportRun.added++;
}

void ipodSummaryConverted(void)
{
	std::lock_guard<std::mutex> hold(reportRunLock);
	reportRun.converted++;
}

void ipodSummaryAlreadyThere(void)
{
	std::lock_guard<std::mutex> hold(reportRunLock);
	reportRun.alreadyThere++;
}

void ipodSummarySkipped(const std::string &path, const std::string &reason)
{
	std::lock_guard<std::mutex> hold(reportRunLock);
	if (reportRun.skipped++ == 0)
		reportRun.firstSkip = ipodShownName(path) + ": " + reason;
}

static std::string reportTracks(size_t count)
{
	return std::to_string(count) + (count == 1 ? " track" : " tracks");
}

void ipodSummaryEnd(const IpodSummaryPlace &place)
{
	ReportCounts run;
	{
		std::lock_guard<std::mutex> hold(reportRunLock);
		run = reportRun;
		reportRun = ReportCounts();
	}
	/* the tool asked for nothing: it has said why on its own output */
	if (place.playlists.empty())
		return;

	bool written = place.written;
	std::string where = place.playlists.size() == 1
				    ? "the playlist \"" + ipodShownName(place.playlists.front()) + "\""
				    : std::to_string(place.playlists.size()) + " playlists";
	/* the adds kept while no iPod was there, which go first */
	if (place.kept == place.playlists.size())
		where += place.kept == 1 ? " (kept while no iPod was connected)"
					 : " (all kept while no iPod was connected)";
	else if (place.kept > 0)
		where += " (" + std::to_string(place.kept) + " kept while no iPod was connected)";
	std::string ipod = !place.ipodName.empty() ? "the iPod \"" + ipodShownName(place.ipodName) + "\""
						   : "the iPod at " + ipodShownName(place.mountpoint);

	std::string counts = written ? reportTracks(run.added) + " added to " + where + " on " + ipod
				     : "nothing added to " + ipod + ": " + where + " was not written";
	/* of those added, the ones converted on the way; said when there are any */
	if (written && run.converted > 0)
		counts += ", " + std::to_string(run.converted) + " of them converted";
	counts += ", " + std::to_string(run.alreadyThere) + " already there, " +
		  std::to_string(run.skipped) + " skipped";
	/* left as they are: the user may have removed them by hand */
	if (place.tracksWithoutFile == 1)
		counts += ", 1 track names a file that is not on the iPod";
	else if (place.tracksWithoutFile > 1)
		counts += ", " + std::to_string(place.tracksWithoutFile) +
			  " tracks name files that are not on the iPod";
	/* a failure ends the run and tells more than a skipped file, which has its own line */
	std::string reason = !run.failure.empty()  ? run.failure
			     : !run.firstSkip.empty() ? "first skipped: " + run.firstSkip
						      : "";

	ipodNotify(written ? "iPod updated" : "iPod not updated",
		   reason.empty() ? counts : counts + "\n" + reason, false);
	std::string line = "summary: " + counts + (reason.empty() ? "" : "; " + reason);
	ipodLog(LOG_NOTICE, line);
	reportLine(line.c_str());
}

void ipodSummaryKept(const std::string &playlist, size_t files, const std::string &mountpoint,
		     const std::string &entry)
{
	ReportCounts run;
	{
		std::lock_guard<std::mutex> hold(reportRunLock);
		run = reportRun;
		reportRun = ReportCounts();
	}
	std::string ipod = mountpoint.empty() ? "the next iPod" : "the iPod at " + ipodShownName(mountpoint);
	std::string counts =
		(mountpoint.empty() ? std::string("no iPod connected")
				    : "no iPod at IPOD_MOUNTPOINT=" + ipodShownName(mountpoint)) +
		": " + std::to_string(files) + (files == 1 ? " file waits for " : " files wait for ") + ipod +
		" in the playlist \"" + ipodShownName(playlist) + "\", " + std::to_string(run.skipped) +
		" skipped";
	std::string where = entry.empty() ? "nothing was kept" : "kept in " + ipodShownName(entry);
	std::string reason = run.firstSkip.empty() ? where : where + "; first skipped: " + run.firstSkip;
	ipodNotify("Kept for the iPod", counts + "\n" + reason, false);
	std::string line = "summary: " + counts + "; " + reason;
	ipodLog(LOG_NOTICE, line);
	reportLine(line.c_str());
}

std::string ipodErrorText(int error)
{
	return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

/*
 * The length of the character at text, or 0 for one the terminal may act
 * on, or for a byte that is not UTF-8.
 */
static size_t reportShownLength(const char *text, size_t left)
{
	gunichar c = g_utf8_get_char_validated(text, (gssize)left);
	if (c == (gunichar)-1 || c == (gunichar)-2)
		return 0;
	/* C0, DEL and C1 */
	if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
		return 0;
	return (size_t)(g_utf8_next_char(text) - text);
}

/* A byte inside $'...': the escape a shell reads back as it. */
static void reportEscape(std::string *out, unsigned char byte)
{
	static const char letters[] = "\\a\\b\\t\\n\\v\\f\\r";
	if (byte >= '\a' && byte <= '\r') {
		out->append(letters + 2 * (byte - '\a'), 2);
		return;
	}
	char octal[5];
	snprintf(octal, sizeof octal, "\\%03o", byte);
	out->append(octal);
}

std::string ipodShownName(const std::string &name)
{
	size_t at = 0;
	while (at < name.size()) {
		size_t length = reportShownLength(name.c_str() + at, name.size() - at);
		if (length == 0)
			break;
		at += length;
	}
	if (at == name.size())
		return name;

	/* quoted parts as they are, $'...' parts for what is not shown as it is */
	std::string shown;
	enum { none, quoted, escaped } part = none;
	for (at = 0; at < name.size();) {
		size_t length = reportShownLength(name.c_str() + at, name.size() - at);
		if (length == 0) {
			if (part != escaped)
				shown += part == quoted ? "'$'" : "$'";
			part = escaped;
			reportEscape(&shown, (unsigned char)name[at++]);
			continue;
		}
		if (part != quoted)
			shown += part == escaped ? "''" : "'";
		part = quoted;
		if (name[at] == '\'')
			shown += "'\\''";
		else
			shown.append(name, at, length);
		at += length;
	}
	shown += '\'';
	return shown;
}

void ipodProgress(size_t done, size_t total, const char *rawTitle)
{
	if (!reportOnTerminal())
		return;
	std::string shownTitle = ipodShownName(rawTitle);
	const char *title = shownTitle.c_str();
	struct winsize size;
	size_t columns = 80;
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
		columns = size.ws_col;

	char line[512];
	int used = snprintf(line, sizeof line, "%zu/%zu ", done, total);
	if (used < 0 || (size_t)used >= sizeof line)
		return;
	/* A line wider than the terminal would wrap and no longer update in place. */
	size_t width = (size_t)used;
	for (const unsigned char *c = (const unsigned char *)title; *c; c++) {
		bool startsCharacter = (*c & 0xC0) != 0x80;
		if (startsCharacter && width + 1 >= columns)
			break;
		if ((size_t)used + 1 >= sizeof line)
			break;
		line[used++] = (char)*c;
		width += startsCharacter;
	}
	/* never end on half a character */
	while (used > 0 && ((unsigned char)line[used - 1] & 0x80)) {
		int start = used - 1;
		while (start > 0 && ((unsigned char)line[start] & 0xC0) == 0x80)
			start--;
		unsigned char lead = (unsigned char)line[start];
		int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
		if (used - start >= need)
			break;
		used = start;
	}
	line[used] = 0;
	reportStartLine();
	fprintf(stderr, "\r\033[K%s", line);
	fflush(stderr);
	reportProgressShown = true;
}

void ipodProgressEnd(void)
{
	reportClearProgress();
	fflush(stderr);
}
