/*
 * Error pages: template loading, %-code expansion with HTML escaping of
 * everything that comes from outside, the reply wrapper with
 * "X-Brelk-Error", and delivery into a store entry or straight to a socket.
 * Debug section 4.
 */
#include "pages/errorpage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "build_config.h"
#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "lib/Stack.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_packer.h"

// Turns an ErrorState into an HTML reply and delivers it. errorInitialize fills error_text,
// indexed by page id: the err_type pages first, then those registered through errorAddDynamicPage,
// which have to be added before it runs. For each reply errorBuildBodyInto walks the chosen
// template and passes each %-code to errorConvert, and errorMakeReply adds the header. The result
// goes into a store entry through errorAppendToEntry or onto a descriptor through errorSend. Both
// take over the ErrorState, so a caller must not use or release it afterwards.
MEM_RECORD_SIZE(MEM_ERRORSTATE, ErrorState);

// Indexed by err_type, so the order has to follow that enum. The names serve twice: as template
// file names in errorInitialize and as the text errorPageName puts into the reply header.
const char *const errTypeNames[ERR_MAX + 1] = {
    "ERR_NONE",
    "ERR_READ_TIMEOUT",
    "ERR_LIFETIME_EXP",
    "ERR_READ_ERROR",
    "ERR_WRITE_ERROR",
    "ERR_SHUTTING_DOWN",
    "ERR_CONNECT_FAIL",
    "ERR_INVALID_REQ",
    "ERR_UNSUP_REQ",
    "ERR_INVALID_URL",
    "ERR_SOCKET_FAILURE",
    "ERR_DNS_FAIL",
    "ERR_CANNOT_FORWARD",
    "ERR_FORWARDING_DENIED",
    "ERR_NO_RELAY",
    "ERR_ZERO_SIZE_OBJECT",
    "ERR_FTP_DISABLED",
    "ERR_FTP_FAILURE",
    "ERR_URN_RESOLVE",
    "ERR_ACCESS_DENIED",
    "ERR_CACHE_ACCESS_DENIED",
    "ERR_CACHE_MGR_ACCESS_DENIED",
    "ERR_BRELK_SIGNATURE",
    "ERR_FTP_PUT_CREATED",
    "ERR_FTP_PUT_MODIFIED",
    "ERR_FTP_PUT_ERROR",
    "ERR_FTP_NOT_FOUND",
    "ERR_FTP_FORBIDDEN",
    "ERR_FTP_UNAVAILABLE",
    "ERR_ONLY_IF_CACHED_MISS",
    "ERR_MAX",
};

/* The installed templates, tried when "error_directory" lacks one. */
#define ERROR_DEFAULT_DIRECTORY BRELK_DATADIR "/errors"
/* The content type of every page: the templates are written in UTF-8 (plain
 * ASCII), and naming the charset keeps browsers from guessing one from
 * bytes a client or server put on the page. */
#define ERROR_CONTENT_TYPE "text/html; charset=utf-8"
/* What credential and cookie values are replaced with when a request is
 * shown on a page. */
#define ERROR_MASKED_VALUE "XXXXXXXXXX"

/* One "deny_info" page. */
struct ErrorDynamicPage {
    // Also gives the record's place in ErrorDynamicPages: the second page added has id ERR_MAX + 1
    // and sits at items[1].
    int id;          /* ERR_MAX + its position */
    char *page_name; /* owned */
};

/* The signature block; never read from a file. There is no product web site
 * to link, so the version text stands alone. */
static const char errorSignatureText[] =
    "\n<br clear=\"all\">\n<hr noshade size=1>\nGenerated %T by %h (%s)\n</BODY></HTML>\n";

struct ErrorBuiltinText {
    int page_id;
    const char *text;
};
// Looked up before the template directories, so a page listed here needs no file.
static const ErrorBuiltinText errorBuiltinTexts[] = {
    {ERR_BRELK_SIGNATURE, errorSignatureText},
};

// Slot 0 (ERR_NONE) stays null, because loading starts at 1 and errorBuildBodyInto asserts a page
// id above ERR_NONE.
static char **error_text = nullptr; /* error_page_count templates by page id */
static int error_page_count = 0;
static Stack ErrorDynamicPages = {0, 0, nullptr};

/* ---- templates ---- */

