/*
 * Requests: the parsed form of one HTTP request, shared by link counts
 * between its holders (client request, store object, forwarding, access
 * checks, lookups); packing its request line and header to echo or forward
 * it, and the filter of header fields passed on to the next hop.
 */
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <ctime>

#include "http/HttpHeader.h"
#include "http/err_type.h"
#include "http/hierarchy.h"
#include "http/url.h"
#include "runtime/String.h"

struct HttpHdrCc;
struct HttpHdrRange;
struct Packer;

/* From the "request_t" pool; a new record is all zero. */
struct request_t {
    method_t method;
    protocol_t protocol;         /* PROTO_NONE for CONNECT */
    char login[MAX_LOGIN_SZ];    /* text before the last "@" of the authority */
    char host[REQUEST_HOST_SZ];  /* lower case, no trailing dots, <= MAX_HOST_LEN */
    char auth_user_name[64];     /* set by the access checks */
    unsigned short port;
    String urlpath;              /* path and query; after "urn:" for URNs */
    char *canonical;             /* owned, built by urlCanonicalForm */
    int link_count;
    request_flags flags;
    HttpHdrCc *cache_control;    /* owned, or NULL */
    HttpHdrRange *range;         /* owned, or NULL */
    float http_ver;
    time_t ims;                  /* -1 when absent or not a date */
    int ims_length;
    int max_forwards;            /* -1 when absent */
    struct in_addr client_addr;
    struct in_addr my_addr;
    HttpHeader header;           /* owner hoRequest */
    char *body;                  /* owned, or NULL */
    size_t body_sz;
    HierarchyLogEntry hier;      /* how the request was forwarded */
    enum err_type err_type;      /* type of the error page sent, ERR_NONE when none */
    const char *peer_login;      /* borrowed from the neighbour's configuration */
};

/* A new request with link_count 0 (the creator that keeps it links it);
 * urlpath is a copy of aUrlpath when given. */
request_t *requestCreate(method_t method, protocol_t protocol, const char *aUrlpath);
/* One more link; returns the request. */
request_t *requestLink(request_t *request);
/* One link less (NULL is ignored); the last one frees the request.
 * REQUIRES: link_count > 0. */
void requestUnlink(request_t *request);
/* Frees the request and all it owns whatever its link count. */
void requestDestroy(request_t *req);

/* Parses the header block at the start of parse_start (a terminated text,
 * up to its empty line) into the request's header; 0 when the block is not
 * complete or does not parse. */
int httpRequestParseHeader(request_t *req, const char *parse_start);
/* "METHOD urlpath HTTP/1.0\r\n", the fields, "\r\n" (the store appends the
 * same text to an entry with httpRequestSwapOut, store/store_packer.h). */
void httpRequestPackInto(const request_t *req, Packer *p);
/* Number of bytes httpRequestPackInto writes. */
int httpRequestPrefixLen(const request_t *req);
/* 1 when a field of the client's request may be passed on: its id is not
 * in Config.anonymize_headers and its name is not in the client's
 * Connection list strConn (may be NULL). */
int httpRequestHdrAllowed(const HttpHeaderEntry *e, const String *strConn);
