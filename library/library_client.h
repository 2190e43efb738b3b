/*
 * The media library client: COM set-up and tear-down, COM strings, and the
 * calls that create the playlist, add the target and update the iPod.
 */
#ifndef MEDIADROP_LIBRARY_CLIENT_H
#define MEDIADROP_LIBRARY_CLIENT_H

#include "library/itunes_interfaces.h"

/*
 * Sets up COM and creates the application object. Gives false, after the
 * message box, when COM could not be set up; then nothing is to be released.
 * Otherwise *app is the application object, or null when it could not be
 * created, and the run must end through disconnectFromLibrary.
 */
bool connectToLibrary(IiTunes **app);

/*
 * A new COM string of an ANSI text (comStringFromAnsi); an empty text, and
 * one the conversion cannot measure, give an empty string.
 */
BSTR ansiToBstr(const char *text);

/*
 * Creates the playlist, adds the target path to it, asks for the iPod
 * update and releases what it obtained. Results are not examined; a missing
 * object is never called.
 */
void importIntoLibrary(IiTunes *app, const char *playlistName, const char *targetPath);

/* Releases the application object, when there is one, and ends COM. */
void disconnectFromLibrary(IiTunes *app);

#endif
