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
#include "ipod/ipod_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <unordered_set>

static const char journalName[] = "mediadrop-journal";
static const char journalCopy[] = "copy ";
static const char journalTaken[] = "taken ";
static const char journalWrite[] = "write";
static const char journalPresent[] = "present ";
/* far beyond what any import writes: a bigger one is not ours */
static const off_t journalMostBytes = 64 << 20;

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
	for (size_t done = 0; done < record.size();) {
		ssize_t written =
			ipodSystem.write(journal->fd, record.data() + done, record.size() - done);
		if (written < 0 && errno == EINTR)
			continue;
		if (written < 0)
			return errno;
		done += (size_t)written;
	}
	return 0;
}

void ipodJournalInit(IpodDatabase *db, const std::string &itunesFolder)
{
	db->journal.path = itunesFolder + "/" + journalName;
	db->journal.mountpoint = db->mountpoint;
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

/* Names like "iTunesDB.Ab12Cd": what g_file_set_contents writes before its rename. */
static bool journalIsTemporaryOf(const char *name, const std::unordered_set<std::string> &bases)
{
	const char *dot = strrchr(name, '.');
	if (!dot || strlen(dot + 1) != 6)
		return false;
	for (const char *c = dot + 1; *c; c++)
		if (!g_ascii_isalnum(*c))
			return false;
	return bases.count(std::string(name, (size_t)(dot - name))) > 0;
}

/* Temporary files of the database files in the folder, by name. */
static std::vector<std::string> journalTemporaries(const std::string &folder)
{
	std::vector<std::string> names;
	int fd = ipodSystem.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
	if (fd < 0)
		return names;
	DIR *dir = fdopendir(fd);
	if (!dir) {
		ipodSystem.close(fd);
		return names;
	}
	std::vector<std::string> all;
	std::unordered_set<std::string> regular;
	while (struct dirent *entry = readdir(dir)) {
		all.push_back(entry->d_name);
		struct stat st;
		if (ipodSystem.fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISREG(st.st_mode))
			regular.insert(entry->d_name);
	}
	closedir(dir);
	for (const std::string &name : all)
		if (regular.count(name) && name.find('\n') == std::string::npos &&
		    journalIsTemporaryOf(name.c_str(), regular))
			names.push_back(name);
	return names;
}

static std::string journalFolder(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}

int ipodJournalWrite(IpodJournal *journal)
{
	for (const std::string &name : journalTemporaries(journalFolder(journal->path))) {
		int error = journalAppend(journal, journalPresent + name);
		if (error != 0)
			return error;
	}
	return journalAppend(journal, journalWrite);
}

/*
 * Removes mountpoint/relative, a regular file, opening each folder on the
 * way without following a link. Gives 0 or the errno.
 */
int ipodRemoveBelow(const std::string &mountpoint, const std::string &relative)
{
	int dir = ipodSystem.open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (dir < 0)
		return errno;
	int error = 0;
	size_t start = 0;
	for (;;) {
		size_t slash = relative.find('/', start);
		std::string name = relative.substr(start, slash == std::string::npos
								 ? std::string::npos
								 : slash - start);
		if (name.empty() || name == "." || name == "..") {
			error = EINVAL;
			break;
		}
		if (slash == std::string::npos) {
			struct stat st;
			if (ipodSystem.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
				error = errno;
			else if (!S_ISREG(st.st_mode))
				error = EPERM;
			else if (ipodSystem.unlinkat(dir, name.c_str(), 0) != 0)
				error = errno;
			break;
		}
		int next = ipodSystem.openat(dir, name.c_str(),
					     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
		if (next < 0) {
			error = errno;
			break;
		}
		ipodSystem.close(dir);
		dir = next;
		start = slash + 1;
	}
	ipodSystem.close(dir);
	return error;
}

std::string ipodTrackFile(const Itdb_Track *track)
{
	std::string path = track->ipod_path ? track->ipod_path : "";
	for (char &c : path)
		c = c == ':' ? '/' : g_ascii_tolower(c);
	size_t start = path.find_first_not_of('/');
	return start == std::string::npos ? std::string() : path.substr(start);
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
	int fd = ipodSystem.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0) {
		*error = errno;
		return false;
	}
	struct stat st;
	bool ok = ipodSystem.fstat(fd, &st) == 0;
	*error = ok ? 0 : errno;
	if (ok && (!S_ISREG(st.st_mode) || st.st_size > journalMostBytes)) {
		ok = false;
		*error = EINVAL;
	}
	if (ok) {
		text->resize((size_t)st.st_size);
		size_t done = 0;
		while (done < text->size()) {
			ssize_t n = ipodSystem.read(fd, &(*text)[done], text->size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				ok = n == 0;
				*error = n == 0 ? 0 : errno;
				break;
			}
			done += (size_t)n;
		}
		text->resize(done);
	}
	ipodSystem.close(fd);
	return ok;
}

void ipodJournalRecover(IpodDatabase *db, Itdb_iTunesDB *onIpod)
{
	std::string text;
	int error;
	if (!journalRead(db->journal.path, &text, &error)) {
		if (error != ENOENT)
			ipodReport("cannot read the journal %s: %s; it is left as it is",
				   ipodShownName(db->journal.path).c_str(), ipodErrorText(error).c_str());
		return;
	}
	std::unordered_set<std::string> named = journalNamedFiles(onIpod);
	std::vector<std::string> musicPrefix;
	bool hasMusic = ipodMusicPrefix(db->mountpoint, &musicPrefix);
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
		int removeError = ipodRemoveBelow(db->mountpoint, relative);
		/* gone already, or not a file of ours: behind a link, or not a regular file */
		if (removeError != 0 && removeError != ENOENT && removeError != ENOTDIR &&
		    removeError != ELOOP && removeError != EPERM) {
			ipodReport("cannot remove %s, copied by a run that was stopped: %s",
				   ipodShownName(db->mountpoint + "/" + relative).c_str(),
				   ipodErrorText(removeError).c_str());
			kept = true;
		}
	}
	if (wrote) {
		std::string folder = journalFolder(db->journal.path);
		for (const std::string &name : journalTemporaries(folder))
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
		ipodJournalEnd(&db->journal);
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
