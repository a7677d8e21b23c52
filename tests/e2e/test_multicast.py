"""Multicast ICP in a private network namespace whose loopback carries
multicast: two caches that joined a group (mcast_groups) answer queries
sent to the group, and a child that has the group and its members as
neighbours counts the members' replies."""

import socket
import struct

import pytest

from netns import private_netns
from test_hierarchy import ACCESS, ICP_MISS, ICP_QUERY, icp_decode, icp_message

GROUP = "239.255.77.1"


@pytest.fixture
def members(brelk_factory):
    """Two caches in the group on one ICP port (each socket bound to any
    address, as group members must be)."""
    with private_netns(unprivileged_ping=False, multicast=True):
        first = brelk_factory(ACCESS + "mcast_groups %s" % GROUP, name="member1")
        second = brelk_factory(name="member2")
        second.icp_port = first.icp_port
        second.write_config(ACCESS + "mcast_groups %s" % GROUP)
        for m in (first, second):
            m.start()
            m.wait_for_log("Accepting ICP messages on port %d" % first.icp_port)
        yield first, second


def test_members_answer_queries_sent_to_the_group(members):
    first, _ = members
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, struct.pack("B", 1))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.sendto(icp_message(ICP_QUERY, "http://127.0.0.1/nowhere", reqnum=41), (GROUP, first.icp_port))
    s.settimeout(3)
    replies = []
    try:
        while len(replies) < 2:
            data, _ = s.recvfrom(65536)
            replies.append(icp_decode(data))
    except socket.timeout:
        pass
    s.close()
    assert [(r["opcode"], r["reqnum"]) for r in replies] == [(ICP_MISS, 41), (ICP_MISS, 41)], replies


def test_child_counts_the_members_of_the_group(members, brelk_factory):
    first, second = members
    child = brelk_factory(ACCESS + "mcast_icp_query_timeout 1000\n"
                          "cache_peer %s multicast 3128 %d ttl=1\n"
                          "cache_peer 127.0.0.1 sibling %d %d multicast-responder\n"
                          "cache_peer 127.0.0.1 sibling %d %d multicast-responder" %
                          (GROUP, first.icp_port, first.http_port, first.icp_port,
                           second.http_port, second.icp_port), name="child")
    child.start()
    assert "    Multicast TTL = 1" in child.log_text()
    # the first count runs 10 seconds after the group's address is known
    child.wait_for_log("Group %s: 2 replies, " % GROUP, timeout=20)
    assert "WARNING" not in child.log_text()
