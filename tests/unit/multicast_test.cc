// Multicast on the ICP sockets: joining groups on the incoming socket with
// loopback switched off, the TTL of outgoing datagrams, and the failures
// that are logged and skipped.
#include "peering/multicast.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/unit/netdb_test_setup.h"

namespace {

// The fixture opens a real UDP socket in the global incoming ICP descriptor before each test and
// closes it afterwards. The functions under test therefore change kernel state, which byteOption
// reads back.
class McastTest : public FwdTest {
  protected:
    void SetUp() override
    {
        FwdTest::SetUp();
        theInIcpConnection = comm_open(SOCK_DGRAM, 0, addr_any, 0, COMM_NONBLOCKING, "ICP in");
        ASSERT_GE(theInIcpConnection, 0);
    }
    void TearDown() override
    {
        comm_close(theInIcpConnection);
        theInIcpConnection = -1;
        FwdTest::TearDown();
    }
    static int byteOption(int fd, int name)
    {
        // The start value 0xee is none of the TTLs tried here and no loopback setting, so a
        // getsockopt that fails shows up as a mismatch in the caller although its result is not
        // looked at.
        unsigned char v = 0xee;
        socklen_t l = sizeof(v);
        getsockopt(fd, IPPROTO_IP, name, &v, &l);
        return v;
    }
};

TEST_F(McastTest, TtlIsSetOnTheSocket)
{
    for (int ttl : {1, 16, 128}) {
        EXPECT_EQ(0, comm_set_mcast_ttl(theInIcpConnection, ttl));
        EXPECT_EQ(ttl, byteOption(theInIcpConnection, IP_MULTICAST_TTL));
    }
    LogCapture log(1);
    EXPECT_EQ(0, comm_set_mcast_ttl(1023, 4)); /* not open: logged, still 0 */
    EXPECT_TRUE(log.contains("comm_set_mcast_ttl: FD 1023, TTL: 4: ")) << log.text();
}

TEST_F(McastTest, JoiningSwitchesLoopbackOffAndLogsFailures)
{
    // A new socket has multicast loopback on. Checking this first makes the 0 read after the join
    // a real change.
    EXPECT_EQ(1, byteOption(theInIcpConnection, IP_MULTICAST_LOOP));
    struct in_addr groups[2];
    inet_pton(AF_INET, "239.255.42.1", &groups[0]);
    inet_pton(AF_INET, "10.0.0.1", &groups[1]); /* no group address: the join fails */
    unsigned char bad[2] = {0, 0};
    ipcache_addr_list list = {groups, bad, 2, 0, 0};
    LogCapture log(10);
    comm_join_mcast_groups(&list, nullptr);
    EXPECT_TRUE(log.contains("Listening for ICP requests on 239.255.42.1\n")) << log.text();
    EXPECT_TRUE(log.contains("comm_join_mcast_groups: FD " + std::to_string(theInIcpConnection) + ", [10.0.0.1]"))
        << log.text();
    // The second address has failed by now. That failure does not undo the loopback setting made
    // with the successful join.
    EXPECT_EQ(0, byteOption(theInIcpConnection, IP_MULTICAST_LOOP));

    comm_join_mcast_groups(nullptr, nullptr);
    EXPECT_TRUE(log.contains("comm_join_mcast_groups: Unknown host\n")) << log.text();
}

} // namespace
