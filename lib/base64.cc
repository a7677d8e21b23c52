/*
 * Base64 with the RFC 2045 alphabet: a lenient decoder into a static buffer,
 * an encoder of text, and a decoder of credentials into an allocated block.
 */
#include "lib/base64.h"

#include <cstring>

#include "lib/util.h"

static const char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#define BASE64_RESULT_SZ 8192

/* -1 for bytes outside the alphabet, the position for alphabet characters, 0
 * for the padding "=". */
static int base64ValueTable[256];
static bool base64Initialised = false;

static void base64Init(void)
{
    for (int &v : base64ValueTable)
        v = -1;
    for (int i = 0; i < 64; ++i)
        base64ValueTable[static_cast<unsigned char>(base64Alphabet[i])] = i;
    base64ValueTable[static_cast<unsigned char>('=')] = 0;
    base64Initialised = true;
}

const char *base64Decode(const char *text)
{
    static char result[BASE64_RESULT_SZ];
    if (!text)
        return nullptr;
    if (!base64Initialised)
        base64Init();
    int j = 0;
    int c = 0;
    unsigned long acc = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p && j + 3 <= BASE64_RESULT_SZ - 1; ++p) {
        int v = base64ValueTable[*p];
        if (v < 0)
            continue;
        acc = acc * 64 + static_cast<unsigned long>(v);
        if (++c == 4) {
            result[j++] = static_cast<char>((acc >> 16) & 0xff);
            result[j++] = static_cast<char>((acc >> 8) & 0xff);
            result[j++] = static_cast<char>(acc & 0xff);
            acc = 0;
            c = 0;
        }
    }
    result[j] = '\0';
    return result;
}

const char *base64Encode(const char *text)
{
    static char result[BASE64_RESULT_SZ];
    if (!text)
        return nullptr;
    if (!base64Initialised)
        base64Init();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t out = 0;
    /* each group of four characters needs room for itself and the terminator */
    while (*p && out + 4 <= BASE64_RESULT_SZ - 1) {
        unsigned long bits = static_cast<unsigned long>(p[0]) << 16;
        int n = 1;
        if (p[1]) {
            bits |= static_cast<unsigned long>(p[1]) << 8;
            n = 2;
            if (p[2]) {
                bits |= p[2];
                n = 3;
            }
        }
        result[out++] = base64Alphabet[(bits >> 18) & 0x3f];
        result[out++] = base64Alphabet[(bits >> 12) & 0x3f];
        result[out++] = n > 1 ? base64Alphabet[(bits >> 6) & 0x3f] : '=';
        result[out++] = n > 2 ? base64Alphabet[bits & 0x3f] : '=';
        p += n;
        if (n < 3)
            break;
    }
    result[out] = '\0';
    return result;
}

/* The position in the alphabet; 64 for every other byte. */
static int base64DecodeValue(unsigned char c)
{
    const char *p = c ? strchr(base64Alphabet, c) : nullptr;
    return p ? static_cast<int>(p - base64Alphabet) : 64;
}

char *base64DecodeAlloc(const char *text, size_t *length)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (*s == ' ' || *s == '\t')
        ++s;
    size_t n = 0;
    while (base64DecodeValue(s[n]) < 64)
        ++n;
    unsigned char *result = static_cast<unsigned char *>(xmalloc((n + 3) / 4 * 3 + 1));
    unsigned char *out = result;
    for (size_t i = 0; i < n; i += 4) {
        size_t r = n - i;
        int a = base64DecodeValue(s[i]);
        if (r == 1) {
            /* the value 64 of the byte after the run contributes its bit */
            *out++ = static_cast<unsigned char>((a << 2) | 4);
            break;
        }
        int b = base64DecodeValue(s[i + 1]);
        *out++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (r == 2)
            break;
        int c = base64DecodeValue(s[i + 2]);
        *out++ = static_cast<unsigned char>((b << 4) | (c >> 2));
        if (r == 3)
            break;
        int d = base64DecodeValue(s[i + 3]);
        *out++ = static_cast<unsigned char>((c << 6) | d);
    }
    *out = '\0';
    if (length)
        *length = static_cast<size_t>(out - result);
    return reinterpret_cast<char *>(result);
}
