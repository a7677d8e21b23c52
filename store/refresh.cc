/*
 * Freshness rules: the staleness decision for a store entry over the first
 * matching refresh rule, the entry's time stamps and the client's reload and
 * max-age wishes; the per-caller outcome counters and the "refresh" page.
 */
#include "store/refresh.h"

#include <regex.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/rfc1123.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "store/store.h"

// Decides whether an entry is still fresh and counts the reason. The per-caller wrappers hand
// refreshCheck a look-ahead and their own row of this table; it runs a fixed sequence of tests and
// returns at the first one that settles the matter. refreshIsCachable turns that answer into a
// storing decision, and refreshStats prints the rows. refreshInit has to run before the first
// check, because it clears the table and sets the labels that checks and page print.
RefreshCounts refreshCountsTable[rcCount];

/* Defaults when no rule applies. */
#define REFRESH_DEFAULT_MIN 0
// Share of the object's age at storing time: one stored 1000 s after its last change stays fresh
// for less than 200 s.
#define REFRESH_DEFAULT_PCT 0.20
#define REFRESH_DEFAULT_MAX 259200

/* Look-ahead of the ICP check and of the "worth storing" check. */
#define REFRESH_ICP_DELTA 30
#define REFRESH_STORE_DELTA 60

// List order decides, so a broad rule placed early hides later ones. The result points into the
// configured list and is not a copy.
static const refresh_t *refreshLimits(const char *url)
{
    for (const refresh_t *R = Config.refresh_pattern; R; R = R->next) {
        if (regexec(&R->compiled_pattern, url, 0, nullptr, 0) == 0)
            return R;
    }
    return nullptr;
}

/* Without a URL only a rule written as "." applies. */
static const refresh_t *refreshUncompiledPattern(const char *pat)
{
    for (const refresh_t *R = Config.refresh_pattern; R; R = R->next) {
        if (strcmp(R->pattern, pat) == 0)
            return R;
    }
    return nullptr;
}

