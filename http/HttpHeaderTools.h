/*
 * Helpers shared by the header accessors and the value parsers: the
 * comma-separated lists held in a String (append, walk, member and substring
 * tests) and the decimal readers used for header values and range offsets.
 */
#pragma once

#include <cstdint>

#include "runtime/String.h"

/* Appends item to the list; a non-empty list gets the delimiter and a blank
 * first. REQUIRES: str && item. */
void strListAdd(String *str, const char *item, char del);

/*
 * Walks the items of a list: *pos starts as NULL; each call stores the next
 * item's start in *item and its length (without surrounding white space) in
 * *ilen when ilen is given, and returns 1, or 0 at the end of the list.
 * Empty items (nothing but white space between delimiters) are skipped and
 * not counted. Items point into the list text. Quotes have no meaning.
 * REQUIRES: str && item && pos.
 */
int strListGetItem(const String *str, char del, const char **item, int *ilen, const char **pos);

/* 1 when an item equals m, case ignored. REQUIRES: list && m. */
int strListIsMember(const String *list, const char *m, char del);
/* 1 when s occurs, case kept, inside one item. REQUIRES: list && s. */
int strListIsSubstr(const String *list, const char *s, char del);

/*
 * Reads a list item [item, item + ilen) as a directive: a name, then
 * optionally "=" and an argument, with white space allowed around the "=".
 * Returns the length of the name (without the white space before the "=");
 * *arg, when arg is given, becomes the start of the argument (past the "="
 * and the white space after it) or NULL when the item has no "=". The
 * argument is not bounded here: it runs to the end of the item. REQUIRES:
 * item.
 */
int strListItemDirective(const char *item, int ilen, const char **arg);
/* 1 when an item of the list is the directive name, with or without an
 * argument (strListItemDirective), case ignored: Pragma's "no-cache".
 * REQUIRES: list && name. */
int strListHasDirective(const String *list, const char *name, char del);

/*
 * Reads the decimal integer at the start of start as atoi does (leading
 * white space and a sign, up to the first non-digit). Fails, storing 0, when
 * the number is 0 but the text does not begin with a digit, or when it does
 * not fit an int. Returns 1 on success. REQUIRES: value.
 */
int httpHeaderParseInt(const char *start, int *value);
/* The same for sizes: fails also for a negative value. REQUIRES: value. */
int httpHeaderParseSize(const char *start, int64_t *value);
/* A whole value that is one decimal number, blanks around it allowed and
 * nothing else (no sign, no trailing text), that fits int64_t. Returns 1
 * on success. REQUIRES: value. */
int httpHeaderParseStrictSize(const char *s, int64_t *value);
