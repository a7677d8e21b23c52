// The adaptive schedule of the incoming polls, seen from a fresh process:
// with one idle ICP socket and one descriptor that is ready in every pass
// (two events per pass: the pass itself and the dispatch), the ICP socket is
// polled at the 17th event, at every event once its interval has fallen to
// 0, and at the 257th once it has risen to its ceiling.
#include "runtime/comm_select.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/comm_test_setup.h"

namespace {

using PollScheduleTest = CommTest;

void busyWrite(int fd, void *)
{
    commSetSelect(fd, COMM_SELECT_WRITE, busyWrite, nullptr, 0);
}

void icpNeverReady(int fd, void *)
{
    ADD_FAILURE() << "idle ICP socket FD " << fd << " dispatched";
}

TEST_F(PollScheduleTest, IntervalAdaptsWithinItsBounds)
{
    int icp = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, "ICP Socket");
    theInIcpConnection = theOutIcpConnection = icp;
    commSetSelect(icp, COMM_SELECT_READ, icpNeverReady, nullptr, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "always writable");
    commSetSelect(sv[0], COMM_SELECT_WRITE, busyWrite, nullptr, 0);

    /* Every select beyond the one main select per pass is an incoming poll
     * of the ICP socket (the HTTP poll has no socket and makes none). */
    auto pollsDuring = [](int passes) {
        int polls = 0;
        for (int i = 0; i < passes; i++) {
            int selects = statCounter.syscalls.selects;
            EXPECT_EQ(comm_select(0), COMM_OK);
            polls += statCounter.syscalls.selects - selects - 1;
        }
        return polls;
    };
    const struct {
        int average;
        int passes;
        int polls;
        const char *what;
    } phases[] = {
        /* interval 512, +6 per empty poll: every 17th event */
        {6, 34, 4, "events 1..68 at 17, 34, 51, 68"},
        /* the next poll (event 85) drops the interval to 0 */
        {-100000, 9, 2, "events 69..86: polls at 85 and 86"},
        {-100000, 10, 20, "every event"},
        /* the next poll raises it to 8192: 256 events pass without one */
        {100000, 1, 1, "event 107 polls, the interval is 8192"},
        {100000, 127, 0, "events 109..362"},
        {100000, 1, 1, "event 364 is the 257th"},
    };
    for (const auto &ph : phases) {
        Config.incoming_icp_average = ph.average;
        EXPECT_EQ(pollsDuring(ph.passes), ph.polls) << ph.what;
    }
    close(sv[1]);
}

}  // namespace
