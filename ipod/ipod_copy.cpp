/*
 * Copying one file onto the iPod. libgpod names the destination
 * (itdb_cp_get_dest_filename) and records it in the track
 * (itdb_cp_finalize); the bytes in between go with copy_file_range, which
 * lets the kernel move them without a trip through a small user buffer,
 * and with sendfile or plain reads and writes where the file systems do
 * not allow it.
 */
#include "ipod/ipod_server.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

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
			moved = copy_file_range(in, nullptr, out, nullptr, want, 0);
			if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
					  errno == EOPNOTSUPP)) {
				method = copySendfile;
				continue;
			}
		} else if (method == copySendfile) {
			moved = sendfile(out, in, nullptr, want);
			if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
				method = copyReadWrite;
				continue;
			}
		} else {
			if (!buffer)
				buffer = static_cast<char *>(g_malloc(copyChunkBytes));
			moved = read(in, buffer, want);
			for (ssize_t written = 0; moved > 0 && written < moved;) {
				ssize_t n = write(out, buffer + written, (size_t)(moved - written));
				if (n < 0 && errno == EINTR)
					continue;
				if (n < 0) {
					moved = -1;
					break;
				}
				written += n;
			}
		}
		if (moved < 0 && errno == EINTR)
			continue;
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

IpodCopyResult ipodCopyToIpod(Itdb_Track *track, const char *source, std::string *destination,
			      std::string *reason)
{
	int in = open(source, O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return copyFailure(errno, "cannot open it", reason);
	struct stat sourceStat;
	if (fstat(in, &sourceStat) != 0) {
		IpodCopyResult result = copyFailure(errno, "cannot read it", reason);
		close(in);
		return result;
	}
	posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

	int out = -1;
	gchar *dest = nullptr;
	/* libgpod picks a free name; O_EXCL makes sure no one took it since */
	for (int attempt = 0; attempt < 8 && out < 0; attempt++) {
		g_free(dest);
		GError *error = nullptr;
		dest = itdb_cp_get_dest_filename(track, nullptr, source, &error);
		if (!dest) {
			*reason = std::string("libgpod found no place for it on the iPod: ") +
				  (error ? error->message : "no reason given");
			if (error)
				g_error_free(error);
			close(in);
			return ipodCopyFailed;
		}
		out = open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (out < 0 && errno != EEXIST)
			break;
	}
	if (out < 0) {
		IpodCopyResult result = copyFailure(errno, "cannot create it on the iPod", reason);
		g_free(dest);
		close(in);
		return result;
	}

	int error = copyBytes(in, out, sourceStat.st_size);
	close(in);
	if (close(out) != 0 && error == 0)
		error = errno;
	if (error != 0) {
		unlink(dest);
		IpodCopyResult result = copyFailure(error, "cannot copy it to the iPod", reason);
		g_free(dest);
		return result;
	}

	GError *finalizeError = nullptr;
	if (!itdb_cp_finalize(track, nullptr, dest, &finalizeError)) {
		*reason = std::string("libgpod cannot record the copy: ") +
			  (finalizeError ? finalizeError->message : "no reason given");
		if (finalizeError)
			g_error_free(finalizeError);
		unlink(dest);
		g_free(dest);
		return ipodCopyFailed;
	}
	*destination = dest;
	g_free(dest);
	return ipodCopied;
}

/* Reads up to length bytes, fewer only at the end of the file; -1 on an error. */
static ssize_t copyReadFull(int fd, char *buffer, size_t length)
{
	size_t done = 0;
	while (done < length) {
		ssize_t n = read(fd, buffer + done, length - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

/* Mixes 8-byte words: a few cycles a word, far below the cost of reading them. */
static uint64_t copyMix(uint64_t hash, uint64_t word)
{
	hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
	return hash ^ (hash >> 29);
}

bool ipodFileHash(const char *path, uint64_t *hash)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	char *buffer = static_cast<char *>(g_malloc(copyChunkBytes));
	uint64_t value = 0x243F6A8885A308D3ull;
	uint64_t length = 0;
	ssize_t n;
	while ((n = copyReadFull(fd, buffer, copyChunkBytes)) > 0) {
		size_t i = 0;
		for (; i + 8 <= (size_t)n; i += 8) {
			uint64_t word;
			memcpy(&word, buffer + i, 8);
			value = copyMix(value, word);
		}
		if (i < (size_t)n) {
			uint64_t word = 0;
			memcpy(&word, buffer + i, (size_t)n - i);
			value = copyMix(value, word);
		}
		length += (uint64_t)n;
	}
	g_free(buffer);
	close(fd);
	*hash = copyMix(value, length);
	return n == 0;
}

bool ipodSameBytes(const char *a, const char *b)
{
	int fdA = open(a, O_RDONLY | O_CLOEXEC);
	int fdB = fdA < 0 ? -1 : open(b, O_RDONLY | O_CLOEXEC);
	bool same = fdA >= 0 && fdB >= 0;
	char *bufferA = static_cast<char *>(g_malloc(copyChunkBytes));
	char *bufferB = static_cast<char *>(g_malloc(copyChunkBytes));
	while (same) {
		ssize_t nA = copyReadFull(fdA, bufferA, copyChunkBytes);
		ssize_t nB = copyReadFull(fdB, bufferB, copyChunkBytes);
		same = nA >= 0 && nA == nB && memcmp(bufferA, bufferB, (size_t)nA) == 0;
		if (nA <= 0)
			break;
	}
	g_free(bufferA);
	g_free(bufferB);
	if (fdA >= 0)
		close(fdA);
	if (fdB >= 0)
		close(fdB);
	return same;
}
