/*
 * A media worker's side. The pool starts this program again with
 * MEDIADROP_MEDIA_WORKER set to its own process id; before main, the
 * worker loads what it will parse with (FFmpeg's libraries, GdkPixbuf's
 * codecs), confines itself, says hello with what holds of that, and
 * then answers one job at a time until its socket closes. It holds its
 * socket, its result file and, during a job, the descriptors the job
 * brought: nothing else, and it can open nothing.
 *
 * It runs before main, from the program's constructors, so that it
 * never reaches the tool's own code: everything it uses is made on first
 * use, not by another file's constructor.
 */
#include "ipod/ipod_media_worker.h"

#include "ipod/ipod_confine.h"
#include "ipod/ipod_system.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

void IpodWorkerWriter::number(uint64_t value)
{
	bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void IpodWorkerWriter::text(const std::string &value)
{
	number(value.size());
	bytes += value;
}

void ipodWriteCoverRecord(IpodWorkerWriter *out, const IpodCover *cover)
{
	out->number(cover ? 1 : 0);
	if (!cover)
		return;
	out->number((uint64_t)cover->width);
	out->number((uint64_t)cover->height);
	out->text(cover->rgb);
}

void ipodWriteTagsRecord(IpodWorkerWriter *out, const IpodTags &tags, const IpodCover *cover)
{
	for (const std::string *text :
	     {&tags.title, &tags.artist, &tags.album, &tags.genre, &tags.composer, &tags.comment,
	      &tags.albumArtist, &tags.sortTitle, &tags.sortArtist, &tags.sortAlbum,
	      &tags.sortAlbumArtist, &tags.sortComposer})
		out->text(*text);
	out->text(tags.filetype);
	for (int32_t number : {tags.year, tags.trackNumber, tags.trackCount, tags.discNumber,
			       tags.discCount, tags.lengthMs, tags.bitrate, tags.sampleRate, tags.bpm})
		out->number((uint32_t)number);
	out->number(tags.compilation);
	out->number(tags.soundcheck);
	out->number(tags.mediatype);
	out->number(tags.beyondIpod);
	out->number(tags.gapless.known);
	out->number(tags.gapless.pregap);
	out->number(tags.gapless.postgap);
	out->number(tags.gapless.samples);
	out->number(tags.gapless.dataBytes);
	ipodWriteCoverRecord(out, cover);
}

/* A result for the pool, into the result file from its start; false when it cannot be written. */
static bool workerPutResult(const std::string &bytes)
{
	return ftruncate(ipodWorkerResultFd, 0) == 0 && lseek(ipodWorkerResultFd, 0, SEEK_SET) == 0 &&
	       ipodWriteAll(ipodWorkerResultFd, bytes.data(), bytes.size());
}

static bool workerReply(bool ok, const std::string &result, unsigned held = 0)
{
	IpodWorkerReply reply = {};
	reply.magic = ipodWorkerReplyMagic;
	reply.ok = ok;
	reply.held = held;
	reply.resultBytes = result.size();
	reply.inlined = result.size() <= ipodWorkerInlineBytes;
	struct timespec used;
	if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0)
		reply.cpuNs = (uint64_t)used.tv_sec * 1000000000u + (uint64_t)used.tv_nsec;
	if (!reply.inlined && !workerPutResult(result))
		return false;
	struct iovec parts[2] = {{&reply, sizeof reply},
				 {const_cast<char *>(result.data()), reply.inlined ? result.size() : 0}};
	struct msghdr message = {};
	message.msg_iov = parts;
	message.msg_iovlen = 2;
	size_t length = sizeof reply + parts[1].iov_len;
	return sendmsg(ipodWorkerChannelFd, &message, MSG_NOSIGNAL) == (ssize_t)length;
}

static bool workerFail(const std::string &whyNot)
{
	IpodWorkerWriter out;
	out.text(whyNot);
	return workerReply(false, out.bytes);
}

/* Its memory ran out: said by the exit status, the pool names the limit. */
static void workerOutOfMemory()
{
	_exit(ipodWorkerOutOfMemoryStatus);
}

static char *volatile workerKept;

