/*
 * Conversion: what an iPod cannot play made into what it can, with
 * FFmpeg's libraries, each conversion on the calling thread alone. Calls
 * no libgpod: for any thread.
 */
#ifndef MEDIADROP_IPOD_CONVERT_H
#define MEDIADROP_IPOD_CONVERT_H

#include "ipod/ipod_formats.h"
#include "ipod/ipod_system.h"

#include <stdint.h>

#include <string>

/* A conversion: a temporary file on this machine with no name, open from its start. */
struct IpodConverted {
	IpodSource file;
	IpodConversion conversion = ipodConvertNone;
	int32_t lengthMs = 0, bitrate = 0, sampleRate = 0; /* the result's; kbit/s */
};
/*
 * Converts the file open as fd, named path, of size bytes, into what an
 * iPod plays, when its format (ipod_formats.h) and its audio need it
 * (converted->conversion none: it needs none); false with *whyNot (one
 * line) when FFmpeg cannot read it as audio of its type or it cannot be
 * converted, leaving nothing anywhere.
 */
bool ipodConvert(int fd, const char *path, uint64_t size, IpodConverted *converted,
		 std::string *whyNot);

#endif
