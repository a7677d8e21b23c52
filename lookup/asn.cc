/*
 * The AS-number database: the networks in a radix tree of 5-byte keys
 * (length byte, then the address in network order), the whois fetches that
 * fill it, the parser of their answers, the address test and the "asndb"
 * page.
 */
#include "lookup/asn.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "lookup/radix.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/wordlist.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_fetch.h"

/* The key and mask length the database uses, length byte included. */
#define ASN_KEY_LEN 5
/* The longest key the radix code must handle. */
#define ASN_MAX_KEYLEN 40
/* Size of the formatted whois URL. */
#define ASN_URL_SZ 4096

/* The AS numbers of one network. */
struct as_info {
    intlist *as_number; /* in the order they were added; MEM_INTLIST nodes */
};

/* One network of the database (xcalloc); node comes first so that a route
 * found in the tree is its AsnInfo. */
struct AsnInfo {
    RadixNode node;
    as_info *e_info; /* xcalloc */
    unsigned char e_net[ASN_KEY_LEN];
    unsigned char e_netmask[ASN_KEY_LEN];
};

/* One whois fetch (xcalloc, callback data). */
struct AsnState {
    StoreEntry *entry;  /* locked; this record is one of its store clients */
    request_t *request; /* linked */
    int as_number;
    int64_t seen;       /* object bytes delivered so far */
    int64_t offset;     /* object offset of the next read */
    int generation;     /* asnGeneration when the fetch started */
    int skipping;       /* dropping the rest of an overlong word */
    char *buf;          /* ASN_READ_SZ bytes from the 4 KB pool */
};

static RadixNodeHead *asnTreeHead = nullptr;
/* Counts the emptyings of the database: a fetch that started before the
 * last one belongs to an older configuration and adds nothing. */
static int asnGeneration = 0;

static void asHandleReply(void *data, char *buf, ssize_t size);

static void asnMakeKey(unsigned char *key, struct in_addr addr)
{
    key[0] = ASN_KEY_LEN;
    memcpy(key + 1, &addr.s_addr, 4);
}

static const AsnInfo *asnInfoOf(const RadixNode *rn)
{
    return reinterpret_cast<const AsnInfo *>(rn);
}

/* A decimal number of 1 .. maxdigits digits without a leading zero (other
 * than "0" itself), at most max; the text after it in *end. */
static int asnParseNumber(const char *s, int maxdigits, int max, const char **end)
{
    int n = 0;
    int digits = 0;
    while (isdigit((unsigned char)s[digits])) {
        if (++digits > maxdigits)
            return -1;
        n = n * 10 + (s[digits - 1] - '0');
    }
    if (digits == 0 || (digits > 1 && s[0] == '0') || n > max)
        return -1;
    *end = s + digits;
    return n;
}

/* "a.b.c.d/len" into the network and its prefix length; 0 when the word
 * is anything else. */
static int asnParseRoute(const char *word, struct in_addr *net, int *len)
{
    const char *p = word;
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) {
        int octet = asnParseNumber(p, 3, 255, &p);
        if (octet < 0)
            return 0;
        a = (a << 8) | (uint32_t)octet;
        if (*p != (i < 3 ? '.' : '/'))
            return 0;
        p++;
    }
    int l = asnParseNumber(p, 2, 32, &p);
    if (l < 0 || *p != '\0')
        return 0;
    uint32_t mask = l == 0 ? 0 : 0xffffffffu << (32 - l);
    net->s_addr = htonl(a & mask);
    *len = l;
    return 1;
}

int asnAddNet(const char *word, int as)
{
    struct in_addr net;
    int len;
    if (strchr(word, '/') == nullptr || !asnParseRoute(word, &net, &len)) {
        debug(53, 3)("asnAddNet: failed, invalid response from whois server.\n");
        return 0;
    }
    xassert(asnTreeHead != nullptr);
    struct in_addr mask;
    mask.s_addr = htonl(len == 0 ? 0 : 0xffffffffu << (32 - len));
    char net_text[INET_ADDRSTRLEN];
    char mask_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, net_text, sizeof(net_text));
    inet_ntop(AF_INET, &mask, mask_text, sizeof(mask_text));
    debug(53, 3)("asnAddNet: called for %s/%s\n", net_text, mask_text);
    unsigned char key[ASN_KEY_LEN];
    unsigned char keymask[ASN_KEY_LEN];
    asnMakeKey(key, net);
    asnMakeKey(keymask, mask);
    RadixNode *rn = rn_exact(key, keymask, asnTreeHead);
    if (rn) {
        as_info *info = asnInfoOf(rn)->e_info;
        if (intlistFind(info->as_number, as)) {
            debug(53, 3)("asnAddNet: Ignoring repeated network '%s/%d' for AS %d\n", net_text,
                         len, as);
            return 1;
        }
        debug(53, 3)("asnAddNet: Warning: Found a network with multiple AS numbers!\n");
        intlist **tail = &info->as_number;
        while (*tail)
            tail = &(*tail)->next;
        intlist *q = (intlist *)memAllocate(MEM_INTLIST);
        q->i = as;
        q->next = nullptr;
        *tail = q;
        return 1;
    }
    AsnInfo *asinfo = (AsnInfo *)xcalloc(1, sizeof(AsnInfo));
    asinfo->e_info = (as_info *)xcalloc(1, sizeof(as_info));
    intlist *q = (intlist *)memAllocate(MEM_INTLIST);
    q->i = as;
    q->next = nullptr;
    asinfo->e_info->as_number = q;
    memcpy(asinfo->e_net, key, sizeof(key));
    memcpy(asinfo->e_netmask, keymask, sizeof(keymask));
    rn = rn_addnet(asinfo->e_net, asinfo->e_netmask, asnTreeHead, &asinfo->node);
    xassert(rn != nullptr);
    xassert(rn_bestmatch(asinfo->e_net, asnTreeHead) != nullptr);
    return 1;
}

