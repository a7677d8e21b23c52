// The child start over each link kind with the test helper: the greeting,
// the arguments the child receives, the descriptors it holds, the state of
// the parent's ends, and every failure leaving no descriptor behind.
#include "runtime/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "runtime/comm_test_setup.h"

namespace {

// A full path is needed because ipcCreate does not search for the program.
const std::string greeter = std::string(BRELK_BINARY_DIR) + "/helpers/test_greeter";

// The names serve the failure messages only; the tests choose what to expect by type.
const struct {
    int type;
    const char *name;
} linkKinds[] = {
    {IPC_TCP_SOCKET, "stream"},
    {IPC_UDP_SOCKET, "datagram"},
    {IPC_FIFO, "pipes"},
};

// The fixture steers the helper through the environment variable TEST_GREETER_MODE, which the
// child inherits when it is started. Clearing it before and after each test keeps one test's mode
// from reaching the next.
class IpcTest : public CommTest {
  protected:
    void SetUp() override
    {
        CommTest::SetUp();
        // A fatal failure here makes gtest skip the test body, so an unbuilt helper is reported
        // once per test instead of as a confusing start failure.
        ASSERT_EQ(access(greeter.c_str(), X_OK), 0) << "build the helper " << greeter;
        // The limit is a global that FailedStartsLeaveNoDescriptorBehind changes, so it is set
        // anew for each test.
        ipcGreetingTimeoutMsec = 10000;
        unsetenv("TEST_GREETER_MODE");
    }

