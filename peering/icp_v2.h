/*
 * The ICP server and the ICP message format (versions 2 and 3): the
 * incoming and outgoing UDP sockets, the receive loop, the answers to other
 * caches' queries, the sending of every ICP message with a retry queue for
 * sends that fail, the ring of cache keys that matches replies to this
 * cache's own queries, and the ICP counters and access-log lines. Replies
 * are handed to the neighbour code (peering/neighbors.h), which also builds
 * the queries with icpCreateMessage and icpUdpSend. Version 3 queries are
 * handled in icp_v3.cc with the same rules less the measurement steps.
 *
 * Every datagram is checked against the bytes actually received before a
 * field is read: a header's length must lie between the header size and
 * the datagram's size, and a URL must end with a NUL inside the message.
 */
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "peering/access_log.h"
#include "store/store_key_md5.h"

struct StoreEntry;
struct request_t;

#define ICP_VERSION_2 2
#define ICP_VERSION_3 3
/* In a query: asks for the measured RTT to the URL's host; in a reply: pad
 * carries hops << 16 | rtt. */
#define ICP_FLAG_SRC_RTT 0x40000000u
/* Bytes of the header, and of the requester address that follows it in a
 * query. */
#define ICP_HEADER_SZ 20
#define ICP_QUERY_ADDR_SZ 4
/* The shared receive buffer; one byte stays free for the NUL put after the
 * datagram. */
#define ICP_RECV_BUF_SZ 16384
/* Datagrams read per call of the receive handler. */
#define ICP_MAX_READS 15
/* Slots of the key ring: a request number's slot is reqnum & (size - 1). */
#define ICP_KEY_RING_SZ 8192

enum icp_opcode {
    ICP_INVALID = 0,
    ICP_QUERY = 1,
    ICP_HIT = 2,
    ICP_MISS = 3,
    ICP_ERR = 4,
    ICP_SEND = 5,
    ICP_SENDA = 6,
    ICP_DATABEG = 7,
    ICP_DATA = 8,
    ICP_DATAEND = 9,
    ICP_SECHO = 10,
    ICP_DECHO = 11,
    ICP_UNUSED12 = 12,
    ICP_UNUSED20 = 20,
    ICP_MISS_NOFETCH = 21,
    ICP_DENIED = 22,
    ICP_HIT_OBJ = 23,
    ICP_END = 24 /* also the number of opcodes */
};

/* Printed names indexed by opcode, "ICP_INVALID" .. "ICP_END". */
extern const char *const IcpOpcodeNames[ICP_END + 1];
/* The printed name of an opcode; "ICP_INVALID" outside the table. */
const char *icpOpcodeStr(int opcode);

/*
 * The message header. In a message being built or sent every multi-byte
 * field is in network byte order (the struct is the wire layout, 20 bytes);
 * the copy handed to the neighbour code on receipt is in host order.
 * shostid is always the four address bytes as they stand.
 */
struct icp_common_t {
    unsigned char opcode;
    unsigned char version;
    unsigned short length;  /* the whole message, header included */
    uint32_t reqnum;
    uint32_t flags;
    uint32_t pad;
    uint32_t shostid;
};
static_assert(sizeof(icp_common_t) == ICP_HEADER_SZ, "icp_common_t is the wire header");

/* Direction argument of icpCount. */
enum { ICP_COUNT_SENT = 0, ICP_COUNT_RECV = 1 };

/* One message waiting in the retry queue (pool "icpUdpData"). */
struct icpUdpData {
    struct sockaddr_in address;
    icp_common_t *msg;      /* owned */
    int len;
    icpUdpData *next;
    log_type logcode;
    struct timeval queue_time;
};

/* The local address of the outgoing ICP socket (all zero when unknown),
 * written into shostid of every message. */
extern struct in_addr theOutIcpAddr;
/* The last request number taken, 0 before the first. */
extern int icpRequestNumber;

/*
 * Opens the ICP sockets (start-up and after a reconfiguration): the
 * incoming one on udp_incoming_address:icp_port, and a separate outgoing
 * one when udp_outgoing_address is set; fatal when a socket cannot be
 * opened. Does nothing with icp_port 0, or when the cache only accelerates.
 */
void icpConnectionsOpen(void);
/* Stops reading queries: closes a separate incoming socket and removes the
 * read handler of the outgoing one, which can still send. */
void icpConnectionShutdown(void);
/* icpConnectionShutdown, then closes the outgoing socket too. */
void icpConnectionClose(void);

/* Read handler of both ICP sockets; data is the select loop's int counter,
 * raised once per datagram read (or none when called otherwise). Reads at
 * most ICP_MAX_READS datagrams and registers itself again. */
void icpHandleUdp(int fd, void *data);
/* One received datagram of version 2 or 3 (buf holds len bytes and a NUL
 * after them; from is the sender). Valid only during the call. */
void icpHandleIcpV2(int fd, const struct sockaddr_in *from, const char *buf, int len);
void icpHandleIcpV3(int fd, const struct sockaddr_in *from, const char *buf, int len);

/*
 * Builds a version-2 message: header in network order, the requester
 * address (zero) for a query, url and a NUL. The caller owns the result
 * (xfree), normally handing it straight to icpUdpSend.
 */
icp_common_t *icpCreateMessage(icp_opcode opcode, uint32_t flags, const char *url, int reqnum,
                               uint32_t pad);
/*
 * Sends msg (its length field says how many bytes) from fd to *to and takes
 * ownership of msg. delay is 0 for a first attempt; a failed first attempt
 * is queued and sent again when fd is writable, a failed resend is dropped.
 * Unless logcode is LOG_NONE or LOG_ICP_QUERY, a sent message is counted for
 * the destination in the client database and, with log_icp_queries, logged.
 * Returns the result of the send (negative on failure).
 */
int icpUdpSend(int fd, const struct sockaddr_in *to, icp_common_t *msg, log_type logcode,
               int delay);
/* Write handler that drains the retry queue. */
void icpUdpSendQueue(int fd, void *unused);

/* Takes the next request number (1 .. 2^31-1, then 1 again) and stores key
 * in its ring slot. */
int icpSetCacheKey(const StoreKey *key);
/* The key a reply is matched by: the ring slot of reqnum while private keys
 * are in use and reqnum is not 0, else the public key of (url, GET).
 * Static storage, valid until the next call. */
const StoreKey *icpGetCacheKey(const char *url, int reqnum);

/* 1 when entry exists, may be sent, and is fresh for ICP (or icp_hit_stale
 * is on). */
int icpCheckUdpHit(StoreEntry *entry, request_t *request);
/* Counts one message of len bytes (ICP_COUNT_SENT or ICP_COUNT_RECV);
 * messages shorter than the header are not counted. msg is in network
 * order; delay is the resend delay in microseconds. */
void icpCount(const void *msg, int direction, int len, int delay);

/* Number of messages waiting in the retry queue (for tests and pages). */
int icpQueueLength(void);
