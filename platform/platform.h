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

#endif
