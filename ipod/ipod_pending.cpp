/*
 * The pending library (ipod_pending.h): making, reading, taking and
 * removing pending adds. Every name is opened relative to the library's
 * folder, and nothing below it is followed through a link.
 */
#include "ipod/ipod_pending.h"

#include "ipod/ipod_text.h"
#include "ipod/ipod_workers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_set>

const off_t ipodPendingMostBytes = 64 << 20;
const size_t ipodPendingMostFiles = 1000000;

static const char pendingHeader[] = "mediadrop pending add 1";
static const char pendingAddName[] = "add";
static const char pendingClaimHeader[] = "mediadrop pending claim 1";
static const char pendingClaimName[] = "claim";
static const char pendingClaimPart[] = "claim.part";
static const char pendingFilesName[] = "files";
static const char pendingLockName[] = ".lock";
static const char pendingNewPrefix[] = ".new-";
static const char pendingGonePrefix[] = ".gone-";
static const char pendingSetAsideSuffix[] = ".unreadable";
/* one line of "add": a path of PATH_MAX bytes, each written as \xHH, and the fields before it */
static const size_t pendingMostLineBytes = 4 * 4096 + 256;
/*
 * What a killed run left half made or half removed is removed once it is
 * this old and no one holds it: a run that just made the folder may not
 * hold it yet.
 */
time_t ipodPendingAbandonedSeconds = 10;
bool ipodPendingLinks = true;
size_t ipodPendingSpreadFrom = 256;
/*
 * An add of many files is spread over a folder for each this many, up to
 * pendingSpreadFolders: each folder costs a creation and a removal that
 * only a folder of many links pays back. An add may name up to
 * pendingMostSpread.
 */
static const size_t pendingSpreadFiles = 100;
static const unsigned pendingSpreadFolders = 12;
static const unsigned pendingMostSpread = 64;
/* threads that make, flush or remove links side by side */
static const size_t pendingMostThreads = 12;
/*
 * How long one thread reads or claims adds alone before others join: an
 * add of a few hundred files takes less than a thread costs to start.
 */
static const long pendingAloneNs = 1000000;
/* folders below files/: far deeper than any music folder */
static const int pendingMostDepth = 64;

static std::string pendingErrorText(int error)
{
	return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

static bool pendingAbsolute(const char *path)
{
	return path && path[0] == '/';
}

bool ipodPendingFolder(std::string *folder, std::string *whyNot)
{
	/* a relative XDG_DATA_HOME is to be ignored, as the rules say */
	const char *data = getenv("XDG_DATA_HOME");
	if (pendingAbsolute(data)) {
		*folder = std::string(data) + "/mediadrop";
		return true;
	}
	const char *home = getenv("HOME");
	std::string homeFolder = pendingAbsolute(home) ? home : "";
	if (homeFolder.empty()) {
		struct passwd *user = getpwuid(getuid());
		if (user && pendingAbsolute(user->pw_dir))
			homeFolder = user->pw_dir;
	}
	if (homeFolder.empty()) {
		*whyNot = "there is no home folder to keep it in (neither XDG_DATA_HOME nor HOME is set)";
		return false;
	}
	*folder = homeFolder + (homeFolder.back() == '/' ? "" : "/") + ".local/share/mediadrop";
	return true;
}

/* Why a file or folder of the library is not to be trusted; empty when it is. */
static std::string pendingNotOwn(const struct stat &st)
{
	if (st.st_uid != geteuid())
		return "it belongs to another user (uid " + std::to_string((long)st.st_uid) + ")";
	if (st.st_mode & (S_IWGRP | S_IWOTH)) {
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
		return std::string("others may write it (mode ") + mode + ")";
	}
	return std::string();
}

/* mkdir -p with mode 0700 for what it makes; 0 or the errno. */
static int pendingMakeFolders(const std::string &folder)
{
	for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
		std::string part = folder.substr(0, slash);
		if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
			return errno;
		if (slash == std::string::npos)
			return 0;
	}
}

IpodPendingOpen ipodPendingOpen(const std::string &folder, bool make, IpodPendingLibrary *library,
				std::string *whyNot)
{
	ipodPendingClose(library);
	library->folder = folder;
	if (make) {
		int error = pendingMakeFolders(folder);
		if (error != 0) {
			*whyNot = "cannot make " + folder + ": " + pendingErrorText(error);
			return ipodPendingRefused;
		}
	}
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT && !make)
			return ipodPendingNone;
		*whyNot = "cannot open " + folder + ": " + pendingErrorText(errno);
		return ipodPendingRefused;
	}
	struct stat st;
	std::string why;
	if (fstat(fd, &st) != 0)
		why = pendingErrorText(errno);
	else
		why = pendingNotOwn(st);
	if (!why.empty()) {
		close(fd);
		*whyNot = folder + " is not used: " + why;
		return ipodPendingRefused;
	}
	library->fd = fd;
	return ipodPendingOpened;
}

void ipodPendingClose(IpodPendingLibrary *library)
{
	if (library->lockFd >= 0)
		close(library->lockFd);
	if (library->fd >= 0)
		close(library->fd);
	library->fd = library->lockFd = -1;
	library->locked = false;
}

std::string ipodPendingMountpoint(const std::string &path)
{
	std::string trimmed = path;
	while (trimmed.size() > 1 && trimmed.back() == '/')
		trimmed.pop_back();
	return trimmed;
}

/* ---- the file "add" ---- */

static void pendingEscape(std::string *out, const std::string &bytes)
{
	size_t plain = 0; /* bytes written as they are, appended together */
	for (size_t i = 0; i < bytes.size(); i++) {
		unsigned char c = (unsigned char)bytes[i];
		if (c != '\\' && c >= 0x20 && c != 0x7f)
			continue;
		out->append(bytes, plain, i - plain);
		plain = i + 1;
		if (c == '\\')
			*out += "\\\\";
		else if (c == '\t')
			*out += "\\t";
		else if (c == '\n')
			*out += "\\n";
		else {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			*out += hex;
		}
	}
	out->append(bytes, plain, std::string::npos);
}

