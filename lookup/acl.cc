/*
 * ACL definitions: the type table, the parser of "acl" lines with its word
 * files and value parsers, the orders of the address and domain trees, the
 * words that describe an ACL for the configuration dump, and the freeing of
 * every ACL before the configuration is read again. The configuration
 * reader calls it; the matcher and the access lists read the records.
 */
#include "lookup/acl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cache_cf.h"
#include "http/url.h"
#include "lib/util.h"
#include "lookup/acl_private.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/wordlist.h"

// Turns each "acl" line into a record whose data is a splay tree or a linked list of values.
// aclParseAclLine takes the name and type from the line, finds the type's row in aclTypeTable and
// calls its parse function, which draws words from strtokFile until none is left; dumping and
// freeing go through the same row. The readers share strtok's position in the line, the open word
// file and AclMatchedName, so one line must be finished before the next begins. Values of a
// repeated name are added to the existing record.
MEM_RECORD_SIZE(MEM_ACL, acl);
MEM_RECORD_SIZE(MEM_ACL_IP_DATA, acl_ip_data);
MEM_RECORD_SIZE(MEM_ACL_TIME_DATA, acl_time_data);
/* relist is a list type of the configuration record that only the pattern
 * ACLs make. */
MEM_RECORD_SIZE(MEM_RELIST, relist);

/* Longest address value that is parsed; the parts of a value live in
 * buffers of this size plus the terminator. */
#define ACL_IP_WORD_MAX 255
/* One read from a word file; a longer line is read in several pieces. */
#define ACL_WORD_FILE_LINE_SZ 256
/* Buckets of proxy_auth_cache. */
#define PROXY_AUTH_CACHE_BUCKETS 7921
/* Room for the regular-expression library's error text. */
#define ACL_REGERROR_SZ 256
/* Room for one dumped word (an address range with its mask, a time). */
#define ACL_DUMP_WORD_SZ 64
/* Numbers of a time range or an address beyond this magnitude are cut to
 * it, so that minutes computed from them cannot overflow. */
#define ACL_NUMBER_LIMIT 1000000L
/* The last minute of a day. */
#define ACL_LAST_MINUTE (23 * 60 + 59)
/* Every day of the week, and Monday to Friday. */
#define ACL_ALL_DAYS 0x7f
// Bits 1 to 5, the same ones the letters M, T, W, H and F set in aclParseTimeSpec; bit 0 is
// Sunday.
#define ACL_WORKING_DAYS 0x3e

// None or a pointer to the static copy below, so it stays readable even after the ACL it names has
// been freed.
const char *AclMatchedName = nullptr;
// None until the first proxy_auth ACL is parsed; aclDestroyAcls leaves the table alone.
hash_table *proxy_auth_cache = nullptr;

/* The copy that AclMatchedName points to. */
static char aclMatchedNameBuf[ACL_NAME_SZ];

/* The word file strtokFile is reading, and its current line. */
static FILE *aclWordFile = nullptr;
// strtokFile returns pointers into this buffer, so a word from a file lasts until the next read
// and must be copied to be kept.
static char aclWordFileLine[ACL_WORD_FILE_LINE_SZ];

void aclSetMatchedName(const char *name)
{
    if (name == nullptr) {
        AclMatchedName = nullptr;
        return;
    }
    xstrncpy(aclMatchedNameBuf, name, sizeof(aclMatchedNameBuf));
    AclMatchedName = aclMatchedNameBuf;
}

/* First line of a report about the line being parsed. */
void aclReportLine(void)
{
    debug(ACL_DEBUG_SECTION, 0)("%s line %d: %s\n", cfg_filename ? cfg_filename : "", config_lineno,
                                configMaskedLine(config_input_line));
}

/* ---- type keywords ---- */

struct AclTypeWord {
    // Several words may lead to one type, as "domain" and "dstdomain" do; aclTypeToStr then gives
    // the single name from the type table.
    const char *word;
    acl_type_t type;
};

/* In the order the keywords are tried; "proto" is matched as a prefix. */
static const AclTypeWord aclTypeWords[] = {
    {"src", ACL_SRC},
    {"dst", ACL_DST},
    {"myip", ACL_MYIP},
    {"domain", ACL_DSTDOMAIN},
    {"dstdomain", ACL_DSTDOMAIN},
    {"srcdomain", ACL_SRCDOMAIN},
    {"dstdom_regex", ACL_DSTDOM_REGEX},
    {"srcdom_regex", ACL_SRCDOM_REGEX},
    {"time", ACL_TIME},
    {"pattern", ACL_URLPATH_REGEX},
    {"urlpath_regex", ACL_URLPATH_REGEX},
    {"url_regex", ACL_URL_REGEX},
    {"port", ACL_PORT},
    {"ident", ACL_IDENT},
    {"proto", ACL_PROTO},
    {"method", ACL_METHOD},
    {"browser", ACL_BROWSER},
    {"proxy_auth", ACL_PROXY_AUTH},
    {"src_as", ACL_SRC_AS},
    {"dst_as", ACL_DST_AS},
    {"src_rtt", ACL_SRC_RTT},
};

acl_type_t aclTypeFromWord(const char *word)
{
    for (const AclTypeWord &t : aclTypeWords) {
        if (t.type == ACL_PROTO) {
            // The 5 is the length of "proto", so "protocol" is accepted too. The other keywords
            // must match entirely and in lower case.
            if (strncmp(word, t.word, 5) == 0)
                return t.type;
        } else if (strcmp(word, t.word) == 0) {
            return t.type;
        }
    }
    return ACL_NONE;
}

const char *aclTypeToStr(int type)
{
    const AclTypeOps *ops = aclTypeOps(type);
    // Callers can print the result directly, as an unknown type gives a word and not a null
    // pointer.
    return ops ? ops->name : "ERROR";
}

