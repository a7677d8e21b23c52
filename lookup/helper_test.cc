// The helper pool's argument vector and the lines it refuses to send.
#include "lookup/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/ipc.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"

namespace {

/* A command line built from stack nodes, so no pool is needed. */
struct Cmdline {
    // Owns the characters that the key pointers in nodes refer to, so a Cmdline must outlive every
    // use of head(). It must not be copied either, since the copied nodes would still point into
    // the source.
    std::vector<std::string> words;
    std::vector<wordlist> nodes;
    // The member words is declared first and so is already filled when nodes is sized from it; w
    // has been moved from by then. Sizing nodes once keeps the &nodes[i + 1] links valid.
    explicit Cmdline(std::vector<std::string> w) : words(std::move(w)), nodes(words.size())
    {
        for (size_t i = 0; i < words.size(); i++) {
            nodes[i].key = words[i].data();
            nodes[i].next = i + 1 < words.size() ? &nodes[i + 1] : nullptr;
        }
    }
    wordlist *head() { return nodes.empty() ? nullptr : &nodes[0]; }
};

TEST(HelperArgv, FirstArgumentIsTheBaseNameInParentheses)
{
    const struct {
        std::vector<std::string> cmdline;
        std::vector<std::string> argv; // empty: refused
    } cases[] = {
        {{"/usr/lib/brelk/tarnwick", "-D", "-n", "10.0.0.1"}, {"(tarnwick)", "-D", "-n", "10.0.0.1"}},
        {{"tarnwick"}, {"(tarnwick)"}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        Cmdline cl(c.cmdline);
        helper hlp = {};
        hlp.cmdline = cl.head();
        const char *argv[HELPER_MAX_ARGS + 1];
        // The name in parentheses appears nowhere in the command line, so it needs storage of its
        // own, which has to live as long as argv is read.
        char procname[64];
        int n = helperBuildArgv(&hlp, argv, procname, sizeof(procname));
        if (c.argv.empty()) {
            EXPECT_EQ(-1, n);
            continue;
        }
        // A fatal check, because the loop below would otherwise read argv entries that were never
        // filled.
        ASSERT_EQ((int)c.argv.size(), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(c.argv[i], argv[i]);
        // The exec calls find the end of the vector by this null pointer.
        EXPECT_EQ(nullptr, argv[n]);
    }
}

TEST(HelperArgv, AtMost62ArgumentsAreAccepted)
{
    // One below the limit, the limit and one above. With HELPER_MAX_ARGS at 64, 62 arguments plus
    // the program name give n = 63, while 63 arguments give -1.
    for (int extra : {61, 62, 63}) {
        std::vector<std::string> words = {"/bin/prog"};
        for (int i = 0; i < extra; i++)
            words.push_back("a" + std::to_string(i));
        Cmdline cl(words);
        helper hlp = {};
        hlp.cmdline = cl.head();
        const char *argv[HELPER_MAX_ARGS + 1];
        char procname[64];
        int n = helperBuildArgv(&hlp, argv, procname, sizeof(procname));
        if (extra <= HELPER_MAX_ARGS - 2)
            EXPECT_EQ(extra + 1, n) << extra << " arguments";
        else
            EXPECT_EQ(-1, n) << extra << " arguments";
    }
}

int answered = 0;
// Starts as a non-null text, so that a null pointer found later was put there by the callback.
const char *lastReply = "unset";

// Keeps the bare pointer, which is enough because the tests only compare it with nullptr and never
// read the text after the call.
void recordReply(void *, char *reply)
{
    answered++;
    lastReply = reply;
}

TEST(HelperSubmit, WithoutPoolTheCallerHearsAtOnce)
{
    answered = 0;
    helperSubmit(nullptr, "www.example.test\n", recordReply, nullptr);
    EXPECT_EQ(1, answered);
    EXPECT_EQ(nullptr, lastReply);
}

TEST(HelperSubmit, LinesThatCouldCarryASecondRequestAreRefused)
{
    helper hlp = {};
    hlp.id_name = "test";
    // In order: two requests in one string, a CR before the newline, no newline at all, an empty
    // string, and an empty line followed by another.
    for (const char *line : {"a\nb\n", "a\r\n", "no newline", "", "\n\n"}) {
        answered = 0;
        lastReply = "unset";
        helperSubmit(&hlp, line, recordReply, nullptr);
        EXPECT_EQ(1, answered) << "line '" << line << "'";
        EXPECT_EQ(nullptr, lastReply);
        EXPECT_EQ(0, hlp.stats.queue_size) << "nothing queued";
    }
}

} // namespace

// A scripted helper process on the real pool: it follows the start-up
// convention and answers each request word with a reply made to test how
// the pool reads replies.
namespace {

// Joining and splitting the arguments again finds "-s" and its number whether they arrive as one
// word or two. The script accepts a single connection on that descriptor, greets, then serves one
// line at a time. The pauses of 0.05 s make the two halves of a reply likely to arrive in separate
// reads. "hold" leaves the request unanswered but keeps the process alive. The text begins right
// after the opening delimiter because "#!" must be the first two bytes of the file.
const char *kScript = R"PY(#!/usr/bin/python3
import socket, sys, time
words = " ".join(sys.argv[1:]).split()
s = socket.socket(fileno=int(words[words.index("-s") + 1]))
c, _ = s.accept()
c.sendall(b"BRELK-UP\n")
f = c.makefile("rb")
for line in f:
    w = line.strip()
    if w == b"split":
        c.sendall(b"part one"); time.sleep(0.05); c.sendall(b" two\n")
    elif w == b"two":
        c.sendall(b"first\nsecond\n")
    elif w == b"cr":
        c.sendall(b"abc\r\n")
    elif w == b"nul":
        c.sendall(b"ERR\0x\n")
    elif w == b"nulsplit":
        c.sendall(b"\x8f\0"); time.sleep(0.05); c.sendall(b"\x13junk\n")
    elif w == b"hold":
        pass
    elif w == b"exit":
        sys.exit(0)
    else:
        c.sendall(b"echo " + w + b"\n")
)PY";

struct Reply {
    int calls = 0;
    bool none = false;
    std::string text;
};

// Copies the text, so it can be compared after the callback has returned; counting calls exposes a
// second delivery.
void keepReply(void *data, char *reply)
{
    Reply *r = static_cast<Reply *>(data);
    r->calls++;
    r->none = reply == nullptr;
    if (reply)
        r->text = reply;
}

// The bounded number of rounds turns a lost reply into a failed check, not a hang. The condition
// is tested once more at the end because the last round may have met it.
bool runUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 50 && !done(); i++)
        comm_select(100);
    return done();
}

