/*
 * The header container: field table, parse, pack, edit, typed access and the
 * statistics page. Requests, replies and HTCP replies own the headers; the
 * configuration reader looks field names up here before start-up ends.
 */
#include "http/HttpHeader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "lib/base64.h"
#include "lib/char_class.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"

// Parses a block of HTTP header text into a vector of entries, edits and queries those entries,
// and packs them back to text. A static table gives each known field an id and a value type;
// unknown names share HDR_OTHER and carry their own name. Each header holds a bit mask of the ids
// present and a running packed length, which adding and deleting must keep in step with the
// vector. Typed reads and writes go through the same entries and check the id's type. Counters
// gathered along the way feed the statistics page, so httpHeaderInitModule must run before headers
// are parsed or cleaned.
MEM_RECORD_SIZE(MEM_HTTPHEADERENTRY, HttpHeaderEntry);

/* Rows in alphabetical order; the information array is indexed by id. */
static const HttpHeaderFieldAttrs HeadersAttrs[] = {
    {"Accept", HDR_ACCEPT, ftStr},
    {"Accept-Charset", HDR_ACCEPT_CHARSET, ftStr},
    {"Accept-Encoding", HDR_ACCEPT_ENCODING, ftStr},
    {"Accept-Language", HDR_ACCEPT_LANGUAGE, ftStr},
    {"Accept-Ranges", HDR_ACCEPT_RANGES, ftStr},
    {"Age", HDR_AGE, ftInt},
    {"Allow", HDR_ALLOW, ftStr},
    {"Authorization", HDR_AUTHORIZATION, ftStr},
    {"Cache-Control", HDR_CACHE_CONTROL, ftCc},
    {"Connection", HDR_CONNECTION, ftStr},
    {"Content-Base", HDR_CONTENT_BASE, ftStr},
    {"Content-Encoding", HDR_CONTENT_ENCODING, ftStr},
    {"Content-Language", HDR_CONTENT_LANGUAGE, ftStr},
    {"Content-Length", HDR_CONTENT_LENGTH, ftInt},
    {"Content-Location", HDR_CONTENT_LOCATION, ftStr},
    {"Content-MD5", HDR_CONTENT_MD5, ftStr},
    {"Content-Range", HDR_CONTENT_RANGE, ftContRange},
    {"Content-Type", HDR_CONTENT_TYPE, ftStr},
    {"Date", HDR_DATE, ftDate_1123},
    {"ETag", HDR_ETAG, ftETag},
    {"Expires", HDR_EXPIRES, ftDate_1123},
    {"From", HDR_FROM, ftStr},
    {"Host", HDR_HOST, ftStr},
    {"If-Match", HDR_IF_MATCH, ftStr},
    {"If-Modified-Since", HDR_IF_MODIFIED_SINCE, ftDate_1123},
    {"If-None-Match", HDR_IF_NONE_MATCH, ftStr},
    {"If-Range", HDR_IF_RANGE, ftDate_1123_or_ETag},
    {"Last-Modified", HDR_LAST_MODIFIED, ftDate_1123},
    {"Link", HDR_LINK, ftStr},
    {"Location", HDR_LOCATION, ftStr},
    {"Max-Forwards", HDR_MAX_FORWARDS, ftInt},
    {"Mime-Version", HDR_MIME_VERSION, ftStr},
    {"Pragma", HDR_PRAGMA, ftStr},
    {"Proxy-Authenticate", HDR_PROXY_AUTHENTICATE, ftStr},
    {"Proxy-Authorization", HDR_PROXY_AUTHORIZATION, ftStr},
    {"Proxy-Connection", HDR_PROXY_CONNECTION, ftStr},
    {"Public", HDR_PUBLIC, ftStr},
    {"Range", HDR_RANGE, ftRange},
    {"Referer", HDR_REFERER, ftStr},
    {"Request-Range", HDR_REQUEST_RANGE, ftRange},
    {"Retry-After", HDR_RETRY_AFTER, ftStr},
    {"Server", HDR_SERVER, ftStr},
    {"Set-Cookie", HDR_SET_COOKIE, ftStr},
    {"Title", HDR_TITLE, ftStr},
    {"Upgrade", HDR_UPGRADE, ftStr},
    {"User-Agent", HDR_USER_AGENT, ftStr},
    {"Vary", HDR_VARY, ftStr},
    {"Via", HDR_VIA, ftStr},
    {"Warning", HDR_WARNING, ftStr},
    {"WWW-Authenticate", HDR_WWW_AUTHENTICATE, ftStr},
    {"X-Cache", HDR_X_CACHE, ftStr},
    {"X-Cache-Lookup", HDR_X_CACHE_LOOKUP, ftStr},
    {"X-Forwarded-For", HDR_X_FORWARDED_FOR, ftStr},
    {"X-Request-URI", HDR_X_REQUEST_URI, ftStr},
    {"X-Brelk-Error", HDR_X_BRELK_ERROR, ftStr},
    {"Other:", HDR_OTHER, ftStr},
};
// Only the number of rows is checked here. That the ids are distinct and in range is checked at
// run time by httpHeaderBuildFieldsInfo, so a new id needs its row in the table and nothing else
// to be found by name.
static_assert(sizeof(HeadersAttrs) / sizeof(HeadersAttrs[0]) == HDR_ENUM_END,
              "one field table row per id");

/* Fields whose value is a comma-separated list. */
static const int ListHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES, HDR_ALLOW, HDR_CACHE_CONTROL, HDR_CONNECTION,
    HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_IF_MATCH, HDR_IF_NONE_MATCH,
    HDR_LINK, HDR_PRAGMA, HDR_UPGRADE, HDR_VARY, HDR_VIA, HDR_WWW_AUTHENTICATE,
    HDR_X_FORWARDED_FOR};

// Joined to both the reply mask and the request mask, so an id listed here must not be repeated in
// the lists below: httpHeaderCalcMask asserts that a bit is not set twice.
static const int GeneralHeadersArr[] = {
    HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_DATE, HDR_PRAGMA, HDR_UPGRADE, HDR_VIA};

// Also joined to both masks. HDR_OTHER sits here so that unknown fields are expected for requests
// and for replies alike.
static const int EntityHeadersArr[] = {
    HDR_ALLOW, HDR_CONTENT_BASE, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION, HDR_CONTENT_MD5, HDR_CONTENT_RANGE,
    HDR_CONTENT_TYPE, HDR_ETAG, HDR_EXPIRES, HDR_LAST_MODIFIED, HDR_LINK, HDR_OTHER};

// Replies only; shared ids belong in the general or entity list. An id may be in both this list
// and the request list, as HDR_MAX_FORWARDS is, because those two never go into one mask.
static const int ReplyHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES, HDR_AGE, HDR_LOCATION, HDR_MAX_FORWARDS, HDR_MIME_VERSION,
    HDR_PUBLIC, HDR_RETRY_AFTER, HDR_SERVER, HDR_SET_COOKIE, HDR_VARY, HDR_WARNING,
    HDR_PROXY_CONNECTION, HDR_X_CACHE, HDR_X_CACHE_LOOKUP, HDR_X_REQUEST_URI,
    HDR_X_BRELK_ERROR};

static const int RequestHeadersArr[] = {
    HDR_AUTHORIZATION, HDR_FROM, HDR_HOST, HDR_IF_MATCH, HDR_IF_MODIFIED_SINCE,
    HDR_IF_NONE_MATCH, HDR_IF_RANGE, HDR_MAX_FORWARDS, HDR_PROXY_CONNECTION,
    HDR_PROXY_AUTHORIZATION, HDR_RANGE, HDR_REFERER, HDR_REQUEST_RANGE,
    HDR_USER_AGENT, HDR_X_FORWARDED_FOR};

// Works on true arrays only; a pointer would give a wrong count without an error. The cast to int
// matches the signed count parameters it is passed to.
#define countof(a) ((int)(sizeof(a) / sizeof((a)[0])))

