/*
 * URL escaping by RFC 1738: the unsafe characters, control characters and
 * bytes above 0x7F become "%xx".
 */
#pragma once

#include <cstddef>

/* text with the unsafe characters escaped. Static buffer (grown on demand),
 * overwritten by the next call. */
const char *rfc1738Escape(const char *text);

/* Decodes "%xx" escapes (and "%%") of text in place and returns the
 * decoded length, which exceeds strlen(text) when a "%00" decoded to a NUL
 * byte. */
size_t rfc1738Unescape(char *text);
