/*
 * Texts between COM strings, file names and the database. A path must come
 * back as the very bytes the tool started from, so the platform's reverse
 * conversion is used as it is; a text for the database must be valid UTF-8,
 * since libgpod writes a database it cannot read back when a field is not.
 * A text becomes a COM string as the tool's do, through comStringFromAnsi.
 * A file's type is told by its name's extension.
 */
#include "ipod/ipod_text.h"

#include <glib.h>
#include <string.h>

std::string ipodBytesFromBstr(BSTR text)
{
	int units = (int)SysStringLen(text);
	if (units == 0)
		return std::string();
	int bytes = WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
	if (bytes <= 0)
		return std::string();
	std::string result((size_t)bytes, '\0');
	WideCharToMultiByte(CP_ACP, 0, text, units, &result[0], bytes, nullptr, nullptr);
	return result;
}

std::string ipodUtf8FromBstr(BSTR text)
{
	/* The bytes that were not UTF-8 come back as themselves, then become U+FFFD. */
	std::string bytes = ipodBytesFromBstr(text);
	char *valid = ipodValidUtf8(bytes.c_str());
	std::string result(valid);
	g_free(valid);
	return result;
}

char *ipodValidUtf8(const char *bytes)
{
	return g_utf8_make_valid(bytes, -1);
}

const char *ipodExtensionOf(const char *name)
{
	const char *slash = strrchr(name, '/');
	const char *base = slash ? slash + 1 : name;
	const char *dot = strrchr(base, '.');
	return dot && dot != base ? dot + 1 : nullptr;
}

bool ipodParseDecimal(std::string_view text, uint64_t *value)
{
	if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
		return false;
	uint64_t result = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		uint64_t digit = (uint64_t)(c - '0');
		if (result > (UINT64_MAX - digit) / 10)
			return false;
		result = result * 10 + digit;
	}
	*value = result;
	return true;
}

bool ipodParseHex64(std::string_view text, uint64_t *value)
{
	if (text.size() != 16)
		return false;
	uint64_t result = 0;
	for (char c : text) {
		int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (digit < 0)
			return false;
		result = result << 4 | (uint64_t)digit;
	}
	*value = result;
	return true;
}
