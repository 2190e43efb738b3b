/*
 * What a run tells a user who reads no standard error: the summary line,
 * the desktop notifications and the system log. The notifications go to a
 * session bus of the test's own (dbus-daemon with a configuration of its
 * own) and a notification server of the test's own on it, which records
 * every call. The system log is read from a socket of the test's own,
 * which a mount namespace of the run's own has at /dev/log: the binary
 * logs through syslog(3) as it always does, with no seam for tests.
 */
#include "ipod_fixture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

/* A session bus of the test's own, gone with the object. */
class PrivateBus {
public:
	explicit PrivateBus(const std::string &folder)
	{
		std::string config = folder + "/bus.conf";
		writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
				  "Configuration 1.0//EN\"\n"
				  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
				  "<busconfig>\n"
				  "  <type>session</type>\n"
				  "  <listen>unix:path=" + folder + "/bus</listen>\n"
				  /* ANONYMOUS where a user namespace makes EXTERNAL's uid differ */
				  "  <auth>EXTERNAL</auth>\n"
				  "  <auth>ANONYMOUS</auth>\n"
				  "  <allow_anonymous/>\n"
				  "  <policy context=\"default\">\n"
				  "    <allow send_destination=\"*\"/>\n"
				  "    <allow receive_sender=\"*\"/>\n"
				  "    <allow own=\"*\"/>\n"
				  "  </policy>\n"
				  "</busconfig>\n");
		int printed[2];
		if (pipe2(printed, O_CLOEXEC) != 0) {
			ADD_FAILURE() << "pipe: " << strerror(errno);
			return;
		}
		fflush(nullptr);
		daemon = fork();
		if (daemon == 0) {
			/* what it says of itself (as root: that it may not raise its fd limit) */
			int said = open((folder + "/bus.log").c_str(),
					O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			dup2(said, STDERR_FILENO);
			dup2(printed[1], STDOUT_FILENO);
			execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--print-address",
			      ("--config-file=" + config).c_str(), (char *)nullptr);
			_exit(127);
		}
		close(printed[1]);
		/* the address, on a line of its own, once the bus listens */
		std::string said;
		char buffer[256];
		struct pollfd readable = {printed[0], POLLIN, 0};
		while (said.find('\n') == std::string::npos &&
		       poll(&readable, 1, runTimeoutSeconds * 1000) > 0) {
			ssize_t n = read(printed[0], buffer, sizeof buffer);
			if (n <= 0)
				break;
			said.append(buffer, (size_t)n);
		}
		close(printed[0]);
		if (said.find('\n') == std::string::npos)
			ADD_FAILURE() << "dbus-daemon gave no address: " << said;
		else
			busAddress = said.substr(0, said.find('\n'));
	}
	~PrivateBus()
	{
		if (daemon <= 0)
			return;
		kill(daemon, SIGTERM);
		waitpid(daemon, nullptr, 0);
	}
	PrivateBus(const PrivateBus &) = delete;
	PrivateBus &operator=(const PrivateBus &) = delete;
	const std::string &address() const { return busAddress; }

private:
	pid_t daemon = -1;
	std::string busAddress;
};

/* One Notify call as the server received it. */
struct Notification {
	std::string app, icon, title, body;
	int urgency = -1; /* the hint, or -1 without one */
	int32_t expires = 0;
};

static const char notificationInterface[] =
	"<node><interface name='org.freedesktop.Notifications'>"
	"<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
	"<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
	"<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
	"<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
	"<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
	"<method name='CloseNotification'><arg type='u' direction='in'/></method>"
	"<method name='GetServerInformation'><arg type='s' direction='out'/>"
	"<arg type='s' direction='out'/><arg type='s' direction='out'/>"
	"<arg type='s' direction='out'/></method>"
	"</interface></node>";

/*
 * org.freedesktop.Notifications on a bus, served on a thread of its own,
 * that takes markup in the body as desktops do, and records every call.
 */
class NotificationServer {
public:
	explicit NotificationServer(const std::string &address) : busAddress(address)
	{
		serving = std::thread([this] { serve(); });
		std::unique_lock<std::mutex> hold(lock);
		changed.wait(hold, [&] { return started; });
	}
	~NotificationServer()
	{
		/* on its own thread: a quit before the loop runs would be lost */
		if (loop)
			g_main_context_invoke(context, stop, loop);
		serving.join();
		if (loop)
			g_main_loop_unref(loop);
		g_main_context_unref(context);
	}
	NotificationServer(const NotificationServer &) = delete;
	NotificationServer &operator=(const NotificationServer &) = delete;

