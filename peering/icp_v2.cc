/*
 * The ICP server: sockets, the receive burst, the checks every datagram
 * passes before its fields are read, the answers to queries (version 2
 * rules here, the version 3 row in icp_v3.cc), the hand-over of replies to
 * the neighbour code, sending with the retry queue, the key ring and the
 * ICP counters. Debug section 12; failed system calls 50.
 */
#include "peering/icp_v2.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/rfc1738.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "peering/client_db.h"
#include "peering/icp_private.h"
#include "peering/multicast.h"
#include "peering/neighbors.h"
#include "peering/net_db.h"
#include "runtime/StatCounters.h"
#include "runtime/StatHist.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_rebuild.h"

// Takes ICP datagrams off the sockets, answers queries from the store, hands neighbours' replies
// on and sends messages with one retry. icpHandleUdp picks the rules by the version byte, and
// icpHandleMessage checks the length, turns the header to host order and chooses icpHandleQuery or
// icpHandleReply. Answers go through icpCreateMessage to icpUdpSend, which frees the message or
// parks it for icpUdpSendQueue. For the cache's own queries, icpSetCacheKey must store a key
// before the reply can be matched by icpGetCacheKey. Queue, ring and receive buffer are shared
// statics without locks, so all of this has to run in one thread.
MEM_RECORD_SIZE(MEM_ICPUDPDATA, icpUdpData);

// The position in the table is the opcode's value, so an entry may not be moved or left out:
// ICP_MISS_NOFETCH has to stay at index 21 and ICP_END at 24.
const char *const IcpOpcodeNames[ICP_END + 1] = {
    "ICP_INVALID",  "ICP_QUERY",    "ICP_HIT",      "ICP_MISS",     "ICP_ERR",
    "ICP_SEND",     "ICP_SENDA",    "ICP_DATABEG",  "ICP_DATA",     "ICP_DATAEND",
    "ICP_SECHO",    "ICP_DECHO",    "ICP_UNUSED12", "ICP_UNUSED13", "ICP_UNUSED14",
    "ICP_UNUSED15", "ICP_UNUSED16", "ICP_UNUSED17", "ICP_UNUSED18", "ICP_UNUSED19",
    "ICP_UNUSED20", "ICP_MISS_NOFETCH", "ICP_DENIED", "ICP_HIT_OBJ", "ICP_END",
};

struct in_addr theOutIcpAddr;
int icpRequestNumber = 0;

// A slot holds the key of the latest request number that maps to it. Numbers 8192 apart share a
// slot, so number 1's key is overwritten when 8193 is taken, and a reply to 1 arriving after that
// would be given the newer key.
static StoreKey IcpCacheKeyRing[ICP_KEY_RING_SZ][MD5_DIGEST_CHARS];
// Head and tail are either both null or both set, and the tail's next is null. New records join at
// the tail and are sent from the head, so the oldest message goes first.
static icpUdpData *IcpQueueHead = nullptr;
static icpUdpData *IcpQueueTail = nullptr;
/* Shared by both sockets; handlers copy what they keep. */
static char icpRecvBuf[ICP_RECV_BUF_SZ];

static const IcpVersionRules IcpV2Rules = {"icpHandleIcpV2: ", 1};

const char *icpOpcodeStr(int opcode)
{
    return (opcode >= 0 && opcode <= ICP_END) ? IcpOpcodeNames[opcode] : IcpOpcodeNames[0];
}

static const char *icpAddrText(const struct sockaddr_in *a)
{
    return inet_ntoa(a->sin_addr);
}

/* ---- building, counting and sending ---- */

