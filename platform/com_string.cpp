/*
 * COM strings of 8-bit texts, built over the platform's own calls and so
 * the same on every platform: the tool's strings and a server's answers are
 * one conversion.
 */
#include "platform.h"

#include <string.h>

BSTR comStringFromAnsi(const char *text, bool *unmeasured)
{
	if (unmeasured)
		*unmeasured = false;
	int length = (int)strlen(text);
	if (length == 0)
		return SysAllocStringLen(nullptr, 0);
	int units = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
	if (units <= 0) {
		if (unmeasured)
			*unmeasured = true;
		return nullptr;
	}
	BSTR str = SysAllocStringLen(nullptr, (UINT)units);
	if (str)
		MultiByteToWideChar(CP_ACP, 0, text, length, str, units);
	return str;
}
