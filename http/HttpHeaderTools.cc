/*
 * Comma-separated lists held in a String and the decimal readers shared by
 * the typed header accessors and the range parsers.
 */
#include "http/HttpHeaderTools.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "lib/char_class.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

void strListAdd(String *str, const char *item, char del)
{
    xassert(str && item);
    const size_t ilen = strlen(item);
    const size_t sep = strLen(*str) ? 2 : 0;
    /* The whole addition fits or nothing changes. */
    if (strLen(*str) + sep + ilen > STRING_MAX_LEN)
        return;
    if (sep) {
        const char delim[2] = {del, ' '};
        stringAppend(str, delim, 2);
    }
    stringAppend(str, item, (int)ilen);
}

int strListGetItem(const String *str, char del, const char **item, int *ilen, const char **pos)
{
    xassert(str && item && pos);
    const char *const buf = strBuf(*str);
    if (!buf)
        return 0;
    const char *const end = buf + strLen(*str);
    if (*pos == nullptr) {
        *pos = buf;
    } else {
        if (*pos >= end)
            return 0;
        ++*pos; /* past the delimiter */
    }
    /* Empty items ("a,,b", "a, ,b") are skipped, not taken for the end:
     * a directive after one must still be seen. */
    for (;;) {
        while (*pos < end && isSpace(**pos))
            ++*pos;
        *item = *pos;
        const char *d = static_cast<const char *>(memchr(*pos, del, end - *pos));
        *pos = d ? d : end;
        int len = (int)(*pos - *item);
        while (len > 0 && isSpace((*item)[len - 1]))
            --len;
        if (len > 0 || *pos >= end) {
            if (ilen)
                *ilen = len;
            return len > 0;
        }
        ++*pos; /* an empty item: past its delimiter */
    }
}

int strListIsMember(const String *list, const char *m, char del)
{
    xassert(list && m);
    const size_t mlen = strlen(m);
    const char *item;
    int ilen = 0;
    const char *pos = nullptr;
    while (strListGetItem(list, del, &item, &ilen, &pos)) {
        if ((size_t)ilen == mlen && !strncasecmp(item, m, mlen))
            return 1;
    }
    return 0;
}

int strListIsSubstr(const String *list, const char *s, char del)
{
    xassert(list && s);
    const size_t slen = strlen(s);
    const char *item;
    int ilen = 0;
    const char *pos = nullptr;
    while (strListGetItem(list, del, &item, &ilen, &pos)) {
        if (slen <= (size_t)ilen && memmem(item, ilen, s, slen))
            return 1;
    }
    return 0;
}

int strListItemDirective(const char *item, int ilen, const char **arg)
{
    xassert(item);
    const char *eq = static_cast<const char *>(memchr(item, '=', (size_t)(ilen > 0 ? ilen : 0)));
    if (arg) {
        *arg = nullptr;
        if (eq) {
            const char *a = eq + 1;
            while (a < item + ilen && isSpace(*a))
                ++a;
            *arg = a;
        }
    }
    /* "private =x" is private to a client that skips the blank, as
     * "private=x" is: with the blank attached the name would be no
     * directive here. */
    int nlen = eq ? (int)(eq - item) : ilen;
    while (nlen > 0 && isSpace(item[nlen - 1]))
        --nlen;
    return nlen;
}

int strListHasDirective(const String *list, const char *name, char del)
{
    xassert(list && name);
    const size_t len = strlen(name);
    const char *item;
    int ilen = 0;
    const char *pos = nullptr;
    while (strListGetItem(list, del, &item, &ilen, &pos)) {
        const int nlen = strListItemDirective(item, ilen, nullptr);
        if ((size_t)nlen == len && !strncasecmp(item, name, len))
            return 1;
    }
    return 0;
}

/*
 * Reads a decimal number as atoi does, into an int64_t: white space, a
 * sign, digits up to the first non-digit. Sets *overflow when the magnitude
 * exceeds limit.
 */
static int64_t parseDecimal(const char *s, int64_t limit, bool *overflow)
{
    *overflow = false;
    while (isSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    /* A negative value may reach one more than the positive limit. */
    const int64_t max = negative ? limit + 1 : limit;
    int64_t value = 0;
    for (; isDigit(*s); ++s) {
        const int digit = *s - '0';
        if (value > (max - digit) / 10) {
            *overflow = true;
            return 0;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int httpHeaderParseInt(const char *start, int *value)
{
    xassert(value);
    bool overflow;
    const int64_t v = parseDecimal(start, INT_MAX, &overflow);
    if (overflow || (v == 0 && !isDigit(*start))) {
        debug(66, 2)("failed to parse an int header field near '%s'\n", start);
        *value = 0;
        return 0;
    }
    *value = (int)v;
    return 1;
}

int httpHeaderParseStrictSize(const char *s, int64_t *value)
{
    xassert(value);
    while (*s == ' ' || *s == '\t')
        s++;
    if (!isDigit(*s))
        return 0;
    int64_t v = 0;
    for (; isDigit(*s); s++) {
        const int d = *s - '0';
        if (v > (INT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s)
        return 0;
    *value = v;
    return 1;
}

int httpHeaderParseSize(const char *start, int64_t *value)
{
    xassert(value);
    bool overflow;
    /* One below the maximum, so that a last-byte position plus one fits. */
    const int64_t v = parseDecimal(start, INT64_MAX - 1, &overflow);
    if (overflow || v < 0 || (v == 0 && !isDigit(*start))) {
        debug(66, 2)("failed to parse an int header field near '%s'\n", start);
        *value = 0;
        return 0;
    }
    *value = v;
    return 1;
}
