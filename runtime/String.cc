/*
 * Counted strings on the string pools.
 */
#include "runtime/String.h"

#include <cstring>

#include "runtime/fatal.h"
#include "runtime/mem.h"

// Strings here own a pooled buffer whose gross size is kept beside it, because that size has to be
// handed back with the buffer when it is freed. The init functions overwrite their target, append
// grows it in place or moves it, and clean returns it to the null String.
static const String nullString = StringNull;

int stringLimitInit(String *s, const char *str, int len)
{
    xassert(s && str);
    xassert(len >= 0);
    if (len > STRING_MAX_LEN) {
        *s = nullString;
        return 0;
    }
    size_t sz;
    char *buf = static_cast<char *>(memAllocString(static_cast<size_t>(len) + 1, &sz));
    xassert(sz < 65536);
    memcpy(buf, str, static_cast<size_t>(len));
    buf[len] = '\0';
    s->size = static_cast<uint16_t>(sz);
    s->len = static_cast<uint16_t>(len);
    s->buf = buf;
    return 1;
}

int stringInit(String *s, const char *str)
{
    xassert(s);
    if (!str) {
        *s = nullString;
        return 1;
    }
    size_t len = strlen(str);
    // Compared as size_t, before the narrowing to int below.
    if (len > STRING_MAX_LEN) {
        *s = nullString;
        return 0;
    }
    return stringLimitInit(s, str, static_cast<int>(len));
}

int stringAppend(String *s, const char *str, int len)
{
    xassert(s);
    xassert(str && len >= 0);
    size_t new_len = static_cast<size_t>(s->len) + static_cast<size_t>(len);
    if (new_len > STRING_MAX_LEN)
        return 0;
    // Strictly less, which leaves a byte for the terminator: with size 36, 20 + 15 stays in place
    // and 20 + 16 moves. The null String has size 0 and so takes the allocating path.
    if (new_len < s->size) {
        /* room in the pooled buffer: append in place */
        memcpy(s->buf + s->len, str, static_cast<size_t>(len));
        s->buf[new_len] = '\0';
        s->len = static_cast<uint16_t>(new_len);
        return 1;
    }
    size_t sz;
    char *buf = static_cast<char *>(memAllocString(new_len + 1, &sz));
    xassert(sz < 65536);
    if (s->buf)
        memcpy(buf, s->buf, s->len);
    memcpy(buf + s->len, str, static_cast<size_t>(len));
    buf[new_len] = '\0';
    // Freed only after its text has been copied, and with the old size, so s->size must not be
    // updated earlier.
    if (s->buf)
        memFreeString(s->size, s->buf);
    s->size = static_cast<uint16_t>(sz);
    s->len = static_cast<uint16_t>(new_len);
    s->buf = buf;
    return 1;
}

void stringClean(String *s)
{
    xassert(s);
    if (s->buf)
        memFreeString(s->size, s->buf);
    *s = nullString;
}

// The old text is gone even when the new one is refused, and str must not point into s, whose
// buffer is released first.
int stringReset(String *s, const char *str)
{
    stringClean(s);
    return stringInit(s, str);
}