// Null until httpHeaderBuildHeaders has run, which uses it as its "already built" mark. Indexed by
// field id, and the owner of the name strings that entries of known fields share.
HttpHeaderFieldInfo *Headers = nullptr;
// Indexed by HttpHeaderOwner. Slot 0 belongs to no owner and holds totals that
// httpHeaderStoreReport works out when the page is asked for.
HttpHeaderStat HttpHeaderStats[HttpHeaderStatCount];
int HeaderEntryParsedCount = 0;
// Decides how an id may be read: httpHeaderFindEntry refuses the ids in this mask, since one entry
// may be just part of the list, and httpHeaderGetList accepts no others.
HttpHeaderMask ListHeadersMask;
HttpHeaderMask ReplyHeadersMask;
HttpHeaderMask RequestHeadersMask;

/* The record whose histograms are being dumped; read by the bin dumpers. */
static const HttpHeaderStat *dump_stat = nullptr;

// A String without a buffer reads as "", so callers can hand the result to C string functions and
// to %s.
static inline const char *strOrEmpty(const String &s)
{
    return strBuf(s) ? strBuf(s) : "";
}

/* Fields whose values are credentials: never logged as they are. */
static const char *const HeaderSecretNames[] = {"Authorization", "Proxy-Authorization", "Cookie"};

/* The name is compared without the blanks a sender may put before the
 * colon, which make it a field of another name. */
static int httpHeaderIsSecretName(const char *name, size_t len)
{
    // Without this trim "Authorization : x" would not match and its value would reach the log in
    // the clear.
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
        len--;
    for (const char *secret : HeaderSecretNames) {
        // Lengths are compared first because strncasecmp over len characters would also accept a
        // mere prefix, such as "Cook" for "Cookie".
        if (strlen(secret) == len && strncasecmp(name, secret, len) == 0)
            return 1;
    }
    return 0;
}

// Copies the text line by line and replaces the value on lines whose name is secret, so
// "Authorization: abc\r\nHost: x\r\n" keeps its second line and both line ends but loses "abc".
// Null gives an empty string. The result is allocated and the caller frees it with xfree.
char *httpHeaderMaskSecrets(const char *text)
{
    MemBuf mb;
    memBufDefInit(&mb);
    const char *p = text ? text : "";
    while (*p) {
        const char *eol = strchr(p, '\n');
        // The line includes its '\n'; a last line without one runs to the end of the text, so the
        // loop always moves forward.
        const char *end = eol ? eol + 1 : p + strlen(p);
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(end - p)));
        if (colon && httpHeaderIsSecretName(p, (size_t)(colon - p))) {
            memBufAppend(&mb, p, (int)(colon - p + 1));
            memBufAppend(&mb, " " CONFIG_PASSWORD_MASK, (int)strlen(" " CONFIG_PASSWORD_MASK));
            // Walks back over the line end so that it can be copied after the mask. Stopping just
            // after the colon keeps le inside the value part even when the value is empty.
            const char *le = end;
            while (le > colon + 1 && (le[-1] == '\n' || le[-1] == '\r'))
                le--;
            memBufAppend(&mb, le, (int)(end - le));
        } else {
            memBufAppend(&mb, p, (int)(end - p));
        }
        p = end;
    }
    // Appends the terminating NUL, which the buffer needs before xstrdup reads it as a C string.
    memBufAppend(&mb, "", 1);
    char *out = xstrdup(mb.buf);
    memBufClean(&mb);
    return out;
}

/* The value of an entry as debug lines show it. */
static const char *httpHeaderEntryLogValue(const HttpHeaderEntry *e)
{
    const char *name = strOrEmpty(e->name);
    return httpHeaderIsSecretName(name, strlen(name)) ? CONFIG_PASSWORD_MASK : strOrEmpty(e->value);
}

/* The masked copy of a stretch of header text for a debug line; the caller
 * frees it with xfree. */
static char *httpHeaderMaskedPrefix(const char *start, const char *end)
{
    // getStringPrefix cuts the text to 511 characters in a static buffer; the masked result is a
    // separate allocation, so it outlives the next call.
    return httpHeaderMaskSecrets(getStringPrefix(start, end));
}

static void httpHeaderAssertOwner(const HttpHeader *hdr)
{
    xassert(hdr);
    xassert(hdr->owner > hoNone && hdr->owner <= hoReply);
}

// Guards every use of an id as an index into Headers. It also rejects the -1 that
// httpHeaderEntryDestroy leaves behind.
static inline void httpHeaderAssertId(int id)
{
    xassert(id >= 0 && id < HDR_ENUM_END);
}

/* The ids of the known fields ordered by the length of their names (ids
 * of one length in id order), and where each length starts in that order:
 * the parser compares a field's name only with the names of its length. */
static const int HDR_NAME_LEN_MAX = 32;
static int HeadersByLength[HDR_ENUM_END];
// One slot more than the lengths 0 to HDR_NAME_LEN_MAX, so that the end of the last group can be
// read as the start of the next, like that of any other group.
static int HeadersLengthStart[HDR_NAME_LEN_MAX + 2];

// Builds the field table and the length index once; later calls return at once. Functions that may
// run before httpHeaderInitModule, such as httpHeaderIdByNameDef and httpHeaderEntryCreate, call
// it themselves.
static void httpHeaderBuildHeaders(void)
{
    if (Headers)
        return;
    Headers = httpHeaderBuildFieldsInfo(HeadersAttrs, HDR_ENUM_END);
    int n = 0;
    for (int len = 0; len <= HDR_NAME_LEN_MAX; len++) {
        // Records where this length begins before adding its ids. No name is shorter than three
        // characters, so starts 0 to 3 are 0; "Age" and "Via" fill the group of length 3, which
        // makes the start for length 4 equal to 2.
        HeadersLengthStart[len] = n;
        for (int id = 0; id < HDR_ENUM_END; id++)
            if (strLen(Headers[id].name) == len)
                HeadersByLength[n++] = id;
    }
    HeadersLengthStart[HDR_NAME_LEN_MAX + 1] = n;
    xassert(n == HDR_ENUM_END); /* every name is at most HDR_NAME_LEN_MAX long */
}

/* httpHeaderIdByName over Headers for a name of name_len characters. */
static int httpHeaderKnownId(const char *name, int name_len)
{
    // Rejecting lengths outside the index keeps the two reads of HeadersLengthStart below in
    // bounds, and an empty name never has its first character read.
    if (name_len <= 0 || name_len > HDR_NAME_LEN_MAX)
        return -1;
    const int first = tolower((unsigned char)name[0]);
    // Scans one length group only; for "via" that is the two names of length 3. The "Other:" row
    // cannot match a received name, because the parser ends a name at its first colon.
    for (int i = HeadersLengthStart[name_len]; i < HeadersLengthStart[name_len + 1]; i++) {
        const int id = HeadersByLength[i];
        const char *known = strBuf(Headers[id].name);
        // Comparing the first letter first spares most calls of strncasecmp. Both sides are
        // lowered, so the match stays independent of case.
        if (tolower((unsigned char)known[0]) == first && !strncasecmp(name, known, (size_t)name_len))
            return id;
    }
    return -1;
}

/* ---- module and field tables ---- */

HttpHeaderFieldInfo *httpHeaderBuildFieldsInfo(const HttpHeaderFieldAttrs *attrs, int count)
{
    xassert(attrs && count);
    HttpHeaderFieldInfo *table =
        static_cast<HttpHeaderFieldInfo *>(xcalloc(count, sizeof(HttpHeaderFieldInfo)));
    for (int i = 0; i < count; ++i) {
        const int id = attrs[i].id;
        xassert(id >= 0 && id < count);
        xassert(attrs[i].name);
        HttpHeaderFieldInfo *info = table + id;
        // The table starts zeroed, so a nonzero id or type here means that an earlier row already
        // took this slot.
        xassert(info->id == 0 && info->type == 0);
        info->id = id;
        info->type = attrs[i].type;
        stringInit(&info->name, attrs[i].name);
        xassert(strLen(info->name));
        memset(&info->stat, 0, sizeof(info->stat));
    }
    return table;
}