icp_common_t *icpCreateMessage(icp_opcode opcode, uint32_t flags, const char *url, int reqnum,
                               uint32_t pad)
{
    size_t urllen = strlen(url);
    size_t body = opcode == ICP_QUERY ? ICP_QUERY_ADDR_SZ : 0;
    size_t buf_len = ICP_HEADER_SZ + body + urllen + 1;
    /* URLs come from datagrams of at most 16383 bytes or from requests of
     * at most MAX_URL: the length always fits its 16-bit field. */
    xassert(buf_len <= 0xffff);
    // The zeroed block supplies what is not written below: the requester address of a query and
    // the NUL after the URL, which the memcpy at the end does not copy.
    char *buf = (char *)xcalloc(1, buf_len);
    icp_common_t *h = (icp_common_t *)buf;
    h->opcode = (unsigned char)opcode;
    h->version = ICP_VERSION_2;
    h->length = htons((unsigned short)buf_len);
    h->reqnum = htonl((uint32_t)reqnum);
    h->flags = htonl(flags);
    h->pad = htonl(pad);
    h->shostid = theOutIcpAddr.s_addr;
    memcpy(buf + ICP_HEADER_SZ + body, url, urllen);
    return h;
}

void icpCount(const void *msg, int direction, int len, int delay)
{
    // The opcode is a single byte at offset 0, so the counting works on a raw datagram as well as
    // on a built message. Whatever is not ICP_QUERY counts as a reply, errors and unknown opcodes
    // included, and a hit is counted both as a reply and as a hit.
    if (len < ICP_HEADER_SZ)
        return;
    int opcode = ((const unsigned char *)msg)[0];
    if (direction == ICP_COUNT_SENT) {
        statCounter.icp.pkts_sent++;
        kbIncrement(&statCounter.icp.kbytes_sent, (size_t)len);
        if (opcode == ICP_QUERY) {
            statCounter.icp.queries_sent++;
            kbIncrement(&statCounter.icp.q_kbytes_sent, (size_t)len);
        } else {
            statCounter.icp.replies_sent++;
            kbIncrement(&statCounter.icp.r_kbytes_sent, (size_t)len);
            statHistCount(&statCounter.icp.reply_svc_time, delay);
        }
        if (opcode == ICP_HIT)
            statCounter.icp.hits_sent++;
    } else {
        statCounter.icp.pkts_recv++;
        kbIncrement(&statCounter.icp.kbytes_recv, (size_t)len);
        if (opcode == ICP_QUERY) {
            statCounter.icp.queries_recv++;
            kbIncrement(&statCounter.icp.q_kbytes_recv, (size_t)len);
        } else {
            statCounter.icp.replies_recv++;
            kbIncrement(&statCounter.icp.r_kbytes_recv, (size_t)len);
        }
        if (opcode == ICP_HIT)
            statCounter.icp.hits_recv++;
    }
}

/* The URL a message this cache built carries. */
static const char *icpMessageUrl(const icp_common_t *msg)
{
    // Mirrors the layout made by icpCreateMessage: the URL starts at byte 24 in a query and at
    // byte 20 otherwise. The two must change together.
    const char *buf = (const char *)msg;
    return buf + ICP_HEADER_SZ + (msg->opcode == ICP_QUERY ? ICP_QUERY_ADDR_SZ : 0);
}

static void icpLogIcp(const struct sockaddr_in *to, const icp_common_t *msg, log_type logcode,
                      int len, int delay)
{
    if (logcode == LOG_NONE || logcode == LOG_ICP_QUERY)
        return;
    // The client database is updated before the logging switch is looked at, so turning
    // log_icp_queries off does not stop the per-client counts.
    clientdbUpdate(to->sin_addr, logcode, PROTO_ICP, len);
    if (!Config.onoff.log_icp_queries)
        return;
    AccessLogEntry al;
    // Fields of the entry that are not assigned below reach the log writer as zero or null instead
    // of stack leftovers.
    memset(&al, 0, sizeof(al));
    al.icp_opcode = ICP_QUERY;
    al.url = icpMessageUrl(msg);
    al.client_addr = to->sin_addr;
    al.size = len;
    al.log_type = logcode;
    /* The access log's column is in milliseconds; delay is in
     * microseconds. */
    al.msec = delay / 1000;
    accessLogWrite(&al);
}

