// Cache hits and revalidation: how the first piece of a hit is served
// (negative, plain, in-memory, offline and HEAD hits, 304 answers, misses),
// how a stale copy is revalidated and which entry the answer leaves the
// client with, the choice between the old copy and the new reply, and the
// modification test. The reply loop, the miss path and forwarding are
// replaced here by recorders, so every decision is seen where it leaves
// this module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client_side_private.h"
#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/rfc1123.h"
#include "origins/protocols.h"
#include "runtime/mem.h"
#include "store/store_test_setup.h"

namespace {

// What left the hit module, in order.
struct Outcome {
    std::vector<std::string> calls; // "send", "miss", "504", "fwd"
    // The value of http->entry at the moment of the send, so a test can tell the stored object
    // from a new 304 or a revalidation reply even after the request record changes.
    StoreEntry *sent_entry = nullptr;
    std::string sent;
    StoreEntry *fwd_entry = nullptr;
    // Set by a test before the hit, this makes recorderFwdStart abort the new entry before it
    // returns, so the failure arrives while the hit module is still inside its forwarding call.
    bool abort_in_fwd = false;
} out;

} // namespace

// ---- recorders in place of the client side's reply loop and miss path ----

namespace {

// Stands in for clientSendMoreData. It records the call even when size is 0 or negative, but then
// adds no bytes to out.sent. Several deliveries would be joined in out.sent, while each one adds
// its own "send" to the calls.
void recorderSend(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    out.calls.push_back("send");
    out.sent_entry = http->entry;
    if (size > 0)
        out.sent.append(buf, (size_t)size);
    // The handoff passes ownership of the buffer along, so the recorder has to free it just as the
    // real reply loop does; otherwise each recorded send would leak one client buffer.
    memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
}

void recorderMiss(clientHttpRequest *http)
{
    out.calls.push_back("miss");
    // Like the real miss path, this gives up a leftover entry. It empties the slot and ends the
    // read, which is why miss cases can expect a null http.entry and no pending clients on the
    // stored object.
    clientReleaseEntry(http, &http->entry);
}

void recorderOnlyIfCachedMiss(clientHttpRequest *http)
{
    out.calls.push_back("504");
    clientReleaseEntry(http, &http->entry);
}

// Stands in for clientCreateEntry and keeps its contract: the request is registered as a reader
// before the first copy is asked for. The entry is still empty then, so the copy is answered once
// the hit module has stored data in it.
StoreEntry *recorderCreateEntry(clientHttpRequest *http, method_t m, request_flags flags)
{
    StoreEntry *e = storeCreateEntry(http->uri, http->uri, flags, m);
    // Set before the copy is requested, although the caller also stores the result, so that
    // recorderSend finds the new entry in http->entry whenever the delivery comes.
    http->entry = e;
    storeClientRegister(e, http);
    storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)),
                    recorderSend, http);
    return e;
}

// Fetches nothing: it notes the entry and leaves it pending, so the test itself can play the
// origin by appending a reply, completing the entry or aborting it. The descriptor and both
// addresses are ignored.
void recorderFwdStart(int, StoreEntry *entry, request_t *request, struct in_addr, struct in_addr)
{
    out.calls.push_back("fwd");
    out.fwd_entry = entry;
    storeLockObject(entry); /* forwarding's own lock, dropped by the test */
    // The entry takes its own reference to the request, so the request stays valid for the entry
    // even after the Client that made it has dropped its link.
    entry->mem_obj->request = requestLink(request);
    if (out.abort_in_fwd)
        storeAbort(entry);
}

const ClientHitHandoff recorders = {
    .send_more_data = recorderSend,
    .process_miss = recorderMiss,
    .only_if_cached_miss = recorderOnlyIfCachedMiss,
    .create_entry = recorderCreateEntry,
    .fwd_start = recorderFwdStart,
};

} // namespace

