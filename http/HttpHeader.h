/*
 * HTTP header container: the table of known fields, the list of fields of
 * one message with its presence mask and packed size, parsing a header block,
 * packing, adding, finding, deleting and merging fields, the typed accessors
 * (integers, dates, texts, tags, Cache-Control, Range, credentials, joined
 * lists), and the statistics behind the "http_headers" page. Requests,
 * replies and HTCP replies each own one HttpHeader.
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "config/HttpHeaderMask.h"
#include "http/ETag.h"
#include "lib/Array.h"
#include "runtime/StatHist.h"
#include "runtime/String.h"

struct HttpHdrCc;
struct HttpHdrContRange;
struct HttpHdrRange;
struct HttpHdrRangeSpec;
struct Packer;

/* Ids of the known fields, alphabetical except Request-Range before Referer. */
enum HttpHeaderFieldId {
    HDR_ACCEPT = 0,
    HDR_ACCEPT_CHARSET,
    HDR_ACCEPT_ENCODING,
    HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES,
    HDR_AGE,
    HDR_ALLOW,
    HDR_AUTHORIZATION,
    HDR_CACHE_CONTROL,
    HDR_CONNECTION,
    HDR_CONTENT_BASE,
    HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH,
    HDR_CONTENT_LOCATION,
    HDR_CONTENT_MD5,
    HDR_CONTENT_RANGE,
    HDR_CONTENT_TYPE,
    HDR_DATE,
    HDR_ETAG,
    HDR_EXPIRES,
    HDR_FROM,
    HDR_HOST,
    HDR_IF_MATCH,
    HDR_IF_MODIFIED_SINCE,
    HDR_IF_NONE_MATCH,
    HDR_IF_RANGE,
    HDR_LAST_MODIFIED,
    HDR_LINK,
    HDR_LOCATION,
    HDR_MAX_FORWARDS,
    HDR_MIME_VERSION,
    HDR_PRAGMA,
    HDR_PROXY_AUTHENTICATE,
    HDR_PROXY_AUTHORIZATION,
    HDR_PROXY_CONNECTION,
    HDR_PUBLIC,
    HDR_RANGE,
    HDR_REQUEST_RANGE,
    HDR_REFERER,
    HDR_RETRY_AFTER,
    HDR_SERVER,
    HDR_SET_COOKIE,
    HDR_TITLE,
    HDR_UPGRADE,
    HDR_USER_AGENT,
    HDR_VARY,
    HDR_VIA,
    HDR_WARNING,
    HDR_WWW_AUTHENTICATE,
    HDR_X_CACHE,
    HDR_X_CACHE_LOOKUP,
    HDR_X_FORWARDED_FOR,
    HDR_X_REQUEST_URI,
    HDR_X_BRELK_ERROR,
    HDR_OTHER,   /* 55: every field outside the table */
    HDR_ENUM_END /* 56: number of ids */
};

/* Value types of the fields; numbered on from HDR_ENUM_END. */
enum HttpHeaderFieldType {
    ftInvalid = HDR_ENUM_END,
    ftInt,
    ftStr,
    ftDate_1123,
    ftETag,
    ftCc,
    ftContRange,
    ftRange,
    ftDate_1123_or_ETag
};

/* The kind of message a header belongs to; selects its statistics record. */
enum HttpHeaderOwner { hoNone = 0, hoHtcpReply = 1, hoRequest = 2, hoReply = 3 };
#define HttpHeaderStatCount (hoReply + 1)

/* One constant row of a field table. */
struct HttpHeaderFieldAttrs {
    const char *name;
    int id;
    HttpHeaderFieldType type;
};

struct HttpHeaderFieldStat {
    int aliveCount; /* entries of this id that exist now */
    int seenCount;  /* entries of this id created by parsing */
    int parsCount;  /* typed reads of the value */
    int errCount;   /* typed reads that failed */
    int repCount;   /* entries added to a header that already held the id */
};

/* Run-time information of one field, indexed by id. */
struct HttpHeaderFieldInfo {
    int id;
    String name;
    HttpHeaderFieldType type;
    HttpHeaderFieldStat stat;
};

/* One field; from the "HttpHeaderEntry" pool. For a known id the name is the
 * shared table name; for HDR_OTHER the entry's own copy. */
struct HttpHeaderEntry {
    HttpHeaderFieldId id; /* -1 once destroyed */
    String name;
    String value;
};

