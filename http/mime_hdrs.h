/*
 * Raw header helpers: working on header text before it is parsed, they find
 * where a header block ends in a byte stream and the value of one field in a
 * block. The request parser, the reply readers, URN resolution and the
 * message model use them.
 */
#pragma once

#include <cstddef>

/*
 * Offset just past the empty line that ends a header block in the first len
 * bytes of mime (a line feed, any carriage returns, a line feed), or 0 when
 * those bytes hold none. Reads nothing beyond len bytes; changes nothing.
 */
size_t mimeHeadersEnd(const char *mime, size_t len);

/*
 * Value of the first line of field name in the header block mime (a
 * terminated text), or NULL. The value lies in a static 1024-byte buffer
 * (at most 1023 characters of the line) valid until the next call.
 */
const char *mime_get_header(const char *mime, const char *name);
/* The same. */
const char *mime_get_header_any(const char *mime, const char *name);
