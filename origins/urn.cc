/*
 * URN resolution. One UrnState per URN request moves through:
 *   URN_CHECKING  the resolver URL goes through http_access with the
 *                 client's address (the host is the client's own text, so
 *                 the URL is checked like any request of that client);
 *   URN_READING   the resolver's answer is read from its store entry, which
 *                 forwarding fills (miss_access applies) or the store holds;
 * and ends in urnStateFree once a page is stored into the client's entry.
 */
#include "origins/urn.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/mime_hdrs.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "pages/errorpage.h"
#include "peering/net_db.h"
#include "runtime/MemBuf.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_packer.h"

enum urn_step_t {
    URN_CHECKING = 1,
    URN_READING = 2
};

struct UrnState {
    StoreEntry *entry;    /* the client's entry; locked */
    StoreEntry *urlres_e; /* the resolver's answer; locked, read as a store client */
    request_t *request;   /* the URN request; linked */
    request_t *urlres_r;  /* the resolver request; linked */
    char *buf;            /* a 4 KB pool buffer while reading */
    urn_step_t step;
    struct {
        unsigned int force_menu : 1;
    } flags;
};

/* One candidate location. */
struct UrnUrlEntry {
    char *url;  /* owned; NULL ends the array */
    char *host; /* owned */
    int rtt;    /* ms; 0 when unknown */
    struct {
        unsigned int cached : 1;
    } flags;
};

static void urnStateFreeMemory(void *p, int)
{
    xfree(p);
}

static void urnStateFree(UrnState *urnState)
{
    if (urnState->buf)
        memFree(urnState->buf, MEM_4K_BUFFER);
    urnState->buf = nullptr;
    if (urnState->urlres_e) {
        storeUnregister(urnState->urlres_e, urnState);
        storeUnlockObject(urnState->urlres_e);
        urnState->urlres_e = nullptr;
    }
    storeUnlockObject(urnState->entry);
    urnState->entry = nullptr;
    requestUnlink(urnState->request);
    requestUnlink(urnState->urlres_r);
    urnState->request = urnState->urlres_r = nullptr;
    cbdataFree(urnState);
}

/* Stores an error page for the URN request into the client's entry. */
static void urnStoreError(UrnState *urnState, err_type type, http_status status, const char *url)
{
    ErrorState *err = errorStateCreate(type, status);
    err->request = requestLink(urnState->request);
    err->client_addr = urnState->request->client_addr;
    if (url)
        err->url = xstrdup(url);
    errorAppendToEntry(urnState->entry, err);
}

static void urnFailAndFree(UrnState *urnState)
{
    urnStoreError(urnState, ERR_URN_RESOLVE, HTTP_NOT_FOUND, nullptr);
    urnStateFree(urnState);
}

static void urnFreeCandidates(UrnUrlEntry *list)
{
    if (list == nullptr)
        return;
    for (UrnUrlEntry *u = list; u->url; u++) {
        xfree(u->url);
        xfree(u->host);
    }
    xfree(list);
}

/* The locations in text, one per line (CR or LF ends a line, empty lines
 * skipped); lines without a host are left out. The caller frees the
 * array with urnFreeCandidates. */
static UrnUrlEntry *urnParseReply(const char *inbuf, method_t m)
{
    debug(52, 3)("urnParseReply\n");
    char *buf = xstrdup(inbuf);
    int n = URN_INITIAL_CANDIDATES;
    int i = 0;
    UrnUrlEntry *list = (UrnUrlEntry *)xcalloc(n + 1, sizeof(UrnUrlEntry));
    char *save = nullptr;
    for (char *token = strtok_r(buf, "\r\n", &save); token; token = strtok_r(nullptr, "\r\n", &save)) {
        debug(52, 3)("urnParseReply: got '%s'\n", token);
        if (i == n) {
            int old = n;
            n <<= 2;
            list = (UrnUrlEntry *)xrealloc(list, (size_t)(n + 1) * sizeof(UrnUrlEntry));
            memset(list + old, 0, (size_t)(n + 1 - old) * sizeof(UrnUrlEntry));
        }
        const char *host = urlHostnameOf(token);
        if (host == nullptr || *host == '\0')
            continue;
        UrnUrlEntry *u = &list[i];
        u->host = xstrdup(host);
        u->rtt = netdbHostRtt(u->host);
        if (u->rtt == 0) {
            debug(52, 3)("urnParseReply: Pinging %s\n", u->host);
            netdbPingSite(u->host);
        }
        u->url = xstrdup(token);
        u->flags.cached = storeGetPublic(u->url, m) ? 1 : 0;
        i++;
    }
    debug(52, 3)("urnParseReply: Found %d URLs\n", i);
    xfree(buf);
    return list;
}

/* The target: the only candidate, else the one of least known rtt (the
 * later of equals), else none. */
