// Descriptors served per second by the select loop with 100, 900 and 5000
// open connections, each of them readable in every pass: one iteration is
// one comm_select pass (the wait, the dispatch and a handler that registers
// itself again), and items_per_second is descriptors served per second.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "config/cache_cf.h"
#include "manager/stat.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

namespace {

/* The size of the table; the raw peers live above it. */
#define BENCH_TABLE_SIZE 8192
#define BENCH_PEER_FD_BASE BENCH_TABLE_SIZE

void setupRuntime()
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    debug_log = nullptr;
    cbdataInit();
    memInit();
    statCountersInit(&statCounter);
    inet_aton("127.0.0.1", &addr_loopback);
    inet_aton("0.0.0.0", &addr_any);
    inet_aton("255.255.255.255", &addr_none);
    Config.incoming_icp_average = 6;
    Config.incoming_http_average = 4;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = BENCH_PEER_FD_BASE + BENCH_TABLE_SIZE + 64;
    if (rl.rlim_cur < want && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want)) {
        rl.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Brelk_MaxFD = BENCH_TABLE_SIZE;
    commInitDescriptors();
    commSelectInit();
    fd_open(0, FD_LOG, "stdin");
    fd_open(1, FD_LOG, "stdout");
    fd_open(2, FD_LOG, "stderr");
    currentTimeUpdate();
}

/* Leaves the byte unread, so the descriptor is ready again next pass. */
void stayReady(int fd, void *)
{
    commSetSelect(fd, COMM_SELECT_READ, stayReady, nullptr, 0);
}

void BM_SelectLoopServe(benchmark::State &state)
{
    setupRuntime();
    const int n = (int)state.range(0);
    std::vector<int> served;
    std::vector<int> peers;
    for (int i = 0; i < n; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        int peer = fcntl(sv[1], F_DUPFD, BENCH_PEER_FD_BASE);
        close(sv[1]);
        if (peer < 0 || sv[0] >= Brelk_MaxFD) {
            state.SkipWithError("descriptor limit too low");
            return;
        }
        fd_open(sv[0], FD_SOCKET, "bench");
        commSetNonBlocking(sv[0]);
        if (write(peer, "x", 1) != 1) {
            state.SkipWithError("write failed");
            return;
        }
        commSetSelect(sv[0], COMM_SELECT_READ, stayReady, nullptr, 0);
        served.push_back(sv[0]);
        peers.push_back(peer);
    }
    int64_t handled = 0;
    for (auto _ : state) {
        int before = statCounter.select_fds;
        benchmark::DoNotOptimize(comm_select(0));
        handled += statCounter.select_fds - before;
    }
    state.SetItemsProcessed(handled);
    state.counters["open_connections"] = n;
    for (int fd : served)
        comm_close(fd);
    for (int fd : peers)
        close(fd);
}

BENCHMARK(BM_SelectLoopServe)->Arg(100)->Arg(900)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
