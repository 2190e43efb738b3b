/* Gapless playback: what an iPod needs to play an mp3 without the gaps its frames add. */
#ifndef MEDIADROP_IPOD_GAPLESS_H
#define MEDIADROP_IPOD_GAPLESS_H

#include <stdint.h>

/* Known, or nothing. */
struct IpodGapless {
	bool known = false;
	uint32_t pregap = 0, postgap = 0; /* samples of silence a decoder gives before, after */
	uint64_t samples = 0;		  /* of music between them */
	uint32_t dataBytes = 0;		  /* from the Xing frame to the eighth frame before the last */
};
/* Reads them from the mp3 open as fd, of size bytes; false, and nothing known, unless all agree. */
bool ipodReadGapless(int fd, uint64_t size, IpodGapless *gapless);

#endif
