/*
 * MessageBoxA for a console without windows: caption and text on standard
 * error, one line, answered as if OK had been pressed.
 */
#include "platform.h"

#include <stdio.h>

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
	fprintf(stderr, "%s: %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
	fflush(stderr);
	return IDOK;
}
