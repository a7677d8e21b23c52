/*
 * HTCP: packet building and unpacking, the receive path with its checks,
 * answers to TST queries, the hand-over of TST answers, queries to
 * neighbours with the key slots, and the sockets. Debug section 31 (the
 * socket-closing messages 12).
 */
#include "peering/htcp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "peering/neighbors.h"
#include "peering/net_db.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store.h"

// Indexed directly by opcode, so a new opcode needs its name at the same position here as its
// value in the enum.
const char *const htcpOpcodeNames[HTCP_END + 1] = {"HTCP_NOP", "HTCP_TST", "HTCP_MON",
                                                   "HTCP_SET", "HTCP_CLR", "HTCP_END"};

int htcpInSocket = -1;
int htcpOutSocket = -1;

/* The key of each query slot with the full identifier it was sent with:
 * an answer counts only for the query it names. */
struct htcpQueriedKey {
    // In host order, as htcpQuery counted it. It tells apart the queries that share a slot: 44 and
    // 300 both land in slot 44, since 300 & 255 is 44.
    uint32_t msg_id;
    // Zero until the slot is first filled. Without it, an answer with identifier 0 would match the
    // untouched slot 0, whose msg_id is also zero.
    int used;
    StoreKey key[MD5_DIGEST_CHARS];
};
static htcpQueriedKey htcpQueriedKeys[HTCP_KEY_SLOTS];
// Raised before use, so the first query carries 1. It wraps to 0 after 4294967295, which the used
// flag of the slots allows for.
static uint32_t msg_id_counter = 0;

// Shared by both sockets and overwritten by the next datagram. The unpacking code copies each text
// out of it, so no handler keeps a pointer into it.
static char htcpRecvBuf[HTCP_MAX_PACKET_SZ];

/* The decoded DATA header. */
struct htcpDataHeader {
    // Counts this eight-byte header and the op data after it, but not the packet header or AUTH.
    int length;
    int opcode;
    // In a TST answer 0 means the entry was found and any other value, up to 15, means it was not.
    int response;
    int rr;
    // Its meaning depends on rr: a query with 0 gets no answer, while an answer with 1 reports an
    // error.
    int f1;
    uint32_t msg_id;
};

/* Unpacked texts, each allocated and terminated. */
struct htcpSpecifier {
    // These are copies made by htcpUnpackCountstr and owned by the struct until htcpFreeSpecifier.
    // After a failed unpack all four are null again.
    char *method;
    char *uri;
    char *version;
    char *req_hdrs;
};
struct htcpDetail {
    char *resp_hdrs;
    char *entity_hdrs;
    char *cache_hdrs;
};

/* ---- building ---- */

/* A bounded writer over the packet buffer. */
struct htcpWriter {
    char *buf;
    size_t size;
    // Position of the next byte from the start of the packet, not of the op data. It stays at or
    // below size, which the subtraction in htcpPut relies on.
    size_t off;
    // Once set it stays set and later writes do nothing, so the builders run through and
    // htcpBuildPacket looks at it once at the end.
    int failed;
};

static void htcpPut(htcpWriter *w, const void *data, size_t n)
{
    // Comparing n with the room left, instead of adding n to off, cannot overflow however large n
    // is. A text that does not fit is refused whole, not cut short.
    if (w->failed || n > w->size - w->off) {
        w->failed = 1;
        return;
    }
    memcpy(w->buf + w->off, data, n);
    w->off += n;
}

static void htcpPut16(htcpWriter *w, size_t v)
{
    // The cast keeps only the low 16 bits, so callers must pass at most 0xffff.
    uint16_t n = htons((uint16_t)v);
    htcpPut(w, &n, sizeof(n));
}

static void htcpBuildCountstr(htcpWriter *w, const char *s)
{
    const size_t len = s ? strlen(s) : 0;
    debug(31, 3)("htcpBuildCountstr: LENGTH = %d\n", (int)len);
    debug(31, 3)("htcpBuildCountstr: TEXT = {%s}\n", s ? s : "<NULL>");
    // Refused before the prefix is written: cast to 16 bits, a length of 65537 would be announced
    // as 1.
    if (len > 0xffff) {
        w->failed = 1;
        return;
    }
    htcpPut16(w, len);
    if (len)
        htcpPut(w, s, len);
}

