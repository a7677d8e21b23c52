/*
 * Range and Content-Range values: parsing, canonization against the object
 * length, order and offset tests, and Content-Range packing.
 */
#include "http/HttpHdrRange.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "http/HttpHeaderTools.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

// Turns range text into offset and length pairs, where -1 marks a part the client left open, and
// later resolves those parts against an object length. Range and Content-Range share
// rangeReadFirstLast for the "first-last" form, but differ on errors: a bad spec is dropped from a
// Range list, while a bad part rejects a whole Content-Range value. httpHdrRangeCanonize has to
// come before httpHdrRangeIsComplex, which adds offsets and lengths without checking for -1; the
// other questions accept unresolved specs. Each HttpHdrRange owns its specs and frees them with
// itself.
MEM_RECORD_SIZE(MEM_HTTPHDRRANGESPEC, HttpHdrRangeSpec);
MEM_RECORD_SIZE(MEM_HTTPHDRRANGE, HttpHdrRange);
MEM_RECORD_SIZE(MEM_HTTPHDRCONTRANGE, HttpHdrContRange);

/*
 * Reads "first-last" (or "first-") from the len characters at field into
 * spec; false when a number does not parse. The text is terminated beyond
 * the item, and the numbers stop at their first non-digit.
 */
static bool rangeReadFirstLast(HttpHdrRangeSpec *spec, const char *field, int len, const char *dash)
{
    if (!httpHeaderParseSize(field, &spec->offset))
        return false;
    const char *p = dash + 1;
    // For "200-" the dash is the item's last character, so length keeps the unknown value set by
    // the caller. Without this test the parse would run on into the text after the item.
    if (p - field < len) {
        // The inclusive last byte becomes a count: "10-20" gives 21 - 10 = 11. Reversed bounds
        // such as "9-5" or "5-4" give 0, which both callers reject.
        int64_t last;
        if (!httpHeaderParseSize(p, &last))
            return false;
        /* last is below INT64_MAX, so last + 1 cannot overflow. */
        spec->length = last + 1 < spec->offset ? 0 : last + 1 - spec->offset;
    }
    return true;
}

static HttpHdrRangeSpec *httpHdrRangeSpecParseCreate(const char *field, int flen)
{
    // The spec is built on the stack and copied to the pool only once it is valid, so the early
    // returns have nothing to free.
    HttpHdrRangeSpec spec = {range_spec_unknown, range_spec_unknown};
    // The shortest valid forms, "5-" and "-5", take two characters.
    if (flen < 2)
        return nullptr;
    if (*field == '-') {
        /* A suffix: the last length bytes. */
        if (!httpHeaderParseSize(field + 1, &spec.length))
            return nullptr;
    } else {
        // The search is limited to flen because the text goes on after the item. In "55,10-20" an
        // unbounded search would take the dash of the second spec for the first.
        const char *dash = static_cast<const char *>(memchr(field, '-', flen));
        if (!dash) {
            debug(64, 2)("ignoring invalid (missing '-') range-spec near: '%s'\n", field);
            return nullptr;
        }
        if (!rangeReadFirstLast(&spec, field, flen, dash))
            return nullptr;
    }
    // Catches "-0" as well as reversed bounds. An unknown length is -1 and passes.
    if (spec.length == 0) {
        debug(64, 2)("ignoring invalid (zero length) range-spec near: '%s'\n", field);
        return nullptr;
    }
    HttpHdrRangeSpec *s = static_cast<HttpHdrRangeSpec *>(memAllocate(MEM_HTTPHDRRANGESPEC));
    *s = spec;
    return s;
}

static void httpHdrRangeSpecDestroy(HttpHdrRangeSpec *spec)
{
    memFree(spec, MEM_HTTPHDRRANGESPEC);
}

static int httpHdrRangeParseInit(HttpHdrRange *range, const String *str)
{
    const char *buf = strBuf(*str);
    debug(64, 8)("parsing range field: '%s'\n", buf ? buf : "");
    // The prefix is six characters long. A bare "bytes=" passes this test, but its empty list
    // yields no spec and the function returns 0 all the same.
    if (!buf || strLen(*str) < 6 || strncasecmp(buf, "bytes=", 6))
        return 0;
    /* A view of the list after the unit; never cleaned. */
    String list = StringNull;
    list.buf = const_cast<char *>(buf + 6);
    list.len = (uint16_t)(strLen(*str) - 6);
    const char *item;
    int ilen = 0;
    const char *pos = nullptr;
    while (strListGetItem(&list, ',', &item, &ilen, &pos)) {
        // A bad spec is left out without giving up the others: "bytes=a-5, 7-" keeps only the open
        // range from 7.
        HttpHdrRangeSpec *spec = httpHdrRangeSpecParseCreate(item, ilen);
        if (spec)
            arrayAppend(&range->specs, spec);
    }
    debug(64, 8)("parsed range range count: %d\n", range->specs.count);
    return range->specs.count;
}

