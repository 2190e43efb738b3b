/*
 * Inside the POSIX layer only: what one UTF-8 character is, for the text
 * conversion and the file search's '?' alike.
 */
#ifndef MEDIADROP_POSIX_UTF8_H
#define MEDIADROP_POSIX_UTF8_H

#include <stddef.h>
#include <stdint.h>

/*
 * Decodes one UTF-8 sequence strictly (no overlong forms, no surrogates,
 * nothing above U+10FFFF). Gives its length, or 0 when the bytes at s do
 * not start a valid sequence within the n bytes left.
 */
int posixDecodeUtf8(const unsigned char *s, size_t n, uint32_t *cp);

#endif