// The message is gone for the caller whatever the result: it is freed after a good send, freed
// after a failed resend, or owned by the queue after a failed first attempt. A caller must not
// touch msg afterwards, even when the return value is negative.
int icpUdpSend(int fd, const struct sockaddr_in *to, icp_common_t *msg, log_type logcode,
               int delay)
{
    int len = ntohs(msg->length);
    debug(12, 5)("icpUdpSend: FD %d sending %s, %d bytes to %s:%d\n", fd,
                 icpOpcodeStr(msg->opcode), len, icpAddrText(to), (int)ntohs(to->sin_port));
    int x = comm_udp_sendto(fd, to, sizeof(*to), msg, len);
    if (x >= 0) {
        // Logging and counting read the URL and the opcode out of msg, so both must come before
        // the xfree.
        icpLogIcp(to, msg, logcode, len, delay);
        icpCount(msg, ICP_COUNT_SENT, len, delay);
        xfree(msg);
    } else if (delay == 0) {
        // The record copies the destination, because the caller's address may be a local of the
        // receive loop that is gone by the time of the resend.
        icpUdpData *q = (icpUdpData *)memAllocate(MEM_ICPUDPDATA);
        q->address = *to;
        q->msg = msg;
        q->len = len;
        q->logcode = logcode;
        q->queue_time = currentTime;
        q->next = nullptr;
        if (IcpQueueTail)
            IcpQueueTail->next = q;
        else
            IcpQueueHead = q;
        IcpQueueTail = q;
        commSetSelect(fd, COMM_SELECT_WRITE, icpUdpSendQueue, nullptr, 0);
        statCounter.icp.replies_queued++;
    } else {
        statCounter.icp.replies_dropped++;
        xfree(msg);
    }
    return x;
}

// Sends waiting messages in order until the queue is empty or a send fails. Each message gets one
// resend: icpUdpSend frees it on success and drops it on failure, so here just the queue record is
// released.
void icpUdpSendQueue(int fd, void *)
{
    icpUdpData *q;
    while ((q = IcpQueueHead) != nullptr) {
        // The record is unlinked before the send, so the queue is already consistent while
        // icpUdpSend runs, and the tail is cleared with the last record so that a later append
        // starts a new list.
        IcpQueueHead = q->next;
        if (IcpQueueHead == nullptr)
            IcpQueueTail = nullptr;
        int delay = tvDiffUsec(q->queue_time, currentTime);
        // currentTime may be behind queue_time if the clock was set back. A negative delay is
        // taken as 0, so the value passed on is at least 1. A message queued 2500 microseconds ago
        // is sent with delay 2501 and logged as 2 ms.
        if (delay < 0)
            delay = 0;
        /* A resend never passes 0, which would queue it again. */
        int x = icpUdpSend(fd, &q->address, q->msg, q->logcode, delay + 1);
        memFree(q, MEM_ICPUDPDATA);
        if (x < 0)
            break;
    }
}

int icpQueueLength(void)
{
    int n = 0;
    for (const icpUdpData *q = IcpQueueHead; q; q = q->next)
        n++;
    return n;
}

// Drops the waiting messages unsent. The queue owns both the message and the record, so both are
// released here, and they come from different allocators.
static void icpQueueFree(void)
{
    icpUdpData *q;
    while ((q = IcpQueueHead) != nullptr) {
        IcpQueueHead = q->next;
        xfree(q->msg);
        memFree(q, MEM_ICPUDPDATA);
    }
    IcpQueueTail = nullptr;
}

/* ---- the key ring ---- */

int icpSetCacheKey(const StoreKey *key)
{
    // The number wraps by hand because incrementing INT_MAX is undefined for a signed int. It
    // restarts at 1, since 0 in a reply means that no request number came back.
    if (icpRequestNumber == INT_MAX)
        icpRequestNumber = 1;
    else
        icpRequestNumber++;
    storeKeyCopy(IcpCacheKeyRing[icpRequestNumber & (ICP_KEY_RING_SZ - 1)], key);
    return icpRequestNumber;
}

const StoreKey *icpGetCacheKey(const char *url, int reqnum)
{
    // A received number may be negative as an int, so it is masked as unsigned: 0xffffffff gives
    // slot 8191. The mask keeps the index inside the ring for any value from the network, which
    // works because the ring size is a power of two.
    if (use_private_keys && reqnum)
        return IcpCacheKeyRing[(unsigned)reqnum & (ICP_KEY_RING_SZ - 1)];
    return storeKeyPublic(url, METHOD_GET);
}