	/* Whether it owns the name; else why not. */
	bool ready(std::string *whyNot)
	{
		std::lock_guard<std::mutex> hold(lock);
		*whyNot = problem;
		return problem.empty();
	}
	/*
	 * The notifications so far, once there are at least count of them or
	 * the fixture's time for a run has passed.
	 */
	std::vector<Notification> received(size_t count = 0)
	{
		std::unique_lock<std::mutex> hold(lock);
		changed.wait_for(hold, std::chrono::seconds(runTimeoutSeconds),
				 [&] { return notifications.size() >= count; });
		return notifications;
	}
	/* Every method call, Notify or not. */
	size_t calls()
	{
		std::lock_guard<std::mutex> hold(lock);
		return callCount;
	}

private:
	static gboolean stop(gpointer loop)
	{
		g_main_loop_quit(static_cast<GMainLoop *>(loop));
		return G_SOURCE_REMOVE;
	}

	static void onCall(GDBusConnection *, const gchar *, const gchar *, const gchar *,
			   const gchar *method, GVariant *parameters,
			   GDBusMethodInvocation *invocation, gpointer self)
	{
		static_cast<NotificationServer *>(self)->answer(method, parameters, invocation);
	}

	void answer(const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation)
	{
		std::lock_guard<std::mutex> hold(lock);
		callCount++;
		if (strcmp(method, "GetCapabilities") == 0) {
			const gchar *capabilities[] = {"body", "body-markup", nullptr};
			g_dbus_method_invocation_return_value(
				invocation, g_variant_new("(^as)", capabilities));
		} else if (strcmp(method, "Notify") == 0) {
			const gchar *app, *icon, *title, *body;
			guint32 replaces;
			GVariant *actions, *hints;
			Notification received;
			g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon,
				      &title, &body, &actions, &hints, &received.expires);
			received.app = app;
			received.icon = icon;
			received.title = title;
			received.body = body;
			guchar urgency;
			if (g_variant_lookup(hints, "urgency", "y", &urgency))
				received.urgency = urgency;
			g_variant_unref(actions);
			g_variant_unref(hints);
			notifications.push_back(received);
			g_dbus_method_invocation_return_value(
				invocation, g_variant_new("(u)", (guint32)notifications.size()));
			changed.notify_all();
		} else if (strcmp(method, "GetServerInformation") == 0) {
			g_dbus_method_invocation_return_value(
				invocation, g_variant_new("(ssss)", "test", "mediadrop", "1", "1.2"));
		} else {
			g_dbus_method_invocation_return_value(invocation, nullptr);
		}
	}

	/* Connects, registers, takes the name, then serves until told to stop. */
	void serve()
	{
		g_main_context_push_thread_default(context);
		GError *error = nullptr;
		GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
			busAddress.c_str(),
			(GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
					       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
			nullptr, nullptr, &error);
		GDBusNodeInfo *node = bus ? g_dbus_node_info_new_for_xml(notificationInterface, &error)
					  : nullptr;
		static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
		guint registered = node ? g_dbus_connection_register_object(
						  bus, "/org/freedesktop/Notifications",
						  node->interfaces[0], &vtable, this, nullptr, &error)
					: 0;
		GVariant *owned =
			registered ? g_dbus_connection_call_sync(
					     bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
					     "org.freedesktop.DBus", "RequestName",
					     g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
					     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
					     &error)
				   : nullptr;
		guint32 answer = 0;
		if (owned) {
			g_variant_get(owned, "(u)", &answer);
			g_variant_unref(owned);
		}
		{
			std::lock_guard<std::mutex> hold(lock);
			if (error)
				problem = error->message;
			else if (answer != 1) /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */
				problem = "RequestName answered " + std::to_string(answer);
			else
				loop = g_main_loop_new(context, FALSE);
			started = true;
		}
		changed.notify_all();
		if (loop)
			g_main_loop_run(loop);
		if (error)
			g_error_free(error);
		if (registered)
			g_dbus_connection_unregister_object(bus, registered);
		if (node)
			g_dbus_node_info_unref(node);
		if (bus) {
			g_dbus_connection_close_sync(bus, nullptr, nullptr);
			g_object_unref(bus);
		}
		g_main_context_pop_thread_default(context);
	}

	std::string busAddress;
	GMainContext *context = g_main_context_new();
	std::thread serving;
	std::mutex lock;
	std::condition_variable changed;
	bool started = false;
	std::string problem;
	GMainLoop *loop = nullptr; /* made before the constructor returns, gone with the object */
	size_t callCount = 0;
	std::vector<Notification> notifications;
};

