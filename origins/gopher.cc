/*
 * The gopher gateway: URL parsing, the request line, the reply header by
 * item type, the reading of the answer and its conversion to HTML.
 */
#include "origins/gopher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/rfc1123.h"
#include "lib/rfc1738.h"
#include "lib/util.h"
#include "pages/errorpage.h"
#include "pages/mime.h"
#include "runtime/IOStats.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store.h"

// Fetches one gopher item over a descriptor that is already connected and writes the result to a
// store entry as an HTTP reply. Control passes along a chain of callbacks: gopherStart registers
// gopherSendRequest, whose write ends in gopherSendComplete, which picks the conversion and
// registers gopherReadReply, and that re-registers itself after each read. They share one
// GopherStateData, which holds the parsed URL, the unfinished line between reads and the flags
// saying what has been stored so far. Once gopherStateFree is registered as close handler,
// comm_close also ends the record, so callbacks touch neither the state nor the descriptor after
// it.
static CommWriteCallback gopherSendComplete;
static CommHandler gopherReadReply;

/* ---- URLs ---- */

/* Decodes the "%xx" escapes of in into out (room: size bytes); 0 when the
 * result does not fit or would hold CR, LF or NUL, which would end or add
 * lines of what the server reads. */
static int gopherDecodeSelector(std::string_view in, char *out, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        // Both hex digits must be present and valid, otherwise the percent sign is copied as it
        // stands: "/100%" and "a%zzb" come out unchanged, while "%41" becomes "A".
        if (c == '%' && i + 2 < in.size() && urlHexValue(in[i + 1]) >= 0 &&
            urlHexValue(in[i + 2]) >= 0) {
            c = (char)(urlHexValue(in[i + 1]) * 16 + urlHexValue(in[i + 2]));
            i += 2;
        }
        // Tested after decoding, so that "%0d" and "%0a" are refused just like the raw bytes.
        if (c == '\r' || c == '\n' || c == '\0')
            return 0;
        // Keeps one byte for the terminator: with a size of 4096, 4095 decoded characters fit and
        // the next one makes the call fail.
        if (n + 1 >= size)
            return 0;
        out[n++] = c;
    }
    out[n] = '\0';
    return 1;
}

int gopherRequestParse(const char *url, char *type_id, char *selector, char *host, int *port)
{
    std::string_view u(url);
    size_t colon = u.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return 0;
    std::string_view scheme = u.substr(0, colon);
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return 0;
    // The view is not terminated at the colon, so the length is compared first and strncasecmp is
    // held to six characters; the scheme matches in either case.
    if (scheme.size() != 6 || strncasecmp(scheme.data(), "gopher", 6) != 0)
        return 0;
    std::string_view rest = u.substr(colon + 3);
    /* A line end anywhere would end or add lines of what the server reads. */
    if (rest.find_first_of("\r\n") != std::string_view::npos)
        return 0;
    // Without a slash the position is npos, and substr then takes all of rest as the host part.
    size_t slash = rest.find('/');
    std::string_view hostpart = rest.substr(0, slash);
    if (hostpart.empty())
        return 0;
    *type_id = '1';
    selector[0] = '\0';
    if (slash != std::string_view::npos && slash + 1 < rest.size()) {
        *type_id = rest[slash + 1];
        /* The selector is one word, as in a request line. */
        std::string_view sel = rest.substr(slash + 2);
        // Cut before the escapes are decoded: a raw blank ends the selector, but one written as
        // "%20" survives, so "/dir%20name" becomes "/dir name".
        sel = sel.substr(0, sel.find_first_of(" \t\f\v"));
        if (!gopherDecodeSelector(sel, selector, GOPHER_SELECTOR_SZ))
            return 0;
    }
    size_t pcolon = hostpart.find(':');
    std::string_view name = hostpart.substr(0, pcolon);
    // The caller's host buffer has GOPHER_HOST_SZ + 1 bytes, so a cut name still leaves room for
    // the terminator.
    size_t keep = name.size() < GOPHER_HOST_SZ ? name.size() : GOPHER_HOST_SZ;
    memcpy(host, name.data(), keep);
    host[keep] = '\0';
    *port = GOPHER_DEFAULT_PORT;
    if (pcolon != std::string_view::npos) {
        int p = 0;
        size_t i = pcolon + 1;
        size_t digits = 0;
        // Stopping after six digits keeps p at 999999 or less, so the multiplication cannot
        // overflow an int.
        while (i < hostpart.size() && hostpart[i] >= '0' && hostpart[i] <= '9' && digits < 6) {
            p = p * 10 + (hostpart[i++] - '0');
            digits++;
        }
        // With no digit after the colon, as in "h:x", the default port stays.
        if (digits > 0)
            *port = p;
    }
    return 1;
}

