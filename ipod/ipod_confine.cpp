/*
 * The confinement of a process that reads outside input. In this order,
 * each step one the process cannot undo:
 *   - no new privileges (a set-user-id program it might still start gains
 *     nothing, and the filter may be loaded without privileges);
 *   - resource limits: no core file (a crash must leave no file of a
 *     download behind), the address space it may take beyond what it has
 *     now, the largest file it may write;
 *   - Landlock: of every access to the file system the kernel knows, none
 *     (a media worker), or reading files and listing folders beneath one
 *     folder (the parse of the database), and no TCP where the kernel
 *     confines that too;
 *   - the seccomp filter: an allow-list, everything else stopped with
 *     SIGSYS, which ends the process with a line that names the call.
 * The limits on CPU time are set from outside, per file, by the pool.
 */
#include "ipod/ipod_confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The sanitizers' runtimes read /proc/self to print a report. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONFINE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONFINE_SANITIZER_RUNTIME 1
#endif
#endif

/* Landlock's interface as later kernels extend it; the system's header may predate them. */
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
static const uint64_t confineNetBindTcp = 1ULL << 0, confineNetConnectTcp = 1ULL << 1;
static const uint64_t confineScopeAbstractUnix = 1ULL << 0, confineScopeSignal = 1ULL << 1;

struct ConfineRulesetAttr {
	uint64_t handledAccessFs;
	uint64_t handledAccessNet; /* ABI 4 */
	uint64_t scoped;           /* ABI 6 */
};

/* The Landlock ABI of this kernel, 0 for none. */
static int confineLandlockAbi(void)
{
	long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
	return abi > 0 ? (int)abi : 0;
}

/* Every access to the file system that a kernel of that ABI confines. */
static uint64_t confineFsAccess(int abi)
{
	uint64_t access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
			  LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
			  LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
			  LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
			  LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
			  LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
			  LANDLOCK_ACCESS_FS_MAKE_SYM;
	if (abi >= 2)
		access |= LANDLOCK_ACCESS_FS_REFER;
	if (abi >= 3)
		access |= LANDLOCK_ACCESS_FS_TRUNCATE;
	if (abi >= 5)
		access |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
	return access;
}

/* Read-only access beneath folder; false with errno. */
static bool confineLandlockAllowRead(int ruleset, const char *folder)
{
	int fd = open(folder, O_PATH | O_CLOEXEC | O_DIRECTORY);
	if (fd < 0)
		return false;
	struct landlock_path_beneath_attr beneath = {};
	beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
	beneath.parent_fd = fd;
	long added = syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
	int error = errno;
	close(fd);
	errno = error;
	return added == 0;
}

static bool confineLandlock(const IpodConfinement &confinement, int abi, std::string *whyNot)
{
	ConfineRulesetAttr attr = {};
	attr.handledAccessFs = confineFsAccess(abi);
	size_t size = sizeof(uint64_t);
	if (abi >= 4) {
		attr.handledAccessNet = confineNetBindTcp | confineNetConnectTcp;
		size = 2 * sizeof(uint64_t);
	}
	if (abi >= 6) {
		attr.scoped = confineScopeAbstractUnix | confineScopeSignal;
		size = sizeof attr;
	}
	int ruleset = (int)syscall(__NR_landlock_create_ruleset, &attr, size, 0);
	if (ruleset < 0) {
		*whyNot = std::string("cannot make a Landlock ruleset: ") + strerror(errno);
		return false;
	}
	bool ok = true;
	if (confinement.kind == ipodConfineDatabase &&
	    !confineLandlockAllowRead(ruleset, confinement.readBeneath.c_str())) {
		*whyNot = "cannot let it read " + confinement.readBeneath + ": " + strerror(errno);
		ok = false;
	}
#ifdef CONFINE_SANITIZER_RUNTIME
	if (ok) {
		char self[64];
		snprintf(self, sizeof self, "/proc/%ld", (long)getpid());
		confineLandlockAllowRead(ruleset, self);
	}
#endif
	if (ok && syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) {
		*whyNot = std::string("cannot confine it with Landlock: ") + strerror(errno);
		ok = false;
	}
	close(ruleset);
	return ok;
}

