/*
 * The journal of what a run puts on the iPod before a database names it,
 * kept as iPod_Control/iTunes/mediadrop-journal, the way SQLite keeps a
 * rollback journal. A copy is entered before its file is created; the
 * database write is entered, with the temporary files of that name that
 * are there already, before libgpod writes. After a write that names every
 * copy, or a release that removed them, the journal goes. A journal found
 * at the start was left by a run that was killed: under the lock, the
 * copies it lists that no track names are removed, and the temporary
 * files the interrupted write made; nothing else, so a file another
 * program put on the iPod stays.
 *
 * The journal is on the iPod and so outside input: an entry that is not
 * a file of a Music folder is ignored, and nothing is removed through a
 * link.
 */
#include "ipod/ipod_journal.h"

#include "ipod/ipod_layout.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

static const char journalCopy[] = "copy ";
static const char journalTaken[] = "taken ";
static const char journalWrite[] = "write";
static const char journalPresent[] = "present ";
static const char journalReplacing[] = "replacing ";
/* far beyond what any import writes: a bigger one is not ours */
static const size_t journalMostBytes = 64 << 20;

static std::string journalLowerCase(const std::string &text)
{
	std::string lower = text;
	for (char &c : lower)
		c = g_ascii_tolower(c);
	return lower;
}

/* A path below the mountpoint, as the journal keeps it. */
static bool journalRelative(const std::string &top, const std::string &path, std::string *relative)
{
	size_t skip = top.size() + (top.back() == '/' ? 0 : 1);
	if (path.size() <= skip || path.compare(0, top.size(), top) != 0 ||
	    (top.back() != '/' && path[top.size()] != '/'))
		return false;
	*relative = path.substr(skip);
	return true;
}

static int journalAppend(IpodJournal *journal, const std::string &line)
{
	std::lock_guard<std::mutex> hold(journal->lock);
	if (journal->fd < 0) {
		journal->fd = ipodSystem.open(journal->path.c_str(),
					      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
					      0644);
		if (journal->fd < 0)
			return errno;
	}
	std::string record = line + "\n";
	return ipodWriteAll(journal->fd, record.data(), record.size()) ? 0 : errno;
}

void ipodJournalInit(IpodJournal *journal, const std::string &mountpoint, const std::string &itunesFolder)
{
	journal->path = itunesFolder + "/" + ipodJournalName;
	journal->mountpoint = mountpoint;
}

int ipodJournalCopy(IpodJournal *journal, const std::string &file)
{
	std::string relative;
	if (!journalRelative(journal->mountpoint, file, &relative))
		return EINVAL;
	return journalAppend(journal, journalCopy + relative);
}

void ipodJournalTaken(IpodJournal *journal, const std::string &file)
{
	std::string relative;
	if (journalRelative(journal->mountpoint, file, &relative))
		journalAppend(journal, journalTaken + relative);
}

int ipodJournalWrite(IpodJournal *journal)
{
	for (const std::string &name : ipodLibgpodTemporaries(ipodFolderOf(journal->path))) {
		int error = journalAppend(journal, journalPresent + name);
		if (error != 0)
			return error;
	}
	return journalAppend(journal, journalWrite);
}

int ipodJournalReplacing(IpodJournal *journal, const std::string &temporary)
{
	size_t slash = temporary.rfind('/');
	int error = journalAppend(journal, journalReplacing + temporary.substr(slash == std::string::npos ? 0 : slash + 1));
	std::lock_guard<std::mutex> hold(journal->lock);
	if (error == 0 && ipodSystem.fsync(journal->fd) != 0)
		error = errno;
	return error;
}

static bool journalRead(const std::string &path, std::string *text, int *error);