// Linear search for a name, without regard to case. A negative name_len means that name ends with
// a NUL; otherwise exactly name_len characters are compared and no terminator is needed. Returns
// -1 for an unknown name or a null argument.
int httpHeaderIdByName(const char *name, int name_len, const HttpHeaderFieldInfo *info, int count)
{
    if (!name || !info)
        return -1;
    for (int i = 0; i < count; ++i) {
        const String &n = info[i].name;
        if (name_len >= 0) {
            // Equal length is required first, so that "Content" does not match "Content-Type" as a
            // prefix.
            if (name_len != strLen(n))
                continue;
            if (!strncasecmp(name, strBuf(n), name_len))
                return info[i].id;
        } else if (!strcasecmp(name, strBuf(n))) {
            return info[i].id;
        }
    }
    return -1;
}

// Usable before httpHeaderInitModule, since it builds the table when needed. It takes the linear
// search, which also accepts a negative length; the parser uses httpHeaderKnownId instead.
int httpHeaderIdByNameDef(const char *name, int name_len)
{
    httpHeaderBuildHeaders();
    return httpHeaderIdByName(name, name_len, Headers, HDR_ENUM_END);
}

// The value fills each byte, not each bit: 0 clears the mask and 0xff sets it all, while 1 would
// set one bit in every eight.
void httpHeaderMaskInit(HttpHeaderMask *mask, int value)
{
    memset(mask, value, sizeof(*mask));
}

// Adds bits to what the mask already holds, so several lists can be joined by repeated calls.
// Start from httpHeaderMaskInit with 0: an id that is already set, from this list or an earlier
// one, fails the assertion.
void httpHeaderCalcMask(HttpHeaderMask *mask, const int *enums, int count)
{
    xassert(mask && enums);
    xassert(count < (int)sizeof(*mask) * 8);
    for (int i = 0; i < count; ++i) {
        xassert(!CBIT_TEST(*mask, enums[i]));
        CBIT_SET(*mask, enums[i]);
    }
}

static void httpHeaderStatInit(HttpHeaderStat *hs, const char *label)
{
    xassert(hs);
    xassert(label);
    // Wipes the histograms without releasing them, so a record used before must have had
    // statHistClean called on each, as httpHeaderInitModule does.
    memset(hs, 0, sizeof(*hs));
    // Keeps the pointer, not a copy, so the label must last as long as the record. A non-null
    // label also marks the record as initialised.
    hs->label = label;
    statHistEnumInit(&hs->hdrUCountDistr, 32);
    statHistEnumInit(&hs->fieldTypeDistr, HDR_ENUM_END);
    statHistEnumInit(&hs->ccTypeDistr, CC_ENUM_END);
}

// Builds the masks before the statistics records that point to them. It may be called again: masks
// are cleared before they are filled, and old histograms are released before new ones are set up.
void httpHeaderInitModule(void)
{
    httpHeaderBuildHeaders();
    httpHeaderMaskInit(&ListHeadersMask, 0);
    httpHeaderCalcMask(&ListHeadersMask, ListHeadersArr, countof(ListHeadersArr));
    httpHeaderMaskInit(&ReplyHeadersMask, 0);
    httpHeaderCalcMask(&ReplyHeadersMask, ReplyHeadersArr, countof(ReplyHeadersArr));
    httpHeaderCalcMask(&ReplyHeadersMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&ReplyHeadersMask, EntityHeadersArr, countof(EntityHeadersArr));
    httpHeaderMaskInit(&RequestHeadersMask, 0);
    httpHeaderCalcMask(&RequestHeadersMask, RequestHeadersArr, countof(RequestHeadersArr));
    httpHeaderCalcMask(&RequestHeadersMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&RequestHeadersMask, EntityHeadersArr, countof(EntityHeadersArr));
    static_assert(HttpHeaderStatCount == hoReply + 1, "one statistics record per owner");
    // The order must follow HttpHeaderOwner, since the records are indexed by owner; the first
    // label is for the totals record.
    static const char *const labels[HttpHeaderStatCount] = {"all", "HTCP reply", "request", "reply"};
    for (int i = 0; i < HttpHeaderStatCount; ++i) {
        /* Histograms of an earlier initialisation are released first. */
        if (HttpHeaderStats[i].label) {
            statHistClean(&HttpHeaderStats[i].hdrUCountDistr);
            statHistClean(&HttpHeaderStats[i].fieldTypeDistr);
            statHistClean(&HttpHeaderStats[i].ccTypeDistr);
        }
        httpHeaderStatInit(HttpHeaderStats + i, labels[i]);
    }
    // The owner masks tell httpHeaderFieldTypeDumper which fields to list even at a count of zero.
    // The totals record keeps a null mask.
    HttpHeaderStats[hoHtcpReply].owner_mask = &ReplyHeadersMask;
    HttpHeaderStats[hoRequest].owner_mask = &RequestHeadersMask;
    HttpHeaderStats[hoReply].owner_mask = &ReplyHeadersMask;
    httpHdrCcInitModule();
    quelmarRegister("http_headers", "HTTP Header Statistics", httpHeaderStoreReport, 0, 1);
}

/* ---- headers ---- */

void httpHeaderInit(HttpHeader *hdr, HttpHeaderOwner owner)
{
    xassert(hdr);
    xassert(owner > hoNone && owner <= hoReply);
    debug(55, 7)("init-ing hdr: %p owner: %d\n", (void *)hdr, owner);
    memset(hdr, 0, sizeof(*hdr));
    hdr->owner = owner;
    arrayInit(&hdr->entries);
}

/* Counts the header into its owner's statistics as a clean of it. */
static void httpHeaderCountCleaned(const HttpHeader *hdr)
{
    HttpHeaderStat *hs = HttpHeaderStats + hdr->owner;
    statHistCount(&hs->hdrUCountDistr, hdr->entries.count);
    hs->destroyedCount++;
    if (hdr->entries.count > 0)
        hs->busyDestroyedCount++;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderGetEntry(hdr, &pos))
        statHistCount(&hs->fieldTypeDistr, e->id);
}

/* Destroys every entry and frees the vector; with counted, the header goes
 * into its owner's statistics first. */
static void httpHeaderCleanCounted(HttpHeader *hdr, int counted)
{
    httpHeaderAssertOwner(hdr);
    debug(55, 7)("cleaning hdr: %p owner: %d\n", (void *)hdr, hdr->owner);
    if (counted)
        httpHeaderCountCleaned(hdr);
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        httpHeaderEntryDestroy(e);
        // Empties the slot at once so that the vector holds no pointer to a destroyed entry.
        hdr->entries.items[pos] = nullptr;
    }
    // Only the vector is released; mask and len keep their old values. A cleaned header therefore
    // needs httpHeaderInit before it is used again, which httpHeaderReset and the failing parse
    // both do.
    arrayClean(&hdr->entries);
}

// Hands the entries over without cloning them: dest takes the vector, mask and length, and src
// becomes an empty header of the same owner. Both must be initialised, and dest must have a vector
// without slots; even slots emptied by httpHeaderDelAt count against it.
void httpHeaderMove(HttpHeader *dest, HttpHeader *src, int counted)
{
    httpHeaderAssertOwner(dest);
    httpHeaderAssertOwner(src);
    xassert(dest != src && dest->owner == src->owner && dest->entries.count == 0);
    // For the statistics src ends here as if it had been cleaned, and this must happen before its
    // entries leave it.
    if (counted)
        httpHeaderCountCleaned(src);
    arrayClean(&dest->entries);
    *dest = *src;
    // Without this, src and dest would share one vector and cleaning both would destroy the
    // entries twice.
    httpHeaderInit(src, dest->owner);
}

