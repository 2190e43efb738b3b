/*
 * Random arguments and entry names through resolveTarget, under ASan and
 * UBSan: the target path is never written past, the playlist name always
 * lies inside it, and the rewrite keeps what it must.
 */
#include "target/target_resolution.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	/* First byte: the entry name's length (0: none taken); then the name, then the argument. */
	size_t nameLength = data[0] % MAX_PATH;
	if (size < 1 + nameLength)
		return 0;
	NewestEntry newest = {};
	newest.taken = nameLength > 0;
	for (size_t i = 0; i < nameLength; i++) {
		char c = (char)data[1 + i];
		/* an entry name is never empty and holds no separator or terminator */
		newest.data.cFileName[i] = (c == '/' || c == '\\' || c == 0) ? '_' : c;
	}
	const char *argument = reinterpret_cast<const char *>(data + 1 + nameLength);
	size_t argumentLength = strnlen(argument, size - 1 - nameLength);
	if (argumentLength == 0 || argumentLength >= targetPathSize)
		return 0;

	/* Exactly the target path's size, so ASan sees any write past it. */
	char *targetPath = static_cast<char *>(malloc(targetPathSize));
	memcpy(targetPath, argument, argumentLength);
	targetPath[argumentLength] = 0;
	const char *playlistName = nullptr;
	TargetResolution r = resolveTarget(targetPath, argumentLength, &newest, &playlistName);

	size_t resultLength = strnlen(targetPath, targetPathSize);
	if (resultLength >= targetPathSize)
		abort();
	bool hasStar = memchr(argument, '*', argumentLength) != nullptr;
	if (r == targetResolved) {
		if (playlistName < targetPath || playlistName > targetPath + resultLength)
			abort();
		if (!hasStar && (resultLength > argumentLength ||
				 memcmp(targetPath, argument, resultLength) != 0))
			abort(); /* without '*' the path only loses trailing separators */
		if (hasStar && strcmp(targetPath + resultLength - strlen(newest.data.cFileName),
				      newest.data.cFileName) != 0)
			abort(); /* a '*' argument ends in the newest entry's name */
	} else if (r == targetNoEntry) {
		if (!hasStar || newest.taken)
			abort();
	} else if (memcmp(targetPath, argument, argumentLength) != 0 || targetPath[argumentLength]) {
		abort(); /* a rewrite that does not fit leaves the path as it was */
	}
	free(targetPath);
	return 0;
}