int gopherCachable(const char *url)
{
    char type_id;
    char selector[GOPHER_SELECTOR_SZ];
    char host[GOPHER_HOST_SZ + 1];
    int port;
    // A failed parse may leave type_id unset, so this return must come before the switch.
    if (!gopherRequestParse(url, &type_id, selector, host, &port))
        return 1;
    switch (type_id) {
    case '2':
    case '7':
    case '8':
    case 'T':
        return 0;
    default:
        return 1;
    }
}

/* ---- the reply header ---- */

/* The icon name of an item type on a menu. */
static const char *gopherIconName(char type_id)
{
    switch (type_id) {
    case '0':
        return "internal-text";
    case '1':
        return "internal-menu";
    case '2':
    case '7':
        return "internal-index";
    case '4':
    case '5':
    case '6':
    case '9':
        return "internal-binary";
    case '8':
    case 'T':
        return "internal-telnet";
    case 'g':
    case 'I':
    case ':':
        return "internal-image";
    case ';':
        return "internal-movie";
    case 's':
    case '<':
        return "internal-sound";
    default:
        return "internal-unknown";
    }
}

/* The Content-Type (and Content-Encoding) lines of an item type. */
static void gopherContentLines(MemBuf *mb, char type_id, const char *selector)
{
    // Types whose content is known from the item type alone set fixed. For the others the
    // selector's name decides, and fallback is used when the name tells nothing.
    const char *fixed = nullptr;
    const char *fallback = "text/plain";
    switch (type_id) {
    case '1':
    case '2':
    case '7':
    case 'h':
    case 'w':
        // Menus and search results reach the entry as HTML because GopherHTML converts them, so
        // the header names the converted form and not what the server sends.
        fixed = "text/html";
        break;
    case 'g':
    case 'I':
    case ':':
        fixed = "image/gif";
        break;
    case ';':
        fixed = "video/mpeg";
        break;
    case 's':
    case '<':
        fixed = "audio/basic";
        break;
    case '4':
    case '5':
    case '6':
    case '9':
        fallback = "www/unknown";
        break;
    default:
        break;
    }
    // Returning here skips the lookup by name, so these types get no Content-Encoding line
    // whatever their selector ends in.
    if (fixed) {
        memBufPrintf(mb, "Content-Type: %s\r\n", fixed);
        return;
    }
    const char *type = mimeGetContentType(selector);
    const char *encoding = mimeGetContentEncoding(selector);
    if (encoding)
        memBufPrintf(mb, "Content-Encoding: %s\r\n", encoding);
    // If the lookup finds no type, an item of type '0' is sent as text/plain and one of type '9'
    // as www/unknown.
    memBufPrintf(mb, "Content-Type: %s\r\n", type ? type : fallback);
}

// Builds the reply header from the item type and the clock, since gopher answers carry no header.
// It has to run before any body byte is appended: gopherReadReply calls it on the first data,
// guarded by reply_hdr_stored, and gopherStart calls it ahead of a search page.
static void gopherMimeCreate(GopherStateData *gopherState)
{
    StoreEntry *entry = gopherState->entry;
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb,
                 "HTTP/1.0 200 OK Gatewaying\r\n"
                 "Server: Brelk/%s\r\n"
                 "Date: %s\r\n"
                 "MIME-version: 1.0\r\n",
                 versionString, rfc1123Format(currentSeconds));
    gopherContentLines(&mb, gopherState->type_id, gopherState->request);
    // The empty line ends the header; whatever is appended to the entry afterwards is body.
    memBufAppend(&mb, "\r\n", 2);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    /* The entry's reply gives the status and type to the log and the
     * times to the store. */
    std::string text(mb.buf, mb.size);
    httpReplyParse(entry->mem_obj->reply, text.c_str());
    storeAppend(entry, mb.buf, mb.size);
    memBufClean(&mb);
    gopherState->reply_hdr_stored = 1;
}

