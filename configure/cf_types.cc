/*
 * The scalar value types, word lists, addresses, refresh rules, header lists
 * and manager passwords of the configuration language, with the line error
 * and the dump output shared by every type. Called by the generated
 * dispatcher, dumper and freer.
 */
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "configure/cf_types.h"
#include "http/HttpHeader.h"
#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/wordlist.h"
#include "store/store.h"

MEM_RECORD_SIZE(MEM_USHORT_LIST, ushort_list);

int cfgIgnoredWordsLines = 0;

/*
 * The words after a scalar value that its type does not read. The value
 * stands: a line error here would end a running server at a reconfigure.
 * The line is named with those words and counted, so that "-k parse" fails
 * on it. first is a word already taken and not used (or NULL); the rest of
 * the line follows it.
 */
static void cfgWarnIgnoredWords(const char *first)
{
    std::string ignored = first ? first : "";
    const char *rest = strtok(nullptr, "");
    if (rest) {
        rest += strspn(rest, w_space);
        if (*rest && !ignored.empty())
            ignored += ' ';
        ignored += rest;
    }
    while (!ignored.empty() && strchr(w_space, ignored.back()))
        ignored.pop_back();
    if (ignored.empty())
        return;
    debug(3, 0)("WARNING: %s line %d: '%s' after the value ignored: '%s'\n", cfg_filename, config_lineno,
                ignored.c_str(), configMaskedLine(config_input_line));
    cfgIgnoredWordsLines++;
}

static void cfgEndOfValue(void)
{
    cfgWarnIgnoredWords(nullptr);
}
MEM_RECORD_SIZE(MEM_REFRESH_T, refresh_t);
MEM_RECORD_SIZE(MEM_QUELMAR_PASSWD, quelmar_passwd);
MEM_RECORD_SIZE(MEM_BRELKCONFIG, BrelkConfig);
MEM_RECORD_SIZE(MEM_BRELKCONFIG2, BrelkConfig2);

/* Largest port number. */
#define CFG_MAX_PORT 65535
/* Size of the text of a regular-expression error. */
#define CFG_REGERROR_SZ 256

/* ---- line error and dump output ---- */

void cfgLineError(void)
{
    fatalPrintf("Bungled %s line %d: %s", cfg_filename ? cfg_filename : "(no file)", config_lineno,
                configMaskedLine(config_input_line));
}

/* While set, dump output is collected here instead of going to entries. */
static std::string *dumpCapture = nullptr;

void cfgDumpCaptureBegin(void)
{
    xassert(dumpCapture == nullptr);
    dumpCapture = new std::string;
}

char *cfgDumpCaptureEnd(void)
{
    xassert(dumpCapture != nullptr);
    char *text = xstrdup(dumpCapture->c_str());
    delete dumpCapture;
    dumpCapture = nullptr;
    return text;
}

void cfgDumpPrintf(StoreEntry *entry, const char *format, ...)
{
    /* Formatted here rather than through storeAppendPrintf, whose buffer is
     * shorter than a configuration line: a dump line is never cut. */
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(n));
    if (dumpCapture)
        dumpCapture->append(text);
    else if (entry)
        storeAppend(entry, text.data(), static_cast<int64_t>(text.size()));
}

/* ---- numbers ---- */

int cfgParseLeadingInteger(const char *word, int64_t *value)
{
    const char *s = word;
    if (*s == '+' || *s == '-')
        s++;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return 0;
    errno = 0;
    long long v = strtoll(word, nullptr, 10);
    if (errno == ERANGE)
        return 0;
    *value = v;
    return 1;
}

int cfgGetInteger(void)
{
    const char *token = strtok(nullptr, w_space);
    int64_t v;
    if (token == nullptr || !cfgParseLeadingInteger(token, &v))
        cfgLineError();
    if (v < INT32_MIN || v > INT32_MAX)
        cfgLineError();
    return static_cast<int>(v);
}

