// The request-body pump over real socket pairs: bodies that came with the
// header, from the client, or both, reach the server intact and no further
// than Content-Length; the client is paused while too much is unsent;
// clients that stop early, servers that close, time-outs, resending on a
// retry, and the locks a pump holds when its client goes mid-send.
#include "forward/pump.h"

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "forward/forward.h"
#include "forward/relay_test_setup.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "pages/errorpage.h"
#include "runtime/StatCounters.h"

namespace {

/* What the send callback saw; registered as callback data. */
struct SendResult {
    // A count, not a flag: the tests compare it with 1, so a second callback for the same send
    // fails them too.
    int calls;
    int fd;
    int size;
    int status;
};

// Given to pumpStart by startSend and handed result as data. The buffer must be NULL because the
// pump reports only a byte count; the other arguments are kept for the test to judge.
void recordSend(int fd, const char *buf, int size, int status, void *data)
{
    SendResult *r = static_cast<SendResult *>(data);
    EXPECT_EQ(buf, nullptr);
    r->calls++;
    r->fd = fd;
    r->size = size;
    r->status = status;
}

// Holds one request, pump and send at a time. Tests that loop over cases release these members at
// the end of each turn and set them to null, because startPump overwrites them without looking and
// TearDown releases whatever is still set.
class PumpTest : public RelayTest {
  protected:
    request_t *req = nullptr;
    StoreEntry *reply = nullptr;
    FwdState *fwd = nullptr;
    SendResult *result = nullptr;
    // The two ends of the client pair: c_fd is in the descriptor table and read by the pump,
    // client is the raw end the test writes to.
    int c_fd = -1;
    int client = -1;

    void SetUp() override
    {
        RelayTest::SetUp();
        result = static_cast<SendResult *>(xcalloc(1, sizeof(SendResult)));
        cbdataAdd(result, cbdataXfree, 0);
        // The test's own lock keeps the memory readable after cbdataFree, so result can be checked
        // whatever the pump does with its lock.
        cbdataLock(result);
    }

    void TearDown() override
    {
        // Must come first: the close handlers of a pump still sending use fwd, the reply entry and
        // the callback data, which are released below.
        closeAllSockets();
        if (fwd) {
            cbdataFree(fwd);
            fwd = nullptr;
        }
        if (reply)
            storeUnlockObject(reply);
        reply = nullptr;
        if (req)
            requestUnlink(req);
        req = nullptr;
        // Freeing only makes the record invalid while the test's lock is held; the unlock after it
        // lets the memory go.
        cbdataFree(result);
        cbdataUnlock(result);
        RelayTest::TearDown();
    }

    /* A POST of Content-Length cont_len whose first bytes came with the
     * header, handed to a new pump on a new client pair. */
    void startPump(int64_t cont_len, const std::string &early)
    {
        char url[] = "http://127.0.0.1/upload";
        req = requestLink(urlParse(METHOD_POST, url));
        ASSERT_NE(req, nullptr);
        // Has to be in the header before pumpInit, which requires a valid Content-Length; the same
        // holds for the early body bytes below.
        httpHeaderPutSize(&req->header, HDR_CONTENT_LENGTH, cont_len);
        if (!early.empty()) {
            req->body = static_cast<char *>(xmalloc(early.size()));
            memcpy(req->body, early.data(), early.size());
            req->body_sz = early.size();
        }
        client = socketPair(&c_fd, "client");
        pumpInit(c_fd, req, "http://127.0.0.1/upload");
        reply = storeCreateEntry("http://127.0.0.1/upload", "http://127.0.0.1/upload", null_request_flags,
                                 METHOD_POST);
        // Zeroed, with only the fields set that these tests need. It takes no lock on the entry
        // and no link on the request, so TearDown frees it before it gives those two up.
        fwd = static_cast<FwdState *>(xcalloc(1, sizeof(FwdState)));
        cbdataAdd(fwd, cbdataXfree, 0);
        fwd->entry = reply;
        fwd->request = req;
        fwd->server_fd = -1;
    }

