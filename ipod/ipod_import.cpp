/*
 * The add itself: the files a path names (a folder: every playable file
 * below it, in byte order of the names, links to folders not followed),
 * then for each one the check for the same bytes already on the iPod (a
 * match joins the playlist as it is), its tags, and the copy.
 *
 * A few reader threads stat the files, read their tags and copy them ahead
 * of the importing thread, a bounded number of files ahead. Only a file no
 * track can equal is copied ahead: one whose size no track on the iPod and
 * no other file of the import has. The importing thread takes the files in
 * their order, makes every libgpod call (libgpod is not thread-safe) and
 * says everything that is said, so messages keep the order of the walk.
 * When the iPod fills up, the copies ahead of the file that did not fit are
 * removed and that file is tried again, so what fits is what sequential
 * copying would have fitted.
 *
 * A file found by the walk may have changed by the time it is read: each
 * is opened once, without waiting (a pipe or a device put in its place
 * must not hang the import), checked on the descriptor to be a regular
 * file still, and every read of it (the comparison with the iPod's files,
 * its tags, its copy) goes through that descriptor, at the size it had
 * when it was opened.
 */
#include "ipod/ipod_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

static void importSkip(const std::string &path, const std::string &why)
{
	ipodReport("skipped %s: %s", ipodShownName(path).c_str(), why.c_str());
}

/* A file to add, or one that is skipped: said in its place in the order. */
struct ImportEntry {
	std::string path;
	std::string skipped;   /* why, when it is */
	uint64_t size = 0;     /* as the walk found it */
	bool followed = false; /* a link to it was followed: the argument, or a link in a folder */
};

static void importWalk(const std::string &folder, std::vector<ImportEntry> *files)
{
	DIR *dir = opendir(folder.c_str());
	if (!dir) {
		files->push_back({folder, ipodErrorText(errno)});
		return;
	}
	std::vector<std::string> names;
	errno = 0;
	while (struct dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			names.push_back(entry->d_name);
		errno = 0;
	}
	if (errno != 0)
		files->push_back({folder, ipodErrorText(errno)});
	/* std::string compares as unsigned bytes: the byte order of the names */
	std::sort(names.begin(), names.end());

	int dirFd = dirfd(dir);
	for (const std::string &name : names) {
		std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
		struct stat entry;
		if (ipodSystem.fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
			files->push_back({path, ipodErrorText(errno)});
			continue;
		}
		bool link = S_ISLNK(entry.st_mode);
		if (link) {
			if (ipodSystem.fstatat(dirFd, name.c_str(), &entry, 0) != 0) {
				files->push_back({path, ipodErrorText(errno)});
				continue;
			}
			if (S_ISDIR(entry.st_mode)) {
				files->push_back({path, "a link to a folder is not followed"});
				continue;
			}
		}
		if (S_ISDIR(entry.st_mode))
			importWalk(path, files);
		else if (!S_ISREG(entry.st_mode))
			files->push_back({path, "not a regular file"});
		else if (!ipodIsPlayableName(name.c_str()))
			files->push_back({path, "not a type an iPod plays"});
		else
			files->push_back({path, "", (uint64_t)entry.st_size, link});
	}
	closedir(dir);
}

/* A file to add, open from the first read of it to the last; moved, never copied. */
struct ImportSource {
	int fd = -1;

	ImportSource() = default;
	ImportSource(ImportSource &&other) noexcept : fd(other.fd) { other.fd = -1; }
	ImportSource &operator=(ImportSource &&other) noexcept
	{
		std::swap(fd, other.fd);
		return *this;
	}
	~ImportSource()
	{
		if (fd >= 0)
			ipodSystem.close(fd);
	}
};

/*
 * The tracks on the iPod of the sizes the files have, when the import
 * began; the readers only read this, so they need no lock for it.
 */
struct ImportOnIpod {
	struct Single {
		Itdb_Track *track; /* for the importing thread only */
		std::string file;
	};
	std::unordered_map<uint64_t, Single> singles; /* sizes with one track */
	std::unordered_set<uint64_t> several;	      /* sizes with more */
};