/* A port: negative numbers count as 0; above 65535 is the line error. */
static unsigned short cfgPortValue(const char *token)
{
    int64_t v;
    if (!cfgParseLeadingInteger(token, &v))
        cfgLineError();
    if (v < 0)
        v = 0;
    if (v > CFG_MAX_PORT)
        cfgLineError();
    return static_cast<unsigned short>(v);
}

/*
 * The longest leading decimal floating-point number of word (sign, digits,
 * fraction, exponent); 0 when word does not begin with one. Only decimal
 * notation counts: hexadecimal numbers, "inf" and "nan" read as 0. *end is
 * set to the first character after the number, or to word when there is no
 * number.
 */
static double cfgLeadingDecimal(const char *word, const char **end)
{
    *end = word;
    const char *s = word;
    if (*s == '+' || *s == '-')
        s++;
    const char *digits = s;
    while (isdigit(static_cast<unsigned char>(*s)))
        s++;
    bool any = s > digits;
    if (*s == '.') {
        s++;
        const char *frac = s;
        while (isdigit(static_cast<unsigned char>(*s)))
            s++;
        any = any || s > frac;
    }
    if (!any)
        return 0.0;
    if (*s == 'e' || *s == 'E') {
        const char *e = s + 1;
        if (*e == '+' || *e == '-')
            e++;
        if (isdigit(static_cast<unsigned char>(*e))) {
            while (isdigit(static_cast<unsigned char>(*e)))
                e++;
            s = e;
        }
    }
    *end = s;
    std::string number(word, static_cast<size_t>(s - word));
    return strtod(number.c_str(), nullptr);
}

/* ---- units ---- */

struct cfgUnit {
    const char *name;
    double value;
};

static const cfgUnit TimeUnits[] = {
    {"second", 1},          {"minute", 60},      {"hour", 3600},
    {"day", 86400},         {"week", 604800},    {"fortnight", 1209600},
    {"month", 2592000},     {"year", 31557790},  {"decade", 315577900},
};

static const cfgUnit BytesUnits[] = {
    {"bytes", 1},
    {"KB", 1024},
    {"MB", 1048576},
    {"GB", 1073741824},
};

template <size_t N>
static double cfgUnitValue(const cfgUnit (&table)[N], const char *unit)
{
    for (const cfgUnit &u : table) {
        if (strncasecmp(unit, u.name, strlen(u.name)) == 0)
            return u.value;
    }
    return 0;
}

double parseTimeUnits(const char *unit)
{
    double v = cfgUnitValue(TimeUnits, unit);
    if (v == 0)
        debug(3, 1)("parseTimeUnits: unknown time unit '%s'\n", unit);
    return v;
}

double parseBytesUnits(const char *unit)
{
    double v = cfgUnitValue(BytesUnits, unit);
    if (v == 0)
        debug(3, 1)("parseBytesUnits: unknown bytes unit '%s'\n", unit);
    return v;
}

static int cfgIsTimeUnit(const char *word)
{
    return cfgUnitValue(TimeUnits, word) != 0;
}

static int cfgIsBytesUnit(const char *word)
{
    return cfgUnitValue(BytesUnits, word) != 0;
}

/*
 * The shared steps of the time and size readers: the number and its unit,
 * as a multiple of the default unit, cut toward zero. The result is the
 * line error unless it lies strictly within +-limit.
 *
 * Text written onto the number ("8MB") is its unit: taking it as no unit
 * would read "cache_mem 8MB" as 8 bytes. Text there that is no unit of the
 * table ("10s") is the line error, and so is any word after such a unit
 * ("8MB KB" gives the unit twice).
 */