static const UrnUrlEntry *urnFindMinRtt(const UrnUrlEntry *urls)
{
    debug(52, 3)("urnFindMinRtt\n");
    const UrnUrlEntry *min_u = nullptr;
    int urlcnt = 0;
    for (const UrnUrlEntry *u = urls; u->url; u++)
        urlcnt++;
    if (urlcnt == 1)
        min_u = urls;
    else
        for (const UrnUrlEntry *u = urls; u->url; u++) {
            if (u->rtt == 0)
                continue;
            if (min_u == nullptr || u->rtt <= min_u->rtt)
                min_u = u;
        }
    debug(52, 1)("urnFindMinRtt: Returning '%s' RTT %d\n", min_u ? min_u->url : "NONE", min_u ? min_u->rtt : 0);
    return min_u;
}

/* Ascending rtt, unknown ones last. */
static int urnUrlEntrySort(const void *A, const void *B)
{
    const UrnUrlEntry *a = (const UrnUrlEntry *)A;
    const UrnUrlEntry *b = (const UrnUrlEntry *)B;
    if (a->rtt == b->rtt)
        return 0;
    if (a->rtt == 0)
        return 1;
    if (b->rtt == 0)
        return -1;
    return a->rtt < b->rtt ? -1 : 1;
}

/* Stores the 302 page listing urls into the client's entry. */
static void urnStoreAnswer(UrnState *urnState, UrnUrlEntry *urls, int count, const char *target)
{
    StoreEntry *e = urnState->entry;
    if (e->store_status != STORE_PENDING)
        return;
    /* Every text from outside goes onto the page escaped. */
    std::string title = html_quote(storeUrl(e));
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb,
                 "<TITLE>Select URL for %s</TITLE>\n"
                 "<H2>Select URL for %s</H2>\n"
                 "<TABLE BORDER=0 WIDTH=\"100%%\">\n",
                 title.c_str(), title.c_str());
    for (int i = 0; i < count; i++) {
        const UrnUrlEntry *u = &urls[i];
        std::string url = html_quote(u->url);
        memBufPrintf(&mb, "<TR><TD><A HREF=\"%s\">%s</A></TD>", url.c_str(), url.c_str());
        if (u->rtt > 0)
            memBufPrintf(&mb, "<TD align=right>%4d </it>ms</it></TD>", u->rtt);
        else
            memBufPrintf(&mb, "<TD align=right>Unknown</TD>");
        memBufPrintf(&mb, "<TD>%s</TD></TR>\n", u->flags.cached ? "    [cached]" : " ");
    }
    memBufPrintf(&mb, "</TABLE><HR>\n<ADDRESS>\nGenerated by %s@%s\n</ADDRESS>\n", fullProgramName,
                 getMyHostname() ? getMyHostname() : "localhost");
    storeBuffer(e);
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReset(rep);
    httpReplySetHeaders(rep, 1.0f, HTTP_MOVED_TEMPORARILY, nullptr, "text/html", (int64_t)mb.size, 0,
                        currentSeconds);
    if (urnState->flags.force_menu) {
        debug(52, 3)("urnHandleReply: forcing menu\n");
    } else if (target) {
        httpHeaderPutStr(&rep->header, HDR_LOCATION, target);
    }
    httpBodySet(&rep->body, &mb);
    httpReplySwapOut(rep, e);
    storeBufferFlush(e);
    storeComplete(e);
}

static void urnHandleReply(void *data, char *buf, ssize_t size)
{
    UrnState *urnState = (UrnState *)data;
    StoreEntry *urlres_e = urnState->urlres_e;
    xassert(urnState->step == URN_READING);
    debug(52, 3)("urnHandleReply: Called with size=%d.\n", (int)size);
    /* An aborted, failed or empty answer would otherwise leave the client
     * waiting for ever. */
    if (EBIT_TEST(urlres_e->flags, ENTRY_ABORTED) || size <= 0) {
        urnFailAndFree(urnState);
        return;
    }
    if (urlres_e->store_status == STORE_PENDING && size < URN_BUF_SZ) {
        storeClientCopy(urlres_e, size, 0, URN_BUF_SZ, urnState->buf, urnHandleReply, urnState);
        return;
    }
    /* Only the first URN_BUF_SZ - 1 bytes are read, as one text. */
    size_t len = (size_t)size < URN_BUF_SZ ? (size_t)size : URN_BUF_SZ - 1;
    char text[URN_BUF_SZ];
    memcpy(text, buf, len);
    text[len] = '\0';
    size_t k = mimeHeadersEnd(text, len);
    if (k == 0) {
        debug(52, 1)("urnHandleReply: didn't find end-of-headers for %s\n", storeUrl(urnState->entry));
        urnFailAndFree(urnState);
        return;
    }
    HttpReply *rep = urlres_e->mem_obj->reply;
    char hdr[URN_BUF_SZ];
    memcpy(hdr, text, k);
    hdr[k] = '\0';
    httpReplyParse(rep, hdr);
    debug(52, 3)("mem->reply exists, code=%d.\n", (int)rep->sline.status);
    if (rep->sline.status != HTTP_OK) {
        debug(52, 3)("urnHandleReply: failed.\n");
        urnFailAndFree(urnState);
        return;
    }
    const char *s = text + k;
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
        s++;
    UrnUrlEntry *urls = urnParseReply(s, urnState->request->method);
    int count = 0;
    while (urls[count].url)
        count++;
    if (count == 0) {
        debug(52, 3)("urnTranslateDone: unknown URN %s\n", storeUrl(urnState->entry));
        urnFreeCandidates(urls);
        urnFailAndFree(urnState);
        return;
    }
    const UrnUrlEntry *min_u = urnFindMinRtt(urls);
    char *target = min_u ? xstrdup(min_u->url) : nullptr;
    qsort(urls, (size_t)count, sizeof(UrnUrlEntry), urnUrlEntrySort);
    urnStoreAnswer(urnState, urls, count, target);
    xfree(target);
    urnFreeCandidates(urls);
    urnStateFree(urnState);
}