static int pendingHexDigit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The bytes an escaped field stands for; false when it is not as pendingEscape writes. */
static bool pendingUnescape(std::string_view field, std::string *bytes)
{
	bytes->clear();
	bytes->reserve(field.size());
	for (size_t i = 0; i < field.size(); i++) {
		unsigned char c = (unsigned char)field[i];
		if (c < 0x20 || c == 0x7f)
			return false;
		if (c != '\\') {
			*bytes += (char)c;
			continue;
		}
		if (++i == field.size())
			return false;
		if (field[i] == '\\')
			*bytes += '\\';
		else if (field[i] == 't')
			*bytes += '\t';
		else if (field[i] == 'n')
			*bytes += '\n';
		else if (field[i] == 'x' && i + 2 < field.size() && pendingHexDigit(field[i + 1]) >= 0 &&
			 pendingHexDigit(field[i + 2]) >= 0) {
			*bytes += (char)(pendingHexDigit(field[i + 1]) * 16 + pendingHexDigit(field[i + 2]));
			i += 2;
		} else
			return false;
	}
	return true;
}

static std::string pendingHex64(uint64_t value)
{
	char hex[17];
	snprintf(hex, sizeof hex, "%016llx", (unsigned long long)value);
	return hex;
}

/* A decimal number, with a sign when negative allows one; within int64_t. */
static bool pendingParseNumber(std::string_view text, bool negative, int64_t *value)
{
	bool minus = negative && !text.empty() && text[0] == '-';
	uint64_t magnitude;
	if (!ipodParseDecimal(minus ? text.substr(1) : text, &magnitude) || magnitude > (uint64_t)INT64_MAX)
		return false;
	*value = minus ? -(int64_t)magnitude : (int64_t)magnitude;
	return true;
}

static const char *pendingHoldName(IpodPendingHold hold)
{
	switch (hold) {
	case ipodHeldByLink:
		return "link";
	case ipodHeldByClone:
		return "clone";
	case ipodHeldByPath:
		break;
	}
	return "path";
}

/* A path below a folder that stays below it: no empty, "." or ".." part, no zero byte. */
static bool pendingGoodRelative(std::string_view relative)
{
	if (relative.empty() || relative[0] == '/' || relative.find('\0') != std::string_view::npos)
		return false;
	for (size_t start = 0;;) {
		size_t slash = relative.find('/', start);
		std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
		if (part.empty() || part == "." || part == "..")
			return false;
		if (slash == std::string_view::npos)
			return true;
		start = slash + 1;
	}
}

/* Appends "key\tvalue\n" for a number. */
static void pendingNumberLine(std::string *text, const char *key, long long value)
{
	char line[64];
	int n = snprintf(line, sizeof line, "%s\t%lld\n", key, value);
	text->append(line, (size_t)n);
}

static std::string pendingText(const IpodPendingAdd &add)
{
	std::string text;
	text.reserve(256 + add.playlist.size() + add.root.size() + add.mountpoint.size() + add.files.size() * 96);
	text += std::string(pendingHeader) + "\n";
	text += "id\t" + pendingHex64(add.id) + "\n";
	pendingNumberLine(&text, "made", (long long)add.madeNs);
	text += "playlist\t";
	pendingEscape(&text, add.playlist);
	text += "\nroot\t";
	pendingEscape(&text, add.root);
	text += "\n";
	if (!add.mountpoint.empty()) {
		text += "mountpoint\t";
		pendingEscape(&text, add.mountpoint);
		text += "\n";
	}
	if (add.spread > 1)
		pendingNumberLine(&text, "spread", (long long)add.spread);
	for (const IpodPendingFile &file : add.files) {
		char fields[96];
		int n = snprintf(fields, sizeof fields, "file\t%s\t%llu\t%lld\t%c\t", pendingHoldName(file.hold),
				 (unsigned long long)file.size, (long long)file.modifiedNs, file.followed ? '1' : '0');
		text.append(fields, (size_t)n);
		pendingEscape(&text, file.relative);
		text += "\n";
	}
	pendingNumberLine(&text, "end", (long long)add.files.size());
	return text;
}

/* The keys of "add", each but "file" once; pendingKeys names them in this order. */
enum PendingKey { pendingKeyId, pendingKeyMade, pendingKeyPlaylist, pendingKeyRoot, pendingKeyMountpoint,
		  pendingKeyIpod, pendingKeySpread, pendingKeyFile, pendingKeyEnd, pendingKeyUnknown };
static const char *const pendingKeys[] = {"id", "made", "playlist", "root", "mountpoint",
					  "ipod", "spread", "file", "end"};

static PendingKey pendingKey(std::string_view key)
{
	for (size_t i = 0; i < sizeof pendingKeys / sizeof pendingKeys[0]; i++)
		if (key == pendingKeys[i])
			return (PendingKey)i;
	return pendingKeyUnknown;
}

/* The most fields a line of "add" has: those of "file". */
static const size_t pendingMostFields = 6;

/* The tab-separated fields of line into fields; how many, or pendingMostFields + 1 for more. */
static size_t pendingFields(std::string_view line, std::string_view fields[pendingMostFields])
{
	size_t count = 0;
	for (size_t start = 0;;) {
		size_t tab = line.find('\t', start);
		if (count == pendingMostFields)
			return pendingMostFields + 1;
		fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
		if (tab == std::string_view::npos)
			return count;
		start = tab + 1;
	}
}