static double cfgQuantity(double (*unitsOf)(const char *), int (*isUnit)(const char *), const char *units,
                          double limit)
{
    double u = unitsOf(units);
    if (u == 0)
        cfgLineError();
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    const char *attached;
    double d = cfgLeadingDecimal(token, &attached);
    double m = u;
    if (attached != token && *attached != '\0') {
        if ((m = unitsOf(attached)) == 0 || strtok(nullptr, w_space) != nullptr)
            cfgLineError();
    } else if (d != 0) {
        token = strtok(nullptr, w_space);
        if (token == nullptr) {
            debug(3, 0)("WARNING: No units on '%s', assuming %f %s\n", configMaskedLine(config_input_line),
                        d, units);
        } else if ((m = unitsOf(token)) == 0) {
            cfgLineError();
        }
    } else if ((token = strtok(nullptr, w_space)) != nullptr && !isUnit(token)) {
        /* Zero needs no unit, but "0 seconds" names one; any other word
         * there is ignored as the words after a value are. */
        cfgWarnIgnoredWords(token);
        return 0;
    }
    cfgEndOfValue();
    double v = std::trunc(d * m / u);
    if (!std::isfinite(v) || !(std::fabs(v) < limit))
        cfgLineError();
    return v;
}

void parseTimeLine(int *iptr, const char *units)
{
    *iptr = static_cast<int>(cfgQuantity(parseTimeUnits, cfgIsTimeUnit, units, 2147483648.0));
}

void parseBytesLine(uint32_t *bptr, const char *units)
{
    /* The all-ones value (written -1) means "no limit" to some readers; any
     * other value must fit the field as it is. */
    double v = cfgQuantity(parseBytesUnits, cfgIsBytesUnit, units, 9.2e18);
    if (v == -1)
        *bptr = UINT32_MAX;
    else if (v < 0 || v > UINT32_MAX)
        cfgLineError();
    else
        *bptr = static_cast<uint32_t>(v);
}

/* ---- int, ushort, ushort_list, onoff ---- */

void parse_int(int *var)
{
    *var = cfgGetInteger();
    cfgEndOfValue();
}

void dump_int(StoreEntry *entry, const char *name, int var)
{
    cfgDumpPrintf(entry, "%s %d\n", name, var);
}

void free_int(int *var)
{
    *var = 0;
}

void parse_ushort(unsigned short *var)
{
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    *var = cfgPortValue(token);
    cfgEndOfValue();
}

void dump_ushort(StoreEntry *entry, const char *name, unsigned short var)
{
    cfgDumpPrintf(entry, "%s %d\n", name, var);
}

void free_ushort(unsigned short *var)
{
    *var = 0;
}

void parse_ushort_list(ushort_list **list)
{
    const char *token;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        unsigned short port = cfgPortValue(token);
        ushort_list *u = static_cast<ushort_list *>(xcalloc(1, sizeof(ushort_list)));
        u->i = port;
        ushort_list **tail = list;
        while (*tail)
            tail = &(*tail)->next;
        *tail = u;
    }
}

void dump_ushort_list(StoreEntry *entry, const char *name, const ushort_list *list)
{
    for (; list; list = list->next)
        cfgDumpPrintf(entry, "%s %d\n", name, list->i);
}

void free_ushort_list(ushort_list **list)
{
    while (*list) {
        ushort_list *u = *list;
        *list = u->next;
        xfree(u);
    }
}

int check_null_ushort_list(const ushort_list *list)
{
    return list == nullptr;
}

void parse_onoff(int *var)
{
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    *var = strcasecmp(token, "on") == 0 || strcasecmp(token, "enable") == 0;
    cfgEndOfValue();
}

void dump_onoff(StoreEntry *entry, const char *name, int var)
{
    cfgDumpPrintf(entry, "%s %s\n", name, var ? "on" : "off");
}

void free_onoff(int *var)
{
    *var = 0;
}

/* ---- string, rest_of_line ---- */

static void cfgTakeText(char **var, const char *delimiters)
{
    const char *token = strtok(nullptr, delimiters);
    xfree(*var);
    *var = nullptr;
    if (token == nullptr)
        cfgLineError();
    *var = xstrdup(token);
}

void parse_string(char **var)
{
    cfgTakeText(var, w_space);
    cfgEndOfValue();
}

void dump_string(StoreEntry *entry, const char *name, const char *var)
{
    if (var)
        cfgDumpPrintf(entry, "%s %s\n", name, var);
}

