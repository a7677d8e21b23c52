/*
 * The command-line client's settings, command line, usage text, request text
 * and ping statistics. Nothing here touches a socket or a signal, so the unit
 * test drives all of it directly.
 */
#include "tools/client/client_request.h"

#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rfc1123.h"
#include "lib/util.h"

/* The option letters as the program has always read them ("p:" twice). */
static const char *const ClientOptions = "ah:P:i:km:p:rsvt:g:p:I:H:?";

static const int MaxPort = 65535;

void clientSettingsInit(ClientSettings *s)
{
    memset(s, 0, sizeof(*s));
    s->method = "GET";
    xstrncpy(s->host, CLIENT_DEFAULT_HOST, sizeof(s->host));
    s->port = CLIENT_DEFAULT_PORT;
    s->ims = 0;
    s->max_forwards = -1;
    s->to_stdout = 1;
    s->ping_interval_msec = CLIENT_DEFAULT_PING_INTERVAL_MSEC;
    s->body_file = nullptr;
}

/* The leading decimal number of text, as atoi reads it but clamped to the int
 * range instead of overflowing. Returns 0 when text starts with no number. */
static int readNumber(const char *text, long *out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = v;
    return 1;
}

/* atoi without the overflow: 0 for text that is not a number. */
static int readInt(const char *text)
{
    long v = 0;
    return readNumber(text, &v) ? (int)v : 0;
}

/* -i: seconds since the epoch as a whole time_t, so that dates past 2038
 * are kept; 0 (none) for text that is not a number. */
static time_t readTime(const char *text)
{
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    return end == text ? 0 : (time_t)v;
}

/* The -H text: every backslash followed by "n" becomes CR LF; the text keeps
 * its length, so a cut at the buffer size falls where it would without the
 * change. */
static void copyExtraHeaders(char *dst, size_t size, const char *text)
{
    size_t n = 0;
    while (*text && n + 1 < size) {
        if (text[0] == '\\' && text[1] == 'n') {
            dst[n++] = '\r';
            if (n + 1 < size)
                dst[n++] = '\n';
            text += 2;
        } else {
            dst[n++] = *text++;
        }
    }
    dst[n] = '\0';
}

/* -I: seconds, fractions allowed, kept as whole milliseconds. Returns 0 when
 * they are not above 0 ms, or too many for the millisecond clock (tvDiffMsec
 * and the pause are int). */
static int readInterval(const char *text, int *out_msec)
{
    double msec = strtod(text, nullptr) * 1000.0;
    if (!std::isfinite(msec) || msec < 1.0 || msec > (double)INT_MAX)
        return 0;
    *out_msec = (int)msec;
    return 1;
}

/* A text buffer that stops growing one byte short of its size. */
struct TextBuf {
    char *buf;
    size_t size;
    size_t len;
};