// The tests run from cheap to specific: a missing entry or one that may not be sent is never a
// hit, even with icp_hit_stale on. That option skips just the freshness check, where a nonzero
// refreshCheckICP counts as a miss.
int icpCheckUdpHit(StoreEntry *e, request_t *request)
{
    if (e == nullptr)
        return 0;
    if (!storeEntryValidToSend(e))
        return 0;
    if (Config.onoff.icp_hit_stale)
        return 1;
    if (refreshCheckICP(e, request))
        return 0;
    return 1;
}

/* ---- queries ---- */

static void icpAnswer(int fd, const struct sockaddr_in *from, icp_opcode opcode, const char *url,
                      int reqnum, uint32_t flags, uint32_t pad, log_type logcode)
{
    // Passes delay 0, so an answer that cannot be sent at once is queued. The URL is copied into
    // the new message, so the caller may pass a pointer into the shared receive buffer.
    icpUdpSend(fd, from, icpCreateMessage(opcode, flags, url, reqnum, pad), logcode, 0);
}

/* The URL of a received message: the text from offset off up to a NUL
 * inside the message's len bytes, or none. */
static const char *icpReceivedUrl(const char *buf, int len, int off)
{
    // The search is limited to the message's own bytes, so the NUL that the receive loop puts
    // after the datagram does not count as the URL's end. A message of 30 bytes with offset 20 is
    // searched over 10 bytes. A lone NUL at the offset gives an empty URL, not null.
    if (len <= off)
        return nullptr;
    return memchr(buf + off, '\0', (size_t)(len - off)) ? buf + off : nullptr;
}

