"""The network measurement database end to end: brelk pings the networks
of the servers it fetches from through its own pinger helper (in a private
network namespace where unprivileged ICMP sockets are allowed, or not), the
"netdb" page lists them, a prepared netdb_state file is read back at start,
the binary exchange is served at /brelk-internal-dynamic/netdb, and a child
cache chooses between two parents by their figures."""

import socket
import struct
import time

import pytest

from conftest import NginxOrigin, wait_until
from netns import private_netns
from test_answers import ALLOW_ALL, exchange, split_reply


@pytest.fixture
def netns():
    with private_netns() as name:
        yield name


@pytest.fixture
def netns_without_ping():
    with private_netns(unprivileged_ping=False) as name:
        yield name


def get(b, url):
    raw = exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % url).encode())
    return split_reply(raw)


def netdb_lines(b):
    """The network and report lines of the "netdb" page."""
    status, _, body = get(b, "cache_object://localhost/netdb")
    assert status == 200, body
    lines = body.decode().split("\n")
    assert lines[0] == "Network DB Statistics:", body
    return [l for l in lines[2:] if l]


def exchange_records(b):
    """The records of the served exchange as (network, rtt x 1000, hops x 1000)."""
    status, headers, body = get(b, "http://localhost:%d/brelk-internal-dynamic/netdb" % b.http_port)
    assert status == 200
    assert "content-type" not in headers and "content-length" not in headers, headers
    assert len(body) % 15 == 0, body
    records = []
    for i in range(0, len(body), 15):
        t1, net, t2, rtt, t3, hops = struct.unpack("!B4sBIBI", body[i:i + 15])
        assert (t1, t2, t3) == (1, 2, 3), body[i:i + 15]
        records.append((socket.inet_ntoa(net), rtt, hops))
    return sorted(records)


def test_fetches_make_brelk_ping_their_networks(netns, brelk_factory, workdir):
    origins = [NginxOrigin(workdir, name="o1"), NginxOrigin(workdir, name="o2", addr="127.0.1.1")]
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        b.wait_for_log("Pinger socket opened on FD")
        for o in origins:
            status, _, body = get(b, o.put("page.txt", b"measured\n"))
            assert (status, body) == (200, b"measured\n")
        expected = ["127.0.0.0           1/   1     1.0   0.0 127.0.0.1",
                    "127.0.1.0           1/   1     1.0   0.0 127.0.1.1"]
        # both answered within a millisecond: an rtt below 1 counts as 1
        got = wait_until(lambda: sorted(netdb_lines(b)) == expected and netdb_lines(b), 10)
        assert sorted(got or netdb_lines(b)) == expected
        assert exchange_records(b) == [("127.0.0.0", 1000, 0), ("127.0.1.0", 1000, 0)]
    finally:
        for o in origins:
            o.stop()


def test_without_an_icmp_socket_the_pinger_says_why_and_brelk_runs_on(netns_without_ping, brelk_factory,
                                                                      workdir):
    origin = NginxOrigin(workdir)
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        assert "ipcCreate: PARENT: hello read test failed" in b.log_text()
        assert "Pinger socket opened" not in b.log_text()
        # the helper's own words are in the cache log, with how it ended
        assert "pinger: cannot open an ICMP socket" in b.log_text()
        assert "ipcCreate: pinger ended with status" in b.log_text()
        status, _, body = get(b, origin.put("x.txt", b"still served\n"))
        assert (status, body) == (200, b"still served\n")
        # the ping was asked for; nothing answered it
        assert netdb_lines(b) == ["127.0.0.0           0/   1     0.0   0.0 127.0.0.1"]
        assert exchange_records(b) == []
    finally:
        origin.stop()


def test_state_file_is_read_back_at_start(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    b.create_swap_dirs()
    with open(b.path("cache", "netdb_state"), "w") as f:
        f.write("10.1.2.0 7 5    3.00000   42.25000 1700000300 1700000000 www.example.org ftp.example.org\n"
                "bogus line\n"
                "10.1.3.0 2 0    1.00000    5.00000 1700000300 1700000000 silent.example.org\n"
                "10.1.4.0 2 2    1.00000\n"
                "10.1.5.0 2 2    1.00000 99999999999.0 0 0\n"
                "192.168.7.9 1 1    9.00000   60000.00000 1700000300 1700000000\n")
    b.start()
    assert "NETDB state reloaded; 2 entries" in b.log_text()
    assert netdb_lines(b) == [
        "10.1.2.0            1/   1    42.2   3.0 ftp.example.org www.example.org",
        "192.168.7.0         1/   1 60000.0   9.0",
    ]
    assert exchange_records(b) == [("10.1.2.0", 42250, 3000), ("192.168.7.0", 60000000, 9000)]


def test_parents_figures_choose_the_closer_parent(netns_without_ping, brelk_factory, workdir):
    """Two parents that measured the origin's network differently (their
    state files say 10 and 50 ms): the child's ICP queries ask for their
    source RTT and the nearer one is the closest parent miss; the child
    then fetches both parents' exchanges, records their figures and picks
    the nearer parent by them before any query."""
    from test_hierarchy import ACCESS, fetch, wait_entry
    from test_names import run_dnsmasq
    with run_dnsmasq("near.brelk.test,127.0.0.1", "far.brelk.test,127.0.0.1") as dns:
        origin = NginxOrigin(workdir, addr="127.0.1.1")
        try:
            parents = {}
            now = int(time.time())
            for name, rtt in (("near", 10), ("far", 50)):
                host = "%s.brelk.test" % name
                p = brelk_factory(ACCESS + "visible_hostname %s" % host, name=name)
                p.create_swap_dirs()
                with open(p.path("cache", "netdb_state"), "w") as f:
                    f.write("127.0.1.0 1 1    2.00000 %10.5f %d %d 127.0.1.1\n" % (rtt, now + 600, now))
                p.start()
                parents[name] = p
            child = brelk_factory(ACCESS + "query_icmp on\ndns_nameservers %s\n"
                                  "cache_peer near.brelk.test parent %d %d\n"
                                  "cache_peer far.brelk.test parent %d %d" %
                                  (dns, parents["near"].http_port, parents["near"].icp_port,
                                   parents["far"].http_port, parents["far"].icp_port), name="child")
            child.start()
            child.wait_for_log("Configuring Parent far.brelk.test")

            first = origin.put("first.txt", b"first\n")
            assert fetch(child, first) == (200, b"first\n")
            entry = wait_entry(child, first)
            assert entry[4:] == ("CLOSEST_PARENT_MISS", "near.brelk.test"), entry
            wait_entry(parents["near"], first)

            # the exchanges come 20 to 40 seconds after the parents resolved
            def reports():
                lines = netdb_lines(child)
                return [l.split() for l in lines if l.startswith("    ")]
            got = wait_until(lambda: len(reports()) == 2 and reports(), 60, interval=1)
            assert got == [["near.brelk.test", "10.0", "2.0"], ["far.brelk.test", "50.0", "2.0"]], \
                netdb_lines(child)

            second = origin.put("second.txt", b"second\n")
            assert fetch(child, second) == (200, b"second\n")
            entry = wait_entry(child, second)
            assert entry[4:] == ("CLOSEST_PARENT", "near.brelk.test"), entry
        finally:
            origin.stop()
