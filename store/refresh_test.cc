// Freshness rules: the decision table over rules, time stamps, the client's
// reload and max-age wishes and each caller's look-ahead, the counter each
// outcome lands in, refreshIsCachable, getMaxAge and the "refresh" page.
#include "store/refresh.h"

#include <gtest/gtest.h>

#include <regex.h>

#include <climits>
#include <cstring>

#include <string>
#include <vector>

#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "store/store.h"
#include "store/store_test_setup.h"

namespace {

// Checks the staleness decision mostly through tables: a row describes rules, time stamps and
// client wishes, and the test builds a real entry and request from it. The fixture turns Rule
// values into the linked list that the checks read from Config, and frees it again. The counters
// live for the whole process, so tests compare them before and after a call, or save and restore
// them.
struct Rule {
    const char *pattern;
    int min, max; /* seconds */
    double pct;
    // Flags left out of an initialiser are false, so {".", 600, 3600, 0.2, true} sets
    // override_expire alone.
    bool override_expire, override_lastmod, reload_into_ims, ignore_reload;
};

class RefreshTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        // refreshInit may run only once per process, while SetUp runs before each test; the static
        // flag bridges the two.
        static bool registered = false;
        if (!registered) {
            refreshInit();
            registered = true;
        }
    }
    void TearDown() override
    {
        clearRules();
        storeTestDropAllEntries();
    }
    void setRules(const std::vector<Rule> &rules)
    {
        clearRules();
        // T is the link to fill next: first the list head, then the next field of the newest rule.
        // Rules thus keep the order given, which matters because the first match wins.
        refresh_t **T = &Config.refresh_pattern;
        for (const Rule &r : rules) {
            // Zeroed memory leaves next null, so the last rule added ends the list.
            refresh_t *t = (refresh_t *)xcalloc(1, sizeof(refresh_t));
            t->pattern = xstrdup(r.pattern);
            // REG_NOSUB fits the lookup, which asks only whether the URL matches and not where.
            EXPECT_EQ(regcomp(&t->compiled_pattern, r.pattern, REG_EXTENDED | REG_NOSUB), 0);
            t->min = r.min;
            t->max = r.max;
            t->pct = r.pct;
            t->flags.override_expire = r.override_expire;
            t->flags.override_lastmod = r.override_lastmod;
            t->flags.reload_into_ims = r.reload_into_ims;
            t->flags.ignore_reload = r.ignore_reload;
            *T = t;
            T = &t->next;
        }
    }
    void clearRules()
    {
        while (refresh_t *t = Config.refresh_pattern) {
            // The head moves on before the rule is freed, since next is stored inside it.
            Config.refresh_pattern = t->next;
            // regfree releases what regcomp allocated within the struct, so it has to come before
            // the struct itself is freed.
            regfree(&t->compiled_pattern);
            xfree(t->pattern);
            xfree(t);
        }
    }
};

// Picks the function under test. DIGEST looks 3600 s ahead; CHECK_NO_REQUEST uses the same
// function with no look-ahead, to reach refreshCheck without a request.
enum Caller { HTTP, ICP, DIGEST, CHECK_NO_REQUEST };

/* One decision: the entry (times relative to now), the request and the rule
 * set; the answer and the counter that must count it. */
struct DecisionCase {
    const char *name;
    std::vector<Rule> rules;
    const char *url; /* none: an entry without in-memory part */
    // A negative value puts the time stamp in the future, which gives a negative age.
    int stored_ago;  /* now - timestamp */
    // 0 means changed in the very second of storing; a negative value puts the change after the
    // time stamp.
    int lastmod_before; /* timestamp - lastmod; INT_MIN: no Last-Modified */
    int expires_in;  /* expires - now; INT_MIN: no expiry */
    bool revalidate;
    Caller caller;
    bool reload;     /* nocache_to_ims */
    int max_age;     /* client Cache-Control max-age; -1 none */
    int reload_into_ims_global;
    int stale;
    // A pointer to member lets a row name its counter, whichever caller's row of the table is then
    // examined. It is null for the negative age with a request, which counts only in total.
    int RefreshCounts::*counter; /* none: no outcome counter */
    int RefreshCounts::*maybe;   /* a "maybe" counter on the way, or none */
    bool gains_nocache;
};