static char *errorTryLoadText(const char *page_name, const char *dir)
{
    char path[ERROR_PATH_SZ];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, page_name);
    // snprintf returns the length it wanted to write, so a value of at least the buffer size means
    // the path was cut. A cut path could name a different file, so it is not opened.
    if (n < 0 || n >= (int)sizeof(path)) {
        debug(4, 0)("errorTryLoadText: '%s/%s': path too long\n", dir, page_name);
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) < 0) {
        debug(4, 0)("errorTryLoadText: '%s': %s\n", path, xstrerror());
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    size_t size = (size_t)sb.st_size;
    /* Three spare zero bytes: room for "%S" and the terminator. */
    char *text = (char *)xcalloc(1, size + 3);
    size_t got = 0;
    // read may deliver less than was asked for, so the loop goes on until the size seen by fstat
    // is reached. EINTR is retried; end of file or another error leaves got short, and the
    // template is then rejected rather than used in part.
    while (got < size) {
        ssize_t r = read(fd, text + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    if (got < size) {
        debug(4, 0)("errorTryLoadText: failed to fully read: '%s': %s\n", path, xstrerror());
        close(fd);
        xfree(text);
        return nullptr;
    }
    close(fd);
    /* A page that does not show the version itself gets the signature. */
    if (strstr(text, "%s") == nullptr)
        strcat(text, "%S");
    return text;
}

// Tries the configured directory, then the installed one, unless both are the same path and a
// second try would only fail again. A page found in neither is fatal, which spares the expansion
// code from handling absent templates. The caller owns the returned text.
static char *errorLoadTemplate(const char *page_name)
{
    char *text = errorTryLoadText(page_name, Config.error_directory);
    if (text == nullptr && strcmp(Config.error_directory, ERROR_DEFAULT_DIRECTORY) != 0)
        text = errorTryLoadText(page_name, ERROR_DEFAULT_DIRECTORY);
    if (text == nullptr)
        fatal("failed to find or read error text file.");
    return text;
}

static const char *errorBuiltinText(int page_id)
{
    for (const ErrorBuiltinText &b : errorBuiltinTexts)
        if (b.page_id == page_id)
            return b.text;
    return nullptr;
}

// Sizes the table from the dynamic pages known at this moment. A page added later would get an id
// at or beyond error_page_count and trip the assertion in errorBuildBodyInto.
void errorInitialize(void)
{
    error_page_count = ERR_MAX + ErrorDynamicPages.count;
    error_text = (char **)xcalloc(error_page_count, sizeof(char *));
    for (int i = 1; i < error_page_count; i++) {
        const char *builtin = errorBuiltinText(i);
        if (builtin) {
            error_text[i] = xstrdup(builtin);
        } else if (i < ERR_MAX) {
            error_text[i] = errorLoadTemplate(errTypeNames[i]);
        } else {
            ErrorDynamicPage *page = (ErrorDynamicPage *)ErrorDynamicPages.items[i - ERR_MAX];
            xassert(page->id == i);
            error_text[i] = errorLoadTemplate(page->page_name);
        }
    }
}

// Drops the registered dynamic pages as well as the loaded templates, so "deny_info" pages have to
// be added again before the next errorInitialize. The names must go before their records, and the
// count returns to 0 so that no page id passes the range check.
void errorFreeAll(void)
{
    if (error_text) {
        for (int i = 0; i < error_page_count; i++)
            xfree(error_text[i]);
        xfree(error_text);
        error_text = nullptr;
    }
    while (ErrorDynamicPages.count > 0) {
        ErrorDynamicPage *page = (ErrorDynamicPage *)stackPop(&ErrorDynamicPages);
        xfree(page->page_name);
        xfree(page);
    }
    error_page_count = 0;
}

// Only records the name and hands out the next id; the template is read by errorInitialize. Names
// are not compared, so adding one twice gives two ids. The name is copied, so the caller keeps its
// own string.
int errorAddDynamicPage(const char *page_name)
{
    xassert(page_name != nullptr);
    ErrorDynamicPage *page = (ErrorDynamicPage *)xcalloc(1, sizeof(ErrorDynamicPage));
    page->id = ERR_MAX + ErrorDynamicPages.count;
    page->page_name = xstrdup(page_name);
    arrayAppend(&ErrorDynamicPages, page);
    return page->id;
}

// Checks dynamic ids against the registered pages rather than error_page_count, so it answers even
// before the templates are loaded. The result is not the caller's to free, and a dynamic name
// lasts only until errorFreeAll.
const char *errorPageName(int page_id)
{
    if (page_id >= 0 && page_id < ERR_MAX)
        return errTypeNames[page_id];
    if (page_id >= ERR_MAX && page_id < ERR_MAX + ErrorDynamicPages.count)
        return ((ErrorDynamicPage *)ErrorDynamicPages.items[page_id - ERR_MAX])->page_name;
    return "ERR_UNKNOWN";
}

/* ---- records ---- */

ErrorState *errorStateCreate(err_type type, http_status status)
{
    // page_id starts out equal to type but is a separate field: page_id selects the template and
    // the name in the reply header, while type is what gets recorded in the request's err_type.
    ErrorState *err = (ErrorState *)memAllocate(MEM_ERRORSTATE);
    err->type = type;
    err->page_id = type;
    err->http_status = status;
    return err;
}

// Gives cbdata a release function of the shape it calls; id is the memory type that errorSend
// passed to cbdataAdd.
static void errorStateFreeMemory(void *p, int id)
{
    memFree(p, (mem_type)id);
}

void errorStateRelease(ErrorState *err)
{
    if (err == nullptr)
        return;
    // The record holds its own link on the request and owns the four strings freed below, so
    // whoever fills it in must link the request and hand over heap strings.
    requestUnlink(err->request);
    err->request = nullptr;
    xfree(err->url);
    xfree(err->host);
    xfree(err->dns_message);
    xfree(err->request_hdrs);
    err->url = err->host = err->dns_message = err->request_hdrs = nullptr;
    // A record that errorSend registered as callback data has to be released through cbdataFree,
    // which was given errorStateFreeMemory for the memory itself. One that was never registered
    // goes straight back to its pool.
    if (err->flags.flag_cbdata)
        cbdataFree(err);
    else
        memFree(err, MEM_ERRORSTATE);
}

/* ---- expansion ---- */

const char *html_quote(const char *text)
{
    // One buffer shared by all calls: the result is valid only until the next call, so use or copy
    // it before quoting another string.
    static std::string out;
    out.clear();
    if (text == nullptr)
        return "";
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p; break;
        }
    }
    return out.c_str();
}

