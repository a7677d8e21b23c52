/*
 * The gopher gateway (RFC 1436): fetches "gopher" URLs on a connection that
 * forwarding opened. It sends the selector, stores a pseudo-HTTP reply
 * header chosen by the item type, and copies the server's answer into the
 * store entry, turning menus, index-search results and CSO phone-book
 * results into HTML on the way; index and CSO items without a query get a
 * search page of its own. Forwarding calls gopherStart; the client side
 * asks gopherCachable.
 *
 * Steps of one fetch: parsed -> (search page: done) | sending -> reading
 * (the reply header is stored with the first bytes of the answer) -> done
 * at the server's close. Every end closes the server descriptor, whose
 * close handler frees the record.
 */
#pragma once

struct FwdState;
struct StoreEntry;

/* Longest host text kept from a URL (longer text is cut). */
#define GOPHER_HOST_SZ 128
/* Room for the %-decoded selector, its terminator included. */
#define GOPHER_SELECTOR_SZ 4096
/* Bytes read from the server per readiness. */
#define GOPHER_READ_SZ 4095
/* An incomplete line is held up to this many bytes; complete lines are cut
 * to one less. */
#define GOPHER_LINE_SZ 4096
/* Converted output is appended to the entry once it grows past this. */
#define GOPHER_OUTPUT_SZ 65536
#define GOPHER_DEFAULT_PORT 70

enum GopherConversion {
    GOPHER_CONV_NONE = 0, /* data copied as it is */
    GOPHER_CONV_MENU = 1,
    GOPHER_CONV_INDEX_RESULT = 2,
    GOPHER_CONV_CSO_RESULT = 3,
    GOPHER_CONV_INDEX_PAGE = 4,
    GOPHER_CONV_CSO_PAGE = 5
};

/* One gopher fetch (xcalloc, callback data). */
struct GopherStateData {
    StoreEntry *entry; /* locked while the record lives */
    char host[GOPHER_HOST_SZ + 1];
    GopherConversion conversion;
    int HTML_header_added;  /* the HTML page head has been produced */
    int port;
    char type_id;           /* the item type: first character of the path */
    char request[GOPHER_SELECTOR_SZ]; /* the selector, %-decoded */
    int data_in;            /* converted output or a generated page exists */
    int cso_recno;          /* CSO record whose lines are being shown */
    int len;                /* bytes of an incomplete line held in buf */
    char *buf;              /* GOPHER_LINE_SZ bytes from the 4 KB pool */
    int fd;                 /* the server connection */
    FwdState *fwd;
    int reply_hdr_stored;   /* the pseudo-HTTP reply header is in the entry */
};

/*
 * Starts the fetch of fwd->entry's URL on fwd->server_fd (open and
 * connected). From then on this module owns the descriptor; the outcome
 * reaches forwarding through fwdComplete, fwdFail or an error page stored
 * in the entry. A URL that does not parse, or whose selector holds CR, LF
 * or NUL, gets the ERR_INVALID_URL page and nothing is sent.
 */
void gopherStart(FwdState *fwd);

/* 1 unless url's item type is 2, 7, 8 or T (a URL that does not parse
 * counts as cachable). */
int gopherCachable(const char *url);

/*
 * Splits a gopher URL into its item type, %-decoded selector (into a
 * buffer of GOPHER_SELECTOR_SZ), host (cut to GOPHER_HOST_SZ) and port.
 * Returns 0 for another scheme, a URL without a host, or a selector that
 * is too long or holds CR, LF or NUL once decoded.
 */
int gopherRequestParse(const char *url, char *type_id, char *selector, char *host, int *port);

/*
 * Converts len bytes of the answer (none for the generated search pages)
 * by gopherState's conversion and appends the HTML to its entry; keeps an
 * incomplete last line for the next call. Exposed for the unit tests.
 * REQUIRES: a conversion other than GOPHER_CONV_NONE.
 */
void GopherHTML(GopherStateData *gopherState, const char *inbuf, int len);
