/*
 * Which iPod the database is written for. The models that check their
 * database (the classic, the nano from the 3rd generation on) show "No
 * music" unless it carries the checksum of their kind: hash58 keyed by
 * the FireWire id, hash72 from what one sync with iTunes leaves behind,
 * or hashAB, which libgpod cannot make. libgpod signs once it knows the
 * model, which it reads from the iPod's SysInfo and SysInfoExtended; a
 * freshly restored iPod names it in neither, and libgpod then writes an
 * unsigned database without an error.
 *
 * The kernel knows the device, and tells anyone: the mount's st_dev leads
 * through /sys/dev/block up to the USB device, whose product id gives the
 * family and whose serial is the FireWire id; the SCSI unit serial, where
 * the kernel shows it, gives the exact model through libgpod's table.
 * What the iPod's own files lack is given to libgpod, which saves it in
 * SysInfo at the write; what SysInfoExtended says is never replaced. A
 * database the iPod would not show is not written at all: the run is
 * refused after the parse, before anything is copied.
 *
 * What this relies on in libgpod's insides (the checksum each model
 * gets, the model from a serial) is in the audit list of ipod_libgpod.cpp.
 */
#include "ipod/ipod_device.h"

#include "ipod/ipod_libgpod.h"
#include "ipod/ipod_report.h"
#include "ipod/ipod_system.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

std::string ipodSysfsRoot = "/sys";

enum DeviceChecksum { deviceNoChecksum, deviceHash58, deviceHash72, deviceHashAB, deviceUnknownChecksum };

static const char *deviceChecksumName(DeviceChecksum checksum)
{
	switch (checksum) {
	case deviceNoChecksum:
		return "none";
	case deviceHash58:
		return "hash58";
	case deviceHash72:
		return "hash72";
	case deviceHashAB:
		return "hashAB";
	case deviceUnknownChecksum:
		break;
	}
	return "one libgpod does not know";
}

/* The families by USB product id, each with a model of it that libgpod knows. */
struct DeviceFamily {
	unsigned product;
	const char *name;
	Itdb_IpodGeneration generations[3]; /* ITDB_IPOD_GENERATION_UNKNOWN ends them */
	/*
	 * Given to libgpod when the exact model is not known: all of a family
	 * take the same checksum, iTunesSD and artwork. nullptr: libgpod knows none.
	 */
	const char *model;
	DeviceChecksum checksum;
};

static const DeviceFamily deviceFamilies[] = {
	{0x1201, "an iPod (3rd generation)", {ITDB_IPOD_GENERATION_THIRD}, "8976", deviceNoChecksum},
	{0x1203, "an iPod (4th generation)", {ITDB_IPOD_GENERATION_FOURTH}, "9282", deviceNoChecksum},
	{0x1204, "an iPod photo", {ITDB_IPOD_GENERATION_PHOTO}, "A079", deviceNoChecksum},
	{0x1205, "an iPod mini", {ITDB_IPOD_GENERATION_MINI_1, ITDB_IPOD_GENERATION_MINI_2}, "9160",
	 deviceNoChecksum},
	{0x1209, "an iPod video", {ITDB_IPOD_GENERATION_VIDEO_1, ITDB_IPOD_GENERATION_VIDEO_2}, "A002",
	 deviceNoChecksum},
	{0x120a, "an iPod nano (1st generation)", {ITDB_IPOD_GENERATION_NANO_1}, "A350",
	 deviceNoChecksum},
	{0x1260, "an iPod nano (2nd generation)", {ITDB_IPOD_GENERATION_NANO_2}, "A477",
	 deviceNoChecksum},
	{0x1261,
	 "an iPod classic",
	 {ITDB_IPOD_GENERATION_CLASSIC_1, ITDB_IPOD_GENERATION_CLASSIC_2, ITDB_IPOD_GENERATION_CLASSIC_3},
	 "B029",
	 deviceHash58},
	{0x1262, "an iPod nano (3rd generation)", {ITDB_IPOD_GENERATION_NANO_3}, "A978", deviceHash58},
	{0x1263, "an iPod nano (4th generation)", {ITDB_IPOD_GENERATION_NANO_4}, "B480", deviceHash58},
	{0x1265, "an iPod nano (5th generation)", {ITDB_IPOD_GENERATION_NANO_5}, "C027", deviceHash72},
	{0x1266, "an iPod nano (6th generation)", {ITDB_IPOD_GENERATION_NANO_6}, "C525", deviceHashAB},
	{0x1267, "an iPod nano (7th generation)", {}, nullptr, deviceUnknownChecksum},
	{0x1300, "an iPod shuffle (1st generation)", {ITDB_IPOD_GENERATION_SHUFFLE_1}, "9724",
	 deviceNoChecksum},
	{0x1301, "an iPod shuffle (2nd generation)", {ITDB_IPOD_GENERATION_SHUFFLE_2}, "A546",
	 deviceNoChecksum},
	{0x1302, "an iPod shuffle (3rd generation)", {ITDB_IPOD_GENERATION_SHUFFLE_3}, "C306",
	 deviceNoChecksum},
	{0x1303, "an iPod shuffle (4th generation)", {ITDB_IPOD_GENERATION_SHUFFLE_4}, "C584",
	 deviceNoChecksum},
};

