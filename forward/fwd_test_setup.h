/*
 * Set-up shared by the unit tests of forwarding, the HTTP server side, the
 * idle-connection pool and the cache manager's request path: the runtime,
 * the store, the descriptor table and select loop, the error pages and the
 * cache-manager registry once per program; a scripted origin server on a
 * loopback port that the test drives between turns of the select loop; and
 * helpers to read what reached a store entry.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "forward/pconn.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lookup/ipcache.h"
#include "lookup/namecache_test_setup.h"
#include "pages/errorpage.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/comm_test_setup.h"
#include "runtime/event.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_test_setup.h"

/* Never called: the sentinel's peer never writes. */
inline void fwdTestSentinelRead(int, void *) {}

/* Once per program: everything forwarding runs on. */
inline void fwdTestProcessSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    storeTestInit();
    signal(SIGPIPE, SIG_IGN);
    commTestSetAddresses();
    statCountersInit(&statCounter);
    commTestFreshDescriptors();
    namecacheTestConfigDefaults();
    ipcache_init();
    Config.error_directory = xstrdup(BRELK_SOURCE_DIR "/share/errors");
    errorInitialize();
    pconnInit();
    fwdInit();
    snprintf(this_cache_text, sizeof(this_cache_text), "proxy.test:3128 (Brelk/test)");
    /* The select loop refuses to wait with nothing to watch outside a
     * shutdown: one idle socket stays watched for the whole program. */
    static int sentinel[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sentinel);
    fd_open(sentinel[0], FD_SOCKET, "test sentinel");
    commSetSelect(sentinel[0], COMM_SELECT_READ, fwdTestSentinelRead, nullptr, 0);
}

/* The defaults of the directives these modules read, set before each test. */
inline void fwdTestConfigDefaults(void)
{
    storeTestConfigDefaults();
    Config.tcp_outgoing_address = addr_none;
    Config.connect_timeout = 120;
    Config.read_timeout = 900;
    Config.pconn_timeout = 120;
    Config.maximum_single_addr_tries = 3;
    Config.range_offset_limit = 0;
    Config.fake_user_agent = nullptr;
    Config.miss_access = nullptr;
    Config.broken_posts = nullptr;
    Config.onoff.redirect_rewrites_host_header = 1;
    Config.onoff.strip_query_terms = 0;
    Config.quelmar_passwd = nullptr;
    memset(Config.anonymize_headers, 0, sizeof(Config.anonymize_headers));
    forwarded_for = 1;
    shutting_down = 0;
    Reserved_FD_Count = 10;
}

/* A listening socket on 127.0.0.1 that answers each request it reads with
 * the next scripted reply. Not in the descriptor table: the test serves it
 * between select turns with step(). */
class TestOrigin {
  public:
    struct Reply {
        std::string bytes;
        bool close_after = true;
    };
    struct Conn {
        int fd;
        std::string in;          /* bytes read so far */
        std::string out;         /* bytes still to send */
        bool close_when_sent = false;
        bool peer_closed = false;
    };

    int listen_fd = -1;
    uint16_t port = 0;
    int accepted = 0;
    std::vector<std::string> requests; /* every request header received */
    /* Builds the reply of request number n (from 0). */
    std::function<Reply(int n, const std::string &request)> script;
    std::vector<Conn> conns;

