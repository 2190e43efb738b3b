/*
 * What reaches a user who does not read standard error, as when the tool
 * runs as a hook: a desktop notification through the freedesktop
 * notification service on the session bus, and the system log.
 *
 * Only a bus that is already there is used: DBUS_SESSION_BUS_ADDRESS, else
 * the user bus at $XDG_RUNTIME_DIR/bus. GLib's own lookup would start a bus
 * (dbus-launch) where there is none. The connection is the run's own, and
 * one deadline cancels whatever of it is still under way, so a bus that
 * does not answer holds the run up that long, and only once.
 */
#include "ipod/ipod_notify.h"

#include "ipod/ipod_loading.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"
#include "ipod/ipod_text.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

static const int notifyWaitMs = 2000;

/*
 * GIO is loaded when there is a bus to speak to, not with the program: it
 * and the libraries it links (libmount, libselinux, libblkid, GModule)
 * were half the cost of every start, a run kept without an iPod among them.
 */
struct NotifyGioFunctions {
#define NOTIFY_GIO_POINTER(name) decltype(&::name) name;
	IPOD_NOTIFY_GIO_FUNCTIONS(NOTIFY_GIO_POINTER)
#undef NOTIFY_GIO_POINTER
};
static NotifyGioFunctions gio;

/* Debian's libglib2.0-0, which also holds the GLib the program links */
static const char notifyGioLibrary[] = "libgio-2.0.so.0";

/* Loads GIO once; false with *whyNot when it cannot be. */
static bool notifyLoadGio(std::string *whyNot)
{
	static IpodLoadOnce load;
	return ipodLoadOnce(&load, []() -> std::string {
		const IpodFunctionRow rows[] = {
#define NOTIFY_GIO_ROW(name) IPOD_FUNCTION_ROW(0, gio, name)
			IPOD_NOTIFY_GIO_FUNCTIONS(NOTIFY_GIO_ROW)
#undef NOTIFY_GIO_ROW
		};
		const char *const sonames[] = {notifyGioLibrary};
		IpodLoadFailure why;
		/* kept loaded: a later notification of the run uses it again */
		bool loaded = ipodLoadFunctions(sonames, 1, rows, sizeof rows / sizeof rows[0], &why);
		return loaded ? std::string() : ipodLoadFailureText("GIO", why);
	}, whyNot);
}

/* GIO's names below are its functions in the table (G_IO_ERROR and G_DBUS_ERROR call the quarks) */
#define g_cancellable_cancel (gio.g_cancellable_cancel)
#define g_cancellable_is_cancelled (gio.g_cancellable_is_cancelled)
#define g_cancellable_new (gio.g_cancellable_new)
#define g_dbus_connection_call_sync (gio.g_dbus_connection_call_sync)
#define g_dbus_connection_close_sync (gio.g_dbus_connection_close_sync)
#define g_dbus_connection_new_for_address_sync (gio.g_dbus_connection_new_for_address_sync)
#define g_dbus_error_quark (gio.g_dbus_error_quark)
#define g_io_error_quark (gio.g_io_error_quark)
#define g_object_unref (gio.g_object_unref)

/* The session bus that exists, as a D-Bus address, or empty. */
static std::string notifyBusAddress(void)
{
	const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
	if (address && *address)
		return address;
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	if (!runtime || !*runtime)
		return std::string();
	std::string path = std::string(runtime) + "/bus";
	struct stat st;
	if (ipodSystem.fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0 || !S_ISSOCK(st.st_mode))
		return std::string();
	/* a value in a D-Bus address: bytes other than these as %XX */
	static const char hex[] = "0123456789abcdef";
	std::string found = "unix:path=";
	for (unsigned char c : path)
		if (g_ascii_isalnum(c) || (c != '\0' && strchr("-_/.\\*", c)))
			found += (char)c;
		else
			found += {'%', hex[c >> 4], hex[c & 15]};
	return found;
}

/* Cancels the notification's calls when the deadline passes before they are done. */
struct NotifyWatch {
	GCancellable *cancellable;
	std::chrono::steady_clock::time_point deadline;
	std::mutex lock;
	std::condition_variable finished;
	bool done = false;
};

static void *notifyWatchMain(void *argument)
{
	NotifyWatch *watch = static_cast<NotifyWatch *>(argument);
	std::unique_lock<std::mutex> hold(watch->lock);
	if (!watch->finished.wait_until(hold, watch->deadline, [&] { return watch->done; }))
		g_cancellable_cancel(watch->cancellable);
	return nullptr;
}

static int notifyMsLeft(const NotifyWatch &watch)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		watch.deadline - std::chrono::steady_clock::now());
	return left.count() > 0 ? (int)left.count() : 1;
}

