// Forwarding and the HTTP reply reader against a scripted origin server on
// loopback: what reaches the store entry, which error page is stored, how
// many connections are made and reused, retries, read deferral, aborts and
// the "forward" page.
#include "forward/forward.h"

#include <gtest/gtest.h>

#include <string>

#include "forward/fwd_test_setup.h"
#include "origins/http.h"
#include "tests/unit/server_test_setup.h"

namespace {

// The numeric loopback address spares the tests a name lookup, and the port is the one this origin
// listens on.
std::string url(const TestOrigin &o, const char *path, const char *scheme = "http")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(o.port) + path;
}

// Builds a well-formed reply whose Content-Length is the true size of the body. Tests use it both
// as the origin's script and as the text expected in the entry, so the two cannot drift apart.
std::string ok(const std::string &body, bool keepalive = true)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (keepalive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n" + body;
}

// The tests share one pattern: make a request and an entry, start the fetch with fwdStart, let
// runUntil drive the loop and the scripted origin until a condition holds, then examine the entry.
// Entries come back locked, so each test unlocks its own at the end.
class Forward : public FwdTest {
  protected:
    void SetUp() override
    {
        FwdTest::SetUp();
        serverTestProtocols();
    }
    /* Fetches path from origin into a new entry and runs until it is
     * complete; the entry is locked for the caller. */
    StoreEntry *fetch(TestOrigin &origin, const char *path, const char *scheme = "http",
                      const char *hdrs = "", method_t m = METHOD_GET, bool cachable = false)
    {
        std::string u = url(origin, path, scheme);
        request_t *r = makeRequest(m, u.c_str(), hdrs);
        if (r == nullptr)
            return nullptr;
        StoreEntry *e = makeEntry(r, cachable);
        fwdStart(-1, e, r, addr_none, addr_any);
        // The fetch carries on after this reference is dropped, so forwarding must hold one of its
        // own.
        requestUnlink(r);
        EXPECT_TRUE(runUntil([&] { return done(e); }, &origin)) << u;
        // Lets store events that are already due run, so that the caller examines a settled entry.
        storeTestRunEvents();
        return e;
    }
    /* A complete 200 of r's URL under its public key, locked for the
     * caller; never swapped out (the tests have no cache directory). */
    StoreEntry *cachedCopy(request_t *r)
    {
        StoreEntry *e = makeEntry(r, true);
        storeSetPublicKey(e);
        // Cleared only after the entry has its public key. From here on the copy can be found
        // under the URL but is not a candidate for swapping out.
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        // 22 is the exact length: 15 for the status line, 4 for the two line ends, 3 for the body.
        storeAppend(e, "HTTP/1.0 200 OK\r\n\r\nold", 22);
        storeComplete(e);
        return e;
    }
};