/* ---- conversion ---- */

/* Appends text HTML-escaped. */
static void gopherAppendQuoted(MemBuf *mb, std::string_view text)
{
    // start marks the beginning of the run not yet copied. For "a<b" the loop appends "a" and then
    // "&lt;" and sets start to 2, and the append after the loop adds "b".
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            // This continues the for loop, not the switch, so an ordinary character just lengthens
            // the current run.
            continue;
        }
        memBufAppend(mb, text.data() + start, (int)(i - start));
        memBufAppend(mb, entity, (int)strlen(entity));
        start = i + 1;
    }
    memBufAppend(mb, text.data() + start, (int)(text.size() - start));
}

static void gopherAppendText(MemBuf *mb, const char *text)
{
    memBufAppend(mb, text, (int)strlen(text));
}

static void gopherMenuLine(MemBuf *out, std::string_view line, int *produced)
{
    const char type_id = line[0];
    size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos)
        return;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos)
        return;
    std::string_view name = line.substr(1, tab1 - 1);
    std::string selector(line.substr(tab1 + 1, tab2 - tab1 - 1));
    std::string_view hostfield = line.substr(tab2 + 1);
    std::string host;
    size_t tab3 = hostfield.find('\t');
    if (tab3 != std::string_view::npos) {
        std::string_view port = hostfield.substr(tab3 + 1);
        // Drops further fields after the port, so "7070\textra+" gives 7070.
        port = port.substr(0, port.find_first_of("\t\r\n"));
        host = std::string(hostfield.substr(0, tab3));
        // A port of "0" is left out of the link, which then names the host alone.
        if (port != "0") {
            host += ':';
            host += port;
        }
    } else {
        host = std::string(hostfield);
    }
    const char *icon = mimeGetIconURL(gopherIconName(type_id));
    // A std::string must not be built from a null pointer, so a missing icon becomes an empty
    // address.
    std::string icon_url = icon ? icon : "";
    // Two escapings are needed: this one makes the selector fit for a URL, and gopherAppendQuoted
    // later makes the URL fit for an HTML attribute.
    std::string escaped = rfc1738Escape(selector.c_str());
    gopherAppendText(out, "<IMG BORDER=0 SRC=\"");
    gopherAppendQuoted(out, icon_url);
    if (type_id == '8' || type_id == 'T') {
        gopherAppendText(out, "\"> <A HREF=\"telnet://");
        if (!escaped.empty()) {
            gopherAppendQuoted(out, escaped);
            gopherAppendText(out, "@");
        }
        gopherAppendQuoted(out, host);
        gopherAppendText(out, "/\">");
    } else {
        gopherAppendText(out, "\"> <A HREF=\"gopher://");
        gopherAppendQuoted(out, host);
        gopherAppendText(out, "/");
        // The type is a byte chosen by the server and can itself be special in HTML, such as '<',
        // so it is quoted like the other fields.
        gopherAppendQuoted(out, std::string_view(&type_id, 1));
        gopherAppendQuoted(out, escaped);
        gopherAppendText(out, "\">");
    }
    gopherAppendQuoted(out, name);
    gopherAppendText(out, "</A>\n");
    *produced = 1;
}