struct HttpHeader {
    Array entries;       /* HttpHeaderEntry *, arrival order; deleted slots are NULL */
    HttpHeaderMask mask; /* ids present */
    HttpHeaderOwner owner;
    int len; /* packed size: sum of name + value + 4 over present fields */
};

/* Iterator positions start here. */
typedef int HttpHeaderPos;
#define HttpHeaderInitPos (-1)

/* A field that holds a date or an entity tag (If-Range). */
struct TimeOrTag {
    ETag tag;
    time_t time; /* -1 when the value was a tag */
    int valid;   /* a tag or a date was read */
};

/* Per-owner statistics, read by the "http_headers" page. */
struct HttpHeaderStat {
    const char *label;
    HttpHeaderMask *owner_mask; /* fields expected for this kind, or NULL */
    StatHist hdrUCountDistr;    /* slots of destroyed headers, 0..32 */
    StatHist fieldTypeDistr;    /* ids of destroyed entries */
    StatHist ccTypeDistr;       /* Cache-Control directive ids */
    int parsedCount;
    int ccParsedCount;
    int destroyedCount;
    int busyDestroyedCount;
};


/* The field information, HDR_ENUM_END records, built on first use. */
extern HttpHeaderFieldInfo *Headers;
extern HttpHeaderStat HttpHeaderStats[HttpHeaderStatCount];
extern int HeaderEntryParsedCount;
extern HttpHeaderMask ListHeadersMask;
extern HttpHeaderMask ReplyHeadersMask;
extern HttpHeaderMask RequestHeadersMask;

/* ---- module and field tables ---- */

/* Start-up, once: field table, masks, statistics, Cache-Control module and
 * the "http_headers" page. */
void httpHeaderInitModule(void);

/* A new array of count records built from attrs, indexed by id; every id in
 * 0..count-1 appears at most once and every name is non-empty. Never freed. */
HttpHeaderFieldInfo *httpHeaderBuildFieldsInfo(const HttpHeaderFieldAttrs *attrs, int count);

/* Id of a field name among count records, case ignored, or -1. A negative
 * name_len compares the whole C string. Only whole names match. */
int httpHeaderIdByName(const char *name, int name_len, const HttpHeaderFieldInfo *info, int count);

/* The same over Headers, building Headers first when needed. */
int httpHeaderIdByNameDef(const char *name, int name_len);

void httpHeaderMaskInit(HttpHeaderMask *mask, int value);
/* Sets the bit of each listed id; REQUIRES count < 64 and no id already set. */
void httpHeaderCalcMask(HttpHeaderMask *mask, const int *enums, int count);

/* ---- headers ----
 * Everything from here on REQUIRES httpHeaderInitModule to have run (at
 * start-up); only the name lookups above build the field table themselves.
 * Every operation on a header REQUIRES it initialised (owner hoHtcpReply,
 * hoRequest or hoReply): reading, changing or packing one that is not
 * fails an assertion. */

/* REQUIRES: owner is hoHtcpReply, hoRequest or hoReply. */
void httpHeaderInit(HttpHeader *hdr, HttpHeaderOwner owner);
/* Counts the header into its statistics and destroys every entry; the
 * record must be initialised again before reuse. */
void httpHeaderClean(HttpHeader *hdr);
/* Clean, then init with the same owner. */
void httpHeaderReset(HttpHeader *hdr);
/* httpHeaderClean without counting the header in the statistics: for a
 * header that was counted when it was first cleaned. Only aliveCount
 * follows the entries destroyed. */
void httpHeaderCleanUncounted(HttpHeader *hdr);

/*
 * Appends the fields of the block [header_start, header_end). Every line must
 * end (CR LF, LF or CR) before header_end; lines without a name or a ":" and
 * lines with a name or value longer than STRING_MAX_LEN are skipped. When a
 * line has no end within the block, or holds a NUL, the header is reset
 * (fields it held before the call included) and 0 is returned; else 1.
 * Nothing outside the block is read.
 * A header of a reply (or HTCP reply) is read as a client reads it: a CR
 * ends a line only before an LF or at header_end, and is a blank elsewhere;
 * a line that starts with a blank or a tab continues the value of the field
 * before it, the fold taken as one blank (dropped when no field comes
 * before it); blanks between a name and its colon are not part of the name.
 */
int httpHeaderParse(HttpHeader *hdr, const char *header_start, const char *header_end);
/* httpHeaderParse of a block that was parsed and counted before (the
 * stored header of a cached object, parsed again): nothing goes into the
 * statistics but aliveCount of the entries made; a failure cleans the
 * header uncounted. */
