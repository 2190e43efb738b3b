/*
 * Random names and patterns through the file search and findNewestEntry,
 * checked against a plain reference: every entry whose name matches is
 * listed once, with its kind and write time, nothing else is, and
 * findNewestEntry keeps the entry last written, the first one listed
 * winning a tie.
 *
 * '*' matches any run of characters, '?' exactly one, anything else only
 * itself, case and all; "." and ".." are entries like any other. A byte
 * that starts no well-formed UTF-8 character is a character of its own,
 * as the text conversion takes it.
 *
 * Input: pieces split at zero bytes. The first is the pattern; each of up
 * to four more is an entry: a byte for its kind and write time, then its
 * name. The entries are made in one folder for the whole run (below TMPDIR,
 * else /tmp) and removed after each input.
 */
#include "target/target_resolution.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

enum FuzzKind { fuzzFile, fuzzFolder, fuzzLink };

struct FuzzEntry {
	std::string name;
	FuzzKind kind;
	struct timespec written;
};

typedef std::vector<std::string> FuzzCharacters;

const size_t fuzzMaxEntries = 4;
const size_t fuzzMaxNameBytes = 255; /* NAME_MAX */

char fuzzFolderPath[4096];
int fuzzFolderFd = -1;

[[noreturn]] void fuzzFail(const char *what, const std::string &detail)
{
	fprintf(stderr, "fuzz_file_search: %s: %s\n", what, detail.c_str());
	abort();
}

/* The length of the well-formed UTF-8 character at s, or 0 when there is none. */
size_t fuzzCharacterLength(const unsigned char *s, size_t n)
{
	size_t len;
	uint32_t cp, min;
	if (s[0] < 0x80)
		return 1;
	if (s[0] >= 0xC2 && s[0] <= 0xDF)
		len = 2, min = 0x80, cp = s[0] & 0x1F;
	else if (s[0] >= 0xE0 && s[0] <= 0xEF)
		len = 3, min = 0x800, cp = s[0] & 0x0F;
	else if (s[0] >= 0xF0 && s[0] <= 0xF4)
		len = 4, min = 0x10000, cp = s[0] & 0x07;
	else
		return 0;
	if (len > n)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((s[i] & 0xC0) != 0x80)
			return 0;
		cp = (cp << 6) | (s[i] & 0x3F);
	}
	if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	return len;
}

/*
 * The piece as characters of at most fuzzMaxNameBytes in all: a byte that
 * starts no well-formed character is one, and '/', which separates,
 * becomes '_'.
 */
FuzzCharacters fuzzCharacters(const unsigned char *s, size_t n)
{
	FuzzCharacters characters;
	size_t bytes = 0;
	for (size_t i = 0; i < n;) {
		size_t len = fuzzCharacterLength(s + i, n - i);
		std::string c;
		if (len == 0) {
			c = std::string(1, (char)s[i]);
			len = 1;
		} else {
			c = std::string(reinterpret_cast<const char *>(s + i), len);
		}
		if (c == "/" || c[0] == 0)
			c = "_";
		if (bytes + c.size() > fuzzMaxNameBytes)
			break;
		characters.push_back(c);
		bytes += c.size();
		i += len;
	}
	return characters;
}

std::string fuzzJoin(const FuzzCharacters &characters)
{
	std::string s;
	for (const std::string &c : characters)
		s += c;
	return s;
}

/* The reference: whether pattern[i..] matches name[j..], one character at a time. */
bool fuzzMatches(const FuzzCharacters &pattern, size_t i, const FuzzCharacters &name, size_t j,
		 std::vector<signed char> &known)
{
	signed char &memo = known[i * (name.size() + 1) + j];
	if (memo >= 0)
		return memo;
	bool matches;
	if (i == pattern.size())
		matches = j == name.size();
	else if (pattern[i] == "*") /* takes nothing, or one more character */
		matches = fuzzMatches(pattern, i + 1, name, j, known) ||
			  (j < name.size() && fuzzMatches(pattern, i, name, j + 1, known));
	else
		matches = j < name.size() && (pattern[i] == "?" || pattern[i] == name[j]) &&
			  fuzzMatches(pattern, i + 1, name, j + 1, known);
	memo = matches;
	return matches;
}

