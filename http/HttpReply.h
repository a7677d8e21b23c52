/*
 * HTTP replies: the status line, header and body of one reply with the
 * values taken from its header once (length, dates, expiry, media type,
 * Cache-Control, Content-Range, keep-alive); the incremental parser, packing
 * into memory or a store entry, the builders of standard and redirect
 * replies, and the handling of "304 Not Modified" answers. Every in-memory
 * store object owns one reply.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "http/HttpBody.h"
#include "http/HttpHeader.h"
#include "http/HttpMsg.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"
#include "runtime/MemBuf.h"
#include "runtime/String.h"

struct HttpHdrCc;
struct HttpHdrContRange;

/* From the "HttpReply" pool. */
struct HttpReply {
    int hdr_sz;                     /* status line + header block + empty line; 0 until parsed */
    int64_t content_length;         /* -1 when absent */
    time_t date;                    /* -1 when absent or not a date */
    time_t last_modified;           /* -1 when absent or not a date */
    time_t expires;                 /* from max-age and Expires; -1 when neither */
    String content_type;            /* media type without parameters; null when absent */
    HttpHdrCc *cache_control;       /* owned, or NULL */
    HttpHdrContRange *content_range; /* owned, or NULL */
    short int keep_alive;           /* the connection may stay open after it */
    /* 1 while the header holds none of the fields (httpReplyDropFields):
     * only the values above, the status line and hdr_sz stand for them */
    unsigned char fields_dropped;
    /* 1 once the header was counted in the statistics as cleaned, so that
     * a copy of its fields parsed again is not counted twice */
    unsigned char fields_counted;
    HttpMsgParseState pstate;
    HttpStatusLine sline;
    HttpHeader header; /* owner hoReply */
    HttpBody body;     /* body of a reply built in memory */
};

/* Start-up, once: the mask of fields that a 304 may not change. */
void httpReplyInitModule(void);

/* A new, empty reply; the caller destroys it. */
HttpReply *httpReplyCreate(void);
void httpReplyDestroy(HttpReply *rep);
/* Empties the reply for a new parse. */
void httpReplyReset(HttpReply *rep);
/* Cleans rep, moves every part of new_rep into it and frees the new_rep
 * record. */
void httpReplyAbsorb(HttpReply *rep, HttpReply *new_rep);
/* A new parsed reply with the status line, fields and header size of the
 * parsed src, its values those a parse of the same text gives now (src's,
 * with the expiry of a max-age counted from now); the caller destroys it.
 * REQUIRES: src->pstate == psParsed, its fields held, its values those its
 * fields give. */
HttpReply *httpReplyClone(const HttpReply *src);
/* httpReplyClone that takes the fields of src instead of copying them:
 * src is left as httpReplyDropFields leaves it, counted as that counts it,
 * and the new reply counts as the clone would. REQUIRES: as httpReplyClone. */
HttpReply *httpReplyTakeFields(HttpReply *src);
/* The same reply with its fields parsed (and counted as a parse) from text,
 * a terminated copy of the hdr_sz bytes that src is the parse of: for a src
 * whose fields are dropped. NULL when text does not end its header block
 * where src's ended. REQUIRES: src->pstate == psParsed, its values those
 * its fields gave. */
HttpReply *httpReplyParseStored(const HttpReply *src, const char *text);

/*
 * Resets the reply and parses a status line and a complete header block
 * from the start of str (a terminated text; only its first 4095 characters
 * are looked at). Returns 1 when both parsed (pstate psParsed); else 0: with
 * status HTTP_INVALID_HEADER and an empty reply when the text is malformed,
 * or with whatever was complete when more text is needed.
 */
int httpReplyParse(HttpReply *rep, const char *str);
/* The same with a window of window - 1 characters instead of 4095, for
 * header blocks larger than one 4 KB piece. REQUIRES: window > 0. */
int httpReplyParseWindow(HttpReply *rep, const char *str, size_t window);

/*
 * Frees the header fields of a parsed reply whose text is kept elsewhere (the
 * stored header of a cached object that nobody reads now); the status line,
 * hdr_sz and the values taken from the fields stay, and still answer for
 * them. The first drop counts the header in the statistics as its clean
 * would; later drops and the final clean of fields parsed again do not.
 * Until httpReplyRestoreFields the header is no valid header (owner
 * hoNone): reading, changing or packing it fails an assertion.
 * REQUIRES: rep->pstate == psParsed, fields held.
 */
void httpReplyDropFields(HttpReply *rep);
/*
 * Parses the header fields of a reply whose fields were dropped again from
 * text: a terminated copy of the first hdr_sz bytes the reply was parsed
 * from (status line, header block and empty line). The values taken from
 * the fields stay as the first parse left them (a max-age still counts from
 * then); nothing is counted in the statistics but the entries alive.
 * Returns 1; 0 when the text does not end the header where the first parse
 * did: the header then stays empty. Either way the fields count as held
 * again. REQUIRES: fields dropped.
 */
int httpReplyRestoreFields(HttpReply *rep, const char *text);

/* Where the reply ends in its object: hdr_sz + content_length (so
 * hdr_sz - 1 while the length is unknown), or INT64_MAX when a length
 * announced beyond any offset leaves no room for the sum. */
int64_t httpReplyBodyEnd(const HttpReply *rep);

/* 1 when a reply to a request of the given method has no body whatever its
 * header says: the reply to a HEAD, and every 1xx, 204 and 304 reply. Such
 * a reply is complete at the end of its header. 0 for a reply with no
 * status (nothing parsed) to anything but a HEAD. */
int httpReplyHasNoBody(const HttpReply *rep, method_t method);

/* Where a reply to a request of the given method ends in its object, by its
 * parsed header: the header alone for HEAD and for 1xx, 204 and 304 replies,
 * else httpReplyBodyEnd; -1 when the length is unknown, so that only the
 * server's close tells. REQUIRES: rep parsed, hdr_sz > 0. */
int64_t httpReplyEndFor(const HttpReply *rep, method_t method);

/* Writes the status line, the fields, "\r\n" and the body to p (the store
 * appends it to an entry with httpReplySwapOut, store/store_packer.h).
 * REQUIRES: rep, a bound packer. */
void httpReplyPackInto(const HttpReply *rep, Packer *p);
/* A new MemBuf with the packed reply; the caller cleans it. */
MemBuf httpReplyPack(const HttpReply *rep);
/* A new MemBuf with a "304 Not Modified" answer built from the reply. */
MemBuf httpReplyPack304(const HttpReply *rep);

/* Sets the status line and adds Server, Mime-Version, Date and, when given,
 * Content-Type (ctype not NULL), Content-Length (clen >= 0), Expires
 * (expires >= 0) and Last-Modified (lmt > 0). The record's content_type is
 * the media type of ctype, as a parse of the field would give it. */
void httpReplySetHeaders(HttpReply *reply, float ver, http_status status, const char *reason,
                         const char *ctype, int64_t clen, time_t lmt, time_t expires);
/* Merges a 304 answer's fields into a cached reply and recomputes the
 * cached values; the status line and body stay. */
void httpReplyUpdateOnNotModified(HttpReply *rep, const HttpReply *freshRep);
/* A redirect with Location loc. */
void httpRedirectReply(HttpReply *rep, http_status status, const char *loc);