/* What a reader found out about one file ahead of the import. */
struct ImportRead {
	ImportSource source;  /* not open: skipped for whyNot */
	struct stat opened{}; /* fstat's answer on opening it */
	uint64_t size = 0;    /* the size it had then */
	/* compared with the one track of its size on the iPod, and the answer */
	bool compared = false;
	bool sameAsSingle = false;
	/* false: not read ahead, as the file may be a duplicate that needs none */
	bool tagsRead = false;
	bool readable = false;
	std::string whyNot;
	IpodTags tags;
	/* copied onto the iPod ahead of the importing thread, and how it went */
	bool copiedAhead = false;
	IpodCopyResult copyResult = ipodCopyFailed;
	std::string destination, copyReason;
};

/* Removes the copy a reader made of the file, if any; gives whether there was one. */
static bool importRemoveCopyAhead(ImportRead *read)
{
	if (!read->copiedAhead)
		return false;
	read->copiedAhead = false;
	if (read->copyResult != ipodCopied)
		return false;
	ipodSystem.unlinkat(AT_FDCWD, read->destination.c_str(), 0);
	return true;
}

/*
 * Opens a file to add for every read of it, and checks what it is now;
 * false with read->whyNot set when it is not to be added. A file the walk
 * found as itself, not through a link, is not followed if it has become a
 * link since.
 */
static bool importOpen(const ImportEntry &entry, ImportRead *read)
{
	/* not blocking: a named pipe put in its place would wait for a writer */
	int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (entry.followed ? 0 : O_NOFOLLOW);
	int fd = ipodSystem.open(entry.path.c_str(), flags, 0);
	if (fd < 0) {
		read->whyNot = errno == ELOOP && !entry.followed
				       ? "a link now, not followed (it was none when its folder was read)"
				       : ipodErrorText(errno);
		return false;
	}
	ImportSource source;
	source.fd = fd;
	if (ipodSystem.fstat(fd, &read->opened) != 0) {
		read->whyNot = ipodErrorText(errno);
		return false;
	}
	if (!S_ISREG(read->opened.st_mode)) {
		read->whyNot = "not a regular file";
		return false;
	}
	int status = ipodSystem.fcntl(fd, F_GETFL, 0);
	if (status < 0 || ipodSystem.fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
		read->whyNot = ipodErrorText(errno);
		return false;
	}
	/* the database's size field has 32 bits; libgpod would record the size cut */
	if ((uint64_t)read->opened.st_size > UINT32_MAX) {
		read->whyNot = "4 GiB or more (" + std::to_string((long long)read->opened.st_size) +
			       " bytes): larger than an iPod's database can record";
		return false;
	}
	read->size = (uint64_t)read->opened.st_size;
	read->source = std::move(source);
	return true;
}

static const size_t importReadersMost = 12;
/* how far the readers may run ahead of the importing thread */
static const size_t importReadAhead = 128;

/*
 * The reader threads and what they read, file by file. A file nobody has
 * taken yet when the importing thread needs it is read by that thread
 * itself, so the import needs no reader to finish.
 */
class ImportReaders {
public:
	/* folders null: nothing is copied ahead */
	ImportReaders(const std::vector<ImportEntry> &toRead, const ImportOnIpod &tracks,
		      const std::vector<bool> &mayCopyAhead, IpodMusicFolders *folders)
		: files(toRead), onIpod(tracks), copyAhead(mayCopyAhead), musicFolders(folders),
		  reads(toRead.size()), ready(toRead.size(), false)
	{
		size_t hardware = std::max(1u, std::thread::hardware_concurrency());
		size_t count = std::min({importReadersMost, hardware,
					 files.empty() ? 0 : files.size() - 1});
		for (size_t i = 0; i < count; i++) {
			pthread_t thread;
			/* fewer readers only cost time: the importing thread reads the rest */
			if (pthread_create(&thread, nullptr, readerMain, this) == 0)
				threads.push_back(thread);
		}
	}
	~ImportReaders()
	{
		{
			std::lock_guard<std::mutex> hold(lock);
			stopping = true;
		}
		wake.notify_all();
		for (pthread_t thread : threads)
			pthread_join(thread, nullptr);
		/* the import stopped before it took them */
		for (size_t i = taken; i < reads.size(); i++)
			importRemoveCopyAhead(&reads[i]);
	}
	ImportReaders(const ImportReaders &) = delete;
	ImportReaders &operator=(const ImportReaders &) = delete;