/* The generations that need a checksum, as libgpod decides without a SysInfoExtended. */
struct DeviceGeneration {
	Itdb_IpodGeneration generation;
	const char *name;
	DeviceChecksum checksum;
};

static const DeviceGeneration deviceGenerations[] = {
	{ITDB_IPOD_GENERATION_CLASSIC_1, "an iPod classic", deviceHash58},
	{ITDB_IPOD_GENERATION_CLASSIC_2, "an iPod classic", deviceHash58},
	{ITDB_IPOD_GENERATION_CLASSIC_3, "an iPod classic", deviceHash58},
	{ITDB_IPOD_GENERATION_NANO_3, "an iPod nano (3rd generation)", deviceHash58},
	{ITDB_IPOD_GENERATION_NANO_4, "an iPod nano (4th generation)", deviceHash58},
	{ITDB_IPOD_GENERATION_NANO_5, "an iPod nano (5th generation)", deviceHash72},
	{ITDB_IPOD_GENERATION_NANO_6, "an iPod nano (6th generation)", deviceHashAB},
	{ITDB_IPOD_GENERATION_TOUCH_1, "an iPod touch (1st generation)", deviceHash72},
	{ITDB_IPOD_GENERATION_TOUCH_2, "an iPod touch (2nd generation)", deviceHash72},
	{ITDB_IPOD_GENERATION_TOUCH_3, "an iPod touch (3rd generation)", deviceHash72},
	{ITDB_IPOD_GENERATION_TOUCH_4, "an iPod touch (4th generation)", deviceHashAB},
	{ITDB_IPOD_GENERATION_IPHONE_1, "an iPhone", deviceHash72},
	{ITDB_IPOD_GENERATION_IPHONE_2, "an iPhone 3G", deviceHash72},
	{ITDB_IPOD_GENERATION_IPHONE_3, "an iPhone 3GS", deviceHash72},
	{ITDB_IPOD_GENERATION_IPHONE_4, "an iPhone 4", deviceHashAB},
	{ITDB_IPOD_GENERATION_IPAD_1, "an iPad", deviceHashAB},
};

static const DeviceGeneration *deviceGenerationOf(Itdb_IpodGeneration generation)
{
	for (const DeviceGeneration &entry : deviceGenerations)
		if (entry.generation == generation)
			return &entry;
	return nullptr;
}

static DeviceChecksum deviceChecksumOfModel(const Itdb_IpodInfo *info)
{
	const DeviceGeneration *entry = info ? deviceGenerationOf(info->ipod_generation) : nullptr;
	return entry ? entry->checksum : deviceNoChecksum;
}

static DeviceChecksum deviceChecksumOfVersion(int dbVersion)
{
	switch (dbVersion) {
	case 0:
	case 1:
	case 2:
		return deviceNoChecksum;
	case 3:
		return deviceHash58;
	case 4:
		return deviceHash72;
	case 5:
		return deviceHashAB;
	}
	return deviceUnknownChecksum;
}

/* The checksum the database on the iPod carries now, as its header says. */
static DeviceChecksum deviceChecksumOfDatabase(const std::string &bytes)
{
	if (bytes.size() < 0x32 || bytes.compare(0, 4, "mhbd") != 0)
		return deviceNoChecksum;
	unsigned scheme = (unsigned char)bytes[0x30] | (unsigned)(unsigned char)bytes[0x31] << 8;
	return scheme == 0 ? deviceNoChecksum
	       : scheme == 1 ? deviceHash58
	       : scheme == 2 ? deviceHash72
			     : deviceUnknownChecksum;
}

