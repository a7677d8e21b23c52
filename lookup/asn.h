/*
 * The AS-number database: the IPv4 networks announced by the autonomous
 * systems that "src_as" and "dst_as" ACLs name, each with its AS numbers,
 * in a radix tree. It fills itself at start-up and after each
 * reconfiguration by fetching "whois://as_whois_server/!gAS<n>" through the
 * store and forwarding, parsing the answer's address/length words as they
 * arrive. The ACL tests ask asnMatchIp; the page "asndb" shows the tree.
 */
#pragma once

#include <netinet/in.h>

struct Packer;
struct intlist;

/* Bytes asked of the store per read of a whois answer; a word this long
 * is dropped. */
#define ASN_READ_SZ 4096

/*
 * Start-up and after each reconfiguration: makes the tree on the first
 * call, starts one fetch per AS number of every src_as and dst_as ACL (in
 * the order of the ACL list), and registers the page "asndb".
 */
void asnInit(void);

/* Before a reconfiguration and at shutdown: removes and frees every
 * network (the tree itself stays). Answers of fetches started before are
 * dropped from then on. */
void asnFreeMemory(void);

/* Starts fetching the networks of AS number as: reads a stored answer when
 * the store holds one, else forwards a new whois request. Fetches that
 * answer nothing usable leave the database as it is. */
void asnCacheStart(int as);

/*
 * Adds the network of one answer word ("a.b.c.d/len": a strict dotted quad
 * and a prefix length 0 .. 32; host bits are ignored) for AS number as.
 * Returns 1 when the word named a network (new, or one that gained the
 * number or already had it), 0 when the word is not such a network.
 * REQUIRES: asnInit has run.
 */
int asnAddNet(const char *word, int as);

/*
 * 1 when addr's most specific network in the database is announced by one
 * of the numbers in as_numbers, else 0 (always 0 for 0.0.0.0,
 * 255.255.255.255 and an address outside every network).
 */
int asnMatchIp(const intlist *as_numbers, struct in_addr addr);

/* The page "asndb": every network in tree order with its AS numbers. */
void asnDumpPage(Packer *p);