	/* File i's reading, for the importing thread, which takes them in order. */
	ImportRead take(size_t i)
	{
		std::unique_lock<std::mutex> hold(lock);
		taking = i;
		taken = i + 1;
		/* waking the readers for each file would cost more than reading it */
		if (readersWaiting > 0 && next - taking <= importReadAhead / 2)
			wake.notify_all();
		if (next == i) {
			next++;
			hold.unlock();
			/* the importing thread copies its own file right after */
			readOne(i, false);
			hold.lock();
		} else if (!ready[i]) {
			waitingForReader = true;
			done.wait(hold, [&] { return ready[i]; });
			waitingForReader = false;
		}
		return std::move(reads[i]);
	}

	/*
	 * Stops copying ahead and removes the copies ahead of file i (which
	 * may have taken its room on the iPod). Gives whether there were any.
	 */
	bool stopCopyingAhead(size_t i)
	{
		std::unique_lock<std::mutex> hold(lock);
		copyingStopped = true;
		copiesDone.wait(hold, [&] { return copying == 0; });
		bool removed = false;
		for (size_t j = i + 1; j < reads.size(); j++)
			if (ready[j])
				removed |= importRemoveCopyAhead(&reads[j]);
		return removed;
	}

private:
	static void *readerMain(void *self)
	{
		static_cast<ImportReaders *>(self)->work();
		return nullptr;
	}

	void work()
	{
		std::unique_lock<std::mutex> hold(lock);
		for (;;) {
			readersWaiting++;
			wake.wait(hold, [&] {
				return stopping || next >= files.size() || next < taking + importReadAhead;
			});
			readersWaiting--;
			if (stopping || next >= files.size())
				return;
			size_t i = next++;
			hold.unlock();
			bool copied = readOne(i, true);
			hold.lock();
			if (copied && --copying == 0)
				copiesDone.notify_all();
			/* with the count, so a stop sees every copy that was made */
			ready[i] = true;
			if (waitingForReader && i == taking)
				done.notify_one();
		}
	}

	/*
	 * Touches only reads[i], which no one else uses until it is ready.
	 * Gives whether it began a copy, which the caller counts off again.
	 */
	bool readOne(size_t i, bool mayCopy)
	{
		const ImportEntry &entry = files[i];
		ImportRead &read = reads[i];
		if (!entry.skipped.empty() || !importOpen(entry, &read))
			return false;
		int fd = read.source.fd;
		auto single = onIpod.singles.find(read.size);
		if (single != onIpod.singles.end()) {
			read.compared = true;
			read.sameAsSingle = ipodSameBytes(fd, single->second.file.c_str());
			if (read.sameAsSingle)
				return false;
		} else if (onIpod.several.count(read.size)) {
			return false;
		}
		read.tagsRead = true;
		read.readable = ipodReadTags(fd, entry.path.c_str(), read.size, &read.tags, &read.whyNot);
		/* a size the walk did not see may equal another file's */
		if (!mayCopy || !musicFolders || !copyAhead[i] || !read.readable ||
		    read.size != entry.size || !beginCopy())
			return false;
		read.copyResult = ipodCopyFile(musicFolders, fd, read.opened, entry.path.c_str(),
					       &read.destination, &read.copyReason);
		read.copiedAhead = true;
		return true;
	}

	bool beginCopy()
	{
		std::lock_guard<std::mutex> hold(lock);
		if (copyingStopped)
			return false;
		copying++;
		return true;
	}


	const std::vector<ImportEntry> &files;
	const ImportOnIpod &onIpod;
	const std::vector<bool> &copyAhead;
	IpodMusicFolders *musicFolders;
	std::vector<ImportRead> reads;
	std::vector<pthread_t> threads;

	std::mutex lock;
	std::condition_variable wake; /* for the readers */
	std::condition_variable done; /* for the importing thread */
	std::vector<bool> ready;
	size_t next = 0;   /* the first file no one has taken */
	size_t taking = 0; /* the file the importing thread waits for or works on */
	size_t taken = 0;  /* files the importing thread has taken */
	bool waitingForReader = false;
	size_t readersWaiting = 0;
	bool stopping = false;
	std::condition_variable copiesDone; /* for stopCopyingAhead */
	size_t copying = 0;		    /* copies ahead under way */
	bool copyingStopped = false;
};

