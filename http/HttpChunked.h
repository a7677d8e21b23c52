/*
 * The decoder of the chunked transfer coding of a message body: it takes
 * the coded bytes in pieces as they arrive and hands out the data of the
 * chunks. It is strict and bounded, since a server that frames badly must
 * not make the proxy store or pass on bytes of its choosing: a chunk size
 * of hex digits that fits in 60 bits, CR LF after the size line and after
 * each chunk's data, and size lines and trailer section of bounded length.
 * Chunk extensions and trailer fields are read and dropped. The HTTP
 * server side uses it for replies with "Transfer-Encoding: chunked".
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The longest size line (size, extensions, CR LF) accepted. */
#define HTTP_CHUNK_LINE_MAX 4096
/* The longest trailer section (its fields and the empty line) accepted. */
#define HTTP_CHUNK_TRAILER_MAX 8192
/* A chunk size of more hex digits would not fit in 60 bits. */
#define HTTP_CHUNK_SIZE_DIGITS_MAX 15

/* Where the decoder is in the coded body (HttpChunkDecoder.state):
 *   SIZE -> EXT      a blank or ';' ends the size digits;
 *   SIZE, EXT -> SIZE_LF   at the CR of the size line;
 *   SIZE_LF -> DATA  (size > 0) or TRAILER (size 0);
 *   DATA -> DATA_CR -> DATA_LF -> SIZE   after the chunk's data;
 *   TRAILER -> TRAILER_LF -> TRAILER (a field) or DONE (the empty line);
 *   any -> ERROR     on a byte the coding does not allow there. */
enum http_chunk_state_t {
    HTTP_CHUNK_SIZE = 0,
    HTTP_CHUNK_EXT,
    HTTP_CHUNK_SIZE_LF,
    HTTP_CHUNK_DATA,
    HTTP_CHUNK_DATA_CR,
    HTTP_CHUNK_DATA_LF,
    HTTP_CHUNK_TRAILER,
    HTTP_CHUNK_TRAILER_LF,
    HTTP_CHUNK_DONE,
    HTTP_CHUNK_ERROR
};

struct HttpChunkDecoder {
    http_chunk_state_t state;
    int64_t size;       /* the size being read (SIZE), or data left (DATA) */
    int digits;         /* digits of the size read so far */
    int ext_blank;      /* EXT: only blanks since the digits, no ';' yet */
    int line_len;       /* bytes of the current size line */
    int trailer_len;    /* bytes of the trailer section */
    int trailer_line;   /* bytes of the current trailer line */
};

/* Receives one run of chunk data (n > 0 bytes at buf, inside the input). */
typedef void HttpChunkDataCallback(void *data, const char *buf, size_t n);

/* What httpChunkDecode found. */
enum http_chunk_result_t {
    HTTP_CHUNK_MORE,      /* all input used; the body goes on */
    HTTP_CHUNK_END,       /* the last chunk and the trailers ended the body */
    HTTP_CHUNK_MALFORMED  /* the coding is broken; nothing more is decoded */
};

void httpChunkDecoderInit(HttpChunkDecoder *d);

/*
 * Decodes len coded bytes at in, calling out(data, ...) for each run of
 * chunk data, in order, before it returns. *used becomes the number of
 * input bytes that belong to the body: all of them for HTTP_CHUNK_MORE,
 * up to the end of the trailers for HTTP_CHUNK_END (what follows is not
 * part of the body). After HTTP_CHUNK_END or HTTP_CHUNK_MALFORMED every
 * later call returns the same result and uses nothing. REQUIRES: d
 * initialised; in may be NULL when len is 0.
 */
http_chunk_result_t httpChunkDecode(HttpChunkDecoder *d, const char *in, size_t len, size_t *used,
                                    HttpChunkDataCallback *out, void *data);