// The order of the tests is the policy: moving one changes which rule wins. The "maybe" counters
// do not end the check, so such a call also goes on to a later test.
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta, RefreshCounts *rc)
{
    // The look-ahead moves the clock forward: with delta 30, an entry expiring in 20 s already
    // counts as expired.
    time_t check_time = currentSeconds + delta;
    const char *uri = nullptr;
    if (entry->mem_obj)
        uri = entry->mem_obj->url;
    else if (request)
        uri = urlCanonicalForm(request);
    debug(22, 3)("refreshCheck(%s): '%s'\n", rc->proto, uri ? uri : "<none>");
    rc->total++;
    // Tested before the rule lookup, so no override option can make such an entry fresh.
    if (EBIT_TEST(entry->flags, ENTRY_REVALIDATE)) {
        debug(22, 3)("refreshCheck: YES: Required Authorization\n");
        rc->revalidate_stale++;
        return 1;
    }
    const refresh_t *R = uri ? refreshLimits(uri) : refreshUncompiledPattern(".");
    const char *pattern = "<none>";
    time_t min = REFRESH_DEFAULT_MIN;
    double pct = REFRESH_DEFAULT_PCT;
    time_t max = REFRESH_DEFAULT_MAX;
    int override_expire = 0, override_lastmod = 0, reload_into_ims = 0, ignore_reload = 0;
    if (R) {
        pattern = R->pattern;
        min = R->min;
        pct = R->pct;
        max = R->max;
        override_expire = R->flags.override_expire;
        override_lastmod = R->flags.override_lastmod;
        reload_into_ims = R->flags.reload_into_ims;
        ignore_reload = R->flags.ignore_reload;
    }
    // The global option only fills in for a rule that leaves this off; a rule cannot switch the
    // global setting off.
    if (!reload_into_ims)
        reload_into_ims = Config.onoff.reload_into_ims;
    debug(22, 3)("refreshCheck: Matched '%s %d %d%% %d'\n", pattern, (int)min, (int)(100.0 * pct), (int)max);
    time_t age = check_time - entry->timestamp;
    debug(22, 3)("refreshCheck: age = %d\n", (int)age);
    debug(22, 3)("\tcheck_time:\t%s\n", rfc1123Format(check_time));
    debug(22, 3)("\tentry->timestamp:\t%s\n", rfc1123Format(entry->timestamp));
    if (request) {
        // ignore_reload is looked at first and wins when both options are set. It only drops the
        // reload wish; the tests below still decide.
        if (request->flags.nocache_to_ims) {
            if (ignore_reload) {
                debug(22, 3)("refreshCheck: MAYBE: ignore-reload\n");
                rc->request_reload_ignore_maybe++;
            } else if (reload_into_ims) {
                debug(22, 3)("refreshCheck: YES: reload-into-ims\n");
                rc->request_reload2ims_stale++;
                return 1;
            } else {
                debug(22, 3)("refreshCheck: YES: client reload\n");
                request->flags.nocache = 1;
                rc->request_reload_stale++;
                return 1;
            }
        }
        // The time stamp lies after the checked moment. This return moves no outcome counter, and
        // without a request the check simply carries on.
        if (age < 0) {
            debug(22, 3)("refreshCheck: YES: age < 0\n");
            return 1;
        }
        // -1 means the client gave no max-age, while 0 is a real limit: an age of 1 is stale, an
        // age of 0 passes on to the next tests.
        if (request->cache_control && request->cache_control->max_age > -1) {
            if (age > request->cache_control->max_age) {
                debug(22, 3)("refreshCheck: YES: age > client-max-age\n");
                rc->request_max_age_stale++;
                return 1;
            }
        }
    }
    // Placed before the expiry test so that it can beat it: with min 600, an entry aged 500 that
    // expired 100 s ago is fresh.
    if (override_expire && age <= min) {
        debug(22, 3)("refreshCheck: NO: age < min && override_expire\n");
        rc->min_age_override_exp_fresh++;
        return 0;
    }
    // A known expiry time settles the matter either way, so max and Last-Modified count only for
    // entries without one.
    if (entry->expires > -1) {
        if (entry->expires <= check_time) {
            debug(22, 3)("refreshCheck: YES: expires <= curtime\n");
            rc->response_expires_stale++;
            return 1;
        }
        debug(22, 3)("refreshCheck: NO: expires > curtime\n");
        rc->response_expires_fresh++;
        return 0;
    }
    // Caps the factor rule below: at age 7200 with max 3600 the entry is stale, however small its
    // factor.
    if (age > max) {
        debug(22, 3)("refreshCheck: YES: age > max\n");
        rc->conf_max_age_stale++;
        return 1;
    }
    if (override_lastmod && age <= min) {
        debug(22, 3)("refreshCheck: NO: age < min && override_lastmod\n");
        rc->min_age_override_lmt_fresh++;
        return 0;
    }
    if (entry->lastmod > -1) {
        // The strict comparison also keeps the divisor above zero.
        if (entry->timestamp > entry->lastmod) {
            // Stored 1000 s after the last change, age 100 gives 0.1, fresh under 0.20; age 200
            // gives exactly 0.2 and is stale.
            double factor = (double)age / (double)(entry->timestamp - entry->lastmod);
            debug(22, 3)("refreshCheck: factor = %f\n", factor);
            if (factor < pct) {
                debug(22, 3)("refreshCheck: NO: factor < pct\n");
                rc->last_modified_factor_fresh++;
                return 0;
            }
            debug(22, 3)("refreshCheck: YES: factor >= pct\n");
            rc->last_modified_factor_stale++;
            return 1;
        }
        if (entry->timestamp == entry->lastmod) {
            debug(22, 3)("refreshCheck: YES: last-modified 'now'\n");
            rc->response_lmt_now_stale++;
            return 1;
        }
        debug(22, 3)("refreshCheck: MAYBE: last-modified in the future\n");
        // A change date after the storing time gives no usable factor, so min decides below.
        rc->response_lmt_future_maybe++;
    }
    if (age <= min) {
        debug(22, 3)("refreshCheck: NO: age <= min\n");
        rc->conf_min_age_fresh++;
        return 0;
    }
    debug(22, 3)("refreshCheck: YES: default stale\n");
    rc->default_stale++;
    return 1;
}

int refreshCheckHTTP(const StoreEntry *entry, request_t *request)
{
    return refreshCheck(entry, request, 0, &refreshCountsTable[rcHTTP]);
}

int refreshCheckICP(const StoreEntry *entry, request_t *request)
{
    return refreshCheck(entry, request, REFRESH_ICP_DELTA, &refreshCountsTable[rcICP]);
}

int refreshCheckDigest(const StoreEntry *entry, time_t delta)
{
    // An entry without an in-memory part yields neither request nor URL, so the client tests are
    // skipped and only a "." rule can match.
    request_t *request = entry->mem_obj ? entry->mem_obj->request : nullptr;
    return refreshCheck(entry, request, delta, &refreshCountsTable[rcCDigest]);
}