/* The add a text of "add" describes; false with *whyNot for anything else. */
static bool pendingParse(const std::string &whole, IpodPendingAdd *add, std::string *whyNot)
{
	std::string_view text = whole;
	bool ended = false, haveId = false, haveMade = false, havePlaylist = false, haveRoot = false;
	size_t count = 0, lineNumber = 0;
	unsigned seen = 0; /* the keys met, by PendingKey */
	auto where = [&] { return "line " + std::to_string(lineNumber + 1); };
	for (size_t start = 0; start < text.size(); lineNumber++) {
		size_t end = text.find('\n', start);
		if (end == std::string_view::npos) {
			*whyNot = "it is cut short (its last line has no end)";
			return false;
		}
		std::string_view line = text.substr(start, end - start);
		start = end + 1;
		if (line.size() > pendingMostLineBytes) {
			*whyNot = where() + " is too long";
			return false;
		}
		if (lineNumber == 0) {
			if (line != pendingHeader) {
				*whyNot = "it does not begin with \"" + std::string(pendingHeader) + "\"";
				return false;
			}
			continue;
		}
		if (ended) {
			*whyNot = where() + " follows its end";
			return false;
		}
		std::string_view fields[pendingMostFields];
		size_t fieldCount = pendingFields(line, fields);
		std::string_view key = fields[0];
		PendingKey known = pendingKey(key);
		if (known == pendingKeyUnknown) {
			*whyNot = where() + ": " + std::string(key) + " is not known";
			return false;
		}
		if (known != pendingKeyFile && (seen & (1u << known))) {
			*whyNot = where() + ": " + std::string(key) + " a second time";
			return false;
		}
		seen |= 1u << known;
		bool good = true;
		std::string value;
		switch (known) {
		case pendingKeyId:
			good = fieldCount == 2 && ipodParseHex64(fields[1], &add->id) && add->id != 0;
			haveId = good;
			break;
		case pendingKeyMade:
			good = fieldCount == 2 && pendingParseNumber(fields[1], false, &add->madeNs);
			haveMade = good;
			break;
		case pendingKeyPlaylist:
			good = fieldCount == 2 && pendingUnescape(fields[1], &add->playlist) &&
			       add->playlist.find('\0') == std::string::npos;
			havePlaylist = good;
			break;
		case pendingKeyRoot:
		case pendingKeyMountpoint:
			good = fieldCount == 2 && pendingUnescape(fields[1], &value) &&
			       pendingAbsolute(value.c_str()) && value.find('\0') == std::string::npos;
			(known == pendingKeyRoot ? add->root : add->mountpoint) = value;
			haveRoot = haveRoot || (good && known == pendingKeyRoot);
			break;
		case pendingKeyIpod:
			good = fieldCount == 2 && ipodParseHex64(fields[1], &add->ipod) && add->ipod != 0;
			break;
		case pendingKeySpread: {
			int64_t spread = 0;
			good = fieldCount == 2 && pendingParseNumber(fields[1], false, &spread) && spread >= 2 &&
			       spread <= pendingMostSpread;
			add->spread = good ? (unsigned)spread : 1;
			break;
		}
		case pendingKeyFile: {
			IpodPendingFile file;
			int64_t size = 0;
			good = fieldCount == 6 && pendingParseNumber(fields[2], false, &size) &&
			       pendingParseNumber(fields[3], true, &file.modifiedNs) &&
			       (fields[4] == "0" || fields[4] == "1") &&
			       pendingUnescape(fields[5], &file.relative) && pendingGoodRelative(file.relative);
			if (good && fields[1] == "link")
				file.hold = ipodHeldByLink;
			else if (good && fields[1] == "clone")
				file.hold = ipodHeldByClone;
			else if (good && fields[1] != "path")
				good = false;
			file.size = (uint64_t)size;
			file.followed = fieldCount == 6 && fields[4] == "1";
			if (good && add->files.size() >= ipodPendingMostFiles) {
				*whyNot = "it holds more than " + std::to_string(ipodPendingMostFiles) + " files";
				return false;
			}
			if (good)
				add->files.push_back(std::move(file));
			break;
		}
		case pendingKeyEnd: {
			int64_t number = 0;
			good = fieldCount == 2 && pendingParseNumber(fields[1], false, &number);
			count = (size_t)number;
			ended = good;
			break;
		}
		case pendingKeyUnknown:
			break;
		}
		if (!good) {
			*whyNot = where() + ": " + std::string(key) + " is not as it should be";
			return false;
		}
	}
	if (!ended) {
		*whyNot = "it is cut short (it has no end line)";
		return false;
	}
	if (count != add->files.size()) {
		*whyNot = "it names " + std::to_string(add->files.size()) + " files, but its end says " +
			  std::to_string(count);
		return false;
	}
	if (!haveId || !haveMade || !havePlaylist || !haveRoot) {
		*whyNot = std::string("it lacks its ") +
			  (!haveId ? "id" : !haveMade ? "time" : !havePlaylist ? "playlist" : "root");
		return false;
	}
	return true;
}

static std::string pendingClaimText(uint64_t ipod)
{
	return std::string(pendingClaimHeader) + "\nipod\t" + pendingHex64(ipod) + "\n";
}

/* The iPod a text of "claim" names, into add->ipod; false with *whyNot for anything else. */
static bool pendingParseClaim(const std::string &text, IpodPendingAdd *add, std::string *whyNot)
{
	std::string start = std::string(pendingClaimHeader) + "\nipod\t";
	uint64_t ipod = 0;
	bool good = text.size() > start.size() && text.compare(0, start.size(), start) == 0 &&
		    text.back() == '\n' &&
		    ipodParseHex64(text.substr(start.size(), text.size() - start.size() - 1), &ipod) && ipod != 0;
	if (!good) {
		*whyNot = std::string("its file ") + pendingClaimName + " is not as it should be";
		return false;
	}
	if (add->ipod != 0 && add->ipod != ipod) {
		*whyNot = std::string("its files ") + pendingAddName + " and " + pendingClaimName +
			  " name two iPods";
		return false;
	}
	add->ipod = ipod;
	return true;
}

