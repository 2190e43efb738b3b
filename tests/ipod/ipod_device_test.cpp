/*
 * Which iPod a mount is: the USB device found through a fake device tree
 * in a temporary folder, and each simulated model either written as it
 * shows it (signed, with its iTunesSD) or refused with one line before
 * anything is copied.
 */
#include "ipod_fixture.h"
#include "ipod_in_process.h"
#include "ipod/ipod_device.h"
#include "library/itunes_interfaces.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

static const char firewireId[] = "000A2700B2C3D4E5";
static const char otherFirewireId[] = "000A27001C2E5AD1";
/* the id of a nano of the 5th generation, which its HashInfo is kept for */
static const char nanoId[] = "000A2700B2C3D4E5000A2700B2C3D4E500112233";
static const std::string hashInfoRandom(12, '\x5A');

/* A device tree as the kernel shows one, under root. */
class FakeSysfs {
public:
	explicit FakeSysfs(const std::string &folder) : root(folder) {}

	/* The mount at mountpoint on the second partition of a USB disk. */
	void usbDisk(const std::string &mountpoint, const char *vendor, unsigned product,
		     const std::string &serial, const std::string &unitPage)
	{
		std::string usb = root + "/devices/pci0000:00/0000:00:14.0/usb1";
		writeFile(usb + "/idVendor", "1d6b\n"); /* the root hub, further up */
		std::string device = usb + "/1-2";
		writeFile(device + "/idVendor", std::string(vendor) + "\n");
		char id[16];
		snprintf(id, sizeof id, "%04x\n", product);
		writeFile(device + "/idProduct", id);
		writeFile(device + "/serial", serial + "\n");
		std::string interface = device + "/1-2:1.0";
		writeFile(interface + "/bInterfaceClass", "08\n");
		std::string unit = interface + "/host3/target3:0:0/3:0:0:0";
		writeFile(unit + "/vendor", "Apple   \n");
		if (!unitPage.empty())
			writeFile(unit + "/vpd_pg80", unitPage);
		std::string partition = unit + "/block/sdb/sdb2";
		writeFile(partition + "/partition", "2\n");
		link(mountpoint, partition);
	}
	/* The mount on a loop device, as an image file is mounted. */
	void loopImage(const std::string &mountpoint)
	{
		std::string loop = root + "/devices/virtual/block/loop0";
		writeFile(loop + "/loop/backing_file", "/home/user/ipod.img\n");
		link(mountpoint, loop);
	}
	/* The tree alone: no entry for the mount's device, as for a folder. */
	void none() { writeFile(root + "/devices/system/cpu/online", "0\n"); }

private:
	std::string root;

	void link(const std::string &mountpoint, const std::string &target)
	{
		struct stat st;
		ASSERT_EQ(stat(mountpoint.c_str(), &st), 0);
		std::string folder = root + "/dev/block";
		ASSERT_EQ(runProgram({"/bin/mkdir", "-p", folder}).status, 0);
		std::string entry = folder + "/" + std::to_string(major(st.st_dev)) + ":" +
				    std::to_string(minor(st.st_dev));
		ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0) << entry;
	}
};

/* The SCSI unit serial number page as the kernel gives it, the serial padded. */
static std::string unitSerialPage(const std::string &serial)
{
	std::string padded = serial + "    ";
	std::string page = {'\0', '\x80', '\0', (char)padded.size()};
	return page + padded;
}

struct DeviceCase {
	const char *label;
	const char *tree; /* "usb", "loop" or "folder" */
	const char *vendor;
	unsigned product;
	const char *serial;
	const char *unitSerial;
	/* what is found */
	bool apple;
	const char *firewireId, *foundUnitSerial;
};

class IpodDeviceTree : public ::testing::TestWithParam<DeviceCase> {
protected:
	ScratchFolder scratch;
	void TearDown() override { ipodSysfsRoot = "/sys"; }
};