// INT_MIN serves as the marker because 0 and negative offsets are real inputs, such as an expiry
// 100 s in the past.
constexpr int NONE = INT_MIN;
// Uses the same limits as the built-in defaults and sets no option, so a reload is decided by the
// request and the global setting alone.
const Rule plain = {".", 0, 259200, 0.2, false, false, false, false};

TEST_F(RefreshTest, DecisionTable)
{
    // In the factor rows the result is stored_ago over lastmod_before: 100/1000 is fresh under
    // 0.20, while 300/1000 and exactly 200/1000 are stale. The expiry 20 s ahead is fresh for
    // HTTP, but stale for ICP at 30 s and for the digest at 3600 s.
    const DecisionCase cases[] = {
        {"no rules, factor 0.1", {}, "http://a/", 100, 1000, NONE, false, HTTP, false, -1, 0, 0,
         &RefreshCounts::last_modified_factor_fresh, nullptr, false},
        {"no rules, factor 0.3", {}, "http://a/", 300, 1000, NONE, false, HTTP, false, -1, 0, 1,
         &RefreshCounts::last_modified_factor_stale, nullptr, false},
        {"factor exactly pct is stale", {}, "http://a/", 200, 1000, NONE, false, HTTP, false, -1, 0, 1,
         &RefreshCounts::last_modified_factor_stale, nullptr, false},
        {"last-modified now", {}, "http://a/", 0, 0, NONE, false, HTTP, false, -1, 0, 1,
         &RefreshCounts::response_lmt_now_stale, nullptr, false},
        {"expires ahead, client hit", {}, "http://a/", 10, 0, 20, false, HTTP, false, -1, 0, 0,
         &RefreshCounts::response_expires_fresh, nullptr, false},
        {"expires ahead, ICP looks 30 s on", {}, "http://a/", 10, 0, 20, false, ICP, false, -1, 0, 1,
         &RefreshCounts::response_expires_stale, nullptr, false},
        {"expires ahead, digest looks an hour on", {}, "http://a/", 10, 0, 20, false, DIGEST, false, -1, 0, 1,
         &RefreshCounts::response_expires_stale, nullptr, false},
        {"expires exactly now", {}, "http://a/", 10, NONE, 0, false, HTTP, false, -1, 0, 1,
         &RefreshCounts::response_expires_stale, nullptr, false},
        {"older than max despite a small factor", {{"^http://a/", 0, 3600, 0.5}}, "http://a/x", 7200, 1000000,
         NONE, false, HTTP, false, -1, 0, 1, &RefreshCounts::conf_max_age_stale, nullptr, false},
        {"first matching rule wins", {{"^http://b/", 0, 10, 0.2}, {"^http://a/", 0, 3600, 0.5}}, "http://a/x",
         100, 1000, NONE, false, HTTP, false, -1, 0, 0, &RefreshCounts::last_modified_factor_fresh, nullptr,
         false},
        {"reload with ignore-reload goes on", {{".", 0, 3600, 0.5, false, false, false, true}}, "http://a/", 100,
         1000, NONE, false, HTTP, true, -1, 0, 0, &RefreshCounts::last_modified_factor_fresh,
         &RefreshCounts::request_reload_ignore_maybe, false},
        {"reload with reload-into-ims", {{".", 0, 3600, 0.5, false, false, true, false}}, "http://a/", 100, 1000,
         NONE, false, HTTP, true, -1, 0, 1, &RefreshCounts::request_reload2ims_stale, nullptr, false},
        {"reload with the global reload_into_ims", {plain}, "http://a/", 100, 1000, NONE, false, HTTP, true, -1, 1,
         1, &RefreshCounts::request_reload2ims_stale, nullptr, false},
        {"plain client reload", {plain}, "http://a/", 100, 1000, NONE, false, HTTP, true, -1, 0, 1,
         &RefreshCounts::request_reload_stale, nullptr, true},
        {"client max-age 0, one second old", {}, "http://a/", 1, 1000, 3600, false, HTTP, false, 0, 0, 1,
         &RefreshCounts::request_max_age_stale, nullptr, false},
        {"client max-age 0, stored this second", {}, "http://a/", 0, 1000, 3600, false, HTTP, false, 0, 0, 0,
         &RefreshCounts::response_expires_fresh, nullptr, false},
        {"client max-age above the age", {}, "http://a/", 50, 1000, 3600, false, HTTP, false, 60, 0, 0,
         &RefreshCounts::response_expires_fresh, nullptr, false},
        {"revalidate before any rule", {{".", 100000, 200000, 1.0, true, true}}, "http://a/", 1, NONE, 3600, true,
         HTTP, false, -1, 0, 1, &RefreshCounts::revalidate_stale, nullptr, false},
        {"negative age with a request", {}, "http://a/", -10, NONE, 3600, false, HTTP, false, -1, 0, 1, nullptr,
         nullptr, false},
        {"negative age without a request", {}, "http://a/", -10, NONE, 3600, false, CHECK_NO_REQUEST, false, -1, 0,
         0, &RefreshCounts::response_expires_fresh, nullptr, false},
        {"override-expire within min", {{".", 600, 3600, 0.2, true}}, "http://a/", 500, NONE, -100, false, HTTP,
         false, -1, 0, 0, &RefreshCounts::min_age_override_exp_fresh, nullptr, false},
        {"override-expire past min", {{".", 600, 3600, 0.2, true}}, "http://a/", 700, NONE, -100, false, HTTP,
         false, -1, 0, 1, &RefreshCounts::response_expires_stale, nullptr, false},
        {"override-lastmod within min", {{".", 600, 3600, 0.2, false, true}}, "http://a/", 600, 0, NONE, false,
         HTTP, false, -1, 0, 0, &RefreshCounts::min_age_override_lmt_fresh, nullptr, false},
        {"last-modified in the future, within min", {{".", 600, 3600, 0.2}}, "http://a/", 100, -50, NONE, false,
         HTTP, false, -1, 0, 0, &RefreshCounts::conf_min_age_fresh, &RefreshCounts::response_lmt_future_maybe,
         false},
        {"nothing known, within min", {{".", 600, 3600, 0.2}}, "http://a/", 600, NONE, NONE, false, HTTP, false,
         -1, 0, 0, &RefreshCounts::conf_min_age_fresh, nullptr, false},
        {"nothing known, past min", {{".", 600, 3600, 0.2}}, "http://a/", 601, NONE, NONE, false, HTTP, false, -1,
         0, 1, &RefreshCounts::default_stale, nullptr, false},
        {"no URL: only the rule written '.' applies", {{"^http://", 0, 10, 0.2}, {".", 1000, 3600, 0.2}}, nullptr,
         100, NONE, NONE, false, CHECK_NO_REQUEST, false, -1, 0, 0, &RefreshCounts::conf_min_age_fresh, nullptr,
         false},
        {"no URL and no '.' rule: the defaults", {{"^http://", 1000, 3600, 0.2}}, nullptr, 100, NONE, NONE, false,
         CHECK_NO_REQUEST, false, -1, 0, 1, &RefreshCounts::default_stale, nullptr, false},
    };
    for (const DecisionCase &c : cases) {
        setRules(c.rules);
        // Set for every row, so that the one row using the global option does not affect those
        // after it.
        Config.onoff.reload_into_ims = c.reload_into_ims_global;
        // Without a URL the entry gets no in-memory part, which forces the lookup of the rule
        // written ".".
        StoreEntry *e = c.url ? new_StoreEntry(1, c.url, nullptr) : new_StoreEntry(0, nullptr, nullptr);
        e->timestamp = currentSeconds - c.stored_ago;
        // -1 is what refreshCheck takes as unknown. The change time is counted back from the time
        // stamp, not from now: stored 100 s ago and changed 1000 s before that is now - 1100.
        e->lastmod = c.lastmod_before == NONE ? -1 : e->timestamp - c.lastmod_before;
        e->expires = c.expires_in == NONE ? -1 : currentSeconds + c.expires_in;
        if (c.revalidate)
            EBIT_SET(e->flags, ENTRY_REVALIDATE);
        // The request is built for every row, but the digest calls never see it:
        // refreshCheckDigest takes the one belonging to the entry. The reference taken here is
        // given back by requestUnlink.
        request_t *req = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
        req->flags.nocache_to_ims = c.reload;
        // Without a max-age the cache_control pointer is left alone, so those rows also cover
        // requests that carry no such header.
        if (c.max_age >= 0) {
            req->cache_control = httpHdrCcCreate();
            req->cache_control->max_age = c.max_age;
        }
        RefreshCounts *rc = nullptr;
        // Neither valid answer, so a caller missing from the switch below would fail the
        // comparison.
        int stale = -1;
        switch (c.caller) {
        case HTTP:
            rc = &refreshCountsTable[rcHTTP];
            break;
        case ICP:
            rc = &refreshCountsTable[rcICP];
            break;
        case DIGEST:
        case CHECK_NO_REQUEST:
            rc = &refreshCountsTable[rcCDigest];
            break;
        }
        // Copied before the call, because earlier rows have already moved the same counters.
        RefreshCounts before = *rc;
        switch (c.caller) {
        case HTTP:
            stale = refreshCheckHTTP(e, req);
            break;
        case ICP:
            stale = refreshCheckICP(e, req);
            break;
        case DIGEST:
            stale = refreshCheckDigest(e, 3600);
            break;
        case CHECK_NO_REQUEST:
            stale = refreshCheckDigest(e, 0);
            break;
        }
        EXPECT_EQ(stale, c.stale) << c.name;
        EXPECT_EQ(rc->total - before.total, 1) << c.name;
        // exactly the named counters moved
        int moved = 0;
        // Lists each counter of RefreshCounts except total. A counter added to the struct has to
        // be added here too, or a stray increment of it goes unnoticed.
        int RefreshCounts::*all[] = {&RefreshCounts::revalidate_stale, &RefreshCounts::request_max_age_stale,
                                     &RefreshCounts::request_reload2ims_stale, &RefreshCounts::request_reload_stale,
                                     &RefreshCounts::min_age_override_exp_fresh,
                                     &RefreshCounts::min_age_override_lmt_fresh,
                                     &RefreshCounts::response_expires_stale, &RefreshCounts::response_expires_fresh,
                                     &RefreshCounts::conf_max_age_stale, &RefreshCounts::last_modified_factor_fresh,
                                     &RefreshCounts::last_modified_factor_stale,
                                     &RefreshCounts::response_lmt_now_stale, &RefreshCounts::conf_min_age_fresh,
                                     &RefreshCounts::default_stale, &RefreshCounts::request_reload_ignore_maybe,
                                     &RefreshCounts::response_lmt_future_maybe};
        for (int RefreshCounts::*m : all)
            moved += (*rc).*m - before.*m;
        // The sum shows that nothing else moved; the checks below show that the named ones did. A
        // row expects 0, 1 or 2, for example 2 when an ignored reload ends in a factor decision.
        EXPECT_EQ(moved, (c.counter ? 1 : 0) + (c.maybe ? 1 : 0)) << c.name;
        if (c.counter) {
            EXPECT_EQ((*rc).*(c.counter) - before.*(c.counter), 1) << c.name;
        }
        if (c.maybe) {
            EXPECT_EQ((*rc).*(c.maybe) - before.*(c.maybe), 1) << c.name;
        }
        // Only the plain client reload may set the flag; turning a reload into a revalidation must
        // leave it clear.
        EXPECT_EQ((bool)req->flags.nocache, c.gains_nocache) << c.name;
        requestUnlink(req);
        destroy_StoreEntry(e);
    }
}

