/*
 * The helper process pool shared by the resolvers, the redirectors and the
 * authenticators: a pool of identical child processes started from one
 * command line, a queue of request lines, the dispatch of one line at a time
 * to an idle process, the collection of its one reply line, process exits,
 * stopping a pool and its section of a cache-manager page. The owner of a
 * pool formats the request lines and interprets the replies.
 */
#pragma once

#include <sys/time.h>

#include "lib/util.h"
#include "runtime/quelmar_registry.h"

struct Packer;
struct wordlist;

/* Entries of a pool's argument vector, counting the first element and the
 * terminating null entry: the program and at most 62 arguments. */
#define HELPER_MAX_ARGS 64
/* Size of a process's reply buffer (one "8K Buffer"). */
#define HELPER_BUF_SZ 8192

/*
 * Answer of a request: reply is the reply line without its newline (a NUL
 * byte in the line ends the text early), or NULL when there is no pool, the
 * request was refused, or the process ended before it answered. The text is
 * valid only during the call.
 */
typedef void HelperCallback(void *data, char *reply);

struct helper_request {
    char *buf;                /* the request line, with its final "\n"; owned */
    HelperCallback *callback;
    void *data;               /* locked as callback data while the request exists */
    dlink_node link;          /* membership of the pool's queue while waiting */
};

struct helper;

struct helper_server {
    int index;                /* 0-based start position; shown as index + 1 */
    int rfd;
    int wfd;                  /* same descriptor as rfd for a socket link */
    char *buf;                /* reply text so far, NUL-terminated */
    int buf_sz;
    int offset;               /* bytes of reply text in buf */
    struct timeval dispatch_time;
    dlink_node link;          /* membership of the pool's servers */
    dlink_node all_link;      /* membership of the processes of every pool */
    helper *parent;           /* locked as callback data */
    helper_request *request;  /* in service, or NULL */
    struct {
        unsigned int alive : 1;
        unsigned int busy : 1;
        unsigned int closing : 1;
        unsigned int shutdown : 1;
    } flags;
    struct {
        int uses;
    } stats;
};

struct helper {
    wordlist *cmdline;        /* program path then arguments; the owner's */
    dlink_list servers;       /* in start order */
    dlink_list queue;         /* waiting requests, oldest first */
    const char *id_name;      /* the owner's constant text */
    int n_to_start;
    int n_running;
    int ipc_type;
    time_t last_queue_warn;
    time_t last_dead_warn;    /* when "no process is running" was last logged */
    struct {
        int requests;
        int replies;
        int queue_size;
        int avg_svc_time;     /* ms */
    } stats;
};

/* What tells one owner's pool from another's: its name and its page. */
struct HelperPoolKind {
    const char *id_name;          /* "tarnwick", "redirector", "authenticator" */
    const char *page_name;        /* the cache-manager action of its page */
    const char *page_description;
    PageProducer *page;
};

/*
 * The start shared by the owners, at start-up and after every
 * reconfiguration: creates *pool the first time, sets its count and link,
 * hands it cmdline (the program, then its arguments; the pool owns it from
 * now on), starts the processes and registers the page once. With no
 * cmdline (no program configured) nothing is created or started, and a
 * pool kept from before answers its waiting requests with no reply.
 */
void helperPoolStart(helper **pool, const HelperPoolKind *kind, int n_to_start, wordlist *cmdline);

/* The stop shared by the owners, before a reconfiguration and at shutdown:
 * stops the processes and empties cmdline; when the server is shutting
 * down, also releases the pool and sets *pool to NULL. Nothing without a
 * pool. */
void helperPoolStop(helper **pool);

/* A new empty pool named name (a constant text that is not copied),
 * registered as callback data. */
helper *helperCreate(const char *name);

/* Starts n_to_start processes from cmdline (nothing with an empty cmdline),
 * then hands queued requests to them. Blocks while each child starts. When
 * the pool is left with no process to take requests, the queued requests
 * are answered with NULL at once. */
void helperOpenServers(helper *hlp);

/*
 * Queues or dispatches one request line, which must end in "\n" and hold no
 * other CR or LF. With no pool, a pool with no process that takes requests
 * (none started, or all being stopped), or a line that breaks that rule,
 * the callback is called with NULL before this returns. data is locked while the request
 * exists and the callback is skipped once data is no longer valid.
 * REQUIRES: data is registered callback data (or NULL).
 */
void helperSubmit(helper *hlp, const char *buf, HelperCallback *callback, void *data);

/* Stops every process: idle ones at once, busy ones after their reply. The
 * pool record, its statistics and its queue stay. */
void helperShutdown(helper *hlp);

/* The last step of a shutdown, once every other socket is closed: closes
 * the links of the processes that were stopped while busy (and so are still
 * waiting for their reply), of every pool, released or not. Their requests
 * are answered with NULL as when a process ends. Processes of pools that
 * were not stopped are left alone. */
void helperCloseStoppedServers(void);

/* Releases the pool record. Queued requests are dropped without a call. */
void helperFree(helper *hlp);

/* Appends the pool's section of a cache-manager page. */
void helperStats(Packer *p, helper *hlp);

/* Builds the argument vector of hlp's processes into argv (room for
 * HELPER_MAX_ARGS + 1 entries): "(" base name ")", the further words of
 * cmdline, the null entry. Returns the number of entries before the null
 * entry, or -1 when cmdline is empty or too long. The texts point into
 * cmdline and into procname, which receives "(" base name ")". */
int helperBuildArgv(const helper *hlp, const char **argv, char *procname, int procname_sz);