/* The resolver's answer is read from the store, fetched first when the
 * store does not hold it. */
static void urnFetch(UrnState *urnState, const char *urlres)
{
    request_t *urlres_r = urnState->urlres_r;
    urnState->step = URN_READING;
    StoreEntry *urlres_e = storeGetPublic(urlres, METHOD_GET);
    if (urlres_e && storeEntryValidToSend(urlres_e)) {
        storeLockObject(urlres_e);
        storeCreateMemObject(urlres_e, urlres, urlres);
        storeClientRegister(urlres_e, urnState);
    } else {
        /* A miss of the resolver URL is a miss of this client's. */
        if (Config.miss_access) {
            aclCheck_t *ch = aclChecklistCreate(Config.miss_access, urlres_r, urnState->request->client_addr,
                                                urnState->request->my_addr,
                                                httpHeaderGetStr(&urnState->request->header, HDR_USER_AGENT),
                                                nullptr);
            int allowed = aclCheckFast(Config.miss_access, ch);
            aclChecklistFree(ch);
            if (!allowed) {
                urnStoreError(urnState, ERR_FORWARDING_DENIED, HTTP_FORBIDDEN, nullptr);
                urnStateFree(urnState);
                return;
            }
        }
        urlres_e = storeCreateEntry(urlres, urlres, null_request_flags, METHOD_GET);
        storeClientRegister(urlres_e, urnState);
        fwdStart(-1, urlres_e, urlres_r, addr_none, addr_none);
    }
    urnState->urlres_e = urlres_e;
    urnState->buf = (char *)memAllocate(MEM_4K_BUFFER);
    storeClientCopy(urlres_e, 0, 0, URN_BUF_SZ, urnState->buf, urnHandleReply, urnState);
}

static void urnAccessDone(int answer, void *data)
{
    UrnState *urnState = (UrnState *)data;
    xassert(urnState->step == URN_CHECKING);
    debug(52, 3)("urnAccessDone: %s is %s\n", storeUrl(urnState->entry), answer == ACL_ALLOWED ? "ALLOWED" : "DENIED");
    if (answer != ACL_ALLOWED) {
        urnStoreError(urnState, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, nullptr);
        urnStateFree(urnState);
        return;
    }
    urnFetch(urnState, urlCanonicalForm(urnState->urlres_r));
}

void urnStart(request_t *r, StoreEntry *e)
{
    debug(52, 3)("urnStart: '%s'\n", storeUrl(e));
    UrnState *urnState = (UrnState *)xcalloc(1, sizeof(UrnState));
    cbdataAdd(urnState, urnStateFreeMemory, 0);
    urnState->entry = e;
    urnState->request = requestLink(r);
    storeLockObject(e);
    const char *path = strBuf(r->urlpath) ? strBuf(r->urlpath) : "";
    if (strncasecmp(path, "menu.", 5) == 0) {
        path += 5;
        urnState->flags.force_menu = 1;
    }
    std::string host(path, strcspn(path, ":"));
    char urlres[URN_BUF_SZ];
    snprintf(urlres, sizeof(urlres), "http://%s/uri-res/N2L?urn:%s", host.c_str(), path);
    char parse_buf[URN_BUF_SZ];
    xstrncpy(parse_buf, urlres, sizeof(parse_buf));
    request_t *urlres_r = urlParse(METHOD_GET, parse_buf);
    if (urlres_r == nullptr) {
        debug(52, 3)("urnStart: Bad uri-res URL %s\n", urlres);
        urnStoreError(urnState, ERR_URN_RESOLVE, HTTP_NOT_FOUND, urlres);
        urnStateFree(urnState);
        return;
    }
    urnState->urlres_r = requestLink(urlres_r);
    httpHeaderPutStr(&urlres_r->header, HDR_ACCEPT, "text/plain");
    urlres_r->client_addr = r->client_addr;
    urlres_r->my_addr = r->my_addr;
    urlres_r->http_ver = 1.0f;
    urnState->step = URN_CHECKING;
    aclCheck_t *ch = aclChecklistCreate(Config.http_access, urlres_r, r->client_addr, r->my_addr,
                                        httpHeaderGetStr(&r->header, HDR_USER_AGENT), nullptr);
    aclCheckStart(ch, urnAccessDone, urnState);
}