int refreshIsCachable(const StoreEntry *entry)
{
    /* fresh for at least another minute: worth storing */
    if (refreshCheck(entry, nullptr, REFRESH_STORE_DELTA, &refreshCountsTable[rcStore]) == 0)
        return 1;
    /* soon stale and impossible to revalidate */
    if (entry->lastmod < 0)
        return 0;
    // A Last-Modified time is known here; without reply data to judge by, that is enough.
    if (entry->mem_obj == nullptr)
        return 1;
    if (entry->mem_obj->reply == nullptr)
        return 1;
    // Only a length of exactly 0 is refused; an unknown length of -1 passes.
    if (entry->mem_obj->reply->content_length == 0)
        return 0;
    return 1;
}

time_t getMaxAge(const char *url)
{
    debug(22, 3)("getMaxAge: '%s'\n", urlLogForm(url));
    const refresh_t *R = refreshLimits(url);
    if (R)
        return R->max;
    return REFRESH_DEFAULT_MAX;
}

static void refreshCountsStats(Packer *p, const RefreshCounts *rc)
{
    int sum = 0;
    int tot = rc->total;
    packerPrintf(p, "\n\n%s histogram:\n", rc->proto);
    packerPrintf(p, "Category\tCount\t%%Total\n");
    struct row {
        const char *name;
        int count;
    };
    // The two "maybe" counters stay out of these rows: their checks went on to another outcome,
    // and adding them to sum would count a check twice.
    const row rows[] = {
        {"revalidate_stale", rc->revalidate_stale},
        {"request_reload2ims_stale", rc->request_reload2ims_stale},
        {"request_reload_stale", rc->request_reload_stale},
        {"request_max_age_stale", rc->request_max_age_stale},
        {"min_age_override_exp_fresh", rc->min_age_override_exp_fresh},
        {"response_expires_stale", rc->response_expires_stale},
        {"response_expires_fresh", rc->response_expires_fresh},
        {"conf_max_age_stale", rc->conf_max_age_stale},
        {"min_age_override_lmt_fresh", rc->min_age_override_lmt_fresh},
        {"last_modified_factor_fresh", rc->last_modified_factor_fresh},
        {"last_modified_factor_stale", rc->last_modified_factor_stale},
        {"response_lmt_now_stale", rc->response_lmt_now_stale},
        {"conf_min_age_fresh", rc->conf_min_age_fresh},
        {"default_stale", rc->default_stale},
    };
    for (const row &r : rows) {
        sum += r.count;
        if (r.count)
            packerPrintf(p, "%s\t%6d\t%6.2f\n", r.name, r.count, percentDouble(r.count, tot));
    }
    // Printed after the loop because sum is complete only then; the rows above are shares of tot
    // instead.
    packerPrintf(p, "%s\t%6d\t%6.2f\n", "total", tot, percentDouble(tot, sum));
    if (rc->request_reload_ignore_maybe)
        packerPrintf(p, "%s\t%6d\t%6.2f\n", "request_reload_ignore_maybe", rc->request_reload_ignore_maybe,
                     percentDouble(rc->request_reload_ignore_maybe, sum));
    if (rc->response_lmt_future_maybe)
        packerPrintf(p, "%s\t%6d\t%6.2f\n", "response_lmt_future_maybe", rc->response_lmt_future_maybe,
                     percentDouble(rc->response_lmt_future_maybe, sum));
}

void refreshStats(Packer *p)
{
    // The grand total is needed first, as the divisor for each row's share.
    int total = 0;
    for (int i = 0; i < rcCount; i++)
        total += refreshCountsTable[i].total;
    packerPrintf(p, "\nRefreshCheck calls per protocol\n\n");
    packerPrintf(p, "Protocol\t#Calls\t%%Calls\n");
    for (int i = 0; i < rcCount; i++)
        packerPrintf(p, "%10s\t%6d\t%6.2f\n", refreshCountsTable[i].proto, refreshCountsTable[i].total,
                     percentDouble(refreshCountsTable[i].total, total));
    packerPrintf(p, "\n\nRefreshCheck histograms for various protocols\n");
    for (int i = 0; i < rcCount; i++)
        refreshCountsStats(p, &refreshCountsTable[i]);
}

void refreshInit(void)
{
    // This wipes the labels as well, so they are assigned afterwards.
    memset(refreshCountsTable, 0, sizeof(refreshCountsTable));
    refreshCountsTable[rcHTTP].proto = "HTTP";
    refreshCountsTable[rcICP].proto = "ICP";
    refreshCountsTable[rcCDigest].proto = "Cache Digests";
    refreshCountsTable[rcStore].proto = "On Store";
    quelmarRegister("refresh", "Refresh Algorithm Statistics", refreshStats, 0, 1);
}