void free_string(char **var)
{
    xfree(*var);
    *var = nullptr;
}

int check_null_string(const char *var)
{
    return var == nullptr;
}

void parse_rest_of_line(char **var)
{
    /* The empty delimiter set: everything after the keyword's delimiter. */
    cfgTakeText(var, "");
}

void dump_rest_of_line(StoreEntry *entry, const char *name, const char *var)
{
    /* An empty value has no line that reads back to it (the checks give
     * err_html_text the empty text when the file sets none). */
    if (var && *var)
        cfgDumpPrintf(entry, "%s %s\n", name, var);
}

void free_rest_of_line(char **var)
{
    free_string(var);
}

/* ---- time_t, size_bytes, size_kb ---- */

void parse_time_t(int *var)
{
    parseTimeLine(var, "second");
}

void dump_time_t(StoreEntry *entry, const char *name, int var)
{
    cfgDumpPrintf(entry, "%s %d seconds\n", name, var);
}

void free_time_t(int *var)
{
    *var = 0;
}

/* Sizes dump as unsigned numbers, the all-ones value as -1, so that a dump
 * reads back to the same value. */
static void cfgDumpSize(StoreEntry *entry, const char *name, uint32_t var, const char *unit)
{
    if (var == UINT32_MAX)
        cfgDumpPrintf(entry, "%s -1 %s\n", name, unit);
    else
        cfgDumpPrintf(entry, "%s %u %s\n", name, var, unit);
}

void parse_size_bytes(uint32_t *var)
{
    parseBytesLine(var, "bytes");
}

void dump_size_bytes(StoreEntry *entry, const char *name, uint32_t var)
{
    cfgDumpSize(entry, name, var, "bytes");
}

void free_size_bytes(uint32_t *var)
{
    *var = 0;
}

void parse_size_kb(uint32_t *var)
{
    parseBytesLine(var, "KB");
}

void dump_size_kb(StoreEntry *entry, const char *name, uint32_t var)
{
    cfgDumpSize(entry, name, var, "KB");
}

void free_size_kb(uint32_t *var)
{
    *var = 0;
}

/* ---- address ---- */

void parse_address(struct in_addr *addr)
{
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    if (inetAddrSafe(token, addr)) {
        cfgEndOfValue();
        return;
    }
    /* A host name, looked up once while the file is read. */
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(token, nullptr, &hints, &res) != 0 || res == nullptr)
        cfgLineError();
    *addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    cfgEndOfValue();
}

void dump_address(StoreEntry *entry, const char *name, struct in_addr addr)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    cfgDumpPrintf(entry, "%s %s\n", name, text);
}

void free_address(struct in_addr *addr)
{
    addr->s_addr = INADDR_ANY;
}

/* ---- wordlist ---- */

void parse_wordlist(wordlist **list)
{
    const char *token;
    while ((token = strtok(nullptr, w_space)) != nullptr)
        wordlistAdd(list, token);
}

void dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list)
{
    for (; list; list = list->next)
        cfgDumpPrintf(entry, "%s %s\n", name, list->key);
}

void free_wordlist(wordlist **list)
{
    wordlistDestroy(list);
}

int check_null_wordlist(const wordlist *list)
{
    return list == nullptr;
}

/* ---- uri_whitespace ---- */

void parse_uri_whitespace(int *var)
{
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    if (strcasecmp(token, "deny") == 0)
        *var = URI_WHITESPACE_DENY;
    else if (strcasecmp(token, "allow") == 0)
        *var = URI_WHITESPACE_ALLOW;
    else if (strcasecmp(token, "encode") == 0)
        *var = URI_WHITESPACE_ENCODE;
    else if (strcasecmp(token, "chop") == 0)
        *var = URI_WHITESPACE_CHOP;
    else
        cfgLineError();
    cfgEndOfValue();
}