/* ---- small readers ---- */

/* A decimal number at the start of text (optional sign, digits; what
 * follows is ignored), 0 without digits, cut to the int range. */
static int aclLeadingInt(const char *text)
{
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // strtoll leaves end at the start when it finds no digits. Huge numbers stop at the long long
    // limits and are then cut to the int range below.
    if (end == text)
        return 0;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

/* Reads numbers separated by the literal characters of seps, as the
 * format "%d<sep>%d<sep>..." would: stops at the first part that does not
 * fit. Returns how many numbers were read (at most strlen(seps) + 1), each
 * cut to +-ACL_NUMBER_LIMIT. */
static int aclScanNumbers(const char *text, const char *seps, long *out)
{
    int n = 0;
    // One number more than separators. With ":-:" the text "08:30-17:00" gives 8, 30, 17 and 0;
    // the '-' is consumed as a separator, so 17 is not read as negative.
    int max = (int)strlen(seps) + 1;
    const char *p = text;
    while (n < max) {
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p)
            break;
        if (v > ACL_NUMBER_LIMIT)
            v = ACL_NUMBER_LIMIT;
        if (v < -ACL_NUMBER_LIMIT)
            v = -ACL_NUMBER_LIMIT;
        out[n++] = v;
        p = end;
        // No separator is wanted after the last number, so text behind it goes unnoticed here.
        // Callers that care must check it themselves, as decode_addr does with inetAddrSafe.
        if (n < max) {
            if (*p != seps[n - 1])
                break;
            p++;
        }
    }
    return n;
}

static intlist *aclIntlistAppend(intlist **list, int i)
{
    // Moves to the address of the last next pointer, so an empty list needs no special case and
    // the values keep the order of the line.
    while (*list)
        list = &(*list)->next;
    intlist *q = static_cast<intlist *>(memAllocate(MEM_INTLIST));
    q->i = i;
    q->next = nullptr;
    *list = q;
    return q;
}

/* ---- value words ---- */

static void aclWordFileClose(void)
{
    // Does nothing when no file is open, so aclParseAclLine can call it after every line.
    if (aclWordFile) {
        fclose(aclWordFile);
        aclWordFile = nullptr;
    }
}

// Gives the next value word, or none at the end of the line. A quoted word names a file whose
// words are delivered in its place, after which the rest of the line continues. Each turn of the
// loop reads from the file if one is open, else from the line.
char *strtokFile(void)
{
    for (;;) {
        if (aclWordFile == nullptr) {
            // Continues the strtok scan that the line's reader began; starting another scan
            // between two calls would lose the place in the line.
            char *t = strtok(nullptr, w_space);
            if (t == nullptr)
                return nullptr;
            if (*t != '"' && *t != '\'')
                return t;
            char *fn = t + 1;
            // Either kind of quote ends the name. The word was already cut at white space, so a
            // file name cannot contain blanks.
            fn[strcspn(fn, "\"'")] = '\0';
            aclWordFile = fopen(fn, "r");
            if (aclWordFile == nullptr) {
                debug(ACL_DEBUG_SECTION, 0)("strtokFile: %s not found\n", fn);
                // A file that cannot be opened ends the values: the caller sees the same null
                // pointer as at the end of the line.
                return nullptr;
            }
            continue;
        }
        if (fgets(aclWordFileLine, sizeof(aclWordFileLine), aclWordFile) == nullptr) {
            // At the end of the file the next turn goes back to the line, where another value or
            // another quoted file may follow.
            aclWordFileClose();
            continue;
        }
        char *t = aclWordFileLine + strspn(aclWordFileLine, w_space);
        // Just the first word of what was read is used, so a remark may follow the value on its
        // line.
        t[strcspn(t, w_space)] = '\0';
        if (*t == '\0' || *t == '#')
            continue;
        return t;
    }
}

/* ---- addresses ---- */

static uint32_t aclPrefixMask(long bits)
{
    // Shifting a 32-bit value by 32 is undefined, so 0 bits is handled apart. For 24 bits the
    // shift is 8, giving 0xffffff00. The caller keeps bits at 32 or below.
    return bits <= 0 ? 0 : 0xffffffffu << (32 - bits);
}

/* The mask an address implies by its trailing zero octets (host order). */
static uint32_t aclNaturalMask(uint32_t h)
{
    if (h == 0)
        return 0;
    if ((h & 0x00ffffffu) == 0)
        return 0xff000000u;
    if ((h & 0x0000ffffu) == 0)
        return 0xffff0000u;
    if ((h & 0x000000ffu) == 0)
        return 0xffffff00u;
    return 0xffffffffu;
}

int decode_addr(const char *text, struct in_addr *addr, struct in_addr *mask)
{
    long a[4];
    switch (aclScanNumbers(text, "...", a)) {
    case 1:
        if (a[0] < 0 || a[0] > 32) {
            debug(ACL_DEBUG_SECTION, 0)("decode_addr: Invalid IP address '%s'\n", text);
            return 0;
        }
        addr->s_addr = htonl(aclPrefixMask(a[0]));
        break;
    case 4:
        if (!inetAddrSafe(text, addr)) {
            debug(ACL_DEBUG_SECTION, 0)("decode_addr: unsafe IP address: '%s'\n", text);
            fatal("decode_addr: unsafe IP address");
        }
        break;
    default:
        debug(ACL_DEBUG_SECTION, 0)("decode_addr: Invalid IP address '%s'\n", text);
        return 0;
    }
    if (mask)
        mask->s_addr = htonl(aclNaturalMask(ntohl(addr->s_addr)));
    return 1;
}

static const char *const aclIpDigits = "0123456789.";

/* Copies the run of digits and dots at *p into out and moves *p past it;
 * 0 when the run is empty. */
