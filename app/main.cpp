/*
 * mediadrop pathToFolderOrFiles
 *
 * Hands a file, a folder, or the newest entry of a folder (a folder followed by a separator and "*") to the
 * media library in a new playlist named after it, then asks for the iPod to
 * be brought up to date. Exits with status 0 on every path.
 */
#include "library/library_client.h"
#include "target/target_resolution.h"

#include <stdio.h>
#include <string.h>

/* Flushed at once, so the wait message shows while the library works. */
static void printMessage(const char *message)
{
	fputs(message, stdout);
	fflush(stdout);
}

static void printSearchFailure(DWORD error)
{
	printf("Invalid File Handle. GetLastError reports %d\n", (int)error);
	fflush(stdout);
}

int main(int argc, char **argv)
{
	static char targetPath[targetPathSize];

	if (argc < 2) {
		printMessage("Usage: mediadrop pathToFolderOrFiles");
		return 0;
	}

	IiTunes *app;
	if (!connectToLibrary(&app))
		return 0;

	size_t argumentLength = strlen(argv[1]);
	if (argumentLength >= targetPathSize) {
		disconnectFromLibrary(app);
		return 0;
	}
	memcpy(targetPath, argv[1], argumentLength + 1);

	NewestEntry newest;
	if (!findNewestEntry(targetPath, &newest)) {
		printSearchFailure(GetLastError());
		disconnectFromLibrary(app);
		return 0;
	}

	const char *playlistName;
	switch (resolveTarget(targetPath, argumentLength, &newest, &playlistName)) {
	case targetResolved:
		break;
	case targetNoEntry:
		/* what the platform reports for a pattern that matches nothing */
		printSearchFailure(ERROR_FILE_NOT_FOUND);
		disconnectFromLibrary(app);
		return 0;
	case targetTooLong:
		disconnectFromLibrary(app);
		return 0;
	}

	printMessage("Please wait while the media is added to your iPod...");
	importIntoLibrary(app, playlistName, targetPath);
	disconnectFromLibrary(app);
	return 0;
}