static void importIndex(IpodDatabase *db)
{
	if (db->indexed)
		return;
	for (GList *node = db->itdb->tracks; node; node = node->next) {
		Itdb_Track *track = static_cast<Itdb_Track *>(node->data);
		if (track->size > 0)
			db->tracksBySize[track->size].push_back(track);
	}
	db->indexed = true;
}

/* A file's hash, read at most once. */
struct ImportHash {
	bool known = false;
	bool readable = true;
	uint64_t value = 0;
};

/* The track on the iPod with the same bytes as the file open as source, or null. */
static Itdb_Track *importSameTrack(IpodDatabase *db, int source, uint64_t size, ImportHash *hash)
{
	auto group = db->tracksBySize.find(size);
	if (group == db->tracksBySize.end())
		return nullptr;
	/* one candidate: a hash would only add two reads to the one comparison */
	if (group->second.size() == 1) {
		Itdb_Track *track = group->second.front();
		gchar *onIpod = itdb_filename_on_ipod(track);
		bool same = onIpod && ipodSameBytes(source, onIpod);
		g_free(onIpod);
		return same ? track : nullptr;
	}
	size_t &hashed = db->hashedBySize[size];
	for (; hashed < group->second.size(); hashed++) {
		Itdb_Track *track = group->second[hashed];
		gchar *onIpod = itdb_filename_on_ipod(track);
		uint64_t trackHash;
		if (onIpod && ipodFileHash(onIpod, &trackHash))
			db->tracksByHash.emplace(trackHash, track);
		g_free(onIpod);
	}
	if (!hash->known) {
		hash->known = true;
		hash->readable = ipodSourceHash(source, &hash->value);
	}
	if (!hash->readable)
		return nullptr;
	auto candidates = db->tracksByHash.equal_range(hash->value);
	for (auto it = candidates.first; it != candidates.second; ++it) {
		gchar *onIpod = itdb_filename_on_ipod(it->second);
		bool same = onIpod && it->second->size == size && ipodSameBytes(source, onIpod);
		g_free(onIpod);
		if (same)
			return it->second;
	}
	return nullptr;
}

static void importIndexCopy(IpodDatabase *db, Itdb_Track *track, const ImportHash &hash)
{
	std::vector<Itdb_Track *> &group = db->tracksBySize[track->size];
	size_t &hashed = db->hashedBySize[track->size];
	group.push_back(track);
	/* known already when tracks of its size were there to compare with */
	if (hash.known && hash.readable && hashed == group.size() - 1) {
		db->tracksByHash.emplace(hash.value, track);
		hashed++;
	}
}

