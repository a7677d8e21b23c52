/*
 * Ident lookups: one query per pair of socket addresses, kept in ident_hash
 * while it runs. A query goes: connecting (time-out ident_timeout) ->
 * query sent, reading (time-out ident_timeout again) -> closed. Every way
 * out closes the socket, and the close handler answers the waiters left
 * with no name and forgets the query.
 */
#include "lookup/ident.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/hash.h"
#include "lib/util.h"
#include "lookup/comm_connect.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_write.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"

/* Room for each half of a key and for the whole key (49 characters). */
#define IDENT_KEY_SZ 50
/* Size of the answer buffer; one read of at most one byte less. */
#define IDENT_BUF_SZ 5120

/* One waiter of a query. */
struct IdentClient {
    IdentCallback *callback;
    void *callback_data; /* locked while waiting */
    IdentClient *next;
};

/* One query in progress (registered callback data). */
struct IdentStateData {
    hash_link hash; /* key: "me,peer" as "%s:%d,%s:%d"; owned */
    int fd;
    struct sockaddr_in me;
    struct sockaddr_in peer;
    IdentClient *clients; /* in the order they asked */
};

static hash_table *ident_hash = nullptr;

static CommHandler identClose;
static CommHandler identTimeout;
static CommHandler identReadReply;
static CommConnectCallback identConnectDone;

static int identKeyCompare(const void *key, const void *link_key)
{
    return strcmp(static_cast<const char *>(key), static_cast<const char *>(link_key));
}

void identInit(void)
{
    if (ident_hash)
        return;
    ident_hash = hash_create(identKeyCompare, hash_prime_near(Brelk_MaxFD / 8), hash_string_times33);
}

static void identKeyPart(char *buf, size_t size, const struct sockaddr_in *a)
{
    char addr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, addr, sizeof(addr)) == nullptr)
        xstrncpy(addr, "?", sizeof(addr));
    snprintf(buf, size, "%s:%d", addr, (int)ntohs(a->sin_port));
}

static void identClientAdd(IdentStateData *state, IdentCallback *callback, void *data)
{
    IdentClient *c = static_cast<IdentClient *>(xcalloc(1, sizeof(IdentClient)));
    c->callback = callback;
    c->callback_data = data;
    cbdataLock(data);
    IdentClient **tail = &state->clients;
    while (*tail)
        tail = &(*tail)->next;
    *tail = c;
}

/* Answers every waiter in list order; a waiter whose data has gone is
 * skipped. */
static void identCallWaiters(IdentStateData *state, const char *ident)
{
    IdentClient *c;
    while ((c = state->clients) != nullptr) {
        state->clients = c->next;
        if (cbdataValid(c->callback_data))
            c->callback(ident, c->callback_data);
        cbdataUnlock(c->callback_data);
        xfree(c);
    }
}

void identStart(const struct sockaddr_in *me, const struct sockaddr_in *peer, IdentCallback *callback,
                void *data)
{
    xassert(ident_hash != nullptr);
    char key1[IDENT_KEY_SZ];
    char key2[IDENT_KEY_SZ];
    char joined[2 * IDENT_KEY_SZ];
    char key[IDENT_KEY_SZ];
    identKeyPart(key1, sizeof(key1), me);
    identKeyPart(key2, sizeof(key2), peer);
    snprintf(joined, sizeof(joined), "%s,%s", key1, key2);
    xstrncpy(key, joined, sizeof(key));
    IdentStateData *state = reinterpret_cast<IdentStateData *>(hash_lookup(ident_hash, key));
    if (state) {
        debug(IDENT_DEBUG_SECTION, 3)("identStart: joining the query for %s\n", key);
        identClientAdd(state, callback, data);
        return;
    }
    int fd = comm_open(SOCK_STREAM, IPPROTO_TCP, me->sin_addr, 0, COMM_NONBLOCKING, "ident");
    if (fd == COMM_ERROR) {
        callback(nullptr, data);
        return;
    }
    state = static_cast<IdentStateData *>(xcalloc(1, sizeof(IdentStateData)));
    cbdataAdd(state, cbdataXfree, 0);
    state->hash.key = xstrdup(key);
    state->fd = fd;
    state->me = *me;
    state->peer = *peer;
    identClientAdd(state, callback, data);
    hash_join(ident_hash, &state->hash);
    comm_add_close_handler(fd, identClose, state);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
    char host[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer->sin_addr, host, sizeof(host)) == nullptr)
        xstrncpy(host, "0.0.0.0", sizeof(host));
    debug(IDENT_DEBUG_SECTION, 3)("identStart: FD %d, asking %s:%d about %s\n", fd, host, IDENT_PORT, key);
    commConnectStart(fd, host, IDENT_PORT, identConnectDone, state);
}

static void identConnectDone(int fd, int status, void *data)
{
    IdentStateData *state = static_cast<IdentStateData *>(data);
    if (status != COMM_OK) {
        debug(IDENT_DEBUG_SECTION, 3)("identConnectDone: FD %d: no connection to %s\n", fd,
                                      static_cast<const char *>(state->hash.key));
        comm_close(fd);
        return;
    }
    int waiting = 0;
    for (const IdentClient *c = state->clients; c; c = c->next)
        waiting |= cbdataValid(c->callback_data);
    if (!waiting) {
        /* nobody is left to tell: the question is not asked */
        comm_close(fd);
        return;
    }
    char query[32];
    snprintf(query, sizeof(query), "%d, %d\r\n", (int)ntohs(state->peer.sin_port), (int)ntohs(state->me.sin_port));
    comm_write(fd, xstrdup(query), (int)strlen(query), nullptr, nullptr, xfree);
    commSetSelect(fd, COMM_SELECT_READ, identReadReply, state, 0);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
}

static void identReadReply(int fd, void *data)
{
    IdentStateData *state = static_cast<IdentStateData *>(data);
    char buf[IDENT_BUF_SZ];
    int len = (int)read(fd, buf, sizeof(buf) - 1);
    statCounter.syscalls.sock.reads++;
    fd_count_bytes(fd, len, FD_READ);
    if (len <= 0) {
        comm_close(fd);
        return;
    }
    buf[len] = '\0';
    buf[strcspn(buf, "\r")] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    debug(IDENT_DEBUG_SECTION, 5)("identReadReply: FD %d: Read '%s'\n", fd, buf);
    /* "port, port : USERID : system : name"; an error answer names nobody.
     * The answer is judged on this one read. */
    char *colon = strrchr(buf, ':');
    if (strstr(buf, "USERID") && colon) {
        char *name = colon + 1;
        while (*name && isspace((unsigned char)*name))
            name++;
        if (*name)
            identCallWaiters(state, name);
    }
    comm_close(fd);
}

static void identTimeout(int fd, void *data)
{
    IdentStateData *state = static_cast<IdentStateData *>(data);
    char host[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &state->peer.sin_addr, host, sizeof(host)) == nullptr)
        xstrncpy(host, "?", sizeof(host));
    debug(IDENT_DEBUG_SECTION, 3)("identTimeout: FD %d, %s\n", fd, host);
    comm_close(fd);
}

static void identClose(int fd, void *data)
{
    (void)fd;
    IdentStateData *state = static_cast<IdentStateData *>(data);
    identCallWaiters(state, nullptr);
    hash_remove_link(ident_hash, &state->hash);
    xfree(state->hash.key);
    state->hash.key = nullptr;
    cbdataFree(state);
}