/* What a test makes it do instead of its job; false: the fault failed, and said so. */
static bool workerFault(const IpodWorkerRequest &request, const char *name)
{
	switch (request.fault) {
	case ipodFaultCrash:
		*(volatile int *)nullptr = 1;
		return false;
	case ipodFaultOpen:
		if (open(name, O_RDONLY | O_CLOEXEC) < 0)
			return workerFail(std::string("open() failed: ") + strerror(errno)) && false;
		return workerFail("open() succeeded") && false;
	case ipodFaultSocket:
		if (socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0)
			return workerFail(std::string("socket() failed: ") + strerror(errno)) && false;
		return workerFail("socket() succeeded") && false;
	case ipodFaultExec: {
		char *const argv[] = {(char *)"sh", (char *)"-c", (char *)"true", nullptr};
		execve("/bin/sh", argv, argv + 3);
		return workerFail(std::string("execve() failed: ") + strerror(errno)) && false;
	}
	case ipodFaultForever:
		for (volatile unsigned long spin = 0;; spin++)
			;
	case ipodFaultAllocate:
		for (;;) {
			size_t chunk = 16 << 20;
			char *bytes = static_cast<char *>(malloc(chunk));
			if (!bytes)
				workerOutOfMemory();
			memset(bytes, 1, chunk);
			/* kept where the compiler must believe it is used */
			workerKept = bytes;
		}
	case ipodFaultReadFails:
		ipodSystem.pread = [](int, void *, size_t, off_t) -> ssize_t {
			errno = EIO;
			return -1;
		};
		return true;
	case ipodFaultWrite:
		if (write(request.descriptor, "taken over", 10) < 0)
			return workerFail(std::string("write() failed: ") + strerror(errno)) && false;
		return workerFail("write() succeeded") && false;
	}
	return true;
}

/* The cover of an image's bytes, or none, said in why. */
static bool workerCover(const std::string &image, IpodCover *cover, std::string *whyNot)
{
	return ipodCoverImage(reinterpret_cast<const unsigned char *>(image.data()), image.size(),
			      ipodCoverMostSide, cover, whyNot);
}

static bool workerTags(int fd, const char *name, uint64_t size)
{
	IpodTags tags;
	std::string whyNot;
	if (!ipodReadTags(fd, name, size, &tags, &whyNot))
		return workerFail(whyNot);
	IpodCover cover;
	std::string coverWhyNot;
	bool covered = tags.coverImage && workerCover(*tags.coverImage, &cover, &coverWhyNot);
	IpodWorkerWriter out;
	ipodWriteTagsRecord(&out, tags, covered ? &cover : nullptr);
	return workerReply(true, out.bytes);
}

static bool workerConvert(int fd, int out, const char *name, uint64_t size)
{
	IpodConverted converted;
	std::string whyNot;
	if (!ipodConvertInto(fd, name, size, out, &converted, &whyNot))
		return workerFail(whyNot);
	IpodWorkerWriter result;
	result.number(converted.conversion);
	result.number((uint32_t)converted.lengthMs);
	result.number((uint32_t)converted.bitrate);
	result.number((uint32_t)converted.sampleRate);
	return workerReply(true, result.bytes);
}

static bool workerImage(int fd, uint64_t size)
{
	/* the folder's cover was checked for its size, and is read whole */
	std::string image((size_t)std::min<uint64_t>(size, 64 << 20), '\0');
	ssize_t got = ipodPreadAll(fd, &image[0], image.size(), 0);
	image.resize(got > 0 ? (size_t)got : 0);
	IpodCover cover;
	std::string whyNot;
	if (!workerCover(image, &cover, &whyNot))
		return workerFail(whyNot);
	IpodWorkerWriter out;
	ipodWriteCoverRecord(&out, &cover);
	return workerReply(true, out.bytes);
}