static int aclIpRun(const char **p, char *out)
{
    // The caller must give out room for the whole run; aclParseIpData ensures that by refusing
    // longer words first. An empty run leaves both out and the position unchanged.
    size_t n = strspn(*p, aclIpDigits);
    if (n == 0)
        return 0;
    memcpy(out, *p, n);
    out[n] = '\0';
    *p += n;
    return 1;
}

static acl_ip_data *aclIpDataNew(void)
{
    // The callers count on a zeroed record: "all" is returned just as it comes, and last stays 0
    // unless a range is given.
    return static_cast<acl_ip_data *>(memAllocate(MEM_ACL_IP_DATA));
}

static void aclIpDataFree(void *p)
{
    memFree(p, MEM_ACL_IP_DATA);
}

static void aclIpRejected(const char *what, const char *part)
{
    aclReportLine();
    debug(ACL_DEBUG_SECTION, 0)("aclParseIpData: Ignoring invalid IP acl entry: unknown %s '%s'\n", what, part);
}

/* The addresses of a host name, from the blocking resolver. */
static acl_ip_data *aclParseIpHost(const char *name)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The records hold IPv4 addresses only. Naming one socket type keeps the resolver from listing
    // an address once for each type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        debug(ACL_DEBUG_SECTION, 0)("aclParseIpData: Bad host/IP: '%s'\n", name);
        return nullptr;
    }
    acl_ip_data *head = nullptr;
    acl_ip_data **tail = &head;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        // Checked before the cast below, which reads the result as an IPv4 socket address.
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        acl_ip_data *q = aclIpDataNew();
        q->first = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr;
        // A host matches by its whole address. All bits set reads the same in either byte order.
        q->mask.s_addr = 0xffffffffu;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &q->first, buf, sizeof(buf));
        debug(ACL_DEBUG_SECTION, 3)("%s --> %s\n", name, buf);
        *tail = q;
        tail = &q->next;
    }
    freeaddrinfo(res);
    if (head == nullptr)
        debug(ACL_DEBUG_SECTION, 0)("aclParseIpData: Bad host/IP: '%s'\n", name);
    return head;
}

// Turns one word into a list of new records that the caller owns: one for an address, a range or
// "all", one or more for a host name, and none when the word is refused. A word starting with a
// digit or dot is read as an address, others as a host name unless a mask follows a slash.
acl_ip_data *aclParseIpData(const char *word)
{
    if (strcasecmp(word, "all") == 0)
        return aclIpDataNew(); /* 0.0.0.0 with mask 0.0.0.0: every address */
    /* The parts are read into buffers of ACL_IP_WORD_MAX + 1 bytes; a longer
     * word could not be an address or a host name anyway. */
    if (strlen(word) > ACL_IP_WORD_MAX) {
        aclIpRejected("first address", word);
        return nullptr;
    }
    char addr1[ACL_IP_WORD_MAX + 1];
    char addr2[ACL_IP_WORD_MAX + 1];
    char mask[ACL_IP_WORD_MAX + 1];
    int have_last = 0;
    int have_mask = 0;
    const char *p = word;
    if (aclIpRun(&p, addr1)) {
        /* first[-last][/mask]; whatever follows the last part read is ignored */
        if (*p == '-') {
            // Tried on a copy of the position: if no digits follow the '-', p stays on it, so a
            // "/" further on is not taken for a mask.
            const char *q = p + 1;
            have_last = aclIpRun(&q, addr2);
            if (have_last)
                p = q;
        }
        if (*p == '/') {
            const char *q = p + 1;
            have_mask = aclIpRun(&q, mask);
        }
    } else {
        /* anything up to a "/" with a mask after it, else a host name */
        const char *slash = strchr(word, '/');
        // Without text on both sides of the slash the whole word goes to the resolver. With both,
        // the left side must be an address, so "name/24" is refused by decode_addr and not looked
        // up.
        if (slash == nullptr || slash == word || slash[1] == '\0')
            return aclParseIpHost(word);
        size_t n = (size_t)(slash - word);
        memcpy(addr1, word, n);
        addr1[n] = '\0';
        xstrncpy(mask, slash + 1, sizeof(mask));
        have_mask = 1;
    }
    acl_ip_data *q = aclIpDataNew();
    if (!decode_addr(addr1, &q->first, &q->mask)) {
        aclIpRejected("first address", addr1);
        aclIpDataFree(q);
        return nullptr;
    }
    if (have_last && !decode_addr(addr2, &q->last, &q->mask)) {
        aclIpRejected("second address", addr2);
        aclIpDataFree(q);
        return nullptr;
    }
    if (have_mask && !decode_addr(mask, &q->mask, nullptr)) {
        aclIpRejected("netmask", mask);
        aclIpDataFree(q);
        return nullptr;
    }
    q->first.s_addr &= q->mask.s_addr;
    q->last.s_addr &= q->mask.s_addr;
    return q;
}

int aclIpEntryCompare(struct in_addr key, const acl_ip_data *entry)
{
    // Converted to host order because the bytes of a network-order value do not compare as a
    // number on little-endian machines.
    uint32_t a = ntohl(key.s_addr & entry->mask.s_addr);
    uint32_t first = ntohl(entry->first.s_addr);
    if (entry->last.s_addr == 0) {
        if (a > first)
            return 1;
        if (a < first)
            return -1;
        return 0;
    }
    uint32_t last = ntohl(entry->last.s_addr);
    if (a > last)
        return 1;
    if (a < first)
        return -1;
    return 0;
}

static int aclIpInsertNodeCompare(const void *data, SplayNode *n)
{
    const acl_ip_data *q = static_cast<const acl_ip_data *>(data);
    return aclIpEntryCompare(q->first, static_cast<const acl_ip_data *>(n->data));
}