/* A datagram socket at path, as /dev/log is; -1 when it cannot be made. */
static int listenForLog(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (fd < 0 || path.size() >= sizeof address.sun_path) {
		ADD_FAILURE() << "no socket for the log at " << path << ": " << strerror(errno);
		return -1;
	}
	memcpy(address.sun_path, path.c_str(), path.size() + 1);
	if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
		ADD_FAILURE() << "cannot bind " << path << ": " << strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

/* One message of syslog(3): "<priority>date ident[pid]: text". */
struct LogLine {
	int priority = -1;
	std::string ident, text;
};

/* What the socket holds now: everything a run that has ended sent. */
static std::vector<LogLine> readLog(int fd)
{
	std::vector<LogLine> logged;
	char buffer[8192];
	ssize_t n;
	while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
		std::string message(buffer, (size_t)n);
		LogLine line;
		size_t close = message.find('>');
		size_t colon = message.find("]: ");
		if (message[0] != '<' || close == std::string::npos || colon == std::string::npos) {
			ADD_FAILURE() << "not a syslog message: " << message;
			continue;
		}
		line.priority = atoi(message.c_str() + 1);
		size_t open = message.rfind('[', colon);
		size_t space = message.rfind(' ', open);
		line.ident = message.substr(space + 1, open - space - 1);
		line.text = message.substr(colon + 3);
		logged.push_back(line);
	}
	return logged;
}

/* How the run in the namespace goes: set before it starts, read in the child. */
struct ObservedPlan {
	std::vector<std::string> argv, variables;
	std::string smallIpod; /* a folder to copy onto a 2 MiB tmpfs at the iPod, or empty */
	std::string ipod;
};
static ObservedPlan observedPlan;

/*
 * In a mount namespace of its own: a /dev whose entries lead to the
 * machine's, but for log, which leads to the test's socket; the iPod on a
 * small tmpfs when asked (copied out again after the run); then the run.
 */
