// Ident lookups against a small RFC 1413 server on loopback (a thread of
// this test listening on port 113 of a 127.x address of its own): the query
// line, the user name taken after the last ":", error and empty answers, a
// closed, refused or silent server, one query shared by two waiters, and a
// query not sent when nobody waits any more.
#include "lookup/ident.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cache_cf.h"
#include "http/http_test_setup.h"
#include "lookup/lookup_test_setup.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/tools.h"

namespace {

// What the server does with the next connection.
enum ServerMode { ANSWER, CLOSE, SILENT };

class IdentServer {
  public:
    explicit IdentServer(const std::string &addr) : addr_(addr) {}
    ~IdentServer() { stop(); }

    bool start()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(IDENT_PORT);
        inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void stop()
    {
        if (fd_ < 0)
            return;
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        fd_ = -1;
        for (int c : held_)
            close(c);
        held_.clear();
    }
    void set(ServerMode mode, const std::string &answer = "")
    {
        std::lock_guard<std::mutex> g(mu_);
        mode_ = mode;
        answer_ = answer;
    }
    // The queries received (an empty one for a connection closed without
    // data), and the number of connections.
    std::vector<std::string> queries()
    {
        std::lock_guard<std::mutex> g(mu_);
        return queries_;
    }
    int connections() { return connections_; }

  private:
    void serve()
    {
        while (!stopping_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            connections_++;
            ServerMode mode;
            std::string answer;
            {
                std::lock_guard<std::mutex> g(mu_);
                mode = mode_;
                answer = answer_;
            }
            if (mode == CLOSE) {
                close(c);
                continue;
            }
            std::string q;
            char b;
            while (read(c, &b, 1) == 1) {
                q += b;
                if (b == '\n')
                    break;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                queries_.push_back(q);
            }
            if (mode == SILENT) {
                held_.push_back(c);
                continue;
            }
            if (!answer.empty() && write(c, answer.data(), answer.size()) < 0)
                ADD_FAILURE() << "write";
            close(c);
        }
    }

    std::string addr_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    ServerMode mode_ = ANSWER;
    std::string answer_;
    std::vector<std::string> queries_;
    std::vector<int> held_;
};

struct Waiter : TestRequester {
    bool none = false;
    std::string name;
};

void keepAnswer(const char *ident, void *data)
{
    Waiter *w = static_cast<Waiter *>(data);
    w->calls++;
    w->none = ident == nullptr;
    if (ident)
        w->name = ident;
}

struct sockaddr_in sockAddr(const std::string &addr, int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

// A private 127.x address of this process, so that tests running at the
// same time do not meet on port 113.
std::string ownAddress(int salt)
{
    int pid = (int)getpid();
    return "127." + std::to_string(30 + salt) + "." + std::to_string(pid / 250 % 250 + 1) + "." +
           std::to_string(pid % 250 + 1);
}

class Ident : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool once = false;
        if (!once) {
            once = true;
            httpTestInit();
            statCountersInit(&statCounter);
            lookupTestCommInit();
            identInit();
            // a socket nobody sends to keeps the select loop busy when no
            // query is left
            struct in_addr lo;
            inet_pton(AF_INET, "127.0.0.1", &lo);
            int idle = comm_open(SOCK_DGRAM, IPPROTO_UDP, lo, 0, COMM_NONBLOCKING, "idle");
            ASSERT_GE(idle, 0);
            commSetSelect(idle, COMM_SELECT_READ, idleRead, nullptr, 0);
        }
    }
    static void idleRead(int fd, void *) { commSetSelect(fd, COMM_SELECT_READ, idleRead, nullptr, 0); }
    void SetUp() override
    {
        currentTimeUpdate();
        Config.ident_timeout = 10;
        Config.maximum_single_addr_tries = 1;
        Config.connect_timeout = 10;
        client = ownAddress(0);
        server = std::make_unique<IdentServer>(client);
        if (!server->start())
            GTEST_SKIP() << "cannot listen on " << client << " port 113 (needs the privilege to)";
    }
    std::string client;
    std::unique_ptr<IdentServer> server;
    const struct sockaddr_in me = sockAddr("127.0.0.1", 3128);
};