static void aclParseIpList(SplayNode **tree)
{
    char *t;
    while ((t = strtokFile()) != nullptr) {
        acl_ip_data *q = aclParseIpData(t);
        while (q) {
            // Taken before the insert, since q may be freed below. One host name can give several
            // records, and each goes into the tree separately.
            acl_ip_data *next = q->next;
            q->next = nullptr;
            *tree = splayInsert(q, *tree, aclIpInsertNodeCompare);
            // After an insert the top is either the new element or the equal one already there, so
            // comparing pointers tells who owns q.
            if ((*tree)->data != q)
                aclIpDataFree(q); /* equal to an entry already there */
            q = next;
        }
    }
}

/* ---- domains ---- */

static void aclSubdomainWarning(const char *sub, const char *parent)
{
    debug(ACL_DEBUG_SECTION, 0)("WARNING: %s is a subdomain of %s\n", sub, parent);
    debug(ACL_DEBUG_SECTION, 0)("WARNING: This may break Splay tree searching\n");
    debug(ACL_DEBUG_SECTION, 0)("WARNING: You should remove '%s' from the ACL named '%s'\n", sub,
                                AclMatchedName ? AclMatchedName : "");
}

// Orders domain words from their last character backwards, so names with the same ending lie
// together. "a.com" and "b.com" agree on ".com" and are decided by 'a' against 'b'. When one is
// the tail of the other, the shorter sorts first. The words must be in lower case already, as the
// characters are compared directly.
int aclDomainInsertCompare(const char *new_word, const char *old_word)
{
    const char *d1 = new_word;
    const char *d2 = old_word;
    // Leading dots do not count, so ".example.com" and "example.com" are equal and the second one
    // added is dropped.
    while (*d1 == '.')
        d1++;
    while (*d2 == '.')
        d2++;
    int l1 = (int)strlen(d1) - 1;
    int l2 = (int)strlen(d2) - 1;
    /* Words of dots only are empty here; they sort before the others. */
    if (l1 < 0 || l2 < 0)
        return (l1 < 0 ? 0 : 1) - (l2 < 0 ? 0 : 1);
    while (d1[l1] == d2[l2]) {
        if (l1 == 0 && l2 == 0)
            return 0;
        if (l1 == 0) {
            if (d2[l2 - 1] == '.')
                aclSubdomainWarning(old_word, new_word);
            return -1;
        }
        if (l2 == 0) {
            if (d1[l1 - 1] == '.')
                aclSubdomainWarning(new_word, old_word);
            return 1;
        }
        l1--;
        l2--;
    }
    // The cast fixes the order of bytes above 127, as plain char is signed on some machines and
    // unsigned on others.
    return (int)(signed char)d1[l1] - (int)(signed char)d2[l2];
}

int aclDomainSearchCompare(const char *host, const char *word)
{
    // A match by the URL rules ends the search at once. The rest just has to pick the side on
    // which aclDomainInsertCompare would have put the word, or the search goes down the wrong
    // branch.
    if (urlDomainMatch(word, host))
        return 0;
    int hl = (int)strlen(host) - 1;
    int wl = (int)strlen(word) - 1;
    if (hl < 0)
        return -1;
    if (wl < 0)
        return 1;
    // Stops with both indexes at 0 or above, so the characters read below exist.
    while (hl > 0 && wl > 0 && tolower((unsigned char)host[hl]) == tolower((unsigned char)word[wl])) {
        hl--;
        wl--;
    }
    if (host[hl] == '.' && hl == 0)
        return -1;
    // A leading dot is passed over on insertion, so a word that is down to its dot counts as used
    // up. Host "xexample.com" against ".example.com" gives 1, as it would against "example.com".
    if (word[wl] == '.' && wl == 0)
        return 1;
    int d = tolower((unsigned char)host[hl]) - tolower((unsigned char)word[wl]);
    if (d != 0)
        return d;
    /* The walk stopped at the start of one of them with the tails equal:
     * the shorter sorts first, as in the insertion order. Answering 0 here
     * would let "badexample.com" match the word "example.com" and
     * "example.com" match ".example.com". */
    return hl < wl ? -1 : 1;
}

static int aclDomainInsertNodeCompare(const void *data, SplayNode *n)
{
    return aclDomainInsertCompare(static_cast<const char *>(data), static_cast<const char *>(n->data));
}

static void aclParseDomainList(SplayNode **tree)
{
    char *t;
    while ((t = strtokFile()) != nullptr) {
        // The tree keeps the text, while strtokFile's word is overwritten later. It is lowered
        // before the insert because the insertion order distinguishes case.
        char *w = xstrdup(t);
        strLowerInPlace(w);
        *tree = splayInsert(w, *tree, aclDomainInsertNodeCompare);
        if ((*tree)->data != w)
            xfree(w); /* equal to a word already there */
    }
}

/* ---- times, patterns, ports, numbers, words ---- */