// The length must match as well as the letters, since name may point into a longer line without a
// terminator. Case is ignored, as HTTP field names require.
static int errorIsMaskedField(const char *name, size_t len)
{
    static const char *const masked[] = {"Authorization", "Proxy-Authorization", "Cookie"};
    for (const char *m : masked)
        if (strlen(m) == len && strncasecmp(m, name, len) == 0)
            return 1;
    return 0;
}

/* The raw text of a request that did not parse, with the values of the
 * credential and cookie lines masked: the page goes back to whatever made
 * the request, which need not be able to read them otherwise. */
static std::string errorMaskRawRequest(const char *raw)
{
    std::string out;
    const char *p = raw;
    while (*p) {
        size_t line_len = strcspn(p, "\n");
        size_t name_len = strcspn(p, ":\r\n");
        // For "Cookie: a=1\r\n" name_len is 6 and line_len is 12, CR included, so the output is
        // "Cookie: XXXXXXXXXX\r\n". A line without a colon, such as the request line "GET /
        // HTTP/1.0", has no field name to test and is copied.
        if (name_len < line_len && p[name_len] == ':' && errorIsMaskedField(p, name_len)) {
            out.append(p, name_len);
            out += ": " ERROR_MASKED_VALUE;
            if (line_len > 0 && p[line_len - 1] == '\r')
                out += '\r';
        } else {
            out.append(p, line_len);
        }
        p += line_len;
        if (*p == '\n') {
            out += '\n';
            p++;
        }
    }
    return out;
}

/* The request line and header fields of a parsed request, masked the same
 * way. */
static std::string errorRequestText(const request_t *r)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s %s HTTP/%3.1f\n", methodNames[r->method],
                 strLen(r->urlpath) ? strBuf(r->urlpath) : "/", (double)r->http_ver);
    Packer p;
    packerToMemInit(&p, &mb);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&r->header, &pos))) {
        if (errorIsMaskedField(strBuf(e->name), (size_t)strLen(e->name)))
            packerPrintf(&p, "%s: %s\r\n", strBuf(e->name), ERROR_MASKED_VALUE);
        else
            httpHeaderEntryPackInto(e, &p);
    }
    packerClean(&p);
    std::string out(mb.buf, mb.size);
    memBufClean(&mb);
    return out;
}

static void errorBuildBodyInto(ErrorState *err, MemBuf *mb);

/* The expansion of one %-code. quote is cleared for the operator's own
 * texts and for the signature (already expanded, escaped by its own codes). */