void ipodImport(IpodDatabase *db, Itdb_Playlist *playlist, const std::string &path)
{
	struct stat target;
	if (ipodSystem.fstatat(AT_FDCWD, path.c_str(), &target, 0) != 0) {
		importSkip(path, ipodErrorText(errno));
		return;
	}
	std::vector<ImportEntry> files;
	if (S_ISDIR(target.st_mode))
		importWalk(path, &files);
	else if (!S_ISREG(target.st_mode))
		files.push_back({path, "not a regular file"});
	else
		files.push_back({path, "", (uint64_t)target.st_size, true});

	importIndex(db);
	ImportOnIpod onIpod;
	std::unordered_map<uint64_t, size_t> filesBySize;
	for (const ImportEntry &entry : files) {
		if (!entry.skipped.empty())
			continue;
		filesBySize[entry.size]++;
		auto group = db->tracksBySize.find(entry.size);
		if (group == db->tracksBySize.end() || group->second.empty())
			continue;
		if (group->second.size() > 1) {
			onIpod.several.insert(entry.size);
		} else if (!onIpod.singles.count(entry.size)) {
			gchar *file = itdb_filename_on_ipod(group->second.front());
			if (file)
				onIpod.singles[entry.size] = {group->second.front(), file};
			else
				onIpod.several.insert(entry.size); /* left to importSameTrack */
			g_free(file);
		}
	}
	/* no track can equal a file of a size nothing else has */
	std::vector<bool> mayCopyAhead(files.size(), false);
	bool anyAhead = false;
	for (size_t i = 0; i < files.size(); i++) {
		const ImportEntry &entry = files[i];
		auto group = db->tracksBySize.find(entry.size);
		mayCopyAhead[i] = entry.skipped.empty() && filesBySize[entry.size] == 1 &&
				  (group == db->tracksBySize.end() || group->second.empty());
		anyAhead |= mayCopyAhead[i];
	}
	/* copies ahead need the room for the database held first */
	IpodMusicFolders *aheadFolders = nullptr;
	if (anyAhead) {
		ipodFindMusicFolders(db);
		if (!db->musicFolders.folders.empty() && ipodReserveRoom(db, files.size()) == 0)
			aheadFolders = &db->musicFolders;
	}

	ImportReaders readers(files, onIpod, mayCopyAhead, aheadFolders);
	std::unordered_set<Itdb_Track *> inPlaylist;
	for (GList *member = playlist->members; member; member = member->next)
		inPlaylist.insert(static_cast<Itdb_Track *>(member->data));
	IpodPlaylistEnd toMaster = ipodPlaylistEnd(itdb_playlist_mpl(db->itdb));
	IpodPlaylistEnd toPlaylist = ipodPlaylistEnd(playlist);
	size_t copied = 0;
	for (size_t i = 0; i < files.size(); i++) {
		const std::string &file = files[i].path;
		ImportRead read = readers.take(i);
		if (!files[i].skipped.empty()) {
			importSkip(file, files[i].skipped);
			continue;
		}
		if (read.source.fd < 0) {
			importSkip(file, read.whyNot);
			continue;
		}
		int source = read.source.fd;
		/* a track already on the iPod was read and checked when it came */
		ImportHash hash;
		Itdb_Track *same = nullptr;
		if (read.compared && read.sameAsSingle)
			same = onIpod.singles.find(read.size)->second.track;
		/* compared already with what is still the only track of its size */
		else if (!read.compared || db->tracksBySize[read.size].size() > 1)
			same = importSameTrack(db, source, read.size, &hash);
		if (same) {
			/* copied ahead only when the file changed under the import */
			importRemoveCopyAhead(&read);
			ipodProgress(i + 1, files.size(), same->title ? same->title : "");
			if (inPlaylist.insert(same).second)
				ipodAppendToPlaylist(&toPlaylist, same);
			continue;
		}

		if (!read.tagsRead)
			read.readable =
				ipodReadTags(source, file.c_str(), read.size, &read.tags, &read.whyNot);
		if (!read.readable) {
			importSkip(file, read.whyNot);
			continue;
		}
		Itdb_Track *track = ipodTrackFromTags(read.tags);
		ipodProgress(i + 1, files.size(), track->title);

		int reserveError = ipodReserveRoom(db, files.size() - i);
		if (reserveError != 0) {
			itdb_track_free(track);
			ipodProgressEnd();
			bool full = reserveError == ENOSPC || reserveError == EDQUOT;
			ipodReport("%s: copying stopped before %s; %zu of %zu files not added",
				   full ? "the iPod is full, with no room left for its database"
					: ipodErrorText(reserveError).c_str(),
				   ipodShownName(file).c_str(), files.size() - i, files.size());
			return;
		}
		ipodFindMusicFolders(db);
		IpodCopyResult result = read.copyResult;
		std::string destination = read.destination, reason = read.copyReason;
		if (!read.copiedAhead)
			result = ipodCopyFile(&db->musicFolders, source, read.opened, file.c_str(),
					      &destination, &reason);
		/* copies ahead of this file may have taken its room */
		if (result == ipodFull && readers.stopCopyingAhead(i))
			result = ipodCopyFile(&db->musicFolders, source, read.opened, file.c_str(),
					      &destination, &reason);
		if (result != ipodCopied) {
			itdb_track_free(track);
			if (result == ipodFull) {
				ipodProgressEnd();
				ipodReport("the iPod is full: copying stopped at %s (%s); %zu of %zu "
					   "files not added, the %zu copied stay",
					   ipodShownName(file).c_str(), reason.c_str(), files.size() - i,
					   files.size(), copied);
				return;
			}
			importSkip(file, reason);
			continue;
		}
		ipodAddNewTrack(db->itdb, track);
		if (!ipodFinalizeCopy(track, destination, &reason)) {
			itdb_track_remove(track);
			importSkip(file, reason);
			continue;
		}
		copied++;
		db->uncommitted.push_back({destination, track});
		ipodAppendToPlaylist(&toMaster, track);
		ipodAppendToPlaylist(&toPlaylist, track);
		importIndexCopy(db, track, hash);
		inPlaylist.insert(track);
	}
	ipodProgressEnd();
}
