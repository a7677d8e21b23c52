// The rows the protocol floor fills decide as the switches over schemes in
// forwarding, the client side and peer selection did.
#include "origins/protocols.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "http/protocol_table.h"
#include "http/url.h"

namespace {

// Clears the table before filling it and again afterwards, so each test sees just the rows
// protocolsInit registers and leaves none behind.
class Protocols : public ::testing::Test {
  protected:
    void SetUp() override
    {
        httpTestInit();
        protocolTableClear();
        protocolsInit();
    }
    void TearDown() override { protocolTableClear(); }
};

// Returns the parsed request with one reference taken, which the caller drops with requestUnlink.
// A URL that does not parse records a test failure and yields null, so callers must check before
// use.
request_t *parsed(method_t m, const char *url)
{
    char buf[MAX_URL];
    strncpy(buf, url, sizeof(buf) - 1);
    // strncpy writes no terminator when the URL fills the space it was given.
    buf[sizeof(buf) - 1] = '\0';
    request_t *r = urlParse(m, buf);
    if (r)
        requestLink(r);
    EXPECT_NE(r, nullptr) << url;
    return r;
}

TEST_F(Protocols, CachableByTheSchemeAndTheMethod)
{
    // FTP, whois and URN register no cachable hook, and https has no row at all; their cases pin
    // the fallback, where GET gives 1 and TRACE gives 0. The wais case shows a hook overruling
    // that: GET gives 0.
    const struct {
        method_t method;
        const char *url;
        int cachable;
    } cases[] = {
        {METHOD_GET, "http://h/", 1},           {METHOD_HEAD, "http://h/", 1},
        {METHOD_POST, "http://h/", 0},          {METHOD_PUT, "http://h/", 0},
        {METHOD_GET, "gopher://h/0file", 1},    {METHOD_GET, "gopher://h/7search", 0},
        {METHOD_GET, "wais://h/db", 0},         {METHOD_GET, "ftp://h/f", 1},
        {METHOD_TRACE, "ftp://h/f", 0},         {METHOD_GET, "whois://h/name", 1},
        {METHOD_TRACE, "whois://h/name", 0},    {METHOD_GET, "urn:isbn:1", 1},
        {METHOD_GET, "https://h/", 1},          {METHOD_TRACE, "https://h/", 0},
    };
    for (const auto &c : cases) {
        request_t *r = parsed(c.method, c.url);
        // The failure is already recorded in parsed, so the remaining cases still run.
        if (r == nullptr)
            continue;
        EXPECT_EQ(protocolCachable(r, c.url), c.cachable) << methodNames[c.method] << " " << c.url;
        requestUnlink(r);
    }
}

TEST_F(Protocols, EachSchemeIsFetchedAnsweredOrRefused)
{
    // Flags default to false, so a case names just what its row must have and the loop also checks
    // that the rest is absent. For WAIS, start and relay must be set while answer, error_url and
    // revalidates must not.
    const struct {
        protocol_t scheme;
        bool started = false, answered = false, relayed = false, revalidated = false, error_url = false;
    } cases[] = {
        {.scheme = PROTO_HTTP, .started = true, .revalidated = true},
        {.scheme = PROTO_FTP, .started = true, .error_url = true},
        {.scheme = PROTO_GOPHER, .started = true},
        {.scheme = PROTO_WAIS, .started = true, .relayed = true},
        {.scheme = PROTO_WHOIS, .started = true},
        {.scheme = PROTO_URN, .answered = true},
        {.scheme = PROTO_INTERNAL, .answered = true},
    };
    for (const auto &c : cases) {
        const ProtocolRow *row = protocolRowOf(c.scheme);
        // Stops the test here, because the checks below dereference the row.
        ASSERT_NE(row, nullptr) << protocolNames[c.scheme];
        EXPECT_EQ(row->start != nullptr, c.started) << protocolNames[c.scheme];
        EXPECT_EQ(row->answer != nullptr, c.answered) << protocolNames[c.scheme];
        EXPECT_EQ(row->relay != nullptr, c.relayed) << protocolNames[c.scheme];
        EXPECT_EQ(row->revalidates != 0, c.revalidated) << protocolNames[c.scheme];
        EXPECT_EQ(row->error_url != nullptr, c.error_url) << protocolNames[c.scheme];
        EXPECT_EQ(row->accelerated, 0) << protocolNames[c.scheme];
    }
    // Neither the tunnel's nor an unknown scheme has a row: forwarding refuses them.
    EXPECT_EQ(protocolRowOf(PROTO_NONE), nullptr);
    EXPECT_EQ(protocolRowOf(PROTO_HTTPS), nullptr);
    EXPECT_NE(protocolNeighbourStart(), nullptr);
}

TEST_F(Protocols, WaisGoesOnlyToTheConfiguredRelay)
{
    const ProtocolRow *row = protocolRowOf(PROTO_WAIS);
    ASSERT_NE(row, nullptr);
    peer *saved = Config.wais_relay_peer;
    Config.wais_relay_peer = nullptr;
    // The same row is asked before and after the setting changes, which proves that the hook reads
    // the configuration when called and not at registration.
    EXPECT_EQ(row->relay(), nullptr);
    peer *relay = reinterpret_cast<peer *>(&saved); // only compared
    Config.wais_relay_peer = relay;
    EXPECT_EQ(row->relay(), relay);
    // Config is global and outlives the test. The EXPECT checks above do not return early, so the
    // restore is reached even when one fails.
    Config.wais_relay_peer = saved;
}

} // namespace
