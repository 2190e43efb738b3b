/*
 * The main process's side of the media workers. A worker is a fork of
 * this process made while it has one thread (by the forker, below), or,
 * to replace one that ended and under a sanitizer, this program started
 * again (posix_spawn of /proc/self/exe); either way it begins as a
 * process of one thread with nothing of this one's open: its socket
 * (SOCK_SEQPACKET, one message a job) and its result file are its
 * descriptors 3 and 4, standard input and output are /dev/null, and
 * every other descriptor is closed.
 *
 * Each job is bounded: in wall-clock time here, and in CPU time by the
 * worker's RLIMIT_CPU, set before each job, both by the file's size. A
 * worker that ends, is stopped by its filter, runs out of its memory or
 * time, or says anything but a well-formed answer costs that job alone:
 * it is ended and waited for, and the next job starts another.
 */
#include "ipod/ipod_media_worker.h"

#include "ipod/ipod_confine.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

extern char **environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POOL_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define POOL_SANITIZER_RUNTIME 1
#endif
#endif

IpodWorkerSeam ipodWorkerSeam;
IpodWorkerLimits ipodWorkerLimits = {(uint64_t)1 << 30, 60.0, 4.0};

/* A worker says hello once it is confined; starting one takes a few milliseconds. */
static const int poolHelloMs = 30000;
/* No answer of a worker is larger: a cover of 320 x 320 and tags take well under 1 MiB. */
static const uint64_t poolMostResultBytes = 64 << 20;

struct PoolWorker {
	pid_t pid = -1;
	int channel = -1;
	int result = -1;
	bool converts = false; /* it loaded FFmpeg before it was confined */
	bool grandchild = false; /* forked by the forker: pid 0 until it says it */
	uint64_t cpuNs = 0;    /* the CPU time it said it had used, after its last answer */
	rlim_t cpuSoft = 0;    /* its soft RLIMIT_CPU as set, 0 before it is */
	rlim_t cpuHard;        /* its hard RLIMIT_CPU, which only goes down */
};

struct IpodWorkerPool {
	std::mutex lock;
	std::condition_variable freed;
	size_t most = 1;
	bool converting = true;
	size_t running = 0; /* started, or being started */
	std::vector<PoolWorker *> idle;
};

uint64_t IpodWorkerReader::number()
{
	uint64_t value = 0;
	if (!ok || (size_t)(end - at) < sizeof value) {
		ok = false;
		return 0;
	}
	memcpy(&value, at, sizeof value);
	at += sizeof value;
	return value;
}

std::string IpodWorkerReader::text()
{
	uint64_t length = number();
	if (!ok || length > (uint64_t)(end - at)) {
		ok = false;
		return std::string();
	}
	std::string value(at, (size_t)length);
	at += length;
	return value;
}

/* Valid UTF-8 as the database takes it, whatever a worker sent. */
static std::string poolValid(const std::string &text)
{
	if (g_utf8_validate(text.data(), (gssize)text.size(), nullptr))
		return text;
	char *valid = ipodValidUtf8(text.c_str());
	std::string result(valid);
	g_free(valid);
	return result;
}

std::shared_ptr<const IpodCover> ipodReadCoverRecord(IpodWorkerReader *in)
{
	if (in->number() != 1)
		return nullptr;
	auto cover = std::make_shared<IpodCover>();
	uint64_t width = in->number(), height = in->number();
	cover->width = width <= (uint64_t)ipodCoverMostSide ? (int)width : 0;
	cover->height = height <= (uint64_t)ipodCoverMostSide ? (int)height : 0;
	cover->rgb = in->text();
	if (!in->ok || !ipodCoverIsValid(*cover, ipodCoverMostSide))
		return nullptr;
	return cover;
}