TEST_P(IpodDeviceTree, MountLeadsToTheUsbDeviceAndItsIds)
{
	const DeviceCase &c = GetParam();
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	FakeSysfs sysfs(scratch.path("sys"));
	if (strcmp(c.tree, "usb") == 0)
		sysfs.usbDisk(ipod, c.vendor, c.product, c.serial,
			      c.unitSerial ? unitSerialPage(c.unitSerial) : "");
	else if (strcmp(c.tree, "loop") == 0)
		sysfs.loopImage(ipod);
	else
		sysfs.none();
	ipodSysfsRoot = scratch.path("sys");

	IpodDevice device;
	device.product = 1; /* what was there before goes */
	ipodIdentifyDevice(ipod, &device);
	EXPECT_EQ(device.apple, c.apple);
	EXPECT_EQ(device.product, c.apple ? c.product : 0u);
	EXPECT_EQ(device.firewireId, c.firewireId);
	EXPECT_EQ(device.unitSerial, c.foundUnitSerial);
}

INSTANTIATE_TEST_SUITE_P(
	Trees, IpodDeviceTree,
	::testing::Values(
		DeviceCase{"Classic", "usb", "05ac", 0x1261, "000a2700b2c3d4e5", "8K1234AB9ZU", true,
			   "000A2700B2C3D4E5", "8K1234AB9ZU"},
		DeviceCase{"Nano3rdGeneration", "usb", "05ac", 0x1262, "000A2700B2C3D4E5", nullptr,
			   true, "000A2700B2C3D4E5", ""},
		/* a unit serial that repeats the FireWire id names no model */
		DeviceCase{"Video", "usb", "05ac", 0x1209, "000A2700B2C3D4E5", "000A2700B2C3D4E5",
			   true, "000A2700B2C3D4E5", ""},
		DeviceCase{"SerialThatIsNoFirewireId", "usb", "05ac", 0x1262, "ABC-123", nullptr, true,
			   "", ""},
		DeviceCase{"AnotherMakersUsbDisk", "usb", "0bda", 0x0129, "000A2700B2C3D4E5",
			   "8K1234AB9ZU", false, "", ""},
		DeviceCase{"ImageFile", "loop", "", 0, "", nullptr, false, "", ""},
		DeviceCase{"Folder", "folder", "", 0, "", nullptr, false, "", ""}),
	[](const ::testing::TestParamInfo<DeviceCase> &test) { return std::string(test.param.label); });

/* What one run said on each output, its summary line left out. */
/* One add of song to the iPod at ipod as the tool makes it, in this process. */
static InProcessRun addSong(const std::string &ipod, const std::string &song)
{
	return addInProcess(ipod, song, u"Song");
}

static std::string databaseOf(const std::string &ipod)
{
	gchar *path = itdb_get_itunesdb_path(ipod.c_str());
	std::string found = path ? path : "";
	g_free(path);
	return found;
}

/* The same database signed by libgpod for a classic with this FireWire id. */
static std::string signedFor(const ScratchFolder &scratch, const std::string &database,
			     const std::string &id)
{
	std::string check = scratch.path("check-" + id);
	mkdir(check.c_str(), 0755);
	makeIpod(check);
	writeFile(check + "/iPod_Control/Device/SysInfo",
		  "ModelNumStr: MB147\nFirewireGuid: 0x" + id + "\n");
	writeFile(check + "/iPod_Control/iTunes/iTunesDB", database);
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(check.c_str(), &error);
	EXPECT_NE(itdb, nullptr) << (error ? error->message : "");
	if (!itdb)
		return "";
	std::string out = check + "/signed";
	EXPECT_TRUE(itdb_write_file(itdb, out.c_str(), &error)) << (error ? error->message : "");
	itdb_free(itdb);
	return readFile(out);
}

/* A database as iTunes leaves it on a classic: signed (hash58). */
static void signAsAClassic(const std::string &ipod)
{
	std::string sysinfo = ipod + "/iPod_Control/Device/SysInfo";
	std::string before = readFile(sysinfo);
	writeFile(sysinfo, std::string("ModelNumStr: MB147\nFirewireGuid: 0x") + firewireId + "\n");
	GError *error = nullptr;
	Itdb_iTunesDB *itdb = itdb_parse(ipod.c_str(), &error);
	ASSERT_NE(itdb, nullptr) << (error ? error->message : "");
	ASSERT_TRUE(itdb_write(itdb, &error)) << (error ? error->message : "");
	itdb_free(itdb);
	writeFile(sysinfo, before);
}

