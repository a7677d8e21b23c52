/*
 * Cache-Control values: the directive table, parsing a joined directive list
 * into a bit set with the max-age value, packing it back into a field value,
 * and counting directives for the header statistics. Replies, requests and
 * the freshness rules read the record.
 */
#pragma once

#include "http/HttpHeader.h"

enum HttpHdrCcDirective {
    CC_PUBLIC = 0,
    CC_PRIVATE,
    CC_NO_CACHE,
    CC_NO_STORE,
    CC_NO_TRANSFORM,
    CC_MUST_REVALIDATE,
    CC_PROXY_REVALIDATE,
    CC_MAX_AGE,
    CC_ONLY_IF_CACHED,
    CC_OTHER,   /* every directive outside the table */
    CC_ENUM_END /* 10 */
};

/* From the "HttpHdrCc" pool. */
struct HttpHdrCc {
    int mask;    /* bit per directive present, CC_OTHER included */
    int max_age; /* seconds, -1 when unset */
};

/* Directive information, CC_ENUM_END records, built by httpHdrCcInitModule. */
extern HttpHeaderFieldInfo *CcFieldsInfo;

/* Start-up, called by httpHeaderInitModule. */
void httpHdrCcInitModule(void);

/* A new record: no directive, max_age -1. */
HttpHdrCc *httpHdrCcCreate(void);
/* A new record parsed from a joined list, or NULL when no directive was
 * found. The caller destroys it. */
HttpHdrCc *httpHdrCcParseCreate(const String *str);
/* Parses the list into cc; nonzero when some directive bit is set.
 * REQUIRES: cc && str. */
int httpHdrCcParseInit(HttpHdrCc *cc, const String *str);
/* REQUIRES: cc. */
void httpHdrCcDestroy(HttpHdrCc *cc);
/* Writes the directives as a field value (CC_OTHER never). REQUIRES: cc && p. */
void httpHdrCcPackInto(const HttpHdrCc *cc, Packer *p);
/* 0 or more sets max-age; a negative value clears it. */
void httpHdrCcSetMaxAge(HttpHdrCc *cc, int max_age);
/* Counts the id of every directive present into hist. */
void httpHdrCcUpdateStats(const HttpHdrCc *cc, StatHist *hist);
