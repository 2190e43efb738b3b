/*
 * Confining a process that reads what came from outside: a media worker,
 * which may reach nothing but the descriptors it is given, or the child
 * that tries libgpod's parse first, which may only read beneath the
 * iPod's mountpoint. No new privileges, resource limits, a seccomp filter
 * that stops every system call it does not allow, and Landlock where the
 * kernel has it. A kernel without seccomp or Landlock gives the process
 * what it has: the rest still holds, and ipodConfineMissing says what did
 * not.
 */
#ifndef MEDIADROP_IPOD_CONFINE_H
#define MEDIADROP_IPOD_CONFINE_H

#include <stdint.h>
#include <string>

enum IpodConfineKind {
	/* reads and writes what it holds; opens nothing, not even to read */
	ipodConfineMedia,
	/* the same, and opens files and lists folders beneath one folder, read-only */
	ipodConfineDatabase,
};

struct IpodConfinement {
	IpodConfineKind kind = ipodConfineMedia;
	std::string readBeneath;   /* ipodConfineDatabase: the folder it may read */
	int channel = -1;          /* the one socket it may send and receive on; -1 for none */
	uint64_t memoryBytes = 0;  /* address space it may take beyond what it has; 0 for no limit */
	uint64_t fileBytes = 0;    /* the largest file it may write (RLIMIT_FSIZE); 0 for no limit */
};

/* What held of a confinement, or what the kernel has of it. */
enum {
	ipodConfinedSeccomp = 1,
	ipodConfinedLandlock = 2,
};

/*
 * Confines the calling process for good; it should have one thread.
 * Gives false with *whyNot when something the kernel has could not be
 * set, and sets *held to what holds (no new privileges and the limits
 * always do).
 */
bool ipodConfine(const IpodConfinement &confinement, unsigned *held, std::string *whyNot);

/*
 * What this kernel lacks of ipodConfine's layers, in words for one line
 * ("Landlock", "seccomp and Landlock"); empty when it has both.
 */
std::string ipodConfineMissing(unsigned held);

/*
 * From here on a system call the filter stops ends the process with a
 * line on fd ("stopped by its filter: it called openat") and exit status
 * ipodConfineStoppedStatus, the system call's number sent first as a
 * ConfineStopped record when fd is a socket of a worker.
 */
static const int ipodConfineStoppedStatus = 70;
struct IpodConfineStopped {
	uint32_t magic; /* ipodConfineStoppedMagic */
	int32_t syscall;
};
static const uint32_t ipodConfineStoppedMagic = 0x53595321; /* "SYS!" */
void ipodConfineReportTo(int fd, bool record);

/* The name of a system call of this machine, for a message ("openat"), or its number. */
std::string ipodSyscallName(int number);

#endif