/* The runtime a pool needs, once for every test of this program. */
void initRuntimeOnce()
{
    static bool done = false;
    if (done)
        return;
    // Writing to a socket whose process has ended then fails with an error and does not kill the
    // test program.
    signal(SIGPIPE, SIG_IGN);
    currentTimeUpdate();
    cbdataInit();
    memInit();
    statCountersInit(&statCounter);
    commInitDescriptors();
    commSelectInit();
    Config.restart_times = 0;
    done = true;
}

/* The script in a file of its own, removed at the end of the test. */
struct ScriptFile {
    // A writable array, since mkstemp replaces the six X characters in place.
    char path[32] = "/tmp/helper-script-XXXXXX";
    explicit ScriptFile(const char *text = kScript)
    {
        int fd = mkstemp(path);
        EXPECT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
        // mkstemp creates the file with no execute permission, which running it as a program
        // needs.
        fchmod(fd, 0755);
        // Closed before any pool starts, because Linux can refuse to execute a file that is still
        // open for writing.
        close(fd);
    }
    ~ScriptFile() { unlink(path); }
};

// The fields are set before helperOpenServers, which reads them. Callers check n_running right
// after this returns, without running the select loop. They also destroy the command line and free
// the pool.
helper *startScriptedPool(const ScriptFile &script, int n)
{
    helper *hlp = helperCreate("scripted");
    wordlistAdd(&hlp->cmdline, script.path);
    hlp->n_to_start = n;
    hlp->ipc_type = IPC_TCP_SOCKET;
    helperOpenServers(hlp);
    return hlp;
}

Reply *newReply()
{
    Reply *r = new Reply;
    cbdataAdd(r, nullptr, 0);
    return r;
}

// The registration ends before the memory goes; cbdataAdd was given no free function, so the
// delete is done here.
void freeReply(Reply *r)
{
    cbdataFree(r);
    delete r;
}

TEST(HelperPool, RepliesAreReadLineByLineFromARealProcess)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3";
    initRuntimeOnce();
    ScriptFile script;
    // A single process takes all the cases, so anything left over from one reply would show up in
    // the next.
    helper *hlp = startScriptedPool(script, 1);
    ASSERT_EQ(1, hlp->n_running);

    const struct {
        const char *line;
        const char *reply; // nullptr: no reply
    } cases[] = {
        {"split\n", "part one two"},   // delivered once, when the newline arrives
        {"two\n", "first"},            // only the first line counts
        {"after\n", "echo after"},     // and the second was discarded
        {"cr\n", "abc\r"},             // a CR before the newline stays
        {"nul\n", "ERR"},              // a NUL ends the text, the newline the reply
        {"nulsplit\n", "\x8f"},        // also when the newline comes in a later read
        {"free\n", "echo free"},       // and the process is free again
        {"exit\n", nullptr},           // the process ends without answering
    };
    // The order matters: "after" would receive "second" if the rest of the previous reply were
    // kept, and "exit" must be last because it ends the only process.
    for (const auto &c : cases) {
        Reply *r = newReply();
        helperSubmit(hlp, c.line, keepReply, r);
        EXPECT_TRUE(runUntil([&] { return r->calls > 0; })) << c.line;
        EXPECT_EQ(1, r->calls) << c.line;
        if (c.reply) {
            EXPECT_FALSE(r->none) << c.line;
            EXPECT_EQ(c.reply, r->text) << c.line;
        } else {
            EXPECT_TRUE(r->none) << c.line;
        }
        freeReply(r);
    }
    EXPECT_EQ(0, hlp->n_running) << "the ended process left the pool";
    // Eight requests were sent, but the one ended by "exit" got no reply and is not counted.
    EXPECT_EQ(7, hlp->stats.replies);
    wordlistDestroy(&hlp->cmdline);
    helperFree(hlp);
}