int asnMatchIp(const intlist *as_numbers, struct in_addr addr)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    debug(53, 3)("asnMatchIp: Called for %s.\n", text);
    if (asnTreeHead == nullptr)
        return 0;
    if (addr.s_addr == INADDR_NONE || addr.s_addr == INADDR_ANY)
        return 0;
    unsigned char key[ASN_KEY_LEN];
    asnMakeKey(key, addr);
    RadixNode *rn = rn_bestmatch(key, asnTreeHead);
    if (rn == nullptr) {
        debug(53, 3)("asnMatchIp: Address not in as db.\n");
        return 0;
    }
    debug(53, 3)("asnMatchIp: Found in db!\n");
    const as_info *e = asnInfoOf(rn)->e_info;
    xassert(e);
    for (const intlist *a = as_numbers; a; a = a->next) {
        for (const intlist *b = e->as_number; b; b = b->next) {
            if (a->i == b->i) {
                debug(53, 5)("asnMatchIp: Found a match!\n");
                return 1;
            }
        }
    }
    debug(53, 5)("asnMatchIp: AS not in as db.\n");
    return 0;
}

/* ---- the fetches ---- */

static void asnStateFree(AsnState *asState)
{
    debug(53, 3)("asnStateFree: %s\n", storeUrl(asState->entry));
    storeUnregister(asState->entry, asState);
    storeUnlockObject(asState->entry);
    asState->entry = nullptr;
    requestUnlink(asState->request);
    asState->request = nullptr;
    memFree(asState->buf, MEM_4K_BUFFER);
    asState->buf = nullptr;
    cbdataFree(asState);
}

void asnCacheStart(int as)
{
    debug(53, 3)("asnCacheStart: AS %d\n", as);
    char url[ASN_URL_SZ];
    snprintf(url, sizeof(url), "whois://%s/!gAS%d", Config.as_whois_server, as);
    /* The server's name comes from the operator; a name that makes no URL
     * costs this fetch, not the process. */
    request_t *req = urlParse(METHOD_GET, url);
    if (req == nullptr) {
        debug(53, 0)("asnCacheStart: cannot fetch AS %d: bad URL '%s'\n", as, url);
        return;
    }
    AsnState *asState = (AsnState *)xcalloc(1, sizeof(AsnState));
    cbdataAdd(asState, cbdataXfree, 0);
    asState->request = requestLink(req);
    asState->as_number = as;
    asState->generation = asnGeneration;
    StoreEntry *e = storeGetPublic(url, METHOD_GET);
    if (e) {
        storeLockObject(e);
        asState->entry = e;
        storeClientRegister(e, asState);
    } else {
        request_flags flags;
        memset(&flags, 0, sizeof(flags));
        e = storeCreateEntry(url, url, flags, METHOD_GET);
        asState->entry = e;
        storeClientRegister(e, asState);
        storeFetchStart(e, asState->request);
    }
    asState->seen = 0;
    asState->offset = 0;
    asState->buf = (char *)memAllocate(MEM_4K_BUFFER);
    /* May call back (and free asState) before it returns: nothing follows. */
    storeClientCopy(e, asState->seen, asState->offset, ASN_READ_SZ, asState->buf, asHandleReply,
                    asState);
}

static int asnIsSpace(char c)
{
    /* A NUL separates words like white space: it must not stop the reading
     * of an answer that goes on after it. */
    return c == '\0' || isspace((unsigned char)c);
}

/* Parses the words of size delivered bytes; final when they reach the end
 * of a complete object (the last word needs no white space after it).
 * Returns the bytes consumed. */
