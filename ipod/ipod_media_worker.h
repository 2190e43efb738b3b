/*
 * The media workers: processes that parse what a download holds (its tags
 * with TagLib, its gapless data, its cover, its conversion with FFmpeg),
 * confined before they read their first file, so that a file that crashes
 * or takes over a parser costs that file alone. The pool starts them when
 * first needed, once a run, and replaces one that ends; each file is
 * handed over as a descriptor (SCM_RIGHTS over a Unix socket), the answer
 * comes back as a small record and the bytes it points to, in a file the
 * pool gives each worker.
 *
 * ipod_media_pool.cpp is the main process's side, ipod_media_worker.cpp
 * the worker's.
 */
#ifndef MEDIADROP_IPOD_MEDIA_WORKER_H
#define MEDIADROP_IPOD_MEDIA_WORKER_H

#include "ipod/ipod_convert.h"
#include "ipod/ipod_cover_image.h"
#include "ipod/ipod_tags.h"

#include <stdint.h>
#include <memory>
#include <string>

/* What a test makes a worker do on the file it names, instead of its job. */
enum IpodWorkerFault : uint32_t {
	ipodFaultNone,
	ipodFaultCrash,    /* a write through a null pointer */
	ipodFaultOpen,     /* open() the file by its name, to read it */
	ipodFaultSocket,   /* make a socket */
	ipodFaultExec,     /* execve() /bin/sh */
	ipodFaultForever,  /* never answer */
	ipodFaultAllocate, /* allocate and touch memory without end */
	ipodFaultWrite,    /* write to a descriptor it was not given (the seam's number) */
	ipodFaultReadFails, /* its job done with every pread failing with EIO */
};

/* The seam only tests set: the file (its last component) and what its worker does on it. */
struct IpodWorkerSeam {
	std::string name;
	uint32_t job = 0; /* the IpodWorkerJob it misbehaves in; 0 for any */
	IpodWorkerFault fault = ipodFaultNone;
	int descriptor = -1; /* ipodFaultWrite's */
};
extern IpodWorkerSeam ipodWorkerSeam;

/*
 * The bounds of a worker's job: the memory it may take beyond what it has
 * when it starts, and the time a file may take, wall clock and CPU alike,
 * by its size. Tests lower them.
 */
struct IpodWorkerLimits {
	uint64_t memoryBytes;
	double seconds;       /* for any file */
	double secondsPerMiB; /* and for each MiB of it */
};
extern IpodWorkerLimits ipodWorkerLimits;

/*
 * The threads that read tags when nothing is converted: each has a media
 * worker, forked beside the run by the forker. A file's round trip to a
 * worker is mostly the two wake-ups of a process that sleeps (some
 * hundred microseconds in a virtual machine), which more threads hide;
 * beyond six they no longer did.
 */
static const size_t ipodTagReaders = 6;

/*
 * The pool of one run; no worker starts before one is needed. converting:
 * the run is expected to convert, so every worker loads FFmpeg as it
 * starts; otherwise only one started for a conversion does.
 */
struct IpodWorkerPool;
IpodWorkerPool *ipodStartWorkerPool(size_t most, bool converting = true);
/*
 * Forks workers now, up to count waiting for a pool, while this process
 * has a single thread: each a copy of it that closes every descriptor
 * but its own, loads FFmpeg when converts is set, and is confined before
 * it reads a file, far cheaper to start than this program again. More
 * than one are forked by a copy of this process forked once (the
 * forker), one after the other, while this one goes on and the first of
 * them already work. The pools of the run take them first, in the order
 * forked; a worker needed after them (to replace one that ended) is
 * started as a new program.
 */
void ipodForkMediaWorkers(size_t count, bool converts);
/* A worker's side, once its socket and result file are in place; gives its exit status. */
int ipodRunMediaWorker(bool converts);
/* Ends the workers and waits for them. */
void ipodStopWorkerPool(IpodWorkerPool *pool);

/*
 * ipodReadTags in a worker, the cover it finds decoded and drawn anew
 * there; false with *whyNot as ipodReadTags says it, or what became of the
 * worker ("the tag reader crashed (signal 11)").
 */
bool ipodWorkerReadTags(IpodWorkerPool *pool, int fd, const char *path, uint64_t size,
			IpodTags *tags, std::string *whyNot);
/*
 * ipodConvert in a worker, into a temporary file with no name that this
 * process makes and keeps; false with *whyNot.
 */
bool ipodWorkerConvert(IpodWorkerPool *pool, int fd, const char *path, uint64_t size,
		       IpodConverted *converted, std::string *whyNot);
/* The image file open as fd, of size bytes, decoded in a worker as a cover; null when it is none. */
std::shared_ptr<const IpodCover> ipodWorkerCover(IpodWorkerPool *pool, int fd, uint64_t size,
						 std::string *whyNot);

/* The protocol between the two sides. */
enum IpodWorkerJob : uint32_t { ipodJobTags = 1, ipodJobConvert, ipodJobCover };
struct IpodWorkerRequest {
	uint32_t job;
	uint32_t fault;
	int32_t descriptor; /* ipodFaultWrite's */
	uint32_t nameLength;
	uint64_t size;
	char name[4096];
};
/*
 * A worker's answer: its bytes, resultBytes of them, follow it in the
 * same message when there are few (inlined), else they are in its result
 * file from the start.
 */
struct IpodWorkerReply {
	uint32_t magic;
	uint32_t ok;
	uint32_t held; /* the hello: what holds of its confinement */
	uint32_t inlined;
	uint64_t resultBytes;
	uint64_t cpuNs; /* the CPU time it has used, so far */
};
static const size_t ipodWorkerInlineBytes = 32 * 1024;
static const uint32_t ipodWorkerReplyMagic = 0x4d445721; /* "MDW!" */
/* Where a worker finds its socket and its result file. */
static const int ipodWorkerChannelFd = 3, ipodWorkerResultFd = 4;
/* The exit status of a worker whose memory ran out (its new_handler's). */
static const int ipodWorkerOutOfMemoryStatus = 71;

/*
 * The records in a result file, read back with every length checked:
 * what a worker says is outside input too.
 */
struct IpodWorkerWriter {
	std::string bytes;
	void number(uint64_t value);
	void text(const std::string &value);
};
struct IpodWorkerReader {
	const char *at, *end;
	bool ok = true;
	uint64_t number();
	std::string text();
};
void ipodWriteTagsRecord(IpodWorkerWriter *out, const IpodTags &tags, const IpodCover *cover);
bool ipodReadTagsRecord(IpodWorkerReader *in, IpodTags *tags);
void ipodWriteCoverRecord(IpodWorkerWriter *out, const IpodCover *cover);
std::shared_ptr<const IpodCover> ipodReadCoverRecord(IpodWorkerReader *in);

#endif