TEST_F(Forward, RepliesReachTheEntryAsSent)
{
    const std::string big(100000, 'x');
    // expect_stored is the complete text, header and body, as a client would read it. It differs
    // from reply where leading blank lines, surplus bytes or the body of a 304 are dropped.
    const struct {
        const char *name;
        std::string reply;
        std::string expect_stored; // what the entry holds at the end
        int status;
    } cases[] = {
        {"keep-alive with length", ok("hello"), ok("hello"), 200},
        {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nbody until close", "HTTP/1.0 200 OK\r\n\r\nbody until close", 200},
        {"large", ok(big, false), ok(big, false), 200},
        {"blank lines before the status line are not stored", "\r\n\r\n  HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200},
        {"not HTTP at all: passed on as received", "<html>plain</html>", "<html>plain</html>", 600},
        {"404 delivered", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404},
        {"503 from the only server stands", "HTTP/1.0 503 Busy\r\n\r\nlater", "HTTP/1.0 503 Busy\r\n\r\nlater", 503},
        {"bytes beyond the length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200},
        {"a header larger than one 4 KB piece", "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(6000, 'p') + "\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(6000, 'p') + "\r\nContent-Length: 2\r\n\r\nok", 200},
        {"HEAD-like 304 has no body", "HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n0123456789",
         "HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304},
    };
    for (const auto &c : cases) {
        // Each case gets its own origin, so the count of accepted connections starts at zero.
        TestOrigin origin;
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
        std::string u = url(origin, "/obj");
        request_t *r = makeRequest(METHOD_GET, u.c_str());
        StoreEntry *e = makeEntry(r);
        TestReader reader;
        // The reader is attached before the fetch starts, so it follows the entry from the first
        // byte.
        reader.start(e);
        fwdStart(-1, e, r, addr_none, addr_any);
        requestUnlink(r);
        EXPECT_TRUE(runUntil([&] { return reader.ended; }, &origin)) << c.name;
        EXPECT_EQ(c.expect_stored.size(), reader.got.size()) << c.name;
        // Compared inside EXPECT_TRUE so that a failure does not print the 100000-byte bodies; the
        // size check above gives a first hint instead.
        EXPECT_TRUE(c.expect_stored == reader.got) << c.name;
        EXPECT_EQ(c.status, status(e)) << c.name;
        EXPECT_EQ(STORE_OK, e->store_status) << c.name;
        // One connection even for the 503, a status that could be sent elsewhere: with no other
        // server to try, the reply stands.
        EXPECT_EQ(1, origin.accepted) << c.name;
        reader.stop();
        storeTestRunEvents();
        storeUnlockObject(e);
    }
}

// The request is not copied through but rebuilt. The URL is cut to its path, Host is taken from
// the URL and not from the client, Via is extended, and the credentials meant for the proxy are
// removed.
TEST_F(Forward, RequestLineAndRebuiltHeaderReachTheOrigin)
{
    TestOrigin origin;
    origin.script = [](int, const std::string &) { return TestOrigin::Reply{ok("x"), true}; };
    StoreEntry *e = fetch(origin, "/a/b?q=1", "http",
                          "Host: elsewhere.example\r\nVia: 1.1 upstream\r\n"
                          "Proxy-Authorization: Basic c2VjcmV0\r\nX-Custom: kept\r\n");
    // Must stop the test on failure, because the next line uses the first element.
    ASSERT_EQ(1u, origin.requests.size());
    const std::string &req = origin.requests[0];
    EXPECT_EQ(0u, req.find("GET /a/b?q=1 HTTP/1.0\r\n")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nHost: 127.0.0.1:" + std::to_string(origin.port) + "\r\n")) << req;
    EXPECT_EQ(std::string::npos, req.find("elsewhere.example")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nVia: 1.1 upstream, 1.0 proxy.test:3128 (Brelk/test)\r\n")) << req;
    // The fetch is started with addr_none as the client address, which is written as "unknown".
    EXPECT_NE(std::string::npos, req.find("\r\nX-Forwarded-For: unknown\r\n")) << req;
    EXPECT_EQ(std::string::npos, req.find("Proxy-Authorization")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nX-Custom: kept\r\n")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nConnection: keep-alive\r\n")) << req;
    storeUnlockObject(e);
}

TEST_F(Forward, SequentialMissesReuseOneServerConnection)
{
    TestOrigin origin;
    // n counts requests over the origin's lifetime, so "reply0" and "reply1" show that each fetch
    // got its own answer over the shared connection. The false keeps the origin from closing after
    // a reply.
    origin.script = [](int n, const std::string &) {
        return TestOrigin::Reply{ok("reply" + std::to_string(n)), false};
    };
    StoreEntry *e1 = fetch(origin, "/one");
    StoreEntry *e2 = fetch(origin, "/two");
    EXPECT_EQ(ok("reply0"), stored(e1));
    EXPECT_EQ(ok("reply1"), stored(e2));
    EXPECT_EQ(1, origin.accepted);
    EXPECT_EQ(2u, origin.requests.size());
    storeUnlockObject(e1);
    storeUnlockObject(e2);
    // the connection is idle in the pool now; the origin closing it empties the pool
    origin.conns[0].peer_closed = true;
    origin.step();
    runUntil([&] { return pconnPop("127.0.0.1", origin.port) < 0; }, nullptr, 2000);
    EXPECT_EQ(-1, pconnPop("127.0.0.1", origin.port));
}

TEST_F(Forward, ConnectionsAreNotReusedAfterExtraBytesOrWithoutLength)
{
    // Two replies that ask for keep-alive but must not lead to reuse. In the first a byte follows
    // the declared end, and a next reply on that connection could not be told from such leftovers;
    // in the second just the close marks the end.
    const struct {
        const char *name;
        std::string first;
    } cases[] = {
        {"extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nab"},
        {"no length", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nab"},
    };
    for (const auto &c : cases) {
        TestOrigin origin;
        origin.script = [&](int n, const std::string &) {
            // keep the first connection open: only the proxy's decision ends it
            return TestOrigin::Reply{n == 0 ? c.first : ok("second"), n != 0};
        };
        StoreEntry *e1 = nullptr;
        if (std::string(c.name) == "no length") {
            // a close-delimited reply only ends when the server closes
            std::string u = url(origin, "/1");
            request_t *r = makeRequest(METHOD_GET, u.c_str());
            e1 = makeEntry(r);
            fwdStart(-1, e1, r, addr_none, addr_any);
            requestUnlink(r);
            // Waits until the origin has handed over its complete reply. The wait after it has a
            // condition that cannot become true, so it simply lets 200 ms pass to show that the
            // entry stays pending while the connection is open.
            runUntil([&] { return origin.requests.size() == 1 && origin.conns[0].out.empty(); }, &origin);
            runUntil([] { return false; }, &origin, 200);
            EXPECT_EQ(STORE_PENDING, e1->store_status) << c.name;
            origin.conns[0].peer_closed = true;
            runUntil([&] { return done(e1); }, &origin);
        } else {
            e1 = fetch(origin, "/1");
            // One byte was declared, so "a" is stored and "b" is dropped.
            EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\na", stored(e1));
        }
        StoreEntry *e2 = fetch(origin, "/2");
        EXPECT_EQ(ok("second"), stored(e2)) << c.name;
        // The second fetch had to open a connection of its own.
        EXPECT_EQ(2, origin.accepted) << c.name;
        storeUnlockObject(e1);
        storeUnlockObject(e2);
    }
}

TEST_F(Forward, FailuresBecomeErrorPages)
{
    // prepare changes the origin before the fetch starts and may be null. connections tells
    // retried failures, with 11 connections, from those given up after a single one.
    const struct {
        const char *name;
        std::function<void(TestOrigin &)> prepare;
        std::string reply;
        const char *scheme;
        std::string error;
        int status;
        int connections; // connections the origin accepted
    } cases[] = {
        {"refused", [](TestOrigin &o) { o.stopListening(); }, "", "http", "ERR_CONNECT_FAIL", 503, 0},
        // every one of the 11 allowed connections is closed unanswered
        {"closed without a byte", nullptr, "", "http", "ERR_ZERO_SIZE_OBJECT", 503, 11},
        {"header never ends", nullptr, "HTTP/1.0 200 OK\r\nX-Long: " + std::string(9000, 'a'), "http",
         "ERR_READ_ERROR", 502, 11},
        // a scheme forwarding cannot fetch is not tried on another connection
        {"unsupported scheme", nullptr, "", "https", "ERR_UNSUP_REQ", 400, 1},
    };
    for (const auto &c : cases) {
        TestOrigin origin;
        if (c.prepare)
            c.prepare(origin);
        // An empty reply with the close flag set makes the origin hang up without sending a byte.
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
        StoreEntry *e = fetch(origin, "/x", c.scheme);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.error, errorName(e)) << c.name;
        EXPECT_EQ(c.status, status(e)) << c.name;
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED)) << c.name;
        EXPECT_EQ(c.connections, origin.accepted) << c.name;
        storeUnlockObject(e);
    }
}

TEST_F(Forward, RepliesWithBadFramingOrStatusFailTheFetch)
{
    // 1024 bytes, the same number that appears in several of the lengths below. In "length list"
    // and "conflicting lengths" the true size is among the values, so the fetch fails because of
    // the header's form and not because the body is too short or too long.
    const std::string body(1024, 'b');
    const struct {
        const char *name;
        std::string reply;
        // Default for the cases that give just a name and a reply; the two with interim replies
        // alone override both fields.
        std::string error = "ERR_READ_ERROR";
        int status = 502;
    } cases[] = {
        {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" + body},
        {"malformed length", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n" + body},
        {"length list", "HTTP/1.0 200 OK\r\nContent-Length: 1024, 1024\r\n\r\n" + body},
        {"conflicting lengths", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Length: 1024\r\n\r\n" + body},
        {"overflowing length", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + body},
        {"status code not a number", "HTTP/1.0 abc OK\r\nContent-Length: 1024\r\n\r\n" + body},
        {"status code of two digits", "HTTP/1.0 20 OK\r\n\r\n" + body},
        // the server closed after interim replies alone: no answer at all
        {"only interim replies", "HTTP/1.1 100 Continue\r\n\r\n", "ERR_ZERO_SIZE_OBJECT", 503},
        {"only interim replies, closed at once", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 X\r\n\r\n",
         "ERR_ZERO_SIZE_OBJECT", 503},
    };
    for (const auto &c : cases) {
        TestOrigin origin;
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
        std::string u = url(origin, "/bad");
        // Fetched as cachable, so the entry could have taken the URL's key. Otherwise the checks
        // for a private key below would prove nothing.
        StoreEntry *e = fetch(origin, "/bad", "http", "", METHOD_GET, true);
        ASSERT_TRUE(e && done(e)) << c.name;
        EXPECT_EQ(c.error, errorName(e)) << c.name << "\n" << stored(e);
        EXPECT_EQ(c.status, status(e)) << c.name;
        // None of the badly framed body may appear in the error page that replaces the reply.
        EXPECT_EQ(std::string::npos, stored(e).find(body)) << c.name;
        EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE)) << c.name << ": the failure took the URL's key";
        EXPECT_EQ(nullptr, storeGetPublic(u.c_str(), METHOD_GET)) << c.name;
        storeUnlockObject(e);
    }
}

TEST_F(Forward, InterimRepliesAreSkippedUntilTheFinalOne)
{
    const std::string final_reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
        const char *name;
        std::string reply;
    } cases[] = {
        {"100", "HTTP/1.1 100 Continue\r\n\r\n" + final_reply},
        {"102", "HTTP/1.1 102 Processing\r\n\r\n" + final_reply},
        {"103 with fields", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + final_reply},
        {"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + final_reply},
        {"a large final header", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Pad: " +
                                     std::string(7000, 'p') + "\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto &c : cases) {
        // Every reply is sent twice: all at once, where several headers can arrive in one read,
        // and in pieces, where an interim reply ends exactly at the end of a read.
        for (bool in_pieces : {false, true}) {
            TestOrigin origin;
            std::string u = url(origin, "/interim");
            request_t *r = makeRequest(METHOD_GET, u.c_str());
            StoreEntry *e = makeEntry(r);
            TestReader reader;
            reader.start(e);
            fwdStart(-1, e, r, addr_none, addr_any);
            requestUnlink(r);
            if (in_pieces) {
                // each interim reply in a read of its own, the final one after
                origin.script = [&](int, const std::string &) { return TestOrigin::Reply{"", false}; };
                ASSERT_TRUE(runUntil([&] { return origin.requests.size() == 1; }, &origin)) << c.name;
                size_t at = 0;
                // Cuts after each blank line. The "100" case gives three pieces: the interim
                // reply, the final header, and "hello", which has no blank line after it and so
                // takes the rest of the string.
                while (at < c.reply.size()) {
                    size_t end = c.reply.find("\r\n\r\n", at);
                    end = end == std::string::npos ? c.reply.size() : end + 4;
                    origin.conns[0].out = c.reply.substr(at, end - at);
                    at = end;
                    // A pause of 50 ms lets each piece be delivered and read before the next one
                    // is queued; without it pieces could merge into one read.
                    runUntil([] { return false; }, &origin, 50);
                }
                // Set only after the last piece, as closing earlier would cut the reply off.
                origin.conns[0].close_when_sent = true;
            } else {
                origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
            }
            ASSERT_TRUE(runUntil([&] { return reader.ended; }, &origin)) << c.name;
            EXPECT_EQ(200, status(e)) << c.name;
            // Position 0 means that nothing of an interim reply was stored ahead of the final
            // status line.
            EXPECT_EQ(0u, reader.got.find("HTTP/1.1 200 OK\r\n")) << c.name << ": " << reader.got.substr(0, 80);
            EXPECT_EQ("hello", reader.got.substr(reader.got.size() - 5)) << c.name;
            reader.stop();
            storeTestRunEvents();
            storeUnlockObject(e);
        }
    }
}

// The header promises 100 bytes and 9 arrive. The entry already holds the header and part of the
// body, so the fetch is neither retried nor replaced by an error page. It is completed with what
// came and marked for release, so that the fragment is not served to others.
TEST_F(Forward, TruncatedObjectIsCompletedAndReleased)
{
    TestOrigin origin;
    origin.script = [](int, const std::string &) {
        return TestOrigin::Reply{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true};
    };
    StoreEntry *e = fetch(origin, "/partial");
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part", stored(e));
    EXPECT_EQ(STORE_OK, e->store_status);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(1, origin.accepted);
    storeUnlockObject(e);
}

TEST_F(Forward, AbortFreesTheFetchAndClosesTheServerConnection)
{
    TestOrigin origin;
    // the header arrives, the body never ends
    origin.script = [](int, const std::string &) {
        return TestOrigin::Reply{"HTTP/1.0 200 OK\r\n\r\nstart", false};
    };
    std::string u = url(origin, "/slow");
    request_t *r = makeRequest(METHOD_GET, u.c_str());
    StoreEntry *e = makeEntry(r);
    fwdStart(-1, e, r, addr_none, addr_any);
    requestUnlink(r);
    // Waiting for the first stored bytes makes sure the abort hits a fetch that is in the middle
    // of its reply.
    ASSERT_TRUE(runUntil([&] { return e->mem_obj->inmem_hi > 0; }, &origin));
    // Counted before the abort, so the check below can ask for exactly one state fewer.
    int inuse = memInUse(MEM_FWDSTATE);
    storeAbort(e);
    // The origin sees the end of the connection when its own side is closed, so the abort has
    // reached the network and not just the store.
    ASSERT_TRUE(runUntil([&] { return origin.conns[0].fd < 0; }, &origin));
    EXPECT_EQ(inuse - 1, memInUse(MEM_FWDSTATE));
    storeUnlockObject(e);
}

TEST_F(Forward, ReadsPauseAheadOfASlowReader)
{
    TestOrigin origin;
    // Larger than the read-ahead gap and one read together, so the fetch cannot finish while the
    // reader stands still.
    const std::string body(2000000, 'z');
    origin.script = [&](int, const std::string &) { return TestOrigin::Reply{ok(body, false), true}; };
    std::string u = url(origin, "/big");
    request_t *r = makeRequest(METHOD_GET, u.c_str());
    StoreEntry *e = makeEntry(r);
    int reader = 0;
    storeClientRegister(e, &reader); // registered, never reads: stays at offset 0
    fwdStart(-1, e, r, addr_none, addr_any);
    requestUnlink(r);
    runUntil([] { return false; }, &origin, 500);
    EXPECT_EQ(STORE_PENDING, e->store_status);
    EXPECT_GT(e->mem_obj->inmem_hi, FWD_READ_AHEAD_GAP);
    // Deferral is decided before a read and not within it. A read started just inside the gap may
    // still add a full buffer, which is why the stored amount can exceed the gap by up to that
    // size.
    EXPECT_LE(e->mem_obj->inmem_hi, FWD_READ_AHEAD_GAP + 1 + HTTP_READ_BUF_SZ);
    EXPECT_EQ(1, fwdShouldDeferRead(-1, e));
    storeUnregister(e, &reader); // the last reader leaving aborts the fetch
    if (e->store_status == STORE_PENDING)
        storeAbort(e);
    storeTestRunEvents();
    storeUnlockObject(e);
}

TEST_F(Forward, ErrorRepliesNeverTakeTheCachedCopysPlace)
{
    // A reload or a revalidation answered with an error: the client that
    // asked gets the reply, the cached copy keeps the URL's key.
    const char *errors[] = {
        "HTTP/1.0 403 Forbidden\r\n\r\n",    "HTTP/1.0 404 Not Found\r\n\r\n",
        "HTTP/1.0 405 No\r\n\r\n",           "HTTP/1.0 414 Too Long\r\n\r\n",
        "HTTP/1.0 500 Broken\r\n\r\n",       "HTTP/1.0 501 Unknown\r\n\r\n",
        "HTTP/1.0 502 Bad Gateway\r\n\r\n",  "HTTP/1.0 503 Busy\r\n\r\n",
        "HTTP/1.0 504 Late\r\n\r\n",         "HTTP/1.0 204 Empty\r\n\r\n",
    };
    for (const char *reply : errors) {
        // Each status is tried as a plain reload and as a revalidation, because both can end with
        // an error while a good copy exists.
        for (bool revalidation : {false, true}) {
            TestOrigin origin;
            origin.script = [&](int, const std::string &) { return TestOrigin::Reply{reply, true}; };
            std::string u = url(origin, "/cached");
            request_t *r = makeRequest(METHOD_GET, u.c_str());
            // The copy takes the URL's key first and stays locked, so it is still there to be
            // compared after the fetch.
            StoreEntry *old = cachedCopy(r);
            StoreEntry *e = makeEntry(r, true); // a cachable fetch: it could take the key
            if (revalidation)
                e->lastmod = 12345; // what the client side sets for a revalidation
            fwdStart(-1, e, r, addr_none, addr_any);
            requestUnlink(r);
            ASSERT_TRUE(runUntil([&] { return done(e); }, &origin));
            // The first 12 characters reach up to the status code, as in "HTTP/1.0 403".
            const std::string what = std::string(reply, 12) + (revalidation ? " revalidating" : " reloading");
            // Confirms that the two variants really differ on the wire: the conditional header is
            // present exactly when lastmod was set.
            EXPECT_EQ(revalidation, origin.requests[0].find("If-Modified-Since: ") != std::string::npos) << what;
            EXPECT_EQ(std::string(reply), stored(e)) << what << ": the asking client's reply";
            EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET)) << what;
            EXPECT_FALSE(EBIT_TEST(old->flags, RELEASE_REQUEST)) << what;
            storeUnlockObject(e);
            storeUnlockObject(old);
            storeTestRunEvents();
        }
    }
}

TEST_F(Forward, AReplyThatIsNotStoredLeavesTheCachedCopy)
{
    // A reload whose 200 is not to be stored under the URL's key: the
    // client that asked gets it, the cached copy stays for the others.
    const struct {
        const char *name;
        const char *reply;
        bool auth; // the request carries credentials
    } cases[] = {
        {"credentials", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nmine", true},
        {"private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\nContent-Length: 4\r\n\r\nmine", false},
        {"no-store", "HTTP/1.0 200 OK\r\nCache-Control: no-store\r\nContent-Length: 4\r\n\r\nmine", false},
        {"Vary", "HTTP/1.0 200 OK\r\nVary: Cookie\r\nContent-Length: 4\r\n\r\nmine", false},
    };
    for (const auto &c : cases) {
        TestOrigin origin;
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
        std::string u = url(origin, "/cached");
        request_t *r = makeRequest(METHOD_GET, u.c_str());
        // Set directly on the request, which carries no actual credentials header in this test.
        r->flags.auth = c.auth;
        StoreEntry *old = cachedCopy(r);
        StoreEntry *e = makeEntry(r, true);
        fwdStart(-1, e, r, addr_none, addr_any);
        requestUnlink(r);
        ASSERT_TRUE(runUntil([&] { return done(e); }, &origin)) << c.name;
        EXPECT_EQ(std::string(c.reply), stored(e)) << c.name;
        EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET)) << c.name;
        EXPECT_FALSE(EBIT_TEST(old->flags, RELEASE_REQUEST)) << c.name;
        storeUnlockObject(e);
        storeUnlockObject(old);
        storeTestRunEvents();
    }
}

TEST_F(Forward, AReloadAbandonedWhileItArrivesGivesTheCopyBack)
{
    TestOrigin origin;
    // the header of a reply that would be stored, then part of its body
    origin.script = [](int, const std::string &) {
        return TestOrigin::Reply{"HTTP/1.0 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 100000\r\n\r\nstart",
                                 false};
    };
    std::string u = url(origin, "/cached");
    request_t *r = makeRequest(METHOD_GET, u.c_str());
    StoreEntry *old = cachedCopy(r); /* held, so that no memory replacement takes it */
    StoreEntry *e = makeEntry(r, true);
    fwdStart(-1, e, r, addr_none, addr_any);
    requestUnlink(r);
    ASSERT_TRUE(runUntil([&] { return e->mem_obj->inmem_hi > 0; }, &origin));
    // The header alone was enough for the new object to take over the key. The old copy is
    // remembered as displaced, so that it can be put back if the body does not arrive.
    EXPECT_EQ(e, storeGetPublic(u.c_str(), METHOD_GET)) << "the new object took the key";
    EXPECT_EQ(old, storeDisplacedCopy(e));
    storeAbort(e); // its client went away
    // Checked before any events run, so the key must be back by the time storeAbort returns.
    EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET));
    EXPECT_FALSE(EBIT_TEST(old->flags, RELEASE_REQUEST));
    ASSERT_TRUE(runUntil([&] { return origin.conns[0].fd < 0; }, &origin));
    storeUnlockObject(e);
    storeTestRunEvents();
    EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET));
    // Just the test's own lock is left, so the aborted entry no longer holds on to the copy it had
    // displaced.
    EXPECT_EQ(1, (int)old->lock_count);
    storeUnlockObject(old);
    storeTestRunEvents();
}

