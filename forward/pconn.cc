/*
 * Persistent server connections: the table of idle connections by
 * "host.port", oldest first within a key, and the two histograms of
 * requests per connection.
 */
#include "forward/pconn.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/hash.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/quelmar_registry.h"

/* The idle connections of one key; exists only while nfds > 0. key and next
 * come first: the record is its own hash link. */
struct PconnEntry {
    char *key; /* owned */
    PconnEntry *next;
    int *fds;  /* owned; oldest first */
    int nfds_alloc;
    int nfds;
};

#define PCONN_FDS_INITIAL 2

static hash_table *table = nullptr;
static int client_pconn_hist[PCONN_HIST_SZ];
static int server_pconn_hist[PCONN_HIST_SZ];

static int pconnKeyCmp(const void *key, const void *link_key)
{
    return strcmp((const char *)key, (const char *)link_key);
}

/* "host.port", cut to PCONN_KEY_SZ - 1 characters; formatted by hand, as
 * every forwarding asks for it a few times. */
static const char *pconnKey(const char *host, uint16_t port)
{
    static char buf[PCONN_KEY_SZ];
    char port_text[8];
    port_text[0] = '.';
    char *end = std::to_chars(port_text + 1, port_text + sizeof(port_text), (int)port).ptr;
    const size_t hlen = std::min(strlen(host), sizeof(buf) - 1);
    memcpy(buf, host, hlen);
    const size_t plen = std::min((size_t)(end - port_text), sizeof(buf) - 1 - hlen);
    memcpy(buf + hlen, port_text, plen);
    buf[hlen + plen] = '\0';
    return buf;
}

static PconnEntry *pconnNew(const char *key)
{
    PconnEntry *p = (PconnEntry *)xcalloc(1, sizeof(PconnEntry));
    p->key = xstrdup(key);
    p->nfds_alloc = PCONN_FDS_INITIAL;
    p->fds = (int *)xcalloc(p->nfds_alloc, sizeof(int));
    debug(48, 3)("pconnNew: adding %s\n", p->key);
    hash_join(table, (hash_link *)p);
    return p;
}

static void pconnDelete(PconnEntry *p)
{
    debug(48, 3)("pconnDelete: deleting %s\n", p->key);
    hash_remove_link(table, (hash_link *)p);
    xfree(p->fds);
    xfree(p->key);
    xfree(p);
}

static void pconnRemoveFD(PconnEntry *p, int fd)
{
    int i;
    for (i = 0; i < p->nfds; i++)
        if (p->fds[i] == fd)
            break;
    xassert(i < p->nfds);
    debug(48, 3)("pconnRemoveFD: found FD %d at index %d\n", fd, i);
    for (; i < p->nfds - 1; i++)
        p->fds[i] = p->fds[i + 1];
    if (--p->nfds == 0)
        pconnDelete(p);
}

static void pconnTimeout(int fd, void *data)
{
    PconnEntry *p = (PconnEntry *)data;
    xassert(table != nullptr);
    debug(48, 3)("pconnTimeout: FD %d %s\n", fd, p->key);
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

/* Data, end of file and errors alike end an idle connection: a server
 * that speaks unasked has nothing the next request could use. */
static void pconnRead(int fd, void *data)
{
    PconnEntry *p = (PconnEntry *)data;
    char buf[PCONN_READ_SZ];
    statCounter.syscalls.sock.reads++;
    ssize_t n = read(fd, buf, sizeof(buf));
    debug(48, 3)("pconnRead: %d bytes from FD %d, %s\n", (int)n, fd, p->key);
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

void pconnPush(int fd, const char *host, uint16_t port)
{
    if (fdFreeCount() < 2 * Reserved_FD_Count) {
        debug(48, 3)("pconnPush: Not many unused FDs\n");
        comm_close(fd);
        return;
    }
    if (shutting_down) {
        comm_close(fd);
        return;
    }
    xassert(table != nullptr);
    const char *key = pconnKey(host, port);
    PconnEntry *p = (PconnEntry *)hash_lookup(table, key);
    if (p == nullptr)
        p = pconnNew(key);
    if (p->nfds == p->nfds_alloc) {
        debug(48, 3)("pconnPush: growing FD array\n");
        p->nfds_alloc <<= 1;
        int *grown = (int *)xcalloc(p->nfds_alloc, sizeof(int));
        memcpy(grown, p->fds, p->nfds * sizeof(int));
        xfree(p->fds);
        p->fds = grown;
    }
    p->fds[p->nfds++] = fd;
    /* The pool's handlers use the entry as plain data: it is not callback
     * data, and the descriptor leaves the entry before the entry can go. */
    commSetSelect(fd, COMM_SELECT_READ, pconnRead, p, 0);
    commSetTimeout(fd, Config.pconn_timeout, pconnTimeout, p);
    char desc[FD_DESC_SZ];
    snprintf(desc, sizeof(desc), "%s idle connection", host);
    fd_describe(fd, desc);
    debug(48, 3)("pconnPush: pushed FD %d for %s\n", fd, key);
}

int pconnPop(const char *host, uint16_t port)
{
    xassert(table != nullptr);
    PconnEntry *p = (PconnEntry *)hash_lookup(table, pconnKey(host, port));
    if (p == nullptr)
        return -1;
    xassert(p->nfds > 0);
    int fd = p->fds[0];
    pconnRemoveFD(p, fd);
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    commSetTimeout(fd, -1, nullptr, nullptr);
    return fd;
}

void pconnCloseAll(void)
{
    if (table == nullptr)
        return;
    hash_walk_start(table);
    while (PconnEntry *p = (PconnEntry *)hash_walk_next(table)) {
        /* the entry goes with its last descriptor */
        for (int left = p->nfds; left > 0; left--) {
            int fd = p->fds[0];
            debug(48, 3)("pconnCloseAll: closing FD %d %s\n", fd, p->key);
            pconnRemoveFD(p, fd);
            comm_close(fd);
        }
    }
}

void pconnHistCount(int what, int i)
{
    if (i >= PCONN_HIST_SZ)
        i = PCONN_HIST_SZ - 1;
    if (i < 0)
        i = 0;
    if (what == 0)
        client_pconn_hist[i]++;
    else if (what == 1)
        server_pconn_hist[i]++;
    else
        xassert(what == 0 || what == 1);
}

static void pconnHistDump(Packer *p, const int *hist)
{
    packerPrintf(p, "\treq/\n\tconn      count\n\t----  ---------\n");
    for (int i = 0; i < PCONN_HIST_SZ; i++)
        if (hist[i])
            packerPrintf(p, "\t%4d  %9d\n", i, hist[i]);
}

void pconnHistogramsDump(Packer *p)
{
    packerPrintf(p, "Client-side persistent connection counts:\n\n");
    pconnHistDump(p, client_pconn_hist);
    packerPrintf(p, "\nServer-side persistent connection counts:\n\n");
    pconnHistDump(p, server_pconn_hist);
}

/* A server connection's uses, counted when comm_close closes it. */
static void pconnCountServerClose(int uses)
{
    pconnHistCount(1, uses);
}

void pconnInit(void)
{
    xassert(table == nullptr);
    table = hash_create(pconnKeyCmp, PCONN_TABLE_SZ, hash_string_xor271);
    memset(client_pconn_hist, 0, sizeof(client_pconn_hist));
    memset(server_pconn_hist, 0, sizeof(server_pconn_hist));
    commSetCloseCountHook(pconnCountServerClose);
    quelmarRegister("pconn", "Persistent Connection Utilization Histograms",
                    pconnHistogramsDump, 0, 1);
    debug(48, 3)("persistent connection module initialized\n");
}