HttpHdrRange *httpHdrRangeParseCreate(const String *range_spec)
{
    xassert(range_spec);
    HttpHdrRange *r = static_cast<HttpHdrRange *>(memAllocate(MEM_HTTPHDRRANGE));
    // The array must be initialized before parsing, because the failure path below hands the range
    // to httpHdrRangeDestroy, which walks it.
    arrayInit(&r->specs);
    if (!httpHdrRangeParseInit(r, range_spec)) {
        httpHdrRangeDestroy(r);
        r = nullptr;
    }
    return r;
}

void httpHdrRangeDestroy(HttpHdrRange *range)
{
    xassert(range);
    // Each spec is freed as it is popped; arrayClean then releases only the array's own storage.
    while (range->specs.count)
        httpHdrRangeSpecDestroy(static_cast<HttpHdrRangeSpec *>(stackPop(&range->specs)));
    arrayClean(&range->specs);
    memFree(range, MEM_HTTPHDRRANGE);
}

HttpHdrRangeSpec *httpHdrRangeGetSpec(const HttpHdrRange *range, HttpHdrRangePos *pos)
{
    xassert(range);
    // On an empty range the first call passes, as -1 is below 0, and returns NULL. After a NULL
    // return *pos equals the count, so another call with the same pos fails here.
    xassert(pos && *pos >= -1 && *pos < range->specs.count);
    ++*pos;
    if (*pos < range->specs.count)
        return static_cast<HttpHdrRangeSpec *>(range->specs.items[*pos]);
    return nullptr;
}

static void httpHdrRangeSpecDebug(const char *what, const HttpHdrRangeSpec *spec)
{
    debug(64, 5)("httpHdrRangeSpecCanonize: %s: [%" PRId64 ", %" PRId64 ") len: %" PRId64 "\n", what,
                 spec->offset, spec->offset + spec->length, spec->length);
}

/* Fits one spec to clen; true when it still holds a byte. */
static bool httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen)
{
    httpHdrRangeSpecDebug("have", spec);
    if (clen < 0) {
        spec->length = 0; /* nothing fits an object of unknown length */
    } else {
        // With clen 100, "-50" starts at 50. With clen 30 it starts at 0, and the clipping below
        // cuts its length to 30.
        if (!known_spec(spec->offset)) /* suffix */
            spec->offset = spec->length > clen ? 0 : clen - spec->length;
        else if (!known_spec(spec->length)) /* to the end */
            spec->length = spec->offset > clen ? 0 : clen - spec->offset;
        // Here clen - offset can't be negative in the second branch. For clen 100, "90-200" has
        // length 111 and is cut to 10, while "100-" already has length 0 and is dropped by the
        // caller.
        if (spec->offset > clen)
            spec->length = 0;
        else if (spec->length > clen - spec->offset)
            spec->length = clen - spec->offset;
    }
    httpHdrRangeSpecDebug("done", spec);
    return spec->length > 0;
}

int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen)
{
    xassert(range);
    debug(64, 3)("httpHdrRangeCanonize: started with %d specs, clen: %" PRId64 "\n",
                 range->specs.count, clen);
    // Surviving spec pointers move to goods in their old order and the rest are freed at once, so
    // range->specs holds stale pointers until it is replaced below.
    Stack goods;
    arrayInit(&goods);
    int bad = 0;
    for (int i = 0; i < range->specs.count; ++i) {
        HttpHdrRangeSpec *spec = static_cast<HttpHdrRangeSpec *>(range->specs.items[i]);
        if (httpHdrRangeSpecCanonize(spec, clen)) {
            arrayAppend(&goods, spec);
        } else {
            httpHdrRangeSpecDestroy(spec);
            bad++;
        }
    }
    debug(64, 3)("httpHdrRangeCanonize: found %d bad specs\n", bad);
    // This releases the old pointer storage but not the specs, which goods still refers to. The
    // assignment then hands the storage of goods to the range, so goods must not be cleaned here.
    arrayClean(&range->specs);
    range->specs = goods;
    /* Overlapping and adjacent specs are kept as the client wrote them. */
    debug(64, 3)("httpHdrRangeCanonize: had %d specs, merged %d specs\n", range->specs.count, 0);
    debug(64, 3)("httpHdrRangeCanonize: finished with %d specs\n", range->specs.count);
    return range->specs.count > 0;
}

int httpHdrRangeWillBeComplex(const HttpHdrRange *range)
{
    xassert(range);
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        // A suffix has no known start yet, so it neither fails the test nor moves the bound.
        if (!known_spec(spec->offset))
            continue;
        if (spec->offset < offset)
            return 1;
        // The bound is the end of the spec, or just its start when the length is open. "50-, 60-"
        // therefore passes, while "0-9, 5-" fails because 5 is below 10.
        offset = spec->offset;
        if (known_spec(spec->length))
            offset += spec->length;
    }
    return 0;
}

int httpHdrRangeIsComplex(const HttpHdrRange *range)
{
    xassert(range);
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        // Touching ranges are in order: after "0-9" the bound is 10, and "10-19" starts exactly
        // there.
        if (spec->offset < offset)
            return 1;
        offset = spec->offset + spec->length;
    }
    return 0;
}