TEST_F(Forward, AFetchUnderThePublicKeyFromTheStartGivesTheCopyBackWhenItFails)
{
    // Without private keys a fetch takes the URL's key when it starts; an
    // error page or an error reply for one client does not replace the copy.
    const char *replies[] = {"", "HTTP/1.0 405 No\r\n\r\n", "HTTP/1.0 200 OK\r\nCache-Control: private\r\n\r\nmine"};
    for (const char *reply : replies) {
        TestOrigin origin;
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{reply, true}; };
        std::string u = url(origin, "/cached");
        request_t *r = makeRequest(METHOD_GET, u.c_str());
        StoreEntry *old = cachedCopy(r);
        // Switched off just while the entry is created, because that is when its key is chosen.
        // The new entry therefore starts under the public key and displaces the copy at once.
        use_private_keys = 0;
        StoreEntry *e = makeEntry(r, true);
        use_private_keys = 1;
        EXPECT_EQ(e, storeGetPublic(u.c_str(), METHOD_GET)) << reply;
        EXPECT_EQ(old, storeDisplacedCopy(e)) << reply;
        fwdStart(-1, e, r, addr_none, addr_any);
        requestUnlink(r);
        ASSERT_TRUE(runUntil([&] { return done(e); }, &origin)) << reply;
        storeTestRunEvents();
        if (!*reply) {
            EXPECT_EQ("ERR_ZERO_SIZE_OBJECT", errorName(e)) << "the server closed at once";
        }
        EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET)) << reply;
        EXPECT_FALSE(EBIT_TEST(old->flags, RELEASE_REQUEST)) << reply;
        storeUnlockObject(e);
        storeUnlockObject(old);
        storeTestRunEvents();
    }
}

