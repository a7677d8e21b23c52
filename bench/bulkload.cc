/*
 * bulkload: a keep-alive GET load for large replies, for bench/compare.py.
 * Each thread drives its share of the connections with its own epoll set:
 * a request, the reply header read and checked (status 200 and a
 * Content-Length), then the body discarded in the kernel (recv with
 * MSG_TRUNC) instead of copied out 8 KB at a time as wrk does, which took a
 * core for every 1.5 GB a second and made wrk the limit of large hits.
 * While a body comes, the socket's low-water mark (SO_RCVLOWAT) is up to
 * BULK_LOWAT bytes, so that the reader is woken for a batch rather than
 * for every segment: on loopback the sender's core runs the wake-ups, and
 * they would be most of what a server is measured doing.
 *
 *   bulkload -c CONNS -t THREADS -d SECONDS [-T TIMEOUT] [-s SEED] PORT URL...
 *
 * Every request goes to 127.0.0.1:PORT for one of the URLs (absolute, as a
 * client of a proxy sends them), picked at random. The last line printed
 * is the one compare.py's wrk script prints:
 *   RESULT requests rps bytes p50_ms p99_ms connect read write status timeout
 * counting only replies taken whole, and every byte read, header included.
 *
 * A connection moves through: CONNECTING -> SENDING -> HEADER -> BODY ->
 * SENDING (the next request) ...; any failure closes it, counts the error
 * and connects again.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/* Most bytes of a reply header; a longer one is a read error. */
static const size_t BULK_HEADER_MAX = 16384;
/* Bytes one discarding recv asks for. */
static const size_t BULK_DISCARD_CHUNK = 1 << 30;
static const int BULK_EVENTS = 256;
/* Most bytes a body read waits for (SO_RCVLOWAT). */
static const int BULK_LOWAT = 1 << 20;

enum bulk_state { BULK_CONNECTING, BULK_SENDING, BULK_HEADER, BULK_BODY };

struct bulk_conn {
    int fd = -1;
    bulk_state state = BULK_CONNECTING;
    const std::string *request = nullptr;
    size_t sent = 0;
    char header[BULK_HEADER_MAX];
    size_t header_len = 0;
    int64_t body_left = 0; /* bytes of the body still to come */
    int64_t reply_bytes = 0;
    int lowat = 1; /* the socket's SO_RCVLOWAT */
    std::chrono::steady_clock::time_point started;
};

struct bulk_errors {
    uint64_t connect = 0, read = 0, write = 0, status = 0, timeout = 0;
};

struct bulk_thread {
    int conns = 0;
    std::vector<uint32_t> latency_us; /* of each reply taken whole */
    uint64_t bytes = 0;
    bulk_errors errors;
    std::mt19937 rng;
};

struct bulk_config {
    int port = 0;
    int conns = 10;
    int threads = 1;
    int seconds = 3;
    int timeout = 10;
    unsigned seed = 1;
    std::vector<std::string> requests;
};

static std::atomic<bool> bulkStop{false};

static const std::string *bulkPick(const bulk_config &cfg, bulk_thread *t)
{
    std::uniform_int_distribution<size_t> d(0, cfg.requests.size() - 1);
    return &cfg.requests[d(t->rng)];
}

/* Starts a new connection for c, registered with ep; 0 when the connect
 * failed at once. */
static int bulkConnect(const bulk_config &cfg, int ep, bulk_conn *c)
{
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0)
        return 0;
    int on = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)cfg.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 && errno != EINPROGRESS) {
        close(c->fd);
        c->fd = -1;
        return 0;
    }
    c->state = BULK_CONNECTING;
    c->lowat = 1;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    return 1;
}

static void bulkWatch(int ep, bulk_conn *c, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

static void bulkSetLowat(bulk_conn *c, int lowat)
{
    if (lowat == c->lowat)
        return;
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat)) == 0)
        c->lowat = lowat;
}

static void bulkStartRequest(const bulk_config &cfg, bulk_thread *t, int ep, bulk_conn *c)
{
    c->request = bulkPick(cfg, t);
    c->sent = 0;
    c->header_len = 0;
    c->body_left = 0;
    c->reply_bytes = 0;
    c->started = std::chrono::steady_clock::now();
    /* the last body's mark would hold back a short reply's header */
    bulkSetLowat(c, 1);
    c->state = BULK_SENDING;
    bulkWatch(ep, c, EPOLLOUT);
}