TEST_F(Ident, TheNameComesAfterTheLastColonOfAUseridAnswer)
{
    const struct {
        const char *answer;
        const char *name; // nullptr: none
    } cases[] = {
        {"6191, 3128 : USERID : UNIX : alice\r\n", "alice"},
        {"6191, 3128 : USERID : UNIX :bob\n", "bob"},
        {"6191, 3128 : USERID : UNIX : a:b:carol\r\n", "carol"},
        {"6191, 3128 : USERID : OTHER,UTF-8 :   dave\r\nextra line\r\n", "dave"},
        {"6191, 3128 : ERROR : NO-USER\r\n", nullptr},
        {"6191, 3128 : USERID : UNIX :   \r\n", nullptr},
        {"no user here\r\n", nullptr},
        {"", nullptr}, // closed after the query
    };
    int port = 6191;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        server->set(ANSWER, c.answer);
        Waiter w;
        // a new client port each time: a query still closing is never joined
        struct sockaddr_in peer = sockAddr(client, port);
        identStart(&me, &peer, keepAnswer, &w);
        ASSERT_TRUE(lookupTestRunUntil([&w] { return w.calls > 0; }));
        EXPECT_EQ(1, w.calls);
        if (c.name) {
            EXPECT_FALSE(w.none);
            EXPECT_EQ(c.name, w.name);
        } else {
            EXPECT_TRUE(w.none);
        }
        std::vector<std::string> q = server->queries();
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(std::to_string(port) + ", 3128\r\n", q.back());
        port++;
    }
}

TEST_F(Ident, ClosedRefusedAndSilentServersGiveNoName)
{
    // closed without reading anything
    server->set(CLOSE);
    Waiter closed;
    struct sockaddr_in peer = sockAddr(client, 7001);
    identStart(&me, &peer, keepAnswer, &closed);
    ASSERT_TRUE(lookupTestRunUntil([&closed] { return closed.calls > 0; }));
    EXPECT_TRUE(closed.none);

    // nobody listens on that address: refused, answered at once
    Waiter refused;
    struct sockaddr_in nobody = sockAddr(ownAddress(1), 7002);
    auto t0 = std::chrono::steady_clock::now();
    identStart(&me, &nobody, keepAnswer, &refused);
    ASSERT_TRUE(lookupTestRunUntil([&refused] { return refused.calls > 0; }));
    EXPECT_TRUE(refused.none);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    // reads the query and never answers: no name after ident_timeout
    Config.ident_timeout = 1;
    server->set(SILENT);
    Waiter silent;
    struct sockaddr_in peer3 = sockAddr(client, 7003);
    LogCapture log(IDENT_DEBUG_SECTION, 3);
    t0 = std::chrono::steady_clock::now();
    identStart(&me, &peer3, keepAnswer, &silent);
    ASSERT_TRUE(lookupTestRunUntil([&silent] { return silent.calls > 0; }, 60));
    EXPECT_TRUE(silent.none);
    // deadlines are whole seconds of the loop's clock
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.contains("identTimeout: FD ")) << log.text();
    EXPECT_EQ(1u, server->queries().size()) << "the query was sent";
}

TEST_F(Ident, WaitersForOneConnectionShareOneQuery)
{
    server->set(ANSWER, "7101, 3128 : USERID : UNIX : erin\r\n");
    struct sockaddr_in peer = sockAddr(client, 7101);
    Waiter first, second, gone;
    identStart(&me, &peer, keepAnswer, &first);
    identStart(&me, &peer, keepAnswer, &gone);
    identStart(&me, &peer, keepAnswer, &second);
    gone.leave();
    ASSERT_TRUE(lookupTestRunUntil([&] { return first.calls > 0 && second.calls > 0; }));
    EXPECT_EQ("erin", first.name);
    EXPECT_EQ("erin", second.name);
    EXPECT_EQ(0, gone.calls);
    EXPECT_EQ(1, server->connections());
    EXPECT_EQ(1u, server->queries().size());

    // a later lookup for the same pair asks again
    Waiter later;
    identStart(&me, &peer, keepAnswer, &later);
    ASSERT_TRUE(lookupTestRunUntil([&] { return later.calls > 0; }));
    EXPECT_EQ("erin", later.name);
    EXPECT_EQ(2, server->connections());
}

TEST_F(Ident, NoQueryIsSentWhenNobodyWaitsAnyMore)
{
    server->set(ANSWER, "7201, 3128 : USERID : UNIX : frank\r\n");
    struct sockaddr_in peer = sockAddr(client, 7201);
    Waiter w;
    identStart(&me, &peer, keepAnswer, &w);
    w.leave();
    ASSERT_TRUE(lookupTestRunUntil([&] { return !server->queries().empty(); }));
    for (int i = 0; i < 5; i++)
        comm_select(20);
    EXPECT_EQ(0, w.calls);
    EXPECT_EQ("", server->queries().back()) << "the connection was closed without a query";
}

}  // namespace