static void htcpBuildSpecifier(htcpWriter *w, const htcpOpParams *op)
{
    const size_t start = w->off;
    // The order of these four calls is the wire order, and htcpUnpackSpecifier lists its fields
    // the same way. Change both together, since nothing in the packet names the texts.
    htcpBuildCountstr(w, op->method);
    htcpBuildCountstr(w, op->uri);
    htcpBuildCountstr(w, op->version);
    htcpBuildCountstr(w, op->req_hdrs);
    debug(31, 3)("htcpBuildSpecifier: size %d\n", (int)(w->off - start));
}

static void htcpBuildDetail(htcpWriter *w, const htcpOpParams *op)
{
    const size_t start = w->off;
    // As with the query texts, position alone tells the three blocks apart, so the order must
    // match htcpUnpackDetail.
    htcpBuildCountstr(w, op->resp_hdrs);
    htcpBuildCountstr(w, op->entity_hdrs);
    htcpBuildCountstr(w, op->cache_hdrs);
    debug(31, 3)("htcpBuildDetail: size %d\n", (int)(w->off - start));
}

static void htcpBuildTstOpData(htcpWriter *w, const htcpOpParams *op)
{
    switch (op->rr) {
    case RR_REQUEST:
        debug(31, 3)("htcpBuildTstOpData: RR_REQUEST\n");
        htcpBuildSpecifier(w, op);
        break;
    case RR_RESPONSE:
        debug(31, 3)("htcpBuildTstOpData: RR_RESPONSE\n");
        debug(31, 3)("htcpBuildTstOpData: F1 = %d\n", op->f1);
        /* An error answer (F1 set) carries nothing; this cache sends none. */
        if (op->f1 == 0)
            htcpBuildDetail(w, op);
        break;
    }
}

char *htcpBuildPacket(const htcpOpParams *op, size_t *len)
{
    if (op->opcode != HTCP_TST)
        return nullptr;
    debug(31, 3)("htcpBuildOpData: opcode %s\n", htcpOpcodeNames[op->opcode]);
    char *buf = (char *)xcalloc(1, HTCP_MAX_PACKET_SZ);
    /* The op data goes after both headers and leaves room for AUTH. */
    htcpWriter w = {buf, HTCP_MAX_PACKET_SZ - HTCP_AUTH_SZ, HTCP_HEADER_SZ + HTCP_DATA_HEADER_SZ, 0};
    htcpBuildTstOpData(&w, op);
    if (w.failed) {
        xfree(buf);
        return nullptr;
    }
    // The writer's offset counts from the packet header, which is not part of DATA, so its four
    // bytes come off.
    const size_t data_len = w.off - HTCP_HEADER_SZ;
    debug(31, 3)("htcpBuildData: hdr.length = %d\n", (int)data_len);
    unsigned char *d = (unsigned char *)buf + HTCP_HEADER_SZ;
    const uint16_t dl = htons((uint16_t)data_len);
    memcpy(d, &dl, sizeof(dl));
    // A TST answer for a missing entry gives 0x11: opcode 1 in the low half, response 1 in the
    // high half. The masks keep one value from spilling into the other's bits.
    d[2] = (unsigned char)((op->opcode & HTCP_OPCODE_MASK) | ((op->response & HTCP_OPCODE_MASK) << HTCP_RESPONSE_SHIFT));
    // A query from htcpQuery gives 0x40 here, an answer from htcpTstReply 0x80.
    d[3] = (unsigned char)((op->rr ? HTCP_RR_BIT : 0) | (op->f1 ? HTCP_F1_BIT : 0));
    const uint32_t id = htonl(op->msg_id);
    memcpy(d + 4, &id, sizeof(id));
    debug(31, 3)("htcpBuildData: size %d\n", (int)data_len);
    // Releases the two bytes held back above, so writing AUTH cannot fail and needs no second look
    // at w.failed.
    w.size = HTCP_MAX_PACKET_SZ;
    htcpPut16(&w, HTCP_AUTH_SZ);
    // Taken after AUTH is written, because the packet length covers it; htcpHandle drops a
    // datagram whose size differs from this field.
    const uint16_t pl = htons((uint16_t)w.off);
    memcpy(buf, &pl, sizeof(pl));
    buf[2] = 0; /* MAJOR */
    buf[3] = 0; /* MINOR */
    debug(31, 3)("htcpBuildPacket: size %d\n", (int)w.off);
    *len = w.off;
    return buf;
}