/* Closes c and connects again, unless the run is over. */
static void bulkRestart(const bulk_config &cfg, bulk_thread *t, int ep, bulk_conn *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    if (bulkStop.load(std::memory_order_relaxed))
        return;
    if (!bulkConnect(cfg, ep, c))
        t->errors.connect++;
}

/* Parses the header held by c once it is complete: 1 when it is, and
 * body_left is set; 0 when more is needed; -1 when the reply is unusable
 * (status not 200, no Content-Length), counted as a status error. */
static int bulkParseHeader(bulk_conn *c, bulk_thread *t, size_t *body_in_buf)
{
    std::string_view h(c->header, c->header_len);
    size_t end = h.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    std::string_view head = h.substr(0, end + 2);
    *body_in_buf = c->header_len - (end + 4);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/" || head.substr(8, 4) != " 200") {
        t->errors.status++;
        return -1;
    }
    int64_t length = -1;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next - pos - 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
            length = strtoll(std::string(line.substr(15)).c_str(), nullptr, 10);
        pos = next;
    }
    if (length < 0) {
        t->errors.status++;
        return -1;
    }
    c->body_left = length - (int64_t)*body_in_buf;
    return 1;
}

static void bulkReplyDone(const bulk_config &cfg, bulk_thread *t, int ep, bulk_conn *c)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c->started);
    t->latency_us.push_back((uint32_t)std::min<int64_t>(us.count(), UINT32_MAX));
    t->bytes += (uint64_t)c->reply_bytes;
    if (bulkStop.load(std::memory_order_relaxed)) {
        close(c->fd);
        c->fd = -1;
        return;
    }
    bulkStartRequest(cfg, t, ep, c);
}

/* Reads what c has: the header into its buffer, then the body discarded. */
static void bulkRead(const bulk_config &cfg, bulk_thread *t, int ep, bulk_conn *c)
{
    for (;;) {
        ssize_t n;
        if (c->state == BULK_HEADER) {
            if (c->header_len == sizeof(c->header)) {
                t->errors.read++;
                bulkRestart(cfg, t, ep, c);
                return;
            }
            n = recv(c->fd, c->header + c->header_len, sizeof(c->header) - c->header_len, 0);
        } else {
            /* the body is dropped by the kernel: nothing is copied to the buffer */
            n = recv(c->fd, c->header, (size_t)std::min<int64_t>(c->body_left, BULK_DISCARD_CHUNK), MSG_TRUNC);
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            bulkSetLowat(c, c->state == BULK_BODY ? (int)std::min<int64_t>(c->body_left, BULK_LOWAT) : 1);
            return;
        }
        if (n <= 0) {
            t->errors.read++;
            bulkRestart(cfg, t, ep, c);
            return;
        }
        c->reply_bytes += n;
        if (c->state == BULK_HEADER) {
            c->header_len += (size_t)n;
            size_t in_buf = 0;
            int r = bulkParseHeader(c, t, &in_buf);
            if (r == 0)
                continue;
            if (r < 0 || c->body_left < 0) {
                if (r > 0)
                    t->errors.read++; /* more bytes than the reply has */
                bulkRestart(cfg, t, ep, c);
                return;
            }
            c->state = BULK_BODY;
        } else {
            c->body_left -= n;
        }
        if (c->body_left == 0) {
            bulkReplyDone(cfg, t, ep, c);
            return;
        }
    }
}

static void bulkWrite(const bulk_config &cfg, bulk_thread *t, int ep, bulk_conn *c)
{
    if (c->state == BULK_CONNECTING) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            t->errors.connect++;
            bulkRestart(cfg, t, ep, c);
            return;
        }
        bulkStartRequest(cfg, t, ep, c);
    }
    while (c->sent < c->request->size()) {
        ssize_t n = send(c->fd, c->request->data() + c->sent, c->request->size() - c->sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            t->errors.write++;
            bulkRestart(cfg, t, ep, c);
            return;
        }
        c->sent += (size_t)n;
    }
    c->state = BULK_HEADER;
    bulkWatch(ep, c, EPOLLIN);
}