// The entries are stored now and checked 60 s ahead, so their age is 60. An expiry in 120 s is
// still fresh and settles it at once; one in 20 s is stale, and then Last-Modified and the body
// length decide.
TEST_F(RefreshTest, WorthStoringNeedsSixtyFreshSecondsOrAValidator)
{
    struct Case {
        const char *name;
        int expires_in; /* NONE: no expiry */
        // With 0 the change time equals the time stamp. The expiry is tested earlier, so here the
        // value only shows that a Last-Modified exists.
        int lastmod_before;
        int64_t content_length;
        // When false there is no reply to hold content_length, so the 0 in the last row is never
        // applied and the entry counts as worth storing.
        bool has_mem;
        int cachable;
    } cases[] = {
        {"fresh for two minutes", 120, NONE, -1, true, 1},
        {"stale within a minute, no Last-Modified", 20, NONE, 500, true, 0},
        {"no expiry, no Last-Modified", NONE, NONE, 500, true, 0},
        {"Last-Modified, empty body", 20, 0, 0, true, 0},
        {"Last-Modified, some body", 20, 0, 500, true, 1},
        {"Last-Modified, length unknown", 20, 0, -1, true, 1},
        {"Last-Modified, only on disk", 20, 0, 0, false, 1},
    };
    int64_t store_total = refreshCountsTable[rcStore].total;
    for (const Case &c : cases) {
        StoreEntry *e = c.has_mem ? new_StoreEntry(1, "http://s/", nullptr) : new_StoreEntry(0, nullptr, nullptr);
        e->timestamp = currentSeconds;
        e->expires = c.expires_in == NONE ? -1 : currentSeconds + c.expires_in;
        e->lastmod = c.lastmod_before == NONE ? -1 : e->timestamp - c.lastmod_before;
        if (c.has_mem)
            e->mem_obj->reply->content_length = c.content_length;
        EXPECT_EQ(refreshIsCachable(e), c.cachable) << c.name;
        destroy_StoreEntry(e);
    }
    // Each call makes exactly one check, whichever return it takes, so the total grows by the
    // number of rows.
    EXPECT_EQ(refreshCountsTable[rcStore].total - store_total, (int64_t)(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(RefreshTest, MaxAgeOfTheFirstMatchingRule)
{
    // The .gif URL matches both rules and takes the first, 604800. The ftp URL matches neither and
    // falls back to 259200, as does every URL once the list is empty.
    setRules({{"\\.gif$", 0, 604800, 0.2}, {"^http://", 0, 86400, 0.2}});
    EXPECT_EQ(getMaxAge("http://x/a.gif"), 604800);
    EXPECT_EQ(getMaxAge("http://x/a.html"), 86400);
    EXPECT_EQ(getMaxAge("ftp://x/a.html"), 259200);
    clearRules();
    EXPECT_EQ(getMaxAge("http://x/a.gif"), 259200);
}

TEST_F(RefreshTest, StatsPage)
{
    RefreshCounts saved[rcCount];
    // The test needs known numbers on the page, so the real counters are put aside and copied back
    // at the end.
    memcpy(saved, refreshCountsTable, sizeof(saved));
    for (RefreshCounts &rc : refreshCountsTable) {
        // The label is carried over the memset, because refreshInit will not run again to set it.
        const char *label = rc.proto;
        memset(&rc, 0, sizeof(rc));
        rc.proto = label;
    }
    RefreshCounts &h = refreshCountsTable[rcHTTP];
    // The two outcomes add up to the total, 3 + 1 = 4, giving 75% and 25%. The "maybe" counter
    // stands outside that sum and is shown as 2/4, or 50%.
    h.total = 4;
    h.last_modified_factor_fresh = 3;
    h.default_stale = 1;
    h.response_lmt_future_maybe = 2;
    StoreEntry *page = storeCreateEntry("http://page/", "http://page/", null_request_flags, METHOD_GET);
    storeBuffer(page); // as the cache manager builds its pages
    storeTestWritePage(page, refreshStats);
    const std::string text = storeTestEntryText(page);
    // Outcomes at zero get no line, while the total line is printed regardless. Labels are padded
    // to ten characters, and the longer "Cache Digests" is not cut.
    const char *expect = "\nRefreshCheck calls per protocol\n\n"
                         "Protocol\t#Calls\t%Calls\n"
                         "      HTTP\t     4\t100.00\n"
                         "       ICP\t     0\t  0.00\n"
                         "Cache Digests\t     0\t  0.00\n"
                         "  On Store\t     0\t  0.00\n"
                         "\n\nRefreshCheck histograms for various protocols\n"
                         "\n\nHTTP histogram:\n"
                         "Category\tCount\t%Total\n"
                         "last_modified_factor_fresh\t     3\t 75.00\n"
                         "default_stale\t     1\t 25.00\n"
                         "total\t     4\t100.00\n"
                         "response_lmt_future_maybe\t     2\t 50.00\n"
                         "\n\nICP histogram:\n"
                         "Category\tCount\t%Total\n"
                         "total\t     0\t  0.00\n"
                         "\n\nCache Digests histogram:\n"
                         "Category\tCount\t%Total\n"
                         "total\t     0\t  0.00\n"
                         "\n\nOn Store histogram:\n"
                         "Category\tCount\t%Total\n"
                         "total\t     0\t  0.00\n";
    EXPECT_EQ(text, expect);
    memcpy(refreshCountsTable, saved, sizeof(saved));
    storeAbort(page);
    storeUnlockObject(page);
}

} // namespace
