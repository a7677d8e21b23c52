/*
 * URLs: method and scheme tables, the URL parser, canonical and clean forms,
 * the method/scheme test and host-name helpers.
 */
#include "http/url.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "lib/char_class.h"
#include "lib/rfc1738.h"
#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

const char *const methodNames[METHOD_ENUM_END] = {
    "NONE", "GET", "POST", "PUT", "HEAD", "CONNECT", "TRACE", "PURGE"};

const char *const protocolNames[PROTO_MAX + 1] = {
    "NONE", "http", "ftp", "gopher", "wais", "cache_object", "icp",
    "htcp", "urn", "whois", "internal", "https", "TOTAL"};

request_flags null_request_flags;

/* Characters a host name may hold once lowered. */
static const char valid_hostname_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.";

/* A password in a URL (of its login, or the cache manager's) is shown as
 * this. */
static const char masked_password[] = "XXXXXXXXXX";

/* Ports are 1..65535; larger numbers are read only as far as this. */
static const long PORT_READ_LIMIT = 100000;

void urlInitialize(void)
{
    debug(23, 5)("urlInitialize: Initializing...\n");
    memset(&null_request_flags, 0, sizeof(null_request_flags));
}

method_t urlMethodParse(const char *name)
{
    if (!name)
        return METHOD_NONE;
    for (int m = METHOD_GET; m < METHOD_ENUM_END; ++m) {
        if (!strcasecmp(name, methodNames[m]))
            return static_cast<method_t>(m);
    }
    return METHOD_NONE;
}

protocol_t urlProtocolParse(const char *scheme)
{
    static const struct {
        const char *word;
        protocol_t proto;
    } schemes[] = {
        {"http", PROTO_HTTP},       {"ftp", PROTO_FTP},         {"https", PROTO_HTTPS},
        {"file", PROTO_FTP},        {"gopher", PROTO_GOPHER},   {"wais", PROTO_WAIS},
        {"cache_object", PROTO_CACHEOBJ}, {"urn", PROTO_URN},   {"whois", PROTO_WHOIS},
        {"internal", PROTO_INTERNAL},
    };
    if (!scheme)
        return PROTO_NONE;
    for (const auto &s : schemes) {
        if (!strcasecmp(scheme, s.word))
            return s.proto;
    }
    return PROTO_NONE;
}

int urlDefaultPortOf(protocol_t protocol)
{
    switch (protocol) {
    case PROTO_HTTP: return 80;
    case PROTO_HTTPS: return 443;
    case PROTO_FTP: return 21;
    case PROTO_GOPHER: return 70;
    case PROTO_WAIS: return 210;
    case PROTO_CACHEOBJ:
    case PROTO_INTERNAL: return 3128;
    case PROTO_WHOIS: return 43;
    default: return 0;
    }
}

/*
 * Reads a port as atoi does (white space, a sign, digits up to the first
 * non-digit; none gives 0). Magnitudes stop growing past PORT_READ_LIMIT,
 * so an overlong number stays out of range instead of wrapping.
 */
static long urlReadPort(const char *s)
{
    while (isSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v < PORT_READ_LIMIT)
            v = v * 10 + (*s - '0');
    }
    return negative ? -v : v;
}

/* Copies n bytes of src into dst (MAX_URL bytes) and terminates it. The
 * length check of urlParse keeps every part below MAX_URL. */
