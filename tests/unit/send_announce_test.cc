// Announcements: the datagram's lines, the announce file's contents and the
// 5120-byte cut, the logged failures, and when the cycle runs at all.
#include "peering/send_announce.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "lib/rfc1123.h"
#include "runtime/event.h"
#include "tests/unit/netdb_test_setup.h"

namespace {

// Fixture with a listener in the place of the announcement host and a separate outgoing ICP
// socket. Tests call send_announce with a prepared address list, or start_announce for the whole
// cycle, and then read the datagram from the listener.
class AnnounceTest : public FwdTest {
  protected:
    int listener = -1;
    ushort_list http_port = {3128, nullptr};
    std::string file_path;
    // addrs points at this field and at bad, so both are members and live as long as the list
    // does.
    struct in_addr loopback;
    unsigned char bad = 0;
    ipcache_addr_list addrs;

    void SetUp() override
    {
        FwdTest::SetUp();
        listener = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = netdbTestAddr("127.0.0.1");
        ASSERT_EQ(0, bind(listener, (struct sockaddr *)&a, sizeof(a)));
        socklen_t l = sizeof(a);
        getsockname(listener, (struct sockaddr *)&a, &l);
        // The kernel chose the listener's port at bind, so it is read back and configured as the
        // destination.
        Config.announce_port = ntohs(a.sin_port);
        theOutIcpConnection = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "ICP out");
        ASSERT_GE(theOutIcpConnection, 0);
        // Points into the fixture itself, so TearDown has to clear it before the object is gone.
        Config.Port.http = &http_port;
        Config.Port.icp = 3130;
        // The three strings are heap copies because TearDown frees them, and one test frees and
        // replaces cache_mgr.
        Config.visible_hostname = xstrdup("announce.test");
        Config.cache_mgr = xstrdup("webmaster@announce.test");
        Config.announce_host = xstrdup("127.0.0.1");
        // Unlike the strings above, this later points to a literal or into file_path, so it is
        // only reset and must not be passed to xfree.
        Config.announce_file = nullptr;
        Config.announce_period = 86400;
        Config.onoff.announce = 1;
        char tmpl[] = "/tmp/announce-test-XXXXXX";
        // mkstemp creates the file and writes its unique name into tmpl. The descriptor is closed
        // at once because writeFile opens the file by path.
        int fd = mkstemp(tmpl);
        close(fd);
        file_path = tmpl;
        inet_pton(AF_INET, "127.0.0.1", &loopback);
        // One address, not marked bad, with the current index at 0.
        addrs = {&loopback, &bad, 1, 0, 0};
    }
    void TearDown() override
    {
        comm_close(theOutIcpConnection);
        theOutIcpConnection = -1;
        close(listener);
        unlink(file_path.c_str());
        for (char **p : {&Config.visible_hostname, &Config.cache_mgr, &Config.announce_host}) {
            xfree(*p);
            *p = nullptr;
        }
        Config.announce_file = nullptr;
        Config.Port.http = nullptr;
        Config.onoff.announce = 0;
        // An announcement left in the queue could fire during a later test, so all pending ones
        // are removed.
        while (eventQueued(start_announce, nullptr))
            eventDelete(start_announce, nullptr);
        FwdTest::TearDown();
    }