bool ipodReadTagsRecord(IpodWorkerReader *in, IpodTags *tags)
{
	*tags = IpodTags();
	for (std::string *text :
	     {&tags->title, &tags->artist, &tags->album, &tags->genre, &tags->composer, &tags->comment,
	      &tags->albumArtist, &tags->sortTitle, &tags->sortArtist, &tags->sortAlbum,
	      &tags->sortAlbumArtist, &tags->sortComposer})
		*text = poolValid(in->text());
	tags->filetype = ipodKnownFiletype(in->text().c_str());
	for (int32_t *number : {&tags->year, &tags->trackNumber, &tags->trackCount, &tags->discNumber,
				&tags->discCount, &tags->lengthMs, &tags->bitrate, &tags->sampleRate,
				&tags->bpm})
		*number = (int32_t)(uint32_t)in->number();
	tags->compilation = in->number() != 0;
	tags->soundcheck = (uint32_t)in->number();
	tags->mediatype = (uint32_t)in->number();
	tags->beyondIpod = in->number() != 0;
	tags->gapless.known = in->number() != 0;
	tags->gapless.pregap = (uint32_t)in->number();
	tags->gapless.postgap = (uint32_t)in->number();
	tags->gapless.samples = in->number();
	tags->gapless.dataBytes = (uint32_t)in->number();
	tags->cover = ipodReadCoverRecord(in);
	return in->ok;
}

/* A descriptor moved above the ones the worker is given, so that dup2 onto 3 and 4 always copies. */
static int poolAbove(int fd)
{
	int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
	int error = errno;
	close(fd);
	errno = error;
	return moved;
}

/* This environment, the worker's variables added. */
static std::vector<std::string> poolEnvironment(bool converts)
{
	std::vector<std::string> variables;
	for (char **variable = environ; *variable; variable++)
		if (strncmp(*variable, "MEDIADROP_MEDIA_WORKER", 22) != 0)
			variables.push_back(*variable);
	variables.push_back("MEDIADROP_MEDIA_WORKER=" + std::to_string((long)getpid()));
	variables.push_back("MEDIADROP_MEDIA_WORKER_MEMORY=" + std::to_string(ipodWorkerLimits.memoryBytes));
	if (converts)
		variables.push_back("MEDIADROP_MEDIA_WORKER_CONVERTS=1");
#ifdef POOL_SANITIZER_RUNTIME
	/*
	 * Beyond its address space an allocation fails, as it does in a
	 * plain build, instead of the runtime ending the worker with a report;
	 * a report is not symbolized, which would start a program.
	 */
	for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
		const char *options = getenv(name);
		std::string value = std::string(name) + "=" + (options ? options : "");
		for (std::string &variable : variables)
			if (variable.compare(0, strlen(name) + 1, std::string(name) + "=") == 0)
				variable.clear();
		variables.push_back(value + (options && *options ? ":" : "") +
				    "allocator_may_return_null=1:symbolize=0");
	}
#endif
	return variables;
}

/* Waits until the channel has a message or time is up; false on time out. */
static bool poolWait(int channel, std::chrono::steady_clock::time_point deadline)
{
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		struct pollfd wait = {channel, POLLIN, 0};
		int ready = poll(&wait, 1, (int)std::min<int64_t>(left.count() + 1, INT32_MAX));
		if (ready > 0)
			return true;
		if (ready < 0 && errno != EINTR)
			return true; /* the read that follows says what is wrong */
	}
}

static void poolForkerDone();

/* Ends the worker, waits for it, and gives how it ended. */
static int poolEnd(PoolWorker *worker, bool kill)
{
	int status = 0;
	/* a worker of the forker's is this process's child only once the forker has ended */
	if (worker->grandchild)
		poolForkerDone();
	if (worker->pid > 0) {
		if (kill)
			::kill(worker->pid, SIGKILL);
		if (worker->channel >= 0)
			shutdown(worker->channel, SHUT_RDWR);
		while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR)
			;
	}
	if (worker->channel >= 0)
		close(worker->channel);
	if (worker->result >= 0)
		close(worker->result);
	delete worker;
	return status;
}

/*
 * A reply and the bytes of its answer, in the message or in the result
 * file, or a stop record (stopped set); false when none came whole.
 */