static int observedBody(const std::string &folder)
{
	std::string outside = folder + "/dev-outside";
	if ((mkdir(outside.c_str(), 0755) != 0 && errno != EEXIST) ||
	    mount("/dev", outside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
		return 10;
	if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
		return 11;
	DIR *dir = opendir(outside.c_str());
	if (!dir)
		return 12;
	while (struct dirent *entry = readdir(dir))
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
		    strcmp(entry->d_name, "log") != 0)
			symlink((outside + "/" + entry->d_name).c_str(),
				(std::string("/dev/") + entry->d_name).c_str());
	closedir(dir);
	if (symlink((folder + "/log").c_str(), "/dev/log") != 0)
		return 13;

	const ObservedPlan &plan = observedPlan;
	if (!plan.smallIpod.empty()) {
		mkdir(plan.ipod.c_str(), 0755);
		/* a copy, not makeIpod: this process is a fork of one with threads */
		if (mount("tmpfs", plan.ipod.c_str(), "tmpfs", 0, "size=2m") != 0 ||
		    runProgram({"/bin/cp", "-a", plan.smallIpod + "/.", plan.ipod}).status != 0)
			return 14;
	}
	RunResult run = runProgram(plan.argv, plan.variables);
	writeFile(folder + "/run.status", std::to_string(run.status));
	writeFile(folder + "/run.out", run.out);
	writeFile(folder + "/run.err", run.err);
	writeFile(folder + "/run.summary", run.summary);
	if (!plan.smallIpod.empty() &&
	    runProgram({"/bin/cp", "-a", plan.ipod, folder + "/after"}).status != 0)
		return 15;
	return 0;
}

/* A run, what it said on standard error but its summary, the summary, and what it logged. */
struct ObservedRun {
	int status = -1;
	std::string err, summary;
	std::vector<LogLine> logged;
};

static const char waitMessage[] = "Please wait while the media is added to your iPod...";

class IpodNotify : public ::testing::Test {
protected:
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	PrivateBus bus{scratch.path()};
	std::unique_ptr<NotificationServer> server;

	void SetUp() override
	{
		ASSERT_FALSE(bus.address().empty());
		server.reset(new NotificationServer(bus.address()));
		std::string whyNot;
		ASSERT_TRUE(server->ready(&whyNot)) << whyNot;
		mkdir(ipod.c_str(), 0755);
		makeIpod(ipod);
	}
	void TearDown() override { server.reset(); }

	/*
	 * mediadrop on argument with the variables (NAME=value) set, its
	 * session bus this test's unless one of them names another; the iPod
	 * on a small tmpfs when small. false when this machine allows no mount
	 * namespace of the test's own.
	 */
	bool observe(const std::string &argument, const std::vector<std::string> &variables,
		     bool small, ObservedRun *observed)
	{
		int log = listenForLog(scratch.path("log"));
		if (log < 0)
			return true;
		observedPlan = ObservedPlan();
		observedPlan.argv = {MEDIADROP_BINARY, argument};
		observedPlan.variables = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
		if (small) {
			observedPlan.ipod = scratch.path("small");
			observedPlan.smallIpod = ipod;
			observedPlan.variables.push_back("IPOD_MOUNTPOINT=" + observedPlan.ipod);
		} else {
			observedPlan.variables.push_back("IPOD_MOUNTPOINT=" + ipod);
		}
		/* later ones win: putenv in that order */
		observedPlan.variables.insert(observedPlan.variables.end(), variables.begin(),
					      variables.end());
		int result = runWithOwnMounts(observedBody, scratch.path());
		observed->logged = readLog(log);
		close(log);
		unlink(scratch.path("log").c_str());
		if (result == -1)
			return false;
		EXPECT_EQ(result, 0) << "the namespace for the run was not made";
		observed->status = atoi(readFile(scratch.path("run.status")).c_str());
		observed->err = readFile(scratch.path("run.err"));
		observed->summary = readFile(scratch.path("run.summary"));
		EXPECT_EQ(readFile(scratch.path("run.out")), waitMessage);
		return true;
	}
};

static const int logUser = 1 << 3; /* LOG_USER, the facility's place in the priority */

/* The counts a summary line gives: added, already there, skipped. */
static bool summaryCounts(const std::string &summary, size_t counts[3])
{
	static const std::regex shape("^mediadrop: summary: ([0-9]+) tracks? added to .*, "
				      "([0-9]+) already there, ([0-9]+) skipped(;.*)?$");
	std::smatch found;
	if (!std::regex_match(summary, found, shape))
		return false;
	for (int i = 0; i < 3; i++)
		counts[i] = (size_t)std::stoul(found[i + 1].str());
	return true;
}

static std::string markup(const std::string &text)
{
	gchar *escaped = g_markup_escape_text(text.c_str(), -1);
	std::string result = escaped;
	g_free(escaped);
	return result;
}

/* How the runs of a whole add differ: where the notification goes, if anywhere. */
enum BusCase {
	busOurs,
	busUsers, /* no address given: the bus at $XDG_RUNTIME_DIR/bus, which is ours */
	busSwitchedOff,
	busNone,
	busSilent,
};

struct CompleteCase {
	const char *label;
	BusCase bus;
};

class IpodNotifyComplete : public IpodNotify, public ::testing::WithParamInterface<CompleteCase> {
};

/*
 * A folder with files new to the iPod, one whose bytes are on it already
 * and one it does not play: one summary, the same on standard error, in
 * the log and in the one notification, its counts what libgpod reads back.
 */
TEST_P(IpodNotifyComplete, TheSummaryIsSaidLoggedAndNotifiedAsTheIpodHoldsIt)
{
	const CompleteCase &c = GetParam();
	makeMp3(scratch.path("earlier/Old.mp3"), 30);
	ASSERT_EQ(runMediadrop(scratch.path("earlier"), ipod).status, 0);
	/* a playlist name that markup would misread */
	std::string folder = scratch.path("Rock & Roll");
	for (int i = 0; i < 3; i++)
		makeMp3(folder + "/" + std::string(1, (char)('A' + i)) + ".mp3", 31 + (unsigned)i);
	writeFile(folder + "/Again.mp3", readFile(scratch.path("earlier/Old.mp3")));
	writeFile(folder + "/notes.txt", "not music\n");
	IpodState before;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &before, &error)) << error;

	std::vector<std::string> variables;
	std::string silent = scratch.path("silent");
	int listening = -1;
	if (c.bus == busUsers) {
		variables.push_back("DBUS_SESSION_BUS_ADDRESS=");
		variables.push_back("XDG_RUNTIME_DIR=" + scratch.path());
	}
	if (c.bus == busSwitchedOff)
		variables.push_back("MEDIADROP_NO_NOTIFY=1");
	if (c.bus == busNone)
		variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + scratch.path("no-bus"));
	if (c.bus == busSilent) {
		/* connections are taken into its backlog and never answered */
		listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un address = {};
		address.sun_family = AF_UNIX;
		memcpy(address.sun_path, silent.c_str(), silent.size() + 1);
		ASSERT_EQ(bind(listening, (struct sockaddr *)&address, sizeof address), 0);
		ASSERT_EQ(listen(listening, 16), 0);
		variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent);
	}
	ObservedRun run;
	bool observed = observe(folder, variables, false, &run);
	if (listening >= 0)
		close(listening);
	if (!observed)
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	EXPECT_EQ(run.status, 0);

	/* the counts are what the iPod holds now */
	IpodState after;
	ASSERT_TRUE(readIpod(ipod, &after, &error)) << error;
	ASSERT_EQ(after.playlists.size(), 2u);
	const PlaylistOnIpod &added = after.playlists[1];
	EXPECT_EQ(added.name, "Rock & Roll");
	size_t counts[3];
	ASSERT_TRUE(summaryCounts(run.summary, counts)) << run.summary;
	EXPECT_EQ(counts[0], after.tracks.size() - before.tracks.size());
	EXPECT_EQ(counts[1], added.titles.size() - counts[0]);
	EXPECT_EQ(counts[2], 5 - added.titles.size());
	std::string firstLine = "3 tracks added to the playlist \"Rock & Roll\" on the iPod "
				"\"mediadrop test\", 1 already there, 1 skipped";
	std::string reason = "first skipped: " + folder + "/notes.txt: not a type an iPod plays";
	EXPECT_EQ(run.summary, "mediadrop: summary: " + firstLine + "; " + reason);

	/* the file's own line stays; nothing else is said, but why a silent bus got nothing */
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), c.bus == busSilent ? 2u : 1u) << run.err;
	EXPECT_EQ(said[0], "mediadrop: skipped " + folder + "/notes.txt: not a type an iPod plays");
	if (c.bus == busSilent) {
		EXPECT_EQ(said[1], "mediadrop: no desktop notification: the session bus unix:path=" +
					   silent + " did not answer within 2 s");
	}

	ASSERT_EQ(run.logged.size(), 1u);
	EXPECT_EQ(run.logged[0].ident, "mediadrop");
	EXPECT_EQ(run.logged[0].priority, logUser | LOG_NOTICE);
	EXPECT_EQ(run.logged[0].text, run.summary.substr(strlen("mediadrop: ")));

	if (c.bus != busOurs && c.bus != busUsers) {
		EXPECT_EQ(server->calls(), 0u);
		return;
	}
	std::vector<Notification> sent = server->received(1);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].app, "mediadrop");
	EXPECT_EQ(sent[0].icon, "multimedia-player");
	EXPECT_EQ(sent[0].title, "iPod updated");
	EXPECT_EQ(sent[0].urgency, 1);
	EXPECT_EQ(sent[0].expires, -1);
	/* the server takes markup: the name's & and quotes come escaped */
	EXPECT_EQ(sent[0].body, markup(firstLine + "\nF" + reason.substr(1)));
}