static int64_t asnParseWords(AsnState *asState, const char *buf, int64_t size, int final)
{
    const char *s = buf;
    const char *end = buf + size;
    if (asState->skipping) {
        while (s < end && !asnIsSpace(*s))
            s++;
        if (s == end)
            return size;
        asState->skipping = 0;
    }
    const char *consumed = s;
    char word[ASN_READ_SZ + 1];
    while (s < end) {
        while (s < end && asnIsSpace(*s))
            s++;
        consumed = s;
        if (s == end)
            break;
        const char *t = s;
        while (t < end && !asnIsSpace(*t))
            t++;
        if (t == end && !final) {
            if (s == buf && size >= ASN_READ_SZ) {
                /* One word fills the whole read: it can never be taken,
                 * and waiting for its end would read the same bytes for
                 * ever. */
                debug(53, 1)("asHandleReply: dropping a word longer than %d bytes from %s\n",
                             ASN_READ_SZ, storeUrl(asState->entry));
                asState->skipping = 1;
                return size;
            }
            break;
        }
        size_t n = (size_t)(t - s);
        memcpy(word, s, n);
        word[n] = '\0';
        debug(53, 3)("asHandleReply: AS# %s (%d)\n", word, asState->as_number);
        asnAddNet(word, asState->as_number);
        s = t < end ? t + 1 : t;
        consumed = s;
    }
    return consumed - buf;
}

static void asHandleReply(void *data, char *buf, ssize_t size)
{
    AsnState *asState = (AsnState *)data;
    StoreEntry *e = asState->entry;
    debug(53, 3)("asHandleReply: Called with size=%d\n", (int)size);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        asnStateFree(asState);
        return;
    }
    if (size == 0 && e->mem_obj->inmem_hi > 0) {
        asnStateFree(asState);
        return;
    }
    if (size < 0) {
        debug(53, 1)("asHandleReply: Called with size=%d\n", (int)size);
        asnStateFree(asState);
        return;
    }
    if (asState->generation != asnGeneration) {
        debug(53, 3)("asHandleReply: answer of an earlier configuration dropped: %s\n",
                     storeUrl(e));
        asnStateFree(asState);
        return;
    }
    /* An error page from forwarding names no networks. */
    if (e->mem_obj->reply->sline.status != HTTP_STATUS_NONE) {
        debug(53, 2)("asHandleReply: no answer for AS %d: status %d\n", asState->as_number,
                     (int)e->mem_obj->reply->sline.status);
        asnStateFree(asState);
        return;
    }
    const int final = e->store_status != STORE_PENDING &&
                      asState->offset + size >= e->mem_obj->inmem_hi;
    int64_t consumed = asnParseWords(asState, buf, size, final);
    asState->seen = asState->offset + size;
    asState->offset += consumed;
    debug(53, 3)("asState->seen = %d, asState->offset = %d\n", (int)asState->seen,
                 (int)asState->offset);
    if (e->store_status == STORE_PENDING) {
        debug(53, 3)("asHandleReply: store_status == STORE_PENDING: %s\n", storeUrl(e));
        storeClientCopy(e, asState->seen, asState->offset, ASN_READ_SZ, asState->buf,
                        asHandleReply, asState);
    } else if (asState->seen < e->mem_obj->inmem_hi) {
        debug(53, 3)("asHandleReply: asState->seen < e->mem_obj->inmem_hi %s\n", storeUrl(e));
        storeClientCopy(e, asState->seen, asState->offset, ASN_READ_SZ, asState->buf,
                        asHandleReply, asState);
    } else {
        debug(53, 3)("asHandleReply: Done: %s\n", storeUrl(e));
        asnStateFree(asState);
    }
}

/* ---- start, page and freeing ---- */

void asnInit(void)
{
    max_keylen = ASN_MAX_KEYLEN;
    rn_init();
    if (asnTreeHead == nullptr)
        rn_newhead(&asnTreeHead, 8);
    debug(53, 3)("asnAclInitialize\n");
    for (const acl *a = Config.aclList; a; a = a->next) {
        if (a->type != ACL_SRC_AS && a->type != ACL_DST_AS)
            continue;
        for (const intlist *i = (const intlist *)a->data; i; i = i->next)
            asnCacheStart(i->i);
    }
    quelmarRegister("asndb", "AS Number Database", asnDumpPage, 0, 1);
}

static int asnPrintNet(RadixNode *rn, void *data)
{
    Packer *p = (Packer *)data;
    const AsnInfo *e = asnInfoOf(rn);
    xassert(e->e_info);
    const intlist *q = e->e_info->as_number;
    xassert(q);
    struct in_addr net;
    memcpy(&net.s_addr, e->e_net + 1, 4);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, text, sizeof(text));
    packerPrintf(p, "%15s/%d\t", text, rn_masklen(rn));
    for (; q; q = q->next)
        packerPrintf(p, " %d", q->i);
    packerPrintf(p, "\n");
    return 0;
}

void asnDumpPage(Packer *p)
{
    packerPrintf(p, "Address    \tAS Numbers\n");
    if (asnTreeHead)
        rn_walk(asnTreeHead, asnPrintNet, p);
}

static int destroyRadixNode(RadixNode *rn, void *)
{
    AsnInfo *e = (AsnInfo *)rn;
    if (rn_delete(e->e_net, e->e_netmask, asnTreeHead) == nullptr) {
        debug(53, 3)("destroyRadixNode: internal screwup\n");
        return 0;
    }
    intlistDestroy(&e->e_info->as_number);
    xfree(e->e_info);
    xfree(e);
    return 0;
}

void asnFreeMemory(void)
{
    asnGeneration++;
    if (asnTreeHead)
        rn_walk(asnTreeHead, destroyRadixNode, nullptr);
}