    TestOrigin()
    {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, (struct sockaddr *)&a, sizeof(a));
        listen(listen_fd, 64);
        socklen_t l = sizeof(a);
        getsockname(listen_fd, (struct sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        fcntl(listen_fd, F_SETFL, O_NONBLOCK);
    }
    ~TestOrigin()
    {
        for (auto &c : conns)
            if (c.fd >= 0)
                close(c.fd);
        if (listen_fd >= 0)
            close(listen_fd);
    }
    /* Stops accepting: later connects are refused. */
    void stopListening()
    {
        close(listen_fd);
        listen_fd = -1;
    }
    int openConnections() const
    {
        int n = 0;
        for (auto &c : conns)
            n += c.fd >= 0;
        return n;
    }
    void step()
    {
        if (listen_fd >= 0) {
            int fd;
            while ((fd = accept(listen_fd, nullptr, nullptr)) >= 0) {
                fcntl(fd, F_SETFL, O_NONBLOCK);
                conns.push_back(Conn{fd, "", "", false, false});
                accepted++;
            }
        }
        for (auto &c : conns) {
            if (c.fd < 0)
                continue;
            char buf[16384];
            ssize_t n;
            while ((n = read(c.fd, buf, sizeof(buf))) > 0)
                c.in.append(buf, n);
            if (n == 0)
                c.peer_closed = true;
            size_t end;
            while (c.out.empty() && !c.close_when_sent &&
                   (end = c.in.find("\r\n\r\n")) != std::string::npos) {
                std::string req = c.in.substr(0, end + 4);
                c.in.erase(0, end + 4);
                int index = (int)requests.size();
                requests.push_back(req);
                Reply r = script ? script(index, req) : Reply{"HTTP/1.0 200 OK\r\n\r\n", true};
                c.out = r.bytes;
                c.close_when_sent = r.close_after;
            }
            while (!c.out.empty()) {
                ssize_t w = write(c.fd, c.out.data(), c.out.size());
                if (w <= 0)
                    break;
                c.out.erase(0, w);
            }
            if ((c.out.empty() && c.close_when_sent) || c.peer_closed) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }
};

/* A store client that takes everything the entry delivers, one copy of
 * 4096 bytes at a time, as the client side does. */
struct TestReader {
    StoreEntry *entry = nullptr;
    std::string got;
    bool ended = false; /* the entry said end (0) or failure (< 0) */
    char buf[4096];

    void start(StoreEntry *e)
    {
        entry = e;
        storeClientRegister(e, this);
        next();
    }
    void next()
    {
        storeClientCopy(entry, (int64_t)got.size(), (int64_t)got.size(), sizeof(buf), buf,
                        copied, this);
    }
    static void copied(void *data, char *b, ssize_t n)
    {
        TestReader *r = (TestReader *)data;
        if (n <= 0) {
            r->ended = true;
            return;
        }
        r->got.append(b, (size_t)n);
        if (!EBIT_TEST(r->entry->flags, ENTRY_ABORTED))
            r->next();
    }
    void stop()
    {
        if (entry)
            storeUnregister(entry, this);
        entry = nullptr;
    }
};

/* Test fixture: a fresh configuration per test and the select loop. */
class FwdTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fwdTestProcessSetup();
        fwdTestConfigDefaults();
        currentTimeUpdate();
        if (getenv("FWD_TEST_DEBUG")) {
            debug_log = stderr;
            for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
                debugLevels[i] = atoi(getenv("FWD_TEST_DEBUG"));
        }
    }
    void TearDown() override
    {
        storeTestRunEvents();
        shutting_down = 0;
    }

    /* Turns of the select loop (and of origin, when given) until done() or
     * msec passed; true when done() became true. */
    bool runUntil(std::function<bool()> done, TestOrigin *origin = nullptr, int msec = 5000)
    {
        currentTimeUpdate();
        double end = currentTimeDouble + msec / 1000.0;
        while (!done()) {
            if (origin)
                origin->step();
            eventRun();
            currentTimeUpdate();
            if (currentTimeDouble > end)
                return false;
            comm_select(origin ? 5 : 20);
        }
        return true;
    }

    /* A request parsed from url with the header lines hdrs (each ending in
     * CR LF), linked once for the test. */
    static request_t *makeRequest(method_t m, const char *url, const char *hdrs = "",
                                  float version = 1.0f)
    {
        char buf[MAX_URL];
        xstrncpy(buf, url, sizeof(buf));
        request_t *r = urlParse(m, buf);
        EXPECT_NE(nullptr, r) << url;
        if (r == nullptr)
            return nullptr;
        requestLink(r);
        std::string h = std::string(hdrs) + "\r\n";
        EXPECT_TRUE(httpRequestParseHeader(r, h.c_str())) << hdrs;
        r->http_ver = version;
        return r;
    }

    /* A pending entry for r, locked once for the test. Without cachable it
     * is never swapped out (the tests have no cache directory). */
    static StoreEntry *makeEntry(request_t *r, bool cachable = false)
    {
        request_flags f = r->flags;
        f.cachable = cachable;
        f.hierarchical = 1;
        std::string log_url = urlCanonicalCleanForm(r);
        return storeCreateEntry(urlCanonicalForm(r), log_url.c_str(), f, r->method);
    }

    /* Every byte the entry holds. REQUIRES: nothing freed from memory. */
    static std::string stored(const StoreEntry *e) { return storeTestEntryText(e); }

    static bool done(const StoreEntry *e)
    {
        return e->store_status != STORE_PENDING;
    }

    /* The X-Brelk-Error value of a stored error page, or "". */
    static std::string errorName(const StoreEntry *e)
    {
        std::string s = stored(e);
        size_t p = s.find("X-Brelk-Error: ");
        if (p == std::string::npos)
            return "";
        size_t q = s.find_first_of(" \r", p + 15);
        return s.substr(p + 15, q - (p + 15));
    }

    static int status(const StoreEntry *e)
    {
        return e->mem_obj->reply->sline.status;
    }
};