// Each path through here sends one answer, except for a denied client under the cutoff, which gets
// none. Answers repeat the query's request number so that the asker can match them. The header is
// the host-order copy, while buf still holds the raw message.
static void icpHandleQuery(int fd, const struct sockaddr_in *from, const icp_common_t *header,
                           const char *buf, int len, const IcpVersionRules *rules)
{
    const int reqnum = (int)header->reqnum;
    const char *url = icpReceivedUrl(buf, len, ICP_HEADER_SZ + ICP_QUERY_ADDR_SZ);
    if (url == nullptr) {
        /* No room for a URL (empty), or one that runs past the message:
         * nothing of it can be trusted, so the error carries none. */
        debug(12, 2)("%squery without a terminated URL from %s\n", rules->prefix,
                     icpAddrText(from));
        icpAnswer(fd, from, ICP_ERR, "", reqnum, 0, 0, LOG_UDP_INVALID);
        return;
    }
    // Blanks and line breaks are refused before parsing, and the error carries the escaped form of
    // the URL, so the raw characters are not sent back or written to the log.
    if (strpbrk(url, " \t\r\n")) {
        icpAnswer(fd, from, ICP_ERR, rfc1738Escape(url), reqnum, 0, 0, LOG_UDP_INVALID);
        return;
    }
    char urlbuf[MAX_URL];
    // Parsing works on a copy so that the text sent back stays as it was received. The length test
    // refuses a URL that the copy would have cut short: MAX_URL - 1 characters still fit, MAX_URL
    // do not.
    xstrncpy(urlbuf, url, sizeof(urlbuf));
    request_t *icp_request = strlen(url) < sizeof(urlbuf) ? urlParse(METHOD_GET, urlbuf) : nullptr;
    if (icp_request == nullptr) {
        icpAnswer(fd, from, ICP_ERR, url, reqnum, 0, 0, LOG_UDP_INVALID);
        return;
    }
    // From here on the request is held by this function, and each later exit must release it with
    // requestUnlink.
    requestLink(icp_request);

    aclCheck_t *checklist =
        aclChecklistCreate(Config.icp_access, icp_request, from->sin_addr, addr_none, nullptr, nullptr);
    int allow = aclCheckFast(Config.icp_access, checklist);
    aclChecklistFree(checklist);
    if (!allow) {
        debug(12, 2)("%sAccess Denied for %s by %s.\n", rules->prefix, icpAddrText(from),
                     AclMatchedName ? AclMatchedName : "-");
        if (clientdbCutoffDenied(from->sin_addr))
            /* A neighbour whose queries are nearly all denied is not
             * answered at all for a while; its queries still count. */
            clientdbUpdate(from->sin_addr, LOG_UDP_DENIED, PROTO_ICP, 0);
        else
            icpAnswer(fd, from, ICP_DENIED, url, reqnum, 0, 0, LOG_UDP_DENIED);
        requestUnlink(icp_request);
        return;
    }

    uint32_t flags = 0;
    uint32_t pad = 0;
    int rtt = 0;
    // The measured values go out only if the query asked for them and the version's rules allow
    // it. With 5 hops and 300 ms, pad is 5 << 16 | 300 = 327980. Without a known RTT the flag
    // stays clear, which tells the asker that pad holds no measurement.
    if (rules->measures && (header->flags & ICP_FLAG_SRC_RTT)) {
        rtt = netdbHostRtt(icp_request->host);
        int hops = netdbHostHops(icp_request->host);
        pad = ((uint32_t)hops << 16) | ((uint32_t)rtt & 0xffff);
        if (rtt)
            flags = ICP_FLAG_SRC_RTT;
    }

    StoreEntry *entry = storeGetPublic(url, METHOD_GET);
    debug(12, 5)("%sOPCODE %s\n", rules->prefix, icpOpcodeStr(header->opcode));
    icp_opcode answer = ICP_MISS;
    log_type logcode = LOG_UDP_MISS;
    if (icpCheckUdpHit(entry, icp_request)) {
        answer = ICP_HIT;
        logcode = LOG_UDP_HIT;
    } else {
        // An RTT found above is reused, otherwise the database is asked here, because the query
        // may not have set the flag. An unknown host is handed to netdbPingSite for measuring, and
        // rtt stays 0 for this answer.
        if (rules->measures && Config.onoff.test_reachability && rtt == 0) {
            if ((rtt = netdbHostRtt(icp_request->host)) == 0)
                netdbPingSite(icp_request->host);
        }
        // The plain miss becomes ICP_MISS_NOFETCH in three cases: the store is being rebuilt in
        // hit-only mode, the hit-only period has not yet ended, or the reachability test is on and
        // the host's RTT is still unknown.
        int nofetch = (store_rebuilding && reloadHitOnly) || currentSeconds < hitOnlyModeUntil ||
                      (rules->measures && Config.onoff.test_reachability && rtt == 0);
        if (nofetch) {
            answer = ICP_MISS_NOFETCH;
            logcode = LOG_UDP_MISS_NOFETCH;
        }
    }
    icpAnswer(fd, from, answer, url, reqnum, flags, pad, logcode);
    requestUnlink(icp_request);
}

/* ---- replies ---- */

static void icpHandleReply(const struct sockaddr_in *from, icp_common_t *header, const char *buf,
                           int len, const IcpVersionRules *rules)
{
    /* Only a configured neighbour's reply may change anything, private keys
     * included; anybody else's is only counted. */
    peer *p = whichPeer(from);
    if (p == nullptr) {
        neighborCountIgnored(from, header->opcode);
        return;
    }
    // A reply has no requester address, so its URL starts right after the header, four bytes
    // earlier than in a query.
    const char *url = icpReceivedUrl(buf, len, ICP_HEADER_SZ);
    if (url == nullptr) {
        debug(12, 2)("%s%s without a terminated URL from %s\n", rules->prefix,
                     icpOpcodeStr(header->opcode), icpAddrText(from));
        p->stats.ignored_replies++;
        return;
    }
    // A neighbour that returns 0 does not echo request numbers, so its replies cannot be matched
    // through the ring. The switch is global: after one such reply, later lookups use public keys
    // for all neighbours.
    if (use_private_keys && header->reqnum == 0) {
        debug(12, 0)("%sNeighbor %s returned reqnum = 0\n", rules->prefix, icpAddrText(from));
        debug(12, 0)("%sDisabling use of private keys\n", rules->prefix);
        use_private_keys = 0;
    }
    debug(12, 3)("%s%s from %s for '%s'\n", rules->prefix, icpOpcodeStr(header->opcode),
                 icpAddrText(from), url);
    // The key may point into the ring or into static storage, so it is valid just for this call.
    // The header passed on is in host order.
    neighborsUdpAck(icpGetCacheKey(url, (int)header->reqnum), header, from);
}