namespace {

// The tests' dates are offsets from this value, and the revalidation test expects a confirmed copy
// to get exactly this timestamp. Fresh and stale therefore hold only while the clock of the tested
// code stands here too.
const time_t NOW = 1000000000;
// Shared by the entries and by the uri and log_uri of every Client, whose destructor leaves both
// pointers alone.
char URL[] = "http://origin.example/page";
const std::string BODY = "0123456789";

std::string date(time_t t) { return rfc1123Format(t); }

// A stored reply header: fresh (Expires in an hour) or stale (expired an
// hour ago), with or without Last-Modified.
std::string headOf(int status, bool fresh, time_t lastmod, const std::string &extra = "")
{
    // Date lies two hours back in both variants, so even the stale header has an Expires later
    // than its Date: NOW - 3600 against NOW - 7200. Content-Length is 10, the size of BODY.
    std::string h = "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(BODY.size()) + "\r\nDate: " + date(NOW - 7200) + "\r\n";
    h += "Expires: " + date(fresh ? NOW + 3600 : NOW - 3600) + "\r\n";
    // Pass -1 to leave the field out. Without it the entry has no last-modification time, and a
    // stale copy cannot be revalidated.
    if (lastmod > 0)
        h += "Last-Modified: " + date(lastmod) + "\r\n";
    // Each line in extra must bring its own CRLF, because the CRLF added here is the blank line
    // that ends the header block.
    return h + extra + "\r\n";
}

// A complete entry holding head + BODY, as the store keeps a cached object.
StoreEntry *cachedEntry(const std::string &head, bool in_memory = false, bool parse = true)
{
    request_flags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(URL, URL, flags, METHOD_GET);
    // With parse false the reply in memory stays unparsed while the same bytes are still stored,
    // which lets a test start from a header that the hit module does not know yet.
    if (parse)
        httpReplyParse(e->mem_obj->reply, head.c_str());
    const std::string object = head + BODY;
    storeAppend(e, object.data(), (int64_t)object.size());
    storeComplete(e);
    if (parse) {
        // Takes the entry's times from the parsed reply, so it has to follow httpReplyParse.
        // Freshness and lastmod in the tests come from here; a caller that passes parse false has
        // to set what it needs itself.
        storeTimestampsSet(e);
        e->mem_obj->reply_is_stored_header = 1; /* as when the store parsed it */
    }
    if (in_memory)
        storeSetMemStatus(e, IN_MEMORY);
    return e;
}

// One client request with its connection.
struct Client {
    ConnStateData conn;
    clientHttpRequest http;
    // Builds the request as it looks once its headers have been interpreted. Each line in fields
    // must end in CRLF; an empty string gives a request without header fields.
    Client(method_t method, const std::string &fields, protocol_t proto = PROTO_HTTP)
    {
        memset(&conn, 0, sizeof(conn));
        // The memset leaves 0, which is a valid descriptor number; -1 marks the connection as
        // having no socket.
        conn.fd = -1;
        memset(&http, 0, sizeof(http));
        http.conn = &conn;
        http.uri = URL;
        http.log_uri = URL;
        http.range_iter.boundary = StringNull;
        http.log_type = LOG_TCP_HIT;
        http.state = CLIENT_REQ_HIT; /* as the dispatch leaves a hit */
        request_t *r = requestCreate(method, proto, "/page");
        http.request = requestLink(r);
        const std::string block = fields + "\r\n";
        httpRequestParseHeader(r, block.c_str());
        // Gives -1 when the date is absent and also when If-None-Match is present. In both cases
        // flags.ims becomes 0 and the hit is judged as if the client had sent no date.
        r->ims = clientRequestIms(&r->header);
        r->flags.ims = r->ims > 0;
        r->cache_control = httpHeaderGetCc(&r->header);
        r->flags.nocache = fields.find("no-cache") != std::string::npos;
    }
    // The dispatch's part of a hit: lock, read, ask for the first piece.
    void hit(StoreEntry *e)
    {
        http.entry = e;
        // clientCacheHit requires both this lock and the registration below. They are given back
        // through clientReleaseEntry, either during the handoff or in the destructor, separately
        // from the lock the test holds from creating the entry.
        storeLockObject(e);
        storeClientRegister(e, &http);
        storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)),
                        clientCacheHit, &http);
        /* copies asked for from inside a copy callback come as events */
        storeTestRunEvents();
    }
    // Gives up whatever entries the request still holds, then drops the request link. Tests that
    // call hit() put the Client in an inner block, so that this runs before they drop their own
    // lock on the entry.
    ~Client()
    {
        clientReleaseEntry(&http, &http.entry);
        clientReleaseEntry(&http, &http.old_entry);
        requestUnlink(http.request);
    }
};

