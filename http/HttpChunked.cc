/*
 * The chunked transfer coding decoder: a byte-at-a-time state machine for
 * the framing, with the chunk data handed out in runs straight from the
 * input.
 */
#include "http/HttpChunked.h"

#include <cstring>

#include "http/url.h"

// Decodes a coded body that may be cut at any byte: everything needed to resume sits in the
// decoder, so init must run once per body and the same decoder must go to each later call. The
// decode loop passes framing bytes singly to the step function, which moves the state, while chunk
// data bypasses it and reaches the callback as runs. The end and error states stop the loop and
// have no way out but a new init.
void httpChunkDecoderInit(HttpChunkDecoder *d)
{
    memset(d, 0, sizeof(*d));
    d->state = HTTP_CHUNK_SIZE;
}

/* A byte that may stand in a chunk extension or a trailer field: anything
 * but the control characters other than HTAB. */
static int httpChunkTextByte(unsigned char c)
{
    // The unsigned parameter lets bytes 0x80 to 0xff pass; as negative signed values they would
    // fail the 0x20 test.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

static http_chunk_state_t httpChunkFail(HttpChunkDecoder *d)
{
    d->state = HTTP_CHUNK_ERROR;
    return d->state;
}

/* The next state after one framing byte c (never in DATA, DONE, ERROR). */
static http_chunk_state_t httpChunkStep(HttpChunkDecoder *d, unsigned char c)
{
    switch (d->state) {
    case HTTP_CHUNK_SIZE:
    case HTTP_CHUNK_EXT:
    case HTTP_CHUNK_SIZE_LF:
        // The count takes in the CR and LF and runs on across calls, so a line arriving in small
        // pieces meets the same limit: byte 4096 passes, byte 4097 fails.
        if (++d->line_len > HTTP_CHUNK_LINE_MAX)
            return httpChunkFail(d);
        break;
    case HTTP_CHUNK_TRAILER:
    case HTTP_CHUNK_TRAILER_LF:
        if (++d->trailer_len > HTTP_CHUNK_TRAILER_MAX)
            return httpChunkFail(d);
        break;
    default:
        break;
    }
    switch (d->state) {
    case HTTP_CHUNK_SIZE: {
        const int v = urlHexValue((char)c);
        if (v >= 0) {
            if (++d->digits > HTTP_CHUNK_SIZE_DIGITS_MAX)
                return httpChunkFail(d);
            // For "1a" the size goes 0, 1, 26. The digit limit is tested first, so the largest
            // result is 2^60 - 1 and the signed sum cannot overflow; leading zeros use up digits
            // too.
            d->size = d->size * 16 + v;
            return d->state;
        }
        if (d->digits == 0)
            return httpChunkFail(d);
        if (c == '\r')
            return d->state = HTTP_CHUNK_SIZE_LF;
        if (c == ';' || c == ' ' || c == '\t') {
            d->ext_blank = c != ';';
            return d->state = HTTP_CHUNK_EXT;
        }
        return httpChunkFail(d);
    }
    case HTTP_CHUNK_EXT:
        if (d->ext_blank) {
            /* blanks may come before a ';' only, not end the line */
            if (c == ';')
                d->ext_blank = 0;
            else if (c != ' ' && c != '\t')
                return httpChunkFail(d);
            return d->state;
        }
        if (c == '\r')
            return d->state = HTTP_CHUNK_SIZE_LF;
        if (!httpChunkTextByte(c))
            return httpChunkFail(d);
        return d->state;
    case HTTP_CHUNK_SIZE_LF:
        if (c != '\n')
            return httpChunkFail(d);
        d->line_len = 0;
        d->digits = 0;
        if (d->size == 0) {
            d->trailer_len = 0;
            d->trailer_line = 0;
            return d->state = HTTP_CHUNK_TRAILER;
        }
        return d->state = HTTP_CHUNK_DATA;
    case HTTP_CHUNK_DATA_CR:
        if (c != '\r')
            return httpChunkFail(d);
        return d->state = HTTP_CHUNK_DATA_LF;
    case HTTP_CHUNK_DATA_LF:
        if (c != '\n')
            return httpChunkFail(d);
        d->size = 0;
        return d->state = HTTP_CHUNK_SIZE;
    case HTTP_CHUNK_TRAILER:
        if (c == '\r')
            return d->state = HTTP_CHUNK_TRAILER_LF;
        if (!httpChunkTextByte(c))
            return httpChunkFail(d);
        d->trailer_line++;
        return d->state;
    case HTTP_CHUNK_TRAILER_LF:
        if (c != '\n')
            return httpChunkFail(d);
        // A CR LF with no bytes before it ends the body, while "X: 1" has counted 4 and leads to
        // another trailer line.
        if (d->trailer_line == 0)
            return d->state = HTTP_CHUNK_DONE;
        d->trailer_line = 0;
        return d->state = HTTP_CHUNK_TRAILER;
    default:
        return httpChunkFail(d);
    }
}

http_chunk_result_t httpChunkDecode(HttpChunkDecoder *d, const char *in, size_t len, size_t *used,
                                    HttpChunkDataCallback *out, void *data)
{
    size_t i = 0;
    while (i < len && d->state != HTTP_CHUNK_DONE && d->state != HTTP_CHUNK_ERROR) {
        if (d->state == HTTP_CHUNK_DATA) {
            size_t n = len - i;
            // With 5 bytes due and 3 in hand, 3 are handed out and the state stays DATA with 2
            // left for the next call.
            if ((int64_t)n > d->size)
                n = (size_t)d->size;
            out(data, in + i, n);
            i += n;
            d->size -= (int64_t)n;
            if (d->size == 0)
                d->state = HTTP_CHUNK_DATA_CR;
            continue;
        }
        httpChunkStep(d, (unsigned char)in[i]);
        i++;
    }
    switch (d->state) {
    case HTTP_CHUNK_DONE:
        *used = i;
        return HTTP_CHUNK_END;
    case HTTP_CHUNK_ERROR:
        *used = 0;
        // Data may already have gone to the callback before the bad byte was met, even in this
        // call, although the used count is 0.
        return HTTP_CHUNK_MALFORMED;
    default:
        *used = i;
        return HTTP_CHUNK_MORE;
    }
}