void aclParseTimeSpec(acl_time_data **list)
{
    // One record collects the whole line: a word starting with a digit is a time range, others are
    // day letters. A later range replaces an earlier one, while days add up.
    acl_time_data *q = static_cast<acl_time_data *>(memAllocate(MEM_ACL_TIME_DATA));
    char *t;
    while ((t = strtokFile()) != nullptr) {
        if (isdigit((unsigned char)*t)) {
            long v[4];
            if (aclScanNumbers(t, ":-:", v) < 4) {
                aclReportLine();
                debug(ACL_DEBUG_SECTION, 0)("aclParseTimeSpec: IGNORING Bad time range\n");
                memFree(q, MEM_ACL_TIME_DATA);
                return;
            }
            // Kept as minutes since midnight: 8:30-17:00 becomes 510 and 1020. The scan's limit on
            // each number keeps the sum within an int.
            q->start = (int)(v[0] * 60 + v[1]);
            q->stop = (int)(v[2] * 60 + v[3]);
            // A range past midnight, such as 22:00-06:00 with 1320 and 360, is refused. The record
            // is dropped with its days, and the words left on the line are not read.
            if (q->start > q->stop) {
                aclReportLine();
                debug(ACL_DEBUG_SECTION, 0)("aclParseTimeSpec: IGNORING Reversed time range\n");
                memFree(q, MEM_ACL_TIME_DATA);
                return;
            }
            continue;
        }
        for (const char *c = t; *c; c++) {
            switch (*c) {
            case 'S':
                q->weekbits |= 1 << 0;
                break;
            case 'M':
                q->weekbits |= 1 << 1;
                break;
            case 'T':
                q->weekbits |= 1 << 2;
                break;
            case 'W':
                q->weekbits |= 1 << 3;
                break;
            case 'H':
                q->weekbits |= 1 << 4;
                break;
            case 'F':
                q->weekbits |= 1 << 5;
                break;
            case 'A':
                q->weekbits |= 1 << 6;
                break;
            case 'D':
                q->weekbits |= ACL_WORKING_DAYS;
                break;
            // Accepted so that the day column of a dump, such as "-MTWHF-", can be read back.
            case '-':
                break;
            default:
                // A wrong letter is reported and skipped; the other letters of the word still
                // count.
                aclReportLine();
                debug(ACL_DEBUG_SECTION, 0)("aclParseTimeSpec: Bad Day '%c'\n", *c);
                break;
            }
        }
    }
    // Both 0 means that no range was given, so the entry covers the whole day, minutes 0 to 1439.
    // Writing 00:00-00:00 has the same effect.
    if (q->start == 0 && q->stop == 0)
        q->stop = ACL_LAST_MINUTE;
    if (q->weekbits == 0)
        q->weekbits = ACL_ALL_DAYS;
    // The record is linked once the line has been accepted, so the early returns above leave the
    // list as it was.
    while (*list)
        list = &(*list)->next;
    *list = q;
}

// Compiles each word as an extended regular expression and appends it in line order. "-i" and "+i"
// switch case folding off and on for the patterns after them: "-i" ignores case, "+i" respects it.
// The setting starts afresh on each line.
void aclParseRegexList(relist **list)
{
    int flags = REG_EXTENDED | REG_NOSUB;
    relist **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    char *t;
    while ((t = strtokFile()) != nullptr) {
        if (strcmp(t, "-i") == 0) {
            flags |= REG_ICASE;
            continue;
        }
        if (strcmp(t, "+i") == 0) {
            flags &= ~REG_ICASE;
            continue;
        }
        regex_t comp;
        int err = regcomp(&comp, t, flags);
        if (err != 0) {
            char errbuf[ACL_REGERROR_SZ];
            regerror(err, &comp, errbuf, sizeof(errbuf));
            aclReportLine();
            debug(ACL_DEBUG_SECTION, 0)("aclParseRegexList: Invalid regular expression '%s': %s\n", t, errbuf);
            // A bad pattern is left out and the rest are still read. If none remains, a new ACL
            // has no data and aclParseAclLine discards it.
            continue;
        }
        relist *q = static_cast<relist *>(memAllocate(MEM_RELIST));
        q->pattern = xstrdup(t);
        // The compiled form moves into the record by plain assignment, so it must not be freed
        // here; aclDestroyRegexList does that once.
        q->regex = comp;
        q->next = nullptr;
        *tail = q;
        tail = &q->next;
    }
}

static void aclParsePortList(acl_port_range **list)
{
    while (*list)
        list = &(*list)->next;
    char *t;
    while ((t = strtokFile()) != nullptr) {
        acl_port_range *q = static_cast<acl_port_range *>(xcalloc(1, sizeof(acl_port_range)));
        q->low = aclLeadingInt(t);
        const char *dash = strchr(t, '-');
        // "80" gives low and high 80, "1025-65535" gives both ends, and a dash with nothing after
        // it, as in "1024-", counts as the single port 1024.
        q->high = (dash && dash[1] != '\0') ? aclLeadingInt(dash + 1) : q->low;
        *list = q;
        list = &q->next;
    }
}

static void aclParseProtoList(intlist **list)
{
    char *t;
    while ((t = strtokFile()) != nullptr)
        aclIntlistAppend(list, urlProtocolParse(t));
}

static void aclParseMethodList(intlist **list)
{
    char *t;
    while ((t = strtokFile()) != nullptr) {
        method_t m = urlMethodParse(t);
        aclIntlistAppend(list, m);
        // Naming this method in an ACL has an effect outside the ACL: it turns on a configuration
        // switch that nothing here turns off again.
        if (m == METHOD_PURGE)
            Config.onoff.enable_purge = 1;
    }
}

static void aclParseIntList(intlist **list)
{
    char *t;
    while ((t = strtokFile()) != nullptr)
        aclIntlistAppend(list, aclLeadingInt(t));
}

static void aclParseWordList(wordlist **list)
{
    char *t;
    while ((t = strtokFile()) != nullptr)
        wordlistAdd(list, t);
}

static int aclStringCompare(const void *key, const void *link_key)
{
    return strcmp(static_cast<const char *>(key), static_cast<const char *>(link_key));
}

/* ---- "acl" lines ---- */

