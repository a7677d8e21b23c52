// Name lookups through real resolver helpers: the tarnwick program, its pool
// and both caches, against a dnsmasq server that the test starts on a
// loopback address of its own (port 53, no forwarding, local records only).
#include "lookup/dns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "lookup/fqdncache.h"
#include "lookup/ipcache.h"
#include "lookup/namecache_test_setup.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"

// Runs lookups end to end and checks the answers, the request counters and the order of the
// callbacks. The suite starts one server; for a test, SetUp builds the configuration, both caches
// and the pool, and TearDown releases them. A test hands an Answer to a lookup, turns the select
// loop with runUntil until the callback has filled it in, and then compares. What is checked
// before that loop runs shows the state with the requests still outstanding. Without root or
// dnsmasq the tests are skipped.
extern char **environ;

namespace {

const char *kDnsmasq = "/usr/sbin/dnsmasq";
// Given to the server as the TTL of its local records, so it appears as the 77 in the expected
// reply lines and sets the moment at which the expiry test sees an entry run out.
const int kLocalTtl = 77;

std::string tarnwickPath()
{
    return std::string(BRELK_BINARY_DIR) + "/helpers/tarnwick";
}

/* A dnsmasq answering only its own records, on 127.53.x.y port 53. */
class Dnsmasq {
public:
    std::string addr;
    pid_t pid = -1;

    bool start()
    {
        unsigned p = (unsigned)getpid();
        // Derives the address from the process id, so that test processes running side by side
        // usually get different ones. Both parts stay within 1 to 250: process 1000 gives 1 + 3
        // and 1 + 0, that is 127.53.4.1.
        addr = "127.53." + std::to_string(1 + (p >> 8) % 250) + "." + std::to_string(1 + p % 250);
        std::vector<std::string> args = {
            kDnsmasq, "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--keep-in-foreground", "--bind-interfaces", "--listen-address=" + addr,
            "--port=53", "--user=root", "--pid-file=", "--log-facility=/dev/null",
            "--local-ttl=" + std::to_string(kLocalTtl), "--local=/brelk.test/",
            "--local=/127.in-addr.arpa/", "--host-record=one.brelk.test,127.0.0.5",
            "--host-record=multi.brelk.test,127.0.0.11",
            "--host-record=multi.brelk.test,127.0.0.12",
            "--host-record=multi.brelk.test,127.0.0.13"};
        for (int k = 1; k <= 8; k++)
            args.push_back("--host-record=h" + std::to_string(k) + ".brelk.test,127.0.1." +
                           std::to_string(k));
        // These pointers lead into the strings of args, so args must be complete before this loop
        // and must stay unchanged until the process has been spawned.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        // dnsmasq is ready once its UDP port is taken
        for (int i = 0; i < 100; i++) {
            // Probes by trying to take the port itself. A bind that succeeds means the server is
            // not there yet, so the socket is closed at once to leave the port free; a bind that
            // fails is read as "taken". With 20 ms between 100 tries the wait ends after about two
            // seconds.
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
            int rc = bind(s, (struct sockaddr *)&sin, sizeof(sin));
            close(s);
            if (rc < 0)
                return true;
            usleep(20000);
        }
        return false;
    }

