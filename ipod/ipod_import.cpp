/*
 * The add itself, in three steps. The walk lists the files a path names
 * (ipod_walk.cpp). A few workers prepare them, a bounded number ahead:
 * each file opened once, compared with the iPod's files, its tags read
 * (ipod_prepare.cpp). This thread then commits them one by one, in the
 * walk's order: it copies each file onto the iPod whole before the next,
 * makes every libgpod call (libgpod is not thread-safe), adds the tracks
 * to the playlist and says every message, so that what is said and what
 * is added follow the walk.
 *
 * The iPod is written one file at a time, as cp and the media player do:
 * an iPod classic is a hard disk behind USB 2.0 with a FAT file system,
 * where files written side by side get their clusters interleaved, and the
 * bus is the limit anyway; reading ahead keeps this thread busy. In order,
 * the full iPod is plain: copying stops at the first file that does not
 * fit, and what fits is what copying one by one fits.
 */
#include "ipod/ipod_import.h"

#include "ipod/ipod_copy.h"
#include "ipod/ipod_formats.h"
#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_media_worker.h"
#include "ipod/ipod_prepare.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_track.h"
#include "ipod/ipod_walk.h"
#include "ipod/ipod_workers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

/* at most this many workers prepare files, and at most this many files ahead */
static const size_t importWorkersMost = 8;

static const size_t importAhead = 128;

/*
 * At most this many converted files exist at once, on this machine's
 * temporary folder: two for each worker, so that one waits to be copied
 * while the next is made.
 */
static size_t importConvertedAhead(size_t workers)
{
	return 2 * workers;
}

/* The name a conversion of path goes by: its extension .m4a. */
static std::string importM4aName(const std::string &path)
{
	size_t slash = path.rfind('/');
	size_t dot = path.rfind('.');
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
		return path + ".m4a";
	return path.substr(0, dot) + ".m4a";
}

static void importSkip(const std::string &path, const std::string &why)
{
	ipodReport("skipped %s: %s", ipodShownName(path).c_str(), why.c_str());
	ipodSummarySkipped(path, why); /* the run's summary */
}

/* What the commit of the files of one import works on. */
struct ImportCommit {
	IpodSession *session;
	IpodDuplicates *duplicates;
	IpodNewTracks newTracks;
	size_t total;
	size_t copied;
	IpodPlaylistEnd toMaster, toPlaylist;
	std::unordered_set<Itdb_Track *> inPlaylist;
	/* the sizes looked up of the copies under way, not yet entered in the look-up */
	std::unordered_set<uint64_t> sizesUnderWay;
	bool convertedUnderWay = false; /* a conversion's copy, whose temporary file counts in the window */
};

static void importJoin(ImportCommit *commit, Itdb_Track *track)
{
	if (commit->inPlaylist.insert(track).second)
		ipodAppendToPlaylist(&commit->toPlaylist, track);
}

static int64_t importNs(const struct timespec &time)
{
	return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

static int64_t importNow()
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return importNs(now);
}