// Converts one line of a CSO answer. Lines starting with '-' carry a code, a record number and
// text, and are grouped by record; other lines carry a code and text, and three codes are shown as
// headings. Each heading closes the open PRE block and opens a new one, so the page keeps one
// block open between lines.
static void gopherCsoLine(GopherStateData *gopherState, MemBuf *out, const std::string &line,
                          int *produced)
{
    // The %[^\n] conversions below have no width, so the room comes from here: the matched text
    // cannot be longer than the line, and one byte is added for the terminator.
    std::string text(line.size() + 1, '\0');
    int code = 0;
    if (line[0] == '-') {
        int recno = 0;
        // The '-' in the format consumes the sign, so "-200:1:name: Smith" gives code 200, record
        // 1 and "name: Smith". Another code or a missing part drops the line.
        if (sscanf(line.c_str(), "-%d:%d:%[^\n]", &code, &recno, text.data()) != 3 || code != 200)
            return;
        // The first line of a new record becomes its heading and later ones go below it as plain
        // text. cso_recno lives in the state, so a record split over several reads keeps one
        // heading.
        if (recno != gopherState->cso_recno) {
            memBufPrintf(out, "</PRE><HR><H2>Record# %d<br><i>", recno);
            gopherAppendQuoted(out, text.c_str());
            gopherAppendText(out, "</i></H2>\n<PRE>");
            gopherState->cso_recno = recno;
        } else {
            gopherAppendQuoted(out, text.c_str());
            gopherAppendText(out, "\n");
        }
        *produced = 1;
        return;
    }
    if (sscanf(line.c_str(), "%d:%[^\n]", &code, text.data()) != 2)
        return;
    if (code != 102 && code != 501 && code != 502)
        return;
    gopherAppendText(out, "</PRE><HR><H2>");
    gopherAppendQuoted(out, text.c_str());
    gopherAppendText(out, "</H2>\n<PRE>");
    *produced = 1;
}

/* One complete line of the answer (without its LF). */
static void gopherLine(GopherStateData *gopherState, MemBuf *out, std::string line)
{
    if (line.size() > GOPHER_LINE_SZ - 1)
        line.resize(GOPHER_LINE_SZ - 1);
    /* The line end of the protocol is CR LF. */
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Drops the lone dot that ends an answer, and with it any other line that begins with a dot.
    // It also guarantees the converters a first character to look at.
    if (line.empty() || line[0] == '.')
        return;
    int produced = 0;
    if (gopherState->conversion == GOPHER_CONV_CSO_RESULT)
        gopherCsoLine(gopherState, out, line, &produced);
    else
        gopherMenuLine(out, line, &produced);
    // Set once and kept: at the server's close gopherReadReply uses it to tell an answer with
    // visible lines from one that showed nothing.
    if (produced)
        gopherState->data_in = 1;
}

/* Appends what out holds to the entry. */
static void gopherFlushOutput(GopherStateData *gopherState, MemBuf *out)
{
    if (out->size > 0)
        storeAppend(gopherState->entry, out->buf, out->size);
    memBufReset(out);
}

/* Keeps an incomplete line (joined to what is held) for the next read. */
static void gopherHold(GopherStateData *gopherState, const char *bytes, int n)
{
    // buf is not a terminated string; len says how much of it counts. When 4000 bytes are held, 96
    // more fit and the rest of the piece is dropped, so an overlong line keeps its head and loses
    // its tail.
    int room = GOPHER_LINE_SZ - gopherState->len;
    if (n > room) {
        debug(10, 1)("GopherHTML: Buffer overflow. Lost some data on URL: %s\n",
                     storeUrl(gopherState->entry));
        n = room;
    }
    memcpy(gopherState->buf + gopherState->len, bytes, (size_t)n);
    gopherState->len += n;
}

// Writes the whole page in one go, for an index or CSO item whose URL has no query. The ISINDEX
// element makes the browser ask for the terms and request the same URL with "?" and the terms
// added, which gopherStart then sends to the server.
static void gopherSearchPage(GopherStateData *gopherState)
{
    StoreEntry *entry = gopherState->entry;
    const char *url = storeUrl(entry);
    const int index = gopherState->conversion == GOPHER_CONV_INDEX_PAGE;
    MemBuf mb;
    memBufDefInit(&mb);
    gopherAppendText(&mb, index ? "<HTML><HEAD><TITLE>Gopher Index "
                                : "<HTML><HEAD><TITLE>CSO Search of ");
    // The URL comes from the client's request, so it is quoted before it goes into the page.
    gopherAppendQuoted(&mb, url);
    gopherAppendText(&mb, "</TITLE></HEAD>\n<BODY><H1>");
    gopherAppendQuoted(&mb, url);
    gopherAppendText(&mb, index ? "<BR>Gopher Search</H1>\n"
                                  "<p>This is a searchable Gopher index. Use the search\n"
                                  "function of your browser to enter search terms.\n"
                                  "<ISINDEX></BODY></HTML>\n"
                                : "<BR>CSO Search</H1>\n"
                                  "<P>A CSO database usually contains a phonebook or\n"
                                  "directory.  Use the search function of your browser to enter\n"
                                  "search terms.</P><ISINDEX></BODY></HTML>\n");
    storeAppend(entry, mb.buf, mb.size);
    memBufClean(&mb);
    storeBufferFlush(entry);
    gopherState->data_in = 1;
}