static const DeviceFamily *deviceFamilyOf(const IpodDevice &device)
{
	if (!device.apple)
		return nullptr;
	for (const DeviceFamily &family : deviceFamilies)
		if (family.product == device.product)
			return &family;
	return nullptr;
}

static bool deviceInFamily(const DeviceFamily *family, Itdb_IpodGeneration generation)
{
	for (Itdb_IpodGeneration member : family->generations)
		if (member != ITDB_IPOD_GENERATION_UNKNOWN && member == generation)
			return true;
	return false;
}

static const Itdb_IpodInfo *deviceModelNumbered(const char *number)
{
	for (const Itdb_IpodInfo *info = itdb_info_get_ipod_info_table(); info->model_number; info++)
		if (strcmp(info->model_number, number) == 0)
			return info;
	return nullptr;
}

/* The exact model the unit serial gives, when it is one of the family the USB id says. */
static const Itdb_IpodInfo *deviceExactModel(const IpodDevice &device, const DeviceFamily *family)
{
	if (device.unitSerial.empty())
		return nullptr;
	const Itdb_IpodInfo *info = ipodModelFromSerial(device.unitSerial.c_str());
	return info && deviceInFamily(family, info->ipod_generation) ? info : nullptr;
}

static std::string deviceTrim(const std::string &text)
{
	size_t start = 0, end = text.size();
	while (start < end && (isspace((unsigned char)text[start]) || text[start] == '\0'))
		start++;
	while (end > start && (isspace((unsigned char)text[end - 1]) || text[end - 1] == '\0'))
		end--;
	return text.substr(start, end - start);
}

static bool deviceAllHex(const std::string &text)
{
	for (char c : text)
		if (!isxdigit((unsigned char)c))
			return false;
	return !text.empty();
}

/* A file's bytes, up to limit; 0 or the errno. A link or a file that is not regular is not read. */
static int deviceReadFile(int dirFd, const char *path, size_t limit, std::string *bytes)
{
	int error = ipodReadBoundedFile(dirFd, path, O_NOFOLLOW | O_NONBLOCK, limit, bytes);
	/* a kernel file says no size: what is beyond the limit is no part of what is read */
	if (error == EFBIG)
		error = 0;
	if (bytes->size() > limit)
		bytes->resize(limit);
	return error;
}

/* A kernel that does not show the device, or not to us, is no error. */
static bool deviceNotShown(int error)
{
	return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM;
}

static void deviceCannotRead(const std::string &mountpoint, const char *what, int error)
{
	ipodReport("cannot read %s in the kernel's device tree for the iPod at %s: %s; its model "
		   "is taken from its own files alone",
		   what, ipodShownName(mountpoint).c_str(), ipodErrorText(error).c_str());
}

/* The serial of the SCSI unit serial number page (VPD 0x80), as the kernel shows it. */
static std::string deviceUnitSerial(const std::string &page)
{
	if (page.size() < 4 || (unsigned char)page[1] != 0x80)
		return std::string();
	size_t length = (unsigned char)page[2] << 8 | (unsigned char)page[3];
	std::string serial = deviceTrim(page.substr(4, length));
	for (char c : serial)
		if (!isalnum((unsigned char)c))
			return std::string();
	return serial.size() >= 3 ? serial : std::string();
}

/* At the USB device of Apple's: its product id, its FireWire id, and the unit serial below it. */
static void deviceReadApple(const std::string &mountpoint, int fd, const std::string &unitPage,
			    IpodDevice *device)
{
	device->apple = true;
	std::string bytes;
	int error = deviceReadFile(fd, "idProduct", 64, &bytes);
	std::string product = deviceTrim(bytes);
	if (error == 0 && deviceAllHex(product) && product.size() <= 4)
		device->product = (unsigned)strtoul(product.c_str(), nullptr, 16);
	else if (error != 0 && !deviceNotShown(error))
		deviceCannotRead(mountpoint, "the USB product id", error);

	error = deviceReadFile(fd, "serial", 256, &bytes);
	std::string serial = deviceTrim(bytes);
	if (error == 0 && serial.size() == 16 && deviceAllHex(serial)) {
		device->firewireId = serial;
		for (char &c : device->firewireId)
			c = (char)toupper((unsigned char)c);
	} else if (error != 0 && !deviceNotShown(error)) {
		deviceCannotRead(mountpoint, "the USB serial", error);
	}

	/* a unit serial that only repeats the FireWire id names no model */
	std::string unit = deviceUnitSerial(unitPage);
	if (strcasecmp(unit.c_str(), serial.c_str()) != 0)
		device->unitSerial = unit;
}

