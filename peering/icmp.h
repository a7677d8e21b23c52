/*
 * The pinger link: the server's side of the ICMP helper. The helper (the
 * "pinger_program", started as one child on a local datagram link) sends
 * ICMP echo requests for the server, which keeps no privileges for that,
 * and returns the round-trip time and hop count of each answer. The
 * network measurement database asks for pings and receives the results.
 * This header also fixes the message layouts, which the helper includes.
 */
#pragma once

#include <netinet/in.h>

/* Opcodes of the link's messages. */
#define PINGER_ECHO 1
#define PINGER_DOMAIN_PING 3

/* The largest payload of either message. */
#define PINGER_PAYLOAD_SZ 8192

/* What tells the helper to exit: these six bytes, without NUL. */
#define PINGER_CLOSE_TEXT "$Close"
#define PINGER_CLOSE_LEN 6

/*
 * A request to the helper. Host byte order except the address; only
 * PINGER_ECHO_HDR_SZ + psize bytes are sent.
 */
struct pingerEchoData {
    struct in_addr to;   /* the address to ping, network order */
    unsigned char opcode; /* PINGER_ECHO or PINGER_DOMAIN_PING */
    unsigned char unused[3];
    int psize;            /* payload bytes, 0 .. PINGER_PAYLOAD_SZ */
    char payload[PINGER_PAYLOAD_SZ]; /* the domain name without NUL for a domain ping */
};
#define PINGER_ECHO_HDR_SZ 12

/*
 * A result from the helper: PINGER_REPLY_HDR_SZ + psize bytes.
 */
struct pingerReplyData {
    struct in_addr from;  /* the address that was pinged, network order */
    unsigned char opcode; /* the request's opcode */
    unsigned char unused[3];
    int rtt;              /* round-trip time, whole milliseconds */
    int hops;             /* hop count */
    int psize;            /* payload bytes, 0 .. PINGER_PAYLOAD_SZ */
    char payload[PINGER_PAYLOAD_SZ]; /* the request's payload, echoed */
};
#define PINGER_REPLY_HDR_SZ 20

static_assert(sizeof(pingerEchoData) == PINGER_ECHO_HDR_SZ + PINGER_PAYLOAD_SZ,
              "pingerEchoData has the wire layout");
static_assert(sizeof(pingerReplyData) == PINGER_REPLY_HDR_SZ + PINGER_PAYLOAD_SZ,
              "pingerReplyData has the wire layout");

/* Receive errors in a row that close the link. */
#define PINGER_MAX_RECV_ERRORS 10

/* The link descriptor, -1 while the link is closed. */
extern int icmp_sock;

/*
 * Starts the helper and opens the link (start-up, after a reconfiguration,
 * after a log rotation). A helper that cannot be started, or that exits
 * because it can open no ICMP socket, leaves the link closed: the server
 * runs on without measurements. Nothing happens when the link is open.
 */
void icmpOpen(void);

/*
 * Closes the link: tells the helper to exit and closes the descriptor at
 * once (the helper ends on its own). Nothing when the link is closed.
 */
void icmpClose(void);

/*
 * Asks for a ping of to on behalf of the network of domain (NULL or "" for
 * none; at most PINGER_PAYLOAD_SZ bytes of it are sent). Dropped silently
 * while the link is closed.
 */
void icmpDomainPing(struct in_addr to, const char *domain);

/* Read handler of the link: takes one result and hands a domain ping's to
 * the network measurement database. */
void icmpRecv(int fd, void *data);