// Takes over pkt and frees it whether or not the send worked. A failure is only logged and the
// caller is not told. Queries and answers alike leave through the outgoing socket.
static void htcpSend(char *pkt, size_t len, const struct sockaddr_in *to)
{
    debug(31, 3)("htcpSend: %s/%d\n", inet_ntoa(to->sin_addr), (int)ntohs(to->sin_port));
    if (comm_udp_sendto(htcpOutSocket, to, sizeof(*to), pkt, (int)len) < 0)
        debug(31, 0)("htcpSend: FD %d sendto: %s\n", htcpOutSocket, xstrerror());
    xfree(pkt);
}

/* ---- unpacking ---- */

static uint16_t htcpGet16(const char *p)
{
    uint16_t n;
    // Copied rather than read through a cast pointer, because a text of odd length leaves the next
    // prefix at an odd address.
    memcpy(&n, p, sizeof(n));
    return ntohs(n);
}

/* One COUNTSTR from *buf (*sz bytes left); the text up to its length or an
 * embedded NUL, allocated. Advances past it; -1 when it does not fit. */
static int htcpUnpackCountstr(const char **buf, int *sz, char **str)
{
    // Both size checks come before the allocation, so on failure *str is untouched and there is
    // nothing for the caller to free from this call.
    if (*sz < 2) {
        debug(31, 3)("htcpUnpackCountstr: sz < 2\n");
        return -1;
    }
    const int l = htcpGet16(*buf);
    *buf += 2;
    *sz -= 2;
    debug(31, 3)("htcpUnpackCountstr: LENGTH = %d\n", l);
    // The announced length comes from the sender and is held against the bytes really left. With
    // 10 bytes left and a length of 12 the text is rejected before anything is copied.
    if (*sz < l) {
        debug(31, 3)("htcpUnpackCountstr: sz(%d) < l(%d)\n", *sz, l);
        return -1;
    }
    *str = (char *)xmalloc((size_t)l + 1);
    memcpy(*str, *buf, (size_t)l);
    (*str)[l] = '\0';
    debug(31, 3)("htcpUnpackCountstr: TEXT = {%s}\n", *str);
    *buf += l;
    *sz -= l;
    return 0;
}

static void htcpFreeSpecifier(htcpSpecifier *s)
{
    xfree(s->method);
    xfree(s->uri);
    xfree(s->version);
    xfree(s->req_hdrs);
    // Clearing the pointers keeps a second call from freeing the same texts again.
    memset(s, 0, sizeof(*s));
}

static void htcpFreeDetail(htcpDetail *d)
{
    xfree(d->resp_hdrs);
    xfree(d->entity_hdrs);
    xfree(d->cache_hdrs);
    memset(d, 0, sizeof(*d));
}

/* One unpacked text and its name for the failure message. */
struct htcpCountstrField {
    char **text;
    const char *name;
};

/* The COUNTSTRs of fields in order from buf; -1 when one fails (logged as
 * "<where>: failed to unpack <name>"), with every text unpacked so far
 * freed again. */
static int htcpUnpackCountstrs(const char *buf, int sz, const htcpCountstrField *fields, int n, const char *where)
{
    for (int i = 0; i < n; i++) {
        if (htcpUnpackCountstr(&buf, &sz, fields[i].text) < 0) {
            debug(31, 1)("%s: failed to unpack %s\n", where, fields[i].name);
            // Frees only the fields before i: the failing one was given no text. Callers may
            // therefore return at once after -1 without cleaning up.
            for (int j = 0; j < i; j++) {
                xfree(*fields[j].text);
                *fields[j].text = nullptr;
            }
            return -1;
        }
    }
    debug(31, 3)("%s: %d bytes left\n", where, sz);
    return 0;
}

/* The four texts of a query. */
static int htcpUnpackSpecifier(const char *buf, int sz, htcpSpecifier *s)
{
    // Gives the fields the loop does not reach a null value, so the struct is well defined after a
    // failure too.
    memset(s, 0, sizeof(*s));
    const htcpCountstrField fields[] = {
        {&s->method, "METHOD"}, {&s->uri, "URI"}, {&s->version, "VERSION"}, {&s->req_hdrs, "REQ-HDRS"}};
    return htcpUnpackCountstrs(buf, sz, fields, 4, "htcpUnpackSpecifier");
}