void icpHandleMessage(int fd, const struct sockaddr_in *from, const char *buf, int len,
                      const IcpVersionRules *rules)
{
    if (len < ICP_HEADER_SZ)
        return;
    icp_common_t header;
    // The header is copied out because the byte buffer need not be aligned for its fields, and
    // because the conversion to host order must leave the received bytes alone.
    memcpy(&header, buf, sizeof(header));
    header.length = ntohs(header.length);
    header.reqnum = ntohl(header.reqnum);
    header.flags = ntohl(header.flags);
    header.pad = ntohl(header.pad);
    /* The message is what its length says, and it must have arrived whole;
     * bytes after it are not part of it. */
    if (header.length < ICP_HEADER_SZ || header.length > len) {
        debug(12, 2)("%sIgnoring message of length %d in a datagram of %d bytes from %s\n",
                     rules->prefix, (int)header.length, len, icpAddrText(from));
        return;
    }
    // From here len is the message's own length, so the URL search cannot reach trailing bytes: a
    // length of 60 in an 80-byte datagram leaves 60, while a length of 60 in a 50-byte one was
    // dropped above.
    len = header.length;
    switch (header.opcode) {
    case ICP_QUERY:
        icpHandleQuery(fd, from, &header, buf, len, rules);
        break;
    case ICP_HIT:
    case ICP_MISS:
    case ICP_DECHO:
    case ICP_MISS_NOFETCH:
    case ICP_DENIED:
        icpHandleReply(from, &header, buf, len, rules);
        break;
    // An error gets no answer, so two caches cannot keep returning errors to each other.
    case ICP_INVALID:
    case ICP_ERR:
        break;
    default:
        debug(12, 0)("%sUNKNOWN OPCODE: %d from %s\n", rules->prefix, (int)header.opcode,
                     icpAddrText(from));
        break;
    }
}

void icpHandleIcpV2(int fd, const struct sockaddr_in *from, const char *buf, int len)
{
    icpHandleMessage(fd, from, buf, len, &IcpV2Rules);
}

/* ---- receiving ---- */