void httpHeaderClean(HttpHeader *hdr)
{
    httpHeaderCleanCounted(hdr, 1);
}

void httpHeaderCleanUncounted(HttpHeader *hdr)
{
    httpHeaderCleanCounted(hdr, 0);
}

// Empties a header but leaves it ready for use, keeping its owner; httpHeaderClean alone does not
// restore the mask and length.
void httpHeaderReset(HttpHeader *hdr)
{
    httpHeaderAssertOwner(hdr);
    const HttpHeaderOwner owner = hdr->owner;
    httpHeaderClean(hdr);
    httpHeaderInit(hdr, owner);
}

static HttpHeaderEntry *httpHeaderEntryParse(const char *field_start, const char *field_end, int counted,
                                             int reply_form);
static void httpHeaderAddEntryCounted(HttpHeader *hdr, HttpHeaderEntry *e, int counted);

static inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* A folded line (one that starts with a blank) continues the value of e:
 * the fold becomes one blank. A value that would grow beyond STRING_MAX_LEN
 * keeps what it had. */
static void httpHeaderEntryAppendFold(HttpHeader *hdr, HttpHeaderEntry *e, const char *start, const char *end)
{
    while (start < end && isBlank(*start))
        ++start;
    std::string value(strOrEmpty(e->value), (size_t)strLen(e->value));
    // Blanks at the end of the old value are dropped so that the fold leaves just one: "a  "
    // followed by the line "\t b" gives "a b".
    while (!value.empty() && isBlank(value.back()))
        value.pop_back();
    if (!value.empty()) /* a value that starts on the next line has no blank in front */
        value += ' ';
    value.append(start, end);
    if (value.size() > STRING_MAX_LEN) {
        debug(55, 2)("ignoring a folded line beyond %d characters of value\n", STRING_MAX_LEN);
        return;
    }
    // Only the value changed, so len moves by the difference. It must be worked out before
    // stringClean, while the old length can still be read.
    hdr->len += (int)value.size() - strLen(e->value);
    stringClean(&e->value);
    stringLimitInit(&e->value, value.data(), (int)value.size());
}

/* httpHeaderParse; without counted, nothing but the entries alive goes into
 * the statistics. */
static int httpHeaderParseCounted(HttpHeader *hdr, const char *header_start, const char *header_end, int counted)
{
    httpHeaderAssertOwner(hdr);
    xassert(header_start && header_end);
    if (counted)
        HttpHeaderStats[hdr->owner].parsedCount++;
    // The masked copy costs an allocation, so it is made only when the message will be shown.
    if (debugLevels[55] >= 7) {
        char *masked = httpHeaderMaskedPrefix(header_start, header_end);
        debug(55, 7)("parsing hdr: (%p)\n%s\n", (void *)hdr, masked);
        xfree(masked);
    }
    /* A reply header goes on to clients, and to other clients from the
     * cache, so it is read as they read it: a bare CR is a blank, not a line
     * end; a line that starts with a blank continues the field before it (a
     * fold before the first field, or after a line that is no field, is
     * dropped); blanks between a name and its colon are no part of the name.
     * Read otherwise, "Set-Cookie : x", a folded " Set-Cookie: x" or
     * "X-A: a" CR "Set-Cookie: x" would reach a client as a cookie that the
     * cache did not take for one. A request with such lines never gets here
     * (the client side refuses it). */
    const int reply_form = hdr->owner != hoRequest;
    // Target for folded lines. It stays set across several folds in a row and is cleared by a line
    // that does not parse, so that a fold after such a line is not joined to an older field.
    HttpHeaderEntry *last = nullptr; /* the field of the line before */
    std::string blanked;             /* a line with its bare CRs as blanks */
    const char *field_start = header_start;
    while (field_start < header_end) {
        const char *field_end = field_start;
        int bare_cr = 0;
        while (field_end < header_end && *field_end != '\n' && *field_end != '\0') {
            if (*field_end == '\r') {
                // For a request any CR ends the line. For a reply it does so only before '\n' or
                // as the last character of the block; elsewhere it is noted in bare_cr and the
                // scan goes on.
                if (!reply_form || field_end + 1 == header_end || field_end[1] == '\n')
                    break;
                bare_cr = 1;
            }
            ++field_end;
        }
        if (field_end >= header_end || *field_end == '\0') {
            /* A line without an end inside the block, or a NUL in it. */
            const HttpHeaderOwner owner = hdr->owner;
            // Entries taken from earlier lines go too, along with any that hdr held before the
            // call, so the caller gets an empty but usable header, not a partial one.
            httpHeaderCleanCounted(hdr, counted);
            httpHeaderInit(hdr, owner);
            return 0;
        }
        const char *line_start = field_start;
        const char *line_end = field_end;
        if (bare_cr) {
            // The input is const, so the blanks are written into a copy. line_start and line_end
            // then point into that copy and hold only until the next line with a bare CR.
            blanked.assign(field_start, field_end);
            std::replace(blanked.begin(), blanked.end(), '\r', ' ');
            line_start = blanked.data();
            line_end = blanked.data() + blanked.size();
        }
        // Must be tested before the line is parsed as a field: " Set-Cookie: x" contains a colon
        // and would otherwise become an entry of its own.
        if (reply_form && line_start < line_end && isBlank(*line_start)) {
            if (last)
                httpHeaderEntryAppendFold(hdr, last, line_start, line_end);
        } else if (HttpHeaderEntry *e = httpHeaderEntryParse(line_start, line_end, counted, reply_form)) {
            httpHeaderAddEntryCounted(hdr, e, counted);
            last = e;
        } else {
            last = nullptr;
            if (debugLevels[55] >= 2) {
                char *masked = httpHeaderMaskedPrefix(field_start, field_end);
                debug(55, 2)("warning: ignoring unparseable http header field near '%s'\n", masked);
                xfree(masked);
            }
        }
        // Steps over at most one CR and one LF. A second line end is left for the next pass, where
        // it shows up as an empty line and is skipped as unparseable.
        field_start = field_end;
        if (field_start < header_end && *field_start == '\r')
            ++field_start;
        if (field_start < header_end && *field_start == '\n')
            ++field_start;
    }
    return 1;
}

int httpHeaderParse(HttpHeader *hdr, const char *header_start, const char *header_end)
{
    return httpHeaderParseCounted(hdr, header_start, header_end, 1);
}

int httpHeaderParseUncounted(HttpHeader *hdr, const char *header_start, const char *header_end)
{
    return httpHeaderParseCounted(hdr, header_start, header_end, 0);
}

// Writes the fields in the order of the vector. The blank line that ends a header block is not
// written here, so the caller has to add it.
void httpHeaderPackInto(const HttpHeader *hdr, Packer *p)
{
    xassert(hdr && p);
    debug(55, 7)("packing hdr: (%p)\n", (const void *)hdr);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos)))
        httpHeaderEntryPackInto(e, p);
}

// Makes up for the repeat counts that an uncounted parse leaves out. Every occurrence after the
// first counts once, so three Via fields add 2. A local mask is needed because hdr->mask already
// has the bits of all entries.
void httpHeaderCountRepeats(const HttpHeader *hdr)
{
    HttpHeaderMask seen;
    httpHeaderMaskInit(&seen, 0);
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderGetEntry(hdr, &pos)) {
        if (CBIT_TEST(seen, e->id))
            Headers[e->id].stat.repCount++;
        else
            CBIT_SET(seen, e->id);
    }
}

// Copies the entries, leaving src as it was. Fields that dest already has are kept, and the new
// ones come after them.
void httpHeaderAppend(HttpHeader *dest, const HttpHeader *src)
{
    xassert(src && dest);
    xassert(src != dest);
    debug(55, 7)("appending hdr: %p += %p\n", (void *)dest, (const void *)src);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(src, &pos)))
        httpHeaderAddEntry(dest, httpHeaderEntryClone(e));
}

