/*
 * Text conversion of the POSIX layer. The ANSI code page is UTF-8. Bytes that
 * do not form UTF-8 (file names need not) become the lone surrogates
 * U+DC80..U+DCFF, one per byte, and WideCharToMultiByte turns them back into
 * the same bytes, so every byte string survives the way to a server and back.
 */
#include "platform.h"
#include "posix_utf8.h"

#include <errno.h>
#include <string.h>

// Both conversions loop twice over the input: the first pass only counts output units, the second
// writes them. A buffer that is too small is therefore refused with ERANGE before anything is
// written to it, and a buffer size of 0 returns the count alone. posixDecodeUtf8 decides what
// counts as a character on the way to UTF-16, and textEncodeUtf8 builds the bytes on the way back.
// A failure returns 0 and leaves an errno value for GetLastError.
static const WCHAR textEscapeBase = 0xDC00;
static const WCHAR textReplacement = 0xFFFD;

static bool textCodePageIsUtf8(UINT codePage)
{
	return codePage == CP_ACP || codePage == CP_UTF8;
}

// Reads s[0] before looking at n, so n must be at least 1. For C3 A9 the lead byte gives 3, and (3
// << 6) | 0x29 is U+00E9, length 2. After a result of 0, *cp may hold a partial value.
int posixDecodeUtf8(const unsigned char *s, size_t n, uint32_t *cp)
{
	unsigned char b = s[0];
	int len;
	uint32_t min;
	if (b < 0x80) {
		*cp = b;
		return 1;
	} else if (b >= 0xC2 && b <= 0xDF) {
		len = 2, min = 0x80, *cp = b & 0x1F;
	} else if (b >= 0xE0 && b <= 0xEF) {
		len = 3, min = 0x800, *cp = b & 0x0F;
	} else if (b >= 0xF0 && b <= 0xF4) {
		len = 4, min = 0x10000, *cp = b & 0x07;
	} else {
		return 0;
	}
	if ((size_t)len > n)
		return 0;
	for (int i = 1; i < len; i++) {
		if ((s[i] & 0xC0) != 0x80)
			return 0;
		*cp = (*cp << 6) | (s[i] & 0x3F);
	}
	// E0 80 80 would give 0, below the minimum 0x800 for three bytes. ED B2 80 would give U+DC80,
	// which could not be told from the escape of a single byte 80.
	if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
		return 0;
	return len;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
			       int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar)
{
	if (!textCodePageIsUtf8(CodePage) || dwFlags != 0 || !lpMultiByteStr || cbMultiByte == 0 ||
	    cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
		SetLastError(EINVAL);
		return 0;
	}
	// With -1 the terminating zero is converted and counted too; with an explicit length no
	// terminator is added.
	size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
	const unsigned char *s = reinterpret_cast<const unsigned char *>(lpMultiByteStr);

	/* First count, then write only when everything fits. */
	for (int pass = 0; pass < 2; pass++) {
		size_t units = 0;
		for (size_t i = 0; i < n;) {
			uint32_t cp;
			int len = posixDecodeUtf8(s + i, n - i, &cp);
			if (len == 0) {
				// Bytes below 0x80 always decode, so the sum stays within U+DC80..U+DCFF. Only
				// this one byte is consumed, and decoding resumes at the next.
				if (pass)
					lpWideCharStr[units] = (WCHAR)(textEscapeBase + s[i]);
				units++, i++;
			} else if (cp >= 0x10000) {
				if (pass) {
					// U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten
					// DE00.
					lpWideCharStr[units] = (WCHAR)(0xD800 + ((cp - 0x10000) >> 10));
					lpWideCharStr[units + 1] = (WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF));
				}
				units += 2, i += len;
			} else {
				if (pass)
					lpWideCharStr[units] = (WCHAR)cp;
				units++, i += len;
			}
		}
		if (units > (size_t)INT32_MAX) {
			SetLastError(EOVERFLOW);
			return 0;
		}
		if (cchWideChar == 0 || pass)
			return (int)units;
		if (units > (size_t)cchWideChar) {
			SetLastError(ERANGE);
			return 0;
		}
	}
	return 0;
}

static int textEncodeUtf8(uint32_t cp, unsigned char *out)
{
	if (cp < 0x80) {
		out[0] = (unsigned char)cp;
		return 1;
	}
	if (cp < 0x800) {
		out[0] = (unsigned char)(0xC0 | (cp >> 6));
		out[1] = (unsigned char)(0x80 | (cp & 0x3F));
		return 2;
	}
	if (cp < 0x10000) {
		out[0] = (unsigned char)(0xE0 | (cp >> 12));
		out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
		out[2] = (unsigned char)(0x80 | (cp & 0x3F));
		return 3;
	}
	out[0] = (unsigned char)(0xF0 | (cp >> 18));
	out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
	out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
	out[3] = (unsigned char)(0x80 | (cp & 0x3F));
	return 4;
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
			       int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
			       LPCSTR lpDefaultChar, BOOL *lpUsedDefaultChar)
{
	if (!textCodePageIsUtf8(CodePage) || dwFlags != 0 || !lpWideCharStr || cchWideChar == 0 ||
	    cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr) ||
	    lpDefaultChar || lpUsedDefaultChar) {
		SetLastError(EINVAL);
		return 0;
	}
	size_t n = (size_t)cchWideChar;
	if (cchWideChar == -1)
		for (n = 0; lpWideCharStr[n++];)
			;

	for (int pass = 0; pass < 2; pass++) {
		size_t bytes = 0;
		for (size_t i = 0; i < n; i++) {
			uint32_t cp = lpWideCharStr[i];
			unsigned char out[4];
			int len;
			// Pairs are joined before the escape test below, so a low half such as DC80 behind a
			// high half is not taken for an escaped byte.
			if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
			    lpWideCharStr[i + 1] <= 0xDFFF) {
				cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
				i++;
			}
			if (cp >= 0xDC80 && cp <= 0xDCFF) {
				out[0] = (unsigned char)(cp - textEscapeBase);
				len = 1;
			} else {
				// A surrogate that is neither paired nor an escape becomes U+FFFD, the bytes EF BF
				// BD.
				len = textEncodeUtf8(cp >= 0xD800 && cp <= 0xDFFF ? textReplacement : cp, out);
			}
			if (pass)
				memcpy(lpMultiByteStr + bytes, out, len);
			bytes += len;
		}
		if (bytes > (size_t)INT32_MAX) {
			SetLastError(EOVERFLOW);
			return 0;
		}
		if (cbMultiByte == 0 || pass)
			return (int)bytes;
		if (bytes > (size_t)cbMultiByte) {
			SetLastError(ERANGE);
			return 0;
		}
	}
	return 0;
}