/* The three header blocks of an answer. */
static int htcpUnpackDetail(const char *buf, int sz, htcpDetail *d)
{
    memset(d, 0, sizeof(*d));
    const htcpCountstrField fields[] = {
        {&d->resp_hdrs, "RESP_HDRS"}, {&d->entity_hdrs, "ENTITY_HDRS"}, {&d->cache_hdrs, "CACHE_HDRS"}};
    return htcpUnpackCountstrs(buf, sz, fields, 3, "htcpUnpackDetail");
}

/* ---- answering queries ---- */

/* The packed lines of hdr, as a new MemBuf text the caller cleans. */
static MemBuf htcpPackHeader(const HttpHeader *hdr)
{
    MemBuf mb;
    Packer p;
    // The buffer belongs to the returned MemBuf, and cleaning the packer leaves it in place. The
    // caller can clean the header right away and still use the text.
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(hdr, &p);
    packerClean(&p);
    return mb;
}

// Answers a query with a hit when e is set and a miss when it is null. A miss still carries a
// DETAIL, made from the three empty headers.
static void htcpTstReply(const htcpDataHeader *dhdr, StoreEntry *e, const htcpSpecifier *spec,
                         const struct sockaddr_in *from)
{
    HttpHeader resp, entity, cache;
    httpHeaderInit(&resp, hoHtcpReply);
    httpHeaderInit(&entity, hoHtcpReply);
    httpHeaderInit(&cache, hoHtcpReply);
    if (e) {
        // An entry stamped later than the current clock gets age 0 instead of a negative one.
        // Stamped 1000 with the clock at 1060 it gets 60.
        httpHeaderPutInt(&resp, HDR_AGE, e->timestamp <= currentSeconds ? (int)(currentSeconds - e->timestamp) : 0);
        // Dates of -1 or below count as unset, and the header line is then left out.
        if (e->expires > -1)
            httpHeaderPutTime(&entity, HDR_EXPIRES, e->expires);
        if (e->lastmod > -1)
            httpHeaderPutTime(&entity, HDR_LAST_MODIFIED, e->lastmod);
        const char *host = urlHostnameOf(spec->uri);
        int samples = 0, rtt = 0, hops = 0;
        if (host)
            netdbHostData(host, &samples, &rtt, &hops);
        // Both figures stay 0 when the URL gives no host or nothing was measured, so host is not
        // null inside this block. With 3 samples, rtt 250 and 7 hops the value reads "<host> 3
        // 0.250000 7".
        if (rtt || hops) {
            char value[MAX_URL];
            snprintf(value, sizeof(value), "%s %d %f %d", host, samples, 0.001 * rtt, hops);
            httpHeaderPutExt(&cache, "Cache-to-Origin", value);
        }
    }
    MemBuf rb = htcpPackHeader(&resp);
    MemBuf eb = htcpPackHeader(&entity);
    MemBuf cb = htcpPackHeader(&cache);
    httpHeaderClean(&resp);
    httpHeaderClean(&entity);
    httpHeaderClean(&cache);
    htcpOpParams op;
    memset(&op, 0, sizeof(op));
    op.opcode = HTCP_TST;
    op.rr = RR_RESPONSE;
    op.f1 = 0;
    op.response = e ? 0 : 1;
    // The asker finds its query again by this identifier, so it goes back unchanged.
    op.msg_id = dhdr->msg_id;
    // The texts are borrowed from the MemBufs, which must stay until htcpBuildPacket has copied
    // them into the packet.
    op.resp_hdrs = rb.buf;
    op.entity_hdrs = eb.buf;
    op.cache_hdrs = cb.buf;
    debug(31, 3)("htcpTstReply: resp_hdrs = {%s}\n", rb.buf ? rb.buf : "");
    debug(31, 3)("htcpTstReply: entity_hdrs = {%s}\n", eb.buf ? eb.buf : "");
    debug(31, 3)("htcpTstReply: cache_hdrs = {%s}\n", cb.buf ? cb.buf : "");
    size_t len = 0;
    char *pkt = htcpBuildPacket(&op, &len);
    memBufClean(&rb);
    memBufClean(&eb);
    memBufClean(&cb);
    if (pkt == nullptr) {
        debug(31, 0)("htcpTstReply: htcpBuildPacket() failed\n");
        return;
    }
    htcpSend(pkt, len, from);
}