/* One job; false when the socket is gone or broken. */
static bool workerServe(void)
{
	IpodWorkerRequest request;
	int fds[2] = {-1, -1};
	struct iovec part = {&request, sizeof request};
	char control[CMSG_SPACE(sizeof fds)];
	struct msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	ssize_t got;
	while ((got = recvmsg(ipodWorkerChannelFd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
		;
	if (got <= 0)
		return false;
	size_t count = 0;
	for (struct cmsghdr *header = CMSG_FIRSTHDR(&message); header;
	     header = CMSG_NXTHDR(&message, header))
		if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
			count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			memcpy(fds, CMSG_DATA(header), std::min(count, (size_t)2) * sizeof(int));
		}
	bool ok = got == (ssize_t)sizeof request && request.nameLength < sizeof request.name && count >= 1 &&
		  count <= 2;
	if (ok) {
		request.name[request.nameLength] = '\0';
		const char *name = request.name;
		if (request.fault != ipodFaultNone && !workerFault(request, name))
			ok = true;
		else if (request.job == ipodJobTags)
			ok = workerTags(fds[0], name, request.size);
		else if (request.job == ipodJobConvert && count == 2)
			ok = workerConvert(fds[0], fds[1], name, request.size);
		else if (request.job == ipodJobCover)
			ok = workerImage(fds[0], request.size);
		else
			ok = false;
	}
	for (size_t i = 0; i < std::min(count, (size_t)2); i++)
		close(fds[i]);
	ipodSystem = ipodSystemDefaults;
	return ok;
}

/* Everything a job may need that is loaded or read from a file on its first use. */
static void workerLoad(bool converts)
{
	std::string whyNot;
	/* a worker that cannot load FFmpeg says so for each conversion, as the main process did */
	if (converts)
		ipodLoadConverter(&whyNot);
	/* nor the tags' module: each file's tags then say why they cannot be read */
	ipodLoadTags(&whyNot);
	ipodCoverImageWarmUp();
	/* GLib's messages, from GdkPixbuf, would be written by a writer that looks at the terminal */
	g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
	g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
			      nullptr, nullptr);
	std::set_new_handler(workerOutOfMemory);
}

int ipodRunMediaWorker(bool converts)
{
	/*
	 * It ends with the process it works for when its socket closes
	 * (PR_SET_PDEATHSIG would end it with the thread that started it).
	 */
	/* the system's own calls: the table is copied by a constructor that may not have run yet */
	ipodSystem = ipodSystemDefaults;
	workerLoad(converts);
	IpodConfinement confinement;
	confinement.kind = ipodConfineMedia;
	confinement.channel = ipodWorkerChannelFd;
	confinement.memoryBytes = ipodWorkerLimits.memoryBytes;
	/* the most a FAT32 iPod holds in one file */
	confinement.fileBytes = 0xFFFFFFFFull;
	unsigned held = 0;
	std::string whyNot;
	ipodConfineReportTo(ipodWorkerChannelFd, true);
	if (!ipodConfine(confinement, &held, &whyNot)) {
		workerFail("cannot be confined: " + whyNot);
		return 1;
	}
	if (!workerReply(true, std::string(), held))
		return 1;
	while (workerServe())
		;
	return 0;
}

/*
 * Runs as a worker when the pool started this process as one: the
 * variable holds the pool's process id, which must be this one's parent
 * (a variable left in the environment of another program is not obeyed).
 */
__attribute__((constructor)) static void workerEntry(void)
{
	const char *pool = getenv("MEDIADROP_MEDIA_WORKER");
	if (!pool)
		return;
	char *end;
	long parent = strtol(pool, &end, 10);
	const char *memory = getenv("MEDIADROP_MEDIA_WORKER_MEMORY");
	if (memory)
		ipodWorkerLimits.memoryBytes = strtoull(memory, nullptr, 10);
	bool converts = getenv("MEDIADROP_MEDIA_WORKER_CONVERTS") != nullptr;
	unsetenv("MEDIADROP_MEDIA_WORKER");
	unsetenv("MEDIADROP_MEDIA_WORKER_MEMORY");
	unsetenv("MEDIADROP_MEDIA_WORKER_CONVERTS");
	struct stat channel;
	if (*end != '\0' || parent != (long)getppid() || fstat(ipodWorkerChannelFd, &channel) != 0 ||
	    !S_ISSOCK(channel.st_mode))
		return;
	_exit(ipodRunMediaWorker(converts));
}