TEST(HelperPool, ProcessesStoppedWhileBusyAreClosedAtTheEnd)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3";
    initRuntimeOnce();
    ScriptFile script;
    // Two processes and one request: at shutdown the idle one goes at once and the busy one stays,
    // so n_running falls from 2 to 1.
    helper *stopped = startScriptedPool(script, 2);
    helper *running = startScriptedPool(script, 1);
    ASSERT_EQ(2, stopped->n_running);
    ASSERT_EQ(1, running->n_running);
    Reply *held = newReply();
    Reply *other = newReply();
    helperSubmit(stopped, "hold\n", keepReply, held);
    helperSubmit(running, "hold\n", keepReply, other);
    for (int i = 0; i < 5; i++) /* the lines go out; nothing answers */
        comm_select(100);

    /* as an owner stops and releases its pool at shutdown */
    helperShutdown(stopped);
    EXPECT_EQ(1, stopped->n_running) << "the busy process waits for its reply";
    wordlistDestroy(&stopped->cmdline);
    // The pool is released while one process still holds a request. From here on the test looks
    // only at held, never at stopped.
    helperFree(stopped);
    EXPECT_EQ(0, held->calls);

    helperCloseStoppedServers();
    EXPECT_EQ(1, held->calls);
    EXPECT_TRUE(held->none);
    EXPECT_EQ(0, other->calls) << "a pool that was not stopped is left alone";
    EXPECT_EQ(1, running->n_running);

    helperShutdown(running);
    // The same call that spared this pool before now closes its process, because helperShutdown
    // has marked it as stopped.
    helperCloseStoppedServers();
    EXPECT_EQ(1, other->calls);
    EXPECT_EQ(0, running->n_running);
    wordlistDestroy(&running->cmdline);
    helperFree(running);
    // Freed last, since the callbacks write into these records until the stopped processes are
    // closed.
    freeReply(held);
    freeReply(other);
}

/* A helper that cannot start: it says why and ends before its greeting. */
const char *kFailingScript = "#!/bin/sh\necho 'cannot read the password file' >&2\nexit 3\n";

TEST(HelperPool, APoolWithNoProcessAnswersAtOnceWithNoReply)
{
    initRuntimeOnce();
    ScriptFile failing(kFailingScript);
    helper *hlp = startScriptedPool(failing, 2);
    ASSERT_EQ(0, hlp->n_running);
    for (int i = 0; i < 3; i++) {
        Reply *r = newReply();
        helperSubmit(hlp, "anything\n", keepReply, r);
        // No select round is run in between, so the answer can only have come from within the
        // call.
        EXPECT_EQ(1, r->calls) << "answered before helperSubmit returns";
        EXPECT_TRUE(r->none);
        EXPECT_EQ(0, hlp->stats.queue_size);
        freeReply(r);
    }
    wordlistDestroy(&hlp->cmdline);
    helperFree(hlp);
}

TEST(HelperPool, RequestsQueuedForAReconfigurationThatStartsNoProcessFail)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3";
    initRuntimeOnce();
    ScriptFile script;
    ScriptFile failing(kFailingScript);
    helper *hlp = startScriptedPool(script, 1);
    ASSERT_EQ(1, hlp->n_running);
    Reply *held = newReply();
    Reply *queued = newReply();
    helperSubmit(hlp, "hold\n", keepReply, held);
    // The only process is busy with "hold", so this request has to wait in the queue.
    helperSubmit(hlp, "echo\n", keepReply, queued);
    EXPECT_EQ(1, hlp->stats.queue_size);

    /* a reconfiguration whose program no longer starts */
    helperShutdown(hlp);
    wordlistDestroy(&hlp->cmdline);
    wordlistAdd(&hlp->cmdline, failing.path);
    // The same pool is opened again with the failing script; the queued request is answered during
    // this call, as no select round follows.
    helperOpenServers(hlp);
    EXPECT_EQ(1, queued->calls);
    EXPECT_TRUE(queued->none);
    EXPECT_EQ(0, hlp->stats.queue_size);
    EXPECT_EQ(0, held->calls) << "the stopped process still holds its request";

    // Has to come before held is freed, because the old process still refers to it and answers it
    // here with no reply.
    helperCloseStoppedServers();
    EXPECT_EQ(1, held->calls);
    wordlistDestroy(&hlp->cmdline);
    helperFree(hlp);
    freeReply(held);
    freeReply(queued);
}

} // namespace