static std::string extendedSysInfo(const char *serial, const char *firewireGuid, int dbVersion)
{
	std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
	text += std::string("\t<key>SerialNumber</key>\n\t<string>") + serial + "</string>\n";
	if (firewireGuid)
		text += std::string("\t<key>FireWireGUID</key>\n\t<string>") + firewireGuid + "</string>\n";
	text += "\t<key>DBVersion</key>\n\t<integer>" + std::to_string(dbVersion) + "</integer>\n";
	return text + "</dict>\n</plist>\n";
}

enum Shuffle { noShuffleDatabase, shuffleUtf16, shuffleUtf8 };

struct ModelCase {
	const char *label;
	const char *sysinfo;  /* SysInfo before the run; "" as on a freshly restored iPod */
	unsigned product;     /* of the USB device of Apple's the mount is on; 0: a folder */
	const char *unitSerial;
	bool hashInfo;        /* the HashInfo one sync with iTunes leaves for nanoId */
	const char *extended; /* "classic": a SysInfoExtended naming it, "classic-no-id": without its id */
	bool signedDatabase;  /* the database on it carries hash58 */
	/* what follows */
	int scheme;           /* in the new database's header; -1: refused */
	std::vector<std::string> said; /* in the one line of a refusal */
	const char *keyedBy;  /* the FireWire id of hash58 */
	Shuffle shuffle;
	const char *model;    /* the model SysInfo names afterwards */
};

class IpodModels : public ::testing::TestWithParam<ModelCase> {
protected:
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	void TearDown() override { ipodSysfsRoot = "/sys"; }
};