/* The hash a copy's file takes, as it is now, once it is settled; false when it is not. */
static bool importCopyHash(const std::string &file, const IpodSource &source, const IpodMatch &match,
			   IpodCopyHash *hash)
{
	const struct stat &opened = source.opened;
	if (match.hashed && match.hashReadable) {
		hash->hashLow = match.hash;
		hash->hashHigh = match.hashHigh;
	} else if (!ipodHashFile(source.fd, &hash->hashLow, &hash->hashHigh)) {
		return false;
	}
	/* the source as it was opened: what was copied or compared is what was hashed */
	struct stat now, copy;
	if (ipodSystem.fstat(source.fd, &now) != 0 || now.st_size != opened.st_size ||
	    importNs(now.st_mtim) != importNs(opened.st_mtim) || importNs(now.st_ctim) != importNs(opened.st_ctim) ||
	    ipodSystem.fstatat(AT_FDCWD, file.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISREG(copy.st_mode) || copy.st_size != opened.st_size)
		return false;
	hash->size = (uint64_t)copy.st_size;
	hash->modifiedNs = (uint64_t)importNs(copy.st_mtim);
	hash->recordedNs = (uint64_t)importNow();
	return importNs(copy.st_mtim) >= 0 && ipodTimeSettled(importNs(copy.st_mtim), (int64_t)hash->recordedNs);
}

/*
 * A track found by comparing its file byte for byte: its hash recorded
 * now, once its time is settled, so that the next add need not read it
 * (a copy made where its time cannot be set, as on FAT through FUSE, is
 * recorded so at the add after it).
 */
static void importLearnCopy(IpodSession *session, Itdb_Track *track, const IpodSource &source,
			    const IpodMatch &match)
{
	IpodCopyHash hash;
	if (!match.byCopyHash && importCopyHash(ipodTrackFileOnIpod(track), source, match, &hash))
		ipodNoteCopy(&session->sources, track, hash);
}

/*
 * On the copier's thread, once a copy's bytes are across: the hash of a
 * file copied as it was, kept for the next add of its bytes
 * (ipodNoteCopy). The copy takes its source's modification time, as cp -p
 * gives it, so that the time a write behind our back would change is one
 * long past, and the record is trusted at once; a source written within
 * seconds, or changed since it was opened, is not recorded, and its copy
 * is read back to compare, as any other.
 */
static void importAfterCopy(IpodCopyJob *job)
{
	const struct stat &opened = job->opened;
	if (!ipodTimeSettled(importNs(opened.st_mtim), importNow()))
		return;
	const struct timespec times[2] = {{0, UTIME_OMIT}, opened.st_mtim};
	IpodSource source;
	source.fd = job->source;
	source.opened = opened;
	job->hashed = ipodSystem.utimensat(AT_FDCWD, job->destination.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 &&
		      importCopyHash(job->destination, source, job->match, &job->hash);
	source.fd = -1;
}

/*
 * The copies made since the last were taken up, and a track of them that
 * went leaves the playlists' ends to be found again; true when a copy
 * found the iPod full.
 */
static bool importSettle(ImportCommit *commit)
{
	bool full = false;
	size_t dropped = ipodSessionSettleCopies(commit->session, commit->duplicates, &full);
	commit->sizesUnderWay.clear();
	if (dropped == 0)
		return full;
	commit->copied -= std::min(dropped, commit->copied);
	commit->toMaster = ipodPlaylistEnd(itdb_playlist_mpl(commit->session->itdb));
	Itdb_Playlist *playlist = commit->toPlaylist.playlist;
	commit->toPlaylist = ipodPlaylistEnd(playlist);
	commit->inPlaylist.clear();
	for (GList *member = playlist->members; member; member = member->next)
		commit->inPlaylist.insert(static_cast<Itdb_Track *>(member->data));
	return full;
}

/* Commits file i: gives false when the iPod is full and the import stops there. */
static bool importCommit(ImportCommit *commit, size_t i, const std::string &path, IpodPrepared *file)
{
	IpodSession *session = commit->session;
	if (!file->whySkipped.empty()) {
		importSkip(path, file->whySkipped);
		return true;
	}
	int source = file->source.fd;
	bool bySource = file->match.bySource;
	/* a copy under way of its size is compared with once it is done */
	bool copierFull = false;
	ipodCopierBytesLeft(&session->copier, &copierFull);
	if ((copierFull || commit->sizesUnderWay.count(file->match.size)) && importSettle(commit))
		return false;
	/* a track of its size was committed since it was compared, or one's file was not known then */
	if (bySource && !commit->duplicates->currentSource(file->match)) {
		file->match = commit->duplicates->findSource(source, file->source.opened, file->match);
	} else if (!bySource && !commit->duplicates->current(file->match)) {
		commit->duplicates->resolve(file->match.size);
		file->match = commit->duplicates->find(source, file->match.size);
	}
	if (Itdb_Track *same = file->match.track) {
		ipodSummaryAlreadyThere(); /* the run's summary */
		ipodProgress(i + 1, commit->total, same->title ? same->title : "");
		importJoin(commit, same);
		/* where its source is now, or its copy's hash, so that the next add need not read it */
		if (bySource)
			ipodNoteSource(&session->sources, same, file->match);
		else
			importLearnCopy(session, same, file->source, file->match);
		return true;
	}
	if (!file->readable) {
		importSkip(path, file->whyNot);
		return true;
	}
	Itdb_Track *track = ipodTrackFromTags(file->tags);
	ipodProgress(i + 1, commit->total, track->title);

	/* a converted file goes onto the iPod as any copy, named as an .m4a */
	const IpodSource &bytes = file->converted.file.fd >= 0 ? file->converted.file : file->source;
	int reserveError = ipodSessionReserve(session, commit->total - i, (uint64_t)bytes.opened.st_size);
	if (reserveError == 0 && file->tags.cover)
		reserveError = ipodSessionReserveCover(session);
	if (reserveError != 0) {
		itdb_track_free(track);
		ipodProgressEnd();
		bool full = reserveError == ENOSPC || reserveError == EDQUOT;
		ipodReportFailure(full ? ipodFailureFull : ipodFailureCopy,
				  "%s: copying stopped before %s; %zu of %zu files not added",
				  full ? "the iPod is full, with no room left for its database"
				       : ipodErrorText(reserveError).c_str(),
				  ipodShownName(path).c_str(), commit->total - i, commit->total);
		return false;
	}
	IpodMusicFolders *folders = ipodSessionMusicFolders(session);
	std::string name = file->converted.file.fd >= 0 ? importM4aName(path) : path;
	if (folders->folders.empty()) {
		itdb_track_free(track);
		importSkip(path, "there is no place for it on the iPod: " + folders->whyNone);
		return true;
	}
	/*
	 * Named now and copied by the copier, one at a time in this order,
	 * while this thread goes on: the track records its file ahead, and
	 * the write names it only once its bytes are across.
	 */
	IpodCopyNames names = ipodCopyNames(folders, name.c_str());
	std::string destination;
	if (!ipodNextCopyName(&names, &destination)) {
		itdb_track_free(track);
		importSkip(path, "cannot create it on the iPod: " + ipodErrorText(EEXIST));
		return true;
	}
	ipodAddNewTrack(&commit->newTracks, track);
	if (!ipodRecordCopyAhead(track, destination, (uint64_t)bytes.opened.st_size)) {
		itdb_track_remove(track);
		importSkip(path, "libgpod cannot record the copy: it is not below the iPod's mountpoint");
		return true;
	}
	IpodCopyJob job;
	job.converted = file->converted.file.fd >= 0;
	/* the copier's from here on: the descriptor the file was opened (or converted) as */
	IpodSource &handed = job.converted ? file->converted.file : file->source;
	job.source = handed.fd;
	handed.fd = -1;
	job.opened = bytes.opened;
	job.destination = destination;
	job.folders = folders;
	job.track = track;
	job.match = file->match;
	job.shown = path;
	job.index = i;
	job.total = commit->total;
	job.copiedBefore = commit->copied;
	/* the hash of a file copied as it was, for the next add of its bytes */
	if (!bySource)
		job.after = importAfterCopy;
	commit->copied++;
	session->uncommitted.push_back({destination, track});
	ipodAppendToPlaylist(&commit->toMaster, track);
	importJoin(commit, track);
	commit->sizesUnderWay.insert(file->match.size);
	commit->convertedUnderWay = commit->convertedUnderWay || job.converted;
	ipodCopierAdd(&session->copier, std::move(job));
	return true;
}

void ipodImport(IpodSession *session, Itdb_Playlist *playlist, const std::string &path)
{
	ipodImportFiles(session, playlist, ipodWalk(path));
}

void ipodImportFiles(IpodSession *session, Itdb_Playlist *playlist, const std::vector<IpodWalkEntry> &files)
{
	ipodImportParts(session, {playlist}, {0}, files);
}

/* Where the commit's next part begins: its playlist, and the members it holds already. */
static void importStartPart(ImportCommit *commit, Itdb_Playlist *playlist)
{
	commit->toPlaylist = ipodPlaylistEnd(playlist);
	commit->inPlaylist.clear();
	for (GList *member = playlist->members; member; member = member->next)
		commit->inPlaylist.insert(static_cast<Itdb_Track *>(member->data));
}

void ipodImportParts(IpodSession *session, const std::vector<Itdb_Playlist *> &playlists,
		     const std::vector<size_t> &starts, const std::vector<IpodWalkEntry> &files)
{
	/*
	 * An earlier import's copies, done, before this one enters its tracks:
	 * a track whose file is not there yet would be entered without one and
	 * never compared with. An import of nothing (a landing's own add of an
	 * empty folder) leaves them going beside the database's build.
	 */
	if (files.empty()) {
		/* nothing to compare, prepare or copy: only a full iPod the copier found is taken up */
		bool full = false;
		ipodCopierBytesLeft(&session->copier, &full);
		if (full)
			ipodSessionSettleCopies(session, nullptr);
		ipodProgressEnd();
		return;
	}
	ipodSessionSettleCopies(session, nullptr);
	IpodDuplicates duplicates(ipodTrackFileOnIpod);
	ipodEnterTracks(&duplicates, session->itdb);
	ipodEnterSources(&session->sources, session->itdb, &duplicates);
	/*
	 * A file of a size no track has is copied, unless it cannot be read; a
	 * source that no converted track is known to be made from unread may
	 * be converted.
	 */
	bool copying = false, converting = false;
	size_t readable = 0;
	for (const IpodWalkEntry &entry : files) {
		if (!entry.skipped.empty())
			continue;
		readable++;
		bool convertible = ipodIsConvertibleName(entry.path.c_str());
		bool madeBefore = convertible && duplicates.madeFrom(entry.found);
		if (duplicates.resolve((uint64_t)entry.found.st_size) == 0 && !madeBefore)
			copying = true;
		if (convertible && !madeBefore)
			converting = true;
	}
	/* converting takes every core, reading tags only a few */
	size_t most = converting ? std::max<size_t>(importWorkersMost, std::thread::hardware_concurrency())
				 : ipodTagReaders;
	IpodConvertWindow window;
	window.most = importConvertedAhead(most);
	ImportCommit commit{session, &duplicates, ipodNewTracks(session->itdb), files.size(), 0,
			    ipodPlaylistEnd(itdb_playlist_mpl(session->itdb)), ipodPlaylistEnd(playlists[0]), {}, {}};
	importStartPart(&commit, playlists[0]);
	size_t part = 0;

	/*
	 * The media workers, a process for each thread that may prepare a file
	 * (the workers and this one), started as they are first needed; they
	 * go after the threads.
	 */
	std::unique_ptr<IpodWorkerPool, void (*)(IpodWorkerPool *)> pool(
		ipodStartWorkerPool(most + 1, converting), ipodStopWorkerPool);
	/*
	 * forked now, while this process has its one thread: far cheaper than
	 * starting them anew; no more than there are files to read
	 */
	if (copying || converting)
		ipodForkMediaWorkers(std::min(most + 1, readable), converting);
	/* each worker fills its own file's place; the workers go before the places */
	std::vector<IpodPrepared> prepared(files.size());
	IpodWorkers workers(files.size(), most, importAhead, [&](size_t i) {
		prepared[i] = ipodPrepare(files[i], &duplicates, &window, i, pool.get());
	});
	/*
	 * The room for the database is held now, while the first files are
	 * prepared (on FAT through FUSE by the free space, or written with
	 * zeros where that is short). Should this
	 * fail, the commit tries again before its first copy, where a failure
	 * stops the import and is said.
	 */
	if (copying)
		ipodSessionReserve(session, files.size());
	for (size_t i = 0; i < files.size(); i++) {
		while (part + 1 < starts.size() && starts[part + 1] <= i)
			importStartPart(&commit, playlists[++part]);
		workers.waitFor(i);
		bool going;
		{
			IpodPrepared file = std::move(prepared[i]);
			going = importCommit(&commit, i, files[i].shown.empty() ? files[i].path : files[i].shown,
					     &file);
		}
		/* its conversion is gone, once copied: room for one more */
		if (commit.convertedUnderWay) {
			commit.convertedUnderWay = false;
			going = !importSettle(&commit) && going;
		}
		ipodConvertWindowMove(&window, i + 1);
		if (!going)
			break;
	}
	/* a full iPod the copier found after the last file is said with the add */
	bool full = false;
	ipodCopierBytesLeft(&session->copier, &full);
	if (full)
		importSettle(&commit);
	/* before the workers go: none may wait for room that never comes */
	ipodConvertWindowStop(&window);
	ipodProgressEnd();
}