bool fuzzReferenceMatches(const FuzzCharacters &pattern, const std::string &name)
{
	FuzzCharacters nameCharacters =
		fuzzCharacters(reinterpret_cast<const unsigned char *>(name.data()), name.size());
	std::vector<signed char> known((pattern.size() + 1) * (nameCharacters.size() + 1), -1);
	return fuzzMatches(pattern, 0, nameCharacters, 0, known);
}

uint64_t fuzzTicks(const FILETIME &time)
{
	return ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

/* 100-nanosecond ticks since 1601, as FILETIME counts; the times made here all lie after 1970. */
uint64_t fuzzReferenceTicks(const struct timespec &ts)
{
	return ((uint64_t)ts.tv_sec + 11644473600ULL) * 10000000 + (uint64_t)ts.tv_nsec / 100;
}

/*
 * Eight seconds, and within a second times a tick apart or closer: ties,
 * both of equal times and of times FILETIME cannot tell apart, are common.
 */
struct timespec fuzzWriteTime(unsigned char control)
{
	static const long nanoseconds[] = {0, 99, 100, 999999999};
	struct timespec ts;
	ts.tv_sec = 1700000000 + (control >> 2 & 7);
	ts.tv_nsec = nanoseconds[control >> 5 & 3];
	return ts;
}

void fuzzMake(const FuzzEntry &entry)
{
	const char *name = entry.name.c_str();
	int made;
	if (entry.kind == fuzzFolder) {
		made = mkdirat(fuzzFolderFd, name, 0755);
	} else if (entry.kind == fuzzLink) {
		made = symlinkat("absent", fuzzFolderFd, name); /* dangling: never followed */
	} else {
		made = openat(fuzzFolderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (made >= 0)
			made = close(made);
	}
	struct timespec times[2] = {entry.written, entry.written};
	if (made != 0 || utimensat(fuzzFolderFd, name, times, AT_SYMLINK_NOFOLLOW) != 0)
		fuzzFail(strerror(errno), "cannot make " + entry.name);
}

void fuzzRemove(const FuzzEntry &entry)
{
	if (unlinkat(fuzzFolderFd, entry.name.c_str(), entry.kind == fuzzFolder ? AT_REMOVEDIR : 0))
		fuzzFail(strerror(errno), "cannot remove " + entry.name);
}

void fuzzRemoveFolder()
{
	rmdir(fuzzFolderPath);
}

/* The entries the input describes; a name met before, "." or ".." is passed over. */
std::vector<FuzzEntry> fuzzEntries(const uint8_t *data, size_t size, FuzzCharacters *pattern)
{
	std::vector<FuzzEntry> entries;
	size_t start = 0;
	for (size_t index = 0; start <= size && entries.size() < fuzzMaxEntries; index++) {
		size_t stop = start;
		while (stop < size && data[stop] != 0)
			stop++;
		if (index == 0) {
			*pattern = fuzzCharacters(data + start, stop - start);
		} else if (stop - start >= 2) {
			FuzzEntry entry;
			entry.name = fuzzJoin(fuzzCharacters(data + start + 1, stop - start - 1));
			entry.kind = (FuzzKind)(data[start] % 3);
			entry.written = fuzzWriteTime(data[start]);
			bool fresh = entry.name != "." && entry.name != "..";
			for (const FuzzEntry &other : entries)
				fresh = fresh && other.name != entry.name;
			if (fresh)
				entries.push_back(entry);
		}
		start = stop + 1;
	}
	return entries;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* TMPDIR may name a tmpfs, where the entries cost least. */
	const char *base = getenv("TMPDIR");
	snprintf(fuzzFolderPath, sizeof fuzzFolderPath, "%s/mediadrop-fuzz-XXXXXX",
		 base && base[0] ? base : "/tmp");
	if (!mkdtemp(fuzzFolderPath))
		fuzzFail(strerror(errno), std::string("cannot make ") + fuzzFolderPath);
	fuzzFolderFd = open(fuzzFolderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fuzzFolderFd < 0)
		fuzzFail(strerror(errno), fuzzFolderPath);
	atexit(fuzzRemoveFolder);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzCharacters pattern;
	std::vector<FuzzEntry> entries = fuzzEntries(data, size, &pattern);
	if (pattern.empty())
		return 0;
	for (const FuzzEntry &entry : entries)
		fuzzMake(entry);
	std::string path = std::string(fuzzFolderPath) + "/" + fuzzJoin(pattern);

	/* What the reference expects: the dots and the entries made, where they match. */
	std::vector<std::string> expected;
	for (const char *dot : {".", ".."})
		if (fuzzReferenceMatches(pattern, dot))
			expected.push_back(dot);
	for (const FuzzEntry &entry : entries)
		if (fuzzReferenceMatches(pattern, entry.name))
			expected.push_back(entry.name);

	/* The listing, each name checked against the reference as it comes. */
	std::vector<std::string> listed;
	const FuzzEntry *newest = nullptr;
	WIN32_FIND_DATAA record;
	SetLastError(0);
	HANDLE search = FindFirstFileA(path.c_str(), &record);
	if (search == INVALID_HANDLE_VALUE) {
		/* The POSIX layer reports ENOENT, which is ERROR_FILE_NOT_FOUND, for no match. */
		if (GetLastError() != ERROR_FILE_NOT_FOUND)
			fuzzFail("search failed with another code than no match", path);
	} else {
		do {
			std::string name = record.cFileName;
			for (const std::string &seen : listed)
				if (seen == name)
					fuzzFail("listed twice", name);
			listed.push_back(name);
			bool isDirectory = record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
			bool isLink = record.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
			if (name == "." || name == "..") {
				if (!isDirectory || isLink)
					fuzzFail("a dot entry is not a folder", name);
				continue;
			}
			const FuzzEntry *made = nullptr;
			for (const FuzzEntry &entry : entries)
				if (entry.name == name)
					made = &entry;
			if (!made)
				fuzzFail("listed but never made", name);
			if (isDirectory != (made->kind == fuzzFolder) || isLink != (made->kind == fuzzLink))
				fuzzFail("wrong kind", name);
			uint64_t ticks = fuzzReferenceTicks(made->written);
			if (fuzzTicks(record.ftLastWriteTime) != ticks)
				fuzzFail("wrong write time", name);
			if (!newest || fuzzReferenceTicks(newest->written) < ticks)
				newest = made;
		} while (FindNextFileA(search, &record));
		if (GetLastError() != ERROR_FILE_NOT_FOUND)
			fuzzFail("listing ended with another code than no more files", path);
		if (!FindClose(search))
			fuzzFail("FindClose failed", path);
	}
	if (listed.size() != expected.size())
		fuzzFail("listed another number of entries than match", path);
	for (const std::string &name : expected) {
		bool found = false;
		for (const std::string &seen : listed)
			found = found || seen == name;
		if (!found)
			fuzzFail("matches but was not listed", name + " for " + path);
	}

	/* findNewestEntry over the same search keeps what the listing's order says. */
	NewestEntry kept;
	SetLastError(0);
	bool opened = findNewestEntry(path.c_str(), &kept);
	if (opened != !listed.empty())
		fuzzFail("findNewestEntry opened where the listing did not, or the other way", path);
	if (!opened && GetLastError() != ERROR_FILE_NOT_FOUND)
		fuzzFail("findNewestEntry failed with another code than no match", path);
	if (kept.taken != (newest != nullptr))
		fuzzFail("findNewestEntry took an entry where there was none, or the other way", path);
	if (newest && newest->name != kept.data.cFileName)
		fuzzFail("findNewestEntry kept another entry", std::string(kept.data.cFileName) +
								     " instead of " + newest->name);

	for (const FuzzEntry &entry : entries)
		fuzzRemove(entry);
	return 0;
}