static acl *aclFindInList(acl *head, const char *name)
{
    for (acl *a = head; a; a = a->next) {
        // Names are compared without regard to case, so "Local" and "local" are one ACL.
        if (strcasecmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

acl *aclFindByName(const char *name)
{
    return name ? aclFindInList(Config.aclList, name) : nullptr;
}

// Reads the line after its first word, which the caller has already taken with strtok. A new name
// makes a record at the end of the list, and a known name with the same type gets the values
// added. Errors are reported and the line skipped, with the list left as it was.
void aclParseAclLine(acl **head)
{
    char *t = strtok(nullptr, w_space);
    if (t == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAclLine: missing ACL name.\n");
        return;
    }
    char aclname[ACL_NAME_SZ];
    // The name is cut to ACL_NAME_SZ - 1 characters before the search, so the search and the
    // stored name agree on long names.
    xstrncpy(aclname, t, sizeof(aclname));
    t = strtok(nullptr, w_space);
    if (t == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAclLine: missing ACL type.\n");
        return;
    }
    acl_type_t acltype = aclTypeFromWord(t);
    if (acltype == ACL_NONE) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAclLine: Invalid ACL type '%s'\n", t);
        return;
    }
    acl *a = aclFindInList(*head, aclname);
    int new_acl = 0;
    if (a == nullptr) {
        debug(ACL_DEBUG_SECTION, 3)("aclParseAclLine: Creating ACL '%s'\n", aclname);
        a = static_cast<acl *>(memAllocate(MEM_ACL));
        xstrncpy(a->name, aclname, sizeof(a->name));
        a->type = acltype;
        // The record owns this copy, which aclDestroyAcls frees.
        a->cfgline = xstrdup(config_input_line);
        new_acl = 1;
    } else if (a->type != acltype) {
        debug(ACL_DEBUG_SECTION, 0)("aclParseAclLine: ACL '%s' already exists with different type, skipping.\n",
                                    a->name);
        return;
    } else {
        debug(ACL_DEBUG_SECTION, 3)("aclParseAclLine: Appending to '%s'\n", aclname);
    }
    // The domain reader's subdomain warning takes the ACL's name from here, so it must be set
    // before parsing and cleared after.
    aclSetMatchedName(a->name);
    // No null test is needed: every type aclTypeFromWord can return has a row in the table.
    aclTypeOps(a->type)->parse(a);
    /* A value parser may stop before the end of the line (a bad time
     * range); a word file it was reading must not feed the next line. */
    aclWordFileClose();
    aclSetMatchedName(nullptr);
    if (!new_acl)
        return;
    // A new ACL without a single usable value is freed, not linked. An existing one returned above
    // and keeps its earlier values.
    if (a->data == nullptr) {
        debug(ACL_DEBUG_SECTION, 0)("aclParseAclLine: IGNORING invalid ACL: %s\n", a->cfgline);
        xfree(a->cfgline);
        memFree(a, MEM_ACL);
        return;
    }
    acl **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
}

/* ---- dumps ---- */

static void aclDumpIpEntry(void *data, void *state)
{
    const acl_ip_data *ip = static_cast<const acl_ip_data *>(data);
    wordlist **w = static_cast<wordlist **>(state);
    char buf[ACL_DUMP_WORD_SZ];
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip->first, a, sizeof(a));
    // The longest form, three addresses of 15 characters with '-' and '/', takes 47 characters and
    // the NUL, so n stays below the size of buf.
    size_t n = (size_t)snprintf(buf, sizeof(buf), "%s", a);
    if (ip->last.s_addr != 0) {
        inet_ntop(AF_INET, &ip->last, a, sizeof(a));
        n += (size_t)snprintf(buf + n, sizeof(buf) - n, "-%s", a);
    }
    // The full mask is left out, so a single host prints as its bare address. The order
    // first-last/mask is the one aclParseIpData reads.
    if (ip->mask.s_addr != 0xffffffffu) {
        inet_ntop(AF_INET, &ip->mask, a, sizeof(a));
        snprintf(buf + n, sizeof(buf) - n, "/%s", a);
    }
    wordlistAdd(w, buf);
}

static void aclDumpDomainWord(void *data, void *state)
{
    wordlistAdd(static_cast<wordlist **>(state), static_cast<const char *>(data));
}

static void aclDumpTimeSpec(const acl_time_data *t, wordlist **w)
{
    // The position in this string is the bit number, the order aclParseTimeSpec sets. Bits 0x3e
    // print as "-MTWHF-".
    static const char days[] = "SMTWHFA";
    char buf[ACL_DUMP_WORD_SZ];
    char d[8];
    for (int i = 0; i < 7; i++)
        d[i] = (t->weekbits & (1 << i)) ? days[i] : '-';
    d[7] = '\0';
    snprintf(buf, sizeof(buf), "%s %02d:%02d-%02d:%02d", d, t->start / 60, t->start % 60, t->stop / 60,
             t->stop % 60);
    wordlistAdd(w, buf);
}

wordlist *aclDumpGeneric(const acl *a)
{
    debug(ACL_DEBUG_SECTION, 3)("aclDumpGeneric: %s type %d\n", a->name, a->type);
    const AclTypeOps *ops = aclTypeOps(a->type);
    return ops ? ops->dump(a) : nullptr;
}

/* ---- freeing ---- */

static void aclDestroyRegexList(relist *r)
{
    while (r) {
        // Read before the record goes back to its pool.
        relist *next = r->next;
        regfree(&r->regex);
        xfree(r->pattern);
        memFree(r, MEM_RELIST);
        r = next;
    }
}

static void aclDestroyTimeList(acl_time_data *t)
{
    while (t) {
        acl_time_data *next = t->next;
        memFree(t, MEM_ACL_TIME_DATA);
        t = next;
    }
}

static void aclDestroyPortList(acl_port_range *p)
{
    while (p) {
        acl_port_range *next = p->next;
        // Port ranges come from xcalloc, not from a record pool, so they go back through xfree.
        xfree(p);
        p = next;
    }
}

// Frees each ACL with its values through the destroy function of its type and leaves the caller's
// list empty, ready for the next reading. Pointers to these ACLs held elsewhere must be gone by
// then.
void aclDestroyAcls(acl **head)
{
    acl *a = *head;
    while (a) {
        acl *next = a->next;
        debug(ACL_DEBUG_SECTION, 3)("aclDestroyAcls: '%s'\n", a->cfgline);
        const AclTypeOps *ops = aclTypeOps(a->type);
        if (ops)
            ops->destroy(a->data);
        else
            debug(ACL_DEBUG_SECTION, 1)("aclDestroyAcls: no case for ACL type %d\n", a->type);
        a->data = nullptr;
        xfree(a->cfgline);
        memFree(a, MEM_ACL);
        a = next;
    }
    *head = nullptr;
}

/* ---- what each kind of value does: parse, dump, free ---- */

/* Reads the rest of the line into the ACL's data with a value reader of
 * its kind (which appends to the list or inserts into the tree). */
template <typename T, void (*Read)(T **)>
static void aclParseData(acl *a)
{
    // A typed local is needed because the reader wants a T ** and data is a void pointer. It must
    // be stored back, as an insert gives the tree a new top and the first value gives a list its
    // head.
    T *data = static_cast<T *>(a->data);
    Read(&data);
    a->data = data;
}

/* The users of proxy_auth ACLs are verified once and kept in a table that
 * the first such ACL creates. */
static void aclParseProxyAuthAcl(acl *a)
{
    aclParseData<wordlist, aclParseWordList>(a);
    // The test lets later proxy_auth lines share the table; making a new one would lose the users
    // already in it.
    if (proxy_auth_cache == nullptr) {
        proxy_auth_cache = hash_create(aclStringCompare, PROXY_AUTH_CACHE_BUCKETS, hash_string_xor271);
        xassert(proxy_auth_cache != nullptr);
    }
}

static wordlist *aclDumpIpAcl(const acl *a)
{
    wordlist *w = nullptr;
    // The walk is in post-order, so the words come out by the shape of the tree and not in the
    // order of the configuration.
    splayWalk(static_cast<SplayNode *>(a->data), aclDumpIpEntry, &w);
    return w;
}

static wordlist *aclDumpDomainAcl(const acl *a)
{
    wordlist *w = nullptr;
    splayWalk(static_cast<SplayNode *>(a->data), aclDumpDomainWord, &w);
    return w;
}

static wordlist *aclDumpRegexAcl(const acl *a)
{
    wordlist *w = nullptr;
    for (const relist *r = static_cast<const relist *>(a->data); r; r = r->next)
        wordlistAdd(&w, r->pattern);
    return w;
}

static wordlist *aclDumpTimeAcl(const acl *a)
{
    wordlist *w = nullptr;
    for (const acl_time_data *t = static_cast<const acl_time_data *>(a->data); t; t = t->next)
        aclDumpTimeSpec(t, &w);
    return w;
}

static wordlist *aclDumpPortAcl(const acl *a)
{
    wordlist *w = nullptr;
    char buf[ACL_DUMP_WORD_SZ];
    for (const acl_port_range *p = static_cast<const acl_port_range *>(a->data); p; p = p->next) {
        if (p->low == p->high)
            snprintf(buf, sizeof(buf), "%d", p->low);
        else
            snprintf(buf, sizeof(buf), "%d-%d", p->low, p->high);
        wordlistAdd(&w, buf);
    }
    return w;
}

static wordlist *aclDumpProtoAcl(const acl *a)
{
    wordlist *w = nullptr;
    // The range test keeps the index inside protocolNames; ids of 0 or below, or from PROTO_MAX
    // up, print as "NONE".
    for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next)
        wordlistAdd(&w, (i->i > 0 && i->i < PROTO_MAX) ? protocolNames[i->i] : "NONE");
    return w;
}