/* Enough for any path from a block device up to its USB device. */
static const int deviceMostLevels = 64;

void ipodIdentifyDevice(const std::string &mountpoint, IpodDevice *device)
{
	*device = IpodDevice();
	struct stat mount, root;
	if (ipodSystem.fstatat(AT_FDCWD, mountpoint.c_str(), &mount, 0) != 0) {
		if (!deviceNotShown(errno))
			deviceCannotRead(mountpoint, "the mountpoint", errno);
		return;
	}
	if (ipodSystem.fstatat(AT_FDCWD, ipodSysfsRoot.c_str(), &root, 0) != 0) {
		if (!deviceNotShown(errno))
			deviceCannotRead(mountpoint, ipodSysfsRoot.c_str(), errno);
		return;
	}
	char entry[64];
	snprintf(entry, sizeof entry, "/dev/block/%u:%u", major(mount.st_dev), minor(mount.st_dev));
	/* a folder, a network or FUSE mount has no block device */
	int fd = ipodSystem.openat(AT_FDCWD, (ipodSysfsRoot + entry).c_str(),
				   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0 && !deviceNotShown(errno))
		deviceCannotRead(mountpoint, entry, errno);

	/* up the parents: a partition, its disk, the SCSI unit, the USB interface, the USB device */
	std::string unitPage, bytes;
	for (int level = 0; fd >= 0 && level < deviceMostLevels; level++) {
		struct stat here;
		int error = ipodSystem.fstat(fd, &here) == 0 ? 0 : errno;
		if (error == 0 && here.st_dev == root.st_dev && here.st_ino == root.st_ino)
			break;
		if (error == 0 && unitPage.empty()) {
			error = deviceReadFile(fd, "vpd_pg80", 256, &unitPage);
			error = deviceNotShown(error) ? 0 : error;
		}
		if (error == 0) {
			error = deviceReadFile(fd, "idVendor", 64, &bytes);
			if (error == 0) {
				/* the first USB device up is the one the disk is on */
				if (deviceTrim(bytes) == "05ac")
					deviceReadApple(mountpoint, fd, unitPage, device);
				break;
			}
			error = deviceNotShown(error) ? 0 : error;
		}
		if (error != 0) {
			deviceCannotRead(mountpoint, "a device on the way to the USB device", error);
			break;
		}
		int parent = ipodSystem.openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
		if (parent < 0)
			deviceCannotRead(mountpoint, "a device on the way to the USB device", errno);
		ipodSystem.close(fd);
		fd = parent;
	}
	if (fd >= 0)
		ipodSystem.close(fd);
}

/* What the iPod's SysInfoExtended says, as libgpod reads it. */
struct DeviceExtended {
	bool present = false;
	int dbVersion = 0; /* libgpod takes 0 when it names none */
	std::string firewireGuid, serialNumber;
};

/* The value of <key>key</key> when it is a <tag>: the plist's form of each field. */
static bool deviceExtendedValue(const std::string &text, const char *key, const char *tag,
				std::string *value)
{
	std::string keyed = std::string("<key>") + key + "</key>";
	size_t at = text.find(keyed);
	if (at == std::string::npos)
		return false;
	at += keyed.size();
	while (at < text.size() && isspace((unsigned char)text[at]))
		at++;
	std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
	if (text.compare(at, open.size(), open) != 0)
		return false;
	at += open.size();
	size_t end = text.find(close, at);
	if (end == std::string::npos)
		return false;
	*value = deviceTrim(text.substr(at, end - at));
	return true;
}

/* Far more than any SysInfoExtended holds. */
static const size_t deviceMostExtendedBytes = 4 << 20;

static void deviceReadExtended(const std::string &mountpoint, DeviceExtended *extended)
{
	gchar *folder = itdb_get_device_dir(mountpoint.c_str());
	const gchar *names[] = {"SysInfoExtended", nullptr};
	gchar *path = folder ? itdb_resolve_path(folder, names) : nullptr;
	g_free(folder);
	if (!path)
		return;
	std::string text, value;
	int error = deviceReadFile(AT_FDCWD, path, deviceMostExtendedBytes, &text);
	if (error != 0)
		ipodReport("cannot read %s: %s; what it says is not known here",
			   ipodShownName(path).c_str(), ipodErrorText(error).c_str());
	g_free(path);
	if (error != 0 || text.find("<plist") == std::string::npos)
		return;
	extended->present = true;
	if (deviceExtendedValue(text, "DBVersion", "integer", &value))
		extended->dbVersion = atoi(value.c_str());
	deviceExtendedValue(text, "FireWireGUID", "string", &extended->firewireGuid);
	deviceExtendedValue(text, "SerialNumber", "string", &extended->serialNumber);
}