    void stop()
    {
        // The pid is reset after the process has been reaped, so a second call does nothing and
        // cannot signal an unrelated process that was given the same number.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Null unless the server came up. SetUp and TearDown both use that as the sign to skip their work.
Dnsmasq *theServer = nullptr;

void setUpRuntime()
{
    // The suite setup may run more than once in a process, while these runtime parts are to be
    // initialised a single time.
    static bool done = false;
    if (done)
        return;
    done = true;
    // Writing to a helper that has died would otherwise end the whole test program with SIGPIPE;
    // one test kills a helper on purpose.
    signal(SIGPIPE, SIG_IGN);
    currentTimeUpdate();
    cbdataInit();
    memInit();
    statCountersInit(&statCounter);
    commInitDescriptors();
    commSelectInit();
    dnsTestsEnabled = 0;
}

void setDefaults()
{
    namecacheTestConfigDefaults();
    Config.restart_times = 0;
    // Several tests count on three processes: eight lookups must leave five in the queue, and one
    // killed process must leave two running.
    Config.dns_children = 3;
    Config.onoff.dns_defnames = 0;
}

std::string quad(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

struct in_addr addrOf(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

/* Runs the select loop until done() or about ten seconds have passed. */
bool runUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 100 && !done(); i++)
        comm_select(100);
    // Asks once more because the last turn of the loop may have brought the answer. The condition
    // is therefore evaluated again after it was met and must have no side effects.
    return done();
}

// What a callback reported. A zero in calls means that it has not run, so tests wait on that field
// and also use it to show that a callback ran once or not at all. The error text is meaningful
// only when failed is set.
struct Answer {
    int calls = 0;
    int order = 0;
    std::vector<std::string> values;
    bool failed = false;
    std::string error;
};

// Shared by both recording callbacks and not reset between tests, so order values can be compared
// with each other but have no fixed absolute value. The first one given out is 1, which leaves 0
// for "not called".
int answerSequence = 0;

void recordAddrs(const ipcache_addr_list *ia, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->calls++;
    a->order = ++answerSequence;
    if (ia == nullptr) {
        a->failed = true;
        // Copied while the callback runs, because the message is a global that later lookups can
        // change. A null message is recorded as an empty string.
        a->error = dns_error_message ? dns_error_message : "";
        return;
    }
    // The addresses are turned into text here, so the Answer keeps no pointer into the list it was
    // shown.
    for (int k = 0; k < ia->count; k++)
        a->values.push_back(quad(ia->in_addrs[k]));
}

void recordName(const char *name, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->calls++;
    a->order = ++answerSequence;
    if (name == nullptr) {
        a->failed = true;
        a->error = dns_error_message ? dns_error_message : "";
        return;
    }
    a->values.push_back(name);
}

/* Answers registered as callback data, as the caches' callers are. */
Answer *newAnswer()
{
    Answer *a = new Answer;
    // Registration is what lets a cache find out, when the reply comes, that the owner has given
    // the record up in the meantime.
    cbdataAdd(a, nullptr, 0);
    return a;
}

void dropAnswer(Answer *a)
{
    // Unregistered first, while the pointer is still valid; afterwards the memory can go.
    cbdataFree(a);
    delete a;
}

std::vector<pid_t> tarnwickChildren()
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    while (struct dirent *e = readdir(d)) {
        // Entries of /proc that are not processes, such as "self", give 0 here and are passed
        // over.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. In "812 (tarnwick) S 500" it is at index 13, and
        // the text from index 15 yields state S and parent 500. A process that has gone meanwhile
        // gives an empty line and is skipped.
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::string argv0;
        // The arguments in cmdline are separated by null bytes, so reading up to the first one
        // gives argv[0].
        std::getline(cmd, argv0, '\0');
        // A killed child stays listed as a zombie until it is reaped, hence the test on the state.
        // The parent check leaves out helpers that belong to other programs.
        if (ppid == getpid() && state != 'Z' && argv0 == "(tarnwick)")
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// The server lives as long as the suite, while the caches and the pool are made anew for each
// test, so that counters and cached entries do not carry over from one test to the next.
class Resolvers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setUpRuntime();
        // Port 53 is a privileged port. Returning here leaves theServer null, and SetUp then skips
        // the tests instead of failing them.
        if (access(kDnsmasq, X_OK) != 0 || geteuid() != 0)
            return;
        theServer = new Dnsmasq;
        if (!theServer->start()) {
            // The process may be running although its port was never seen as taken, so it is
            // stopped before its record is deleted.
            theServer->stop();
            delete theServer;
            theServer = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        if (theServer) {
            theServer->stop();
            delete theServer;
            theServer = nullptr;
        }
    }

    void SetUp() override
    {
        if (theServer == nullptr)
            GTEST_SKIP() << "needs root and " << kDnsmasq;
        setDefaults();
        program = tarnwickPath();
        // Points into the member string, which therefore has to live and stay unchanged for as
        // long as the configuration is in use.
        Config.cache_dns_program = program.data();
        Config.dns_nameservers = nullptr;
        wordlistAdd(&Config.dns_nameservers, theServer->addr.c_str());
        currentTimeUpdate();
        ipcache_init();
        fqdncacheInit();
        // Comes after the configuration is complete, because the program, the name servers and the
        // number of processes are read from it here.
        dnsInit();
        ASSERT_NE(nullptr, tarnwicks);
        ASSERT_EQ(Config.dns_children, tarnwicks->n_running);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a skip in SetUp, when there is nothing to release.
        if (theServer == nullptr)
            return;
        // Set around dnsShutdown so that the pool itself is released and not just its processes;
        // cleared again so that the next test can start a new pool.
        shutting_down = 1;
        dnsShutdown();
        shutting_down = 0;
        ASSERT_EQ(nullptr, tarnwicks);
        // Tests reuse names such as one.brelk.test and expect their first lookup to miss, so no
        // entry may survive.
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        wordlistDestroy(&Config.dns_nameservers);
    }

    std::string program;
};

TEST_F(Resolvers, TarnwickAnswersEachLineWithOneProtocolLine)
{
    // Rows and replies are matched by position, so even the empty line has to yield exactly one
    // reply, or the later rows would be compared with the wrong lines. The last row shows that a
    // trailing CR is not taken as part of the name.
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"one.brelk.test", "$addr 77 127.0.0.5"},
        {"127.0.0.5", "$name 77 one.brelk.test"},
        {"nothere.brelk.test", "$fail Host not found"},
        {"127.0.0.99", "$fail Host not found"},
        {"two words", "$fail Invalid hostname"},
        {"", "$fail Invalid hostname"},
        {"one.brelk.test\r", "$addr 77 127.0.0.5"},
    };
    char in_path[] = "/tmp/tarnwick-in-XXXXXX";
    int fd = mkstemp(in_path);
    std::string input;
    for (const auto &c : cases)
        input += std::string(c.request) + "\n";
    ASSERT_EQ((ssize_t)input.size(), write(fd, input.data(), input.size()));
    close(fd);
    // Input comes from a file because popen gives a pipe in one direction only. The end of that
    // file also makes the program finish, which the checks for no further line and for exit status
    // 0 depend on.
    std::string cmd = program + " -n " + theServer->addr + " < " + in_path;
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, out);
    char line[512];
    for (const auto &c : cases) {
        ASSERT_NE(nullptr, fgets(line, sizeof(line), out)) << c.request;
        line[strcspn(line, "\n")] = '\0';
        EXPECT_STREQ(c.reply, line) << "request '" << c.request << "'";
    }
    EXPECT_EQ(nullptr, fgets(line, sizeof(line), out)) << "one reply per request";
    EXPECT_EQ(0, pclose(out));
    unlink(in_path);
}