static bool poolReceive(PoolWorker *worker, IpodWorkerReply *reply, int *stopped, std::string *bytes)
{
	static thread_local std::vector<char> message(sizeof(IpodWorkerReply) + ipodWorkerInlineBytes);
	ssize_t got;
	while ((got = recv(worker->channel, message.data(), message.size(), 0)) < 0 && errno == EINTR)
		;
	IpodConfineStopped stop;
	if (got == (ssize_t)sizeof stop) {
		memcpy(&stop, message.data(), sizeof stop);
		if (stop.magic == ipodConfineStoppedMagic) {
			*stopped = stop.syscall;
			return false;
		}
	}
	if (got < (ssize_t)sizeof *reply)
		return false;
	memcpy(reply, message.data(), sizeof *reply);
	if (reply->magic != ipodWorkerReplyMagic || reply->resultBytes > poolMostResultBytes)
		return false;
	if (reply->inlined) {
		if ((uint64_t)got != sizeof *reply + reply->resultBytes)
			return false;
		bytes->assign(message.data() + sizeof *reply, (size_t)reply->resultBytes);
		return true;
	}
	bytes->resize((size_t)reply->resultBytes);
	return ipodPreadAll(worker->result, &(*bytes)[0], bytes->size(), 0) == (ssize_t)bytes->size();
}

/* Said once a run: what this kernel lacks of the workers' confinement. */
static void poolSayConfinement(unsigned held)
{
	static std::once_flag said;
	std::string missing = ipodConfineMissing(held);
	if (missing.empty())
		return;
	std::call_once(said, [&] {
		ipodReport("this kernel has no %s: media files are read in worker processes confined "
			   "without it",
			   missing.c_str());
	});
}

/*
 * A worker's socket, this process's end in *ours and the worker's in
 * *theirs, and its result file; false with *whyNot, nothing left open.
 */
static bool poolMakeEnds(int *ours, int *theirs, int *result, std::string *whyNot)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
		*whyNot = "cannot make a socket for a media worker: " + ipodErrorText(errno);
		return false;
	}
	*theirs = poolAbove(pair[1]);
	*result = memfd_create("mediadrop-worker-result", MFD_CLOEXEC);
	if (*result >= 0)
		*result = poolAbove(*result);
	if (*theirs < 0 || *result < 0) {
		*whyNot = "cannot make a media worker's files: " + ipodErrorText(errno);
		close(pair[0]);
		if (*theirs >= 0)
			close(*theirs);
		if (*result >= 0)
			close(*result);
		return false;
	}
	*ours = pair[0];
	return true;
}

/* A new worker started, not yet known to be ready; null with *whyNot. */
static PoolWorker *poolSpawn(bool converts, std::string *whyNot)
{
	int ours, theirs, result;
	if (!poolMakeEnds(&ours, &theirs, &result, whyNot))
		return nullptr;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, theirs, ipodWorkerChannelFd);
	posix_spawn_file_actions_adddup2(&actions, result, ipodWorkerResultFd);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#ifndef POOL_SANITIZER_RUNTIME
	/* a sanitizer's report is what its build is for; a plain worker's words are the pool's to say */
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
	posix_spawn_file_actions_addclosefrom_np(&actions, ipodWorkerResultFd + 1);
	std::vector<std::string> variables = poolEnvironment(converts);
	std::vector<char *> environment;
	for (std::string &variable : variables)
		if (!variable.empty())
			environment.push_back(&variable[0]);
	environment.push_back(nullptr);
	char *argv[] = {(char *)"mediadrop-media-worker", nullptr};
	PoolWorker *worker = new PoolWorker;
	worker->channel = ours;
	worker->result = result;
	worker->converts = converts;
	int error = posix_spawn(&worker->pid, "/proc/self/exe", &actions, nullptr, argv,
				environment.data());
	posix_spawn_file_actions_destroy(&actions);
	close(theirs);
	if (error != 0) {
		*whyNot = "cannot start a media worker: " + ipodErrorText(error);
		worker->pid = -1;
		poolEnd(worker, false);
		return nullptr;
	}
	return worker;
}

