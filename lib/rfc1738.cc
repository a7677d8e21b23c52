/*
 * URL escaping and unescaping by RFC 1738.
 */
#include "lib/rfc1738.h"

#include <cstdio>
#include <cstring>

#include "lib/util.h"

/* Always escaped, besides control characters, 0x7F and bytes above it. */
static const char rfc1738UnsafeChars[] = {'<', '>', '"', '#', '%', '{', '}', '|', '\\',
                                          '^', '~', '[', ']', '`', '\'', ' '};

static bool rfc1738IsUnsafe(unsigned char c)
{
    if (c <= 0x1F || c >= 0x7F)
        return true;
    return memchr(rfc1738UnsafeChars, c, sizeof(rfc1738UnsafeChars)) != nullptr;
}

const char *rfc1738Escape(const char *text)
{
    static char *buf = nullptr;
    static size_t bufsize = 0;
    size_t need = 3 * strlen(text) + 1;
    if (!buf || bufsize < need) {
        xfree(buf);
        buf = static_cast<char *>(xcalloc(1, need));
        bufsize = need;
    }
    char *q = buf;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (rfc1738IsUnsafe(*p)) {
            snprintf(q, 4, "%%%02x", *p);
            q += 3;
        } else {
            *q++ = static_cast<char>(*p);
        }
    }
    *q = '\0';
    return buf;
}

size_t rfc1738Unescape(char *text)
{
    size_t i = 0;
    size_t j = 0;
    for (; text[j]; ++i, ++j) {
        text[i] = text[j];
        if (text[j] != '%')
            continue;
        if (text[j + 1] == '%') {
            ++j;
        } else if (text[j + 1] && text[j + 2]) {
            /* scanf's "%x" rules: leading white space and a sign are
             * accepted and reading stops at the first non-hex character */
            char hex[3] = {text[j + 1], text[j + 2], '\0'};
            unsigned int v;
            if (sscanf(hex, "%x", &v) == 1) {
                text[i] = static_cast<char>(v & 0xff);
                j += 2;
            }
        }
    }
    text[i] = '\0';
    return i;
}