int httpHeaderParseUncounted(HttpHeader *hdr, const char *header_start, const char *header_end);

/* Writes "Name: value\r\n" for every present field, in order. */
void httpHeaderPackInto(const HttpHeader *hdr, Packer *p);

/* Moves every field of src into dest, which must hold none, and leaves src
 * empty with its owner; with counted, src goes into its statistics first,
 * as a clean would count it. REQUIRES: both initialised with one owner. */
void httpHeaderMove(HttpHeader *dest, HttpHeader *src, int counted);

/* Counts the repeated fields of hdr (an id seen before in it) in their
 * repCount, as appending its fields to an empty header counts them. */
void httpHeaderCountRepeats(const HttpHeader *hdr);

/* Adds a copy of every field of src to dest. REQUIRES: src != dest. */
void httpHeaderAppend(HttpHeader *dest, const HttpHeader *src);
/* For each field of fresh whose id is not in denied_mask (may be NULL):
 * deletes old's fields of that name, then adds a copy. REQUIRES old != fresh. */
void httpHeaderUpdate(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *denied_mask);

/* Nonzero when a field of the id is present. REQUIRES: id != HDR_OTHER. */
int httpHeaderHas(const HttpHeader *hdr, HttpHeaderFieldId id);

/* ---- entries ---- */

/* Next present entry after *pos (start at HttpHeaderInitPos), or NULL. Do
 * not call again with a position for which NULL was returned. */
HttpHeaderEntry *httpHeaderGetEntry(const HttpHeader *hdr, HttpHeaderPos *pos);
/* First entry of a non-list id, or NULL. */
HttpHeaderEntry *httpHeaderFindEntry(const HttpHeader *hdr, HttpHeaderFieldId id);
/* Appends e; the header owns it from then on. */
void httpHeaderAddEntry(HttpHeader *hdr, HttpHeaderEntry *e);
/* Destroys the entry at a position the iterator just returned; the mask is
 * left as it is (the caller keeps it right). */
void httpHeaderDelAt(HttpHeader *hdr, HttpHeaderPos pos);
/* Deletes every field of the id; returns how many. */
int httpHeaderDelById(HttpHeader *hdr, HttpHeaderFieldId id);
/* Deletes every field whose name equals name, case ignored; returns how many. */
int httpHeaderDelByName(HttpHeader *hdr, const char *name);

/* 1 when [name, name + len) is a field name that is a token (RFC 7230):
 * one or more letters, digits and !#$%&'*+-.^_`|~. */
int httpHeaderNameIsToken(const char *name, size_t len);
/* The first field of hdr whose name is not a token, or NULL. A name with a
 * control byte, a byte above 127 or a separator in it is read as another
 * field, or as none, by servers that trim or drop such bytes. */
const HttpHeaderEntry *httpHeaderFindBadName(const HttpHeader *hdr);

/* A new entry; name is used only for HDR_OTHER. REQUIRES: name and value
 * no longer than STRING_MAX_LEN. */
HttpHeaderEntry *httpHeaderEntryCreate(HttpHeaderFieldId id, const char *name, const char *value);
/* Parses one field line [field_start, field_end), or NULL. */
HttpHeaderEntry *httpHeaderEntryParseCreate(const char *field_start, const char *field_end);
HttpHeaderEntry *httpHeaderEntryClone(const HttpHeaderEntry *e);
void httpHeaderEntryDestroy(HttpHeaderEntry *e);
void httpHeaderEntryPackInto(const HttpHeaderEntry *e, Packer *p);

/* At most 511 characters of str (up to end, or its NUL when end is NULL) in
 * a static buffer; for debug lines only. */
const char *getStringPrefix(const char *str, const char *end);

/*
 * A copy of a header text (field lines, or a request with its request line)
 * in which the values of Authorization, Proxy-Authorization and Cookie
 * fields read "XXXXXXXXXX": the form in which header text is logged. The
 * caller frees it with xfree. NULL gives "".
 */
char *httpHeaderMaskSecrets(const char *text);

/* ---- typed reads ---- */
/* Single-value readers take the first field of a non-list id and assert the
 * field's type. Texts and tags point into the header. */

/* ftInt: -1 when absent; the number, or 0 when it does not parse. */
int httpHeaderGetInt(const HttpHeader *hdr, HttpHeaderFieldId id);
/* ftInt read as an object size: -1 when absent; the size, or 0 when it does
 * not parse (a negative or overflowing value does not parse). */
