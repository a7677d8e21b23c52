/*
 * The command-line client's settings and everything it computes without a
 * socket: the command line and its usage text, the request text sent to the
 * proxy, and the ping-mode statistics with their report lines. client.cc owns
 * the sockets, the body file and the signals, and calls these.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

/* Size of the URL, proxy host, extra header and request text buffers (each
 * holds at most CLIENT_BUFSZ - 1 characters; longer text is cut), and of the
 * blocks in which bodies and replies are moved. */
#define CLIENT_BUFSZ 5120
/* The proxy port without -p, or with a value of 0 or below. */
#define CLIENT_DEFAULT_PORT 3128
/* The proxy host without -h. */
#define CLIENT_DEFAULT_HOST "localhost"
/* Ping interval without -I. */
#define CLIENT_DEFAULT_PING_INTERVAL_MSEC 1000

/* What one run sends, and how. Text fields are NUL-terminated. */
struct ClientSettings {
    const char *method;          /* a literal or a command-line argument; not owned */
    char url[CLIENT_BUFSZ];      /* after the "mgr:" expansion */
    char host[CLIENT_BUFSZ];     /* proxy host name */
    int port;                    /* proxy port, 1..65535 */
    time_t ims;                  /* If-Modified-Since; 0 sends none */
    int max_forwards;            /* Max-Forwards; below 0 sends none */
    int to_stdout;               /* copy the reply to the standard output */
    int keep_alive;
    int no_accept;               /* leave the Accept header out */
    int reload;                  /* send "Pragma: no-cache" */
    int verbose;
    int ping;
    int ping_count;              /* requests in ping mode; 0: until interrupted */
    int ping_interval_msec;      /* above 0 */
    char extra_headers[CLIENT_BUFSZ]; /* sent as they stand, line ends included */
    const char *body_file;       /* none: NULL; a command-line argument, not owned */
};

/* Completed ping-mode requests and their times in milliseconds. */
struct PingStats {
    int count;
    int min_msec;
    int max_msec;
    int64_t sum_msec;
};

/* Sets every field to its default: GET, localhost:3128, copy to the standard
 * output, ping interval 1000 ms, no URL, headers or body file. */
void clientSettingsInit(ClientSettings *s);

/* Reads the command line "client [options] URL" into s (which
 * clientSettingsInit has set up): the URL is the last argument, then the
 * options are applied in order with getopt (which may reorder argv and prints
 * its own note on an unknown option), then a URL starting with "mgr:" becomes
 * "cache_object://HOST/ACTION" with the final proxy host. Returns 1, or 0 when
 * the usage text is to be printed: no URL, a last argument starting with "-",
 * an unknown option or one missing its value, a port above 65535, a negative
 * ping count, or a ping interval below 1 ms or above INT_MAX ms.
 * s keeps pointers into argv. */
int clientParseCommandLine(ClientSettings *s, int argc, char **argv);

/* Prints the usage text on the standard error, with progname. */
void clientUsage(const char *progname);

/* Writes the request text of s into buf (size bytes, always terminated; text
 * beyond size - 1 characters is cut) and returns its length. body_size is the
 * body file's size, or below 0 without a body file.
 * REQUIRES: size > 0. */
size_t clientBuildRequest(const ClientSettings *s, int64_t body_size, char *buf, size_t size);

/* Starts empty statistics. */
void pingStatsInit(PingStats *stats);

/* Counts one completed request that took msec milliseconds. */
void pingStatsAdd(PingStats *stats, int msec);

/* The report line of request number (counted from 1) that ended at the wall
 * clock time end (local time) and took msec milliseconds, terminated in buf.
 * Returns what snprintf returns. */
int pingFormatLine(char *buf, size_t size, time_t end, int number, int msec);

/* The summary line of stats, terminated in buf; returns what snprintf returns.
 * REQUIRES: stats->count > 0. */
int pingFormatSummary(char *buf, size_t size, const PingStats *stats);

/* Milliseconds to wait before the next request, after request number done
 * (counted from 1) took elapsed_msec: the rest of the interval when another
 * request follows, else 0. */
int pingPauseMsec(const ClientSettings *s, int done, int elapsed_msec);