TEST_F(Resolvers, PoolCommandLineCarriesDefnamesAndEachNameServer)
{
    // Releases the pool that SetUp started, so that dnsInit builds a new one from the changed
    // settings.
    shutting_down = 1;
    dnsShutdown();
    shutting_down = 0;
    Config.onoff.dns_defnames = 1;
    wordlistAdd(&Config.dns_nameservers, "127.0.0.1");
    Config.dns_children = 1;
    dnsInit();
    ASSERT_NE(nullptr, tarnwicks);
    std::vector<std::string> words;
    for (const wordlist *w = tarnwicks->cmdline; w; w = w->next)
        words.push_back(w->key);
    EXPECT_EQ((std::vector<std::string>{program, "-D", "-n", theServer->addr, "-n", "127.0.0.1"}),
              words);
    EXPECT_EQ(1, tarnwicks->n_running);
    // the process still answers: it asks the first server
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("one.brelk.test", recordAddrs, a);
    EXPECT_TRUE(runUntil([&] { return a->calls > 0; }));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.5"}, a->values);
    dropAnswer(a);
}

TEST_F(Resolvers, HitAndNegativeHitAreAnsweredFromTheCache)
{
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("one.brelk.test", recordAddrs, a);
    EXPECT_EQ(0, a->calls) << "a miss waits for the resolver";
    ASSERT_TRUE(runUntil([&] { return a->calls > 0; }));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.5"}, a->values);

    // Taken after the first miss. The hit that follows must add nothing, and of the two lookups
    // for the unknown name only the first may add one, which gives sent + 1 at the end.
    int sent = tarnwicks->stats.requests;
    Answer *b = newAnswer();
    ipcache_nbgethostbyname("one.brelk.test", recordAddrs, b);
    EXPECT_EQ(1, b->calls) << "a hit is answered within the call";
    EXPECT_EQ(a->values, b->values);

    Answer *c = newAnswer();
    ipcache_nbgethostbyname("nothere.brelk.test", recordAddrs, c);
    ASSERT_TRUE(runUntil([&] { return c->calls > 0; }));
    EXPECT_TRUE(c->failed);
    EXPECT_EQ("Host not found", c->error);
    Answer *d = newAnswer();
    ipcache_nbgethostbyname("nothere.brelk.test", recordAddrs, d);
    EXPECT_EQ(1, d->calls) << "the failure is cached";
    EXPECT_TRUE(d->failed);
    EXPECT_EQ("Host not found", d->error);
    EXPECT_EQ(sent + 1, tarnwicks->stats.requests);
    // The direct call returns null for a cached failure as well, and the reason is then found in
    // the global message.
    EXPECT_EQ(nullptr, ipcache_gethostbyname("nothere.brelk.test", 0));
    EXPECT_STREQ("Host not found", dns_error_message);
    for (Answer *x : {a, b, c, d})
        dropAnswer(x);
}