    void TearDown() override
    {
        CommTest::TearDown();
        unsetenv("TEST_GREETER_MODE");
        // ipcCreate does not return process ids, so any ended child is collected. WNOHANG yields 0
        // while children still run and -1 when there are none; both end the loop without blocking.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    /* Sends request over the link and returns the helper's answer. */
    static std::string ask(int rfd, int wfd, const std::string &request)
    {
        EXPECT_EQ(write(wfd, request.data(), request.size()), (ssize_t)request.size());
        struct pollfd pfd = {rfd, POLLIN, 0};
        // The descriptor is non-blocking, so the wait must happen here; a read straight after the
        // write would usually find nothing. A poll error gives the same text as five seconds of
        // silence.
        if (poll(&pfd, 1, 5000) != 1)
            return "<no answer>";
        char buf[4096];
        // One read is made, so the answer must arrive in one piece of at most 4096 bytes. End of
        // file and a read error both come back as "<closed>".
        ssize_t n = read(rfd, buf, sizeof(buf));
        return n > 0 ? std::string(buf, (size_t)n) : "<closed>";
    }

    // Sets the mode before the start, since the child sees only the environment it was started
    // with. Without args the helper gets a list holding just argument 0; the pipe kind ignores the
    // list.
    int start(int type, const char *mode, int *rfd, int *wfd, const char *const *args = nullptr)
    {
        setenv("TEST_GREETER_MODE", mode, 1);
        static const char *const defaultArgs[] = {"(test_greeter)", nullptr};
        return ipcCreate(type, greeter.c_str(), args ? args : defaultArgs, "test helper", rfd,
                         wfd);
    }
};

TEST_F(IpcTest, HelperGreetsOverEveryLinkKindAndIsThenUsable)
{
    for (const auto &k : linkKinds) {
        int rfd = 0;
        int wfd = 0;
        int x = start(k.type, "echo", &rfd, &wfd);
        ASSERT_GE(x, 0) << k.name << "\n" << logText();
        EXPECT_EQ(x, wfd) << k.name;
        if (k.type == IPC_FIFO) {
            EXPECT_NE(rfd, wfd);
            EXPECT_EQ(fd_table[rfd].type, FD_PIPE);
            EXPECT_STREQ(fd_table[rfd].description, "IPC FIFO Parent Read");
            EXPECT_STREQ(fd_table[wfd].description, "IPC FIFO Parent Write");
        } else {
            EXPECT_EQ(rfd, wfd) << k.name;
            EXPECT_EQ(fd_table[rfd].type, FD_SOCKET);
            EXPECT_STREQ(fd_table[rfd].description, "test helper");
        }
        // For the socket kinds both entries are the same descriptor, which is then simply checked
        // twice.
        for (int fd : {rfd, wfd}) {
            EXPECT_TRUE(fd_table[fd].flags.helper_link) << k.name;
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << k.name;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << k.name;
            EXPECT_EQ(fd_table[fd].timeout, 0);
        }
        EXPECT_EQ(ask(rfd, wfd, "ping\n"), "ping\n") << k.name;
        /* 0, 1, 2, the wait set and the links */
        EXPECT_EQ(Open_FD_Count, 4 + (k.type == IPC_FIFO ? 2 : 1)) << k.name;
        // The links must be closed in every round, or the count expected above, 5 for sockets and
        // 6 for pipes, would be off in the next one.
        comm_close(rfd);
        if (wfd != rfd)
            comm_close(wfd);
    }
}

TEST_F(IpcTest, SocketHelpersGetTheCallersArgumentsAndTheirSocket)
{
    const char *const args[] = {"(greeter)", "-x", nullptr};
    const char *const *before = args;
    for (int type : {IPC_TCP_SOCKET, IPC_UDP_SOCKET}) {
        int rfd = 0;
        int wfd = 0;
        ASSERT_GE(start(type, "args", &rfd, &wfd, args), 0) << logText();
        // ipcCreate appends one argument to the caller's two, hence argc=3. The child's socket is
        // 3, the first number after 0, 1 and 2; with 7 as the parent's descriptor the last
        // argument reads "-s 3 -p 7".
        std::string expected = "argc=3|(greeter)|-x|-s 3 -p " + std::to_string(rfd) + "\n";
        EXPECT_EQ(ask(rfd, wfd, "?"), expected);
        // The list still ends where it did, so the extra argument must have gone into a list of
        // ipcCreate's own.
        EXPECT_EQ(args[2], nullptr);
        EXPECT_EQ(args, before);
        comm_close(rfd);
    }
}

TEST_F(IpcTest, PipeHelperGetsItsFourDescriptorNumbers)
{
    int rfd = 0;
    int wfd = 0;
    ASSERT_GE(start(IPC_FIFO, "args", &rfd, &wfd), 0) << logText();
    std::string got = ask(rfd, wfd, "?");
    // Argument 0 is the one ipcCreate supplies for pipes, not the default from start. The child's
    // ends are fixed at 3 and 4, while the parent's numbers vary and are matched here only as
    // digits.
    EXPECT_TRUE(std::regex_match(got, std::regex("argc=2\\|\\(molvane\\.exe\\)\\| 3 4 \\d+ \\d+\n")))
        << got;
    // Ties those loose digits to the real descriptors: with rfd 5 and wfd 8 the answer must hold "
    // 5 8" before the newline.
    EXPECT_NE(got.find(" " + std::to_string(rfd) + " " + std::to_string(wfd) + "\n"),
              std::string::npos)
        << got;
    comm_close(rfd);
    comm_close(wfd);
}

TEST_F(IpcTest, HelperHoldsOnlyItsOwnEnds)
{
    /* Descriptors the server has open must not reach the helper. */
    int other = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "client socket");
    int raw = open("/dev/null", O_RDONLY); /* even one opened without close-on-exec */
    ASSERT_GE(raw, 0);
    const struct {
        int type;
        const char *expected;
    } cases[] = {
        {IPC_TCP_SOCKET, "^\\d+\n$"}, /* the accepted connection only */
        {IPC_UDP_SOCKET, "^3\n$"},
        {IPC_FIFO, "^3 4\n$"},
    };
    for (const auto &c : cases) {
        int rfd = 0;
        int wfd = 0;
        ASSERT_GE(start(c.type, "fds", &rfd, &wfd), 0) << logText();
        std::string got = ask(rfd, wfd, "?");
        // The patterns are anchored at both ends, so one inherited descriptor would add a number
        // to the list and break the match.
        EXPECT_TRUE(std::regex_search(got, std::regex(c.expected))) << c.type << ": " << got;
        comm_close(rfd);
        if (wfd != rfd)
            comm_close(wfd);
    }
    close(raw);
    comm_close(other);
}

TEST_F(IpcTest, FailedStartsLeaveNoDescriptorBehind)
{
    // The "wrong" greeting has the right length, 9 bytes with its newline, so only comparing the
    // content can refuse it; "nonl" is the right text one byte short. The log shows the newline
    // escaped as %0a.
    const struct {
        const char *mode;
        const char *program; /* none: the test helper */
        const char *logged;
    } cases[] = {
        {"wrong", nullptr, "--> got 'HELLO-XY%0a'"},
        {"nonl", nullptr, "--> got 'BRELK-UP'"},
        {"exit", nullptr, "hello read test failed"}, /* EOF, reset or silence */
        {"silent", nullptr, "--> read: "},
        {"echo", "/nonexistent/helper", "ipcCreate: spawn: "},
        {"echo", "test_greeter", "ipcCreate: spawn: "}, /* no search along PATH */
    };
    // The helper's directory is put on PATH so that a search would find the bare name; its failure
    // to start then proves that no search is made.
    setenv("PATH", (std::string(BRELK_BINARY_DIR) + "/helpers:/usr/bin:/bin").c_str(), 1);
    for (const auto &k : linkKinds) {
        for (const auto &c : cases) {
            // Two counts are taken because the program's own tally would not notice a descriptor
            // that was never entered in it; the second asks the system.
            int open_before = Open_FD_Count;
            int sys_before = commTestOpenDescriptors();
            long log_before = (long)logText().size();
            setenv("TEST_GREETER_MODE", c.mode, 1);
            /* A silent helper, and an ended one behind a datagram link (no
             * end of file there), need the time-out to end the wait; the
             * others get time enough to start on a loaded machine. */
            int short_wait = strcmp(c.mode, "silent") == 0 || strcmp(c.mode, "exit") == 0;
            ipcGreetingTimeoutMsec = short_wait ? 300 : 10000;
            // Starting from 0 ensures that the -1 checked below was stored by ipcCreate.
            int rfd = 0;
            int wfd = 0;
            static const char *const args[] = {"(test_greeter)", nullptr};
            const char *program = c.program ? c.program : greeter.c_str();
            struct timespec t0;
            clock_gettime(CLOCK_MONOTONIC, &t0);

            int x = ipcCreate(k.type, program, args, "failing helper", &rfd, &wfd);

            struct timespec t1;
            clock_gettime(CLOCK_MONOTONIC, &t1);
            // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1 -
            // 0.8 = 0.2.
            double took = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
            std::string what = std::string(k.name) + "/" + c.mode + "/" + program;
            EXPECT_EQ(x, -1) << what;
            EXPECT_EQ(rfd, -1) << what;
            EXPECT_EQ(wfd, -1) << what;
            EXPECT_EQ(Open_FD_Count, open_before) << what;
            EXPECT_EQ(commTestOpenDescriptors(), sys_before) << what;
            // Far below the 10000 ms limit, so a failure that should be noticed at once cannot
            // pass by waiting for the time-out.
            EXPECT_LT(took, 3.0) << what;
            // Only text logged since this start counts; an earlier round's message could otherwise
            // satisfy the check.
            std::string log = logText().substr((size_t)log_before);
            EXPECT_NE(log.find(c.logged), std::string::npos) << what << "\n" << log;
        }
    }
}

TEST_F(IpcTest, NoLinkKindIsAnAssertion)
{
    COMM_EXPECT_DEATH(ipcCreate(IPC_NONE, greeter.c_str(), nullptr, "x", nullptr, nullptr),
                      "IPC_NONE");
}

}  // namespace