/* What this process maps now, in bytes: the base of its address-space limit. */
static uint64_t confineMappedBytes(void)
{
	FILE *statm = fopen("/proc/self/statm", "re");
	unsigned long long pages = 0;
	if (statm) {
		if (fscanf(statm, "%llu", &pages) != 1)
			pages = 0;
		fclose(statm);
	}
	return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

static bool confineLimit(int resource, uint64_t bytes, const char *what, std::string *whyNot)
{
	struct rlimit limit;
	limit.rlim_cur = limit.rlim_max = (rlim_t)bytes;
	if (setrlimit(resource, &limit) == 0)
		return true;
	*whyNot = std::string("cannot limit its ") + what + ": " + strerror(errno);
	return false;
}

static bool confineLimits(const IpodConfinement &confinement, std::string *whyNot)
{
	if (!confineLimit(RLIMIT_CORE, 0, "core files", whyNot) ||
	    (confinement.fileBytes != 0 &&
	     !confineLimit(RLIMIT_FSIZE, confinement.fileBytes, "file size", whyNot)))
		return false;
	if (confinement.memoryBytes == 0)
		return true;
	uint64_t mapped = confineMappedBytes();
	if (mapped == 0) {
		*whyNot = "cannot learn its address space";
		return false;
	}
	return confineLimit(RLIMIT_AS, mapped + confinement.memoryBytes, "address space", whyNot);
}

/* A comparison of a call's argument; libseccomp's macros leave a field to the compiler. */
static struct scmp_arg_cmp confineArg(unsigned argument, enum scmp_compare op, scmp_datum_t a,
				      scmp_datum_t b = 0)
{
	struct scmp_arg_cmp compare;
	compare.arg = argument;
	compare.op = op;
	compare.datum_a = a;
	compare.datum_b = b;
	return compare;
}

/*
 * The allow-list. What a parser needs between its reads: memory, time,
 * its own signals, ending. Reading and writing take any descriptor: the
 * process holds only those it was given, and can open, accept or
 * duplicate none.
 */
static bool confineRules(scmp_filter_ctx filter, const IpodConfinement &confinement)
{
	int failed = 0;
	/* a call this architecture lacks (a negative number) needs no rule */
	auto allow = [&](int call) {
		if (call >= 0)
			failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0;
	};
	for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv),
			 SCMP_SYS(preadv2), SCMP_SYS(write), SCMP_SYS(pwrite64), SCMP_SYS(writev),
			 SCMP_SYS(pwritev), SCMP_SYS(pwritev2), SCMP_SYS(lseek), SCMP_SYS(fstat),
			 SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(close),
			 /* memory */
			 SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
			 SCMP_SYS(futex), SCMP_SYS(getrandom),
			 /* time */
			 SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
			 SCMP_SYS(time), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
			 SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
			 /* its own signals: abort() and a crash end it as they would anywhere */
			 SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
			 SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid),
			 SCMP_SYS(exit), SCMP_SYS(exit_group)})
		allow(call);
	/* stat of a descriptor, as glibc asks for it; with a path it would look the path up */
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
				   confineArg(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) != 0;
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
				   confineArg(2, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) != 0;
	/* no memory made executable: a parser runs no code it makes */
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
				   confineArg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) != 0;
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
				   confineArg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) != 0;
	/* a descriptor's flags, never a new descriptor (F_DUPFD) */
	for (int command : {F_GETFD, F_GETFL, F_SETFD})
		failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
					   confineArg(1, SCMP_CMP_EQ, (scmp_datum_t)command)) != 0;
	/* its own limits may be read, not changed */
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
				   confineArg(0, SCMP_CMP_EQ, 0), confineArg(2, SCMP_CMP_EQ, 0)) != 0;
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0) != 0;
	/* signals to itself alone (raise, abort) */
	scmp_datum_t self = (scmp_datum_t)getpid();
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
				   confineArg(0, SCMP_CMP_EQ, self)) != 0;
	failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1,
				   confineArg(0, SCMP_CMP_EQ, self)) != 0;
	if (confinement.channel >= 0) {
		scmp_datum_t channel = (scmp_datum_t)confinement.channel;
		for (int call : {SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom),
				 SCMP_SYS(sendto)})
			failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
						   confineArg(0, SCMP_CMP_EQ, channel)) != 0;
	}
	bool readOnlyOpens = confinement.kind == ipodConfineDatabase;
#ifdef CONFINE_SANITIZER_RUNTIME
	/* the runtime's report reads /proc/self (Landlock keeps it there where the kernel has it) */
	readOnlyOpens = true;
	allow(SCMP_SYS(readlink));
	allow(SCMP_SYS(readlinkat));
	allow(SCMP_SYS(getppid));
	allow(SCMP_SYS(sched_getparam));
	allow(SCMP_SYS(getdents64));
	/* TSan's open() looks the path up first */
	allow(SCMP_SYS(stat));
	allow(SCMP_SYS(lstat));
	/* UBSan and ASan learn whether memory can be read by writing it into a pipe of their own */
	allow(SCMP_SYS(pipe2));
	/* and ask whether standard error is a terminal */
	failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0) != 0;
	/*
	 * A report starts the symbolizer: refused, not stopped, so that the
	 * report is printed unsymbolized and the crash ends the process as
	 * the crash it is. A program is still never started.
	 */
	for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(clone3),
			 SCMP_SYS(execve), SCMP_SYS(execveat)})
		if (call >= 0)
			failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0;