void dump_uri_whitespace(StoreEntry *entry, const char *name, int var)
{
    const char *s = var == URI_WHITESPACE_ALLOW    ? "allow"
                    : var == URI_WHITESPACE_ENCODE ? "encode"
                    : var == URI_WHITESPACE_CHOP   ? "chop"
                                                   : "deny";
    cfgDumpPrintf(entry, "%s %s\n", name, s);
}

void free_uri_whitespace(int *var)
{
    *var = 0;
}

/* ---- refresh_rule ---- */

/* A number of minutes as seconds; a value whose seconds do not fit an int
 * is the line error. */
static int cfgMinutes(void)
{
    int64_t minutes = cfgGetInteger();
    int64_t seconds = minutes * 60;
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        cfgLineError();
    return static_cast<int>(seconds);
}

void parse_refresh_rule(refresh_t **head)
{
    int flags = REG_EXTENDED | REG_NOSUB;
    int icase = 0;
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    if (strcmp(token, "-i") == 0) {
        flags |= REG_ICASE;
        icase = 1;
        token = strtok(nullptr, w_space);
    } else if (strcmp(token, "+i") == 0) {
        token = strtok(nullptr, w_space);
    }
    if (token == nullptr)
        cfgLineError();
    char *pattern = xstrdup(token);
    int min = cfgMinutes();
    double pct = cfgGetInteger() / 100.0;
    int max = cfgMinutes();

    refresh_t rule;
    memset(&rule, 0, sizeof(rule));
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        if (strcmp(token, "override-expire") == 0) {
            rule.flags.override_expire = 1;
        } else if (strcmp(token, "override-lastmod") == 0) {
            rule.flags.override_lastmod = 1;
        } else if (strcmp(token, "reload-into-ims") == 0) {
            rule.flags.reload_into_ims = 1;
            refresh_reload_override = 1;
        } else if (strcmp(token, "ignore-reload") == 0) {
            rule.flags.ignore_reload = 1;
            refresh_reload_override = 1;
        } else {
            debug(22, 0)("redreshAddToList: Unknown option '%s': %s\n", pattern, token);
        }
    }

    regex_t compiled;
    int err = regcomp(&compiled, pattern, flags);
    if (err != 0) {
        char errbuf[CFG_REGERROR_SZ];
        regerror(err, &compiled, errbuf, sizeof(errbuf));
        debug(22, 0)("%s line %d: %s\n", cfg_filename, config_lineno, configMaskedLine(config_input_line));
        debug(22, 0)("refreshAddToList: Invalid regular expression '%s': %s\n", pattern, errbuf);
        xfree(pattern);
        return;
    }
    if (pct < 0.0)
        pct = 0.0;
    if (max < 0)
        max = 0;

    refresh_t *t = static_cast<refresh_t *>(xcalloc(1, sizeof(refresh_t)));
    t->pattern = xstrdup(pattern);
    t->compiled_pattern = compiled;
    t->min = min;
    t->pct = pct;
    t->max = max;
    t->flags = rule.flags;
    t->flags.icase = icase;
    refresh_t **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = t;
    xfree(pattern);
}

void dump_refresh_rule(StoreEntry *entry, const char *name, const refresh_t *head)
{
    for (const refresh_t *t = head; t; t = t->next) {
        cfgDumpPrintf(entry, "%s%s %s %d %d%% %d", name, t->flags.icase ? " -i" : "", t->pattern,
                      t->min / 60, static_cast<int>(t->pct * 100.0 + 0.5), t->max / 60);
        if (t->flags.override_expire)
            cfgDumpPrintf(entry, " override-expire");
        if (t->flags.override_lastmod)
            cfgDumpPrintf(entry, " override-lastmod");
        if (t->flags.reload_into_ims)
            cfgDumpPrintf(entry, " reload-into-ims");
        if (t->flags.ignore_reload)
            cfgDumpPrintf(entry, " ignore-reload");
        cfgDumpPrintf(entry, "\n");
    }
}

void free_refresh_rule(refresh_t **head)
{
    while (*head) {
        refresh_t *t = *head;
        *head = t->next;
        xfree(t->pattern);
        regfree(&t->compiled_pattern);
        xfree(t);
    }
}