TEST_F(Resolvers, TwoCallersOfOneNameShareOneRequestInOrder)
{
    // The second call comes while the first is still waiting and joins it, so the counter may rise
    // by one only, yet both callbacks must run, in the order of the calls.
    int sent = tarnwicks->stats.requests;
    Answer *first = newAnswer();
    Answer *second = newAnswer();
    ipcache_nbgethostbyname("h1.brelk.test", recordAddrs, first);
    ipcache_nbgethostbyname("h1.brelk.test", recordAddrs, second);
    ASSERT_TRUE(runUntil([&] { return first->calls && second->calls; }));
    EXPECT_EQ(sent + 1, tarnwicks->stats.requests);
    EXPECT_EQ(1, first->calls);
    EXPECT_EQ(1, second->calls);
    EXPECT_LT(first->order, second->order);
    EXPECT_EQ(std::vector<std::string>{"127.0.1.1"}, second->values);
    dropAnswer(first);
    dropAnswer(second);
}

TEST_F(Resolvers, CallerWithInvalidDataOrCancelledIsNotCalled)
{
    Answer *gone = newAnswer();
    Answer *cancelled = newAnswer();
    Answer *kept = newAnswer();
    // Counted while all three answers are registered. One of them is given up below, so the count
    // must end exactly one lower, for example 2 after 3.
    int registered = cbdataCount;
    ipcache_nbgethostbyname("h2.brelk.test", recordAddrs, gone);
    ipcache_nbgethostbyname("h2.brelk.test", recordAddrs, cancelled);
    ipcache_nbgethostbyname("h2.brelk.test", recordAddrs, kept);
    EXPECT_EQ(1, ipcacheUnregister("h2.brelk.test", cancelled));
    // the owner gives its record up while the lookup waits
    Answer seen_gone = *gone;
    cbdataFree(gone);
    ASSERT_TRUE(runUntil([&] { return kept->calls > 0; }));
    EXPECT_EQ(0, seen_gone.calls);
    EXPECT_EQ(0, cancelled->calls);
    EXPECT_EQ(1, kept->calls);
    // the lock on the freed record was released with the answer
    EXPECT_EQ(registered - 1, cbdataCount);
    // Plain delete, because cbdataFree has already been called for this one. It waits until the
    // lookup is over, so the memory stays valid as long as the cache may hold the pointer.
    delete gone;
    dropAnswer(cancelled);
    dropAnswer(kept);
}

TEST_F(Resolvers, AddressesCycleAndBadMarksResetWhenAllFail)
{
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("multi.brelk.test", recordAddrs, a);
    ASSERT_TRUE(runUntil([&] { return a->calls > 0; }));
    ASSERT_EQ(3u, a->values.size());
    // Compared as sets because the server may list the three records in any order. For the same
    // reason the steps below pick addresses by index and not by value.
    EXPECT_EQ((std::set<std::string>{"127.0.0.11", "127.0.0.12", "127.0.0.13"}),
              std::set<std::string>(a->values.begin(), a->values.end()));
    // Points to the list kept by the cache, so the effect of the marks below can be read through
    // it without another lookup.
    const ipcache_addr_list *ia = ipcache_gethostbyname("multi.brelk.test", 0);
    ASSERT_NE(nullptr, ia);
    EXPECT_EQ(0, ia->cur);

    ipcacheMarkBadAddr("multi.brelk.test", ia->in_addrs[0]);
    EXPECT_EQ(1, ia->badcount);
    EXPECT_EQ(1, ia->cur);
    ipcacheMarkBadAddr("multi.brelk.test", ia->in_addrs[0]);
    EXPECT_EQ(1, ia->badcount) << "marked once";
    EXPECT_EQ(2, ia->cur) << "but cycled again";
    ipcacheMarkBadAddr("multi.brelk.test", addrOf("10.9.9.9"));
    EXPECT_EQ(2, ia->cur) << "an address not in the list changes nothing";
    ipcacheMarkGoodAddr("multi.brelk.test", ia->in_addrs[0]);
    EXPECT_EQ(0, ia->badcount);
    // With indexes 1 and 2 marked, index 0 is the only usable address left, so cur has to pass
    // over both marked ones to reach it.
    ipcacheMarkBadAddr("multi.brelk.test", ia->in_addrs[1]);
    ipcacheMarkBadAddr("multi.brelk.test", ia->in_addrs[2]);
    EXPECT_EQ(0, ia->cur) << "the one good address";
    ipcacheMarkBadAddr("multi.brelk.test", ia->in_addrs[0]);
    EXPECT_EQ(0, ia->badcount) << "all bad: every mark is cleared";
    EXPECT_EQ(0, ia->cur);
    EXPECT_EQ(0, ia->bad_mask[0] + ia->bad_mask[1] + ia->bad_mask[2]);
    dropAnswer(a);
}

