"""End-to-end tests of a cache hierarchy on loopback: a child cache with a
sibling and a parent (three brelk processes, each with its own HTTP and ICP
port) in front of an nginx origin. ICP queries and answers, the server
lists that peer selection gives (hits, parent misses, always_direct and
never_direct), time-outs and dead and revived neighbours, connect failures
to a parent, the server_list page, malformed datagrams, and the datagrams
decoded by an independent dissector (Debian's tshark)."""

import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import (LOCAL_ACCESS, TSHARK, cache_page, entries_for, fetch, fetch_full, free_port,
                      tshark_capture, wait_entry, wait_until)

DAY = 86400

# Each cache answers HTTP and ICP from the local machine.
ACCESS = LOCAL_ACCESS

ICP_QUERY, ICP_HIT, ICP_MISS, ICP_ERR, ICP_SEND, ICP_DENIED = 1, 2, 3, 4, 5, 22


def icp_message(opcode, url, reqnum=7, version=2, flags=0, length=None, nul=True):
    """An ICP datagram; a query carries the requester address first."""
    body = (b"\0\0\0\0" if opcode == ICP_QUERY else b"") + url.encode() + (b"\0" if nul else b"")
    n = 20 + len(body) if length is None else length
    return struct.pack("!BBHIIII", opcode, version, n, reqnum, flags, 0, 0) + body


def icp_decode(data):
    opcode, version, length, reqnum, flags, pad, _ = struct.unpack("!BBHIIII", data[:20])
    return {"opcode": opcode, "version": version, "length": length, "reqnum": reqnum,
            "flags": flags, "pad": pad, "url": data[20:].split(b"\0")[0].decode(errors="replace")}


class IcpClient:
    """A UDP socket on loopback that talks ICP to one cache."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.3)

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def replies(self, wait=0.3):
        out = []
        self.sock.settimeout(wait)
        while True:
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                return out
            out.append(icp_decode(data))

    def close(self):
        self.sock.close()


class Hierarchy:
    """child -> sibling and parent -> origin, on loopback."""

    def __init__(self, factory, origin, child_extra="", sibling=True, parent=True):
        self.origin = origin
        self.sibling = factory(ACCESS, name="sibling") if sibling else None
        self.parent = factory(ACCESS, name="parent") if parent else None
        peers = []
        if self.sibling:
            peers.append("cache_peer 127.0.0.1 sibling %d %d" % (self.sibling.http_port, self.sibling.icp_port))
        if self.parent:
            peers.append("cache_peer 127.0.0.1 parent %d %d" % (self.parent.http_port, self.parent.icp_port))
        # Short timers keep the tests quick: a second for the answers, and
        # a neighbour that misses its answers for two seconds is dead.
        self.child = factory(ACCESS + "\n".join(peers) + """
icp_query_timeout 1000
dead_peer_timeout 2 seconds
""" + child_extra, name="child")
        for b in (self.sibling, self.parent, self.child):
            if b:
                b.start()

    def url(self, name, data=None):
        return self.origin.put(name, data or ("content of %s\n" % name).encode(), age=10 * DAY)


@pytest.fixture
def hierarchy(brelk_factory, origin):
    return Hierarchy(brelk_factory, origin)


def test_object_held_by_the_sibling_comes_from_the_sibling(hierarchy):
    h = hierarchy
    url = h.url("held.txt")
    # The sibling fetches and caches it for a client of its own.
    assert fetch(h.sibling, url)[0] == 200
    wait_entry(h.sibling, url, lambda e: e[0] == "TCP_MISS")
    status, body = fetch(h.child, url)
    assert status == 200 and body == b"content of held.txt\n"
    child = wait_entry(h.child, url)
    assert child[0] == "TCP_MISS" and child[4:] == ("SIBLING_HIT", "127.0.0.1"), child
    # Both neighbours were asked: the sibling answered a hit and served
    # the object; the parent only answered a miss.
    assert wait_entry(h.sibling, url, lambda e: e[2] == "ICP_QUERY")[:2] == ("UDP_HIT", "000")
    assert wait_entry(h.sibling, url, lambda e: e[2] == "GET" and e[0] != "TCP_MISS")[0] in (
        "TCP_HIT", "TCP_MEM_HIT")
    assert wait_entry(h.parent, url, lambda e: e[2] == "ICP_QUERY")[:2] == ("UDP_MISS", "000")
    assert [e for e in entries_for(h.parent, url) if e[2] == "GET"] == []
    assert len(h.origin.log_lines()) == 1


def test_object_nobody_holds_goes_through_the_parent(hierarchy):
    h = hierarchy
    url = h.url("fresh.txt")
    status, body = fetch(h.child, url)
    assert status == 200 and body == b"content of fresh.txt\n"
    assert wait_entry(h.child, url)[4:] == ("FIRST_PARENT_MISS", "127.0.0.1")
    assert wait_entry(h.sibling, url)[:3] == ("UDP_MISS", "000", "ICP_QUERY")
    assert wait_entry(h.parent, url, lambda e: e[2] == "GET")[4:] == ("DIRECT", "127.0.0.1")
    # Once the child holds it, the next request is a hit of its own.
    assert fetch(h.child, url)[0] == 200
    assert wait_until(lambda: len(entries_for(h.child, url)) == 2, 5)
    assert entries_for(h.child, url)[1][0] in ("TCP_HIT", "TCP_MEM_HIT")


def test_always_direct_and_never_direct_decide_the_list(brelk_factory, origin):
    h = Hierarchy(brelk_factory, origin, child_extra="""
