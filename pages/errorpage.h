/*
 * Error pages: the error types, the page templates (one file per type, read
 * from "error_directory" at start-up and after each reconfiguration, plus
 * one page per "deny_info" line), the expansion of a template's %-codes for
 * one error record, and the two ways a page reaches the client: stored as
 * the whole reply of a pending store entry, or written straight to a
 * socket. Every value that comes from outside (URLs, request text, host
 * names, server and resolver messages) is HTML-escaped when it is put into a
 * page; the operator's own texts (err_html_text, the signature) are not.
 */
#pragma once

#include <netinet/in.h>

#include "http/HttpStatusLine.h"
#include "http/err_type.h"

struct HttpReply;
struct MemBuf;
struct StoreEntry;
struct request_t;
struct wordlist;

/* Names indexed by err_type, ERR_MAX included (31 rows). */
extern const char *const errTypeNames[ERR_MAX + 1];

/* Longest template path (259 characters). */
#define ERROR_PATH_SZ 260

/* Called by errorSend after the page was written or the write failed
 * (size: the bytes written). */
typedef void ErrorSendCallback(int fd, void *data, int size);

/*
 * One failure to be shown to a client, from the "ErrorState" pool. Made by
 * errorStateCreate; the creator fills the details and hands the record to
 * exactly one of errorAppendToEntry, errorSend, fwdFail or
 * errorStateRelease, which take it over. Owned texts are heap copies that
 * the record frees.
 */
struct ErrorState {
    err_type type;
    int page_id;             /* template shown; type unless a deny_info page */
    enum http_status http_status;
    request_t *request;      /* one link held, or NULL */
    char *url;               /* shown without a request; owned */
    int xerrno;              /* system error number, 0 = none */
    char *host;              /* server host; owned */
    unsigned short port;     /* server port */
    char *dns_message;       /* resolver error text; owned */
    struct in_addr client_addr;
    ErrorSendCallback *callback; /* errorSend: called after the write; NULL = close fd */
    void *callback_data;
    struct {
        unsigned int flag_cbdata : 1; /* registered as callback data by errorSend */
    } flags;
    struct {
        char *request;       /* last FTP command; borrowed */
        char *reply;         /* last FTP reply line; borrowed */
    } ftp;
    char *request_hdrs;      /* raw text of a request that did not parse; owned */
    wordlist *ftp_server_msg; /* the FTP server's message lines; borrowed */
};

/* A new zeroed record with type, page_id = type and status. */
ErrorState *errorStateCreate(err_type type, http_status status);

/*
 * Stores the page of err as the whole reply of entry and completes it; the
 * entry is then negatively cached and marked for release. An entry that is
 * no longer pending (aborted, no readers) only frees err. Adds
 * "Proxy-Authenticate" to a 407 and "WWW-Authenticate" to a 401 page with
 * the realm "proxy_auth_realm". Takes over err.
 * REQUIRES: entry has a MemObject with no data yet.
 */
void errorAppendToEntry(StoreEntry *entry, ErrorState *err);

/*
 * Writes the page of err straight to socket fd, then calls err->callback
 * (fd, callback_data, size), or closes fd when there is none; a write
 * cancelled because fd is closing calls neither. Copies err->type into the
 * request's err_type. Takes over err, which lives until the write ends.
 * REQUIRES: fd >= 0 and open.
 */
void errorSend(int fd, ErrorState *err);

/* A new reply holding the page of err: HTTP/1.0, err->http_status,
 * text/html with its charset, the body's length, expiring now, and
 * "X-Brelk-Error: NAME xerrno". The caller destroys it; err stays the
 * caller's. */
HttpReply *errorMakeReply(ErrorState *err);

/* The page body of err (the expanded template) in a new MemBuf that the
 * caller cleans. REQUIRES: 1 <= err->page_id < the number of pages. */
MemBuf errorBuildBody(ErrorState *err);

/* Frees a record that will not be delivered: unlinks the request and frees
 * the owned texts. NULL is ignored. */
void errorStateRelease(ErrorState *err);

/* A new page id for a "deny_info" page named page_name (ERR_MAX + the number
 * of such pages so far); the page is loaded by the next errorInitialize.
 * Called by the access-list parser. REQUIRES: page_name. */
int errorAddDynamicPage(const char *page_name);

/* The name of a page id: the type name for 0 .. ERR_MAX - 1, the deny_info
 * name of a dynamic id, "ERR_UNKNOWN" otherwise. */
const char *errorPageName(int page_id);

/*
 * Loads every template: the built-in signature, the file of each type name
 * and of each deny_info page, from "error_directory" and, when that fails,
 * from the installed default directory. A page found in neither ends the
 * process with "failed to find or read error text file.". Start-up and
 * after each reconfiguration (after errorFreeAll).
 */
void errorInitialize(void);

/* Frees every template and every deny_info page record; the page ids of the
 * next configuration start again at ERR_MAX. */
void errorFreeAll(void);

/* The HTML-escaped form of text ("<", ">", "&", '"' and "'" as entities) in
 * a static buffer overwritten by the next call; NULL gives "". */
const char *html_quote(const char *text);
