/* Texts: COM strings to bytes and to valid UTF-8; a file name's extension. */
#ifndef MEDIADROP_IPOD_TEXT_H
#define MEDIADROP_IPOD_TEXT_H

#include "platform/platform.h"

#include <stdint.h>

#include <string>
#include <string_view>

/* The bytes the tool started from: lone surrogates U+DC80+byte become the byte. */
std::string ipodBytesFromBstr(BSTR text);
/* Valid UTF-8 for the database: every lone surrogate becomes U+FFFD. */
std::string ipodUtf8FromBstr(BSTR text);
/* A g_malloc'd valid UTF-8 copy of any bytes, for libgpod's string fields. */
char *ipodValidUtf8(const char *bytes);
/* What follows the last dot of a path's last component, or null: ".mp3" and "a" have none. */
const char *ipodExtensionOf(const char *name);

/* Numbers in the files of ours a user can edit: the whole text, or false. */
/* Decimal, without sign or leading zeros beyond one, within 64 bits. */
bool ipodParseDecimal(std::string_view text, uint64_t *value);
/* Exactly 16 lower-case hex digits. */
bool ipodParseHex64(std::string_view text, uint64_t *value);

#endif