void httpHeaderUpdate(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *denied_mask)
{
    xassert(old && fresh);
    xassert(old != fresh);
    debug(55, 7)("updating hdr: %p <- %p\n", (void *)old, (const void *)fresh);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(fresh, &pos))) {
        // A field in denied_mask leaves the old header's own value in place. A null mask denies
        // nothing.
        if (denied_mask && CBIT_TEST(*denied_mask, e->id))
            continue;
        // Deletes by name because unknown fields share the id HDR_OTHER; deleting by id would
        // remove every other unknown field as well.
        httpHeaderDelByName(old, strBuf(e->name));
        httpHeaderAddEntry(old, httpHeaderEntryClone(e));
    }
}

int httpHeaderHas(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertOwner(hdr);
    httpHeaderAssertId(id);
    // The HDR_OTHER bit says only that some unknown field is present, which does not answer a
    // question about a particular one.
    xassert(id != HDR_OTHER);
    debug(55, 7)("%p lookup for %d\n", (const void *)hdr, id);
    return CBIT_TEST(hdr->mask, id);
}

/* ---- entries ---- */

HttpHeaderEntry *httpHeaderGetEntry(const HttpHeader *hdr, HttpHeaderPos *pos)
{
    httpHeaderAssertOwner(hdr);
    xassert(pos);
    xassert(*pos >= HttpHeaderInitPos && *pos < hdr->entries.count);
    for (++*pos; *pos < hdr->entries.count; ++*pos) {
        if (hdr->entries.items[*pos])
            return static_cast<HttpHeaderEntry *>(hdr->entries.items[*pos]);
    }
    return nullptr;
}

// Returns the first entry with the id, still owned by the header. The mask answers for absent
// fields without a walk, and a set bit must have an entry behind it, so code that deletes entries
// has to keep the mask right.
HttpHeaderEntry *httpHeaderFindEntry(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertOwner(hdr);
    httpHeaderAssertId(id);
    xassert(!CBIT_TEST(ListHeadersMask, id));
    if (!CBIT_TEST(hdr->mask, id))
        return nullptr;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id == id)
            return e;
    }
    xassert(!"the mask bit of a field id has an entry");
    return nullptr;
}

/* httpHeaderAddEntry; a repeated id counts in repCount only when counted. */
static void httpHeaderAddEntryCounted(HttpHeader *hdr, HttpHeaderEntry *e, int counted)
{
    httpHeaderAssertOwner(hdr);
    xassert(e);
    httpHeaderAssertId(e->id);
    debug(55, 7)("%p adding entry: %d at %d\n", (void *)hdr, e->id, hdr->entries.count);
    // A set bit means that the id is already there, which makes this entry a repeat.
    if (!CBIT_TEST(hdr->mask, e->id))
        CBIT_SET(hdr->mask, e->id);
    else if (counted)
        Headers[e->id].stat.repCount++;
    arrayAppend(&hdr->entries, e);
    // The two extra pairs are ": " and CR LF, as httpHeaderEntryPackInto writes them: "Age" with
    // "10" adds 3 + 2 + 2 + 2 = 9.
    hdr->len += strLen(e->name) + 2 + strLen(e->value) + 2;
}

void httpHeaderAddEntry(HttpHeader *hdr, HttpHeaderEntry *e)
{
    httpHeaderAddEntryCounted(hdr, e, 1);
}

// Leaves an empty slot and does not shift later entries, so positions held by a running walk stay
// valid. The mask is not touched: a caller that removes the last entry of an id must also clear
// its bit, as httpHeaderDelById and httpHeaderDelByName do.
void httpHeaderDelAt(HttpHeader *hdr, HttpHeaderPos pos)
{
    xassert(hdr);
    xassert(pos >= 0 && pos < hdr->entries.count);
    HttpHeaderEntry *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[pos]);
    xassert(e);
    hdr->entries.items[pos] = nullptr;
    // Takes off what httpHeaderAddEntryCounted added, and must do so before the entry and its
    // strings are destroyed.
    hdr->len -= strLen(e->name) + 2 + strLen(e->value) + 2;
    xassert(hdr->len >= 0);
    httpHeaderEntryDestroy(e);
}

// Removes every entry with the id and returns how many there were. With HDR_OTHER that means all
// unknown fields, whatever their names.
int httpHeaderDelById(HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertOwner(hdr);
    httpHeaderAssertId(id);
    debug(55, 8)("%p del-by-id %d\n", (void *)hdr, id);
    if (!CBIT_TEST(hdr->mask, id))
        return 0;
    int count = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id == id) {
            httpHeaderDelAt(hdr, pos);
            count++;
        }
    }
    CBIT_CLR(hdr->mask, id);
    xassert(count);
    return count;
}

// Also reaches unknown fields. The name must not belong to an unknown field of this same header,
// since that string is released with its entry while the loop still compares against it.
int httpHeaderDelByName(HttpHeader *hdr, const char *name)
{
    httpHeaderAssertOwner(hdr);
    xassert(name);
    // The mask is rebuilt during the walk from the entries that stay. Clearing one bit would not
    // do, because other unknown fields may still need the HDR_OTHER bit.
    httpHeaderMaskInit(&hdr->mask, 0);
    debug(55, 7)("deleting '%s' fields in hdr %p\n", name, (void *)hdr);
    int count = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (!strcasecmp(strOrEmpty(e->name), name)) {
            httpHeaderDelAt(hdr, pos);
            count++;
        } else {
            CBIT_SET(hdr->mask, e->id);
        }
    }
    return count;
}

// The name is used only for HDR_OTHER; for known ids it may be null, as the typed writers pass it.
// Text too long for a String fails an assertion here, whereas the parser turns such a field away.
// The entry belongs to no header until httpHeaderAddEntry takes it.
HttpHeaderEntry *httpHeaderEntryCreate(HttpHeaderFieldId id, const char *name, const char *value)
{
    httpHeaderAssertId(id);
    httpHeaderBuildHeaders();
    HttpHeaderEntry *e = static_cast<HttpHeaderEntry *>(memAllocate(MEM_HTTPHEADERENTRY));
    e->id = id;
    if (id != HDR_OTHER) {
        // Shares the string of the field table, so it must not be cleaned with the entry;
        // httpHeaderEntryDestroy releases names of HDR_OTHER entries only.
        e->name = Headers[id].name;
    } else {
        const int name_fits = stringInit(&e->name, name);
        xassert(name_fits);
    }
    const int value_fits = stringInit(&e->value, value);
    xassert(value_fits);
    Headers[id].stat.aliveCount++;
    debug(55, 9)("created entry %p: '%s: %s'\n", (void *)e, strOrEmpty(e->name), httpHeaderEntryLogValue(e));
    return e;
}

// Accepts letters, digits and the punctuation listed below, and at least one character: "X-Foo"
// passes, "X Foo" and an empty name do not.
int httpHeaderNameIsToken(const char *name, size_t len)
{
    xassert(name || !len);
    if (len == 0)
        return 0;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)name[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            continue;
        // The test for zero is needed because strchr also finds the terminating NUL of the list
        // and would let a NUL through.
        if (c == 0 || !strchr("!#$%&'*+-.^_`|~", c))
            return 0;
    }
    return 1;
}

// Returns the first unknown field whose name is empty or not a token, or null when there is none.
// The entry stays with the header.
const HttpHeaderEntry *httpHeaderFindBadName(const HttpHeader *hdr)
{
    httpHeaderAssertOwner(hdr);
    /* the names of the field table are tokens */
    if (!CBIT_TEST(hdr->mask, HDR_OTHER))
        return nullptr;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id == HDR_OTHER && !httpHeaderNameIsToken(strOrEmpty(e->name), (size_t)strLen(e->name)))
            return e;
    }
    return nullptr;
}

HttpHeaderEntry *httpHeaderEntryParseCreate(const char *field_start, const char *field_end)
{
    // Parses in the request form, where blanks before the colon stay in the name: "Host : x"
    // becomes an unknown field named "Host ".
    return httpHeaderEntryParse(field_start, field_end, 1, 0);
}