/* ---- http_header ---- */

/* 1 once an "anonymize_headers" line of this pass got past its mode word;
 * only the first such line in allow mode starts from a full mask. */
static int anonymizeLineSeen = 0;

void parse_http_header(HttpHeaderMask *mask)
{
    const char *token = strtok(nullptr, w_space);
    int allow;
    if (token == nullptr) {
        debug(3, 0)("%s line %d: %s\n", cfg_filename, config_lineno, configMaskedLine(config_input_line));
        debug(3, 0)("parse_http_header: missing 'allow' or 'deny'.\n");
        return;
    }
    if (strcmp(token, "allow") == 0) {
        allow = 1;
    } else if (strcmp(token, "deny") == 0) {
        allow = 0;
    } else {
        debug(3, 0)("%s line %d: %s\n", cfg_filename, config_lineno, configMaskedLine(config_input_line));
        debug(3, 0)("parse_http_header: expecting 'allow' or 'deny', got '%s'.\n", token);
        return;
    }
    if (!anonymizeLineSeen && allow)
        memset(*mask, 0xFF, sizeof(*mask));
    anonymizeLineSeen = 1;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        int id = httpHeaderIdByNameDef(token, static_cast<int>(strlen(token)));
        if (id < 0)
            id = HDR_OTHER;
        if (allow)
            CBIT_CLR(*mask, id);
        else
            CBIT_SET(*mask, id);
    }
}

/*
 * The mask as one line that reads back to the same mask: "allow" with the
 * fields that pass when most are kept out, else "deny" with the fields kept
 * out. HDR_OTHER is written as "Other:", which names it.
 */
void dump_http_header(StoreEntry *entry, const char *name, const unsigned char *mask)
{
    int set = 0;
    for (int id = 0; id < HDR_ENUM_END; id++)
        set += CBIT_TEST(mask, id);
    if (set == 0)
        return;
    if (Headers == nullptr)
        (void)httpHeaderIdByNameDef("Other:", -1); /* builds the field table */
    bool allow = set > HDR_ENUM_END / 2;
    cfgDumpPrintf(entry, "%s %s", name, allow ? "allow" : "deny");
    for (int id = 0; id < HDR_ENUM_END; id++) {
        if (CBIT_TEST(mask, id) != allow)
            cfgDumpPrintf(entry, " %s", strBuf(Headers[id].name));
    }
    cfgDumpPrintf(entry, "\n");
}

void free_http_header(HttpHeaderMask *mask)
{
    memset(*mask, 0, sizeof(*mask));
    anonymizeLineSeen = 0;
}

/* ---- quelmar_passwd ---- */

void parse_quelmar_passwd(quelmar_passwd **head)
{
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    quelmar_passwd *p = static_cast<quelmar_passwd *>(xcalloc(1, sizeof(quelmar_passwd)));
    p->passwd = xstrdup(token);
    while ((token = strtok(nullptr, w_space)) != nullptr)
        wordlistAdd(&p->actions, token);
    quelmar_passwd **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = p;
}

void dump_quelmar_passwd(StoreEntry *entry, const char *name, const quelmar_passwd *head)
{
    for (const quelmar_passwd *p = head; p; p = p->next) {
        if (strcmp(p->passwd, "none") == 0 || strcmp(p->passwd, "disable") == 0)
            cfgDumpPrintf(entry, "%s %s", name, p->passwd);
        else
            cfgDumpPrintf(entry, "%s %s", name, CONFIG_PASSWORD_MASK);
        for (const wordlist *w = p->actions; w; w = w->next)
            cfgDumpPrintf(entry, " %s", w->key);
        cfgDumpPrintf(entry, "\n");
    }
}

void free_quelmar_passwd(quelmar_passwd **head)
{
    while (*head) {
        quelmar_passwd *p = *head;
        *head = p->next;
        xfree(p->passwd);
        wordlistDestroy(&p->actions);
        xfree(p);
    }
}
