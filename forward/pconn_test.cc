// The idle-connection pool on real socket pairs: order of reuse, keys by
// host and port, connections that the server closes or that idle too long,
// refusal when descriptors are short or the server shuts down, and the
// histograms of the "pconn" page.
#include "forward/pconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "forward/fwd_test_setup.h"

namespace {

// The near end of each socket pair goes into the descriptor table as a server connection would,
// while the test plays the server on the far end. The pool and its histograms live for the whole
// program, so tests that push use host names of their own and take back or close what they pushed,
// and the histogram tests look at the page before they count.
class Pconn : public FwdTest {
  protected:
    std::vector<int> peers; // the far ends, plain descriptors

    void TearDown() override
    {
        // A far end the test has already closed is stored as -1, for which close() merely fails.
        for (int p : peers)
            close(p);
        FwdTest::TearDown();
    }

    /* A connected socket in the descriptor table; its far end is kept. */
    int connection()
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        fd_open(sv[0], FD_SOCKET, "test server connection");
        commSetNonBlocking(sv[0]);
        peers.push_back(sv[1]);
        return sv[0];
    }

    static bool isOpen(int fd) { return fd_table[fd].flags.open; }

    static std::string page()
    {
        request_flags f = {};
        StoreEntry *e = storeCreateEntry("cache_object://localhost/pconn", "x", f, METHOD_GET);
        storeTestWritePage(e, pconnHistogramsDump);
        // The text is copied out here because the entry is aborted and unlocked before the return.
        std::string s = stored(e);
        storeAbort(e);
        storeTestRunEvents();
        storeUnlockObject(e);
        return s;
    }
};

TEST_F(Pconn, OldestFirstAndKeyedByHostAndPort)
{
    int a = connection(), b = connection(), c = connection();
    pconnPush(a, "origin.test", 80);
    pconnPush(b, "origin.test", 80);
    pconnPush(c, "origin.test", 8080);
    EXPECT_EQ(std::string("origin.test idle connection"), fd_table[a].description);
    EXPECT_EQ(-1, pconnPop("other.test", 80));
    EXPECT_EQ(a, pconnPop("origin.test", 80));
    EXPECT_EQ(b, pconnPop("origin.test", 80));
    EXPECT_EQ(-1, pconnPop("origin.test", 80));
    EXPECT_EQ(c, pconnPop("origin.test", 8080));
    // a popped connection has nothing of the pool left on it
    for (int fd : {a, b, c}) {
        EXPECT_EQ(nullptr, fd_table[fd].read_handler);
        EXPECT_EQ(nullptr, fd_table[fd].timeout_handler);
        // pconnPop passes -1 to commSetTimeout, and the table then holds 0 for no time-out.
        EXPECT_EQ(0, fd_table[fd].timeout);
        comm_close(fd);
    }
}

TEST_F(Pconn, ManyConnectionsForOneKeyKeepTheirOrder)
{
    std::vector<int> fds;
    // Nine pushes grow the descriptor array three times: it starts at 2 and doubles at the third,
    // fifth and ninth push, to 16. The order has to survive each copy.
    for (int i = 0; i < 9; i++) {
        fds.push_back(connection());
        pconnPush(fds.back(), "many.test", 80);
    }
    for (int fd : fds)
        EXPECT_EQ(fd, pconnPop("many.test", 80));
    EXPECT_EQ(-1, pconnPop("many.test", 80));
    for (int fd : fds)
        comm_close(fd);
}

