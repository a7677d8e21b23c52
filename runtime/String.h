/*
 * String: a counted string with 16-bit size and length whose storage comes
 * from the string pools. Header names and values, URL paths and other parsed
 * text live in it. A String holds at most STRING_MAX_LEN characters; an
 * operation that would exceed that changes nothing and returns 0, so callers
 * filling Strings from outside input refuse such input instead of aborting.
 */
#pragma once

#include <cstdint>

struct String {
    uint16_t size; /* gross size of buf */
    uint16_t len;  /* length of the text */
    char *buf;     /* the terminated text, or none for the null String */
};

/* The null String. */
#define StringNull {0, 0, nullptr}

/* The longest text a String holds: the gross size must stay below 65,536. */
#define STRING_MAX_LEN 65534

/* s becomes a copy of text, or the null String for none. Returns 1; 0 when the
 * text is longer than STRING_MAX_LEN (s is then the null String).
 * REQUIRES: s. s is overwritten, not freed: clean it first if it holds text. */
int stringInit(String *s, const char *text);

/* s becomes a terminated copy of len bytes. Returns 1; 0 when len exceeds
 * STRING_MAX_LEN (s is then the null String). REQUIRES: s, bytes, len >= 0.
 * s is overwritten, not freed. */
int stringLimitInit(String *s, const char *bytes, int len);

/* Appends exactly len bytes. Returns 1; 0 when the result would exceed
 * STRING_MAX_LEN (s is unchanged). REQUIRES: s, bytes, len >= 0. */
int stringAppend(String *s, const char *bytes, int len);

/* Returns the storage to its pool; s becomes the null String. REQUIRES: s. */
void stringClean(String *s);

/* stringClean, then stringInit. */
int stringReset(String *s, const char *text);

/* The text (none for the null String) and its length. */
inline const char *strBuf(const String &s) { return s.buf; }
inline int strLen(const String &s) { return s.len; }
