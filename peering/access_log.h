/*
 * The access log: one line per finished client request (and per answered
 * ICP query with "log_icp_queries"), in the native format or the common log
 * format, with the request and reply headers appended when asked; its
 * rotation into numbered copies. Also the result tags of requests with their
 * printed names and the hit set, and hierarchyNote, which records how a
 * request was forwarded. The client side, the ICP server, forwarding and the
 * statistics pages use it.
 */
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "http/url.h"
#include "peering/peer_select.h"

struct MemBuf;

/* The result tag of a request or ICP query. */
enum log_type {
    LOG_NONE = 0,
    LOG_TCP_HIT = 1,
    LOG_TCP_MISS = 2,
    LOG_TCP_REFRESH_HIT = 3,
    LOG_TCP_REF_FAIL_HIT = 4,
    LOG_TCP_REFRESH_MISS = 5,
    LOG_TCP_CLIENT_REFRESH_MISS = 6,
    LOG_TCP_IMS_HIT = 7,
    LOG_TCP_SWAPFAIL_MISS = 8,
    LOG_TCP_NEGATIVE_HIT = 9,
    LOG_TCP_MEM_HIT = 10,
    LOG_TCP_DENIED = 11,
    LOG_TCP_OFFLINE_HIT = 12,
    LOG_UDP_HIT = 13,
    LOG_UDP_MISS = 14,
    LOG_UDP_DENIED = 15,
    LOG_UDP_INVALID = 16,
    LOG_UDP_MISS_NOFETCH = 17,
    LOG_ICP_QUERY = 18,
    LOG_TYPE_MAX = 19 /* end marker, never a real tag */
};

/* Printed names indexed by log_type, LOG_TYPE_MAX included (20 rows). */
extern const char *const logTypeNames[LOG_TYPE_MAX + 1];

/* Longest ident text written, after escaping (the column buffer holds 64). */
#define ACCESS_LOG_IDENT_SZ 64
/* Longest access-log path kept (255 characters). */
#define ACCESS_LOG_PATH_SZ 256

/*
 * The data of one access-log line. Never allocated on its own: the client
 * side keeps one in each request record, the ICP server builds a zeroed one
 * for each logged query. The texts are borrowed; they must stay valid while
 * accessLogWrite runs, which may point url, content_type, ident and
 * method_str at other texts (constant texts or its own static buffer).
 * A field of this type whose name is the type's name must be declared with
 * the elaborated form: "enum log_type log_type;".
 */
struct AccessLogEntry {
    const char *url;           /* NULL is written as "-" */
    method_t method;
    int status;                /* HTTP status sent; 0 when none */
    const char *content_type;  /* NULL or empty is written as "-" */
    float version;             /* HTTP version of the request; 0 for ICP */
    int icp_opcode;            /* non-zero only in ICP records */
    struct in_addr client_addr;
    int64_t size;              /* bytes sent to the client (ICP: reply length) */
    enum log_type log_type;
    int msec;                  /* service time */
    const char *ident;         /* user name; NULL or empty is written as "-" */
    const char *req_headers;   /* request header text, or NULL */
    const char *rep_headers;   /* reply header text, or NULL */
    const char *method_str;    /* set by accessLogWrite: the method column */
    HierarchyLogEntry hier;
};

/*
 * Opens "cache_access_log" for appending (created when missing) and enables
 * the log. A file that cannot be opened ends the process through fatal().
 * Start-up only; reconfiguration keeps the descriptor.
 * REQUIRES: Config.cache_access_log is set; the descriptor table exists.
 */
void accessLogOpen(void);

/*
 * Formats the line of al and queues it for appending; nothing while the log
 * is not enabled. Normalises al as described above and sets al->method_str.
 * Never waits: with "log_fqdn" the client column uses a cached name only.
 * REQUIRES: al.
 */
void accessLogWrite(AccessLogEntry *al);

/*
 * Appends the line of al (terminated by its line end) to mb, in the format
 * chosen by "emulate_httpd_log" and "log_mime_hdrs", after the same
 * normalisation as accessLogWrite; the time is the main loop's clock. This
 * is what accessLogWrite queues. Control bytes in the URL and content type
 * (and blanks in the URL) are written as "%xx", so that one line stays one
 * line of its columns; the values of Authorization, Proxy-Authorization,
 * Cookie and Set-Cookie fields in the header brackets are masked.
 * REQUIRES: al, an initialised mb.
 */
void accessLogFormat(AccessLogEntry *al, MemBuf *mb);

/*
 * The header escape of the "log_mime_hdrs" brackets: every byte outside
 * 0x20..0x7E and each of "#%;<>?{}|\^~`[] becomes "%" and two lower-case
 * hexadecimal digits. A new text the caller frees with xfree; NULL gives "".
 */
char *accessLogQuote(const char *header);

/*
 * Rotates the log into "logfile_rotate" numbered copies (".0" the newest)
 * and reopens it; with 0 copies it is only reopened. A path that exists and
 * is not a regular file is left alone. A failed reopen ends the process.
 */
void accessLogRotate(void);

/* Closes the log after everything queued has been written; disables it.
 * Nothing when it is not open. */
void accessLogClose(void);

/* Records how a request was forwarded: code and at most 127 characters of
 * host (none gives the empty text). REQUIRES: hl. */
void hierarchyNote(HierarchyLogEntry *hl, hier_code code, const char *host);

/* 1 for TCP_HIT, TCP_REFRESH_HIT, TCP_REF_FAIL_HIT, TCP_IMS_HIT,
 * TCP_NEGATIVE_HIT, TCP_MEM_HIT and TCP_OFFLINE_HIT; else 0. */
int logTypeIsHit(log_type code);
