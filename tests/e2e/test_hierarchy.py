"""End-to-end tests of a cache hierarchy on loopback: a child cache with a
sibling and a parent (three brelk processes, each with its own HTTP and ICP
port) in front of an nginx origin. ICP queries and answers, the server
lists that peer selection gives (hits, parent misses, always_direct and
never_direct), time-outs and dead and revived neighbours, connect failures
to a parent, the server_list page, malformed datagrams, and the datagrams
decoded by an independent dissector (Debian's tshark)."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import NginxOrigin, free_port, wait_until

DAY = 86400

# Each cache answers HTTP and ICP from the local machine; the access log is
# in the native format: time, elapsed, client, tag/status, size, method,
# URL, ident, hierarchy/host, type.
ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
icp_access allow localhost
icp_access deny all
"""

LOG_LINE = re.compile(r"^ *\d+\.\d{3} +\d+ (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) ")

ICP_QUERY, ICP_HIT, ICP_MISS, ICP_ERR, ICP_SEND, ICP_DENIED = 1, 2, 3, 4, 5, 22


def log_entries(b):
    """The access log as (tag, status, method, url, hierarchy, host)."""
    out = []
    for line in b.log_text(b.access_log).splitlines():
        m = LOG_LINE.match(line)
        if m:
            out.append((m.group(2), m.group(3), m.group(5), m.group(6), m.group(8), m.group(9)))
    return out


def entries_for(b, url):
    return [e for e in log_entries(b) if e[3] == url]


def wait_entry(b, url, predicate=lambda e: True, timeout=10):
    found = wait_until(lambda: [e for e in entries_for(b, url) if predicate(e)], timeout)
    assert found, "no access-log line for %s in %s:\n%s" % (url, b.dir, b.log_text(b.access_log))
    return found[-1]


def fetch(b, url, timeout=30):
    """GET url through cache b; returns (status, body)."""
    s = socket.create_connection(("127.0.0.1", b.http_port), timeout=timeout)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/\d\.\d (\d{3})", head)
    return (int(m.group(1)) if m else None), body


def cache_page(b, action):
    status, body = fetch(b, "cache_object://localhost/%s" % action)
    assert status == 200, (status, body)
    return body.decode(errors="replace")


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


@pytest.fixture
def origin(workdir):
    o = NginxOrigin(workdir)
    yield o
    o.stop()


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