static bool pendingWriteAll(int fd, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

/* Writes name in the folder dirFd, flushed unless not asked; 0 or the errno. */
static int pendingWriteFile(int dirFd, const char *name, const std::string &text, bool flush = true)
{
	int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return errno;
	int error = 0;
	if (!pendingWriteAll(fd, text) || (flush && fsync(fd) != 0))
		error = errno;
	if (close(fd) != 0 && error == 0)
		error = errno;
	if (error != 0)
		unlinkat(dirFd, name, 0);
	return error;
}

/*
 * Renames from to a name that must be new, in the library's folder; 0 or
 * the errno (EEXIST: taken). A file system without RENAME_NOREPLACE (some
 * network ones) gets a look first: the names made here hold random digits.
 */
static int pendingRenameNew(int dirFd, const std::string &from, const std::string &to)
{
	if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return errno;
	struct stat st;
	if (fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	return renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

/* ---- removing, following no link ---- */

static int pendingRemoveBelow(int dirFd, int depth)
{
	if (depth > pendingMostDepth)
		return ELOOP;
	int copy = dup(dirFd);
	DIR *dir = copy < 0 ? nullptr : fdopendir(copy);
	if (!dir) {
		int error = errno;
		if (copy >= 0)
			close(copy);
		return error;
	}
	/* the type the listing gives, else a stat: no call more than a removal needs */
	std::vector<std::pair<std::string, bool>> names; /* name, whether a folder */
	std::vector<std::string> unknown;
	while (struct dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		if (entry->d_type == DT_UNKNOWN)
			unknown.push_back(entry->d_name);
		else
			names.push_back({entry->d_name, entry->d_type == DT_DIR});
	}
	closedir(dir);
	int error = 0;
	for (const std::string &name : unknown) {
		struct stat st;
		if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			names.push_back({name, S_ISDIR(st.st_mode)});
		else if (errno != ENOENT)
			error = errno;
	}
	for (const std::pair<std::string, bool> &named : names) {
		const std::string &name = named.first;
		if (named.second) {
			int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			int subError = sub < 0 ? errno : pendingRemoveBelow(sub, depth + 1);
			if (sub >= 0)
				close(sub);
			if (subError == 0 && unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
				subError = errno;
			if (subError != 0 && subError != ENOENT)
				error = subError;
		} else if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
			error = errno;
		}
	}
	return error;
}

/* Removes the folder name in the library and all it holds; 0 or the errno. */
static int pendingRemoveFolder(int libraryFd, const std::string &name)
{
	int fd = openat(libraryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? 0 : errno;
	int error = pendingRemoveBelow(fd, 0);
	close(fd);
	if (error == 0 && unlinkat(libraryFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
		error = errno;
	return error;
}

/* ---- keeping an add ---- */

static uint64_t pendingRandom64(void)
{
	uint64_t value = 0;
	while (value == 0) {
		if (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
			struct timespec now;
			clock_gettime(CLOCK_REALTIME, &now);
			value = ((uint64_t)now.tv_nsec << 32) ^ (uint64_t)now.tv_sec ^ (uint64_t)getpid() << 16;
		}
	}
	return value;
}

static int64_t pendingNs(const struct timespec &time)
{
	return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

/* The folder's name: when, the playlist's name as far as it is plain, and part of the id. */
static std::string pendingEntryName(const IpodPendingAdd &add, int attempt)
{
	time_t seconds = (time_t)(add.madeNs / 1000000000);
	struct tm utc;
	gmtime_r(&seconds, &utc);
	char when[32];
	strftime(when, sizeof when, "%Y-%m-%d_%H.%M.%S", &utc);
	std::string plain;
	for (unsigned char c : add.playlist) {
		if (plain.size() >= 40)
			break;
		bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			    c == '-' || c == '.' || c == ' ';
		plain += keep ? (char)c : '_';
	}
	std::string name = std::string(when) + "_" + (plain.empty() ? "add" : plain) + "_" +
			   pendingHex64(add.id).substr(0, 8);
	if (attempt > 0)
		name += "-" + std::to_string(attempt);
	return name;
}

/* Makes the folders on the way to relative below dirFd; 0 or the errno. */
static int pendingMakeParents(int dirFd, const std::string &relative,
			      std::unordered_set<std::string> *made)
{
	for (size_t slash = relative.find('/'); slash != std::string::npos;
	     slash = relative.find('/', slash + 1)) {
		std::string part = relative.substr(0, slash);
		if (made->count(part))
			continue;
		if (mkdirat(dirFd, part.c_str(), 0700) != 0 && errno != EEXIST)
			return errno;
		made->insert(part);
	}
	return 0;
}

/* Errors that end the keeping of the whole add: the library's disk, not the file. */
static bool pendingLibraryError(int error)
{
	return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS ||
	       error == ENOMEM || error == EMFILE || error == ENFILE;
}

/* What keeping the files works with. */
struct PendingKeeping {
	int filesFd;
	std::unordered_set<uint64_t> noLink, noClone; /* devices where that failed for any file */
	std::unordered_set<std::string> folders;       /* made below files/ */
	IpodPendingKept *kept;
};

/* The file is held so, with the size and time of last write st gives; counted. */
static void pendingHeld(PendingKeeping *keeping, IpodPendingFile *file, IpodPendingHold hold,
			const struct stat &st)
{
	file->hold = hold;
	file->size = (uint64_t)st.st_size;
	file->modifiedNs = pendingNs(st.st_mtim);
	size_t *count = hold == ipodHeldByLink ? &keeping->kept->linked
			: hold == ipodHeldByClone ? &keeping->kept->cloned
						  : &keeping->kept->byPath;
	(*count)++;
}

/* A link not yet tried, as pendingHold is told of one. */
static const int pendingLinkNotTried = -1;

/* The link of source as name below files/: 0 or the errno. */
static int pendingLink(int filesFd, const IpodPendingSource &source, const std::string &name)
{
	return linkat(AT_FDCWD, source.path.c_str(), filesFd, name.c_str(),
		      source.followed ? AT_SYMLINK_FOLLOW : 0) == 0
		       ? 0
		       : errno;
}

/* Where a file of the add is held below files/: in the folder its path's hash names when spread. */
static std::string pendingHeldName(unsigned spread, const std::string &relative)
{
	if (spread <= 1)
		return relative;
	/* FNV-1a: the same folder for the same path in every build */
	uint64_t hash = 0xcbf29ce484222325ull;
	for (unsigned char c : relative)
		hash = (hash ^ c) * 0x100000001b3ull;
	return std::to_string(hash % spread) + "/" + relative;
}

/*
 * Holds one file as name below files/: gives 0 and fills *file, or an
 * errno of the library (the add stops), or -1 with *why when this file
 * alone is not kept. linked: what a link made already gave (0 or its
 * errno), or pendingLinkNotTried; linkedStat, the stat of that link
 * where the source was not looked at, or null.
 */
static int pendingHold(PendingKeeping *keeping, const IpodPendingSource &source, const std::string &heldName,
		       int linked, const struct stat *linkedStat, IpodPendingFile *file, std::string *why)
{
	const char *name = heldName.c_str();
	uint64_t device = (uint64_t)source.found.st_dev;
	int error = pendingMakeParents(keeping->filesFd, heldName, &keeping->folders);
	if (error != 0)
		return error;
	struct stat held;
	if (linked != pendingLinkNotTried || (ipodPendingLinks && !keeping->noLink.count(device))) {
		if (linked == pendingLinkNotTried)
			linked = pendingLink(keeping->filesFd, source, heldName);
		if (linked == 0) {
			/*
			 * The walk's stat, not one more: a file changed or put in
			 * its place since has other times, and is skipped, said,
			 * when the add lands; one that became a link is not
			 * followed then. Not looked at, the file held is the one
			 * its link's stat tells of.
			 */
			struct stat own;
			if (!source.looked && !linkedStat) {
				if (fstatat(keeping->filesFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
					error = errno;
					unlinkat(keeping->filesFd, name, 0);
					if (pendingLibraryError(error))
						return error;
					*why = pendingErrorText(error);
					return -1;
				}
				linkedStat = &own;
			}
			pendingHeld(keeping, file, ipodHeldByLink, source.looked ? source.found : *linkedStat);
			return 0;
		}
		error = linked;
		if (pendingLibraryError(error))
			return error;
		if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
			*why = pendingErrorText(error);
			return -1;
		}
		/* another file system, or one without links: not for this device again */
		if (error == EXDEV || error == EOPNOTSUPP || error == ENOSYS)
			keeping->noLink.insert(device);
	}

	/*
	 * By its path, as the walk found it (or as it is now, not looked at):
	 * checked when the add lands. A clone looks at the file itself below.
	 */
	if (keeping->noClone.count(device)) {
		struct stat found = source.found;
		if (!source.looked &&
		    fstatat(AT_FDCWD, source.path.c_str(), &found, source.followed ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
			*why = pendingErrorText(errno);
			return -1;
		}
		if (!S_ISREG(found.st_mode)) {
			*why = "not a regular file any more";
			return -1;
		}
		pendingHeld(keeping, file, ipodHeldByPath, found);
		return 0;
	}
	int in = open(source.path.c_str(),
		      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (source.followed ? 0 : O_NOFOLLOW));
	if (in < 0) {
		*why = pendingErrorText(errno);
		return -1;
	}
	struct stat opened;
	if (fstat(in, &opened) != 0) {
		*why = pendingErrorText(errno);
		close(in);
		return -1;
	}
	if (!S_ISREG(opened.st_mode)) {
		*why = "not a regular file any more";
		close(in);
		return -1;
	}
	int out = openat(keeping->filesFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
			 0600);
	if (out < 0) {
		error = errno;
		close(in);
		return error;
	}
	if (ioctl(out, FICLONE, in) == 0 && fstat(out, &held) == 0) {
		close(out);
		close(in);
		pendingHeld(keeping, file, ipodHeldByClone, held);
		return 0;
	}
	error = errno;
	close(out);
	unlinkat(keeping->filesFd, name, 0);
	if (pendingLibraryError(error)) {
		close(in);
		return error;
	}
	keeping->noClone.insert(device);
	close(in);
	/* by its path: what it is now, checked when the add lands */
	pendingHeld(keeping, file, ipodHeldByPath, opened);
	return 0;
}

/*
 * Flushes, side by side, what the rename that makes an add one must find
 * on the disk: the folders made below files/, files/, the add's file and
 * the add's folder (entryFd). Each waits for the journal's commit, which
 * flushes taken together share. 0 or an errno.
 */
static int pendingFlushAdd(const PendingKeeping &keeping, int entryFd)
{
	std::vector<std::string> folders(keeping.folders.begin(), keeping.folders.end());
	size_t count = folders.size() + 3;
	std::vector<int> errors(count, 0);
	ipodEach(count, pendingMostThreads, [&](size_t i) {
		if (i == folders.size() + 1) {
			errors[i] = fsync(keeping.filesFd) == 0 ? 0 : errno;
			return;
		}
		if (i == folders.size() + 2) {
			errors[i] = fsync(entryFd) == 0 ? 0 : errno;
			return;
		}
		int fd = i < folders.size()
				 ? openat(keeping.filesFd, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
				 : openat(entryFd, pendingAddName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 || fsync(fd) != 0)
			errors[i] = errno;
		if (fd >= 0)
			close(fd);
	});
	for (int error : errors)
		if (error != 0)
			return error;
	return 0;
}

/*
 * The links of an add of many files, made side by side: one thread a
 * folder below files/, so that no two wait on one folder. (*linked)[i]
 * is the link's outcome for each file that was tried, and the folders
 * made are added to keeping's.
 */
static int pendingLinkSpread(PendingKeeping *keeping, unsigned spread, const std::vector<IpodPendingSource> &files,
			     const std::vector<std::string> &names, std::vector<int> *linked,
			     std::vector<struct stat> *linkedStats, std::vector<char> *statted)
{
	std::vector<std::unordered_set<std::string>> made(spread);
	std::vector<int> folderErrors(spread, 0);
	std::vector<std::vector<size_t>> byFolder(spread);
	for (size_t i = 0; i < files.size(); i++)
		if (!names[i].empty())
			byFolder[strtoul(names[i].c_str(), nullptr, 10) % spread].push_back(i);
	ipodEach(spread, pendingMostThreads, [&](size_t folder) {
		std::string name = std::to_string(folder);
		if (mkdirat(keeping->filesFd, name.c_str(), 0700) != 0) {
			folderErrors[folder] = errno;
			return;
		}
		made[folder].insert(name);
		std::unordered_set<uint64_t> noLink;
		for (size_t i : byFolder[folder]) {
			uint64_t device = (uint64_t)files[i].found.st_dev;
			/* what fails here is tried again, and said, in the walk's order */
			if (noLink.count(device) || pendingMakeParents(keeping->filesFd, names[i], &made[folder]) != 0)
				continue;
			(*linked)[i] = pendingLink(keeping->filesFd, files[i], names[i]);
			/* the held file's stat, beside its link, where the walk did not look */
			if ((*linked)[i] == 0 && !files[i].looked)
				(*statted)[i] = fstatat(keeping->filesFd, names[i].c_str(), &(*linkedStats)[i],
							AT_SYMLINK_NOFOLLOW) == 0;
			if ((*linked)[i] == EXDEV || (*linked)[i] == EOPNOTSUPP || (*linked)[i] == ENOSYS)
				noLink.insert(device);
			else if (pendingLibraryError((*linked)[i]))
				return;
		}
	});
	for (const std::unordered_set<std::string> &folders : made)
		keeping->folders.insert(folders.begin(), folders.end());
	for (int error : folderErrors)
		if (error != 0)
			return error;
	return 0;
}

bool ipodPendingKeep(IpodPendingLibrary *library, const std::string &playlist,
		     const std::string &root, const std::string &mountpoint,
		     const std::vector<IpodPendingSource> &files, IpodPendingAdd *made,
		     IpodPendingKept *kept, std::string *whyNot)
{
	*made = IpodPendingAdd();
	*kept = IpodPendingKept();
	IpodPendingAdd add;
	add.id = pendingRandom64();
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	add.madeNs = pendingNs(now);
	add.playlist = playlist;
	add.root = ipodPendingMountpoint(root);
	add.mountpoint = mountpoint.empty() ? "" : ipodPendingMountpoint(mountpoint);
	if (!pendingAbsolute(add.root.c_str())) {
		*whyNot = "the added path " + root + " is not absolute";
		return false;
	}

	std::string temporary = pendingNewPrefix + pendingHex64(add.id);
	if (mkdirat(library->fd, temporary.c_str(), 0700) != 0) {
		*whyNot = "cannot make a folder in " + library->folder + ": " + pendingErrorText(errno);
		return false;
	}
	int entryFd = openat(library->fd, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	int error = entryFd < 0 ? errno : 0;
	/* held while it is made: what a killed run left is told by no one holding it */
	if (error == 0 && flock(entryFd, LOCK_EX) != 0)
		error = errno;
	if (error == 0 && mkdirat(entryFd, pendingFilesName, 0700) != 0)
		error = errno;
	PendingKeeping keeping{-1, {}, {}, {}, kept};
	if (error == 0) {
		keeping.filesFd = openat(entryFd, pendingFilesName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (keeping.filesFd < 0)
			error = errno;
	}
	std::string below = add.root == "/" ? "/" : add.root + "/";
	/* many files on the library's file system are linked side by side, into folders of their own */
	struct stat libraryStat;
	size_t here = 0;
	if (ipodPendingLinks && files.size() >= ipodPendingSpreadFrom && fstat(library->fd, &libraryStat) == 0)
		for (const IpodPendingSource &source : files)
			here += source.found.st_dev == libraryStat.st_dev;
	if (here >= ipodPendingSpreadFrom)
		add.spread = (unsigned)std::max<size_t>(2, std::min<size_t>(pendingSpreadFolders, here / pendingSpreadFiles));
	std::vector<std::string> relatives(files.size()), names(files.size());
	for (size_t i = 0; i < files.size(); i++) {
		const std::string &path = files[i].path;
		relatives[i] = path.compare(0, below.size(), below) == 0 ? path.substr(below.size()) : "";
		if (pendingGoodRelative(relatives[i]))
			names[i] = pendingHeldName(add.spread, relatives[i]);
	}
	std::vector<int> linked(files.size(), pendingLinkNotTried);
	std::vector<struct stat> linkedStats(add.spread > 1 ? files.size() : 0);
	std::vector<char> statted(linkedStats.size(), 0); /* char, not bool: each thread writes its own */
	if (error == 0 && add.spread > 1)
		error = pendingLinkSpread(&keeping, add.spread, files, names, &linked, &linkedStats, &statted);
	for (size_t i = 0; error == 0 && i < files.size(); i++) {
		const IpodPendingSource &source = files[i];
		IpodPendingFile file;
		file.followed = source.followed;
		file.relative = relatives[i];
		std::string why;
		int held = -1;
		if (names[i].empty())
			why = "not below " + add.root;
		else
			held = pendingHold(&keeping, source, names[i], linked[i],
					   i < statted.size() && statted[i] ? &linkedStats[i] : nullptr, &file, &why);
		if (held > 0)
			error = held;
		else if (held < 0)
			kept->skipped.push_back({source.path, why});
		else
			add.files.push_back(std::move(file));
	}
	/* the clones, all at once, before the file that names them */
	if (error == 0 && kept->cloned > 0 && syncfs(library->fd) != 0)
		error = errno;
	if (error == 0)
		error = pendingWriteFile(entryFd, pendingAddName, pendingText(add), false);
	if (error == 0)
		error = pendingFlushAdd(keeping, entryFd);
	bool renamed = false;
	for (int attempt = 0; error == 0 && !renamed; attempt++) {
		add.entry = pendingEntryName(add, attempt);
		int renameError = pendingRenameNew(library->fd, temporary, add.entry);
		renamed = renameError == 0;
		if (!renamed && (renameError != EEXIST || attempt >= 100))
			error = renameError;
	}
	if (error == 0 && fsync(library->fd) != 0)
		error = errno;
	if (keeping.filesFd >= 0)
		close(keeping.filesFd);
	if (error != 0) {
		*whyNot = "cannot keep it in " + library->folder + ": " + pendingErrorText(error);
		pendingRemoveFolder(library->fd, renamed ? add.entry : temporary);
		if (entryFd >= 0)
			close(entryFd);
		*kept = IpodPendingKept();
		return false;
	}
	close(entryFd);
	*made = std::move(add);
	return true;
}

/* ---- reading ---- */

static bool pendingReadText(int dirFd, const char *name, std::string *text, std::string *whyNot,
			    bool *missing)
{
	*missing = false;
	int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		*missing = errno == ENOENT;
		*whyNot = errno == ENOENT ? std::string("it has no file ") + name
			  : errno == ELOOP ? std::string("its file ") + name + " is a link"
					   : "cannot open its file " + std::string(name) + ": " + pendingErrorText(errno);
		return false;
	}
	struct stat st;
	bool ok = fstat(fd, &st) == 0;
	std::string why = ok ? "" : pendingErrorText(errno);
	if (ok && !S_ISREG(st.st_mode))
		why = std::string("its file ") + name + " is not a regular file";
	else if (ok && !(why = pendingNotOwn(st)).empty())
		why = std::string("its file ") + name + ": " + why;
	else if (ok && st.st_size > ipodPendingMostBytes)
		why = std::string("its file ") + name + " is larger than " +
		      std::to_string((long long)ipodPendingMostBytes) + " bytes";
	if (why.empty()) {
		/* one byte beyond its size tells a file that grows meanwhile */
		text->resize((size_t)st.st_size + 1);
		size_t done = 0;
		while (done < text->size()) {
			ssize_t n = read(fd, &(*text)[done], text->size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				why = "cannot read its file " + std::string(name) + ": " + pendingErrorText(errno);
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		if (why.empty() && done > (size_t)st.st_size)
			why = std::string("its file ") + name + " is being written";
		text->resize(done);
	}
	close(fd);
	if (!why.empty()) {
		*whyNot = why;
		return false;
	}
	return true;
}

bool ipodPendingRead(IpodPendingLibrary *library, const std::string &entry, IpodPendingAdd *add,
		     bool *gone, std::string *whyNot)
{
	*gone = false;
	*add = IpodPendingAdd();
	struct stat st;
	if (fstatat(library->fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		*gone = errno == ENOENT;
		*whyNot = pendingErrorText(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		*whyNot = "it is not a folder";
		return false;
	}
	std::string why = pendingNotOwn(st);
	if (!why.empty()) {
		*whyNot = why;
		return false;
	}
	int fd = openat(library->fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		*gone = errno == ENOENT;
		*whyNot = pendingErrorText(errno);
		return false;
	}
	std::string text;
	bool missing;
	bool ok = pendingReadText(fd, pendingAddName, &text, whyNot, &missing) &&
		  pendingParse(text, add, whyNot);
	/* no claim: no run has taken it yet */
	bool unclaimed = false;
	if (ok && pendingReadText(fd, pendingClaimName, &text, whyNot, &unclaimed))
		ok = pendingParseClaim(text, add, whyNot);
	else if (ok && unclaimed)
		whyNot->clear();
	else if (ok)
		ok = false;
	close(fd);
	if (!ok) {
		/* removed meanwhile: it went while it was read */
		*gone = missing && fstatat(library->fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
			errno == ENOENT;
		*add = IpodPendingAdd();
		return false;
	}
	add->entry = entry;
	return true;
}

static bool pendingStartsWith(const std::string &name, const char *prefix)
{
	return name.compare(0, strlen(prefix), prefix) == 0;
}

static bool pendingEndsWith(const std::string &name, const char *suffix)
{
	size_t length = strlen(suffix);
	return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
}

/*
 * A folder a killed run left half made or half removed: no one holds it,
 * and one half made is not new. One half removed was complete and is
 * held from just after its rename: removing it under a run that has yet
 * to hold it only does that run's work.
 */
static void pendingRemoveAbandoned(IpodPendingLibrary *library, const std::string &name, bool made)
{
	int fd = openat(library->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	bool abandoned = fstat(fd, &st) == 0 && pendingNotOwn(st).empty() &&
			 (!made || now.tv_sec - st.st_ctim.tv_sec >= ipodPendingAbandonedSeconds) &&
			 flock(fd, LOCK_EX | LOCK_NB) == 0;
	if (abandoned)
		pendingRemoveFolder(library->fd, name);
	close(fd);
}

/* Renames an add that cannot be read out of the way, under a name that says so. */
static std::string pendingSetAside(IpodPendingLibrary *library, const std::string &entry, std::string *why)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		std::string name = entry + (attempt ? "." + std::to_string(attempt) : "") + pendingSetAsideSuffix;
		int error = pendingRenameNew(library->fd, entry, name);
		if (error == 0)
			return name;
		if (error != EEXIST) {
			*why = "cannot set it aside: " + pendingErrorText(error);
			return std::string();
		}
	}
	*why = "cannot set it aside: every name for it is taken";
	return std::string();
}

std::vector<IpodPendingAdd> ipodPendingList(IpodPendingLibrary *library,
					    std::vector<IpodPendingProblem> *problems)
{
	std::vector<IpodPendingAdd> adds;
	int copy = dup(library->fd);
	DIR *dir = copy < 0 ? nullptr : fdopendir(copy);
	if (!dir) {
		if (copy >= 0)
			close(copy);
		problems->push_back({library->folder, "cannot list it: " + pendingErrorText(errno), ""});
		return adds;
	}
	rewinddir(dir);
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(dir))
		names.push_back(entry->d_name);
	closedir(dir);
	std::sort(names.begin(), names.end());
	std::vector<std::string> entries;
	for (const std::string &name : names) {
		if (pendingStartsWith(name, pendingNewPrefix) || pendingStartsWith(name, pendingGonePrefix))
			pendingRemoveAbandoned(library, name, pendingStartsWith(name, pendingNewPrefix));
		else if (name[0] != '.' && !pendingEndsWith(name, pendingSetAsideSuffix))
			entries.push_back(name);
	}
	/* each entry read side by side; what cannot be read is set aside in the names' order */
	struct Read {
		IpodPendingAdd add;
		bool ok = false, gone = false;
		std::string why;
	};
	std::vector<Read> reads(entries.size());
	ipodEach(
		entries.size(), pendingMostThreads,
		[&](size_t i) {
			reads[i].ok = ipodPendingRead(library, entries[i], &reads[i].add, &reads[i].gone, &reads[i].why);
		},
		pendingAloneNs);
	for (size_t i = 0; i < entries.size(); i++) {
		if (reads[i].ok) {
			adds.push_back(std::move(reads[i].add));
			continue;
		}
		if (reads[i].gone)
			continue;
		std::string setAside = pendingSetAside(library, entries[i], &reads[i].why);
		problems->push_back({entries[i], reads[i].why, setAside});
	}
	std::stable_sort(adds.begin(), adds.end(), [](const IpodPendingAdd &a, const IpodPendingAdd &b) {
		return a.madeNs < b.madeNs;
	});
	return adds;
}

/* ---- taking and removing ---- */

/* Under the library's lock: reads the add anew and, unclaimed, claims it for the iPod ipod. */
static IpodPendingClaim pendingClaimHeld(IpodPendingLibrary *library, IpodPendingAdd *add, uint64_t ipod,
					 bool readAgain, std::string *whyNot)
{
	std::string entry = add->entry;
	bool gone;
	if (readAgain && !ipodPendingRead(library, entry, add, &gone, whyNot))
		return gone ? ipodPendingGone : ipodPendingUnclaimed;
	if (add->ipod != 0 && add->ipod != ipod)
		return ipodPendingElsewhere;
	if (add->ipod != 0)
		return ipodPendingClaimed;
	add->ipod = ipod;
	int fd = openat(library->fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	int error = fd < 0 ? errno : 0;
	/* flushed with the other claims, by ipodPendingFlush */
	if (error == 0) {
		unlinkat(fd, pendingClaimPart, 0);
		error = pendingWriteFile(fd, pendingClaimPart, pendingClaimText(ipod), false);
	}
	if (error == 0 && renameat(fd, pendingClaimPart, fd, pendingClaimName) != 0)
		error = errno;
	if (fd >= 0)
		close(fd);
	if (error == 0)
		return ipodPendingClaimed;
	*whyNot = "cannot write " + library->folder + "/" + entry + "/" + pendingClaimName + ": " +
		  pendingErrorText(error);
	return ipodPendingUnclaimed;
}

void ipodPendingClaimAll(IpodPendingLibrary *library, const std::vector<IpodPendingAdd *> &adds,
			 uint64_t ipod, std::vector<IpodPendingClaim> *claims,
			 std::vector<std::string> *whyNot)
{
	claims->assign(adds.size(), ipodPendingUnclaimed);
	whyNot->assign(adds.size(), std::string());
	if (adds.empty())
		return;
	bool held = library->locked;
	std::string why;
	if (!held && !ipodPendingLock(library, &why)) {
		whyNot->assign(adds.size(), why);
		return;
	}
	/* each add is a folder of its own: read and written side by side */
	ipodEach(
		adds.size(), pendingMostThreads,
		[&](size_t i) { (*claims)[i] = pendingClaimHeld(library, adds[i], ipod, !held, &(*whyNot)[i]); },
		pendingAloneNs);
	if (!held)
		ipodPendingUnlock(library);
}

bool ipodPendingLock(IpodPendingLibrary *library, std::string *whyNot)
{
	if (library->lockFd < 0) {
		library->lockFd = openat(library->fd, pendingLockName,
					 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (library->lockFd < 0) {
			*whyNot = "cannot open the lock " + library->folder + "/" + pendingLockName + ": " +
				  pendingErrorText(errno);
			return false;
		}
	}
	int locked;
	do
		locked = flock(library->lockFd, LOCK_EX);
	while (locked != 0 && errno == EINTR);
	if (locked != 0) {
		*whyNot = "cannot lock " + library->folder + "/" + pendingLockName + ": " + pendingErrorText(errno);
		return false;
	}
	library->locked = true;
	return true;
}

void ipodPendingUnlock(IpodPendingLibrary *library)
{
	if (!library->locked)
		return;
	flock(library->lockFd, LOCK_UN);
	library->locked = false;
}

IpodPendingClaim ipodPendingClaim(IpodPendingLibrary *library, IpodPendingAdd *add, uint64_t ipod,
				  std::string *whyNot)
{
	std::vector<IpodPendingClaim> claims;
	std::vector<std::string> why;
	ipodPendingClaimAll(library, {add}, ipod, &claims, &why);
	if (!why[0].empty())
		*whyNot = why[0];
	return claims[0];
}

bool ipodPendingFlush(IpodPendingLibrary *library, const std::vector<IpodPendingAdd> &adds,
		      std::string *whyNot)
{
	std::vector<int> errors(adds.size(), 0);
	ipodEach(adds.size(), pendingMostThreads, [&](size_t i) {
		int fd = openat(library->fd, adds[i].entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		/* an earlier build's claim is a line of "add" */
		int file = fd < 0 ? -1 : openat(fd, pendingClaimName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0 && file < 0 && errno == ENOENT)
			file = openat(fd, pendingAddName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		/* the claim's bytes, then the name its rename gave it */
		if (fd < 0 || file < 0 || fsync(file) != 0 || fsync(fd) != 0)
			errors[i] = errno;
		if (file >= 0)
			close(file);
		if (fd >= 0)
			close(fd);
	});
	for (size_t i = 0; i < adds.size(); i++) {
		if (errors[i] != 0) {
			*whyNot = "cannot flush the claim of " + library->folder + "/" + adds[i].entry + ": " +
				  pendingErrorText(errors[i]);
			return false;
		}
	}
	return true;
}

void ipodPendingRemoveAll(IpodPendingLibrary *library, const std::vector<IpodPendingAdd> &adds,
			  std::vector<std::string> *whyNot)
{
	whyNot->assign(adds.size(), std::string());
	/* each out of the list first, by a rename, and held while it goes */
	std::vector<std::string> gone(adds.size());
	std::vector<int> goneFds(adds.size(), -1), errors(adds.size(), 0);
	struct Part {
		int filesFd;
		std::string folder; /* empty: the entry that closes filesFd */
	};
	std::vector<Part> parts;
	for (size_t i = 0; i < adds.size(); i++) {
		std::string name = pendingGonePrefix + adds[i].entry;
		int renameError = pendingRenameNew(library->fd, adds[i].entry, name);
		if (renameError != 0) {
			if (renameError != ENOENT)
				(*whyNot)[i] = "cannot remove " + library->folder + "/" + adds[i].entry + ": " +
					       pendingErrorText(renameError);
			continue;
		}
		gone[i] = name;
		goneFds[i] = openat(library->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (goneFds[i] < 0)
			continue;
		flock(goneFds[i], LOCK_EX);
		/* the folders of a spread add, side by side with the others' */
		int filesFd = adds[i].spread > 1 ? openat(goneFds[i], pendingFilesName,
							  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
						 : -1;
		for (unsigned folder = 0; filesFd >= 0 && folder < adds[i].spread; folder++)
			parts.push_back({filesFd, std::to_string(folder)});
		if (filesFd >= 0)
			parts.push_back({filesFd, std::string()});
	}
	/* what fails here is tried again below, and said then */
	ipodEach(parts.size(), pendingMostThreads, [&](size_t i) {
		if (!parts[i].folder.empty())
			pendingRemoveFolder(parts[i].filesFd, parts[i].folder);
	});
	for (const Part &part : parts)
		if (part.folder.empty())
			close(part.filesFd);
	/* what is left of each, and the folder itself */
	ipodEach(adds.size(), pendingMostThreads, [&](size_t i) {
		if (!gone[i].empty())
			errors[i] = pendingRemoveFolder(library->fd, gone[i]);
	});
	for (size_t i = 0; i < adds.size(); i++) {
		if (goneFds[i] >= 0)
			close(goneFds[i]);
		if (errors[i] != 0)
			(*whyNot)[i] = "cannot remove all of " + library->folder + "/" + gone[i] + ": " +
				       pendingErrorText(errors[i]);
	}
}

bool ipodPendingRemove(IpodPendingLibrary *library, const IpodPendingAdd &add, std::string *whyNot)
{
	std::vector<std::string> why;
	ipodPendingRemoveAll(library, {add}, &why);
	*whyNot = why[0];
	return why[0].empty();
}

std::string ipodPendingFilePath(const IpodPendingLibrary &library, const IpodPendingAdd &add,
				const IpodPendingFile &file)
{
	if (file.hold == ipodHeldByPath)
		return ipodPendingOriginalPath(add, file);
	return library.folder + "/" + add.entry + "/" + pendingFilesName + "/" +
	       pendingHeldName(add.spread, file.relative);
}

std::string ipodPendingOriginalPath(const IpodPendingAdd &add, const IpodPendingFile &file)
{
	return add.root == "/" ? "/" + file.relative : add.root + "/" + file.relative;
}
