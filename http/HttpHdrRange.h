/*
 * Range and Content-Range values: parsing a Range value into byte-range
 * specs, fitting them to an object's length, the order and offset questions
 * the client side and forwarding ask, and parsing, building and packing
 * Content-Range values. The typed header accessors call the parsers.
 */
#pragma once

#include <cstdint>

#include "lib/Stack.h"
#include "runtime/String.h"

struct Packer;

/* Offsets and lengths are object sizes; -1 means unknown. */
#define range_spec_unknown ((int64_t)-1)
#define known_spec(s) ((s) != range_spec_unknown)

/* One byte range, from the "HttpHdrRangeSpec" pool. A suffix range has an
 * unknown offset (the last length bytes); an open range an unknown length.
 * After canonization both are known and length > 0. */
struct HttpHdrRangeSpec {
    int64_t offset;
    int64_t length;
};

/* From the "HttpHdrRange" pool; owns its specs, in the client's order. */
struct HttpHdrRange {
    Stack specs; /* HttpHdrRangeSpec * */
};

/* Positions of the spec walk start here. */
typedef int HttpHdrRangePos;
#define HttpHdrRangeInitPos (-1)

/* One Content-Range value, from the "HttpHdrContRange" pool. */
struct HttpHdrContRange {
    HttpHdrRangeSpec spec; /* both unknown for "*" */
    int64_t elength;       /* entity length, -1 for "*" */
};

/* A new range from a Range value ("bytes=" and a spec list, any case), or
 * NULL when the unit is not bytes or no spec is valid. REQUIRES: range_spec. */
HttpHdrRange *httpHdrRangeParseCreate(const String *range_spec);
void httpHdrRangeDestroy(HttpHdrRange *range);
/* The spec after *pos (which advances), or NULL after the last.
 * REQUIRES: -1 <= *pos < number of specs. */
HttpHdrRangeSpec *httpHdrRangeGetSpec(const HttpHdrRange *range, HttpHdrRangePos *pos);
/* Fits every spec to clen and drops the empty ones (overlaps are kept);
 * 1 when a spec is left. A negative clen (unknown) leaves none. */
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen);
/* 1 when a spec with a known offset starts before the end of an earlier
 * one, as far as can be told before canonization. */
int httpHdrRangeWillBeComplex(const HttpHdrRange *range);
/* On a canonized range: 1 when a spec starts before the end of the previous. */
int httpHdrRangeIsComplex(const HttpHdrRange *range);
/* Lowest first byte asked for, suffix specs resolved against size; 0 when
 * it cannot be told or there are no specs. */
int64_t httpHdrRangeLowestOffset(const HttpHdrRange *range, int64_t size);
/* Lowest known offset of all specs, -1 when none is known. */
int64_t httpHdrRangeFirstOffset(const HttpHdrRange *range);

/* The boundary text of a multipart reply, httpHdrRangeBoundaryStr, reads the
 * client side's request record and is the client side's own
 * (client/client_side_private.h). */

/* A new record with every value unknown. */
HttpHdrContRange *httpHdrContRangeCreate(void);
/* A new record from a Content-Range value, or NULL. REQUIRES: str. */
HttpHdrContRange *httpHdrContRangeParseCreate(const char *str);
void httpHdrContRangeSet(HttpHdrContRange *cr, HttpHdrRangeSpec spec, int64_t ent_len);
/* "bytes a-b/len", "*" for unknown parts. REQUIRES: range && p. */
void httpHdrContRangePackInto(const HttpHdrContRange *range, Packer *p);
void httpHdrContRangeDestroy(HttpHdrContRange *range);