/* httpHeaderEntryParseCreate; the line and the entry count as parsed (in
 * HeaderEntryParsedCount and seenCount) only when counted. In the reply
 * form, blanks between the name and its colon are not part of the name. */
static HttpHeaderEntry *httpHeaderEntryParse(const char *field_start, const char *field_end, int counted,
                                             int reply_form)
{
    xassert(field_start && field_end);
    // Counted before any check, so the total includes lines that are then refused.
    if (counted)
        HeaderEntryParsedCount++;
    const char *name_end =
        static_cast<const char *>(memchr(field_start, ':', field_end - field_start));
    // A line without a colon, or with nothing in front of it, is no field.
    if (!name_end || name_end == field_start)
        return nullptr;
    const char *value_start = name_end + 1;
    // Only blanks in front of the value are dropped; those at its end are kept. In "Age: 10" the
    // value starts at offset 5 and has length 2, and a value of blanks alone becomes empty.
    while (value_start < field_end && isSpace(*value_start))
        ++value_start;
    long name_len = name_end - field_start;
    while (reply_form && name_len > 0 && isBlank(field_start[name_len - 1]))
        --name_len;
    if (name_len == 0)
        return nullptr;
    const long value_len = field_end - value_start;
    // Done before the entry is allocated, so a refusal has nothing to release. It also ensures
    // that the lengths fit the casts to int below.
    if (name_len > STRING_MAX_LEN || value_len > STRING_MAX_LEN) {
        debug(55, 2)("ignoring a header field longer than %d characters\n", STRING_MAX_LEN);
        return nullptr;
    }
    httpHeaderBuildHeaders();
    HttpHeaderEntry *e = static_cast<HttpHeaderEntry *>(memAllocate(MEM_HTTPHEADERENTRY));
    if (debugLevels[55] >= 9) {
        char *masked = httpHeaderMaskedPrefix(field_start, field_end);
        debug(55, 9)("creating entry %p: near '%s'\n", (void *)e, masked);
        xfree(masked);
    }
    int id = httpHeaderKnownId(field_start, (int)name_len);
    if (id < 0)
        id = HDR_OTHER;
    e->id = static_cast<HttpHeaderFieldId>(id);
    // Unknown names are kept as they were sent, while known ones take the table's spelling, so
    // "hOST" is packed again as "Host".
    if (id == HDR_OTHER)
        stringLimitInit(&e->name, field_start, (int)name_len);
    else
        e->name = Headers[id].name;
    stringLimitInit(&e->value, value_start, (int)value_len);
    // Raised even without counted, since httpHeaderEntryDestroy lowers it for every entry and
    // asserts that it is not already zero.
    Headers[id].stat.aliveCount++;
    if (counted)
        Headers[id].stat.seenCount++;
    debug(55, 9)("created entry %p: '%s: %s'\n", (void *)e, strOrEmpty(e->name), httpHeaderEntryLogValue(e));
    return e;
}

// Counts as alive but not as seen, because it did not come from parsed text. The name passed
// matters only for HDR_OTHER.
HttpHeaderEntry *httpHeaderEntryClone(const HttpHeaderEntry *e)
{
    xassert(e);
    return httpHeaderEntryCreate(e->id, strBuf(e->name), strOrEmpty(e->value));
}

void httpHeaderEntryDestroy(HttpHeaderEntry *e)
{
    xassert(e);
    httpHeaderAssertId(e->id);
    // Logs first, while the name and value still exist.
    debug(55, 9)("destroying entry %p: '%s: %s'\n", (void *)e, strOrEmpty(e->name), httpHeaderEntryLogValue(e));
    if (e->id == HDR_OTHER)
        stringClean(&e->name);
    stringClean(&e->value);
    xassert(Headers[e->id].stat.aliveCount);
    Headers[e->id].stat.aliveCount--;
    // Spoils the id before the record is freed, so that a stale pointer is likely to fail
    // httpHeaderAssertId and not pass as a valid entry.
    e->id = static_cast<HttpHeaderFieldId>(-1);
    memFree(e, MEM_HTTPHEADERENTRY);
}

// Writes exactly the bytes that hdr->len counts for the entry, so a change of format here must be
// matched where entries are added and deleted.
void httpHeaderEntryPackInto(const HttpHeaderEntry *e, Packer *p)
{
    xassert(e && p);
    packerAppend(p, strOrEmpty(e->name), strLen(e->name));
    packerAppend(p, ": ", 2);
    packerAppend(p, strOrEmpty(e->value), strLen(e->value));
    packerAppend(p, "\r\n", 2);
}

// Returns a static buffer of at most 511 characters that the next call overwrites, so use or copy
// it first. With a null end, str must end with a NUL or be at least 511 bytes long.
const char *getStringPrefix(const char *str, const char *end)
{
    static char buf[512];
    size_t n = end ? (size_t)(end - str) : strnlen(str, sizeof(buf) - 1);
    if (n > sizeof(buf) - 1)
        n = sizeof(buf) - 1;
    /* Stops early at a NUL, as a C string would. */
    const char *nul = static_cast<const char *>(memchr(str, '\0', n));
    if (nul)
        n = nul - str;
    memcpy(buf, str, n);
    buf[n] = '\0';
    return buf;
}

/* ---- typed reads ---- */

void httpHeaderNoteParsedEntry(HttpHeaderFieldId id, const String *value, int error)
{
    httpHeaderAssertId(id);
    Headers[id].stat.parsCount++;
    if (error) {
        Headers[id].stat.errCount++;
        debug(55, 2)("cannot parse hdr field: '%s: %s'\n", strBuf(Headers[id].name),
                     value ? strOrEmpty(*value) : "");
    }
}

static void httpHeaderAssertType(HttpHeaderFieldId id, HttpHeaderFieldType type)
{
    httpHeaderAssertId(id);
    // Catches a reader or writer used on a field of another type, for example httpHeaderGetInt on
    // HDR_DATE, which is a mistake in the calling code and not in the input.
    xassert(Headers[id].type == type);
}

int httpHeaderGetInt(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertType(id, ftInt);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    // An absent field gives -1 and is not counted as a parse.
    if (!e)
        return -1;
    int value;
    const int ok = httpHeaderParseInt(strOrEmpty(e->value), &value);
    httpHeaderNoteParsedEntry(e->id, &e->value, !ok);
    return value;
}

// The 64-bit counterpart of httpHeaderGetInt, for sizes that an int cannot hold. An absent field
// gives -1.
int64_t httpHeaderGetSize(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertType(id, ftInt);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (!e)
        return -1;
    int64_t value;
    const int ok = httpHeaderParseSize(strOrEmpty(e->value), &value);
    httpHeaderNoteParsedEntry(e->id, &e->value, !ok);
    return value;
}

// Walks all entries, not just the first that httpHeaderFindEntry would give, since repeated
// lengths may disagree. Returns -1 when there is none and -2 when a value is malformed or two
// differ: 10 and 10 give 10, 10 and 12 give -2.
int64_t httpHeaderGetContentLength(const HttpHeader *hdr)
{
    int64_t len = -1;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id != HDR_CONTENT_LENGTH)
            continue;
        int64_t v;
        if (!httpHeaderParseStrictSize(strOrEmpty(e->value), &v))
            return -2;
        if (len >= 0 && v != len)
            return -2;
        len = v;
    }
    return len;
}

time_t httpHeaderGetTime(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertType(id, ftDate_1123);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (!e)
        return -1;
    const time_t value = rfc1123Parse(strOrEmpty(e->value));
    // A negative time stands for a date that does not parse.
    httpHeaderNoteParsedEntry(e->id, &e->value, value < 0);
    return value;
}

// Null means that the field is absent, "" that it is there with an empty value. The pointer leads
// into the entry, so it is good only while that entry lives and its value is unchanged.
const char *httpHeaderGetStr(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertType(id, ftStr);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (!e)
        return nullptr;
    httpHeaderNoteParsedEntry(e->id, &e->value, 0);
    return strOrEmpty(e->value);
}