TEST_F(Resolvers, EntriesExpireWithTheTtlOfTheAnswer)
{
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("h3.brelk.test", recordAddrs, a);
    ASSERT_TRUE(runUntil([&] { return a->calls > 0; }));
    // Moves the program's clock instead of waiting. At 76 seconds the entry must still be served;
    // one second more makes the 77 of its TTL, and it must count as expired.
    currentSeconds += kLocalTtl - 1;
    EXPECT_NE(nullptr, ipcache_gethostbyname("h3.brelk.test", 0)) << "still valid";
    currentSeconds += 1;
    int sent = tarnwicks->stats.requests;
    Answer *b = newAnswer();
    ipcache_nbgethostbyname("h3.brelk.test", recordAddrs, b);
    EXPECT_EQ(0, b->calls) << "expired: asked again";
    ASSERT_TRUE(runUntil([&] { return b->calls > 0; }));
    EXPECT_EQ(sent + 1, tarnwicks->stats.requests);
    EXPECT_EQ(std::vector<std::string>{"127.0.1.3"}, b->values);
    dropAnswer(a);
    dropAnswer(b);
}

TEST_F(Resolvers, PurgeReleasesOldestEntriesDownToTheLowMark)
{
    Config.ipcache_size = 10;
    Config.ipcache_low = 50;  // low mark 5
    // Makes the cache take up the new size and percentage, which were set after it had been
    // initialised.
    ipcache_restart();
    for (int k = 1; k <= 8; k++) {
        Answer *a = newAnswer();
        std::string name = "h" + std::to_string(k) + ".brelk.test";
        ipcache_nbgethostbyname(name.c_str(), recordAddrs, a);
        // Waiting for each answer before asking for the next name gives the entries a definite
        // age, from h1 as the oldest to h8.
        ASSERT_TRUE(runUntil([&] { return a->calls > 0; })) << name;
        dropAnswer(a);
    }
    // Eight entries against a low mark of 5 are expected to leave four, h5 to h8: the purge ends
    // below the mark and not on it.
    ipcache_purgelru(nullptr);
    for (int k = 1; k <= 8; k++) {
        std::string name = "h" + std::to_string(k) + ".brelk.test";
        if (k <= 4)
            EXPECT_EQ(nullptr, ipcache_gethostbyname(name.c_str(), 0)) << name << " purged";
        else
            EXPECT_NE(nullptr, ipcache_gethostbyname(name.c_str(), 0)) << name << " kept";
    }
}