int64_t httpHdrRangeLowestOffset(const HttpHdrRange *range, int64_t size)
{
    xassert(range);
    bool found = false;
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        int64_t current = spec->offset;
        if (!known_spec(current)) {
            // No start can be lower than 0, so the walk ends early when a suffix covers the whole
            // object or can't be resolved. A size of -1 also ends here for a suffix, since parsed
            // lengths are positive.
            if (!known_spec(spec->length) || spec->length > size)
                return 0;
            current = size - spec->length;
        }
        // found is needed because offset starts at 0, which would otherwise beat every real start.
        // For "20-, -90" and size 100 the candidates are 20 and 10, giving 10.
        if (!found || current < offset)
            offset = current;
        found = true;
    }
    return offset;
}

int64_t httpHdrRangeFirstOffset(const HttpHdrRange *range)
{
    xassert(range);
    int64_t offset = range_spec_unknown;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        // The unknown marker also means "none yet" and is below every real offset, so it has to be
        // tested before comparing.
        if (known_spec(spec->offset) && (!known_spec(offset) || spec->offset < offset))
            offset = spec->offset;
    }
    return offset;
}

/* ---- Content-Range ---- */

HttpHdrContRange *httpHdrContRangeCreate(void)
{
    HttpHdrContRange *r = static_cast<HttpHdrContRange *>(memAllocate(MEM_HTTPHDRCONTRANGE));
    r->spec.offset = r->spec.length = range_spec_unknown;
    r->elength = range_spec_unknown;
    return r;
}

/* The range part [field, field + flen) of a Content-Range value. */
static bool httpHdrRangeRespSpecParseInit(HttpHdrRangeSpec *spec, const char *field, int flen)
{
    // The reset matters for "*", which returns with both parts unknown, and for "5-", whose length
    // is never filled in.
    spec->offset = spec->length = range_spec_unknown;
    if (flen == 1 && *field == '*')
        return true;
    if (flen < 2)
        return false;
    const char *dash = static_cast<const char *>(memchr(field, '-', flen));
    if (!dash) {
        debug(68, 2)("invalid (no '-') resp-range-spec near: '%s'\n", field);
        return false;
    }
    if (!rangeReadFirstLast(spec, field, flen, dash))
        return false;
    if (spec->length == 0) {
        debug(68, 2)("invalid range (%" PRId64 " += %" PRId64 ") in resp-range-spec near: '%s'\n",
                     spec->offset, spec->length, field);
        return false;
    }
    return true;
}

static bool httpHdrContRangeParseInit(HttpHdrContRange *range, const char *str)
{
    if (strncasecmp(str, "bytes ", 6))
        return false;
    str += 6;
    const char *slash = strchr(str, '/');
    if (!slash)
        return false;
    // The slash bounds the range part, so the dash search can't reach into the entity length.
    if (!httpHdrRangeRespSpecParseInit(&range->spec, str, (int)(slash - str)))
        return false;
    const char *elen = slash + 1;
    if (*elen == '*')
        range->elength = range_spec_unknown;
    else if (!httpHeaderParseSize(elen, &range->elength))
        return false;
    debug(68, 8)("parsed content-range field: %" PRId64 "-%" PRId64 " / %" PRId64 "\n",
                 range->spec.offset, range->spec.offset + range->spec.length - 1, range->elength);
    return true;
}

HttpHdrContRange *httpHdrContRangeParseCreate(const char *str)
{
    xassert(str);
    HttpHdrContRange *r = httpHdrContRangeCreate();
    debug(68, 8)("parsing content-range field: '%s'\n", str);
    // A failed parse may have filled some fields already; the whole record is discarded, so
    // callers never see half a value.
    if (!httpHdrContRangeParseInit(r, str)) {
        httpHdrContRangeDestroy(r);
        r = nullptr;
    }
    return r;
}

void httpHdrContRangeSet(HttpHdrContRange *cr, HttpHdrRangeSpec spec, int64_t ent_len)
{
    xassert(cr);
    cr->spec = spec;
    cr->elength = ent_len;
}

void httpHdrContRangePackInto(const HttpHdrContRange *range, Packer *p)
{
    xassert(range && p);
    const HttpHdrRangeSpec *spec = &range->spec;
    // One unknown part is enough to write "*", so a parsed "5-" is not packed as an open range.
    // Otherwise the last byte is inclusive: offset 0 and length 100 give "0-99".
    if (!known_spec(spec->offset) || !known_spec(spec->length))
        packerPrintf(p, "bytes *");
    else
        packerPrintf(p, "bytes %" PRId64 "-%" PRId64, spec->offset, spec->offset + spec->length - 1);
    if (!known_spec(range->elength))
        packerPrintf(p, "/*");
    else
        packerPrintf(p, "/%" PRId64, range->elength);
}

void httpHdrContRangeDestroy(HttpHdrContRange *range)
{
    xassert(range);
    memFree(range, MEM_HTTPHDRCONTRANGE);
}