/* 1 when icp_access lets the sender ask about uri (parsed as method). */
static int htcpAccessAllowed(const char *uri, method_t method, const struct sockaddr_in *from)
{
    char urlbuf[MAX_URL];
    request_t *request = nullptr;
    // A URI too long for the buffer or an unknown method leaves request null. The access list is
    // still consulted, then with the sender's address but no request. Parsing works on a copy
    // because the caller looks up the same uri afterwards.
    if (strlen(uri) < sizeof(urlbuf) && method != METHOD_NONE) {
        xstrncpy(urlbuf, uri, sizeof(urlbuf));
        request = urlParse(method, urlbuf);
    }
    // The reference keeps the request alive while the checklist uses it, so it is dropped only
    // after the checklist is freed.
    if (request)
        requestLink(request);
    aclCheck_t *checklist = aclChecklistCreate(Config.icp_access, request, from->sin_addr, addr_none, nullptr, nullptr);
    const int allow = aclCheckFast(Config.icp_access, checklist);
    aclChecklistFree(checklist);
    if (request)
        requestUnlink(request);
    return allow;
}

static void htcpHandleTstRequest(const htcpDataHeader *dhdr, const char *buf, int sz,
                                 const struct sockaddr_in *from)
{
    if (sz == 0) {
        debug(31, 3)("htcpHandleTst: nothing to do\n");
        return;
    }
    // The sender of such a query wants no answer, so it is dropped before anything is allocated.
    if (dhdr->f1 == 0)
        return;
    htcpSpecifier spec;
    if (htcpUnpackSpecifier(buf, sz, &spec) < 0) {
        debug(31, 3)("htcpHandleTstRequest: htcpUnpackSpecifier failed\n");
        return;
    }
    debug(31, 3)("htcpHandleTstRequest: %s %s %s\n", spec.method, spec.uri, spec.version);
    debug(31, 3)("htcpHandleTstRequest: %s\n", spec.req_hdrs);
    const method_t method = urlMethodParse(spec.method);
    /* As ICP queries are: telling any host what this cache holds, or
     * answering forged senders, is not this cache's business. */
    if (!htcpAccessAllowed(spec.uri, method, from)) {
        debug(31, 2)("htcpHandleTstRequest: Access Denied for %s by %s.\n", inet_ntoa(from->sin_addr),
                     AclMatchedName ? AclMatchedName : "-");
        htcpFreeSpecifier(&spec);
        return;
    }
    // An unknown method cannot be looked up and is answered as a miss, provided access was
    // granted.
    StoreEntry *e = method != METHOD_NONE ? storeGetPublic(spec.uri, method) : nullptr;
    htcpTstReply(dhdr, e, &spec, from);
    htcpFreeSpecifier(&spec);
}

/* ---- answers to our queries ---- */

