// The FQDN cache's reply parser and its lookups when no resolver pool exists.
#include "lookup/fqdncache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "config/cache_cf.h"
#include "lookup/ipcache.h"
#include "lookup/namecache_test_setup.h"
#include "runtime/cbdata.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

namespace {

TEST(FqdncacheParse, RepliesTable)
{
    namecacheTestInit();
    const struct {
        const char *label;
        const char *reply;
        fqdncache_status_t status;
        // Seconds from currentSeconds to the expected expiry; 0 means the entry expires in the
        // same second it was parsed.
        int ttl;
        const char *name;  // nullptr: no name
        const char *error; // nullptr: no text
    } cases[] = {
        {"lost reply", nullptr, FQDN_NEGATIVE_CACHED, 0, nullptr, nullptr},
        {"empty line", "", FQDN_NEGATIVE_CACHED, 0, nullptr, nullptr},
        {"failure", "$fail Host not found", FQDN_NEGATIVE_CACHED, kNegativeTtl, nullptr,
         "Host not found"},
        {"failure without text", "$fail", FQDN_NEGATIVE_CACHED, kNegativeTtl, nullptr, nullptr},
        {"address answer", "$addr 10 10.0.0.1", FQDN_NEGATIVE_CACHED, 0, nullptr, nullptr},
        {"no ttl", "$name", FQDN_NEGATIVE_CACHED, 0, nullptr, nullptr},
        {"one name", "$name 40 host.example.test", FQDN_CACHED, 40, "host.example.test", nullptr},
        {"three names keep the first", "$name 40 a.test b.test c.test", FQDN_CACHED, 40, "a.test",
         nullptr},
        {"ttl zero gives default", "$name 0 a.test", FQDN_CACHED, kPositiveTtl, "a.test", nullptr},
        {"no name is a positive answer without a name", "$name 40", FQDN_CACHED, 40, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        // Nothing is initialised here, so the parser has to set every field checked below, even
        // for a null reply.
        fqdncache_reply r;
        fqdncacheParse(c.reply, &r);
        EXPECT_EQ(c.status, r.status) << c.label;
        // The reply's expiry is an absolute time: for "$name 40 a.test b.test c.test" it is
        // currentSeconds + 40, so the difference is 40.
        EXPECT_EQ(c.ttl, (int)(r.expires - currentSeconds)) << c.label;
        if (c.name) {
            EXPECT_EQ(1, r.name_count) << c.label;
            EXPECT_STREQ(c.name, r.names[0] ? r.names[0] : "(none)") << c.label;
        } else {
            EXPECT_EQ(0, r.name_count) << c.label;
        }
        if (c.error)
            EXPECT_STREQ(c.error, r.error_message ? r.error_message : "(none)") << c.label;
        else
            EXPECT_EQ(nullptr, r.error_message) << c.label;
        // The names and the error text belong to the caller after parsing. Only the first
        // name_count slots are freed, as the others may hold no valid pointer.
        for (int k = 0; k < r.name_count; k++)
            xfree(r.names[k]);
        xfree(r.error_message);
    }
}

struct Answer {
    int calls = 0;
    // A non-null start value lets the test tell a NULL answer from a handler that never ran.
    const char *name = "unset";
};

void recordName(const char *name, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->calls++;
    // Only the pointer is kept: the text is valid just during the call, so later code may compare
    // it with nullptr but not read it.
    a->name = name;
}

TEST(FqdncacheNoResolver, LookupFailsAtOnceAndAddressIsShown)
{
    namecacheTestInit();
    fqdncacheInit();
    struct in_addr addr;
    inet_pton(AF_INET, "10.2.3.4", &addr);
    // The second round repeats the address after a failed lookup, which must again give exactly
    // one NULL answer.
    for (int round = 0; round < 2; round++) {
        Answer a;
        // The cache does not lock this stack object, so the handler has to run before the call
        // returns.
        fqdncache_nbgethostbyaddr(addr, recordName, &a);
        EXPECT_EQ(1, a.calls) << "round " << round;
        EXPECT_EQ(nullptr, a.name);
    }
    // With logging of names on but no name cached, the dotted quad is still expected.
    Config.onoff.log_fqdn = 1;
    EXPECT_STREQ("10.2.3.4", fqdncacheHostOrAddr(addr));
    Config.onoff.log_fqdn = 0;
    EXPECT_STREQ("10.2.3.4", fqdncacheHostOrAddr(addr));
    // Allowed here because both lookups were answered before returning, so none is outstanding.
    fqdncacheFreeMemory();
}

} // namespace
