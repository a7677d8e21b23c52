/*
 * Base64 (RFC 2045 alphabet) in both directions: credentials of the HTTP
 * authorization headers and of requests sent to other servers.
 */
#pragma once

#include <cstddef>

/* Decoded bytes of text followed by a zero byte, at most 8190 bytes; bytes
 * outside the alphabet are skipped and "=" decodes as a zero byte. Static
 * buffer, overwritten by the next call; none for none. */
const char *base64Decode(const char *text);

/* Base64 text of text's bytes up to its terminator, padded with "=". Input
 * beyond 6141 bytes is cut at a group boundary. Static buffer, overwritten by
 * the next call; none for none. */
const char *base64Encode(const char *text);

/* Decodes the run of alphabet characters after leading blanks and tabs into a
 * new block (with a terminating zero byte) that the caller frees with xfree.
 * With length, *length receives the number of decoded bytes (zero bytes
 * inside the result included). */
char *base64DecodeAlloc(const char *text, size_t *length = nullptr);