TEST_P(IpodModels, DatabaseIsSignedForTheModelOrTheRunIsRefusedWithOneLine)
{
	const ModelCase &c = GetParam();
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	std::string device = ipod + "/iPod_Control/Device";
	if (c.signedDatabase)
		signAsAClassic(ipod);
	writeFile(device + "/SysInfo", c.sysinfo);
	if (c.hashInfo) {
		std::string id;
		for (size_t i = 0; i < 40; i += 2)
			id.push_back((char)strtoul(std::string(nanoId + i, 2).c_str(), nullptr, 16));
		writeFile(device + "/HashInfo", "HASHv0" + id + hashInfoRandom + std::string(16, '\x33'));
	}
	if (c.extended)
		writeFile(device + "/SysInfoExtended",
			  extendedSysInfo("8K1234ABYMV",
					  strcmp(c.extended, "classic") == 0 ? otherFirewireId : nullptr, 3));
	FakeSysfs sysfs(scratch.path("sys"));
	if (c.product)
		sysfs.usbDisk(ipod, "05ac", c.product, firewireId,
			      c.unitSerial ? unitSerialPage(c.unitSerial) : "");
	else
		sysfs.none();
	ipodSysfsRoot = scratch.path("sys");

	std::string song = scratch.path("music/Song.mp3");
	Mp3Tags tags;
	tags.title = "New Song";
	makeMp3(song, 5, tags);
	std::string databaseBefore = readFile(databaseOf(ipod));
	std::string sysinfoBefore = readFile(device + "/SysInfo");
	std::vector<std::string> filesBefore = filesBelow(ipod);

	InProcessRun said = addSong(ipod, song);
	EXPECT_EQ(said.out, "");

	if (c.scheme < 0) {
		ASSERT_EQ(std::count(said.err.begin(), said.err.end(), '\n'), 1) << said.err;
		EXPECT_EQ(said.err.compare(0, 27 + ipod.size(), "mediadrop: the iPod at " + ipod + " is "), 0)
			<< said.err;
		for (const std::string &part : c.said)
			EXPECT_NE(said.err.find(part), std::string::npos) << part << " in " << said.err;
		EXPECT_NE(said.err.find("; nothing was copied\n"), std::string::npos) << said.err;
		EXPECT_EQ(readFile(databaseOf(ipod)), databaseBefore);
		EXPECT_EQ(readFile(device + "/SysInfo"), sysinfoBefore);
		/* the lock stays, as after every run */
		std::vector<std::string> files = filesBelow(ipod);
		files.erase(std::remove(files.begin(), files.end(),
					ipod + "/iPod_Control/iTunes/mediadrop-lock"),
			    files.end());
		EXPECT_EQ(files, filesBefore);
		return;
	}

	EXPECT_EQ(said.err, "");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(ipod, &state, &error)) << error;
	ASSERT_EQ(state.tracks.size(), 1u);
	EXPECT_EQ(state.tracks[0].title, "New Song");
	EXPECT_EQ(readFile(state.tracks[0].file), readFile(song));

	std::string database = readFile(databaseOf(ipod));
	ASSERT_GT(database.size(), 0xA0u);
	EXPECT_EQ(database.compare(0, 4, "mhbd"), 0);
	EXPECT_EQ((unsigned char)database[0x30] | (unsigned char)database[0x31] << 8, c.scheme);
	std::string hash58 = database.substr(0x58, 20), hash72 = database.substr(0x72, 46);
	if (c.scheme == 1) {
		EXPECT_NE(hash58, std::string(20, '\0'));
		/* libgpod signs the same bytes again alike with this id, and otherwise with another id */
		EXPECT_TRUE(signedFor(scratch, database, c.keyedBy) == database)
			<< "not signed for " << c.keyedBy;
		std::string other = signedFor(scratch, database, strcmp(c.keyedBy, firewireId) == 0
									 ? otherFirewireId
									 : firewireId);
		ASSERT_EQ(other.size(), database.size());
		EXPECT_NE(other.substr(0x58, 20), hash58);
		EXPECT_TRUE(other.substr(0, 0x58) + other.substr(0x6C) ==
			    database.substr(0, 0x58) + database.substr(0x6C))
			<< "another id changes more than hash58";
	} else {
		EXPECT_EQ(hash58, std::string(20, '\0'));
	}
	if (c.scheme == 2) {
		/* the signature's form, with the random part of this iPod's HashInfo */
		EXPECT_EQ(hash72.substr(0, 2), std::string("\x01\x00", 2));
		EXPECT_EQ(hash72.substr(2, 12), hashInfoRandom);
		EXPECT_NE(hash72.substr(14), std::string(32, '\0'));
	} else {
		EXPECT_EQ(hash72, std::string(46, '\0'));
	}

	std::string shuffleDatabase = readFile(ipod + "/iPod_Control/iTunes/iTunesSD");
	std::string onIpod = state.tracks[0].file.substr(ipod.size());
	std::string utf16;
	for (char ch : onIpod) {
		utf16.push_back('\0');
		utf16.push_back(ch);
	}
	if (c.shuffle == noShuffleDatabase)
		EXPECT_EQ(shuffleDatabase, "");
	else
		EXPECT_NE(shuffleDatabase.find(c.shuffle == shuffleUtf16 ? utf16 : onIpod),
			  std::string::npos)
			<< onIpod << " is not in iTunesSD";

	std::string sysinfo = readFile(device + "/SysInfo");
	if (c.model)
		EXPECT_NE(sysinfo.find(std::string("ModelNumStr: ") + c.model + "\n"), std::string::npos)
			<< sysinfo;
	else
		EXPECT_EQ(sysinfo.find("ModelNumStr"), std::string::npos) << sysinfo;
	if (c.scheme == 1 && !c.extended) {
		EXPECT_NE(sysinfo.find(std::string("FirewireGuid: 0x") + c.keyedBy + "\n"), std::string::npos)
			<< sysinfo;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Models, IpodModels,
	::testing::Values(
		ModelCase{"Video", "ModelNumStr: MA002\n", 0x1209, nullptr, false, nullptr, false, 0, {},
			  nullptr, noShuffleDatabase, "MA002"},
		ModelCase{"Classic", "ModelNumStr: MB147\n", 0x1261, nullptr, false, nullptr, false, 1, {},
			  firewireId, noShuffleDatabase, "MB147"},
		/* freshly restored: its SysInfo names nothing */
		ModelCase{"ClassicNamedByItsFamily", "", 0x1261, nullptr, false, nullptr, false, 1, {},
			  firewireId, noShuffleDatabase, "MB029"},
		ModelCase{"ClassicNamedByItsUnitSerial", "", 0x1261, "8K1234AB9ZU", false, nullptr, false,
			  1, {}, firewireId, noShuffleDatabase, "MC297"},
		ModelCase{"Nano3rdGeneration", "ModelNumStr: MA978\n", 0x1262, nullptr, false, nullptr,
			  false, 1, {}, firewireId, noShuffleDatabase, "MA978"},
		ModelCase{"Nano5thGenerationWithoutHashInfo",
			  "FirewireGuid: 0x000A2700B2C3D4E5000A2700B2C3D4E500112233\n", 0x1265, nullptr,
			  false, nullptr, false, -1,
			  {"an iPod nano (5th generation)", "(hash72)", "one sync with iTunes",
			   "HashInfo is missing"},
			  nullptr, noShuffleDatabase, nullptr},
		ModelCase{"Nano5thGenerationWithHashInfo",
			  "FirewireGuid: 0x000A2700B2C3D4E5000A2700B2C3D4E500112233\n", 0x1265, nullptr,
			  true, nullptr, false, 2, {}, nullptr, noShuffleDatabase, "MC027"},
		ModelCase{"Nano6thGeneration", "", 0x1266, nullptr, false, nullptr, false, -1,
			  {"an iPod nano (6th generation)", "(hashAB)", "libgpod cannot make"}, nullptr,
			  noShuffleDatabase, nullptr},
		ModelCase{"Nano7thGeneration", "", 0x1267, nullptr, false, nullptr, false, -1,
			  {"an iPod nano (7th generation)", "a model libgpod does not know"}, nullptr,
			  noShuffleDatabase, nullptr},
		ModelCase{"Shuffle2ndGeneration", "", 0x1301, nullptr, false, nullptr, false, 0, {},
			  nullptr, shuffleUtf16, "MA546"},
		ModelCase{"Shuffle3rdGeneration", "", 0x1302, nullptr, false, nullptr, false, 0, {},
			  nullptr, shuffleUtf8, "MC306"},
		/* a folder, as IPOD_MOUNTPOINT may name: written as before */
		ModelCase{"UnknownModel", "", 0, nullptr, false, nullptr, false, 0, {}, nullptr,
			  noShuffleDatabase, nullptr},
		ModelCase{"UnknownModelWhoseDatabaseIsSigned", "", 0, nullptr, false, nullptr, true, -1,
			  {"an iPod whose database carries a checksum (hash58)", "names its model"},
			  nullptr, noShuffleDatabase, nullptr},
		ModelCase{"ClassicWithoutAnyFirewireId", "ModelNumStr: MB147\n", 0, nullptr, false,
			  nullptr, false, -1, {"an iPod classic, model MB147", "(hash58)", "FireWire id"},
			  nullptr, noShuffleDatabase, nullptr},
		/* what SysInfoExtended says stands over what the device shows */
		ModelCase{"ClassicNamedBySysInfoExtended", "", 0x1261, nullptr, false, "classic", false, 1,
			  {}, otherFirewireId, noShuffleDatabase, nullptr},
		ModelCase{"SysInfoExtendedWithoutTheFirewireId", "", 0x1261, nullptr, false,
			  "classic-no-id", false, -1,
			  {"an iPod classic", "(hash58)", "its SysInfoExtended does not give"}, nullptr,
			  noShuffleDatabase, nullptr}),
	[](const ::testing::TestParamInfo<ModelCase> &test) { return std::string(test.param.label); });