void icpHandleUdp(int sock, void *data)
{
    int *counter = (int *)data;
    // Registering first means that each way out of the loop leaves the socket watched. The null
    // data means that the counter is not kept for the next call.
    commSetSelect(sock, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
    for (int i = 0; i < ICP_MAX_READS; i++) {
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        statCounter.syscalls.sock.recvfroms++;
        // One byte less than the buffer is asked for, so a full read of 16383 bytes still leaves
        // index 16383 for the NUL.
        ssize_t len = recvfrom(sock, icpRecvBuf, ICP_RECV_BUF_SZ - 1, 0,
                               (struct sockaddr *)&from, &from_len);
        if (len == 0)
            break;
        if (len < 0) {
            if (!commErrnoIsTransient(errno))
                debug(50, 1)("icpHandleUdp: FD %d recvfrom: %s\n", sock, xstrerror());
            break;
        }
        if (counter)
            (*counter)++;
        // Counting comes before the size and version checks, so datagrams that are ignored later
        // are counted too, except those shorter than a header, which icpCount skips.
        icpCount(icpRecvBuf, ICP_COUNT_RECV, (int)len, 0);
        icpRecvBuf[len] = '\0';
        debug(12, 4)("icpHandleUdp: FD %d: received %d bytes from %s.\n", sock, (int)len,
                     icpAddrText(&from));
        if (len < ICP_HEADER_SZ) {
            debug(12, 4)("icpHandleUdp: Ignoring too-small UDP packet\n");
            break;
        }
        // The version is read straight from byte 1, which is within the datagram after the size
        // check above and needs no byte-order conversion.
        int version = (unsigned char)icpRecvBuf[1];
        if (version == ICP_VERSION_2)
            icpHandleIcpV2(sock, &from, icpRecvBuf, (int)len);
        else if (version == ICP_VERSION_3)
            icpHandleIcpV3(sock, &from, icpRecvBuf, (int)len);
        else
            debug(12, 1)("WARNING: Unused ICP version %d received from %s:%d\n", version,
                         icpAddrText(&from), (int)ntohs(from.sin_port));
    }
}

/* ---- sockets ---- */

static int icpOpenSocket(struct in_addr addr, unsigned short port, const char *note)
{
    // The raised privileges cover just the opening, which lets a port below 1024 be bound, and are
    // given back before the result is looked at.
    enter_suid();
    int fd = comm_open(SOCK_DGRAM, 0, addr, port, COMM_NONBLOCKING, note);
    leave_suid();
    return fd;
}

void icpConnectionsOpen(void)
{
    unsigned short port = Config.Port.icp;
    if (Config2.accel_on && !Config.onoff.httpd_accel_with_proxy)
        return;
    if (port == 0)
        return;
    theInIcpConnection = icpOpenSocket(Config.udp_incoming_address, port, "ICP Socket");
    if (theInIcpConnection < 0)
        fatal("Cannot open ICP Port");
    commSetSelect(theInIcpConnection, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
    // The groups are joined on theInIcpConnection, so the incoming socket has to be open by now.
    mcastJoinGroups();
    debug(12, 1)("Accepting ICP messages on port %d, FD %d.\n", (int)port, theInIcpConnection);
    if (Config.udp_outgoing_address.s_addr != addr_none.s_addr) {
        theOutIcpConnection = icpOpenSocket(Config.udp_outgoing_address, port, "ICP Port");
        if (theOutIcpConnection < 0)
            fatal("Cannot open Outgoing ICP Port");
        commSetSelect(theOutIcpConnection, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
        debug(12, 1)("Outgoing ICP messages on port %d, FD %d.\n", (int)port, theOutIcpConnection);
        fd_describe(theOutIcpConnection, "Outgoing ICP socket");
        fd_describe(theInIcpConnection, "Incoming ICP socket");
    } else {
        // With no separate outgoing address both variables hold the same descriptor.
        // icpConnectionShutdown compares them to avoid closing the socket that is still needed for
        // sending.
        theOutIcpConnection = theInIcpConnection;
    }
    memset(&theOutIcpAddr, 0, sizeof(theOutIcpAddr));
    struct sockaddr_in xaddr;
    socklen_t len = sizeof(xaddr);
    memset(&xaddr, 0, sizeof(xaddr));
    // The address is read back from the socket, and stays zero if the call fails. It can also be
    // zero on success when the socket is bound to the wildcard address.
    if (getsockname(theOutIcpConnection, (struct sockaddr *)&xaddr, &len) < 0)
        debug(50, 1)("theOutIcpConnection FD %d: getsockname: %s\n", theOutIcpConnection, xstrerror());
    else
        theOutIcpAddr = xaddr.sin_addr;
}

void icpConnectionShutdown(void)
{
    /* Nothing was opened (ICP off, or only accelerating). */
    if (theOutIcpConnection < 0)
        return;
    if (theInIcpConnection >= 0 && theInIcpConnection != theOutIcpConnection) {
        debug(12, 1)("FD %d Closing ICP connection\n", theInIcpConnection);
        comm_close(theInIcpConnection);
    }
    // Cleared in both cases: a separate socket was just closed, and a shared one lives on under
    // theOutIcpConnection. A second call then finds nothing more to close, which
    // icpConnectionClose relies on when a shutdown came first.
    theInIcpConnection = -1;
    /* Answers and queries can still be sent; nothing more is read. */
    commSetSelect(theOutIcpConnection, COMM_SELECT_READ, nullptr, nullptr, 0);
}

void icpConnectionClose(void)
{
    icpConnectionShutdown();
    if (theOutIcpConnection > -1) {
        debug(12, 1)("FD %d Closing ICP connection\n", theOutIcpConnection);
        comm_close(theOutIcpConnection);
        theOutIcpConnection = -1;
    }
    /* Messages queued for the closed socket can no longer be sent. */
    icpQueueFree();
}