static std::string errorConvert(char token, ErrorState *err, int *quote)
{
    // Null when the request never parsed; the codes that need it then fall back to a fixed text or
    // to a field of err.
    request_t *r = err->request;
    std::string p;
    char buf[256];
    *quote = 1;
    switch (token) {
    case 'B':
        if (r == nullptr)
            p = "[no URL]";
        else if (const ProtocolRow *row = protocolRowOf(r->protocol); row && row->error_url) {
            // A protocol's error_url may return null, which leaves the expansion empty.
            if (const char *url = row->error_url(r))
                p = url;
        }
        break;
    case 'e':
        p = std::to_string(err->xerrno);
        break;
    case 'E':
        if (err->xerrno) {
            snprintf(buf, sizeof(buf), "(%d) %s", err->xerrno, strerror(err->xerrno));
            p = buf;
        } else {
            p = "[No Error]";
        }
        break;
    case 'f':
        p = err->ftp.request ? err->ftp.request : "nothing";
        break;
    case 'F':
        if (err->ftp.request == nullptr)
            p = "nothing";
        else if (err->ftp.reply)
            p = err->ftp.reply;
        break;
    case 'g':
        for (const wordlist *w = err->ftp_server_msg; w; w = w->next) {
            p += w->key;
            p += '\n';
        }
        break;
    case 'h':
        p = getMyHostname() ? getMyHostname() : "";
        break;
    case 'H':
        p = r ? r->host : "[unknown host]";
        break;
    case 'i':
        p = inet_ntoa(err->client_addr);
        break;
    case 'I':
        p = err->host ? err->host : "[unknown]";
        break;
    case 'L':
        // The operator's text may hold HTML markup, so it goes onto the page unescaped.
        p = Config.err_html_text ? Config.err_html_text : "[not available]";
        *quote = 0;
        break;
    case 'M':
        p = r ? methodNames[r->method] : "[unkown method]";
        break;
    case 'p':
        p = r ? std::to_string(r->port) : "[unknown port]";
        break;
    case 'P':
        p = r ? protocolNames[r->protocol] : "[unkown protocol]";
        break;
    case 'R':
        if (r)
            p = errorRequestText(r);
        else if (err->request_hdrs)
            p = errorMaskRawRequest(err->request_hdrs);
        else
            p = "[no request]";
        break;
    case 's':
        p = fullProgramName;
        break;
    case 'S':
        *quote = 0;
        // The signature is itself a template, expanded by a nested errorBuildBodyInto with page_id
        // switched for the time being. A "%S" met inside it yields the literal "[%S]", which stops
        // the recursion after one level. page_id must be restored, since errorMakeReply names the
        // page from it afterwards.
        if (err->page_id == ERR_BRELK_SIGNATURE) {
            p = "[%S]";
        } else {
            int saved = err->page_id;
            err->page_id = ERR_BRELK_SIGNATURE;
            MemBuf mb;
            memBufDefInit(&mb);
            errorBuildBodyInto(err, &mb);
            p.assign(mb.buf, mb.size);
            memBufClean(&mb);
            err->page_id = saved;
        }
        break;
    case 't':
        p = httpdLogTime(&currentSeconds);
        break;
    case 'T':
        p = rfc1123Format(currentSeconds);
        break;
    case 'U':
        if (r)
            p = urlCanonicalCleanForm(r);
        else
            p = err->url ? err->url : "[no URL]";
        break;
    case 'w':
        p = Config.cache_mgr ? Config.cache_mgr : "[unknown]";
        break;
    case 'z':
        p = err->dns_message ? err->dns_message : "[unknown]";
        break;
    case '%':
        p = "%";
        *quote = 0;
        break;
    default:
        // An unknown code is shown as written: "%q" stays "%q".
        p = "%";
        p += token;
        *quote = 0;
        break;
    }
    debug(4, 3)("errorConvert: %%%c --> '%s'\n", token, p.c_str());
    return p;
}

static void errorBuildBodyInto(ErrorState *err, MemBuf *mb)
{
    xassert(err->page_id > ERR_NONE && err->page_id < error_page_count);
    const char *t = error_text[err->page_id];
    xassert(t != nullptr);
    const char *m;
    // Copies the text up to each "%", then the expansion, and resumes two characters on. "a%%b"
    // gives "a", then "%", then "b". Expanded values are not scanned again, so a "%" within a URL
    // or header value cannot start another code.
    while ((m = strchr(t, '%')) != nullptr) {
        memBufAppend(mb, t, (int)(m - t));
        if (m[1] == '\0') {
            /* A lone "%" at the end stays as it is. */
            memBufAppend(mb, "%", 1);
            return;
        }
        int quote;
        std::string v = errorConvert(m[1], err, &quote);
        const char *out = quote ? html_quote(v.c_str()) : v.c_str();
        memBufAppend(mb, out, (int)strlen(out));
        t = m + 2;
    }
    memBufAppend(mb, t, (int)strlen(t));
}