class HitTest : public ::testing::Test {
  protected:
    ClientHitHandoff saved;
    void SetUp() override
    {
        storeTestInit();
        protocolsInit();
        Config.onoff.offline_mode = 0;
        out = Outcome();
        // The handoff table is a global, so the real functions are saved here and put back in
        // TearDown; otherwise later tests in the same program would still reach the recorders.
        saved = clientHitHandoff;
        clientHitHandoff = recorders;
    }
    void TearDown() override
    {
        clientHitHandoff = saved;
        // Queued copy events may still refer to entries, so they are run before the entries are
        // dropped.
        storeTestRunEvents();
        storeTestDropAllEntries();
        Config.onoff.offline_mode = 0;
    }
};

// Drops the lock the forwarding recorder took.
void dropFwdLock()
{
    // Does nothing when no fetch was started, so a loop can call it after every case. Clearing the
    // pointer keeps a second call from unlocking twice.
    if (out.fwd_entry)
        storeUnlockObject(out.fwd_entry);
    out.fwd_entry = nullptr;
}

// Joins the calls with commas, as in "fwd,send", so one comparison checks which handoffs happened,
// how many there were and their order.
std::string callsOf()
{
    std::string s;
    for (const std::string &c : out.calls)
        s += (s.empty() ? "" : ",") + c;
    return s;
}