/* The worker once it has said hello, confined; null with *whyNot when it did not. */
static PoolWorker *poolReady(PoolWorker *worker, std::string *whyNot)
{
	IpodWorkerReply hello;
	int stopped = -1;
	std::string said;
	bool ready = poolWait(worker->channel, std::chrono::steady_clock::now() +
							std::chrono::milliseconds(poolHelloMs)) &&
		     poolReceive(worker, &hello, &stopped, &said);
	struct rlimit cpu;
	if (ready && hello.ok && prlimit(worker->pid, RLIMIT_CPU, nullptr, &cpu) == 0) {
		worker->cpuHard = cpu.rlim_max;
		worker->cpuNs = hello.cpuNs;
		poolSayConfinement(hello.held);
		return worker;
	}
	IpodWorkerReader in{said.data(), said.data() + said.size()};
	std::string text = ready ? in.text() : std::string();
	*whyNot = "a media worker did not start" + (text.empty() ? std::string() : ": " + text);
	poolEnd(worker, true);
	return nullptr;
}

/* Workers forked ahead of the run's first need that no pool has taken yet, in the order forked, and their limit. */
static std::mutex poolForkedLock;
static std::vector<PoolWorker *> poolForked;
static uint64_t poolForkedMemory;

/*
 * The forker: a copy of this process, forked once, that forks the
 * workers one after the other while this one goes on to start its
 * threads and the first jobs (each fork copies the page tables of a
 * process with FFmpeg and libgpod loaded, a millisecond or more, and a
 * conversion wants one a core). It says each worker's process id, in the
 * order forked, over a pipe, and ends. This process is a subreaper while
 * the forker runs, so that its workers become this process's children
 * when it ends, and how each ends (its signal, its status) is seen here
 * as it is for a worker forked here. Only the forker's copy of this
 * process forks, and it has a single thread.
 */
static std::mutex poolForkerLock; /* taken after poolForkedLock, never before */
static pid_t poolForker = -1;
static int poolForkerSays = -1; /* the pipe's end that reads the ids */
static std::vector<PoolWorker *> poolForkerOrder; /* whose ids are still to come */
static int poolSubreaperBefore;

/* The next id the forker says, given to its worker; false once it has said all it will. */
static bool poolForkerNext()
{
	if (poolForkerSays < 0)
		return false;
	pid_t pid = -1;
	ssize_t got;
	while ((got = read(poolForkerSays, &pid, sizeof pid)) < 0 && errno == EINTR)
		;
	if (got == (ssize_t)sizeof pid && !poolForkerOrder.empty()) {
		PoolWorker *worker = poolForkerOrder.front();
		poolForkerOrder.erase(poolForkerOrder.begin());
		worker->pid = pid > 0 ? pid : -1;
		return true;
	}
	/* the forker ended: a worker it did not say was never forked, and its socket is closed */
	for (PoolWorker *worker : poolForkerOrder)
		worker->pid = -1;
	poolForkerOrder.clear();
	close(poolForkerSays);
	poolForkerSays = -1;
	return false;
}

/* A worker of the forker's, its process id known once the forker has forked it (-1 if it could not). */
static void poolLearnPid(PoolWorker *worker)
{
	std::lock_guard<std::mutex> hold(poolForkerLock);
	while (worker->pid == 0 && poolForkerNext())
		;
	if (worker->pid == 0)
		worker->pid = -1;
}

/* Waits for the forker's end, after which every worker it forked is this process's child. */
static void poolForkerDone()
{
	std::lock_guard<std::mutex> hold(poolForkerLock);
	while (poolForkerNext())
		;
	if (poolForker > 0) {
		int status;
		while (waitpid(poolForker, &status, 0) < 0 && errno == EINTR)
			;
		poolForker = -1;
		prctl(PR_SET_CHILD_SUBREAPER, (unsigned long)poolSubreaperBefore, 0, 0, 0);
	}
}