TEST_F(Forward, AHeadsErrorLeavesTheGetCopyThatAnswersHeads)
{
    TestOrigin origin;
    origin.script = [](int, const std::string &) {
        return TestOrigin::Reply{"HTTP/1.0 404 Not Found\r\n\r\n", true};
    };
    std::string u = url(origin, "/cached");
    request_t *get = makeRequest(METHOD_GET, u.c_str());
    StoreEntry *old = cachedCopy(get);
    requestUnlink(get);
    // The fetch is cachable, so the 404 could be kept. An entry under the HEAD key would be found
    // before the GET copy and hide it from later HEAD requests.
    StoreEntry *e = fetch(origin, "/cached", "http", "", METHOD_HEAD, true);
    ASSERT_TRUE(e && done(e));
    EXPECT_EQ(404, status(e));
    EXPECT_EQ(nullptr, storeGetPublic(u.c_str(), METHOD_HEAD)) << "the 404 took the HEAD key";
    // HEAD and GET have separate keys, so the copy's own key has to be checked as well.
    EXPECT_EQ(old, storeGetPublic(u.c_str(), METHOD_GET));
    storeUnlockObject(e);
    storeUnlockObject(old);
    storeTestRunEvents();
}

TEST_F(Forward, OnlyErrorsThatDependOnTheUrlAreKeptWithoutACopy)
{
    // Here no older copy exists. The statuses marked true may be remembered for the URL, while the
    // others can pass or depend on who asked, so the next request must go to the server again.
    const struct {
        const char *reply;
        bool kept; // negatively cached under the URL's key
    } cases[] = {
        {"HTTP/1.0 404 Not Found\r\n\r\n", true},  {"HTTP/1.0 405 No\r\n\r\n", true},
        {"HTTP/1.0 414 Too Long\r\n\r\n", true},   {"HTTP/1.0 501 Unknown\r\n\r\n", true},
        {"HTTP/1.0 204 Empty\r\n\r\n", true},      {"HTTP/1.0 400 Bad\r\n\r\n", false},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", false}, {"HTTP/1.0 500 Broken\r\n\r\n", false},
        {"HTTP/1.0 502 Bad Gateway\r\n\r\n", false}, {"HTTP/1.0 503 Busy\r\n\r\n", false},
        {"HTTP/1.0 504 Late\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        TestOrigin origin;
        origin.script = [&](int, const std::string &) { return TestOrigin::Reply{c.reply, true}; };
        std::string u = url(origin, "/fresh");
        StoreEntry *e = fetch(origin, "/fresh", "http", "", METHOD_GET, true);
        ASSERT_TRUE(e && done(e)) << c.reply;
        EXPECT_EQ(std::string(c.reply), stored(e)) << c.reply;
        // A kept reply has to be this very entry, and for the others nothing may be found under
        // the URL.
        EXPECT_EQ(c.kept ? e : nullptr, storeGetPublic(u.c_str(), METHOD_GET)) << c.reply;
        EXPECT_EQ(c.kept, (bool)EBIT_TEST(e->flags, ENTRY_NEGCACHED)) << c.reply;
        storeUnlockObject(e);
        storeTestRunEvents();
    }
}

TEST_F(Forward, ShuttingDownAndCacheObjectAreAnsweredWithoutAServer)
{
    TestOrigin origin;
    // Raised just around the fetch. The origin is listening all the while, so a count of 0 shows
    // that no connection was attempted.
    shutting_down = 1;
    StoreEntry *e = fetch(origin, "/x");
    shutting_down = 0;
    EXPECT_EQ("ERR_SHUTTING_DOWN", errorName(e));
    EXPECT_EQ(503, status(e));
    EXPECT_EQ(0, origin.accepted);
    storeUnlockObject(e);
}

// With every descriptor in use, a fetch is not failed at once: it asks for
// one socket, waits without asking again, and connects once a descriptor
// is closed; none closed within connect_timeout gives the socket failure.
TEST_F(Forward, AFetchWithoutADescriptorWaitsForOne)
{
    const struct {
        const char *name;
        bool freed; // a descriptor is closed during the wait
        std::string stored;
        std::string error;
        int connections;
    } cases[] = {
        {"a descriptor is closed", true, ok("answer", false), "", 1},
        {"none is closed in time", false, "", "ERR_SOCKET_FAILURE", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestOrigin origin;
        origin.script = [](int, const std::string &) { return TestOrigin::Reply{ok("answer", false), true}; };
        // Bounds the wait for a descriptor to one second, which the second case has to sit out.
        Config.connect_timeout = 1;
        // the number the next socket would get is the first refused
        const int spare = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(spare, 0);
        // Enters the raw socket in the descriptor table, so that it counts as open there and
        // comm_close can close it later.
        fd_open(spare, FD_SOCKET, "spare");
        // dup returns the lowest free number. If spare is 9 and next is 10, a limit of 10 leaves
        // no usable number until 9 is closed, and then exactly one.
        const int next = dup(spare);
        ASSERT_GT(next, spare);
        close(next);
        const int maxfd = Brelk_MaxFD;
        Brelk_MaxFD = next;
        const int sockets = statCounter.syscalls.sock.sockets;
        std::string u = url(origin, "/wait");
        request_t *r = makeRequest(METHOD_GET, u.c_str());
        StoreEntry *e = makeEntry(r);
        fwdStart(-1, e, r, addr_none, addr_any);
        requestUnlink(r);
        // The fetch must still be waiting after 300 ms, neither failed nor connected.
        EXPECT_FALSE(runUntil([&] { return done(e); }, &origin, 300));
        // One attempt in all that time: the fetch sleeps until a descriptor is closed and does not
        // poll with repeated socket calls.
        EXPECT_EQ(sockets + 1, statCounter.syscalls.sock.sockets) << "asked again while waiting";
        if (c.freed)
            comm_close(spare);
        EXPECT_TRUE(runUntil([&] { return done(e); }, &origin, 5000));
        // The limit is restored before the checks, so that a failing one does not leave the
        // following tests short of descriptors.
        Brelk_MaxFD = maxfd;
        // In this case the spare was not used up by the wait and still has to be closed.
        if (!c.freed)
            comm_close(spare);
        storeTestRunEvents();
        if (c.error.empty()) {
            EXPECT_EQ(c.stored, stored(e));
        } else {
            EXPECT_EQ(c.error, errorName(e));
            EXPECT_EQ(500, status(e));
        }
        EXPECT_EQ(c.connections, origin.accepted);
        storeUnlockObject(e);
    }
}

TEST_F(Forward, PageListsStatusesSeenOnAFirstAttempt)
{
    // Two first attempts and one eleventh give the row for 299 its 2 in the first column and its 1
    // in the tenth. Status 298 has a count but none in the first column, which is what decides
    // whether a row is printed.
    fwdCountReplyStatus(1, (http_status)299);
    fwdCountReplyStatus(1, (http_status)299);
    fwdCountReplyStatus(11, (http_status)299); // beyond the tenth counts as the tenth
    fwdCountReplyStatus(3, (http_status)298);  // never on a first attempt: no line
    fwdCountReplyStatus(1, (http_status)601);  // ignored
    request_flags f = {};
    StoreEntry *e = storeCreateEntry("cache_object://localhost/forward", "x", f, METHOD_GET);
    storeTestWritePage(e, fwdStatsDump);
    std::string page = stored(e);
    EXPECT_EQ(0u, page.find("Status\ttry#1\ttry#2\ttry#3\ttry#4\ttry#5\ttry#6\ttry#7\ttry#8\ttry#9\ttry#10\n"));
    EXPECT_NE(std::string::npos, page.find("\n299\t2\t0\t0\t0\t0\t0\t0\t0\t0\t1\n")) << page;
    EXPECT_EQ(std::string::npos, page.find("\n298\t")) << page;
    storeAbort(e);
    storeTestRunEvents();
    storeUnlockObject(e);
}

TEST(ForwardStatus, ReforwardableStatuses)
{
    // Goes through every code from 0 to 600, so a status added by mistake is caught as well as a
    // missing one. Just 403 and 500 to 504 may be tried at another server.
    for (int s = 0; s <= 600; s++) {
        bool expect = s == 403 || (s >= 500 && s <= 504);
        EXPECT_EQ(expect, fwdStatusIsReforwardable((http_status)s) == 1) << s;
    }
}

} // namespace