static void htcpHandleTstResponse(const htcpDataHeader *dhdr, const char *buf, int sz,
                                  const struct sockaddr_in *from)
{
    /* Only a configured HTCP neighbour's answers may change anything. */
    const peer *p = whichPeer(from);
    if (p == nullptr || !p->options.htcp) {
        debug(31, 2)("htcpHandleTstResponse: answer from %s:%d, which is no HTCP neighbour, dropped\n",
                     inet_ntoa(from->sin_addr), (int)ntohs(from->sin_port));
        return;
    }
    // In an answer this bit marks an error, so there is neither a hit nor a miss to report and no
    // DETAIL to read.
    if (dhdr->f1 == 1) {
        debug(31, 1)("htcpHandleTstResponse: error condition, F1/MO == 1\n");
        return;
    }
    htcpReplyData htcpReply;
    memset(&htcpReply, 0, sizeof(htcpReply));
    httpHeaderInit(&htcpReply.hdr, hoHtcpReply);
    htcpReply.msg_id = dhdr->msg_id;
    debug(31, 3)("htcpHandleTstResponse: msg_id = %d\n", (int)htcpReply.msg_id);
    htcpReply.hit = dhdr->response ? 0 : 1;
    htcpDetail d;
    // A miss skips the unpacking but still reaches htcpFreeDetail below, which needs null pointers
    // there.
    memset(&d, 0, sizeof(d));
    if (dhdr->response) {
        debug(31, 3)("htcpHandleTstResponse: MISS\n");
    } else {
        debug(31, 3)("htcpHandleTstResponse: HIT\n");
        // A broken DETAIL drops the whole answer rather than counting it as a miss. The unpacker
        // has already freed its texts, which leaves only the header to clean.
        if (htcpUnpackDetail(buf, sz, &d) < 0) {
            debug(31, 1)("htcpHandleTstResponse: bad DETAIL\n");
            httpHeaderClean(&htcpReply.hdr);
            return;
        }
        // The three blocks are merged into one header, so the receiver no longer sees which block
        // a line came from.
        for (const char *block : {d.resp_hdrs, d.entity_hdrs, d.cache_hdrs})
            if (block && *block)
                httpHeaderParse(&htcpReply.hdr, block, block + strlen(block));
    }
    // The low eight bits choose the slot and the full identifier must then agree. If query 300 has
    // reused the slot of query 44, a late answer to 44 finds 300 there and is dropped instead of
    // being credited to the wrong key.
    const htcpQueriedKey *slot = &htcpQueriedKeys[dhdr->msg_id & (HTCP_KEY_SLOTS - 1)];
    if (!slot->used || slot->msg_id != dhdr->msg_id) {
        debug(31, 2)("htcpHandleTstResponse: msg_id %u names no query of ours, dropped\n", dhdr->msg_id);
    } else {
        debug(31, 3)("htcpHandleTstResponse: key (%p) %s\n", (const void *)slot->key, storeKeyText(slot->key));
        // Misses are passed on as well as hits; the receiver tells them apart by the hit field.
        neighborsHtcpReply(slot->key, &htcpReply, from);
    }
    htcpFreeDetail(&d);
    httpHeaderClean(&htcpReply.hdr);
}

/* ---- the receive path ---- */

static void htcpHandleData(const char *buf, int sz, const struct sockaddr_in *from)
{
    // sz no longer includes the packet header. The fixed offsets read below, up to byte 7, depend
    // on this check.
    if (sz < HTCP_DATA_HEADER_SZ) {
        debug(31, 0)("htcpHandleData: msg size less than htcpDataHeader size\n");
        return;
    }
    // Unsigned bytes matter for the shift below: a plain char of 0x80 or more could be negative
    // and give a negative response.
    const unsigned char *u = (const unsigned char *)buf;
    htcpDataHeader hdr;
    hdr.length = htcpGet16(buf);
    hdr.opcode = u[2] & HTCP_OPCODE_MASK;
    hdr.response = u[2] >> HTCP_RESPONSE_SHIFT;
    hdr.rr = (u[3] & HTCP_RR_BIT) ? RR_RESPONSE : RR_REQUEST;
    hdr.f1 = (u[3] & HTCP_F1_BIT) ? 1 : 0;
    uint32_t id;
    memcpy(&id, buf + 4, sizeof(id));
    hdr.msg_id = ntohl(id);
    debug(31, 3)("htcpHandleData: sz = %d\n", sz);
    debug(31, 3)("htcpHandleData: length = %d\n", hdr.length);
    /* The name table is indexed only with an opcode it holds. */
    if (hdr.opcode > HTCP_END) {
        debug(31, 0)("htcpHandleData: opcode %d out of range\n", hdr.opcode);
        return;
    }
    debug(31, 3)("htcpHandleData: opcode = %d %s\n", hdr.opcode, htcpOpcodeNames[hdr.opcode]);
    debug(31, 3)("htcpHandleData: response = %d\n", hdr.response);
    debug(31, 3)("htcpHandleData: F1 = %d\n", hdr.f1);
    debug(31, 3)("htcpHandleData: RR = %d\n", hdr.rr);
    debug(31, 3)("htcpHandleData: msg_id = %d\n", (int)hdr.msg_id);
    // More bytes than announced are fine, since AUTH follows DATA. Fewer would let the op data run
    // past the datagram.
    if (sz < hdr.length) {
        debug(31, 0)("htcpHandle: sz < hdr.length\n");
        return;
    }
    /* A DATA shorter than its own header would give op data of negative
     * length. */
    if (hdr.length < HTCP_DATA_HEADER_SZ) {
        debug(31, 0)("htcpHandleData: hdr.length %d less than htcpDataHeader size\n", hdr.length);
        return;
    }
    const char *op = buf + HTCP_DATA_HEADER_SZ;
    // This is the one bound the TST handlers get, so the unpackers cannot run on into AUTH. It is
    // 0 when DATA holds just its header.
    const int op_sz = hdr.length - HTCP_DATA_HEADER_SZ;
    switch (hdr.opcode) {
    case HTCP_NOP:
        debug(31, 3)("htcpHandleNop: Unimplemented\n");
        break;
    case HTCP_TST:
        debug(31, 3)("htcpHandleTst: sz = %d\n", op_sz);
        if (hdr.rr == RR_RESPONSE)
            htcpHandleTstResponse(&hdr, op, op_sz, from);
        else
            htcpHandleTstRequest(&hdr, op, op_sz, from);
        break;
    case HTCP_MON:
        debug(31, 3)("htcpHandleMon: Unimplemented\n");
        break;
    case HTCP_SET:
        debug(31, 3)("htcpHandleSet: Unimplemented\n");
        break;
    case HTCP_CLR:
    case HTCP_END:
        break;
    }
}

