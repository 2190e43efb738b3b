/*
 * The device: which mounted iPod to use (IPOD_MOUNTPOINT, else the mount
 * table), which iPod it is (the USB device, SysInfo and SysInfoExtended)
 * and whether libgpod can sign a database it shows. For the committing
 * thread.
 */
#ifndef MEDIADROP_IPOD_DEVICE_H
#define MEDIADROP_IPOD_DEVICE_H

#include <string>

typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

/*
 * Finds the iPod to use; on failure the reason is already on standard
 * error. With none given, finding none (none mounted, or none at
 * IPOD_MOUNTPOINT, which *mountpoint then holds) is said by no one and
 * sets *none, for the add to be kept until there is one.
 */
bool ipodFindMountpoint(std::string *mountpoint, bool *none = nullptr);
/* The mount table read without IPOD_MOUNTPOINT: "/proc/self/mounts"; only tests point it elsewhere. */
extern std::string ipodMountTable;

/*
 * The USB device a mount is on, as the kernel's device tree shows it to
 * anyone. Empty for a mount on no USB device of Apple's.
 */
struct IpodDevice {
	bool apple = false;     /* the mount is on a USB device of Apple's */
	unsigned product = 0;   /* its USB product id: the family */
	std::string firewireId; /* its USB serial, when that is 16 hex digits */
	std::string unitSerial; /* the SCSI unit serial below it, when the kernel shows one */
};
/* Where the device tree is read: "/sys"; only tests point it elsewhere. */
extern std::string ipodSysfsRoot;
void ipodIdentifyDevice(const std::string &mountpoint, IpodDevice *device);

/* The database to be signed for the iPod, and what is known of it. */
struct IpodDeviceCheck {
	Itdb_iTunesDB *itdb;
	std::string mountpoint;
	std::string databaseHeader; /* the first bytes of the database on the iPod, as read */
	const IpodDevice *device;
};
/*
 * After the parse: finds the device, gives libgpod the FireWire id and the
 * model the iPod's files lack, and refuses, said, an iPod whose database
 * libgpod cannot sign as it needs (check.device is not read).
 */
bool ipodDeviceOpen(const IpodDeviceCheck &check, IpodDevice *device);
/* The same for the database about to be written, which may be a new parse. */
bool ipodDeviceBeforeWrite(const IpodDeviceCheck &check);

#endif
