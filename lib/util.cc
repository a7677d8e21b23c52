/*
 * Allocation wrappers, bounded copies, error and number texts, time
 * differences, percentages and the dotted-quad check of the utility library.
 */
#undef NDEBUG /* the library's invariant checks stay on in every build */
#include <cassert>

#include "lib/util.h"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Supplies the small services other code builds on, with one shared way out when memory runs
// short: the allocation wrappers go to allocationFailed, which calls this hook if set and ends the
// process. The string copies get their memory from those wrappers, the percentages go through xdiv
// for the zero case, and inetAddrSafe reads its four numbers with scanDecimal. Besides the hook,
// the shared state is the static buffers of xstrerror and xitoa, whose results must be used or
// copied before the next call.
AllocationFailureHook *allocationFailureHook = nullptr;

const char *const w_space = " \t\n\r";

/* Ends the process after a failed allocation: through the hook when the
 * server has set one, else with the system's error text and status 1. */
[[noreturn]] static void allocationFailed(const char *perror_prefix, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static void allocationFailed(const char *perror_prefix, const char *format, ...)
{
    if (allocationFailureHook) {
        // A longer message is cut to 127 characters; the buffer is on the stack because memory has
        // just run out.
        char msg[128];
        va_list args;
        va_start(args, format);
        vsnprintf(msg, sizeof(msg), format, args);
        va_end(args);
        allocationFailureHook(msg);
    } else if (perror_prefix) {
        // perror reads errno, so nothing that may change it should come before. xstrdup passes no
        // prefix, as a null text sets no errno, and gets its own message printed instead.
        perror(perror_prefix);
    } else {
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
    }
    exit(1);
}

void *xmalloc(size_t size)
{
    // malloc(0) may return a null pointer, which would look like a failed allocation.
    if (size == 0)
        size = 1;
    void *p = malloc(size);
    if (!p)
        allocationFailed("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    return p;
}

void *xcalloc(int count, size_t size)
{
    // Raised before the cast to size_t, where -5 would become a huge count.
    if (count < 1)
        count = 1;
    if (size == 0)
        size = 1;
    void *p = calloc(static_cast<size_t>(count), size);
    if (!p)
        allocationFailed("xcalloc", "xcalloc: Unable to allocate %d blocks of %zu bytes!\n", count, size);
    return p;
}

void *xrealloc(void *block, size_t size)
{
    if (size == 0)
        size = 1;
    void *p = realloc(block, size);
    if (!p)
        allocationFailed("realloc", "xrealloc: Unable to reallocate %zu bytes!\n", size);
    return p;
}

char *xstrdup(const char *text)
{
    if (!text)
        allocationFailed(nullptr, "xstrdup: tried to dup a NULL pointer!\n");
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(xmalloc(n));
    memcpy(p, text, n);
    return p;
}

char *xstrdupMax(const char *s, size_t n)
{
    assert(s);
    assert(n);
    // The length includes the terminator: "abcdef" with n = 4 gives 7, cut to 4, and xstrncpy then
    // copies 3 characters and the NUL.
    size_t len = strlen(s) + 1;
    if (len > n)
        len = n;
    return xstrncpy(static_cast<char *>(xmalloc(len)), s, len);
}

void xfree(void *block)
{
    if (block)
        free(block);
}

void xfreeConst(const void *block)
{
    free(const_cast<void *>(block));
}

void xfreeSecret(char *text)
{
    if (text == nullptr)
        return;
    /* a plain memset before free may be dropped as a dead store */
    explicit_bzero(text, strlen(text));
    free(text);
}

void xfreeSecretFunc(void *text)
{
    xfreeSecret(static_cast<char *>(text));
}

int xsecretEqual(const char *a, const char *b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    size_t n = la > lb ? la : lb;
    // Starting from the length test makes a text and its prefix differ. The loop has no early
    // exit, and volatile keeps the compiler from adding one.
    volatile unsigned char diff = la != lb;
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        unsigned char cb = i < lb ? (unsigned char)b[i] : 0;
        diff = diff | (unsigned char)(ca ^ cb);
    }
    return diff == 0;
}

char *xstrncpy(char *destination, const char *source, size_t n)
{
    if (n == 0 || !destination)
        return destination;
    size_t len = 0;
    if (source) {
        // Looks at no more than n - 1 bytes of source, which therefore needs no terminator within
        // that range; memmove lets the two overlap.
        len = strnlen(source, n - 1);
        memmove(destination, source, len);
    }
    destination[len] = '\0';
    return destination;
}

const char *xstrerror(void)
{
    static char buf[5120];
    // Saved first, since later library calls may change errno.
    int e = errno;
    const char *text = e >= 0 ? strerrordesc_np(e) : nullptr;
    if (!text)
        return "Unknown";
    snprintf(buf, sizeof(buf), "(%d) %s", e, text);
    return buf;
}

const char *xitoa(int n)
{
    static char buf[24];
    /* what "%d" writes, without the printf machinery: it runs per reply */
    *std::to_chars(buf, buf + sizeof(buf) - 1, n).ptr = '\0';
    return buf;
}

int xcountLeadingSpace(const char *text)
{
    if (!text)
        return 0;
    int n = 0;
    while (isspace(static_cast<unsigned char>(text[n])))
        ++n;
    return n;
}

void strLowerInPlace(char *text)
{
    for (; *text; ++text)
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

int tvDiffMsec(struct timeval t1, struct timeval t2)
{
    // Widened before multiplying, so the product does not overflow. The microsecond part is
    // truncated by itself: from 10.999999 to 11.000000 is 1000 - 999 = 1.
    long long ms = (static_cast<long long>(t2.tv_sec) - t1.tv_sec) * 1000 +
                   (static_cast<long long>(t2.tv_usec) - t1.tv_usec) / 1000;
    return static_cast<int>(ms);
}

int tvDiffUsec(struct timeval t1, struct timeval t2)
{
    long long us = (static_cast<long long>(t2.tv_sec) - t1.tv_sec) * 1000000 +
                   (static_cast<long long>(t2.tv_usec) - t1.tv_usec);
    return static_cast<int>(us);
}

double tvDiffSeconds(struct timeval t1, struct timeval t2)
{
    return static_cast<double>(t2.tv_usec - t1.tv_usec) / 1000000.0 +
           static_cast<double>(t2.tv_sec - t1.tv_sec);
}

double xdiv(double a, double b)
{
    return b != 0.0 ? a / b : -1.0;
}

double xpercent(double part, double whole)
{
    return xdiv(100.0 * part, whole);
}

int xpercentRounded(double part, double whole)
{
    // Halves go up: 1 of 200 is 0.5, plus 0.5 gives 1. A zero whole gives -1 + 0.5, whose floor is
    // -1 again.
    double r = floor(xdiv(100.0 * part, whole) + 0.5);
    // Written as a negation so that NaN, which fails every comparison, is caught as well;
    // converting it or an out-of-range double to int is undefined.
    if (!(r > INT_MIN))
        return INT_MIN;
    if (r > INT_MAX)
        return INT_MAX;
    return static_cast<int>(r);
}

/* Reads one number the way scanf's "%d" does (white space, an optional sign,
 * at least one digit); the value is clamped instead of overflowing. */
static bool scanDecimal(const char *&p, long *value)
{
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Stops growing at six digits but goes on consuming them, so a long run of nines ends as
        // 999999, still far above 255.
        if (v < 100000)
            v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

char *inetAddrText(struct in_addr addr, char *buf)
{
    // Network order puts the first octet first in memory, so the bytes are read in printing order
    // on any machine.
    const unsigned char *octet = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    char *p = buf;
    for (int i = 0; i < 4; ++i) {
        unsigned v = octet[i];
        if (i > 0)
            *p++ = '.';
        if (v >= 100)
            *p++ = (char)('0' + v / 100);
        // The remainder keeps inner zeros: 109 gives '1', then 10 % 10 = 0, then '9'.
        if (v >= 10)
            *p++ = (char)('0' + v / 10 % 10);
        *p++ = (char)('0' + v % 10);
    }
    *p = '\0';
    return buf;
}

int inetAddrSafe(const char *text, struct in_addr *out)
{
    long part[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.')
            return 0;
        if (!scanDecimal(p, &part[i]))
            return 0;
    }
    if (*p != '\0')
        return 0;
    for (long v : part) {
        if (v < 0 || v > 255)
            return 0;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%ld.%ld.%ld.%ld", part[0], part[1], part[2], part[3]);
    if (out)
        out->s_addr = inet_addr(buf);
    return 1;
}
