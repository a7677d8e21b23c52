/*
 * URL escaping by RFC 1738: the unsafe characters, control characters and
 * bytes above 0x7F become "%xx".
 */
#pragma once

/* text with the unsafe characters escaped. Static buffer (grown on demand),
 * overwritten by the next call. */
const char *rfc1738Escape(const char *text);

/* Decodes "%xx" escapes (and "%%") of text in place. */
void rfc1738Unescape(char *text);