#endif
	if (readOnlyOpens) {
		/* opened to read alone: no write, no creation, no truncation, no O_PATH */
		scmp_datum_t forbidden = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_PATH | O_TMPFILE;
		failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
					   confineArg(2, SCMP_CMP_MASKED_EQ, forbidden, O_RDONLY)) != 0;
		failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
					   confineArg(1, SCMP_CMP_MASKED_EQ, forbidden, O_RDONLY)) != 0;
	}
	if (confinement.kind == ipodConfineDatabase) {
		/* libgpod and GLib look files up and list folders by path; Landlock bounds where */
		for (int call : {SCMP_SYS(getdents64), SCMP_SYS(stat), SCMP_SYS(lstat),
				 SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access),
				 SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
				 SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(getuid),
				 SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getppid)})
			allow(call);
		/*
		 * libgpod makes iPod_Control/Artwork when the iPod has none: refused
		 * as on an iPod mounted read-only, and the parse goes on without it
		 */
		for (int call : {SCMP_SYS(mkdir), SCMP_SYS(mkdirat)})
			failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0) != 0;
#ifndef CONFINE_SANITIZER_RUNTIME
		/* GLib asks whether standard error is a terminal before it writes a warning */
		failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0) != 0;
#endif
	}
	return failed == 0;
}

/* Where the SIGSYS handler says what stopped the process. */
static int confineReportFd = -1;
static bool confineReportRecord = false;

/* Only what is safe in a signal handler: the number written out by hand. */
static void confineStopped(int, siginfo_t *info, void *)
{
	int call = info->si_syscall;
	if (confineReportRecord) {
		IpodConfineStopped record = {ipodConfineStoppedMagic, call};
		send(confineReportFd, &record, sizeof record, MSG_NOSIGNAL);
	} else if (confineReportFd >= 0) {
		char line[64] = "\nstopped by its filter: system call ";
		size_t at = strlen(line);
		char digits[16];
		size_t count = 0;
		unsigned value = call < 0 ? 0 : (unsigned)call;
		do {
			digits[count++] = (char)('0' + value % 10);
			value /= 10;
		} while (value && count < sizeof digits);
		while (count > 0)
			line[at++] = digits[--count];
		line[at++] = '\n';
		ssize_t ignored = write(confineReportFd, line, at);
		(void)ignored;
	}
	_exit(ipodConfineStoppedStatus);
}

void ipodConfineReportTo(int fd, bool record)
{
	confineReportFd = fd;
	confineReportRecord = record;
	struct sigaction action = {};
	action.sa_sigaction = confineStopped;
	action.sa_flags = SA_SIGINFO;
	sigemptyset(&action.sa_mask);
	sigaction(SIGSYS, &action, nullptr);
}

static bool confineSeccomp(const IpodConfinement &confinement, std::string *whyNot)
{
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
	if (!filter) {
		*whyNot = "cannot make its seccomp filter";
		return false;
	}
	bool ok = confineRules(filter, confinement);
	int error = ok ? seccomp_load(filter) : 0;
	seccomp_release(filter);
	if (!ok)
		*whyNot = "cannot make its seccomp filter: a rule was refused";
	else if (error != 0)
		*whyNot = std::string("cannot load its seccomp filter: ") + strerror(-error);
	return ok && error == 0;
}

/* Whether this kernel filters system calls: PR_GET_SECCOMP fails with EINVAL where it has no seccomp. */
static bool confineHasSeccomp(void)
{
	uint32_t trap = SCMP_ACT_TRAP;
	return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 &&
	       syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &trap) == 0;
}

bool ipodConfine(const IpodConfinement &confinement, unsigned *held, std::string *whyNot)
{
	*held = 0;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		*whyNot = std::string("cannot take new privileges from it: ") + strerror(errno);
		return false;
	}
	if (!confineLimits(confinement, whyNot))
		return false;
	int abi = confineLandlockAbi();
	if (abi > 0) {
		if (!confineLandlock(confinement, abi, whyNot))
			return false;
		*held |= ipodConfinedLandlock;
	}
	if (confineHasSeccomp()) {
		if (!confineSeccomp(confinement, whyNot))
			return false;
		*held |= ipodConfinedSeccomp;
	}
	return true;
}

std::string ipodConfineMissing(unsigned held)
{
	bool seccomp = held & ipodConfinedSeccomp, landlock = held & ipodConfinedLandlock;
	if (seccomp && landlock)
		return std::string();
	if (!seccomp && !landlock)
		return "seccomp and Landlock";
	return seccomp ? "Landlock" : "seccomp";
}

std::string ipodSyscallName(int number)
{
	char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
	std::string result = name ? name : "system call " + std::to_string(number);
	free(name);
	return result;
}