INSTANTIATE_TEST_SUITE_P(Buses, IpodNotifyComplete,
			 ::testing::Values(CompleteCase{"Notified", busOurs},
					   CompleteCase{"NotifiedOnTheUsersBus", busUsers},
					   CompleteCase{"SwitchedOff", busSwitchedOff},
					   CompleteCase{"NoBus", busNone},
					   CompleteCase{"BusThatDoesNotAnswer", busSilent}),
			 [](const ::testing::TestParamInfo<CompleteCase> &test) {
				 return std::string(test.param.label);
			 });

/*
 * No iPod: the add is kept on this computer, and the summary says so on
 * standard error, in the log and as a notification, not an urgent one.
 */
TEST_F(IpodNotify, NoIpodKeepsTheAddAndSaysSoEverywhere)
{
	makeMp3(scratch.path("music/Song.mp3"), 40);
	std::string nothing = scratch.path("nothing");
	mkdir(nothing.c_str(), 0755);
	ObservedRun run;
	if (!observe(scratch.path("music"), {"IPOD_MOUNTPOINT=" + nothing}, false, &run))
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	std::string counts = "no iPod at IPOD_MOUNTPOINT=" + nothing + ": 1 file waits for the iPod at " +
			     nothing + " in the playlist \"music\", 0 skipped";
	EXPECT_EQ(run.summary.find("mediadrop: summary: " + counts + "; kept in "), 0u) << run.summary;

	ASSERT_EQ(run.logged.size(), 1u);
	EXPECT_EQ(run.logged[0].priority, logUser | LOG_NOTICE);
	EXPECT_EQ("mediadrop: " + run.logged[0].text, run.summary);

	std::vector<Notification> sent = server->received(1);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].title, "Kept for the iPod");
	EXPECT_EQ(sent[0].body.find(markup("N" + counts.substr(1)) + "\nKept in "), 0u) << sent[0].body;
	EXPECT_EQ(sent[0].urgency, 1);
	EXPECT_EQ(sent[0].icon, "multimedia-player");
}

