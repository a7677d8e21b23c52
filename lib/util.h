/*
 * The utility library's basic services: allocation wrappers that never return
 * a null pointer, bounded string copies, error and number texts, differences of
 * time stamps, percentages, the strict dotted-quad check, and the doubly linked
 * list types. Used by the server, the configuration generator and the client;
 * it depends on nothing of the server except the allocation-failure hook.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>
#include <netinet/in.h>

/* How a container, buffer or writer is told to free what it holds. */
typedef void FreeFunc(void *);

/* Called with a message when an allocation fails; must not return. None until
 * the server's main sets it (to its core-dumping fatal routine). Without a hook
 * the wrappers print the system's error text and exit with status 1. */
typedef void AllocationFailureHook(const char *message);
extern AllocationFailureHook *allocationFailureHook;

/* Allocation wrappers: each returns a usable block or ends the process.
 * A size of 0 is taken as 1; xcalloc also takes a count of 0 or below as 1.
 * The caller owns the block and releases it with xfree. */
void *xmalloc(size_t size);
void *xcalloc(int count, size_t size);
void *xrealloc(void *block, size_t size); /* a null block is allocated */
char *xstrdup(const char *text);          /* a null text ends the process */
/* A copy of at most n - 1 characters, terminated; min(length + 1, n) bytes.
 * REQUIRES: text and n > 0. */
char *xstrdupMax(const char *text, size_t n);
void xfree(void *block);            /* does nothing for none */
void xfreeConst(const void *block); /* frees without the test for none */
/* Overwrites the text of a secret (a password) with zero bytes up to its
 * terminator, in a way the compiler keeps, then frees it; none is ignored. */
void xfreeSecret(char *text);
/* The same for a FreeFunc (buffers handed to writers and queues). */
void xfreeSecretFunc(void *text);
/* 1 when the two texts are equal, else 0; the time taken depends on their
 * lengths only, not on where they differ. REQUIRES: both texts. */
int xsecretEqual(const char *a, const char *b);

/* Copies at most n - 1 characters of source (none: the empty text) and always
 * terminates within n bytes; n of 0 or a null destination writes nothing.
 * Returns destination. */
char *xstrncpy(char *destination, const char *source, size_t n);

/* "(%d) %s" of errno and its system text, or "Unknown" for an errno the C
 * library has no text for. Static text, overwritten by the next call. */
const char *xstrerror(void);

/* Decimal text of n; static text, overwritten by the next call. */
const char *xitoa(int n);

/* Number of leading white-space characters; 0 for none. */
int xcountLeadingSpace(const char *text);

/* Turns the upper-case letters of text into lower case, in place. */
void strLowerInPlace(char *text);

/* The blanks that separate words of configuration lines and of the texts
 * read like them: " \t\n\r". */
extern const char *const w_space;

/* Differences of two time stamps, the earlier first. */
int tvDiffMsec(struct timeval t1, struct timeval t2);   /* ms, truncated toward zero */
int tvDiffUsec(struct timeval t1, struct timeval t2);   /* microseconds */
double tvDiffSeconds(struct timeval t1, struct timeval t2);

/* a / b, or -1.0 when b is 0. */
double xdiv(double a, double b);
/* 100 x part / whole as a double; -1.0 for a zero whole. */
double xpercent(double part, double whole);
/* The same rounded to the nearest int; -1 for a zero whole. */
int xpercentRounded(double part, double whole);

/* 1 when text is exactly four decimal numbers 0..255 separated by dots (as
 * sscanf reads them: leading blanks and a sign allowed, nothing after the
 * last), storing the address in network byte order in *out when out is given;
 * 0 otherwise, out untouched. */
int inetAddrSafe(const char *text, struct in_addr *out);

/* Room for the dotted text of an IPv4 address and its NUL. */
#define INET_ADDR_TEXT_SZ 16
/* Writes addr (network byte order) as inet_ntoa does, "a.b.c.d", into buf
 * of INET_ADDR_TEXT_SZ bytes; returns buf. Without inet_ntoa's formatted
 * print and static buffer: the access log and the client table take it for
 * every request. */
char *inetAddrText(struct in_addr addr, char *buf);

/* A doubly linked list; the node is usually a field of the listed record and
 * data points back at that record. The operations are in runtime/tools.h. */
struct dlink_node {
    void *data;
    dlink_node *prev;
    dlink_node *next;
};

struct dlink_list {
    dlink_node *head;
    dlink_node *tail;
};