    /* A new server pair; the pump is asked to send on its proxy end. */
    int startSend(int *s_fd)
    {
        int server = socketPair(s_fd, "server");
        fwd->server_fd = *s_fd;
        // For an empty body or a send that cannot start, the callback has already run when this
        // returns, so result may be filled before the caller turns the loop once.
        pumpStart(*s_fd, fwd, recordSend, result);
        return server;
    }

    /* Runs until the send callback came or both proxy ends closed, feeding
     * rest to the client end and collecting what reaches the server end. */
    void pumpAll(int server, int s_fd, const std::string &rest, std::string *got)
    {
        // Counts within rest only, so a caller that has already fed part of the body passes just
        // the remainder.
        size_t off = 0;
        runUntil([&] {
            feed(client, rest, &off);
            // Emptied on each pass, or a large body would fill the socket and stall the pump.
            // Draining before the end is tested also collects what the last write delivered.
            drain(server, got);
            // The second condition is needed for failures during a send: the pump then closes both
            // connections and never calls back.
            return result->calls > 0 || (!isOpen(c_fd) && !isOpen(s_fd));
        });
        drain(server, got);
    }
};

TEST_F(PumpTest, BodiesReachTheServerIntactAndNoFurther)
{
    struct Case {
        const char *name;
        size_t early;
        size_t later;
    };
    const Case cases[] = {
        {"all with the header", 100, 0},
        {"empty", 0, 0},
        {"a little early, most later", 10, 300000},
        {"none early", 0, 70000},
        {"exactly one read buffer", 0, PUMP_READ_BUF_SZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = relayTestBytes(c.early + c.later, (unsigned)(c.early * 7 + c.later));
        // A reference, so later reads see the current values. The counter is global and carries
        // over between cases, hence the difference; it is split into kilobytes and a rest, so
        // 70000 bytes add 68 and 368.
        const KbCounter &in = statCounter.client_http.kbytes_in;
        const size_t in_before = in.kb * 1024 + in.bytes;
        startPump((int64_t)body.size(), body.substr(0, c.early));
        int s_fd = -1;
        int server = startSend(&s_fd);
        if (body.empty()) {
            EXPECT_EQ(result->calls, 1) << "an empty body is done before pumpStart returns";
        }
        // True for the first two cases, where the whole body came with the header or there is
        // none.
        if (c.later == 0) {
            EXPECT_EQ(fd_table[c_fd].read_handler, nullptr) << "nothing is left to read from the client";
        }
        /* The next request of the connection follows the body at once; it is
         * not the pump's to read. */
        std::string next = "GET /next HTTP/1.0\r\n\r\n";
        std::string got;
        // The next request is written right behind the body, so a read not limited to the
        // remaining length would swallow it. With 70000 bytes, four full reads of 16384 leave
        // 4464, and a fifth full read would run into it. For the empty body the callback has
        // already come, but the first pass of the loop still feeds the request.
        pumpAll(server, s_fd, body.substr(c.early) + next, &got);
        ASSERT_EQ(result->calls, 1);
        EXPECT_EQ(result->status, COMM_OK);
        EXPECT_EQ(result->size, (int)body.size());
        EXPECT_EQ(result->fd, s_fd);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "the body arrived changed";
        EXPECT_TRUE(isOpen(c_fd));
        EXPECT_TRUE(isOpen(s_fd)) << "the server connection stays with the HTTP module";
        // The pump must take its defer check and time-out off the descriptor, since the connection
        // outlives the body and is read by others next.
        EXPECT_EQ(fd_table[c_fd].read_defer, nullptr);
        EXPECT_EQ(fd_table[c_fd].timeout_handler, nullptr);
        std::string left;
        char buf[256];
        // Read directly from the descriptor, past the socket layer, so these bytes do not enter
        // the counter checked below. With nothing there, left stays empty and the comparison
        // fails.
        ssize_t n = read(c_fd, buf, sizeof(buf));
        if (n > 0)
            left.assign(buf, (size_t)n);
        EXPECT_EQ(left, next) << "the pump read past Content-Length";
        EXPECT_EQ(in.kb * 1024 + in.bytes - in_before, c.later) << "what the pump read counts as client bytes in";
        // Closing the client runs the pump's close handler, which ends the pump. The send is over
        // by now, so the server descriptor is not closed with it.
        comm_close(c_fd);
        EXPECT_EQ(pumpRestart(req), 0) << "the pump is gone with its client";
        comm_close(s_fd);
        closePeer(server);
        closePeer(client);
        cbdataFree(fwd);
        fwd = nullptr;
        storeUnlockObject(reply);
        reply = nullptr;
        requestUnlink(req);
        req = nullptr;
        *result = SendResult{};
    }
}

TEST_F(PumpTest, AFastClientWaitsWhileTooMuchIsUnsent)
{
    const size_t size = 1 << 20;
    std::string body = relayTestBytes(size, 11);
    startPump((int64_t)size, "");
    int s_fd = -1;
    int server = socketPair(&s_fd, "server");
    int small = 4096;
    // Small kernel buffers make the unsent bytes pile up in the pump instead of in the sockets.
    // They must be set before the first write, which is why startSend is not used here.
    setsockopt(s_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    fwd->server_fd = s_fd;
    pumpStart(s_fd, fwd, recordSend, result);

    /* The server reads nothing: the pump may hold at most the unsent limit
     * plus one read beyond what went to the server. */
    size_t off = 0;
    int64_t max_gap = 0;
    std::vector<int64_t> reads;
    for (int i = 0; i < 60; i++) {
        feed(client, body, &off);
        turn();
        // Nothing came with the header and only the body goes to the server, so the two byte
        // counts differ by exactly what the pump holds.
        int64_t gap = fd_table[c_fd].bytes_read - fd_table[s_fd].bytes_written;
        max_gap = std::max(max_gap, gap);
        reads.push_back(fd_table[c_fd].bytes_read);
    }
    // With 32767 bytes unsent the client may still be read once more, for up to 16384, so the gap
    // can reach 49151 but no more.
    EXPECT_LE(max_gap, PUMP_MAX_UNSENT + PUMP_READ_BUF_SZ);
    EXPECT_GT(max_gap, PUMP_MAX_UNSENT) << "the client was paused before the limit";
    // The first 40 turns let the buffers fill; over the last 19 not one byte more may be read.
    EXPECT_EQ(reads[40], reads[59]) << "the client was still read";
    // The paused pump lets the client's socket fill up, so feed has to stop before the end of the
    // body.
    EXPECT_LT(off, size) << "the client was never held back";
    EXPECT_EQ(result->calls, 0);

    std::string got;
    pumpAll(server, s_fd, body.substr(off), &got);
    ASSERT_EQ(result->calls, 1);
    EXPECT_EQ(result->size, (int)size);
    EXPECT_TRUE(got == body);
}

TEST_F(PumpTest, AClientThatStopsShortClosesBothConnections)
{
    struct Case {
        const char *name;
        size_t sent;
        const char *logged;
    };
    const Case cases[] = {
        {"half the body", 5000, "pumpReadFromClient: FD %d, incomplete request"},
        {"nothing at all", 0, "pumpReadFromClient: FD %d: failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = relayTestBytes(10000, 3);
        startPump((int64_t)body.size(), "");
        int s_fd = -1;
        int server = startSend(&s_fd);
        size_t off = 0;
        std::string partial = body.substr(0, c.sent);
        feed(client, partial, &off);
        // Ends only the sending direction: the pump first reads the bytes already queued, then
        // meets the end of file. With 0 bytes sent, that is its very first read, which is logged
        // differently.
        shutdown(client, SHUT_WR);
        std::string got;
        EXPECT_TRUE(runUntil([&] {
            drain(server, &got);
            return !isOpen(c_fd) && !isOpen(s_fd);
        }));
        EXPECT_EQ(result->calls, 0) << "an incomplete body was reported as sent";
        char line[128];
        // The logged text is itself the format; c_fd still holds the number although the
        // descriptor is closed.
        snprintf(line, sizeof(line), c.logged, c_fd);
        EXPECT_NE(logText().find(line), std::string::npos) << logText();
        EXPECT_EQ(pumpRestart(req), 0);
        closePeer(server);
        closePeer(client);
        cbdataFree(fwd);
        fwd = nullptr;
        storeUnlockObject(reply);
        reply = nullptr;
        requestUnlink(req);
        req = nullptr;
    }
}

TEST_F(PumpTest, TheServerClosingDuringASendEndsTheClientConnection)
{
    std::string body = relayTestBytes(200000, 5);
    startPump((int64_t)body.size(), body.substr(0, 100));
    int s_fd = -1;
    int server = startSend(&s_fd);
    // The first 100 bytes travelled with the header, so the client goes on from there.
    size_t off = 100;
    // Waits until part of the body is written, so that the close below falls within the send.
    runUntil([&] {
        feed(client, body, &off);
        return fd_table[s_fd].bytes_written > 0;
    });
    comm_close(s_fd); /* what the HTTP module does when its server goes */
    EXPECT_FALSE(isOpen(c_fd));
    EXPECT_EQ(result->calls, 0);
    EXPECT_EQ(pumpRestart(req), 0);
    std::string got;
    // drain gives 0 for an end of file or a reset, but -1 for a connection that is open and quiet.
    EXPECT_EQ(drain(client, &got), 0) << "the client connection was not closed";
    closePeer(server);
}

TEST_F(PumpTest, ASilentClientTimesOut)
{
    // Set before the pump exists, so that its wait for the client uses it; SetUp puts the long
    // value back for the next test.
    Config.read_timeout = 1;
    startPump(1000, "abc");
    int s_fd = -1;
    int server = startSend(&s_fd);
    EXPECT_TRUE(runUntil([&] { return !isOpen(c_fd) && !isOpen(s_fd); }, 4000));
    EXPECT_NE(logText().find("pumpTimeout: FD"), std::string::npos);
    EXPECT_EQ(result->calls, 0);
    std::string got;
    drain(server, &got);
    // The 3 early bytes are forwarded without waiting for the other 997.
    EXPECT_EQ(got, "abc");
    closePeer(server);
}

TEST_F(PumpTest, ARetrySendsTheBodyAgainOnlyWhileItsStartIsInMemory)
{
    struct Case {
        const char *name;
        size_t early;
        size_t later;
        int restartable;
    };
    const Case cases[] = {
        {"small body", 1000, 0, 1},
        {"body read in pieces, all still held", 0, 3000, 1},
        {"large body", 0, 1 << 20, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = relayTestBytes(c.early + c.later, 17);
        startPump((int64_t)body.size(), body.substr(0, c.early));
        int s1 = -1;
        int server1 = startSend(&s1);
        std::string got1;
        pumpAll(server1, s1, body.substr(c.early), &got1);
        ASSERT_EQ(result->calls, 1);
        EXPECT_TRUE(got1 == body);
        // The callback has come, so the send no longer ties the two connections together and the
        // client stays open. Closed mid-send, this descriptor would take the client with it.
        comm_close(s1); /* the first server closed without answering */
        closePeer(server1);
        ASSERT_TRUE(isOpen(c_fd));

        EXPECT_EQ(pumpRestart(req), c.restartable);
        *result = SendResult{};
        int s2 = -1;
        int server2 = startSend(&s2);
        if (c.restartable) {
            std::string got2;
            // The client gives nothing this time: the whole body has to come from the pump's
            // entry.
            pumpAll(server2, s2, "", &got2);
            ASSERT_EQ(result->calls, 1);
            EXPECT_EQ(result->status, COMM_OK);
            EXPECT_EQ(result->size, (int)body.size());
            EXPECT_TRUE(got2 == body) << "the second send differs from the body";
        } else {
            EXPECT_EQ(result->calls, 1) << "a body that cannot be resent fails at once";
            EXPECT_EQ(result->status, COMM_ERROR);
            EXPECT_EQ(result->size, 0);
            // The refused send must leave no close handler of the pump on a descriptor it never
            // used.
            EXPECT_EQ(fd_table[s2].close_handlers, nullptr);
        }
        comm_close(c_fd);
        comm_close(s2);
        closePeer(server2);
        closePeer(client);
        cbdataFree(fwd);
        fwd = nullptr;
        storeUnlockObject(reply);
        reply = nullptr;
        requestUnlink(req);
        req = nullptr;
        *result = SendResult{};
    }
}

TEST_F(PumpTest, AClientGoneMidSendReleasesTheServerAndTheLocks)
{
    std::string body = relayTestBytes(100000, 23);
    startPump((int64_t)body.size(), "");
    int s_fd = -1;
    int server = startSend(&s_fd);
    size_t off = 0;
    runUntil([&] {
        // Only half of the announced 100000 bytes are ever given, so the send cannot finish before
        // the client goes.
        feed(client, body.substr(0, 50000), &off);
        return fd_table[s_fd].bytes_written > 0;
    });
    // Both counts are taken during the send and so include its lock on the reply entry and the
    // pump's own record.
    int reply_locks = reply->lock_count;
    int registered = cbdataCount;
    // The pump records an error only for a fetch still waiting for its reply header, so without
    // this flag fwd->err would stay null.
    EBIT_SET(reply->flags, ENTRY_FWD_HDR_WAIT); /* forwarding waits for the reply */
    comm_close(c_fd); /* the client side closes the connection */
    EXPECT_FALSE(isOpen(s_fd)) << "a half-sent body left the server connection open";
    /* Forwarding stores the recorded failure when its server connection
     * closes; without one it has nothing to give the entry. */
    ASSERT_NE(fwd->err, nullptr) << "the server connection closed without a recorded failure";
    EXPECT_EQ(fwd->err->type, ERR_READ_ERROR);
    errorStateRelease(fwd->err);
    fwd->err = nullptr;
    EXPECT_EQ(reply->lock_count, reply_locks - 1);
    EXPECT_EQ(result->calls, 0);
    EXPECT_LT(cbdataCount, registered) << "the pump record was not released";
    /* The send's lock on the callback data is gone: only the test's own
     * lock keeps the record once it is freed. */
    cbdataFree(result);
    EXPECT_FALSE(cbdataValid(result));
    // The record is freed but still counted because of the test's lock. The count drops at the
    // unlock only if that was the last lock.
    int before = cbdataCount;
    cbdataUnlock(result);
    EXPECT_EQ(cbdataCount, before - 1) << "the pump kept a lock on the callback data";
    // TearDown frees and unlocks result, so it needs a fresh record in place of the one released
    // above.
    result = static_cast<SendResult *>(xcalloc(1, sizeof(SendResult)));
    cbdataAdd(result, cbdataXfree, 0);
    cbdataLock(result);
    closePeer(server);
}

TEST_F(PumpTest, ASendWithoutAPumpFailsAtOnce)
{
    startPump(10, "0123456789");
    // The whole body had arrived with the header, yet it goes with the pump: even a complete body
    // cannot be sent once the client has closed.
    comm_close(c_fd); /* the client went before forwarding started the send */
    EXPECT_EQ(pumpRestart(req), 0);
    int s_fd = -1;
    startSend(&s_fd);
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(result->status, COMM_ERROR);
    EXPECT_TRUE(isOpen(s_fd)) << "the caller keeps its descriptor";
    EXPECT_EQ(fd_table[s_fd].close_handlers, nullptr);
}

// Needs no sockets or store, so it runs without the fixture.
TEST(PumpMethod, OnlyPostAndPutCarryABody)
{
    const struct {
        method_t method;
        int body;
    } cases[] = {
        {METHOD_GET, 0}, {METHOD_POST, 1}, {METHOD_PUT, 1}, {METHOD_HEAD, 0},
        {METHOD_CONNECT, 0}, {METHOD_TRACE, 0}, {METHOD_PURGE, 0}, {METHOD_NONE, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pumpMethod(c.method), c.body) << methodNames[c.method];
}

} // namespace