/*
 * A full iPod: the failure at once, urgent, then the summary of what
 * fitted, its count what libgpod reads back from the iPod.
 */
TEST_F(IpodNotify, FullIpodIsAnUrgentNotificationThenTheSummaryOfWhatFitted)
{
	/* 40 files of some 64 KiB, which do not fit in 2 MiB */
	makeMp3(scratch.path("sound.mp3"), 41, Mp3Tags(), 4.0);
	std::string sound = readFile(scratch.path("sound.mp3"));
	std::string music = scratch.path("music");
	for (int i = 0; i < 40; i++) {
		char name[16];
		snprintf(name, sizeof name, "%02d", i);
		writeFile(music + "/" + name + ".mp3", sound + name);
	}
	ObservedRun run;
	if (!observe(music, {}, true, &run))
		GTEST_SKIP() << "this machine allows no mount namespace of our own";
	EXPECT_EQ(run.status, 0);

	IpodState after;
	std::string error;
	ASSERT_TRUE(readIpod(scratch.path("after"), &after, &error)) << error;
	ASSERT_EQ(after.playlists.size(), 1u);
	EXPECT_GT(after.tracks.size(), 0u);
	EXPECT_LT(after.tracks.size(), 40u);
	size_t counts[3];
	ASSERT_TRUE(summaryCounts(run.summary, counts)) << run.summary;
	EXPECT_EQ(counts[0], after.tracks.size());
	EXPECT_EQ(counts[1], 0u);
	EXPECT_EQ(counts[2], 0u);

	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), 1u) << run.err;
	std::string full = "mediadrop: the iPod is full";
	ASSERT_EQ(said[0].compare(0, full.size(), full), 0) << said[0];
	std::string failure = said[0].substr(strlen("mediadrop: "));
	ASSERT_GT(run.summary.size(), failure.size() + 2);
	EXPECT_EQ(run.summary.substr(run.summary.size() - failure.size() - 2), "; " + failure);

	ASSERT_EQ(run.logged.size(), 2u);
	EXPECT_EQ(run.logged[0].priority, logUser | LOG_ERR);
	EXPECT_EQ(run.logged[0].text, failure);
	EXPECT_EQ(run.logged[1].priority, logUser | LOG_NOTICE);
	EXPECT_EQ(run.logged[1].text, run.summary.substr(strlen("mediadrop: ")));

	std::vector<Notification> sent = server->received(2);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].title, "The iPod is full");
	EXPECT_EQ(sent[0].body, markup("T" + failure.substr(1)));
	EXPECT_EQ(sent[0].urgency, 2);
	EXPECT_EQ(sent[1].title, "iPod updated");
	EXPECT_EQ(sent[1].urgency, 1);
	EXPECT_NE(sent[1].body.find(std::to_string(counts[0]) + " tracks added"), std::string::npos)
		<< sent[1].body;
	std::string reason = "\n" + markup("T" + failure.substr(1));
	ASSERT_GT(sent[1].body.size(), reason.size());
	EXPECT_EQ(sent[1].body.substr(sent[1].body.size() - reason.size()), reason);
}