static void urlCopyPart(char *dst, const char *src, size_t n)
{
    xassert(n < MAX_URL);
    if (n > MAX_URL - 1)
        n = MAX_URL - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static size_t urlPortText(char *buf, size_t size, protocol_t protocol, int port)
{
    buf[0] = '\0';
    if (port == urlDefaultPortOf(protocol) || size < 2)
        return 0;
    buf[0] = ':';
    std::to_chars_result r = std::to_chars(buf + 1, buf + size - 1, port);
    if (r.ec != std::errc()) {
        buf[0] = '\0';
        return 0;
    }
    *r.ptr = '\0';
    return (size_t)(r.ptr - buf);
}

request_t *urnParse(method_t method, const char *urn)
{
    xassert(urn);
    debug(50, 5)("urnParse: %s\n", urn);
    return requestCreate(method, PROTO_URN, urn + 4);
}

request_t *urlParse(method_t method, char *url)
{
    static char proto[MAX_URL];
    static char login[MAX_URL];
    static char host[MAX_URL];
    static char urlpath[MAX_URL];
    proto[0] = login[0] = host[0] = urlpath[0] = '\0';
    protocol_t protocol = PROTO_NONE;
    long port;

    const size_t l = strlen(url);
    const size_t append_len = Config.append_domain_len > 0 ? (size_t)Config.append_domain_len : 0;
    if (l + append_len > MAX_URL - 1) {
        /* Cut so that the caller's later messages stay short. */
        if (l > 2048)
            url[2048] = '\0';
        debug(23, 1)("urlParse: URL too large (%d bytes)\n", (int)l);
        return nullptr;
    }
    if (method == METHOD_CONNECT) {
        port = 443;
        const char *colon = strchr(url, ':');
        const size_t hlen = colon ? (size_t)(colon - url) : l;
        if (hlen == 0)
            return nullptr;
        urlCopyPart(host, url, hlen);
        if (colon) {
            const char *p = colon + 1;
            while (isSpace(*p))
                ++p;
            const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
            if (*digits >= '0' && *digits <= '9')
                port = urlReadPort(p);
        }
    } else if (!strncmp(url, "urn:", 4)) {
        return urnParse(method, url);
    } else {
        const char *colon = strchr(url, ':');
        if (!colon || colon == url || strncmp(colon, "://", 3))
            return nullptr;
        const char *auth = colon + 3;
        const char *auth_end = auth + strcspn(auth, "/");
        if (auth_end == auth)
            return nullptr;
        const char *path = auth_end;
        const char *path_end = path + strcspn(path, "\r\n");
        urlCopyPart(proto, url, colon - url);
        urlCopyPart(urlpath, path, path_end - path);
        protocol = urlProtocolParse(proto);
        port = urlDefaultPortOf(protocol);
        const char *host_start = auth;
        const char *at = static_cast<const char *>(memrchr(auth, '@', auth_end - auth));
        if (at) {
            urlCopyPart(login, auth, at - auth);
            host_start = at + 1;
        }
        urlCopyPart(host, host_start, auth_end - host_start);
        char *pcolon = strchr(host, ':');
        if (pcolon) {
            *pcolon = '\0';
            if (pcolon[1])
                port = urlReadPort(pcolon + 1);
        }
    }
    for (char *q = host; *q; ++q) {
        if (*q >= 'A' && *q <= 'Z')
            *q = *q - 'A' + 'a';
    }
    if (strspn(host, valid_hostname_chars) != strlen(host)) {
        debug(23, 1)("urlParse: Illegal character in hostname '%s'\n", host);
        return nullptr;
    }
    for (size_t hl = strlen(host); hl > 0 && host[hl - 1] == '.'; --hl)
        host[hl - 1] = '\0';
    if (Config.append_domain && !strchr(host, '.'))
        strncat(host, Config.append_domain, 128);
    /* A cut host would fetch and cache another site, a cut login would share
     * one cache key between users: both are refused instead. */
    if (strlen(host) > MAX_HOST_LEN) {
        debug(23, 1)("urlParse: Host name too long '%s'\n", host);
        return nullptr;
    }
    if (strlen(login) > MAX_LOGIN_SZ - 1) {
        debug(23, 1)("urlParse: Login too long in '%s'\n", urlLogForm(url));
        return nullptr;
    }
    if (port == 0) {
        debug(23, 3)("urlParse: Invalid port == 0\n");
        return nullptr;
    }
    if (port < 1 || port > 65535) {
        debug(23, 3)("urlParse: Invalid port %ld\n", port);
        return nullptr;
    }
    if (strpbrk(urlpath, " \t\r\n")) {
        debug(23, 2)("urlParse: URI has whitespace: {%s}\n", urlLogForm(url));
        switch (Config.uri_whitespace) {
        case URI_WHITESPACE_DENY:
            return nullptr;
        case URI_WHITESPACE_ALLOW:
            break;
        case URI_WHITESPACE_ENCODE: {
            const char *t = rfc1738Escape(urlpath);
            if (strlen(t) > MAX_URL - 1) {
                debug(23, 1)("urlParse: URL too large once encoded (%d bytes)\n", (int)strlen(t));
                return nullptr;
            }
            xstrncpy(urlpath, t, MAX_URL);
            break;
        }
        case URI_WHITESPACE_CHOP:
            *(urlpath + strcspn(urlpath, " \t\r\n")) = '\0';
            break;
        default:
            break;
        }
    }
    /* The canonical form is the store key and the forwarded URL: it must fit
     * whole. */
    size_t canonical_len;
    char port_text[32];
    if (method == METHOD_CONNECT) {
        canonical_len = strlen(host) + snprintf(port_text, sizeof(port_text), ":%ld", port);
    } else {
        canonical_len = strlen(protocolNames[protocol]) + 3 + strlen(login) + (login[0] ? 1 : 0) +
                        strlen(host) + urlPortText(port_text, sizeof(port_text), protocol, (int)port) +
                        strlen(urlpath);
    }
    if (canonical_len > MAX_URL - 1) {
        debug(23, 1)("urlParse: URL too large (%d bytes)\n", (int)canonical_len);
        return nullptr;
    }
    request_t *request = requestCreate(method, protocol, urlpath);
    xstrncpy(request->host, host, sizeof(request->host));
    xstrncpy(request->login, login, sizeof(request->login));
    request->port = (unsigned short)port;
    return request;
}

/* Appends text at *len of buf (MAX_URL bytes), terminated; 0 when it had to
 * be cut to fit. */
static int urlAppendPart(char *buf, size_t *len, const char *text)
{
    const size_t room = MAX_URL - 1 - *len;
    size_t n = strlen(text);
    const int fits = n <= room;
    if (!fits)
        n = room;
    memcpy(buf + *len, text, n);
    *len += n;
    buf[*len] = '\0';
    return fits;
}

/* The canonical text of a request into buf (MAX_URL bytes), cut to fit. */
static void urlBuildCanonical(const request_t *request, char *buf, bool clean)
{
    if (request->protocol == PROTO_URN) {
        snprintf(buf, MAX_URL, "urn:%s", strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
        return;
    }
    if (request->method == METHOD_CONNECT) {
        snprintf(buf, MAX_URL, "%s:%d", request->host, (int)request->port);
        return;
    }
    char port_text[32];
    urlPortText(port_text, sizeof(port_text), request->protocol, request->port);
    const char *path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    /* Built by appends (this runs several times a request); a prefix that
     * does not fit is cut and the path left out. */
    const char *parts[] = {protocolNames[request->protocol], "://", request->login, request->login[0] ? "@" : "",
                           request->host, port_text};
    size_t n = 0;
    for (const char *part : parts) {
        if (!urlAppendPart(buf, &n, part))
            return;
    }
    xstrncpy(buf + n, path, MAX_URL - n);
    if (!clean)
        return;
    if (Config.onoff.strip_query_terms) {
        char *q = strchr(buf + n, '?');
        if (q)
            q[1] = '\0';
    }
    /* The login password and a cache_object URL's password are written as
     * every log writes them; the login comes first, so no cut reaches it. */
    const char *masked = urlLogForm(buf);
    if (masked != buf)
        xstrncpy(buf, masked, MAX_URL);
}

const char *urlCanonicalForm(request_t *request)
{
    xassert(request);
    if (request->canonical)
        return request->canonical;
    char buf[MAX_URL];
    urlBuildCanonical(request, buf, false);
    request->canonical = xstrdup(buf);
    return request->canonical;
}

const char *urlCanonicalCleanForm(const request_t *request)
{
    static char buf[MAX_URL];
    xassert(request);
    urlBuildCanonical(request, buf, true);
    if (strpbrk(buf, w_space))
        xstrncpy(buf, rfc1738Escape(buf), MAX_URL);
    return buf;
}

int urlRequestAllowed(const request_t *r)
{
    xassert(r);
    if (r->method == METHOD_CONNECT || r->method == METHOD_TRACE || r->method == METHOD_PURGE)
        return 1;
    switch (r->protocol) {
    case PROTO_HTTP:
    case PROTO_HTTPS:
    case PROTO_CACHEOBJ:
    case PROTO_URN:
        return 1;
    case PROTO_FTP:
        return r->method == METHOD_GET || r->method == METHOD_HEAD || r->method == METHOD_PUT;
    case PROTO_GOPHER:
    case PROTO_WAIS:
    case PROTO_WHOIS:
        return r->method == METHOD_GET || r->method == METHOD_HEAD;
    default:
        return 0;
    }
}

int urlDomainMatch(const char *domain, const char *host)
{
    xassert(domain && host);
    const long offset = (long)strlen(host) - (long)strlen(domain);
    if (offset < 0)
        return 0;
    if (strcasecmp(domain, host + offset))
        return 0;
    if (*domain == '.' || offset == 0 || host[offset - 1] == '.')
        return 1;
    return 0;
}

const char *urlHostnameOf(const char *url)
{
    static char hostbuf[MAX_HOST_LEN + 1];
    xassert(url);
    const char *t = strchr(url, ':');
    if (!t)
        return nullptr;
    ++t;
    while (*t == '/')
        ++t;
    xstrncpy(hostbuf, t, sizeof(hostbuf));
    char *p;
    if ((p = strchr(hostbuf, '/')))
        *p = '\0';
    if ((p = strrchr(hostbuf, '@')))
        memmove(hostbuf, p + 1, strlen(p + 1) + 1);
    if ((p = strchr(hostbuf, ':')))
        *p = '\0';
    return hostbuf;
}

int urlHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char *urlHexDecode(char *url, int copy)
{
    xassert(url);
    char *s = copy ? xstrdup(url) : url;
    const size_t len = strlen(s);
    if (len <= 2 || !strchr(s, '%'))
        return s;
    size_t i = 0, j = 0;
    while (i + 2 < len) {
        if (s[i] == '%') {
            /* Read as hex up to the first non-hex character: "%zz" is 0. */
            int v = 0;
            const int h1 = urlHexValue(s[i + 1]);
            if (h1 >= 0) {
                v = h1;
                const int h2 = urlHexValue(s[i + 2]);
                if (h2 >= 0)
                    v = v * 16 + h2;
            }
            s[j++] = (char)v;
            i += 3;
        } else {
            s[j++] = s[i++];
        }
    }
    while (i < len)
        s[j++] = s[i++];
    s[j] = '\0';
    return s;
}

/* Where the password of the login of a URL text lies: the authority starts
 * after "://" (or at the start, as in a CONNECT target) and ends before
 * the first "/", "?" or "#"; its login ends at its last "@" and the password
 * starts after the login's first ":". 1 with the password's bounds [*start,
 * *end) when it is there and not empty, else 0. */
static int urlFindLoginPassword(std::string_view url, size_t *start, size_t *end)
{
    size_t auth = url.find("://");
    auth = auth == std::string_view::npos ? 0 : auth + 3;
    const size_t auth_end = std::min(url.find_first_of("/?#", auth), url.size());
    const std::string_view authority = url.substr(auth, auth_end - auth);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return 0;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at)
        return 0;
    *start = auth + colon + 1;
    *end = auth + at;
    return 1;
}

/* Where the cache-manager password of a cache_object URL text starts: after
 * the first "@" of its path, when something follows it; else npos. */
static size_t urlFindManagerPassword(std::string_view url)
{
    static const char scheme[] = "cache_object://";
    const size_t scheme_len = sizeof(scheme) - 1;
    if (url.size() < scheme_len || strncasecmp(url.data(), scheme, scheme_len) != 0)
        return std::string_view::npos;
    const size_t path = url.find('/', scheme_len);
    const size_t at = path == std::string_view::npos ? path : url.find('@', path);
    if (at == std::string_view::npos || at + 1 == url.size())
        return std::string_view::npos;
    return at + 1;
}

const char *urlLogForm(const char *url)
{
    static char buf[URL_LOG_FORM_SZ];
    xassert(url);
    const std::string_view u(url);
    size_t start = 0, end = 0;
    const int login = urlFindLoginPassword(u, &start, &end);
    const size_t manager = urlFindManagerPassword(u);
    if (!login && manager == std::string_view::npos)
        return url;
    /* The secrets are found in the whole text and masked before any cut,
     * so that a cut never leaves the start of one showing. */
    std::string text(u);
    if (manager != std::string_view::npos)
        text.replace(manager, std::string::npos, masked_password);
    if (login)
        text.replace(start, end - start, masked_password);
    xstrncpy(buf, text.c_str(), sizeof(buf));
    return buf;
}