/* The forked worker's side: its descriptors in place, and nothing else of this process's. */
static void poolBecomeWorker(int channel, int result, bool converts)
{
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (dup2(channel, ipodWorkerChannelFd) < 0 || dup2(result, ipodWorkerResultFd) < 0 || null < 0 ||
	    dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
		_exit(1);
#ifndef POOL_SANITIZER_RUNTIME
	dup2(null, STDERR_FILENO);
#endif
	close_range(ipodWorkerResultFd + 1, ~0u, 0);
	/* the program's own handlers are not the worker's: a crash ends it as a crash */
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	_exit(ipodRunMediaWorker(converts));
}

void ipodForkMediaWorkers(size_t count, bool converts)
{
#ifdef POOL_SANITIZER_RUNTIME
	/*
	 * A sanitizer's runtime takes its options when a program starts: a
	 * worker forked from this process would keep this one's, and end with
	 * a report where an allocation beyond its limit should fail. The
	 * workers are started as new programs instead.
	 */
	(void)count;
	(void)converts;
	return;
#endif
	/* loaded once here, before the forks, instead of once in each worker */
	std::string whyNot;
	if (converts)
		ipodLoadConverter(&whyNot);
	/* one forker at a time: an earlier run's has ended */
	poolForkerDone();
	std::lock_guard<std::mutex> hold(poolForkedLock);
	/* those of another limit, or that cannot convert for a run that does, make room */
	for (size_t i = poolForked.size(); i-- > 0;)
		if (poolForkedMemory != ipodWorkerLimits.memoryBytes || (converts && !poolForked[i]->converts)) {
			poolEnd(poolForked[i], true);
			poolForked.erase(poolForked.begin() + (long)i);
		}
	poolForkedMemory = ipodWorkerLimits.memoryBytes;
	/* each worker's socket and result file, made here: the worker's ends go to the forked side */
	std::vector<PoolWorker *> made;
	std::vector<int> theirs;
	while (poolForked.size() + made.size() < count) {
		int ours, their, result;
		std::string notMade;
		/* workers forked ahead are a head start: one that cannot be made is started when needed */
		if (!poolMakeEnds(&ours, &their, &result, &notMade))
			break;
		PoolWorker *worker = new PoolWorker;
		worker->channel = ours;
		worker->result = result;
		worker->converts = converts;
		made.push_back(worker);
		theirs.push_back(their);
	}
	if (made.empty())
		return;
	fflush(nullptr);
	int says[2] = {-1, -1};
	if (made.size() == 1 || pipe2(says, O_CLOEXEC) != 0) {
		/* one worker, or no pipe for a forker: forked here */
		for (size_t i = 0; i < made.size(); i++) {
			pid_t pid = fork();
			if (pid == 0)
				poolBecomeWorker(theirs[i], made[i]->result, converts);
			close(theirs[i]);
			made[i]->pid = pid;
			if (pid < 0)
				poolEnd(made[i], false);
			else
				poolForked.push_back(made[i]);
		}
		return;
	}
	int subreaper = 0;
	prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
	bool reaps = prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0, 0, 0) == 0;
	pid_t forker = reaps ? fork() : -1;
	if (forker == 0) {
		for (int sig = 1; sig < NSIG; sig++)
			if (sig != SIGKILL && sig != SIGSTOP)
				signal(sig, SIG_DFL);
		close(says[0]);
		for (PoolWorker *worker : made)
			close(worker->channel);
		for (size_t i = 0; i < made.size(); i++) {
			pid_t pid = fork();
			if (pid == 0)
				poolBecomeWorker(theirs[i], made[i]->result, converts);
			close(theirs[i]);
			close(made[i]->result);
			if (write(says[1], &pid, sizeof pid) != (ssize_t)sizeof pid)
				_exit(1);
		}
		_exit(0);
	}
	close(says[1]);
	for (int their : theirs)
		close(their);
	if (forker < 0) {
		if (reaps)
			prctl(PR_SET_CHILD_SUBREAPER, (unsigned long)subreaper, 0, 0, 0);
		close(says[0]);
		for (PoolWorker *worker : made)
			poolEnd(worker, false);
		return;
	}
	{
		std::lock_guard<std::mutex> holdForker(poolForkerLock);
		poolForker = forker;
		poolForkerSays = says[0];
		poolSubreaperBefore = subreaper;
		for (PoolWorker *worker : made) {
			worker->pid = 0;
			worker->grandchild = true;
			poolForkerOrder.push_back(worker);
		}
	}
	for (PoolWorker *worker : made)
		poolForked.push_back(worker);
}

