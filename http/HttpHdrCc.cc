/*
 * Cache-Control values: parse a joined directive list into a bit set and the
 * max-age value, pack it back, and count directives for the statistics.
 */
#include "http/HttpHdrCc.h"

#include <cstring>

#include "http/HttpHeaderTools.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

// Each record keeps one bit per directive id plus the max-age seconds, and no text.
// httpHdrCcInitModule has to run first, because parsing looks names up in CcFieldsInfo and packing
// reads them back from it. That table is shared by all records and also collects the repeat
// counts. Parsing and httpHdrCcSetMaxAge change the CC_MAX_AGE bit and max_age together.
MEM_RECORD_SIZE(MEM_HTTPHDRCC, HttpHdrCc);

/* The type column is unused for directives. */
static const HttpHeaderFieldAttrs CcAttrs[CC_ENUM_END] = {
    {"public", CC_PUBLIC, ftInvalid},
    {"private", CC_PRIVATE, ftInvalid},
    {"no-cache", CC_NO_CACHE, ftInvalid},
    {"no-store", CC_NO_STORE, ftInvalid},
    {"no-transform", CC_NO_TRANSFORM, ftInvalid},
    {"must-revalidate", CC_MUST_REVALIDATE, ftInvalid},
    {"proxy-revalidate", CC_PROXY_REVALIDATE, ftInvalid},
    {"only-if-cached", CC_ONLY_IF_CACHED, ftInvalid},
    {"max-age", CC_MAX_AGE, ftInvalid},
    {"Other,", CC_OTHER, ftInvalid}, /* shown on the statistics page only */
};

HttpHeaderFieldInfo *CcFieldsInfo = nullptr;

static inline bool ccHas(const HttpHdrCc *cc, int id)
{
    return (cc->mask & (1 << id)) != 0;
}

void httpHdrCcInitModule(void)
{
    // A second call keeps the existing table, and with it the repeat counts.
    if (!CcFieldsInfo)
        CcFieldsInfo = httpHeaderBuildFieldsInfo(CcAttrs, CC_ENUM_END);
}

HttpHdrCc *httpHdrCcCreate(void)
{
    HttpHdrCc *cc = static_cast<HttpHdrCc *>(memAllocate(MEM_HTTPHDRCC));
    // Only max_age is set here, so the empty mask relies on memAllocate handing out zeroed memory.
    cc->max_age = -1;
    return cc;
}

HttpHdrCc *httpHdrCcParseCreate(const String *str)
{
    HttpHdrCc *cc = httpHdrCcCreate();
    if (!httpHdrCcParseInit(cc, str)) {
        httpHdrCcDestroy(cc);
        cc = nullptr;
    }
    return cc;
}

int httpHdrCcParseInit(HttpHdrCc *cc, const String *str)
{
    xassert(cc && str);
    const char *item;
    int ilen = 0;
    const char *pos = nullptr;
    while (strListGetItem(str, ',', &item, &ilen, &pos)) {
        const char *arg;
        // nlen covers the name alone, so "max-age = 5" is looked up as "max-age" and arg leads to
        // the 5.
        const int nlen = strListItemDirective(item, ilen, &arg);
        int type = httpHeaderIdByName(item, nlen, CcFieldsInfo, CC_ENUM_END);
        if (type < 0) {
            debug(65, 2)("hdr cc: unknown cache-directive: near '%s' in '%s'\n", item, strBuf(*str));
            type = CC_OTHER;
        }
        if (ccHas(cc, type)) {
            if (type != CC_OTHER)
                debug(65, 2)("hdr cc: ignoring duplicate cache-directive: near '%s' in '%s'\n", item,
                             strBuf(*str));
            // Skipping the item keeps the first value: "max-age=60, max-age=10" stays at 60.
            // Unknown directives share the CC_OTHER bit, so "foo, bar" counts one repeat.
            CcFieldsInfo[type].stat.repCount++;
            continue;
        }
        cc->mask |= 1 << type;
        if (type == CC_MAX_AGE) {
            /* A negative age is as meaningless as a missing one. */
            if (!arg || !httpHeaderParseInt(arg, &cc->max_age) || cc->max_age < 0) {
                debug(65, 2)("cc: invalid max-age specs near '%s'\n", item);
                cc->max_age = -1;
                // Clearing the bit lets a later valid max-age in the same list still be taken, and
                // leaves the mask 0 when nothing else was found.
                cc->mask &= ~(1 << CC_MAX_AGE);
            }
        }
    }
    return cc->mask != 0;
}

void httpHdrCcDestroy(HttpHdrCc *cc)
{
    xassert(cc);
    memFree(cc, MEM_HTTPHDRCC);
}

void httpHdrCcPackInto(const HttpHdrCc *cc, Packer *p)
{
    xassert(cc && p);
    int pcount = 0;
    for (int flag = 0; flag < CC_OTHER; ++flag) {
        // max_age is asked before the bit: 60 is written even with the bit clear, while a set bit
        // with max_age -1 gives the bare name.
        if (flag == CC_MAX_AGE && cc->max_age >= 0) {
            packerPrintf(p, "%smax-age=%d", pcount ? ", " : "", cc->max_age);
            pcount++;
        } else if (ccHas(cc, flag)) {
            packerPrintf(p, "%s%s", pcount ? ", " : "", strBuf(CcFieldsInfo[flag].name));
            pcount++;
        }
    }
}

void httpHdrCcSetMaxAge(HttpHdrCc *cc, int max_age)
{
    xassert(cc);
    cc->max_age = max_age;
    if (max_age >= 0)
        cc->mask |= 1 << CC_MAX_AGE;
    else
        cc->mask &= ~(1 << CC_MAX_AGE);
}

void httpHdrCcUpdateStats(const HttpHdrCc *cc, StatHist *hist)
{
    xassert(cc && hist);
    // Unlike the packing loop, this one includes CC_OTHER.
    for (int c = 0; c < CC_ENUM_END; ++c) {
        if (ccHas(cc, c))
            statHistCount(hist, c);
    }
}
