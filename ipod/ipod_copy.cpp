/*
 * Copying files onto the iPod, by the copier: one thread, one file at a
 * time in the order handed over, while the committing thread goes on. The
 * destination is named the way libgpod names it (ipod_libgpod.cpp), by the
 * committing thread, which records it in the track ahead. The bytes go
 * with copy_file_range, which lets the kernel move them without a trip
 * through a small user buffer, and with sendfile or plain reads and writes
 * where the file systems do not allow it. The copy is not flushed: the
 * database write flushes every copied file at once before it names any.
 *
 * The source is the descriptor the import opened, which its tags were read
 * from too: the copy takes the bytes it had when it was opened, and a file
 * written to meanwhile (a download still under way) is not copied, since
 * its copy could hold parts of two versions or fewer bytes than its tags
 * were read from.
 */
#include "ipod/ipod_copy.h"

#include "ipod/ipod_journal.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

static const size_t copyChunkBytes = 1 << 20;

enum CopyMethod { copyRange, copySendfile, copyReadWrite };

/* Gives the errno of a failure, 0 when every byte is across. */
static int copyBytes(int in, int out, off_t length)
{
	CopyMethod method = copyRange;
	char *buffer = nullptr;
	off_t done = 0;
	int error = 0;
	while (done < length) {
		size_t want = (size_t)(length - done < (off_t)copyChunkBytes ? length - done
									     : (off_t)copyChunkBytes);
		ssize_t moved;
		if (method == copyRange) {
			moved = ipodCopyFileRange(in, out, want);
			if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
					  errno == EOPNOTSUPP)) {
				method = copySendfile;
				continue;
			}
		} else if (method == copySendfile) {
			moved = ipodSendfile(out, in, want);
			if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
				method = copyReadWrite;
				continue;
			}
		} else {
			if (!buffer)
				buffer = static_cast<char *>(g_malloc(copyChunkBytes));
			moved = ipodRead(in, buffer, want);
			if (moved > 0 && !ipodWriteAll(out, buffer, (size_t)moved))
				moved = -1;
		}
		if (moved < 0) {
			error = errno;
			break;
		}
		if (moved == 0) {
			/* the source shrank while it was copied */
			error = EIO;
			break;
		}
		done += moved;
	}
	g_free(buffer);
	return error;
}

static IpodCopyResult copyFailure(int error, const char *what, std::string *reason)
{
	*reason = std::string(what) + ": " + ipodErrorText(error);
	return error == ENOSPC || error == EDQUOT ? ipodFull : ipodCopyFailed;
}