static wordlist *aclDumpMethodAcl(const acl *a)
{
    wordlist *w = nullptr;
    for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next)
        wordlistAdd(&w, (i->i > 0 && i->i < METHOD_ENUM_END) ? methodNames[i->i] : "NONE");
    return w;
}

static wordlist *aclDumpIntAcl(const acl *a)
{
    wordlist *w = nullptr;
    char buf[ACL_DUMP_WORD_SZ];
    for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next) {
        snprintf(buf, sizeof(buf), "%d", i->i);
        wordlistAdd(&w, buf);
    }
    return w;
}

static wordlist *aclDumpWordAcl(const acl *a)
{
    // A copy, because the other dump functions return new lists too: freeing the result must not
    // take the ACL's own words.
    return wordlistDup(static_cast<const wordlist *>(a->data));
}

/* src_rtt values have no form that reads back. */
static wordlist *aclDumpNothing(const acl *)
{
    return nullptr;
}

static void aclFreeIpTree(void *data)
{
    splayDestroy(static_cast<SplayNode *>(data), aclIpDataFree);
}

static void aclFreeDomainTree(void *data)
{
    // The words were made with xstrdup, so xfree is the matching release.
    splayDestroy(static_cast<SplayNode *>(data), xfree);
}

static void aclFreeRegexList(void *data)
{
    aclDestroyRegexList(static_cast<relist *>(data));
}

static void aclFreeTimeList(void *data)
{
    aclDestroyTimeList(static_cast<acl_time_data *>(data));
}

static void aclFreePortList(void *data)
{
    aclDestroyPortList(static_cast<acl_port_range *>(data));
}

static void aclFreeIntList(void *data)
{
    intlist *il = static_cast<intlist *>(data);
    // The destroyer wants the address of a pointer and gets this local one; aclDestroyAcls clears
    // the ACL's own data pointer.
    intlistDestroy(&il);
}

static void aclFreeWordList(void *data)
{
    wordlist *wl = static_cast<wordlist *>(data);
    wordlistDestroy(&wl);
}

/* ---- the type table ---- */