/* How many bytes libgpod reads from an id in hex; 0 when it reads none. */
static size_t deviceIdBytes(const std::string &id, std::string *bytes = nullptr)
{
	std::string digits = id.compare(0, 2, "0x") == 0 || id.compare(0, 2, "0X") == 0 ? id.substr(2) : id;
	if (digits.size() % 2 != 0 || !deviceAllHex(digits))
		return 0;
	if (bytes) {
		bytes->clear();
		for (size_t i = 0; i < digits.size(); i += 2)
			bytes->push_back((char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
	}
	return digits.size() / 2;
}

static std::string deviceSysinfo(Itdb_Device *device, const char *field)
{
	gchar *value = itdb_device_get_sysinfo(device, field);
	std::string text = value ? value : "";
	g_free(value);
	return text;
}

/* Whether libgpod can make hash72: the HashInfo it made for this id; else why not. */
static bool deviceHashInfoUsable(const std::string &mountpoint, const std::string &id,
				 std::string *whyNot)
{
	std::string idBytes;
	if (deviceIdBytes(id, &idBytes) != 20) {
		*whyNot = id.empty() ? "its id (FirewireGuid), which HashInfo is kept for, is not known"
				     : "its id (FirewireGuid " + id + ") is not the 40 hex digits HashInfo is kept for";
		return false;
	}
	gchar *folder = itdb_get_device_dir(mountpoint.c_str());
	gchar *path = folder ? g_build_filename(folder, "HashInfo", nullptr) : nullptr;
	g_free(folder);
	std::string bytes, shown = path ? path : mountpoint + "/iPod_Control/Device/HashInfo";
	int error = path ? deviceReadFile(AT_FDCWD, path, 4096, &bytes) : ENOENT;
	g_free(path);
	if (error == ENOENT)
		*whyNot = shown + " is missing";
	else if (error != 0)
		*whyNot = "cannot read " + shown + ": " + ipodErrorText(error);
	else if (bytes.size() != 54 || bytes.compare(6, 20, idBytes) != 0)
		*whyNot = shown + " was made for another iPod";
	return error == 0 && whyNot->empty();
}

/* "an iPod classic", with the model number when the iPod or its serial gave it. */
static std::string deviceName(const DeviceFamily *family, const Itdb_IpodInfo *info, bool guessed)
{
	std::string name;
	const DeviceGeneration *generation = info ? deviceGenerationOf(info->ipod_generation) : nullptr;
	if (family)
		name = family->name;
	else if (generation)
		name = generation->name;
	else if (info)
		name = std::string("an iPod (") + itdb_info_get_ipod_generation_string(info->ipod_generation) + ")";
	else
		name = "an iPod";
	if (info && !guessed)
		name += std::string(", model M") + info->model_number;
	return name;
}

/*
 * Gives libgpod what the device says and the iPod's files lack, then
 * whether the database libgpod would write is one this iPod shows; when
 * not, says why and what follows (outcome).
 */
static bool deviceReady(const IpodDeviceCheck &check, const char *outcome)
{
	Itdb_Device *itdbDevice = check.itdb->device;
	const IpodDevice &device = *check.device;
	const DeviceFamily *family = deviceFamilyOf(device);
	DeviceExtended extended;
	deviceReadExtended(check.mountpoint, &extended);
	std::string shownAt = ipodShownName(check.mountpoint);
	const char *at = shownAt.c_str();

	const Itdb_IpodInfo *info = itdb_device_get_ipod_info(itdbDevice);
	bool extendedNamesModel = !extended.serialNumber.empty() &&
				  ipodModelFromSerial(extended.serialNumber.c_str());
	bool guessed = false;
	if (family && family->model && !extendedNamesModel) {
		const Itdb_IpodInfo *exact = deviceExactModel(device, family);
		const Itdb_IpodInfo *wanted = exact;
		if (!wanted && !deviceInFamily(family, info->ipod_generation))
			wanted = deviceModelNumbered(family->model);
		if (wanted && wanted != info) {
			std::string number = std::string("M") + wanted->model_number;
			itdb_device_set_sysinfo(itdbDevice, "ModelNumStr", number.c_str());
			info = itdb_device_get_ipod_info(itdbDevice);
			guessed = !exact;
		}
	}
	bool known = info->ipod_generation != ITDB_IPOD_GENERATION_UNKNOWN;
	DeviceChecksum ofModel = known ? deviceChecksumOfModel(info) : deviceNoChecksum;
	DeviceChecksum made = extended.present ? deviceChecksumOfVersion(extended.dbVersion) : ofModel;
	/* what the device says, else the model, else what the database on it carries */
	DeviceChecksum needed = family  ? family->checksum
				: known ? ofModel
					: deviceChecksumOfDatabase(check.databaseHeader);
	std::string name = deviceName(family, known ? info : nullptr, guessed);

	if (needed == deviceUnknownChecksum) {
		ipodReportFailure(ipodFailureModel,
				  "the iPod at %s is %s, a model libgpod does not know: a "
				  "database it writes would not show on it; %s",
				  at, name.c_str(), outcome);
		return false;
	}
	if (made == deviceUnknownChecksum) {
		ipodReportFailure(ipodFailureModel,
				  "the iPod at %s is %s, whose SysInfoExtended asks for a "
				  "database (version %d) that libgpod does not know; %s",
				  at, name.c_str(), extended.dbVersion, outcome);
		return false;
	}
	if (made == deviceHashAB || needed == deviceHashAB) {
		ipodReportFailure(ipodFailureModel,
				  "the iPod at %s is %s, whose database needs a checksum (hashAB) "
				  "that libgpod cannot make; %s",
				  at, name.c_str(), outcome);
		return false;
	}
	if (needed != deviceNoChecksum && made != needed) {
		if (!known)
			ipodReportFailure(ipodFailureModel,
					  "the iPod at %s is %s whose database carries a checksum "
					  "(%s), but neither its SysInfo nor its SysInfoExtended "
					  "names its model and the device does not show it, so "
					  "libgpod would write none; %s",
					  at, name.c_str(), deviceChecksumName(needed), outcome);
		else
			ipodReportFailure(ipodFailureModel,
					  "the iPod at %s is %s, whose database needs a checksum "
					  "(%s), but %s asks libgpod for %s; %s",
					  at, name.c_str(), deviceChecksumName(needed),
					  extended.present ? "its SysInfoExtended"
							   : "the model its SysInfo names",
					  deviceChecksumName(made), outcome);
		return false;
	}

	if (made == deviceHash58) {
		std::string id = deviceSysinfo(itdbDevice, "FirewireGuid");
		/* the device's own id is the key it checks against */
		if (!extended.present && !device.firewireId.empty() &&
		    strcasecmp(id.c_str(), ("0x" + device.firewireId).c_str()) != 0 &&
		    strcasecmp(id.c_str(), device.firewireId.c_str()) != 0) {
			id = "0x" + device.firewireId;
			itdb_device_set_sysinfo(itdbDevice, "FirewireGuid", id.c_str());
		}
		if (extended.present)
			id = extended.firewireGuid;
		size_t bytes = deviceIdBytes(id);
		if (bytes == 0 || bytes > 20) {
			std::string why = extended.present ? "its SysInfoExtended does not give"
					  : id.empty()	   ? "neither its SysInfo gives nor the device shows"
							   : "its SysInfo gives as " + id + ", not in hex";
			ipodReportFailure(ipodFailureModel,
					  "the iPod at %s is %s, whose database needs a checksum "
					  "(hash58) keyed by its FireWire id, which %s; %s",
					  at, name.c_str(), why.c_str(), outcome);
			return false;
		}
	}
	if (made == deviceHash72) {
		std::string whyNot;
		if (!deviceHashInfoUsable(check.mountpoint, deviceSysinfo(itdbDevice, "FirewireGuid"),
					  &whyNot)) {
			ipodReportFailure(ipodFailureModel,
					  "the iPod at %s is %s, whose database needs a checksum "
					  "(hash72) that can only be made after one sync with "
					  "iTunes: %s; %s",
					  at, name.c_str(), whyNot.c_str(), outcome);
			return false;
		}
	}
	return true;
}

bool ipodDeviceOpen(const IpodDeviceCheck &check, IpodDevice *device)
{
	ipodIdentifyDevice(check.mountpoint, device);
	return deviceReady({check.itdb, check.mountpoint, check.databaseHeader, device}, "nothing was copied");
}

bool ipodDeviceBeforeWrite(const IpodDeviceCheck &check)
{
	return deviceReady(check, "the database was not written");
}