acl godirect urlpath_regex ^/direct/
acl viaparent urlpath_regex ^/parent/
always_direct allow godirect
never_direct allow viaparent
""")
    direct = h.url("direct/a.txt")
    assert fetch(h.child, direct)[0] == 200
    assert wait_entry(h.child, direct)[4:] == ("DIRECT", "127.0.0.1")
    # always_direct: nobody was asked.
    time.sleep(0.3)
    assert entries_for(h.sibling, direct) == [] and entries_for(h.parent, direct) == []

    parent = h.url("parent/b.txt")
    assert fetch(h.child, parent)[0] == 200
    assert wait_entry(h.child, parent)[4:] == ("FIRST_PARENT_MISS", "127.0.0.1")
    assert wait_entry(h.parent, parent, lambda e: e[2] == "GET")


def test_never_direct_without_a_usable_parent_fails(brelk_factory, origin):
    h = Hierarchy(brelk_factory, origin, parent=False, child_extra="never_direct allow all\n")
    url = h.url("nowhere.txt")
    status, head, _ = fetch_full(h.child, url)
    assert status == 503 and "X-Brelk-Error: ERR_CANNOT_FORWARD" in head, (status, head)
    assert "Failed to select source for '%s'" % url in h.child.log_text()
    assert h.origin.log_lines() == []


def child_tags(h, urls):
    return [(wait_entry(h.child, u)[4]) for u in urls]


def test_stopped_sibling_times_out_then_is_dead_then_revives(hierarchy):
    h = hierarchy
    h.sibling.stop()
    # While the sibling is thought alive the child waits for it: each
    # request ends by the time-out, then goes to the parent.
    first = h.url("t0.txt")
    started = time.monotonic()
    assert fetch(h.child, first)[0] == 200
    assert time.monotonic() - started >= 0.9
    assert wait_entry(h.child, first)[4] == "TIMEOUT_FIRST_PARENT_MISS"
    # Asked over and over without answering, it counts as dead: the child
    # stops waiting for it.
    for i in range(1, 20):
        url = h.url("t%d.txt" % i)
        assert fetch(h.child, url)[0] == 200
        tag = wait_entry(h.child, url)[4]
        if tag == "FIRST_PARENT_MISS":
            break
        assert tag == "TIMEOUT_FIRST_PARENT_MISS", tag
        time.sleep(0.2)
    else:
        pytest.fail("the stopped sibling was never marked dead:\n" + h.child.log_text())
    assert "Detected DEAD Sibling: 127.0.0.1/%d/%d" % (h.sibling.http_port, h.sibling.icp_port) \
        in h.child.log_text()
    started = time.monotonic()
    after = h.url("dead.txt")
    assert fetch(h.child, after)[0] == 200
    assert time.monotonic() - started < 0.9
    assert wait_entry(h.child, after)[4] == "FIRST_PARENT_MISS"

    # Started again, it answers the queries it still gets and is back.
    h.sibling.start()
    for i in range(20):
        url = h.url("back%d.txt" % i)
        assert fetch(h.child, url)[0] == 200
        wait_entry(h.child, url)
        if "Detected REVIVED Sibling" in h.child.log_text():
            break
        time.sleep(0.2)
    else:
        pytest.fail("the restarted sibling was never revived:\n" + h.child.log_text())
    url = h.url("revived.txt")
    assert fetch(h.child, url)[0] == 200
    assert wait_entry(h.child, url)[4] == "FIRST_PARENT_MISS"
    assert wait_entry(h.sibling, url)[:3] == ("UDP_MISS", "000", "ICP_QUERY")


def test_failed_connects_mark_a_parent_down_and_the_next_server_is_used(brelk_factory, origin):
    dead_port = free_port()
    child = brelk_factory(ACCESS + """