/* Indexed by type id; ids without a type have an empty row. */
static constexpr AclTypeOps aclTypeTable[ACL_TYPE_COUNT] = {
    {.type = ACL_NONE},
    {.type = ACL_SRC, .name = "src", .parse = aclParseData<SplayNode, aclParseIpList>, .dump = aclDumpIpAcl,
     .destroy = aclFreeIpTree, .match = aclMatchSrcAcl},
    {.type = ACL_DST, .name = "dst", .parse = aclParseData<SplayNode, aclParseIpList>, .dump = aclDumpIpAcl,
     .destroy = aclFreeIpTree, .match = aclMatchDstAcl},
    {.type = ACL_MYIP, .name = "myip", .parse = aclParseData<SplayNode, aclParseIpList>, .dump = aclDumpIpAcl,
     .destroy = aclFreeIpTree, .match = aclMatchMyIpAcl},
    {.type = ACL_SRCDOMAIN, .name = "srcdomain", .parse = aclParseData<SplayNode, aclParseDomainList>,
     .dump = aclDumpDomainAcl, .destroy = aclFreeDomainTree, .match = aclMatchSrcDomainAcl},
    {.type = ACL_DSTDOMAIN, .name = "dstdomain", .parse = aclParseData<SplayNode, aclParseDomainList>,
     .dump = aclDumpDomainAcl, .destroy = aclFreeDomainTree, .match = aclMatchDstDomainAcl},
    {.type = ACL_SRCDOM_REGEX, .name = "srcdom_regex", .parse = aclParseData<relist, aclParseRegexList>,
     .dump = aclDumpRegexAcl, .destroy = aclFreeRegexList, .match = aclMatchSrcDomRegexAcl},
    {.type = ACL_DSTDOM_REGEX, .name = "dstdom_regex", .parse = aclParseData<relist, aclParseRegexList>,
     .dump = aclDumpRegexAcl, .destroy = aclFreeRegexList, .match = aclMatchDstDomRegexAcl},
    {.type = ACL_TIME, .name = "time", .parse = aclParseData<acl_time_data, aclParseTimeSpec>,
     .dump = aclDumpTimeAcl, .destroy = aclFreeTimeList, .match = aclMatchTimeAcl},
    {.type = ACL_URLPATH_REGEX, .name = "urlpath_regex", .parse = aclParseData<relist, aclParseRegexList>,
     .dump = aclDumpRegexAcl, .destroy = aclFreeRegexList, .match = aclMatchUrlPathRegexAcl},
    {.type = ACL_URL_REGEX, .name = "url_regex", .parse = aclParseData<relist, aclParseRegexList>,
     .dump = aclDumpRegexAcl, .destroy = aclFreeRegexList, .match = aclMatchUrlRegexAcl},
    {.type = ACL_PORT, .name = "port", .parse = aclParseData<acl_port_range, aclParsePortList>,
     .dump = aclDumpPortAcl, .destroy = aclFreePortList, .match = aclMatchPortAcl},
    {.type = ACL_IDENT, .name = "ident", .parse = aclParseData<wordlist, aclParseWordList>,
     .dump = aclDumpWordAcl, .destroy = aclFreeWordList, .match = aclMatchIdentAcl},
    {.type = ACL_PROTO, .name = "proto", .parse = aclParseData<intlist, aclParseProtoList>,
     .dump = aclDumpProtoAcl, .destroy = aclFreeIntList, .match = aclMatchProtoAcl},
    {.type = ACL_METHOD, .name = "method", .parse = aclParseData<intlist, aclParseMethodList>,
     .dump = aclDumpMethodAcl, .destroy = aclFreeIntList, .match = aclMatchMethodAcl},
    {.type = ACL_BROWSER, .name = "browser", .parse = aclParseData<relist, aclParseRegexList>,
     .dump = aclDumpRegexAcl, .destroy = aclFreeRegexList, .match = aclMatchBrowserAcl},
    {.type = ACL_PROXY_AUTH, .name = "proxy_auth", .parse = aclParseProxyAuthAcl, .dump = aclDumpWordAcl,
     .destroy = aclFreeWordList, .match = aclMatchProxyAuthAcl},
    {.type = ACL_SRC_AS, .name = "src_as", .parse = aclParseData<intlist, aclParseIntList>,
     .dump = aclDumpIntAcl, .destroy = aclFreeIntList, .match = aclMatchSrcAsAcl},
    {.type = ACL_DST_AS, .name = "dst_as", .parse = aclParseData<intlist, aclParseIntList>,
     .dump = aclDumpIntAcl, .destroy = aclFreeIntList, .match = aclMatchDstAsAcl},
    {.type = ACL_NONE},
    {.type = ACL_NONE},
    {.type = ACL_SRC_RTT, .name = "src_rtt", .parse = aclParseData<intlist, aclParseIntList>,
     .dump = aclDumpNothing, .destroy = aclFreeIntList, .match = aclMatchNoTest},
};

/* Every row stands at its type's index and a row with a type has a name.
 * (Function addresses are no constants here: acl_test.cc checks that every
 * type's row has all four functions.) */
static constexpr bool aclTypeTableInOrder(void)
{
    for (int i = 0; i < ACL_TYPE_COUNT; i++) {
        const AclTypeOps &t = aclTypeTable[i];
        // An empty row must have no name; any other must have one and stand at its own id.
        // Evaluated at compile time, so a row in the wrong place stops the build before a type can
        // run another type's functions.
        if (t.type == ACL_NONE ? t.name != nullptr : (t.type != i || t.name == nullptr))
            return false;
    }
    return true;
}
static_assert(aclTypeTableInOrder(), "aclTypeTable: a type is out of place or has no name");

const AclTypeOps *aclTypeOps(int type)
{
    // The range is tested before the table is indexed. Empty rows give none as well, so a caller
    // with a row in hand can use its functions.
    if (type <= ACL_NONE || type >= ACL_TYPE_COUNT || aclTypeTable[type].type == ACL_NONE)
        return nullptr;
    return &aclTypeTable[type];
}