static void bulkThreadRun(const bulk_config *cfg, bulk_thread *t)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<bulk_conn> conns((size_t)t->conns);
    for (bulk_conn &c : conns)
        if (!bulkConnect(*cfg, ep, &c))
            t->errors.connect++;
    epoll_event events[BULK_EVENTS];
    const auto timeout = std::chrono::seconds(cfg->timeout);
    auto next_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!bulkStop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, BULK_EVENTS, 100);
        for (int i = 0; i < n; i++) {
            bulk_conn *c = static_cast<bulk_conn *>(events[i].data.ptr);
            if (c->fd < 0)
                continue;
            if (c->state == BULK_CONNECTING || c->state == BULK_SENDING)
                bulkWrite(*cfg, t, ep, c);
            else
                bulkRead(*cfg, t, ep, c);
        }
        auto now = std::chrono::steady_clock::now();
        if (now < next_check)
            continue;
        next_check = now + std::chrono::seconds(1);
        for (bulk_conn &c : conns) {
            if (c.fd >= 0 && c.state != BULK_CONNECTING && now - c.started > timeout) {
                t->errors.timeout++;
                bulkRestart(*cfg, t, ep, &c);
            }
        }
    }
    for (bulk_conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(ep);
}

static double bulkPercentile(std::vector<uint32_t> *v, double p)
{
    if (v->empty())
        return 0.0;
    size_t k = std::min(v->size() - 1, (size_t)(p / 100.0 * (double)v->size()));
    std::nth_element(v->begin(), v->begin() + (long)k, v->end());
    return (*v)[k] / 1000.0;
}

static void bulkUsage()
{
    fprintf(stderr, "usage: bulkload -c CONNS -t THREADS -d SECONDS [-T TIMEOUT] [-s SEED] PORT URL...\n");
    exit(2);
}

int main(int argc, char **argv)
{
    bulk_config cfg;
    int opt;
    while ((opt = getopt(argc, argv, "c:t:d:T:s:")) != -1) {
        switch (opt) {
        case 'c':
            cfg.conns = atoi(optarg);
            break;
        case 't':
            cfg.threads = atoi(optarg);
            break;
        case 'd':
            cfg.seconds = atoi(optarg);
            break;
        case 'T':
            cfg.timeout = atoi(optarg);
            break;
        case 's':
            cfg.seed = (unsigned)strtoul(optarg, nullptr, 10);
            break;
        default:
            bulkUsage();
        }
    }
    if (argc - optind < 2 || cfg.conns < 1 || cfg.threads < 1 || cfg.seconds < 1 || cfg.timeout < 1)
        bulkUsage();
    cfg.port = atoi(argv[optind]);
    if (cfg.port <= 0 || cfg.port > 65535)
        bulkUsage();
    for (int i = optind + 1; i < argc; i++)
        cfg.requests.push_back(std::string("GET ") + argv[i] + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(cfg.port) + "\r\n\r\n");
    cfg.threads = std::min(cfg.threads, cfg.conns);
    std::vector<bulk_thread> threads((size_t)cfg.threads);
    std::vector<std::thread> running;
    for (int i = 0; i < cfg.threads; i++) {
        threads[(size_t)i].conns = cfg.conns / cfg.threads + (i < cfg.conns % cfg.threads ? 1 : 0);
        threads[(size_t)i].rng.seed(cfg.seed + (unsigned)i * 7919u);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cfg.threads; i++)
        running.emplace_back(bulkThreadRun, &cfg, &threads[(size_t)i]);
    std::this_thread::sleep_for(std::chrono::seconds(cfg.seconds));
    bulkStop = true;
    for (std::thread &th : running)
        th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<uint32_t> all;
    uint64_t bytes = 0;
    bulk_errors e;
    for (bulk_thread &t : threads) {
        all.insert(all.end(), t.latency_us.begin(), t.latency_us.end());
        bytes += t.bytes;
        e.connect += t.errors.connect;
        e.read += t.errors.read;
        e.write += t.errors.write;
        e.status += t.errors.status;
        e.timeout += t.errors.timeout;
    }
    const size_t requests = all.size();
    const double p50 = bulkPercentile(&all, 50), p99 = bulkPercentile(&all, 99);
    printf("%zu requests in %.2f s, %.1f MB/s\n", requests, secs, (double)bytes / secs / 1e6);
    printf("RESULT %zu %.1f %llu %.3f %.3f %llu %llu %llu %llu %llu\n", requests, (double)requests / secs,
           (unsigned long long)bytes, p50, p99, (unsigned long long)e.connect, (unsigned long long)e.read,
           (unsigned long long)e.write, (unsigned long long)e.status, (unsigned long long)e.timeout);
    return 0;
}