// Checks the outer header and passes the rest on. The sizes must agree exactly: recvfrom cuts a
// datagram of more than 8192 bytes down to that size, so its true length field no longer matches
// and it is dropped.
void htcpHandle(const char *buf, int sz, const struct sockaddr_in *from)
{
    if (sz < HTCP_HEADER_SZ) {
        debug(31, 0)("htcpHandle: msg size less than htcpHeader size\n");
        return;
    }
    const int length = htcpGet16(buf);
    debug(31, 3)("htcpHandle: htcpHdr.length = %d\n", length);
    debug(31, 3)("htcpHandle: htcpHdr.major = %d\n", (int)(unsigned char)buf[2]);
    debug(31, 3)("htcpHandle: htcpHdr.minor = %d\n", (int)(unsigned char)buf[3]);
    if (sz != length) {
        debug(31, 0)("htcpHandle: sz != htcpHdr.length\n");
        return;
    }
    htcpHandleData(buf + HTCP_HEADER_SZ, sz - HTCP_HEADER_SZ, from);
}

// Handles one datagram per call and then registers itself again, after errors too; otherwise the
// socket would go unread from then on.
void htcpRecv(int fd, void *)
{
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    memset(&from, 0, sizeof(from));
    statCounter.syscalls.sock.recvfroms++;
    const ssize_t len = recvfrom(fd, htcpRecvBuf, sizeof(htcpRecvBuf), 0, (struct sockaddr *)&from, &flen);
    if (len < 0) {
        // Errors that merely mean there is nothing to read now are not worth a log line.
        if (!commErrnoIsTransient(errno))
            debug(50, 1)("htcpRecv: FD %d recvfrom: %s\n", fd, xstrerror());
    } else {
        debug(31, 3)("htcpRecv: FD %d, %d bytes from %s:%d\n", fd, (int)len, inet_ntoa(from.sin_addr),
                     (int)ntohs(from.sin_port));
        htcpHandle(htcpRecvBuf, (int)len, &from);
    }
    commSetSelect(fd, COMM_SELECT_READ, htcpRecv, nullptr, 0);
}

/* ---- queries ---- */

static HtcpRequestHeaderHook *htcpRequestHeaderHook = nullptr;

void htcpSetRequestHeaderHook(HtcpRequestHeaderHook *hook)
{
    htcpRequestHeaderHook = hook;
}