cache_peer 127.0.0.1 parent %d 0 no-query default login=alice:s3cret-word
prefer_direct off
""" % dead_port, name="child")
    child.start()
    for i in range(10):
        url = origin.put("c%d.txt" % i, b"direct %d\n" % i, age=10 * DAY)
        status, body = fetch(child, url)
        # The default parent refuses; forwarding goes on to the origin.
        assert (status, body) == (200, b"direct %d\n" % i)
        assert wait_entry(child, url)[4:] == ("DIRECT", "127.0.0.1")
    log = child.log_text()
    assert log.count("TCP connection to 127.0.0.1/%d failed" % dead_port) == 10, log
    page = cache_page(child, "server_list")
    assert "Status     : Down" in page, page
    assert "login=XXXXXXXXXX" in page and "s3cret" not in page and "alice" not in page, page
    assert re.search(r"Last failed connect\(\) at: \S+", page), page
    # Down: no further connect is tried, the list is DIRECT alone.
    url = origin.put("after.txt", b"after\n", age=10 * DAY)
    assert fetch(child, url)[0] == 200
    assert child.log_text().count("TCP connection to 127.0.0.1/%d failed" % dead_port) == 10
    for path in (child.access_log, child.cache_log):
        assert "s3cret" not in child.log_text(path)


def test_malformed_datagrams_are_dropped_or_answered_icp_err(brelk):
    client = IcpClient(brelk.icp_port)
    try:
        url = "http://127.0.0.1:9/x"
        drops = [
            b"\x01\x02\x00\x0a\x00\x00",                        # shorter than a header
            icp_message(ICP_QUERY, url, version=9),             # unknown version
            icp_message(ICP_QUERY, url, length=500),            # longer than the datagram
            icp_message(ICP_QUERY, url, length=10),             # shorter than a header
            icp_message(ICP_SEND, url),                         # unknown opcode
            icp_message(ICP_HIT, url, reqnum=0),                # a reply from a stranger
        ]
        for d in drops:
            client.send(d)
            assert client.replies() == [], d
        client.send(icp_message(ICP_QUERY, url, nul=False, reqnum=41))
        [err] = client.replies()
        assert (err["opcode"], err["reqnum"], err["url"]) == (ICP_ERR, 41, "")
        client.send(icp_message(ICP_QUERY, "http://a b/", reqnum=42))
        [err] = client.replies()
        assert (err["opcode"], err["reqnum"], err["url"]) == (ICP_ERR, 42, "http://a%20b/")
        # The server goes on: a good query is answered, and with the
        # version 3 header too (the answer is a version 2 message).
        for version in (2, 3):
            client.send(icp_message(ICP_QUERY, url, reqnum=43, version=version))
            [ok] = client.replies()
            assert (ok["opcode"], ok["version"], ok["reqnum"], ok["url"]) == (ICP_DENIED, 2, 43, url)
            assert ok["length"] == 20 + len(url) + 1
        assert "UNKNOWN OPCODE: 5" in brelk.log_text()
        assert "Unused ICP version 9" in brelk.log_text()
    finally:
        client.close()


@pytest.mark.skipif(TSHARK is None, reason="tshark is not installed")
def test_icp_datagrams_decode_in_tshark(hierarchy, workdir):
    h = hierarchy
    ports = (h.sibling.icp_port, h.parent.icp_port, h.child.icp_port)
    with tshark_capture(workdir, ports, "icp.pcap") as cap:
        held = h.url("decoded.txt")
        assert fetch(h.sibling, held)[0] == 200
        assert fetch(h.child, held)[0] == 200
        wait_entry(h.child, held)
        miss = h.url("missed.txt")
        assert fetch(h.child, miss)[0] == 200
        wait_entry(h.child, miss)
    argv = [TSHARK, "-r", cap, "-V"]
    for p in ports:
        argv += ["-d", "udp.port==%d,icp" % p]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "Malformed" not in text and "Expert Info (Error" not in text, text
    icp = [blk.split("Internet Cache Protocol", 1)[1] for blk in text.split("\n\n")
           if "Internet Cache Protocol" in blk]
    def field(blk, name):
        m = re.search(r"^\s*%s: (.*)$" % name, blk, re.M)
        return m.group(1) if m else None
    decoded = [(field(b, "Opcode"), field(b, "Version"), field(b, "Length"),
                field(b, "Request Number"), field(b, "URL")) for b in icp]
    by_url = {}
    for d in decoded:
        by_url.setdefault(d[4], []).append(d)
    for url, answers in ((held, ("ICP_HIT", "ICP_MISS")), (miss, ("ICP_MISS", "ICP_MISS"))):
        msgs = by_url.get(url, [])
        queries = [m for m in msgs if m[0].startswith("ICP_QUERY")]
        replies = [m for m in msgs if not m[0].startswith("ICP_QUERY")]
        assert len(queries) == 2 and len(replies) == 2, (url, decoded)
        # One request number for the round, copied into each answer.
        assert len({m[3] for m in msgs}) == 1, msgs
        for m in msgs:
            assert m[1] == "2", m
        for q in queries:
            assert int(q[2]) == 20 + 4 + len(url) + 1, q
        for r in replies:
            assert int(r[2]) == 20 + len(url) + 1, r
        assert sorted(r[0].split()[0] for r in replies) == sorted(answers), replies


def test_connect_tunnel_goes_through_the_parent(brelk_factory, workdir):
    parent = brelk_factory(ACCESS, name="parent")
    parent.start()
    child = brelk_factory(ACCESS + """