/* Where there is no bus, or no notification service on it, nothing is said. */
static bool notifyNobodyThere(const GError *error)
{
	return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
	       g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

static GVariant *notifyCall(GDBusConnection *bus, NotifyWatch *watch, const char *destination,
			    const char *object, const char *interface, const char *method,
			    GVariant *parameters, const char *replyType, GError **error)
{
	return g_dbus_connection_call_sync(bus, destination, object, interface, method, parameters,
					   G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
					   notifyMsLeft(*watch), watch->cancellable, error);
}

static bool notifyHasMarkup(GVariant *capabilities)
{
	GVariantIter *names = nullptr;
	const gchar *name;
	bool markup = false;
	g_variant_get(capabilities, "(as)", &names);
	while (g_variant_iter_next(names, "&s", &name))
		markup |= strcmp(name, "body-markup") == 0;
	g_variant_iter_free(names);
	return markup;
}

static std::string notifyValid(const std::string &text)
{
	char *valid = ipodValidUtf8(text.c_str());
	std::string result = valid;
	g_free(valid);
	return result;
}

/*
 * The body's lines start with a capital, as a notification's text does;
 * a first word that has one of its own (iPod) stays as it is.
 */
static std::string notifyBody(const std::string &text)
{
	std::string body = notifyValid(text);
	for (size_t at = 0; at < body.size(); at++) {
		if (at > 0 && body[at - 1] != '\n')
			continue;
		size_t end = body.find_first_of(" \n", at);
		bool hasCapital = false;
		for (size_t i = at; i < body.size() && i < end; i++)
			hasCapital |= g_ascii_isupper(body[i]);
		if (!hasCapital)
			body[at] = g_ascii_toupper(body[at]);
	}
	return body;
}

/*
 * Hello (no bus takes another call first), the server's capabilities, then
 * the notification. False with *error set by the call that failed.
 */
static bool notifySend(GDBusConnection *bus, NotifyWatch *watch, const std::string &title,
		       const std::string &body, bool urgent, GError **error)
{
	GVariant *reply = notifyCall(bus, watch, "org.freedesktop.DBus", "/org/freedesktop/DBus",
				     "org.freedesktop.DBus", "Hello", nullptr, "(s)", error);
	if (!reply)
		return false;
	g_variant_unref(reply);
	reply = notifyCall(bus, watch, "org.freedesktop.Notifications",
			   "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
			   "GetCapabilities", nullptr, "(as)", error);
	if (!reply)
		return false;
	bool markup = notifyHasMarkup(reply);
	g_variant_unref(reply);

	std::string text = notifyBody(body);
	/* a server that reads markup would take a name's & or < for it */
	gchar *escaped = markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
	GVariantBuilder hints;
	g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
	g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgent ? 2 : 1));
	GVariant *notification =
		g_variant_new("(susss@asa{sv}i)", "mediadrop", 0u, "multimedia-player",
			      notifyValid(title).c_str(), escaped, g_variant_new_strv(nullptr, 0),
			      &hints, -1);
	g_free(escaped);
	reply = notifyCall(bus, watch, "org.freedesktop.Notifications",
			   "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
			   "Notify", notification, "(u)", error);
	if (!reply)
		return false;
	g_variant_unref(reply);
	return true;
}

void ipodNotify(const std::string &title, const std::string &body, bool urgent)
{
	const char *off = getenv("MEDIADROP_NO_NOTIFY");
	if (off && *off && strcmp(off, "0") != 0)
		return;
	static std::mutex one;
	std::lock_guard<std::mutex> hold(one);
	/* a bus that failed once is not waited for again in this run */
	static std::string failedAddress;
	std::string address = notifyBusAddress();
	if (address.empty() || address == failedAddress)
		return;
	std::string whyNot;
	if (!notifyLoadGio(&whyNot)) {
		failedAddress = address;
		ipodReport("no desktop notification: %s", whyNot.c_str());
		return;
	}

	NotifyWatch watch;
	watch.cancellable = g_cancellable_new();
	watch.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(notifyWaitMs);
	pthread_t watcher;
	int started = pthread_create(&watcher, nullptr, notifyWatchMain, &watch);
	if (started != 0) {
		/* without the deadline a bus that does not answer would hold the run for good */
		g_object_unref(watch.cancellable);
		failedAddress = address;
		ipodReport("no desktop notification: no thread to bound the wait for the session bus: %s",
			   ipodErrorText(started).c_str());
		return;
	}

	GError *error = nullptr;
	GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
		address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
		watch.cancellable, &error);
	bool sent = bus && notifySend(bus, &watch, title, body, urgent, &error);
	if (bus) {
		g_dbus_connection_close_sync(bus, watch.cancellable, nullptr);
		g_object_unref(bus);
	}
	bool late = g_cancellable_is_cancelled(watch.cancellable);
	{
		std::lock_guard<std::mutex> stop(watch.lock);
		watch.done = true;
	}
	watch.finished.notify_one();
	pthread_join(watcher, nullptr);
	g_object_unref(watch.cancellable);

	if (!sent) {
		failedAddress = address;
		if (late)
			ipodReport("no desktop notification: the session bus %s did not answer "
				   "within %d s",
				   ipodShownName(address).c_str(), notifyWaitMs / 1000);
		else if (!notifyNobodyThere(error))
			ipodReport("no desktop notification: the session bus %s: %s",
				   ipodShownName(address).c_str(),
				   error ? error->message : "GDBus gave no reason");
	}
	if (error)
		g_error_free(error);
}

void ipodLog(int priority, const std::string &text)
{
	static bool opened = (openlog("mediadrop", LOG_PID, LOG_USER), true);
	(void)opened;
	syslog(priority, "%s", text.c_str());
}
