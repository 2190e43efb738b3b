/*
 * What a confined process can still do: each probe runs in a child of its
 * own, confined as a media worker or as the parse of the database, and
 * tells how it ended. A call the filter stops ends the child with the
 * call's name; one that Landlock refuses fails with EACCES.
 */
#include "ipod_fixture.h"

#include "ipod/ipod_confine.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const bool sanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
static const bool sanitizerRuntime = true;
#else
static const bool sanitizerRuntime = false;
#endif
#else
static const bool sanitizerRuntime = false;
#endif

/* What this kernel has of the confinement, as a confined child finds it. */
static unsigned kernelHas()
{
	static unsigned held = ~0u;
	if (held != ~0u)
		return held;
	int said[2];
	EXPECT_EQ(pipe(said), 0);
	pid_t child = fork();
	if (child == 0) {
		IpodConfinement confinement;
		std::string whyNot;
		unsigned got = 0;
		ipodConfine(confinement, &got, &whyNot);
		ssize_t ignored = write(said[1], &got, sizeof got);
		(void)ignored;
		_exit(0);
	}
	close(said[1]);
	unsigned got = 0;
	EXPECT_EQ(read(said[0], &got, sizeof got), (ssize_t)sizeof got);
	close(said[0]);
	waitpid(child, nullptr, 0);
	held = got;
	return held;
}

/*
 * Runs probe confined: "done" when it returned 0 or more, "failed: ERRNO"
 * when it gave -1, "stopped: CALL" when the filter ended it.
 */
static std::string probeConfined(const IpodConfinement &confinement, const std::function<long()> &probe)
{
	int said[2];
	if (pipe(said) != 0)
		return "no pipe";
	pid_t child = fork();
	if (child == 0) {
		close(said[0]);
		unsigned held;
		std::string whyNot;
		ipodConfineReportTo(said[1], false);
		if (!ipodConfine(confinement, &held, &whyNot)) {
			std::string line = "not confined: " + whyNot;
			ssize_t ignored = write(said[1], line.data(), line.size());
			(void)ignored;
			_exit(1);
		}
		errno = 0;
		long result = probe();
		std::string line = result >= 0 ? "done" : std::string("failed: ") + strerrorname_np(errno);
		ssize_t ignored = write(said[1], line.data(), line.size());
		(void)ignored;
		_exit(0);
	}
	close(said[1]);
	std::string output;
	char buffer[256];
	ssize_t n;
	while ((n = read(said[0], buffer, sizeof buffer)) > 0)
		output.append(buffer, (size_t)n);
	close(said[0]);
	int status = 0;
	waitpid(child, &status, 0);
	static const char stopped[] = "\nstopped by its filter: system call ";
	size_t at = output.find(stopped);
	if (WIFEXITED(status) && WEXITSTATUS(status) == ipodConfineStoppedStatus && at != std::string::npos)
		return "stopped: " + ipodSyscallName(atoi(output.c_str() + at + sizeof stopped - 1));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	return output;
}

struct ProbeCase {
	const char *what;
	std::function<long()> probe;
	std::string ends;
};

class IpodConfine : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string inside = scratch.path("inside");
	std::string outside = scratch.path("outside.txt");
	std::string made = scratch.path("inside/made");
	int given = -1;
	bool landlock = false;

	void SetUp() override
	{
		if (!(kernelHas() & ipodConfinedSeccomp))
			GTEST_SKIP() << "this kernel has no seccomp";
		landlock = kernelHas() & ipodConfinedLandlock;
		ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
		writeFile(inside + "/database", "the database");
		writeFile(outside, "not the worker's");
		given = open((inside + "/database").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(given, 0);
	}
	void TearDown() override
	{
		if (given >= 0)
			close(given);
	}

	void expectEach(const IpodConfinement &confinement, const std::vector<ProbeCase> &cases)
	{
		for (const ProbeCase &c : cases) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(probeConfined(confinement, c.probe), c.ends);
			/* nothing of what it tried is left */
			EXPECT_EQ(readFile(outside), "not the worker's");
			EXPECT_EQ(readFile(inside + "/database"), "the database");
			EXPECT_NE(access(made.c_str(), F_OK), 0);
		}
	}
};

TEST_F(IpodConfine, MediaWorkerReachesOnlyWhatItHolds)
{
	IpodConfinement confinement;
	int fd = given;
	std::string outsidePath = outside, madePath = made;
	/*
	 * The filter stops every open in a plain build. A sanitizer's runtime
	 * opens /proc/self to read when it reports, so there the filter lets
	 * opens to read through and Landlock keeps them to /proc/self; a
	 * kernel without Landlock then lets them read.
	 */
	std::string openToRead = !sanitizerRuntime ? "stopped: openat" : landlock ? "failed: EACCES" : "done";
	expectEach(confinement, {
		{"reading the given descriptor", [fd] { char b[4]; return (long)pread(fd, b, 4, 0); }, "done"},
		{"open() to read", [outsidePath] { return (long)open(outsidePath.c_str(), O_RDONLY); },
		 openToRead},
		{"open() to make a file",
		 [madePath] { return (long)open(madePath.c_str(), O_WRONLY | O_CREAT, 0644); },
		 "stopped: openat"},
		{"socket()", [] { return (long)socket(AF_UNIX, SOCK_STREAM, 0); }, "stopped: socket"},
		/* a sanitizer's runtime tries to start its symbolizer: refused there, not stopped */
		{"execve()", [] {
			 char *const argv[] = {(char *)"true", nullptr};
			 return (long)execve("/bin/true", argv, argv + 1);
		 }, sanitizerRuntime ? "failed: EPERM" : "stopped: execve"},
		{"a write to a descriptor it was not given", [] { return (long)write(1000, "x", 1); },
		 "failed: EBADF"},
		{"a signal to another process", [] { return (long)kill(1, 0); }, "stopped: kill"},
		{"tracing another", [] { return ptrace(PTRACE_ATTACH, 1, nullptr, nullptr); }, "stopped: ptrace"},
		{"memory made executable", [] {
			 void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			 return (long)mprotect(page, 4096, PROT_READ | PROT_EXEC);
		 }, "stopped: mprotect"},
		{"memory and time", [] {
			 std::vector<char> bytes(1 << 20, 'x');
			 struct timespec now;
			 return (long)clock_gettime(CLOCK_MONOTONIC, &now) + bytes[7] - 'x';
		 }, "done"},
	});
}

TEST_F(IpodConfine, DatabaseParseReadsBeneathItsFolderOnly)
{
	IpodConfinement confinement;
	confinement.kind = ipodConfineDatabase;
	confinement.readBeneath = inside;
	std::string database = inside + "/database", outsidePath = outside, madePath = made;
	expectEach(confinement, {
		{"reading beneath its folder", [database] { return (long)open(database.c_str(), O_RDONLY); },
		 "done"},
		{"reading outside it", [outsidePath] { return (long)open(outsidePath.c_str(), O_RDONLY); },
		 landlock ? "failed: EACCES" : "done"},
		{"opening to write", [database] { return (long)open(database.c_str(), O_RDWR); },
		 "stopped: openat"},
		{"making a file", [madePath] { return (long)open(madePath.c_str(), O_WRONLY | O_CREAT, 0644); },
		 "stopped: openat"},
		{"removing one", [database] { return (long)unlink(database.c_str()); }, "stopped: unlink"},
		{"socket()", [] { return (long)socket(AF_INET, SOCK_STREAM, 0); }, "stopped: socket"},
	});
}