/*
 * A database another program wrote meanwhile is parsed again before the
 * write: what the device says is given to libgpod for that one too.
 */
class IpodDeviceAgain : public ::testing::Test {
protected:
	ScratchFolder scratch;
	void TearDown() override { ipodSysfsRoot = "/sys"; }
};

TEST_F(IpodDeviceAgain, DatabaseWrittenMeanwhileIsSignedForTheDeviceToo)
{
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	writeFile(ipod + "/iPod_Control/Device/SysInfo", "");
	FakeSysfs sysfs(scratch.path("sys"));
	sysfs.usbDisk(ipod, "05ac", 0x1261, firewireId, "");
	ipodSysfsRoot = scratch.path("sys");
	makeMp3(scratch.path("Song.mp3"), 6);

	setenv("IPOD_MOUNTPOINT", ipod.c_str(), 1);
	ASSERT_EQ(CoInitialize(nullptr), S_OK);
	IiTunes *app = nullptr;
	ASSERT_EQ(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, IID_IiTunes,
				   reinterpret_cast<void **>(&app)),
		  S_OK);
	BSTR name = SysAllocStringLen(u"Song", 4);
	IITPlaylist *playlist = nullptr;
	ASSERT_EQ(app->CreatePlaylist(name, &playlist), S_OK);
	SysFreeString(name);
	IITUserPlaylist *user = nullptr;
	ASSERT_EQ(playlist->QueryInterface(IID_IITUserPlaylist, reinterpret_cast<void **>(&user)), S_OK);
	std::string song = scratch.path("Song.mp3");
	std::u16string wide(song.begin(), song.end());
	BSTR path = SysAllocStringLen(wide.data(), (UINT)wide.size());
	IITOperationStatus *status = nullptr;
	EXPECT_EQ(user->AddFile(path, &status), S_OK);
	SysFreeString(path);
	if (status)
		status->Release();

	/* the other program knows the model and id for its write only; SysInfo stays empty */
	GError *error = nullptr;
	Itdb_iTunesDB *theirs = itdb_parse(ipod.c_str(), &error);
	ASSERT_NE(theirs, nullptr) << (error ? error->message : "");
	itdb_device_set_sysinfo(theirs->device, "ModelNumStr", "MB147");
	itdb_device_set_sysinfo(theirs->device, "FirewireGuid", firewireId);
	Itdb_Playlist *list = itdb_playlist_new("Theirs", FALSE);
	itdb_playlist_add(theirs, list, -1);
	ASSERT_TRUE(itdb_write_file(theirs, databaseOf(ipod).c_str(), &error))
		<< (error ? error->message : "");
	itdb_free(theirs);
	ASSERT_EQ(readFile(ipod + "/iPod_Control/Device/SysInfo"), "");

	EXPECT_EQ(app->UpdateIPod(), S_OK);
	user->Release();
	playlist->Release();
	app->Release();
	CoUninitialize();
	unsetenv("IPOD_MOUNTPOINT");

	IpodState state;
	std::string parseError;
	ASSERT_TRUE(readIpod(ipod, &state, &parseError)) << parseError;
	ASSERT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.playlists[0].name, "Theirs");
	EXPECT_EQ(state.tracks.size(), 1u);
	std::string database = readFile(databaseOf(ipod));
	ASSERT_GT(database.size(), 0x6Cu);
	EXPECT_EQ(database[0x30], 1);
	EXPECT_TRUE(signedFor(scratch, database, firewireId) == database)
		<< "not signed for " << firewireId;
}