void GopherHTML(GopherStateData *gopherState, const char *inbuf, int len)
{
    // These two conversions take no input, which is why gopherStart may pass a null inbuf with
    // length 0.
    if (gopherState->conversion == GOPHER_CONV_INDEX_PAGE ||
        gopherState->conversion == GOPHER_CONV_CSO_PAGE) {
        gopherSearchPage(gopherState);
        return;
    }
    xassert(gopherState->conversion != GOPHER_CONV_NONE);
    MemBuf out;
    memBufDefInit(&out);
    // The flag lives in the state because this function runs once per read, while the page head
    // belongs before the first output alone.
    if (!gopherState->HTML_header_added) {
        if (gopherState->conversion == GOPHER_CONV_CSO_RESULT)
            gopherAppendText(&out, "<HTML><HEAD><TITLE>CSO Searchs Result</TITLE></HEAD>\n"
                                   "<BODY><H1>CSO Searchs Result</H1>\n<PRE>\n");
        else
            gopherAppendText(&out, "<HTML><HEAD><TITLE>Gopher Menu</TITLE></HEAD>\n"
                                   "<BODY><H1>Gopher Menu</H1>\n<PRE>\n");
        gopherState->HTML_header_added = 1;
    }
    int pos = 0;
    // A held line start is dealt with first, as the new bytes continue it. If they bring no LF
    // either, they are all added to the held part; otherwise the line is completed and pos moves
    // just past its LF.
    if (gopherState->len > 0 && len > 0) {
        const char *lf = (const char *)memchr(inbuf, '\n', (size_t)len);
        if (lf == nullptr) {
            gopherHold(gopherState, inbuf, len);
            pos = len;
        } else {
            std::string line(gopherState->buf, (size_t)gopherState->len);
            line.append(inbuf, (size_t)(lf - inbuf));
            // Marks buf as empty once its bytes are copied into line; otherwise the next read
            // would put the same start before another line.
            gopherState->len = 0;
            gopherLine(gopherState, &out, std::move(line));
            pos = (int)(lf - inbuf) + 1;
        }
    }
    while (pos < len) {
        const char *start = inbuf + pos;
        const char *lf = (const char *)memchr(start, '\n', (size_t)(len - pos));
        if (lf == nullptr) {
            gopherHold(gopherState, start, len - pos);
            break;
        }
        gopherLine(gopherState, &out, std::string(start, (size_t)(lf - start)));
        pos = (int)(lf - inbuf) + 1;
        /* Many short lines can make much more output than input: the
         * collected output goes to the entry in pieces. */
        if (out.size >= GOPHER_OUTPUT_SZ)
            gopherFlushOutput(gopherState, &out);
    }
    gopherFlushOutput(gopherState, &out);
    memBufClean(&out);
    storeBufferFlush(gopherState->entry);
}

/* ---- the fetch ---- */

static void gopherStateFree(int, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    if (gopherState == nullptr)
        return;
    if (gopherState->entry)
        storeUnlockObject(gopherState->entry);
    gopherState->entry = nullptr;
    if (gopherState->buf)
        memFree(gopherState->buf, MEM_4K_BUFFER);
    gopherState->buf = nullptr;
    cbdataFree(gopherState);
}

static const char *gopherLogUrl(const GopherStateData *gopherState)
{
    return urlCanonicalCleanForm(gopherState->fwd->request);
}

static void gopherTimeout(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    StoreEntry *entry = gopherState->entry;
    debug(10, 4)("gopherTimeout: FD %d: '%s'\n", fd, gopherLogUrl(gopherState));
    // An error page can be made just while the entry is still empty. Once part of the answer is
    // stored, the connection is simply closed.
    if (entry->store_status == STORE_PENDING && entry->mem_obj->inmem_hi == 0)
        fwdFail(gopherState->fwd, errorStateCreate(ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT));
    comm_close(fd);
}