/* The new file path, resolved beneath the mountpoint with no link on the way; -1 with errno. */
static int copyOpenBeneath(const std::string &mountpoint, const std::string &path)
{
	std::string relative = ipodBelowMountpoint(mountpoint, path);
	if (relative.empty()) {
		errno = EXDEV;
		return -1;
	}
	int root = ipodSystem.open(mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
	if (root < 0)
		return -1;
	int fd = ipodOpenBeneath(root, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				 0644);
	int error = errno;
	ipodSystem.close(root);
	errno = error;
	return fd;
}

/* Why the source is no longer as it was opened, or nothing when it is. */
static std::string copySourceChanged(int source, const struct stat &opened)
{
	struct stat now;
	if (ipodSystem.fstat(source, &now) != 0)
		return "cannot read it: " + ipodErrorText(errno);
	if (now.st_size != opened.st_size)
		return "it changed size while it was read (" + std::to_string((long long)opened.st_size) +
		       " bytes when opened, " + std::to_string((long long)now.st_size) + " after)";
	if (now.st_mtim.tv_sec != opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
		return "it was written to while it was read";
	return std::string();
}

/*
 * The job's copy into its file, named already as libgpod names it
 * (ipodNextCopyName), entered in the journal first: a run killed right
 * after the open leaves no file unknown. O_EXCL makes sure nobody took the
 * name since the folder was listed. On failure nothing of the copy is
 * left behind and the job's reason says why; a source that changed since
 * it was opened is not copied.
 */
static void copyJob(IpodCopyJob *job)
{
	job->tried = true;
	IpodMusicFolders *folders = job->folders;
	if (ipodSystem.lseek(job->source, 0, SEEK_SET) != 0) {
		job->result = copyFailure(errno, "cannot read it", &job->reason);
		return;
	}
	posix_fadvise(job->source, 0, 0, POSIX_FADV_SEQUENTIAL);
	int error = folders->journal ? ipodJournalCopy(folders->journal, job->destination) : 0;
	int out = error != 0 ? -1 : copyOpenBeneath(folders->mountpoint, job->destination);
	if (out < 0) {
		error = error != 0 ? error : errno;
		/* somebody else's file since the folder was listed: never to be removed as one of ours */
		if (error == EEXIST && folders->journal)
			ipodJournalTaken(folders->journal, job->destination);
		job->result = copyFailure(error, "cannot create it on the iPod", &job->reason);
		return;
	}
	error = copyBytes(job->source, out, job->opened.st_size);
	if (ipodSystem.close(out) != 0 && error == 0)
		error = errno;
	std::string changed = error == 0 || error == EIO ? copySourceChanged(job->source, job->opened) : "";
	if (error != 0 || !changed.empty()) {
		ipodSystem.unlinkat(AT_FDCWD, job->destination.c_str(), 0);
		if (!changed.empty()) {
			job->reason = changed;
			job->result = ipodCopyFailed;
			return;
		}
		job->result = copyFailure(error, "cannot copy it to the iPod", &job->reason);
		return;
	}
	job->result = ipodCopied;
	if (job->after)
		job->after(job);
}

/* The copier's thread: the jobs in turn, until none waits. */
static void copierRun(IpodCopier *copier)
{
	std::unique_lock<std::mutex> hold(copier->lock);
	while (!copier->waiting.empty()) {
		/* only this thread takes jobs: one still waits once the pause ends */
		copier->changed.wait(hold, [copier] { return !copier->paused; });
		IpodCopyJob job = std::move(copier->waiting.front());
		copier->waiting.pop_front();
		bool full = copier->full;
		copier->copying = true;
		hold.unlock();
		if (!full)
			copyJob(&job);
		ipodSystem.close(job.source);
		job.source = -1;
		hold.lock();
		copier->copying = false;
		copier->bytesLeft -= std::min<uint64_t>(copier->bytesLeft, (uint64_t)job.opened.st_size);
		copier->full = copier->full || (job.tried && job.result == ipodFull);
		copier->done.push_back(std::move(job));
		copier->changed.notify_all();
	}
	copier->running = false;
	copier->changed.notify_all();
}

/* beyond these waiting, the committing thread waits: each holds its source open */
static const size_t copierMostWaiting = 64;

void ipodCopierAdd(IpodCopier *copier, IpodCopyJob job)
{
	std::unique_lock<std::mutex> hold(copier->lock);
	copier->changed.wait(hold, [copier] { return copier->waiting.size() < copierMostWaiting; });
	copier->bytesLeft += (uint64_t)job.opened.st_size;
	copier->waiting.push_back(std::move(job));
	if (!copier->running) {
		/* the last one's thread has ended, or is about to: it is joined first */
		hold.unlock();
		if (copier->thread.joinable())
			copier->thread.join();
		hold.lock();
		copier->running = true;
		copier->thread = std::thread(copierRun, copier);
	}
}

void ipodCopierPause(IpodCopier *copier, bool all)
{
	std::unique_lock<std::mutex> hold(copier->lock);
	if (all)
		copier->changed.wait(hold, [copier] { return !copier->running || (copier->waiting.empty() && !copier->copying); });
	copier->paused = true;
	copier->changed.wait(hold, [copier] { return !copier->copying; });
}

void ipodCopierResume(IpodCopier *copier)
{
	{
		std::lock_guard<std::mutex> hold(copier->lock);
		copier->paused = false;
	}
	copier->changed.notify_all();
}

std::vector<IpodCopyJob> ipodCopierDrain(IpodCopier *copier)
{
	ipodCopierResume(copier);
	std::unique_lock<std::mutex> hold(copier->lock);
	copier->changed.wait(hold, [copier] { return !copier->running; });
	hold.unlock();
	if (copier->thread.joinable())
		copier->thread.join();
	hold.lock();
	std::vector<IpodCopyJob> done = std::move(copier->done);
	copier->done.clear();
	copier->full = false;
	copier->bytesLeft = 0;
	return done;
}

bool ipodCopierBusy(IpodCopier *copier)
{
	std::lock_guard<std::mutex> hold(copier->lock);
	return copier->running || !copier->done.empty();
}

uint64_t ipodCopierBytesLeft(IpodCopier *copier, bool *full)
{
	std::lock_guard<std::mutex> hold(copier->lock);
	*full = copier->full;
	return copier->bytesLeft;
}