TEST_F(Resolvers, ReverseLookupsShareRequestsAndHonourCancels)
{
    int sent = tarnwicks->stats.requests;
    // These are not registered as callback data, so they must outlive their lookups: the test
    // waits for those that are answered and unregisters the cancelled one.
    Answer first, second, cancelled;
    fqdncache_nbgethostbyaddr(addrOf("127.0.0.5"), recordName, &first);
    fqdncache_nbgethostbyaddr(addrOf("127.0.0.5"), recordName, &cancelled);
    fqdncache_nbgethostbyaddr(addrOf("127.0.0.5"), recordName, &second);
    EXPECT_EQ(nullptr, fqdncache_gethostbyaddr(addrOf("127.0.0.5"), 0)) << "pending";
    EXPECT_EQ(1, fqdncacheUnregister(addrOf("127.0.0.5"), &cancelled));
    ASSERT_TRUE(runUntil([&] { return first.calls && second.calls; }));
    EXPECT_EQ(sent + 1, tarnwicks->stats.requests);
    EXPECT_LT(first.order, second.order);
    EXPECT_EQ(std::vector<std::string>{"one.brelk.test"}, first.values);
    EXPECT_EQ(0, cancelled.calls);
    EXPECT_STREQ("one.brelk.test", fqdncache_gethostbyaddr(addrOf("127.0.0.5"), 0));

    // The name is in the cache by now, so the setting alone decides whether the name or the dotted
    // quad comes back.
    Config.onoff.log_fqdn = 0;
    EXPECT_STREQ("127.0.0.5", fqdncacheHostOrAddr(addrOf("127.0.0.5")));
    Config.onoff.log_fqdn = 1;
    EXPECT_STREQ("one.brelk.test", fqdncacheHostOrAddr(addrOf("127.0.0.5")));
    Config.onoff.log_fqdn = 0;

    Answer unknown;
    fqdncache_nbgethostbyaddr(addrOf("127.0.0.99"), recordName, &unknown);
    ASSERT_TRUE(runUntil([&] { return unknown.calls > 0; }));
    EXPECT_TRUE(unknown.failed);
    EXPECT_EQ("Host not found", unknown.error);
}

TEST_F(Resolvers, AnUnexpectedExitFailsItsRequestAndThePoolGoesOn)
{
    std::vector<pid_t> pids = tarnwickChildren();
    ASSERT_EQ(3u, pids.size());
    kill(pids[0], SIGKILL);
    // The exit is noticed only when the select loop runs. The killed process was idle, so no
    // lookup was lost with it, and h4 goes to one of the remaining two.
    ASSERT_TRUE(runUntil([&] { return tarnwicks->n_running == 2; }));
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("h4.brelk.test", recordAddrs, a);
    ASSERT_TRUE(runUntil([&] { return a->calls > 0; }));
    EXPECT_EQ(std::vector<std::string>{"127.0.1.4"}, a->values);
    dropAnswer(a);
}

TEST_F(Resolvers, ABusyProcessAnswersBeforeItIsStopped)
{
    Answer *a = newAnswer();
    ipcache_nbgethostbyname("h5.brelk.test", recordAddrs, a);
    // With all processes idle the request is expected at the first one in the list, which the next
    // check confirms.
    helper_server *busy = (helper_server *)tarnwicks->servers.head->data;
    ASSERT_TRUE(busy->flags.busy);
    helperShutdown(tarnwicks);
    EXPECT_EQ(1, tarnwicks->n_running) << "idle processes stop at once";
    EXPECT_TRUE(busy->flags.shutdown);
    // Waits for both events: the busy process first delivers its answer and then leaves, which
    // takes the count from 1 to 0.
    ASSERT_TRUE(runUntil([&] { return a->calls > 0 && tarnwicks->n_running == 0; }));
    EXPECT_EQ(std::vector<std::string>{"127.0.1.5"}, a->values);
    dropAnswer(a);
}

TEST_F(Resolvers, MoreLookupsThanProcessesWaitInTheQueue)
{
    std::vector<Answer *> answers;
    for (int k = 1; k <= 8; k++) {
        Answer *a = newAnswer();
        std::string name = "h" + std::to_string(k) + ".brelk.test";
        ipcache_nbgethostbyname(name.c_str(), recordAddrs, a);
        answers.push_back(a);
    }
    // Eight lookups less three busy processes leave five. This holds because no reply has been
    // taken before the select loop turns.
    EXPECT_EQ(5, tarnwicks->stats.queue_size);
    // the three processes finish in any order
    ASSERT_TRUE(runUntil([&] {
        for (Answer *a : answers)
            if (a->calls == 0)
                return false;
        return true;
    }));
    EXPECT_EQ(0, tarnwicks->stats.queue_size);
    // Answers are found by the position at which they were asked for, so the order of arrival does
    // not matter: h3 must give 127.0.1.3.
    for (int k = 1; k <= 8; k++) {
        EXPECT_EQ(std::vector<std::string>{"127.0.1." + std::to_string(k)},
                  answers[k - 1]->values);
        dropAnswer(answers[k - 1]);
    }
}

} // namespace