void ipodJournalFinishReplace(IpodJournal *journal, const std::string &databasePath)
{
	struct stat st;
	if (ipodSystem.fstatat(AT_FDCWD, databasePath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
		return;
	std::string text;
	int error;
	if (!journalRead(journal->path, &text, &error))
		return;
	/* the last whole line that names a replacement */
	std::string temporary;
	size_t start = 0;
	for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
		if (text.compare(start, strlen(journalReplacing), journalReplacing) == 0)
			temporary = text.substr(start + strlen(journalReplacing), end - start - strlen(journalReplacing));
	if (temporary.empty())
		return;
	/* outside input: only one of libgpod's temporary files of the database, beside it */
	std::string folder = ipodFolderOf(databasePath);
	std::string base = databasePath.substr(databasePath.rfind('/') + 1);
	bool isTemporary = ipodIsLibgpodTemporaryOf(temporary, base);
	std::string previous = databasePath + ipodPreviousSuffix;
	std::string from = isTemporary ? folder + "/" + temporary : previous;
	if (ipodSystem.fstatat(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
		return;
	if (ipodSystem.renameat(AT_FDCWD, from.c_str(), AT_FDCWD, databasePath.c_str()) != 0)
		ipodReport("cannot put %s in place as the iPod database %s, as a stopped run was about to: %s",
			   ipodShownName(from).c_str(), ipodShownName(databasePath).c_str(),
			   ipodErrorText(errno).c_str());
}

static std::unordered_set<std::string> journalNamedFiles(Itdb_iTunesDB *itdb)
{
	std::unordered_set<std::string> named;
	for (GList *node = itdb->tracks; node; node = node->next) {
		const Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->ipod_path)
			named.insert(ipodTrackFile(track));
	}
	return named;
}

/*
 * A copy's entry: a file right inside a Music folder, nothing else, by the
 * rule the parse holds the tracks' paths to.
 */
static bool journalIsMusicFile(const std::vector<std::string> &musicPrefix,
			       const std::string &relative)
{
	std::string ipodPath = ":" + relative;
	for (char &c : ipodPath)
		if (c == '/')
			c = ':';
	return ipodInsideMusic(ipodPath.c_str(), musicPrefix);
}

static bool journalRead(const std::string &path, std::string *text, int *error)
{
	*error = ipodReadBoundedFile(AT_FDCWD, path.c_str(), O_NOFOLLOW | O_NONBLOCK, journalMostBytes, text);
	/* a bigger one is not ours */
	if (*error == EFBIG)
		*error = EINVAL;
	return *error == 0;
}

void ipodJournalRecover(IpodJournal *journal, Itdb_iTunesDB *onIpod)
{
	std::string text;
	int error;
	if (!journalRead(journal->path, &text, &error)) {
		if (error != ENOENT)
			ipodReport("cannot read the journal %s: %s; it is left as it is",
				   ipodShownName(journal->path).c_str(), ipodErrorText(error).c_str());
		return;
	}
	std::unordered_set<std::string> named = journalNamedFiles(onIpod);
	std::vector<std::string> musicPrefix;
	bool hasMusic = ipodMusicPrefix(journal->mountpoint, &musicPrefix);
	std::unordered_set<std::string> present, taken;
	std::vector<std::string> copies;
	bool wrote = false, kept = false;
	size_t start = 0;
	/* a line without its newline was cut short by the kill: its file was not made */
	for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
		std::string line = text.substr(start, end - start);
		if (line == journalWrite)
			wrote = true;
		else if (line.compare(0, strlen(journalPresent), journalPresent) == 0)
			present.insert(line.substr(strlen(journalPresent)));
		else if (line.compare(0, strlen(journalTaken), journalTaken) == 0)
			taken.insert(line.substr(strlen(journalTaken)));
		else if (line.compare(0, strlen(journalCopy), journalCopy) == 0)
			copies.push_back(line.substr(strlen(journalCopy)));
	}
	for (const std::string &relative : copies) {
		if (taken.count(relative) || !hasMusic || !journalIsMusicFile(musicPrefix, relative) ||
		    named.count(journalLowerCase(relative)))
			continue;
		int removeError = ipodRemoveBelow(journal->mountpoint, relative);
		/* gone already, or not a file of ours: behind a link, or not a regular file */
		if (removeError != 0 && removeError != ENOENT && removeError != ENOTDIR &&
		    removeError != ELOOP && removeError != EPERM) {
			ipodReport("cannot remove %s, copied by a run that was stopped: %s",
				   ipodShownName(journal->mountpoint + "/" + relative).c_str(),
				   ipodErrorText(removeError).c_str());
			kept = true;
		}
	}
	if (wrote) {
		std::string folder = ipodFolderOf(journal->path);
		for (const std::string &name : ipodLibgpodTemporaries(folder))
			if (!present.count(name)) {
				std::string path = folder + "/" + name;
				if (ipodSystem.unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) {
					ipodReport("cannot remove %s: %s", ipodShownName(path).c_str(),
						   ipodErrorText(errno).c_str());
					kept = true;
				}
			}
	}
	/* what could not be removed is tried again at the next start */
	if (!kept)
		ipodJournalEnd(journal);
}

bool ipodJournalInUse(IpodJournal *journal)
{
	std::lock_guard<std::mutex> hold(journal->lock);
	return journal->fd >= 0;
}

bool ipodJournalEnd(IpodJournal *journal)
{
	std::lock_guard<std::mutex> hold(journal->lock);
	if (journal->fd >= 0)
		ipodSystem.close(journal->fd);
	journal->fd = -1;
	if (ipodSystem.unlinkat(AT_FDCWD, journal->path.c_str(), 0) == 0 || errno == ENOENT)
		return true;
	ipodReport("cannot remove the journal %s: %s", (journal->path).c_str(),
		   ipodErrorText(errno).c_str());
	return false;
}