/* A worker ready for jobs, the first forked ahead when one may serve; null with *whyNot. */
static PoolWorker *poolStart(bool converts, std::string *whyNot)
{
	PoolWorker *forked = nullptr;
	{
		std::lock_guard<std::mutex> hold(poolForkedLock);
		for (size_t i = 0; i < poolForked.size() && !forked; i++)
			if ((poolForked[i]->converts || !converts) &&
			    poolForkedMemory == ipodWorkerLimits.memoryBytes) {
				forked = poolForked[i];
				poolForked.erase(poolForked.begin() + (long)i);
			}
	}
	if (forked && forked->grandchild)
		poolLearnPid(forked);
	if (forked && forked->pid > 0) {
		if (PoolWorker *worker = poolReady(forked, whyNot))
			return worker;
	} else if (forked) {
		poolEnd(forked, false);
	}
	PoolWorker *worker = poolSpawn(converts, whyNot);
	return worker ? poolReady(worker, whyNot) : nullptr;
}

IpodWorkerPool *ipodStartWorkerPool(size_t most, bool converting)
{
	IpodWorkerPool *pool = new IpodWorkerPool;
	pool->most = std::max<size_t>(most, 1);
	pool->converting = converting;
	return pool;
}

void ipodStopWorkerPool(IpodWorkerPool *pool)
{
	if (!pool)
		return;
	/* all told to end first, so that they end side by side rather than one after the other */
	for (PoolWorker *worker : pool->idle)
		if (worker->channel >= 0)
			shutdown(worker->channel, SHUT_RDWR);
	for (PoolWorker *worker : pool->idle)
		poolEnd(worker, false);
	delete pool;
	/* a forker whose workers were not all needed is waited for too, and this process no subreaper */
	poolForkerDone();
}

/* An idle worker, or a new one; one that can convert when converts is set. */
static PoolWorker *poolAcquire(IpodWorkerPool *pool, bool converts, std::string *whyNot)
{
	std::unique_lock<std::mutex> hold(pool->lock);
	for (;;) {
		for (size_t i = pool->idle.size(); i-- > 0;) {
			PoolWorker *worker = pool->idle[i];
			if (converts && !worker->converts)
				continue;
			pool->idle.erase(pool->idle.begin() + (long)i);
			return worker;
		}
		/* no converter idle and no room for one: an idle reader makes room */
		if (pool->running >= pool->most && !pool->idle.empty()) {
			PoolWorker *reader = pool->idle.front();
			pool->idle.erase(pool->idle.begin());
			pool->running--;
			hold.unlock();
			poolEnd(reader, false);
			hold.lock();
			continue;
		}
		if (pool->running < pool->most) {
			pool->running++;
			hold.unlock();
			PoolWorker *worker = poolStart(converts || pool->converting, whyNot);
			if (!worker) {
				hold.lock();
				pool->running--;
				pool->freed.notify_one();
			}
			return worker;
		}
		pool->freed.wait(hold);
	}
}

static void poolRelease(IpodWorkerPool *pool, PoolWorker *worker)
{
	std::lock_guard<std::mutex> hold(pool->lock);
	pool->idle.push_back(worker);
	pool->freed.notify_one();
}

/* A worker that will not be used again: ended, waited for, its place free. */
static int poolDiscard(IpodWorkerPool *pool, PoolWorker *worker, bool kill)
{
	int status = poolEnd(worker, kill);
	std::lock_guard<std::mutex> hold(pool->lock);
	pool->running--;
	pool->freed.notify_one();
	return status;
}

/* The seconds a file of that size may take. */
static double poolSeconds(uint64_t size)
{
	return ipodWorkerLimits.seconds + ipodWorkerLimits.secondsPerMiB * (double)size / (1 << 20);
}

