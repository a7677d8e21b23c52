/*
 * URLs: the request methods and URL schemes with their names and default
 * ports, the URL parser that turns a URL text into a new request, the
 * canonical and clean forms of a request's URL, the method/scheme test, and
 * host-name helpers. The client side, ICP, HTCP, digests and the protocol
 * modules call it for every URL they take in.
 */
#pragma once

#include <cstdint>

struct request_t;

/* Longest URL text accepted, terminator included. */
#define MAX_URL 4096
/* Size of the host field of a request (127 characters and the terminator,
 * and one spare byte); host names longer than 127 characters are refused. */
#define REQUEST_HOST_SZ 129
#define MAX_HOST_LEN 127
/* Size of the login field of a request. */
#define MAX_LOGIN_SZ 128

enum method_t {
    METHOD_NONE = 0,
    METHOD_GET = 1,
    METHOD_POST = 2,
    METHOD_PUT = 3,
    METHOD_HEAD = 4,
    METHOD_CONNECT = 5,
    METHOD_TRACE = 6,
    METHOD_PURGE = 7,
    METHOD_ENUM_END = 8
};

enum protocol_t {
    PROTO_NONE = 0,
    PROTO_HTTP = 1,
    PROTO_FTP = 2,
    PROTO_GOPHER = 3,
    PROTO_WAIS = 4,
    PROTO_CACHEOBJ = 5,
    PROTO_ICP = 6,
    PROTO_HTCP = 7,
    PROTO_URN = 8,
    PROTO_WHOIS = 9,
    PROTO_INTERNAL = 10,
    PROTO_HTTPS = 11,
    PROTO_MAX = 12
};

/* Names by value: methodNames[METHOD_ENUM_END] and protocolNames[PROTO_MAX + 1]
 * ("TOTAL" for PROTO_MAX). */
extern const char *const methodNames[];
extern const char *const protocolNames[];

/*
 * The 16 one-bit facts that the client side, the access checks and
 * forwarding learn about a request. Copied whole where it is handed on.
 */
struct request_flags {
    unsigned int range : 1;            /* a Range was parsed for a GET request */
    unsigned int nocache : 1;          /* the client asked for a fresh copy */
    unsigned int ims : 1;              /* a valid If-Modified-Since date came along */
    unsigned int auth : 1;             /* Authorization or a login in the URL */
    unsigned int cachable : 1;         /* the reply may be stored */
    unsigned int hierarchical : 1;     /* may go through neighbour caches */
    unsigned int loop_detected : 1;    /* Via names this cache */
    unsigned int client_keepalive : 1; /* the client connection stays open */
    unsigned int proxying : 1;         /* sent to a neighbour cache */
    unsigned int refresh : 1;          /* revalidates a stale cached object */
    unsigned int proxy_auth_used : 1;  /* a proxy_auth check read the credentials */
    unsigned int redirected : 1;       /* a redirector rewrote the URL */
    unsigned int needs_validation : 1; /* the cached object must be validated */
    unsigned int nocache_to_ims : 1;   /* a reload that may become an IMS request */
    unsigned int accelerated : 1;      /* arrived in accelerator mode */
    unsigned int internal : 1;         /* names an internal object */
};

/* The value with no bit set, for entries created without a client request. */
extern request_flags null_request_flags;

/* Start-up: clears null_request_flags. */
void urlInitialize(void);

/* Method of a name, case ignored; METHOD_NONE when unknown. */
method_t urlMethodParse(const char *name);

/* Protocol of a scheme word, case ignored ("file" is PROTO_FTP); PROTO_NONE
 * when unknown. */
protocol_t urlProtocolParse(const char *scheme);

/* Default port of a protocol, 0 for those without one. */
int urlDefaultPortOf(protocol_t protocol);

/*
 * Parses a URL into a new, unlinked request (the caller links it), or returns
 * NULL when the text is not a URL that the server takes. The text must be
 * writable and terminated: a URL that is too long is cut in place after 2048
 * characters. Hosts longer than MAX_HOST_LEN, logins longer than 127
 * characters, ports outside 1..65535 and URLs whose canonical form would not
 * fit MAX_URL are refused rather than cut. The outcome also depends on
 * Config.append_domain and Config.uri_whitespace.
 */
request_t *urlParse(method_t method, char *url);

/* A new, unlinked request for urn (a text that begins with "urn:"): the
 * method, PROTO_URN and the text after "urn:" as its path. Never fails. */
request_t *urnParse(method_t method, const char *urn);

/* Canonical URL of the request: built on the first call and kept in
 * request->canonical (owned by the request); later calls return that copy. */
const char *urlCanonicalForm(request_t *request);

/* The URL as it goes into logs, error pages and report pages: passwords
 * masked as urlLogForm writes them, the query cut when strip_query_terms is
 * on, white space escaped. Static text, valid until the next call. */
const char *urlCanonicalCleanForm(const request_t *request);

/* Room for the text of urlLogForm, terminator
 * included: longer ones are cut. */
#define URL_LOG_FORM_SZ (2 * MAX_URL)

/* A URL text as every log writes it: the password of its login (of any
 * scheme, and of a CONNECT target "user:password@host:port") and the
 * cache-manager password after the first "@" of a cache_object URL's path
 * read "XXXXXXXXXX" ("scheme://user:XXXXXXXXXX@host/",
 * "cache_object://host/action@XXXXXXXXXX"); empty passwords stay empty.
 * url itself when it holds no password, else a static text valid until the
 * next call. REQUIRES: url. */
const char *urlLogForm(const char *url);

/* 1 when the request's method may be used with its protocol, else 0. */
int urlRequestAllowed(const request_t *request);

/* 1 when host lies in domain (a leading "." in domain excludes the domain's
 * own name), case ignored; else 0. */
int urlDomainMatch(const char *domain, const char *host);

/* Host part of a URL text (no login, no port) in a static area of 128
 * bytes, valid until the next call; NULL when the text holds no ":". */
const char *urlHostnameOf(const char *url);

/* Decodes "%" escapes. With copy set, works on a new copy that the caller
 * frees with xfree; otherwise in place and returns url itself. */
char *urlHexDecode(char *url, int copy);

/* The value of a hexadecimal digit, or -1 for any other character. */
int urlHexValue(char c);