/* Stores an error page; the entry holds nothing yet. */
static void gopherStoreError(GopherStateData *gopherState, err_type type, http_status status,
                             int xerrno, const char *url)
{
    ErrorState *err = errorStateCreate(type, status);
    err->xerrno = xerrno;
    err->url = xstrdup(url);
    errorAppendToEntry(gopherState->entry, err);
}

// Handles one readiness of the server socket: reads a block, then treats it as an error, as the
// end of the answer or as data. The server's close marks the end, so a length of 0 completes the
// entry if something was stored and is an error otherwise.
static void gopherReadReply(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    StoreEntry *entry = gopherState->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    // A block for this one read, separate from gopherState->buf, which keeps the unfinished line.
    // As it is not part of the record, it can still be freed at the end after comm_close has run.
    char *buf = (char *)memAllocate(MEM_4K_BUFFER);
    // Cleared so that a read of 0 bytes does not report an old error number on the error page.
    errno = 0;
    ssize_t len = read(fd, buf, GOPHER_READ_SZ);
    // Saved at once, since the accounting and debug calls below may change errno.
    const int xerrno = errno;
    fwdCountServerRead(fd, len, &statCounter.server.other);
    statIOCountRead(&IOStats.Gopher, len);
    debug(10, 5)("gopherReadReply: FD %d read len=%d\n", fd, (int)len);
    if (len < 0) {
        debug(50, 1)("gopherReadReply: error reading: %s\n", xstrerror());
        // A transient error just waits for the next readiness; any other ends the fetch, with an
        // error page if the entry is still empty.
        if (commErrnoIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
        } else {
            if (entry->mem_obj->inmem_hi == 0)
                gopherStoreError(gopherState, ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR, xerrno,
                                 storeUrl(entry));
            comm_close(fd);
        }
    } else if (len == 0 && entry->mem_obj->inmem_hi == 0) {
        gopherStoreError(gopherState, ERR_ZERO_SIZE_OBJECT, HTTP_SERVICE_UNAVAILABLE, xerrno,
                         gopherState->request);
        comm_close(fd);
    } else if (len == 0) {
        // The header was stored but no line turned into output, for instance because the answer
        // held just a dot, so a short page tells the reader so.
        if (gopherState->conversion != GOPHER_CONV_NONE && !gopherState->data_in) {
            static const char nothing[] =
                "<HTML><HEAD><TITLE>Server Return Nothing.</TITLE>\n"
                "</HEAD><BODY><HR><H1>Server Return Nothing.</H1></BODY></HTML>\n";
            storeAppend(entry, nothing, (int64_t)sizeof(nothing) - 1);
        }
        storeTimestampsSet(entry);
        storeBufferFlush(entry);
        fwdComplete(gopherState->fwd);
        comm_close(fd);
    } else {
        /* The reply header goes with the first bytes of the answer, so a
         * server that sends nothing still gets an error page. */
        if (!gopherState->reply_hdr_stored)
            gopherMimeCreate(gopherState);
        if (gopherState->conversion != GOPHER_CONV_NONE)
            GopherHTML(gopherState, buf, (int)len);
        else
            storeAppend(entry, buf, len);
        if (!EBIT_TEST(entry->flags, ENTRY_ABORTED))
            commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
    }
    memFree(buf, MEM_4K_BUFFER);
}

// Runs when the request has been written. It sets up the reading side: the conversion must be
// chosen before gopherReadReply is registered, as that decides by it whether bytes go through
// GopherHTML or straight into the entry.
static void gopherSendComplete(int fd, const char *, int size, int errflag, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    const int xerrno = errno;
    debug(10, 5)("gopherSendComplete: FD %d size: %d errflag: %d\n", fd, size, errflag);
    fwdCountServerWrite(size, &statCounter.server.other);
    // The descriptor is already being closed, and its close handler deals with the record, so
    // nothing is left to do here.
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = xerrno;
        err->host = xstrdup(gopherState->host);
        err->port = (unsigned short)gopherState->port;
        err->url = xstrdup(storeUrl(gopherState->entry));
        errorAppendToEntry(gopherState->entry, err);
        comm_close(fd);
        return;
    }
    switch (gopherState->type_id) {
    case '1':
        gopherState->conversion = GOPHER_CONV_MENU;
        break;
    case '2':
        gopherState->conversion = GOPHER_CONV_CSO_RESULT;
        gopherState->cso_recno = 0;
        break;
    case '7':
        gopherState->conversion = GOPHER_CONV_INDEX_RESULT;
        break;
    default:
        gopherState->conversion = GOPHER_CONV_NONE;
        break;
    }
    // Converted output is made in small pieces, so the entry is put into buffering mode;
    // GopherHTML ends with the matching storeBufferFlush.
    if (gopherState->conversion != GOPHER_CONV_NONE)
        storeBuffer(gopherState->entry);
    gopherState->HTML_header_added = 0;
    commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
    // Lets forwarding hold back reads from the server, judged by the state of this entry.
    commSetReadDefer(fd, fwdShouldDeferRead, gopherState->entry);
}

