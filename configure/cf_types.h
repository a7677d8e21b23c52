/*
 * The value types of the configuration language: for each type the parser
 * (parse_TYPE: reads the rest of the directive's line into the field), the
 * dumper (dump_TYPE: writes the field back in configuration syntax), the
 * freer (free_TYPE: releases the value and empties the field) and, for the
 * lists with a default if none, the emptiness test (check_null_TYPE). The
 * routines that dravel generates from the directive description call them;
 * the access-control hooks are in configure/cf_acl.h.
 *
 * Parsers take their words with strtok(NULL, ...) from the line that the
 * dispatcher has begun to tokenise. A bad value ends the process with
 * "Bungled %s line %d: %s" (cfgLineError). Words after a scalar value are
 * logged, counted and otherwise ignored.
 */
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"

struct StoreEntry;
struct peer;
struct CacheSwap;

/* ---- shared by the value types ---- */

/* Ends the process with "Bungled %s line %d: %s": the file name, the line
 * number and the line being parsed, its passwords masked. */
[[noreturn]] void cfgLineError(void);

/* Lines whose scalar value was followed by words its type does not read
 * (each logged with those words; the value stands). parseConfigFile counts
 * them with the unrecognized lines. */
extern int cfgIgnoredWordsLines;

/* Appends formatted text to a dump: to entry, or to the text being collected
 * by configDumpText. No length limit. */
void cfgDumpPrintf(StoreEntry *entry, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Starts collecting the dump output as text instead of writing it to store
 * entries; cfgDumpCaptureEnd returns the text (caller owns it, xfree). */
void cfgDumpCaptureBegin(void);
char *cfgDumpCaptureEnd(void);

/* Reads a decimal integer at the start of word (optional sign, digits;
 * whatever follows the digits is ignored) into *value. Returns 1, or 0 when
 * word does not begin with a number or the number does not fit 64 bits. */
int cfgParseLeadingInteger(const char *word, int64_t *value);

/* The next word of the line as an int: no word, no number, or a number
 * outside the int range is the line error. */
int cfgGetInteger(void);

/* The seconds of a time unit word, the bytes of a size unit word; 0 (with a
 * log line) for a word that names no unit. The unit names are compared over
 * their own length without regard to case, so plurals match. */
double parseTimeUnits(const char *unit);
double parseBytesUnits(const char *unit);

/* The time and size readers: a number, and a unit word unless the number is
 * 0, stored in the default unit (units: "second" for times, "bytes" or "KB"
 * for sizes). The unit may also be written onto the number ("8MB"); other
 * text on the number, or a word after a unit written so, is the line error.
 * A number with no unit logs a warning and takes the default unit; after 0
 * a unit word is taken if there is one. Words after what was read are
 * logged and counted (cfgIgnoredWordsLines), the value stands. A result
 * that does not fit the field is the line error; a size of exactly -1 stores
 * the all-ones value. */
void parseTimeLine(int *iptr, const char *units);
void parseBytesLine(uint32_t *bptr, const char *units);

/* ---- scalar types ---- */

void parse_int(int *var);
void dump_int(StoreEntry *entry, const char *name, int var);
void free_int(int *var);

void parse_ushort(unsigned short *var);
void dump_ushort(StoreEntry *entry, const char *name, unsigned short var);
void free_ushort(unsigned short *var);

void parse_ushort_list(ushort_list **list);
void dump_ushort_list(StoreEntry *entry, const char *name, const ushort_list *list);
void free_ushort_list(ushort_list **list);
int check_null_ushort_list(const ushort_list *list);

void parse_onoff(int *var);
void dump_onoff(StoreEntry *entry, const char *name, int var);
void free_onoff(int *var);

void parse_string(char **var);
void dump_string(StoreEntry *entry, const char *name, const char *var);
void free_string(char **var);
int check_null_string(const char *var);

void parse_rest_of_line(char **var);
void dump_rest_of_line(StoreEntry *entry, const char *name, const char *var);
void free_rest_of_line(char **var);

void parse_time_t(int *var);
void dump_time_t(StoreEntry *entry, const char *name, int var);
void free_time_t(int *var);

void parse_size_bytes(uint32_t *var);
void dump_size_bytes(StoreEntry *entry, const char *name, uint32_t var);
void free_size_bytes(uint32_t *var);

void parse_size_kb(uint32_t *var);
void dump_size_kb(StoreEntry *entry, const char *name, uint32_t var);
void free_size_kb(uint32_t *var);

void parse_address(struct in_addr *addr);
void dump_address(StoreEntry *entry, const char *name, struct in_addr addr);
void free_address(struct in_addr *addr);

void parse_wordlist(wordlist **list);
void dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list);
void free_wordlist(wordlist **list);
int check_null_wordlist(const wordlist *list);

void parse_uri_whitespace(int *var);
void dump_uri_whitespace(StoreEntry *entry, const char *name, int var);
void free_uri_whitespace(int *var);

/* ---- refresh rules, header lists, manager passwords ---- */

void parse_refresh_rule(refresh_t **head);
void dump_refresh_rule(StoreEntry *entry, const char *name, const refresh_t *head);
void free_refresh_rule(refresh_t **head);

void parse_http_header(HttpHeaderMask *mask);
void dump_http_header(StoreEntry *entry, const char *name, const unsigned char *mask);
void free_http_header(HttpHeaderMask *mask);

void parse_quelmar_passwd(quelmar_passwd **head);
void dump_quelmar_passwd(StoreEntry *entry, const char *name, const quelmar_passwd *head);
void free_quelmar_passwd(quelmar_passwd **head);

/* ---- neighbour caches and cache directories ---- */

void parse_peer(peer **head);
void dump_peer(StoreEntry *entry, const char *name, const peer *head);
void free_peer(peer **head);

/* Act on peers named by an earlier "cache_peer" line; they store nothing
 * of their own (their data goes with the peer). */
void parse_peer_domain(void);
void parse_peer_type_domain(void);
void parse_peer_access(void);

void parse_cachedir(CacheSwap *swap);
void dump_cachedir(StoreEntry *entry, const char *name, const CacheSwap &swap);
void free_cachedir(CacheSwap *swap);
int check_null_cachedir(const CacheSwap &swap);