cache_peer 127.0.0.1 parent %d 0 no-query
never_direct allow all
""" % parent.http_port, name="child")
    child.start()
    # The tunnel's target: a TCP server that echoes what it reads.
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(1)
    port = target.getsockname()[1]
    s = socket.create_connection(("127.0.0.1", child.http_port), timeout=10)
    try:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port)
        target.settimeout(10)
        conn, _ = target.accept()
        conn.settimeout(10)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            assert chunk, reply
            reply += chunk
        # The parent's answer reaches the client unchanged.
        assert reply.startswith(b"HTTP/1.0 200 Connection established\r\n"), reply
        s.sendall(b"ping through two caches")
        assert conn.recv(4096) == b"ping through two caches"
        conn.sendall(b"pong")
        assert s.recv(4096) == b"pong"
        conn.close()
    finally:
        s.close()
        target.close()
    url = "127.0.0.1:%d" % port
    # Both log the status of the answer the client got: the parent's own,
    # the child the one it relayed.
    assert wait_entry(child, url)[1:] == ("200", "CONNECT", url, "FIRST_UP_PARENT", "127.0.0.1")
    assert wait_entry(parent, url)[1:] == ("200", "CONNECT", url, "DIRECT", "127.0.0.1")


def test_a_parents_refusal_of_a_tunnel_is_relayed_and_logged(brelk_factory):
    parent = brelk_factory("acl CONNECT method CONNECT\nhttp_access deny CONNECT\n" + ACCESS,
                           name="parent")
    parent.start()
    child = brelk_factory(ACCESS + """
cache_peer 127.0.0.1 parent %d 0 no-query
never_direct allow all
""" % parent.http_port, name="child")
    child.start()
    url = "127.0.0.1:%d" % free_port()
    with socket.create_connection(("127.0.0.1", child.http_port), timeout=10) as s:
        s.sendall(b"CONNECT %s HTTP/1.0\r\n\r\n" % url.encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    assert reply.startswith(b"HTTP/1.0 403 "), reply[:300]
    assert wait_entry(parent, url)[1:3] == ("403", "CONNECT")
    assert wait_entry(child, url)[1:3] == ("403", "CONNECT"), \
        "the child logged another status than the parent's answer it relayed"