static void gopherSendRequest(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    MemBuf mb;
    memBufDefInit(&mb);
    if (gopherState->type_id == '2') {
        std::string query;
        // A CSO search has its terms after a leading '?': the selector "?smith" sends "query
        // smith", followed by "quit" so that the server closes when it is done.
        if (gopherState->request[0] == '?') {
            query = gopherState->request + 1;
            query = query.substr(0, query.find_first_of(" \t\f\v"));
        }
        memBufPrintf(&mb, "query %s\r\nquit\r\n", query.c_str());
    } else {
        if (gopherState->type_id == '7') {
            // An index server expects a tab between selector and search words, so "/find?word" is
            // sent as "/find\tword". Just the first '?' is replaced, and the change is made in the
            // state's own copy.
            char *q = strchr(gopherState->request, '?');
            if (q)
                *q = '\t';
        }
        memBufPrintf(&mb, "%s\r\n", gopherState->request);
    }
    debug(10, 5)("gopherSendRequest: FD %d\n", fd);
    comm_write_membuf(fd, &mb, gopherSendComplete, gopherState);
    if (EBIT_TEST(gopherState->entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(gopherState->entry);
}

void gopherStart(FwdState *fwd)
{
    StoreEntry *entry = fwd->entry;
    int fd = fwd->server_fd;
    // The zeroed memory is the starting state: no conversion, nothing held in buf, no header
    // stored.
    GopherStateData *gopherState = (GopherStateData *)xcalloc(1, sizeof(GopherStateData));
    cbdataAdd(gopherState, cbdataXfree, 0);
    gopherState->buf = (char *)memAllocate(MEM_4K_BUFFER);
    // The lock is released in gopherStateFree, so the entry outlives every callback that uses the
    // record.
    storeLockObject(entry);
    gopherState->entry = entry;
    gopherState->fwd = fwd;
    debug(10, 3)("gopherStart: %s\n", gopherLogUrl(gopherState));
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    if (!gopherRequestParse(storeUrl(entry), &gopherState->type_id, gopherState->request,
                            gopherState->host, &gopherState->port)) {
        ErrorState *err = errorStateCreate(ERR_INVALID_URL, HTTP_BAD_REQUEST);
        err->url = xstrdup(storeUrl(entry));
        errorAppendToEntry(entry, err);
        comm_close(fd);
        // The close handler is not registered yet, so comm_close did not free the record and it
        // has to be done by hand.
        gopherStateFree(-1, gopherState);
        return;
    }
    // From here on closing the descriptor frees the record, and the paths below must not free it
    // themselves.
    comm_add_close_handler(fd, gopherStateFree, gopherState);
    // Without a '?' there is nothing to search for. The search page is produced here and the
    // server is sent nothing, although the connection is already open.
    if ((gopherState->type_id == '7' || gopherState->type_id == '2') &&
        strchr(gopherState->request, '?') == nullptr) {
        gopherState->conversion =
            gopherState->type_id == '7' ? GOPHER_CONV_INDEX_PAGE : GOPHER_CONV_CSO_PAGE;
        gopherMimeCreate(gopherState);
        GopherHTML(gopherState, nullptr, 0);
        fwdComplete(fwd);
        comm_close(fd);
        return;
    }
    gopherState->fd = fd;
    commSetSelect(fd, COMM_SELECT_WRITE, gopherSendRequest, gopherState, 0);
    commSetTimeout(fd, Config.read_timeout, gopherTimeout, gopherState);
}
