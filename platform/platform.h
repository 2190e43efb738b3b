/*
 * The one header through which the tool reaches its platform.
 *
 * On Windows it brings in the real Win32 and COM headers. Elsewhere it
 * declares the same names and types, implemented by the POSIX layer in
 * platform/posix_*.cpp. This is the only place that asks which platform
 * it is built for.
 */
#ifndef MEDIADROP_PLATFORM_H
#define MEDIADROP_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#else
#include "posix_win32.h"
#endif

/*
 * Ours, over the names above, on every platform (com_string.cpp): a new COM
 * string of a zero-terminated text in the ANSI code page, for the caller to
 * free with SysFreeString; an empty text gives an empty string. Null when
 * the string cannot be allocated, or when the conversion cannot measure the
 * text: then *unmeasured, where given, is set.
 */
BSTR comStringFromAnsi(const char *text, bool *unmeasured);

#endif