void htcpQuery(StoreEntry *e, request_t *req, peer *p)
{
    if (htcpOutSocket < 0) {
        debug(31, 1)("htcpQuery: HTCP is off (htcp_port 0); %s is not asked\n", p->host);
        return;
    }
    char vbuf[32];
    snprintf(vbuf, sizeof(vbuf), "%3.1f", (double)req->http_ver);
    HttpHeader hdr;
    // Checked only once a query is sent, so the hook must be set before the first htcpQuery but
    // not before htcpInit.
    xassert(htcpRequestHeaderHook != nullptr);
    htcpRequestHeaderHook(req, e, &hdr);
    MemBuf mb = htcpPackHeader(&hdr);
    httpHeaderClean(&hdr);
    htcpOpParams op;
    memset(&op, 0, sizeof(op));
    op.opcode = HTCP_TST;
    op.rr = RR_REQUEST;
    // Asks for an answer; htcpHandleTstRequest, for one, ignores a query without it.
    op.f1 = 1;
    op.response = 0;
    // The identifier is used up even if the packet cannot be built, which leaves a gap in the
    // numbering and nothing else.
    op.msg_id = ++msg_id_counter;
    op.method = methodNames[req->method];
    op.uri = storeUrl(e);
    op.version = vbuf;
    op.req_hdrs = mb.buf;
    size_t len = 0;
    char *pkt = htcpBuildPacket(&op, &len);
    memBufClean(&mb);
    // Returning here leaves the slot alone, so the older query recorded in it can still be
    // answered.
    if (pkt == nullptr) {
        debug(31, 0)("htcpQuery: htcpBuildPacket() failed\n");
        return;
    }
    htcpSend(pkt, len, &p->in_addr);
    // Filling the slot after the send is early enough, because answers are read later, when
    // htcpRecv runs. It is filled even when the send failed, as htcpSend reports nothing back.
    htcpQueriedKey *slot = &htcpQueriedKeys[op.msg_id & (HTCP_KEY_SLOTS - 1)];
    slot->msg_id = op.msg_id;
    slot->used = 1;
    // A copy, so matching an answer does not depend on the entry still existing when it arrives.
    storeKeyCopy(slot->key, e->key);
    debug(31, 3)("htcpQuery: key (%p) %s\n", (const void *)slot->key, storeKeyText(slot->key));
}

/* ---- sockets ---- */

static int htcpOpenSocket(struct in_addr addr, const char *note)
{
    // Raised rights cover just the opening of the socket and are given up before the result is
    // looked at.
    enter_suid();
    const int fd = comm_open(SOCK_DGRAM, 0, addr, Config.Port.htcp, COMM_NONBLOCKING, note);
    leave_suid();
    return fd;
}

void htcpInit(void)
{
    if (Config.Port.htcp == 0) {
        debug(31, 1)("HTCP Disabled.\n");
        return;
    }
    htcpInSocket = htcpOpenSocket(Config.udp_incoming_address, "HTCP Socket");
    if (htcpInSocket < 0)
        fatal("Cannot open HTCP Socket");
    commSetSelect(htcpInSocket, COMM_SELECT_READ, htcpRecv, nullptr, 0);
    debug(31, 1)("Accepting HTCP messages on port %d, FD %d.\n", (int)Config.Port.htcp, htcpInSocket);
    // The value addr_none stands for no separate outgoing address.
    if (Config.udp_outgoing_address.s_addr != addr_none.s_addr) {
        htcpOutSocket = htcpOpenSocket(Config.udp_outgoing_address, "Outgoing HTCP Socket");
        if (htcpOutSocket < 0)
            fatal("Cannot open Outgoing HTCP Socket");
        // Neighbours answer to the address a query came from, so this socket has to be read as
        // well.
        commSetSelect(htcpOutSocket, COMM_SELECT_READ, htcpRecv, nullptr, 0);
        debug(31, 1)("Outgoing HTCP messages on port %d, FD %d.\n", (int)Config.Port.htcp, htcpOutSocket);
        fd_describe(htcpInSocket, "Incoming HTCP socket");
    } else {
        // With one shared descriptor, code that closes sockets must compare the two first, or it
        // would close the same one twice.
        htcpOutSocket = htcpInSocket;
    }
}

void htcpStopIncoming(void)
{
    /* Nothing was opened (HTCP is off). */
    if (htcpOutSocket < 0)
        return;
    // A shared socket is left open here because queries still go out through it.
    if (htcpInSocket >= 0 && htcpInSocket != htcpOutSocket) {
        debug(12, 1)("FD %d Closing HTCP socket\n", htcpInSocket);
        comm_close(htcpInSocket);
    }
    // Also reset when the socket is shared; the descriptor then lives on in htcpOutSocket alone.
    htcpInSocket = -1;
    /* Queries can still be sent; nothing more is read. */
    xassert(htcpOutSocket > -1);
    // A null handler ends the reading that htcpRecv would otherwise keep renewing.
    commSetSelect(htcpOutSocket, COMM_SELECT_READ, nullptr, nullptr, 0);
}

// Stopping first deals with a separate incoming socket, so one descriptor at most remains to
// close. Calling this again, or with HTCP off, does nothing.
void htcpCloseSockets(void)
{
    htcpStopIncoming();
    if (htcpOutSocket > -1) {
        debug(12, 1)("FD %d Closing HTCP socket\n", htcpOutSocket);
        comm_close(htcpOutSocket);
        htcpOutSocket = -1;
    }
}
