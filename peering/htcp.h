/*
 * HTCP, the alternative to ICP for neighbours configured with "htcp": the
 * packet format, the incoming and outgoing UDP sockets on "htcp_port", the
 * receive path, the TST query and answer builders, and the table of 256 key
 * slots that matches answers to this cache's queries. Only TST is spoken;
 * the other opcodes are logged or ignored. Queries are answered only to
 * senders that "icp_access" allows, answers are taken only from configured
 * HTCP neighbours and only when their full message identifier is the one
 * sent. Every length and the opcode are checked against the datagram
 * before anything is indexed with them. Answers reach the neighbour code
 * (neighborsHtcpReply), which treats them like ICP replies. Debug section
 * 31, the socket-closing messages section 12.
 *
 * Layout (network byte order): packet header LENGTH(2) MAJOR(1) MINOR(1);
 * DATA: LENGTH(2), OPCODE in the low and RESPONSE in the high four bits of
 * one byte, a byte with RR in bit 7 and F1 in bit 6, MSG-ID(4), op data;
 * then AUTH, sent as its own length 2 (no authentication). Texts travel as
 * COUNTSTRs: a 2-byte length and the bytes.
 */
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "http/HttpHeader.h"
#include "store/store_key_md5.h"

struct peer;
struct request_t;
struct StoreEntry;

/* The largest packet built or read. */
#define HTCP_MAX_PACKET_SZ 8192
#define HTCP_HEADER_SZ 4
#define HTCP_DATA_HEADER_SZ 8
#define HTCP_AUTH_SZ 2
/* Query key slots: the slot of message m is m & (HTCP_KEY_SLOTS - 1). */
#define HTCP_KEY_SLOTS 256

/* Bits of the DATA header's third and fourth bytes. */
#define HTCP_OPCODE_MASK 0x0F
#define HTCP_RESPONSE_SHIFT 4
#define HTCP_RR_BIT 0x80
#define HTCP_F1_BIT 0x40

enum htcp_opcode_t {
    HTCP_NOP = 0,
    HTCP_TST = 1,
    HTCP_MON = 2,
    HTCP_SET = 3,
    HTCP_CLR = 4,
    HTCP_END = 5 /* end of the table */
};
/* "HTCP_NOP" .. "HTCP_END", indexed by opcode 0 .. HTCP_END. */
extern const char *const htcpOpcodeNames[HTCP_END + 1];

enum { RR_REQUEST = 0, RR_RESPONSE = 1 };

/* One packet to build. A NULL text goes as an empty COUNTSTR; a request
 * carries the SPECIFIER texts, a response with F1 0 the DETAIL texts. */
struct htcpOpParams {
    int opcode;
    int rr;
    int f1;
    int response;
    uint32_t msg_id;
    const char *method;
    const char *uri;
    const char *version;
    const char *req_hdrs;
    const char *resp_hdrs;
    const char *entity_hdrs;
    const char *cache_hdrs;
};

/* A decoded TST answer as the neighbour code and peer selection read it.
 * hdr (owner hoHtcpReply) holds the DETAIL's header lines of a hit; the
 * version and cache-to-origin figures stay zero. Valid during the
 * neighborsHtcpReply call only. */
struct htcpReplyData {
    int hit;          /* 1 when RESPONSE was 0 */
    HttpHeader hdr;
    uint32_t msg_id;  /* host order */
    double version;
    struct {
        double rtt;   /* seconds */
        int samples;
        int hops;
    } cto;
};

/* Descriptors of the sockets, -1 while closed; the same one when no
 * udp_outgoing_address is configured. */
extern int htcpInSocket;
extern int htcpOutSocket;

/* Start-up and the end of every reconfiguration: opens the sockets on
 * udp_incoming_address (and udp_outgoing_address) with htcp_port; nothing
 * when htcp_port is 0; fatal when a socket cannot be opened. */
void htcpInit(void);
/* Start of a reconfiguration and of shutdown: closes a separate incoming
 * socket and stops reading the outgoing one, which can still send. */
void htcpStopIncoming(void);
/* htcpStopIncoming, then closes the outgoing socket. */
void htcpCloseSockets(void);
/* Read handler of both sockets: reads and handles one datagram. */
void htcpRecv(int fd, void *data);
/* Handles one received datagram of sz bytes from a sender. */
void htcpHandle(const char *buf, int sz, const struct sockaddr_in *from);

/* Fills hdr with the HTTP request header that a query about request (entry
 * its entry) carries: the one a direct fetch of this cache would send. The
 * caller cleans hdr. */
typedef void HtcpRequestHeaderHook(request_t *request, StoreEntry *entry, HttpHeader *hdr);

/* Sets the hook that builds the header of every query; forwarding sets it
 * when it starts (fwdInit). */
void htcpSetRequestHeaderHook(HtcpRequestHeaderHook *hook);

/*
 * Sends one TST query about entry (for request) to p's query address and
 * records the entry's key under the query's message identifier.
 * REQUIRES: entry has a key and a MemObject; the request header hook is set.
 */
void htcpQuery(StoreEntry *entry, request_t *request, peer *p);

/*
 * A new packet (xmalloc'ed, the caller frees it) for op, its length in
 * *len; NULL when it would not fit HTCP_MAX_PACKET_SZ bytes or the opcode
 * is not TST.
 */
char *htcpBuildPacket(const htcpOpParams *op, size_t *len);