    void writeFile(const std::string &text)
    {
        // Mode "w" truncates, so a case with empty contents really gets an empty file, not what
        // the previous case wrote.
        FILE *f = fopen(file_path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Fresh callback data for one send_announce call, registered with cbdataXfree as its release
    // function. The tests keep no pointer to it.
    static void *token(void)
    {
        void *t = xcalloc(1, 1);
        cbdataAdd(t, cbdataXfree, 0);
        return t;
    }

    /* The next datagram at the listener, "" when none came. */
    std::string received()
    {
        // Twice the limit, so that a datagram that is too long shows its real size and is not
        // trimmed to the limit by recv.
        char buf[ANNOUNCE_BUF_SZ * 2];
        ssize_t n = recv(listener, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }

    // The expected start of an announcement, before any file text. It takes the time from
    // currentSeconds, so it matches only while that clock has not moved since the announcement was
    // built.
    static std::string head(const char *admin = "webmaster@announce.test")
    {
        time_t now = currentSeconds;
        return std::string("cache_version BRELK/") + versionString + "\nRunning on announce.test 3128 3130\n" +
               "cache_admin: " + admin + "\ngenerated " + std::to_string((long long)now) + " [" +
               httpdLogTime(&now) + "]\n";
    }
};

TEST_F(AnnounceTest, MessageCarriesLinesAndFileUpToTheBufferSize)
{
    std::string big(2 * ANNOUNCE_BUF_SZ, 'x');
    // A repeating alphabet makes a shifted or skipped piece of the file visible, which a run of
    // one letter would hide.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    struct {
        const char *name;
        const char *file; /* NULL: no announce_file; "-": a missing file */
        std::string contents;
        std::string expected_tail;
        const char *logged;
    } cases[] = {
        {"no file", nullptr, "", "", nullptr},
        {"small file", "f", "contact: ops\nsite: test\n", "contact: ops\nsite: test\n", nullptr},
        {"file larger than the room left", "f", big, "", nullptr},
        {"empty file", "f", "", "", "send_announce: "},
        {"missing file", "-", "", "", "send_announce: /nonexistent/announce.txt: "},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a message logged by an earlier one cannot satisfy the
        // check.
        LogCapture log(1);
        if (c.file && c.file[0] == '-') {
            Config.announce_file = (char *)"/nonexistent/announce.txt";
        } else if (c.file) {
            writeFile(c.contents);
            Config.announce_file = file_path.data();
        } else {
            Config.announce_file = nullptr;
        }
        send_announce(&addrs, token());
        std::string got = received();
        std::string h = head();
        // Stops the test before back() is used on an empty string. The extra byte is the closing
        // NUL, which is sent as part of the datagram.
        ASSERT_GE(got.size(), h.size() + 1) << c.name;
        EXPECT_EQ(h, got.substr(0, h.size())) << c.name;
        EXPECT_EQ('\0', got.back()) << c.name;
        if (c.contents.size() > ANNOUNCE_BUF_SZ) {
            EXPECT_EQ((size_t)ANNOUNCE_BUF_SZ, got.size()) << c.name;
            // The file gets what the head and the NUL leave over: with a head of 120 bytes, 5120 -
            // 1 - 120 = 4999 bytes of it are sent.
            EXPECT_EQ(big.substr(0, ANNOUNCE_BUF_SZ - 1 - h.size()), got.substr(h.size(), got.size() - h.size() - 1))
                << c.name;
        } else {
            // This covers the empty and the missing file too: the failure is logged, yet the
            // announcement still goes out with the head alone.
            EXPECT_EQ(h + c.expected_tail + std::string(1, '\0'), got) << c.name;
        }
        EXPECT_TRUE(log.contains("Sending Announcement to 127.0.0.1")) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        }
    }
}

TEST_F(AnnounceTest, LongLinesAreCutAt255Characters)
{
    std::string admin(400, 'm');
    xfree(Config.cache_mgr);
    Config.cache_mgr = xstrdup(admin.c_str());
    send_announce(&addrs, token());
    std::string got = received();
    // The label takes 13 of the 255 characters, so 242 of the 400 letters remain. The line's own
    // newline is cut off as well, which is why "generated " must follow directly.
    std::string line = ("cache_admin: " + admin).substr(0, ANNOUNCE_LINE_SZ - 1);
    EXPECT_NE(std::string::npos, got.find("\n" + line + "generated ")) << got;
}

TEST_F(AnnounceTest, FailuresAreLoggedAndNothingIsSent)
{
    LogCapture log(1);
    // A null address list is how a failed lookup reaches send_announce. The logged name comes from
    // announce_host.
    send_announce(nullptr, token());
    EXPECT_TRUE(log.contains("send_announce: Unknown host '127.0.0.1'")) << log.text();
    comm_close(theOutIcpConnection);
    theOutIcpConnection = -1;
    send_announce(&addrs, token());
    // One read covers both calls, since a datagram from the first would still be waiting here.
    EXPECT_EQ("", received());
    // TearDown closes this socket, so it needs an open one again.
    theOutIcpConnection = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "ICP out");
}

TEST_F(AnnounceTest, CycleRunsOnlyWhenAnnouncingWithAnOpenSocket)
{
    // announce_period 0 leaves announcing off: nothing is sent or queued
    Config.onoff.announce = 0;
    start_announce(nullptr);
    EXPECT_FALSE(eventQueued(start_announce, nullptr));
    EXPECT_EQ("", received());

    Config.onoff.announce = 1;
    start_announce(nullptr); /* a dotted quad resolves at once */
    EXPECT_TRUE(eventQueued(start_announce, nullptr));
    // The cycle has both queued its next run and sent an announcement within the one call.
    EXPECT_EQ(head() + std::string(1, '\0'), received());
    // Removed so that the last check sees only what the next call queues.
    eventDelete(start_announce, nullptr);

    int fd = theOutIcpConnection;
    // The descriptor is hidden, not closed, and put back afterwards for TearDown to close.
    theOutIcpConnection = -1;
    start_announce(nullptr);
    EXPECT_FALSE(eventQueued(start_announce, nullptr));
    theOutIcpConnection = fd;
}

} // namespace