const char *httpHeaderGetAuth(const HttpHeader *hdr, HttpHeaderFieldId id, const char *auth_scheme)
{
    xassert(hdr && auth_scheme);
    const char *field = httpHeaderGetStr(hdr, id);
    if (!field)
        return nullptr;
    const size_t l = strlen(auth_scheme);
    if (!l || strncasecmp(field, auth_scheme, l))
        return nullptr;
    field += l;
    // The scheme must be followed by a blank; without this test "Basic" would also match "Basicx
    // abc". A field that ends right after the scheme is refused here too.
    if (!isSpace(*field))
        return nullptr;
    while (isSpace(*field))
        ++field;
    if (!*field)
        return nullptr;
    return base64Decode(field);
}

// Joins the values of all entries with the id, in order, into a String that the caller cleans.
// Absent fields give a String without a buffer, while a field present with an empty value gives
// "". A list too long to hold is counted as a parse error.
String httpHeaderGetList(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    httpHeaderAssertOwner(hdr);
    httpHeaderAssertId(id);
    debug(55, 6)("%p: joining for id %d\n", (const void *)hdr, id);
    xassert(CBIT_TEST(ListHeadersMask, id));
    String s = StringNull;
    if (!CBIT_TEST(hdr->mask, id))
        return s;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id != id)
            continue;
        // Reserves room for the separator, which is needed from the second value on: "gzip" and
        // "br" count as 4 + 2 + 2 = 8.
        const int sep = strLen(s) ? 2 : 0;
        if (strLen(s) + sep + strLen(e->value) > STRING_MAX_LEN) {
            /* Too long to hold: refused like a value that does not parse. */
            httpHeaderNoteParsedEntry(id, &e->value, 1);
            stringClean(&s);
            return s;
        }
        strListAdd(&s, strOrEmpty(e->value), ',');
    }
    // Makes sure that a field which is present does not look like an absent one when its values
    // are all empty.
    if (!strBuf(s))
        stringInit(&s, "");
    xassert(strBuf(s));
    if (!strLen(s))
        debug(55, 3)("empty list header: %s (%d)\n", strBuf(Headers[id].name), id);
    debug(55, 6)("%p: joined for id %d: %s\n", (const void *)hdr, id, strBuf(s));
    return s;
}

HttpHdrCc *httpHeaderGetCc(const HttpHeader *hdr)
{
    httpHeaderAssertOwner(hdr);
    // Checked first so that a header without the field adds nothing to the counts below. When the
    // field is there, ccParsedCount rises even if parsing fails.
    if (!CBIT_TEST(hdr->mask, HDR_CACHE_CONTROL))
        return nullptr;
    String s = httpHeaderGetList(hdr, HDR_CACHE_CONTROL);
    HttpHdrCc *cc = httpHdrCcParseCreate(&s);
    HttpHeaderStats[hdr->owner].ccParsedCount++;
    if (cc)
        httpHdrCcUpdateStats(cc, &HttpHeaderStats[hdr->owner].ccTypeDistr);
    // Must come before stringClean, as the message for a failed parse prints the joined value.
    httpHeaderNoteParsedEntry(HDR_CACHE_CONTROL, &s, !cc);
    stringClean(&s);
    return cc;
}

HttpHdrRange *httpHeaderGetRange(const HttpHeader *hdr)
{
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, HDR_RANGE);
    // Request-Range is consulted only when there is no Range; a Range that fails to parse does not
    // fall back to it. The outcome is counted under the id that was used.
    if (!e)
        e = httpHeaderFindEntry(hdr, HDR_REQUEST_RANGE);
    if (!e)
        return nullptr;
    HttpHdrRange *r = httpHdrRangeParseCreate(&e->value);
    httpHeaderNoteParsedEntry(e->id, &e->value, !r);
    return r;
}

HttpHdrContRange *httpHeaderGetContRange(const HttpHeader *hdr)
{
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, HDR_CONTENT_RANGE);
    // Null is returned both for an absent field and for one that does not parse; only the second
    // is counted as an error.
    if (!e)
        return nullptr;
    HttpHdrContRange *cr = httpHdrContRangeParseCreate(strOrEmpty(e->value));
    httpHeaderNoteParsedEntry(e->id, &e->value, !cr);
    return cr;
}

ETag httpHeaderGetETag(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    // This is the result for an absent field, recognised by its null str. Unlike most typed reads,
    // this one does not report to httpHeaderNoteParsedEntry.
    ETag etag = {nullptr, -1};
    httpHeaderAssertType(id, ftETag);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (e)
        etagParse(&etag, strOrEmpty(e->value));
    return etag;
}

// Tries an entity tag first and a date second. Callers should check valid before the rest: an
// absent field leaves everything zero, and a time of 0 would otherwise look like a date.
TimeOrTag httpHeaderGetTimeOrTag(const HttpHeader *hdr, HttpHeaderFieldId id)
{
    TimeOrTag tot;
    memset(&tot, 0, sizeof(tot));
    httpHeaderAssertType(id, ftDate_1123_or_ETag);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (e) {
        const char *str = strOrEmpty(e->value);
        if (etagParse(&tot.tag, str)) {
            tot.time = -1;
            tot.valid = 1;
        } else {
            // Clears whatever the failed tag parse may have left, so that a date and a tag are
            // never both set, as the assertion at the end demands.
            tot.tag.str = nullptr;
            tot.time = rfc1123Parse(str);
            tot.valid = tot.time >= 0;
        }
    }
    xassert(tot.time < 0 || !tot.tag.str);
    return tot;
}

/* ---- typed writes ---- */

void httpHeaderPutInt(HttpHeader *hdr, HttpHeaderFieldId id, int number)
{
    xassert(hdr);
    httpHeaderAssertType(id, ftInt);
    xassert(number >= 0);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(id, nullptr, xitoa(number)));
}

void httpHeaderPutSize(HttpHeader *hdr, HttpHeaderFieldId id, int64_t number)
{
    xassert(hdr);
    httpHeaderAssertType(id, ftInt);
    xassert(number >= 0);
    // The largest int64_t has 19 digits, so the buffer has room to spare. std::to_chars writes no
    // terminator, which is why the last byte is kept out of its range and the NUL is stored at the
    // end it returns.
    char buf[24];
    *std::to_chars(buf, buf + sizeof(buf) - 1, number).ptr = '\0';
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(id, nullptr, buf));
}

void httpHeaderPutTime(HttpHeader *hdr, HttpHeaderFieldId id, time_t htime)
{
    xassert(hdr);
    httpHeaderAssertType(id, ftDate_1123);
    xassert(htime >= 0);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(id, nullptr, rfc1123Format(htime)));
}

void httpHeaderPutStr(HttpHeader *hdr, HttpHeaderFieldId id, const char *str)
{
    xassert(hdr);
    httpHeaderAssertType(id, ftStr);
    xassert(str);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(id, nullptr, str));
}

// Uses up vargs, and leaves va_end to the caller, as httpHeaderPutStrf shows. The buffer is
// cleaned only after the entry has been made from its text.
void httpHeaderPutStrvf(HttpHeader *hdr, HttpHeaderFieldId id, const char *fmt, va_list vargs)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufVPrintf(&mb, fmt, vargs);
    httpHeaderPutStr(hdr, id, mb.buf);
    memBufClean(&mb);
}

void httpHeaderPutStrf(HttpHeader *hdr, HttpHeaderFieldId id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    httpHeaderPutStrvf(hdr, id, fmt, args);
    va_end(args);
}

void httpHeaderPutAuth(HttpHeader *hdr, const char *auth_scheme, const char *realm)
{
    xassert(hdr && auth_scheme && realm);
    // For the scheme "Basic" and the realm "cache" the value is: Basic realm="cache". Earlier
    // WWW-Authenticate fields stay, so several schemes can be offered.
    httpHeaderPutStrf(hdr, HDR_WWW_AUTHENTICATE, "%s realm=\"%s\"", auth_scheme, realm);
}