/*
 * The worker's CPU time may grow during this job by what its file may
 * take and at most twice that, and a second; the kernel ends it past its
 * soft limit. So that the wall clock's bound, the one said, comes first
 * for a worker that spins, the limit is never nearer; it is moved only
 * when it leaves that span, not at every file.
 */
static void poolLimitCpu(PoolWorker *worker, double seconds)
{
	double used = worker->cpuNs / 1e9;
	if (worker->cpuSoft != 0 && (double)worker->cpuSoft >= used + seconds &&
	    (double)worker->cpuSoft <= used + 2 * seconds + 1)
		return;
	struct rlimit limit;
	rlim_t soft = (rlim_t)ceil(used + 1.5 * seconds) + 1;
	limit.rlim_max = worker->cpuHard;
	limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? soft : std::min(soft, limit.rlim_max);
	if (prlimit(worker->pid, RLIMIT_CPU, &limit, nullptr) == 0)
		worker->cpuSoft = limit.rlim_cur;
}

static std::string poolSecondsText(double seconds)
{
	char text[32];
	snprintf(text, sizeof text, "%.0f s", seconds);
	return text;
}

/* What became of a worker that gave no answer, for "skipped PATH: ...". */
static std::string poolWhatHappened(const char *who, int status, int stopped, bool late, double seconds)
{
	std::string what = who;
	if (late)
		return what + " took longer than " + poolSecondsText(seconds) +
		       ", the most a file of its size may take";
	if (stopped >= 0)
		return what + " was stopped by its filter: it called " + ipodSyscallName(stopped);
	if (WIFSIGNALED(status)) {
		int sig = WTERMSIG(status);
		if (sig == SIGXCPU)
			return what + " used more than " + poolSecondsText(seconds) +
			       " of CPU time, the most a file of its size may take";
		if (sig == SIGXFSZ)
			return what + " wrote a file larger than any it may write";
		if (sig == SIGSYS)
			return what + " was stopped by its filter";
		return what + " crashed (signal " + std::to_string(sig) + ")";
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == ipodWorkerOutOfMemoryStatus)
		return what + " ran out of the memory it may use (" +
		       std::to_string(ipodWorkerLimits.memoryBytes >> 20) + " MiB)";
	if (WIFEXITED(status) && WEXITSTATUS(status) == ipodConfineStoppedStatus)
		return what + " was stopped by its filter";
	if (WIFEXITED(status))
		return what + " ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
	return what + " gave an answer that is none";
}

static const char *poolWho(IpodWorkerJob job)
{
	return job == ipodJobTags ? "the tag reader" : job == ipodJobConvert ? "the decoder" : "the cover decoder";
}