/*
 * A nano of the 5th generation that names itself but has no HashInfo:
 * libgpod, reading the database, tries to take what HashInfo would hold
 * from the database's own signature, and prints on standard error that it
 * cannot. That comes out as the server's line, before its refusal.
 */
TEST(IpodLibgpodOutput, WhatLibgpodPrintsWhileReadingIsSaidAsTheServersOwnLine)
{
	ScratchFolder scratch;
	std::string ipod = scratch.path("ipod");
	mkdir(ipod.c_str(), 0755);
	makeIpod(ipod);
	writeFile(ipod + "/iPod_Control/Device/SysInfo",
		  std::string("ModelNumStr: MC027\nFirewireGuid: 0x") + nanoId + "\n");
	FakeSysfs sysfs(scratch.path("sys"));
	sysfs.none();
	ipodSysfsRoot = scratch.path("sys");
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 5);

	InProcessRun said = addSong(ipod, song);
	ipodSysfsRoot = "/sys";
	EXPECT_EQ(said.out, "");
	for (const std::string &line : lines(said.err))
		EXPECT_EQ(line.compare(0, 11, "mediadrop: "), 0) << said.err;
	EXPECT_NE(said.err.find("mediadrop: libgpod reports: Invalid signature prefix!\n"),
		  std::string::npos)
		<< said.err;
	EXPECT_NE(said.err.find("HashInfo is missing"), std::string::npos) << said.err;
}