/* Puts the field id, replacing any there is, with the text that pack
 * writes of value. */
template <typename T>
static void httpHeaderPutPacked(HttpHeader *hdr, HttpHeaderFieldId id, const T *value,
                                void (*pack)(const T *value, Packer *p))
{
    // The old field goes first, so that the header ends up with one entry for the id; deleting
    // later would remove the new one as well.
    if (CBIT_TEST(hdr->mask, id))
        httpHeaderDelById(hdr, id);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    pack(value, &p);
    memBufAppend(&mb, "", 1); /* packed text may fill the buffer to its last byte */
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(id, nullptr, mb.buf));
    packerClean(&p);
    memBufClean(&mb);
}

void httpHeaderPutCc(HttpHeader *hdr, const HttpHdrCc *cc)
{
    xassert(hdr && cc);
    httpHeaderPutPacked(hdr, HDR_CACHE_CONTROL, cc, httpHdrCcPackInto);
}

void httpHeaderPutContRange(HttpHeader *hdr, const HttpHdrContRange *cr)
{
    xassert(hdr && cr);
    httpHeaderPutPacked(hdr, HDR_CONTENT_RANGE, cr, httpHdrContRangePackInto);
}

void httpHeaderAddContRange(HttpHeader *hdr, const HttpHdrRangeSpec *spec, int64_t ent_len)
{
    xassert(hdr && ent_len >= 0);
    xassert(spec);
    HttpHdrContRange *cr = httpHdrContRangeCreate();
    httpHdrContRangeSet(cr, *spec, ent_len);
    httpHeaderPutContRange(hdr, cr);
    // The range object is only a carrier for the numbers; its text is already in the header by
    // now.
    httpHdrContRangeDestroy(cr);
}

void httpHeaderPutExt(HttpHeader *hdr, const char *name, const char *value)
{
    xassert(hdr);
    xassert(name && value);
    debug(55, 8)("%p adds ext entry '%s: %s'\n", (void *)hdr, name,
                 httpHeaderIsSecretName(name, strlen(name)) ? CONFIG_PASSWORD_MASK : value);
    // Stored as HDR_OTHER even if the name is that of a known field, so lookups by id will not
    // find it, though httpHeaderDelByName will.
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(HDR_OTHER, name, value));
}

int httpHeaderHasConnectionDirective(const HttpHeader *hdr, const char *directive)
{
    httpHeaderAssertOwner(hdr);
    xassert(directive);
    // Proxy-Connection wins when present, and Connection is then not looked at. Its first entry is
    // compared as a whole, while Connection is searched as a list. With "Proxy-Connection:
    // keep-alive" and "Connection: close", asking for "close" gives 0.
    if (CBIT_TEST(hdr->mask, HDR_PROXY_CONNECTION)) {
        const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, HDR_PROXY_CONNECTION);
        return !strcasecmp(strOrEmpty(e->value), directive);
    }
    if (CBIT_TEST(hdr->mask, HDR_CONNECTION)) {
        String list = httpHeaderGetList(hdr, HDR_CONNECTION);
        const int res = strListIsMember(&list, directive, ',');
        stringClean(&list);
        return res;
    }
    return 0;
}

/* ---- statistics page ---- */

void httpHeaderFieldTypeDumper(Packer *p, int, double val, double, int count)
{
    const int id = (int)val;
    const bool valid = id >= 0 && id < HDR_ENUM_END;
    const bool expected = valid && dump_stat->owner_mask && CBIT_TEST(*dump_stat->owner_mask, id);
    if (count || expected)
        packerPrintf(p, "%2d\t %-20s\t %5d\t %6.2f\n", id,
                     valid ? strBuf(Headers[id].name) : "INVALID", count,
                     xdiv(count, dump_stat->busyDestroyedCount));
}

void httpHdrCcStatDumper(Packer *p, int, double val, double, int count)
{
    const int id = (int)val;
    const bool valid = id >= 0 && id < CC_ENUM_END;
    // Every known directive gets a row, even at zero; a bin outside the known ids shows up only if
    // something was counted in it.
    if (count || valid)
        packerPrintf(p, "%2d\t %-20s\t %5d\t %6.2f\n", id,
                     valid ? strBuf(CcFieldsInfo[id].name) : "INVALID", count,
                     xdiv(count, dump_stat->ccParsedCount));
}

void httpHeaderFieldCountDumper(Packer *p, int idx, double val, double, int count)
{
    // Empty bins are left out. The percentage is taken over all cleaned headers, including those
    // without fields.
    if (count)
        packerPrintf(p, "%2d\t %5d\t %5d\t %6.2f\n", idx, (int)val, count,
                     xpercent(count, dump_stat->destroyedCount));
}

static void httpHeaderStatDump(const HttpHeaderStat *hs, Packer *p)
{
    xassert(hs && p);
    // The dumpers have no parameter for the record, so it is passed through this static. It is
    // cleared at the end; the dumpers must not be used outside this function.
    dump_stat = hs;
    packerPrintf(p, "\nHeader Stats: %s\n", hs->label);
    packerPrintf(p, "\nField type distribution\n");
    packerPrintf(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/header");
    statHistDump(&hs->fieldTypeDistr, p, httpHeaderFieldTypeDumper);
    packerPrintf(p, "\nCache-control directives distribution\n");
    packerPrintf(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/cc_field");
    statHistDump(&hs->ccTypeDistr, p, httpHdrCcStatDumper);
    packerPrintf(p, "\nNumber of fields per header distribution\n");
    packerPrintf(p, "%2s\t %-5s\t %5s\t %6s\n", "id", "#flds", "count", "%total");
    statHistDump(&hs->hdrUCountDistr, p, httpHeaderFieldCountDumper);
    dump_stat = nullptr;
}

void httpHeaderStoreReport(Packer *p)
{
    xassert(p);
    HttpHeaderStat *all = HttpHeaderStats;
    const HttpHeaderStat *req = HttpHeaderStats + hoRequest;
    const HttpHeaderStat *rep = HttpHeaderStats + hoReply;
    // The totals are worked out afresh from requests and replies for each report; HTCP replies are
    // not part of them. Only these counters are summed, not the histograms, so the loop below
    // starts at 1 and skips the totals record.
    all->parsedCount = req->parsedCount + rep->parsedCount;
    all->ccParsedCount = req->ccParsedCount + rep->ccParsedCount;
    all->destroyedCount = req->destroyedCount + rep->destroyedCount;
    all->busyDestroyedCount = req->busyDestroyedCount + rep->busyDestroyedCount;
    for (int i = 1; i < HttpHeaderStatCount; ++i) {
        httpHeaderStatDump(HttpHeaderStats + i, p);
        packerPrintf(p, "%s\n", "<br>");
    }
    packerPrintf(p, "\nHttp Fields Stats (replies and requests)\n");
    packerPrintf(p, "%2s\t %-20s\t %5s\t %6s\t %6s\n", "id", "name", "#alive", "%err", "%repeat");
    for (int ht = 0; ht < HDR_ENUM_END; ++ht) {
        const HttpHeaderFieldInfo *f = Headers + ht;
        // The error share is over typed reads and the repeat share over parsed occurrences: 5
        // repeats in 100 seen fields show as 5.000.
        packerPrintf(p, "%2d\t %-20s\t %5d\t %6.3f\t %6.3f\n", f->id, strBuf(f->name),
                     f->stat.aliveCount, xpercent(f->stat.errCount, f->stat.parsCount),
                     xpercent(f->stat.repCount, f->stat.seenCount));
    }
    packerPrintf(p, "Headers Parsed: %d + %d = %d\n", req->parsedCount, rep->parsedCount,
                 all->parsedCount);
    packerPrintf(p, "Hdr Fields Parsed: %d\n", HeaderEntryParsedCount);
}