static void textAppend(TextBuf *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void textAppend(TextBuf *t, const char *fmt, ...)
{
    size_t room = t->size - t->len;
    if (room <= 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, room, fmt, ap);
    va_end(ap);
    if (n < 0) {
        t->buf[t->len] = '\0';
        return;
    }
    t->len += (size_t)n < room ? (size_t)n : room - 1;
}

int clientParseCommandLine(ClientSettings *s, int argc, char **argv)
{
    if (argc < 2)
        return 0;
    const char *url = argv[argc - 1];
    if (url[0] == '-')
        return 0;
    xstrncpy(s->url, url, sizeof(s->url));

    optind = 0; /* a fresh scan, also when called more than once */
    int c;
    while ((c = getopt(argc, argv, ClientOptions)) != -1) {
        long v = 0;
        switch (c) {
        case 'a':
            s->no_accept = 1;
            break;
        case 'h':
            xstrncpy(s->host, optarg, sizeof(s->host));
            break;
        case 'P':
            s->body_file = optarg;
            break;
        case 'i':
            s->ims = readTime(optarg);
            break;
        case 'k':
            s->keep_alive = 1;
            break;
        case 'm':
            s->method = optarg;
            break;
        case 'p':
            if (!readNumber(optarg, &v))
                break;
            /* A port above the range would wrap into another one. */
            if (v > MaxPort)
                return 0;
            s->port = v > 0 ? (int)v : CLIENT_DEFAULT_PORT;
            break;
        case 'r':
            s->reload = 1;
            break;
        case 's':
            s->to_stdout = 0;
            break;
        case 'v':
            s->verbose++;
            break;
        case 't':
            s->method = "TRACE";
            s->max_forwards = readInt(optarg);
            break;
        case 'g':
            s->ping = 1;
            s->ping_count = readInt(optarg);
            s->to_stdout = 0;
            /* a negative count would send nothing and still succeed */
            if (s->ping_count < 0)
                return 0;
            break;
        case 'I':
            if (!readInterval(optarg, &s->ping_interval_msec))
                return 0;
            break;
        case 'H':
            if (optarg[0])
                copyExtraHeaders(s->extra_headers, sizeof(s->extra_headers), optarg);
            break;
        default:
            return 0;
        }
    }

    if (strncmp(s->url, "mgr:", 4) == 0) {
        char action[CLIENT_BUFSZ];
        xstrncpy(action, s->url + 4, sizeof(action));
        TextBuf t = {s->url, sizeof(s->url), 0};
        textAppend(&t, "cache_object://%s/%s", s->host, action);
    }
    return 1;
}

void clientUsage(const char *progname)
{
    fprintf(stderr,
            "Usage: %s [-arsv] [-i IMS] [-h host] [-p port] [-m method] [-t count] "
            "[-I ping-interval] [-H 'strings'] url\n"
            "Options:\n"
            "    -P file      PUT request.\n"
            "    -a           Do NOT include Accept: header.\n"
            "    -r           Force cache to reload URL.\n"
            "    -s           Silent.  Do not print data to stdout.\n"
            "    -v           Verbose. Print outgoing message to stderr.\n"
            "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
            "    -h host      Retrieve URL from cache on hostname.  Default is "
            CLIENT_DEFAULT_HOST ".\n"
            "    -p port      Port number of cache.  Default is %d.\n"
            "    -m method    Request method, default is GET.\n"
            "    -t count     Trace count cache-hops\n"
            "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
            "    -I interval  Ping interval in seconds (default 1 second).\n"
            "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n",
            progname, CLIENT_DEFAULT_PORT);
}

size_t clientBuildRequest(const ClientSettings *s, int64_t body_size, char *buf, size_t size)
{
    TextBuf t = {buf, size, 0};
    buf[0] = '\0';
    textAppend(&t, "%s %s HTTP/1.0\r\n", s->method, s->url);
    if (s->reload)
        textAppend(&t, "Pragma: no-cache\r\n");
    if (body_size >= 0)
        textAppend(&t, "Content-length: %" PRId64 "\r\n", body_size);
    if (!s->no_accept)
        textAppend(&t, "Accept: */*\r\n");
    if (s->ims)
        textAppend(&t, "If-Modified-Since: %s\r\n", rfc1123Format(s->ims));
    if (s->max_forwards >= 0)
        textAppend(&t, "Max-Forwards: %d\r\n", s->max_forwards);
    if (s->keep_alive) {
        /* Port 80 is taken to be an origin server, anything else a proxy. */
        if (s->port == 80)
            textAppend(&t, "Connection: keep-alive\r\n");
        else
            textAppend(&t, "Proxy-Connection: keep-alive\r\n");
    }
    textAppend(&t, "%s", s->extra_headers);
    textAppend(&t, "\r\n");
    return t.len;
}

void pingStatsInit(PingStats *stats)
{
    memset(stats, 0, sizeof(*stats));
}

void pingStatsAdd(PingStats *stats, int msec)
{
    if (stats->count == 0 || msec < stats->min_msec)
        stats->min_msec = msec;
    if (stats->count == 0 || msec > stats->max_msec)
        stats->max_msec = msec;
    stats->sum_msec += msec;
    stats->count++;
}

int pingFormatLine(char *buf, size_t size, time_t end, int number, int msec)
{
    struct tm tm;
    localtime_r(&end, &tm);
    return snprintf(buf, size, "%d-%02d-%02d %02d:%02d:%02d [%d]: %ld.%03ld secs\n",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, number, (long)msec / 1000, (long)msec % 1000);
}

int pingFormatSummary(char *buf, size_t size, const PingStats *stats)
{
    long avg = (long)(stats->sum_msec / stats->count);
    long lo = stats->min_msec;
    long hi = stats->max_msec;
    return snprintf(buf, size,
                    "%d requests, round-trip (secs) min/avg/max = %ld.%03ld/%ld.%03ld/%ld.%03ld\n",
                    stats->count, lo / 1000, lo % 1000, avg / 1000, avg % 1000, hi / 1000,
                    hi % 1000);
}

int pingPauseMsec(const ClientSettings *s, int done, int elapsed_msec)
{
    int another = s->ping_count == 0 || done < s->ping_count;
    if (!another || elapsed_msec >= s->ping_interval_msec)
        return 0;
    return s->ping_interval_msec - elapsed_msec;
}