// Each row leaves unnamed fields at zero, false or empty, and method at GET. The rows also fix the
// precedence of the checks: a negative hit is served although the client sent a date, HEAD is
// served from a stale copy, and a fresh 404 asked for with a date becomes a miss unless it is
// negatively cached.
TEST_F(HitTest, FirstPieceDecidesHowTheHitIsServed)
{
    // One day before NOW. The three If-Modified-Since rows sit at LM - 1, LM and LM + 1: the first
    // gets the stored object because LM is later than its date, the other two get a 304.
    const time_t LM = NOW - 86400;
    struct Case {
        const char *what;
        method_t method = METHOD_GET;
        std::string fields;
        std::string head;
        bool in_memory;
        bool negative;
        bool offline;
        protocol_t proto;
        bool internal;
        log_type tag;
        const char *calls;
        bool sends_stored; // the stored object itself goes to the client
    } cases[] = {
        {.what = "fresh", .head = headOf(200, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_HIT,
         .calls = "send", .sends_stored = true},
        {.what = "fresh in memory", .head = headOf(200, true, LM), .in_memory = true, .proto = PROTO_HTTP,
         .tag = LOG_TCP_MEM_HIT, .calls = "send", .sends_stored = true},
        {.what = "fresh offline", .head = headOf(200, true, LM), .offline = true, .proto = PROTO_HTTP,
         .tag = LOG_TCP_OFFLINE_HIT, .calls = "send", .sends_stored = true},
        {.what = "negative", .fields = "If-Modified-Since: " + date(NOW) + "\r\n",
         .head = headOf(404, true, -1), .negative = true, .proto = PROTO_HTTP, .tag = LOG_TCP_NEGATIVE_HIT,
         .calls = "send", .sends_stored = true},
        {.what = "HEAD of a stale copy", .method = METHOD_HEAD, .head = headOf(200, false, LM),
         .proto = PROTO_HTTP, .tag = LOG_TCP_HIT, .calls = "send", .sends_stored = true},
        {.what = "HEAD in memory", .method = METHOD_HEAD, .head = headOf(200, false, LM), .in_memory = true,
         .proto = PROTO_HTTP, .tag = LOG_TCP_MEM_HIT, .calls = "send", .sends_stored = true},
        {.what = "stale without Last-Modified", .head = headOf(200, false, -1), .proto = PROTO_HTTP,
         .tag = LOG_TCP_MISS, .calls = "miss"},
        {.what = "stale, client no-cache", .fields = "Pragma: no-cache\r\n", .head = headOf(200, false, LM),
         .proto = PROTO_HTTP, .tag = LOG_TCP_CLIENT_REFRESH_MISS, .calls = "miss"},
        {.what = "stale http", .head = headOf(200, false, LM), .proto = PROTO_HTTP,
         .tag = LOG_TCP_REFRESH_MISS, .calls = "fwd"},
        {.what = "stale ftp", .head = headOf(200, false, LM), .proto = PROTO_FTP, .tag = LOG_TCP_MISS,
         .calls = "miss"},
        {.what = "stale internal", .head = headOf(200, false, LM), .proto = PROTO_HTTP, .internal = true,
         .tag = LOG_TCP_HIT, .calls = "send", .sends_stored = true},
        {.what = "stale, only-if-cached", .fields = "Cache-Control: only-if-cached\r\n",
         .head = headOf(200, false, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_REFRESH_MISS, .calls = "504"},
        {.what = "IMS of a cached 404", .fields = "If-Modified-Since: " + date(NOW) + "\r\n",
         .head = headOf(404, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_MISS, .calls = "miss"},
        {.what = "IMS before Last-Modified", .fields = "If-Modified-Since: " + date(LM - 1) + "\r\n",
         .head = headOf(200, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_IMS_HIT, .calls = "send",
         .sends_stored = true},
        {.what = "IMS at Last-Modified", .fields = "If-Modified-Since: " + date(LM) + "\r\n",
         .head = headOf(200, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_IMS_HIT, .calls = "send"},
        {.what = "IMS after Last-Modified", .fields = "If-Modified-Since: " + date(LM + 1) + "\r\n",
         .head = headOf(200, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_IMS_HIT, .calls = "send"},
        // If-None-Match decides alone: the copy goes out whole, whatever the date
        {.what = "IMS at Last-Modified with If-None-Match",
         .fields = "If-None-Match: \"other\"\r\nIf-Modified-Since: " + date(LM) + "\r\n",
         .head = headOf(200, true, LM), .proto = PROTO_HTTP, .tag = LOG_TCP_HIT, .calls = "send",
         .sends_stored = true},
    };
    for (const Case &c : cases) {
        out = Outcome();
        Config.onoff.offline_mode = c.offline;
        StoreEntry *e = cachedEntry(c.head, c.in_memory);
        // This mark separates the two 404 rows: with it the entry is served as
        // LOG_TCP_NEGATIVE_HIT, without it the same client date leads to a miss.
        if (c.negative)
            storeNegativeCache(e);
        {
            Client cl(c.method, c.fields, c.proto);
            cl.http.flags.internal = c.internal;
            cl.hit(e);
            EXPECT_EQ(cl.http.log_type, c.tag) << c.what;
            EXPECT_EQ(callsOf(), c.calls) << c.what;
            if (c.sends_stored) {
                EXPECT_EQ(out.sent_entry, e) << c.what;
                EXPECT_EQ(out.sent, c.head + BODY) << c.what;
                EXPECT_EQ(cl.http.state, CLIENT_REQ_SENDING) << c.what;
            }
            // A started revalidation holds two entries at once: the stale copy moves to old_entry,
            // still locked and read, while entry is the new one being fetched. Nothing has been
            // sent to the client yet.
            if (std::string(c.calls) == "fwd") {
                EXPECT_EQ(cl.http.state, CLIENT_REQ_REVALIDATING) << c.what;
                EXPECT_EQ(cl.http.old_entry, e) << c.what;
                EXPECT_EQ(cl.http.entry, out.fwd_entry) << c.what;
                EXPECT_EQ(out.fwd_entry->lastmod, LM) << c.what << ": the new fetch carries the validator";
                EXPECT_EQ(cl.http.out.offset, 0) << c.what;
            }
            if (std::string(c.calls) == "miss" || std::string(c.calls) == "504") {
                EXPECT_EQ(cl.http.entry, nullptr) << c.what;
                EXPECT_EQ(storePendingNClients(e), 0) << c.what << ": the hit's entry was given up";
            }
        }
        Config.onoff.offline_mode = 0;
        dropFwdLock();
        storeUnlockObject(e);
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
}

TEST_F(HitTest, NotModifiedAnswerIsBuiltFromTheStoredReply)
{
    const time_t LM = NOW - 86400;
    StoreEntry *e = cachedEntry(headOf(200, true, LM, "Set-Cookie: a=b\r\n"));
    {
        Client cl(METHOD_GET, "If-Modified-Since: " + date(LM) + "\r\n");
        cl.hit(e);
        EXPECT_EQ(cl.http.log_type, LOG_TCP_IMS_HIT);
        ASSERT_EQ(callsOf(), "send");
        EXPECT_NE(out.sent_entry, e) << "the 304 has an entry of its own";
        // The whole text is compared, so the order of the fields matters too. Date, type, Expires
        // and Last-Modified come from the stored reply; its Content-Length and Set-Cookie must not
        // appear in the 304.
        const std::string want = "HTTP/1.0 304 Not Modified\r\nDate: " + date(NOW - 7200) +
                                 "\r\nContent-Type: text/html\r\nExpires: " + date(NOW + 3600) +
                                 "\r\nLast-Modified: " + date(LM) + "\r\n\r\n";
        EXPECT_EQ(out.sent, want);
        ASSERT_NE(cl.http.entry, nullptr);
        EXPECT_EQ(cl.http.entry->store_status, STORE_OK);
        EXPECT_EQ(cl.http.entry->mem_obj->reply->sline.status, HTTP_NOT_MODIFIED);
        // No miss recorder ran here, so it is the hit module itself that must have stopped reading
        // the cached entry before it switched to the 304.
        EXPECT_EQ(storePendingNClients(e), 0) << "the cached entry was given up";
    }
    storeUnlockObject(e);
}

TEST_F(HitTest, UnusableFirstPieceTurnsIntoAMiss)
{
    // the copy failed (swap-in)
    {
        StoreEntry *e = cachedEntry(headOf(200, true, NOW - 10));
        Client cl(METHOD_GET, "");
        cl.http.entry = e;
        storeLockObject(e);
        storeClientRegister(e, &cl.http);
        // Called directly because a failed copy is reported as size -1. The buffer still belongs
        // to the callback, which has to free it on this path as well.
        clientCacheHit(&cl.http, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)), -1);
        EXPECT_EQ(cl.http.log_type, LOG_TCP_SWAPFAIL_MISS);
        EXPECT_EQ(callsOf(), "miss");
        EXPECT_EQ(storePendingNClients(e), 0);
        storeUnlockObject(e);
    }
    // a complete object whose header never parses
    out = Outcome();
    {
        // BODY is appended straight after the unfinished line, so the stored object holds no blank
        // line at all. As the entry is complete, no later data could end the header, and the hit
        // has to become a miss.
        StoreEntry *e = cachedEntry("HTTP/1.0 200 OK\r\nX: unterminated", false, false);
        Client cl(METHOD_GET, "");
        cl.hit(e);
        EXPECT_EQ(cl.http.log_type, LOG_TCP_MISS);
        EXPECT_EQ(callsOf(), "miss");
        storeUnlockObject(e);
    }
    // the request went away before the piece came: nothing happens
    out = Outcome();
    {
        StoreEntry *e = cachedEntry(headOf(200, true, NOW - 10));
        Client cl(METHOD_GET, "");
        // http.entry was never set, which is how a request that has given up its entry looks to a
        // late callback. The call must leave without any handoff.
        clientCacheHit(&cl.http, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)), 100);
        EXPECT_EQ(callsOf(), "");
        storeUnlockObject(e);
    }
}

TEST_F(HitTest, StoredHeaderLargerThanOnePieceIsReadWithTheWindow)
{
    // The store parsed only the status line of a 6000-byte header block (its
    // parse sees 4095 characters): the hit reads the header again with the
    // window and is served as a hit, not fetched again.
    std::string pad(6000, 'p');
    const std::string head = headOf(200, true, NOW - 10, "X-Pad: " + pad + "\r\nSet-Cookie: a=b\r\n");
    StoreEntry *e = cachedEntry(head, false, false);
    // Returns 0 for an incomplete header, although the full text is passed. This leaves the state
    // the test needs: a status is set but the fields are still awaited, so clientStoredHeaderKnown
    // answers 0.
    EXPECT_EQ(httpReplyParse(e->mem_obj->reply, (head + BODY).c_str()), 0);
    ASSERT_EQ(e->mem_obj->reply->pstate, psAwaitingHeaders);
    ASSERT_NE(e->mem_obj->reply->sline.status, HTTP_STATUS_NONE);
    EXPECT_EQ(clientStoredHeaderKnown(e->mem_obj->reply), 0);
    storeTimestampsSet(e);
    // The half-parsed reply does not hold the Expires field, so the expiry is set by hand; the
    // case must reach the plain hit path rather than revalidation.
    e->expires = NOW + 3600;
    {
        Client cl(METHOD_GET, "");
        cl.hit(e);
        storeTestRunEvents();
        EXPECT_EQ(cl.http.log_type, LOG_TCP_HIT);
        EXPECT_EQ(callsOf(), "send");
        // The padding alone is longer than one piece, so these 4096 bytes are all header and
        // contain nothing of BODY. Reading with the larger window must not change what is handed
        // to the reply loop.
        EXPECT_EQ(out.sent, (head + BODY).substr(0, CLIENT_SOCK_SZ)) << "the first piece again";
        EXPECT_EQ(e->mem_obj->reply->pstate, psParsed);
        EXPECT_EQ(e->mem_obj->reply->hdr_sz, (int)head.size());
        // Set-Cookie stands after the 6000 padding bytes, so finding it shows that the parse went
        // past them to the end of the block.
        EXPECT_TRUE(httpHeaderHas(&e->mem_obj->reply->header, HDR_SET_COOKIE));
    }
    storeUnlockObject(e);
}

// ---- revalidation ----

struct Answer {
    const char *what;
    std::string client_fields;
    std::string reply; // the origin's answer; empty: the fetch is aborted
    log_type tag;
    bool old_sent;     // the client gets the stale copy, else the new reply
};

// Each row makes a stale hit, checks that a fetch was started, then plays the origin's answer into
// the new entry. Afterwards one entry must be left in http.entry, old_entry must be empty, and
// exactly one send must follow the forward.
TEST_F(HitTest, RevalidationAnswerDecidesTheEntrySent)
{
    const time_t LM = NOW - 86400;
    const std::string stale = headOf(200, false, LM);
    const std::string fresh_expires = "Expires: " + date(NOW + 600) + "\r\n";
    const Answer cases[] = {
        {.what = "304, client without IMS", .reply = "HTTP/1.0 304 Not Modified\r\n" + fresh_expires + "\r\n",
         .tag = LOG_TCP_REFRESH_HIT, .old_sent = true},
        {.what = "new body", .reply = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew",
         .tag = LOG_TCP_REFRESH_MISS},
        {.what = "503", .reply = "HTTP/1.0 503 Busy\r\nContent-Length: 0\r\n\r\n", .tag = LOG_TCP_REFRESH_HIT,
         .old_sent = true},
        {.what = "404", .reply = "HTTP/1.0 404 Gone\r\nContent-Length: 0\r\n\r\n",
         .tag = LOG_TCP_REFRESH_MISS},
        // a reply stored as received (status 600)
        {.what = "not HTTP", .reply = "", .tag = LOG_TCP_REFRESH_HIT, .old_sent = true},
        {.what = "304, client IMS satisfied", .client_fields = "If-Modified-Since: " + date(LM) + "\r\n",
         .reply = "HTTP/1.0 304 Not Modified\r\n\r\n", .tag = LOG_TCP_REFRESH_HIT},
        {.what = "304, copy changed after the client's time",
         .client_fields = "If-Modified-Since: " + date(LM - 100) + "\r\n",
         .reply = "HTTP/1.0 304 Not Modified\r\n\r\n", .tag = LOG_TCP_REFRESH_HIT, .old_sent = true},
        {.what = "304, client IMS with If-None-Match",
         .client_fields = "If-Modified-Since: " + date(LM) + "\r\nIf-None-Match: \"x\"\r\n",
         .reply = "HTTP/1.0 304 Not Modified\r\n\r\n", .tag = LOG_TCP_REFRESH_HIT, .old_sent = true},
        {.what = "aborted", .reply = "", .tag = LOG_TCP_REF_FAIL_HIT, .old_sent = true},
    };
    for (const Answer &c : cases) {
        out = Outcome();
        StoreEntry *old = cachedEntry(stale);
        // Taken before the client adds its lock. When the new reply wins, the count must be back
        // at this value, which shows that the request's lock on the old copy was dropped.
        const int old_locks = old->lock_count;
        {
            Client cl(METHOD_GET, c.client_fields);
            cl.hit(old);
            ASSERT_EQ(callsOf(), "fwd") << c.what;
            StoreEntry *ne = out.fwd_entry;
            ASSERT_EQ(cl.http.entry, ne) << c.what;
            ASSERT_EQ(cl.http.old_entry, old) << c.what;
            EXPECT_EQ(cl.http.state, CLIENT_REQ_REVALIDATING) << c.what;
            // Two rows have an empty reply, so the name of the case, not the text, decides whether
            // the fetch is aborted or ends as a reply that is not HTTP.
            std::string what = c.what;
            if (what == "aborted") {
                storeAbort(ne);
            } else if (what == "not HTTP") {
                ne->mem_obj->reply->sline.status = HTTP_INVALID_HEADER;
                storeAppend(ne, "garbage", 7);
                storeComplete(ne);
            } else {
                // The parsed reply must be in place before data arrives, because the choice reads
                // its status: one still at 0 counts as broken and would make the old copy win.
                httpReplyParse(ne->mem_obj->reply, c.reply.c_str());
                storeAppend(ne, c.reply.data(), (int64_t)c.reply.size());
                storeComplete(ne);
            }
            storeTestRunEvents();
            EXPECT_EQ(cl.http.log_type, c.tag) << c.what;
            EXPECT_EQ(callsOf(), "fwd,send") << c.what;
            EXPECT_EQ(cl.http.state, CLIENT_REQ_SENDING) << c.what;
            EXPECT_EQ(cl.http.old_entry, nullptr) << c.what;
            EXPECT_EQ(cl.http.entry, c.old_sent ? old : ne) << c.what;
            EXPECT_EQ(out.sent_entry, c.old_sent ? old : ne) << c.what;
            if (c.old_sent) {
                // Also holds for the confirming 304 with a new Expires: the bytes sent are the
                // stored ones, since the update changes the entry and its reply in memory but not
                // the stored header.
                EXPECT_EQ(out.sent, stale + BODY) << c.what;
                EXPECT_EQ(storePendingNClients(ne), 0) << c.what << ": the new entry was given up";
            } else if (what != "not HTTP") {
                EXPECT_EQ(out.sent, c.reply) << c.what;
                EXPECT_EQ(storePendingNClients(old), 0) << c.what << ": the old copy was given up";
                EXPECT_EQ(old->lock_count, old_locks) << c.what;
            }
        }
        if (std::string(c.what) == "304, client without IMS") {
            // the old copy took over the 304's fields and counts as fresh
            EXPECT_EQ(old->timestamp, NOW) << c.what;
            // The copy expired at NOW - 3600; the Expires field of the 304 moves that to NOW +
            // 600. The status stays 200, because the 304's own status must not replace that of the
            // stored object.
            EXPECT_EQ(old->expires, NOW + 600) << c.what;
            EXPECT_EQ(old->mem_obj->reply->sline.status, HTTP_OK) << c.what;
            // so a later hit parses the stored header, which keeps the old fields
            EXPECT_EQ(old->mem_obj->reply_is_stored_header, 0) << c.what;
        }
        if (std::string(c.what) == "304, client IMS satisfied") {
            // The copy is refreshed even though the client is sent the new 304 and not the copy;
            // the update does not depend on which entry is chosen.
            EXPECT_EQ(old->timestamp, NOW) << c.what;
        }
        dropFwdLock();
        storeUnlockObject(old);
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
}

// Differs from the "aborted" row above in timing: there the abort comes after hit() has returned,
// here it happens inside the call to forwarding. Both must end with one send of the old copy.
TEST_F(HitTest, RevalidationAbortedByForwardingSendsTheOldCopy)
{
    StoreEntry *old = cachedEntry(headOf(200, false, NOW - 86400));
    out.abort_in_fwd = true;
    {
        Client cl(METHOD_GET, "");
        cl.hit(old);
        storeTestRunEvents();
        EXPECT_EQ(cl.http.log_type, LOG_TCP_REF_FAIL_HIT);
        EXPECT_EQ(callsOf(), "fwd,send");
        EXPECT_EQ(cl.http.state, CLIENT_REQ_SENDING);
        EXPECT_EQ(cl.http.entry, old);
        EXPECT_EQ(cl.http.old_entry, nullptr);
        EXPECT_EQ(out.sent_entry, old);
    }
    dropFwdLock();
    storeUnlockObject(old);
}

// Checks the choice without any store traffic. The edges are 599, still a server error, and 600,
// not HTTP; both keep the old copy. For a 304 the client's date decides: with LM - 1 the copy is
// newer and is sent, with LM or LM + 1 the 304 is passed on.
TEST_F(HitTest, OldCopyOrNewReply)
{
    const time_t LM = NOW - 1000;
    struct Case {
        int status; // of the new reply; 0: none
        bool client_ims;
        time_t ims;
        int old_wins;
    } cases[] = {
        {0, false, -1, 1},         {600, false, -1, 1},      {500, false, -1, 1},
        {503, true, LM, 1},        {599, false, -1, 1},      {200, false, -1, 0},
        {404, true, LM, 0},        {302, false, -1, 0},      {304, false, -1, 1},
        {304, true, LM - 1, 1},    {304, true, LM, 0},       {304, true, LM + 1, 0},
    };
    StoreEntry *old = cachedEntry(headOf(200, false, LM));
    for (const Case &c : cases) {
        StoreEntry *ne = storeCreateEntry(URL, URL, null_request_flags, METHOD_GET);
        ne->mem_obj->reply->sline.status = (http_status)c.status;
        Client cl(METHOD_GET, "");
        // Replaces what the constructor derived from an empty header, so each row can set the flag
        // and the date independently.
        cl.http.request->flags.ims = c.client_ims;
        cl.http.request->ims = c.ims;
        EXPECT_EQ(clientGetsOldEntry(ne, old, cl.http.request), c.old_wins)
            << "status " << c.status << " ims " << c.client_ims << " " << c.ims;
        storeUnlockObject(ne);
    }
    storeUnlockObject(old);
}

// Equal times count as not modified. In the last row lastmod is 0, which is a known time: 0 is not
// later than 0, so the answer is 0, whereas falling back to the timestamp 900 would have given 1.
TEST_F(HitTest, ModifiedSinceUsesLastModifiedElseTheTimestamp)
{
    struct Case {
        time_t lastmod, timestamp, ims;
        int modified;
    } cases[] = {
        {500, 900, 499, 1}, {500, 900, 500, 0}, {500, 900, 501, 0}, // Last-Modified decides
        {-1, 900, 899, 1},  {-1, 900, 900, 0},  {-1, 900, 901, 0},  // else the timestamp
        {-1, -1, 100, 1},                                           // nothing known: changed
        {0, 900, 0, 0},
    };
    StoreEntry *e = storeCreateEntry(URL, URL, null_request_flags, METHOD_GET);
    Client cl(METHOD_GET, "");
    for (const Case &c : cases) {
        e->lastmod = c.lastmod;
        e->timestamp = c.timestamp;
        cl.http.request->ims = c.ims;
        EXPECT_EQ(modifiedSince(e, cl.http.request), c.modified)
            << "lastmod " << c.lastmod << " timestamp " << c.timestamp << " ims " << c.ims;
    }
    storeUnlockObject(e);
}

} // namespace