// The caller owns the returned buffer. err is not const because expanding "%S" changes its page_id
// for a while.
MemBuf errorBuildBody(ErrorState *err)
{
    MemBuf mb;
    memBufDefInit(&mb);
    errorBuildBodyInto(err, &mb);
    return mb;
}

HttpReply *errorMakeReply(ErrorState *err)
{
    HttpReply *rep = httpReplyCreate();
    MemBuf content = errorBuildBody(err);
    httpReplySetHeaders(rep, 1.0, err->http_status, nullptr, ERROR_CONTENT_TYPE, content.size, 0,
                        currentSeconds);
    // Page name and errno together, for instance "ERR_ACCESS_DENIED 0" when no system error was
    // involved.
    httpHeaderPutStrf(&rep->header, HDR_X_BRELK_ERROR, "%s %d", errorPageName(err->page_id),
                      err->xerrno);
    httpBodySet(&rep->body, &content);
    return rep;
}

/* ---- delivery ---- */

void errorAppendToEntry(StoreEntry *entry, ErrorState *err)
{
    MemObject *mem = entry->mem_obj;
    xassert(mem != nullptr);
    // The page is a whole reply with its own status line and header, so it can only go into an
    // entry that holds no data yet. Callers check inmem_hi first, as whoisReadReply does.
    xassert(mem->inmem_hi == 0);
    if (entry->store_status != STORE_PENDING) {
        /* The fetch was aborted and its reader went away meanwhile. */
        xassert(EBIT_TEST(entry->flags, ENTRY_ABORTED));
        xassert(mem->nclients == 0);
        errorStateRelease(err);
        return;
    }
    /* Request completion counts errors and the failure ratio by this. */
    if (err->request)
        err->request->err_type = err->type;
    // Keeps the entry alive through the store calls below, until the unlock at the end.
    storeLockObject(entry);
    storeBuffer(entry);
    HttpReply *rep = errorMakeReply(err);
    // HTTP requires a challenge with these two statuses: 407 uses the proxy's field and 401 the
    // origin's. Both carry the same realm, which is empty when none is configured.
    if (err->http_status == HTTP_PROXY_AUTHENTICATION_REQUIRED)
        httpHeaderPutStrf(&rep->header, HDR_PROXY_AUTHENTICATE, "Basic realm=\"%s\"",
                          Config.proxy_auth_realm ? Config.proxy_auth_realm : "");
    else if (err->http_status == HTTP_UNAUTHORIZED)
        httpHeaderPutStrf(&rep->header, HDR_WWW_AUTHENTICATE, "Basic realm=\"%s\"",
                          Config.proxy_auth_realm ? Config.proxy_auth_realm : "");
    httpReplySwapOut(rep, entry);
    httpReplyDestroy(rep);
    mem->reply->sline.status = err->http_status;
    mem->reply->content_length = -1;
    mem->reply_is_stored_header = 0;
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeBufferFlush(entry);
    /* Marked before it completes: a page never stands in the place of a
     * cached copy whose key the entry holds (storeSetPublicKey). */
    storeReleaseRequest(entry);
    storeComplete(entry);
    storeNegativeCache(entry);
    storeUnlockObject(entry);
    errorStateRelease(err);
}

static void errorSendComplete(int fd, const char *, int size, int status, void *data)
{
    ErrorState *err = (ErrorState *)data;
    debug(4, 3)("errorSendComplete: FD %d, size=%d\n", fd, size);
    // When the descriptor is already closing, neither the callback nor comm_close may act on it.
    // Otherwise the callback, if set, decides what becomes of the descriptor. The record is
    // released in every case.
    if (status != COMM_CLOSING) {
        if (err->callback)
            err->callback(fd, err->callback_data, size);
        else
            comm_close(fd);
    }
    errorStateRelease(err);
}

void errorSend(int fd, ErrorState *err)
{
    debug(4, 3)("errorSend: FD %d, err=%p\n", fd, (void *)err);
    xassert(fd >= 0);
    if (err->request)
        err->request->err_type = err->type;
    // Must come before the write, which carries err as callback data until errorSendComplete runs.
    // The flag set next tells errorStateRelease which way to free it.
    cbdataAdd(err, errorStateFreeMemory, MEM_ERRORSTATE);
    err->flags.flag_cbdata = 1;
    HttpReply *rep = errorMakeReply(err);
    MemBuf mb = httpReplyPack(rep);
    comm_write_membuf(fd, &mb, errorSendComplete, err);
    httpReplyDestroy(rep);
}