int64_t httpHeaderGetSize(const HttpHeader *hdr, HttpHeaderFieldId id);
/* The body length that the Content-Length fields give, by the strict
 * framing rules: -1 when there is none; -2 when a value is not a plain
 * decimal number (blanks around it allowed), overflows, or differs from
 * another field's; else the length. */
int64_t httpHeaderGetContentLength(const HttpHeader *hdr);
/* ftDate_1123: -1 when absent or not a date. */
time_t httpHeaderGetTime(const HttpHeader *hdr, HttpHeaderFieldId id);
/* ftStr: the value text or NULL. */
const char *httpHeaderGetStr(const HttpHeader *hdr, HttpHeaderFieldId id);
/* ftStr: credentials of the scheme, base64-decoded into a static buffer
 * valid until the next decoding; NULL when absent or of another scheme. */
const char *httpHeaderGetAuth(const HttpHeader *hdr, HttpHeaderFieldId id, const char *auth_scheme);
/* List fields: every value joined with ", " into a new String the caller
 * cleans; the null String when absent, or when the joined text would be
 * longer than STRING_MAX_LEN (counted as a failed read). */
String httpHeaderGetList(const HttpHeader *hdr, HttpHeaderFieldId id);
/* New records the caller destroys, or NULL. */
HttpHdrCc *httpHeaderGetCc(const HttpHeader *hdr);
HttpHdrRange *httpHeaderGetRange(const HttpHeader *hdr);
HttpHdrContRange *httpHeaderGetContRange(const HttpHeader *hdr);
/* ftETag: the tag (NULL text when absent or invalid; weak -1 when absent). */
ETag httpHeaderGetETag(const HttpHeader *hdr, HttpHeaderFieldId id);
/* ftDate_1123_or_ETag: a tag, or a date, or nothing valid. */
TimeOrTag httpHeaderGetTimeOrTag(const HttpHeader *hdr, HttpHeaderFieldId id);

/* ---- typed writes (each adds a field at the end) ---- */

/* REQUIRES: number >= 0. */
void httpHeaderPutInt(HttpHeader *hdr, HttpHeaderFieldId id, int number);
/* ftInt written from an object size. REQUIRES: number >= 0. */
void httpHeaderPutSize(HttpHeader *hdr, HttpHeaderFieldId id, int64_t number);
/* REQUIRES: htime >= 0. */
void httpHeaderPutTime(HttpHeader *hdr, HttpHeaderFieldId id, time_t htime);
/* REQUIRES: str, at most STRING_MAX_LEN characters. */
void httpHeaderPutStr(HttpHeader *hdr, HttpHeaderFieldId id, const char *str);
void httpHeaderPutStrf(HttpHeader *hdr, HttpHeaderFieldId id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void httpHeaderPutStrvf(HttpHeader *hdr, HttpHeaderFieldId id, const char *fmt, va_list vargs);
/* WWW-Authenticate: "scheme realm=\"realm\"". */
void httpHeaderPutAuth(HttpHeader *hdr, const char *auth_scheme, const char *realm);
/* Replace every Cache-Control / Content-Range field by one packed value. */
void httpHeaderPutCc(HttpHeader *hdr, const HttpHdrCc *cc);
void httpHeaderPutContRange(HttpHeader *hdr, const HttpHdrContRange *cr);
/* Content-Range from a spec and the entity length. REQUIRES: ent_len >= 0. */
void httpHeaderAddContRange(HttpHeader *hdr, const HttpHdrRangeSpec *spec, int64_t ent_len);
/* An HDR_OTHER field, even for a known name. */
void httpHeaderPutExt(HttpHeader *hdr, const char *name, const char *value);

/* Counts one typed read of a field; a set error flag counts a failure. */
void httpHeaderNoteParsedEntry(HttpHeaderFieldId id, const String *value, int error);

/* 1 when the message's connection fields name the directive: the whole first
 * Proxy-Connection value when there is one, else the Connection list. */
int httpHeaderHasConnectionDirective(const HttpHeader *hdr, const char *directive);

/* ---- statistics page ---- */

/* The "http_headers" page. REQUIRES: e. */
void httpHeaderStoreReport(Packer *p);
void httpHeaderFieldTypeDumper(Packer *p, int idx, double val, double size, int count);
void httpHdrCcStatDumper(Packer *p, int idx, double val, double size, int count);
void httpHeaderFieldCountDumper(Packer *p, int idx, double val, double size, int count);