TEST_F(Pconn, ServerTalkingOrClosingEndsTheIdleConnection)
{
    const struct {
        const char *name;
        bool write_first;
    } cases[] = {{"closed", false}, {"sent bytes", true}};
    for (const auto &c : cases) {
        int keep = connection();
        int fd = connection();
        // keep goes in first, so fd sits at index 1 and its removal must leave index 0 alone.
        // peers.back() is the far end of fd, the pair made last.
        pconnPush(keep, "idle.test", 80);
        pconnPush(fd, "idle.test", 80);
        // Bytes and end of file both make the near end readable, and pconnRead closes it either
        // way. The -1 keeps TearDown from closing a descriptor number that may be in use again.
        if (c.write_first)
            ASSERT_EQ(5, write(peers.back(), "junk!", 5));
        else
            close(peers.back()), peers.back() = -1;
        EXPECT_TRUE(runUntil([&] { return !isOpen(fd); }, nullptr, 2000)) << c.name;
        // the other connection stays and is still handed out
        EXPECT_EQ(keep, pconnPop("idle.test", 80)) << c.name;
        EXPECT_EQ(-1, pconnPop("idle.test", 80)) << c.name;
        comm_close(keep);
    }
}

TEST_F(Pconn, IdleTimeoutClosesTheConnection)
{
    // Set before the push, since pconnPush reads the value when it arms the time-out. The far end
    // stays open and silent, so only the time-out can end this connection.
    Config.pconn_timeout = 0;
    int fd = connection();
    pconnPush(fd, "slow.test", 80);
    EXPECT_TRUE(runUntil([&] { return !isOpen(fd); }, nullptr, 3000));
    EXPECT_EQ(-1, pconnPop("slow.test", 80));
}

TEST_F(Pconn, RefusedWhenDescriptorsAreShortOrShuttingDown)
{
    // The pool refuses when fewer than twice the reserved descriptors are free. Reserving the
    // limit itself puts that out of reach; a reserve of 10 needs only 20 free, so the second case
    // gets as far as the shutdown check.
    const struct {
        const char *name;
        int reserved;
        int shutting;
    } cases[] = {
        {"descriptors short", BRELK_MAXFD_LIMIT, 0},
        {"shutting down", 10, 1},
    };
    for (const auto &c : cases) {
        Reserved_FD_Count = c.reserved;
        shutting_down = c.shutting;
        int fd = connection();
        pconnPush(fd, "short.test", 80);
        shutting_down = 0;
        Reserved_FD_Count = 10;
        EXPECT_FALSE(isOpen(fd)) << c.name;
        EXPECT_EQ(-1, pconnPop("short.test", 80)) << c.name;
    }
}

TEST_F(Pconn, PageListsNonZeroBinsClientSideFirst)
{
    std::string before = page();
    // Clamped to bin 65535, the last of 65536.
    pconnHistCount(0, 70000); // beyond the last bin
    pconnHistCount(0, 3);
    pconnHistCount(1, 3);
    pconnHistCount(1, 3);
    std::string after = page();
    const std::string head = "\treq/\n\tconn      count\n\t----  ---------\n";
    size_t client = after.find("Client-side persistent connection counts:\n\n" + head);
    size_t server = after.find("\nServer-side persistent connection counts:\n\n" + head);
    ASSERT_EQ(0u, client) << after;
    ASSERT_NE(std::string::npos, server) << after;
    // Both histograms have a row for bin 3, with 1 on the client side and 2 on the server side, so
    // each half is searched alone.
    std::string client_part = after.substr(0, server);
    std::string server_part = after.substr(server);
    EXPECT_NE(std::string::npos, client_part.find("\t65535          1\n")) << after;
    EXPECT_NE(std::string::npos, client_part.find("\t   3          1\n")) << after;
    EXPECT_NE(std::string::npos, server_part.find("\t   3          2\n")) << after;
    // Empty bins print no row.
    EXPECT_EQ(std::string::npos, after.find("\t   0  ")) << after;
    EXPECT_EQ(std::string::npos, before.find("\t   3  ")) << before;
}

TEST_F(Pconn, ClosingAServerConnectionCountsItsUses)
{
    std::string before = page();
    int fd = connection();
    // Set by hand, as no request is sent. comm_close hands the number to the hook that pconnInit
    // installed, which counts it in server bin 7.
    fd_table[fd].uses = 7;
    comm_close(fd);
    EXPECT_EQ(std::string::npos, before.find("\t   7  "));
    std::string after = page();
    EXPECT_NE(std::string::npos, after.find("\t   7          1\n")) << after;
}

} // namespace