/* The last component of a path, as the seam names a file. */
static const char *poolBaseName(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

/*
 * Runs a job on a worker with the descriptors given; true with the answer's
 * bytes in *result, false with *whyNot (the worker's own words, or what
 * became of it).
 */
static bool poolRun(IpodWorkerPool *pool, IpodWorkerJob job, const int *fds, size_t count,
		    const char *path, uint64_t size, std::string *result, std::string *whyNot)
{
	PoolWorker *worker = poolAcquire(pool, job == ipodJobConvert, whyNot);
	if (!worker)
		return false;
	IpodWorkerRequest request = {};
	request.job = job;
	request.size = size;
	size_t length = strlen(path);
	request.nameLength = (uint32_t)std::min(length, sizeof request.name - 1);
	memcpy(request.name, path, request.nameLength);
	if (ipodWorkerSeam.fault != ipodFaultNone && ipodWorkerSeam.name == poolBaseName(path) &&
	    (ipodWorkerSeam.job == 0 || ipodWorkerSeam.job == job)) {
		request.fault = ipodWorkerSeam.fault;
		request.descriptor = ipodWorkerSeam.descriptor;
	}
	double seconds = poolSeconds(size);
	poolLimitCpu(worker, seconds);

	struct iovec part = {&request, sizeof request};
	char control[CMSG_SPACE(2 * sizeof(int))] = {};
	struct msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = CMSG_SPACE(count * sizeof(int));
	struct cmsghdr *header = CMSG_FIRSTHDR(&message);
	header->cmsg_level = SOL_SOCKET;
	header->cmsg_type = SCM_RIGHTS;
	header->cmsg_len = CMSG_LEN(count * sizeof(int));
	memcpy(CMSG_DATA(header), fds, count * sizeof(int));
	ssize_t sent;
	while ((sent = sendmsg(worker->channel, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR)
		;

	IpodWorkerReply reply;
	int stopped = -1;
	bool late = false, answered = false;
	if (sent == (ssize_t)sizeof request) {
		late = !poolWait(worker->channel, std::chrono::steady_clock::now() +
							  std::chrono::milliseconds((int64_t)(seconds * 1000)));
		answered = !late && poolReceive(worker, &reply, &stopped, result);
	}
	if (!answered) {
		int status = poolDiscard(pool, worker, true);
		*whyNot = poolWhatHappened(poolWho(job), status, stopped, late, seconds);
		return false;
	}
	worker->cpuNs = reply.cpuNs;
	poolRelease(pool, worker);
	if (reply.ok)
		return true;
	IpodWorkerReader in{result->data(), result->data() + result->size()};
	*whyNot = in.text();
	if (!in.ok || whyNot->empty())
		*whyNot = std::string(poolWho(job)) + " gave no reason";
	return false;
}

bool ipodWorkerReadTags(IpodWorkerPool *pool, int fd, const char *path, uint64_t size,
			IpodTags *tags, std::string *whyNot)
{
	std::string result;
	if (!poolRun(pool, ipodJobTags, &fd, 1, path, size, &result, whyNot))
		return false;
	IpodWorkerReader in{result.data(), result.data() + result.size()};
	if (!ipodReadTagsRecord(&in, tags)) {
		*whyNot = "the tag reader gave an answer that is none";
		return false;
	}
	return true;
}

bool ipodWorkerConvert(IpodWorkerPool *pool, int fd, const char *path, uint64_t size,
		       IpodConverted *converted, std::string *whyNot)
{
	*converted = IpodConverted();
	IpodSource out;
	out.fd = ipodConvertTemporaryFile(whyNot);
	if (out.fd < 0)
		return false;
	int fds[2] = {fd, out.fd};
	std::string result;
	if (!poolRun(pool, ipodJobConvert, fds, 2, path, size, &result, whyNot))
		return false;
	IpodWorkerReader in{result.data(), result.data() + result.size()};
	uint64_t conversion = in.number();
	converted->lengthMs = (int32_t)(uint32_t)in.number();
	converted->bitrate = (int32_t)(uint32_t)in.number();
	converted->sampleRate = (int32_t)(uint32_t)in.number();
	if (!in.ok || conversion > ipodConvertAac) {
		*whyNot = "the decoder gave an answer that is none";
		*converted = IpodConverted();
		return false;
	}
	converted->conversion = (IpodConversion)conversion;
	if (converted->conversion == ipodConvertNone)
		return true;
	if (ipodSystem.lseek(out.fd, 0, SEEK_SET) != 0 || ipodSystem.fstat(out.fd, &out.opened) != 0) {
		*whyNot = "cannot read back its conversion: " + ipodErrorText(errno);
		*converted = IpodConverted();
		return false;
	}
	converted->file = std::move(out);
	return true;
}

std::shared_ptr<const IpodCover> ipodWorkerCover(IpodWorkerPool *pool, int fd, uint64_t size,
						 std::string *whyNot)
{
	std::string result;
	if (!poolRun(pool, ipodJobCover, &fd, 1, "", size, &result, whyNot))
		return nullptr;
	IpodWorkerReader in{result.data(), result.data() + result.size()};
	std::shared_ptr<const IpodCover> cover = ipodReadCoverRecord(&in);
	if (!cover)
		*whyNot = "the cover decoder gave an answer that is none";
	return cover;
}