/*
 * Without IPOD_MOUNTPOINT the mount table decides: a table of our own,
 * never the machine's, with no iPod, then one (listed twice, as a folder
 * mounted twice is), then two.
 */
class IpodDiscovery : public ::testing::Test {
protected:
	ScratchFolder scratch;
	void TearDown() override { ipodMountTable = "/proc/self/mounts"; }
	void mountTable(const std::vector<std::string> &mounted)
	{
		std::string table = "proc /proc proc rw,nosuid 0 0\n";
		for (const std::string &dir : mounted)
			table += "tmpfs " + dir + " tmpfs rw,relatime 0 0\n";
		writeFile(scratch.path("mounts"), table);
		ipodMountTable = scratch.path("mounts");
	}
};

TEST_F(IpodDiscovery, MountTableGivesNoneOneOrSeveralIpods)
{
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 12);
	std::string first = scratch.path("first"), second = scratch.path("second");
	mkdir(first.c_str(), 0755);
	mkdir(second.c_str(), 0755);

	/* none: the add waits for the next iPod */
	mountTable({first, second});
	InProcessRun none = addInProcess("", song, u"Song");
	EXPECT_EQ(none.out, "");
	EXPECT_EQ(none.err, "");
	EXPECT_EQ(none.summary.find("mediadrop: summary: no iPod connected: 1 file waits for the next "
				    "iPod in the playlist \"Song\""),
		  0u)
		<< none.summary;

	/* one, which takes the add that waited, before its own */
	makeIpod(first);
	mountTable({first, scratch.path("music"), first});
	InProcessRun one = addInProcess("", song, u"Song");
	EXPECT_EQ(one.out, "");
	EXPECT_EQ(one.err, "");
	IpodState state;
	std::string error;
	ASSERT_TRUE(readIpod(first, &state, &error)) << error;
	EXPECT_EQ(state.playlists.size(), 2u);
	EXPECT_EQ(state.tracks.size(), 1u);

	makeIpod(second);
	mountTable({first, second});
	InProcessRun several = addInProcess("", song, u"Song");
	EXPECT_EQ(several.out, "");
	EXPECT_NE(several.err.find("IPOD_MOUNTPOINT"), std::string::npos) << several.err;
	EXPECT_NE(several.err.find(first + "\n"), std::string::npos) << several.err;
	EXPECT_NE(several.err.find(second + "\n"), std::string::npos) << several.err;
	ASSERT_TRUE(readIpod(second, &state, &error)) << error;
	EXPECT_EQ(state.playlists.size(), 0u);
}

/* A mount table that cannot be read is said, with the way round it. */
TEST_F(IpodDiscovery, UnreadableMountTableIsSaid)
{
	std::string song = scratch.path("music/Song.mp3");
	makeMp3(song, 13);
	ipodMountTable = scratch.path("no-such-table");
	InProcessRun run = addInProcess("", song, u"Song");
	std::vector<std::string> said = lines(run.err);
	ASSERT_EQ(said.size(), 1u) << run.err;
	EXPECT_NE(said[0].find("cannot read the mount table " + scratch.path("no-such-table")),
		  std::string::npos)
		<< said[0];
	EXPECT_NE(said[0].find("IPOD_MOUNTPOINT"), std::string::npos) << said[0];
}
