"""End-to-end tests of cache digests on loopback: a sibling that publishes
the digest of its store at its internal URL (rebuilt when its store is
ready after a restart), a child that fetches it and then sends a miss for
an object the digest holds straight to the sibling without an ICP query
(CACHE_DIGEST_HIT); and a neighbour whose digest cannot be fetched or does
not validate, which is then used without it."""

import os
import struct
import time

import pytest

from conftest import (LOCAL_ACCESS, TcpServer, cache_page, entries_for, fetch, read_request,
                      wait_entry, wait_until)

DAY = 86400

# The digest jobs and fetches say what they do at level 2.
DEBUG = "debug_options ALL,1 71,2 72,2\n"


def test_miss_goes_to_the_sibling_whose_digest_holds_it(brelk_factory, origin):
    url = origin.put("kept.txt", b"kept by the sibling\n", age=10 * DAY)
    other = origin.put("other.txt", b"nobody has this\n", age=10 * DAY)
    # The sibling takes "localhost" as its own name (visible_hostname), so
    # the child's digest URL for "localhost" is internal there.
    sibling = brelk_factory(LOCAL_ACCESS + DEBUG, name="sibling")
    sibling.start()
    # Its first digest is written once the validation is over; stopped
    # before, it would write none and leave no clean log.
    sibling.wait_for_log("storeDigestRewriteFinish: digest expires at", timeout=20)
    assert fetch(sibling, url) == (200, b"kept by the sibling\n")
    wait_entry(sibling, url, lambda e: e[0] == "TCP_MISS")
    assert wait_until(lambda: any("SWAPOUT" in line and url in line
                                  for line in sibling.log_text(sibling.store_log).splitlines()), 10)
    # Restarted, its first rebuild (at store ready) holds the object.
    sibling.stop()
    sibling.start()
    sibling.wait_for_log("storeDigestRewriteFinish: digest expires at", timeout=20, count=2)
    page = cache_page(sibling, "store_digest")
    assert "store digest: size: " in page and "\t added: 1 rejected: " in page, page

    child = brelk_factory(LOCAL_ACCESS + DEBUG + """
cache_peer localhost sibling %d %d
icp_query_timeout 1000
""" % (sibling.http_port, sibling.icp_port), name="child")
    child.start()
    # The first miss finds no digest yet: it notes the need and asks over
    # ICP; the digest is fetched meanwhile.
    assert fetch(child, other)[0] == 200
    assert wait_entry(child, other)[4] == "DIRECT"
    child.wait_for_log("received valid digest from localhost", timeout=20)
    digest_url = "http://localhost:%d/brelk-internal-periodic/store_digest" % sibling.http_port
    served = wait_entry(sibling, digest_url)
    assert served[0] in ("TCP_HIT", "TCP_MEM_HIT"), served

    # Now the digest says the sibling holds the object: no ICP query.
    assert fetch(child, url) == (200, b"kept by the sibling\n")
    assert wait_entry(child, url)[4:] == ("CACHE_DIGEST_HIT", "localhost")
    assert wait_entry(sibling, url, lambda e: e[2] == "GET" and e[0] != "TCP_MISS")[0] in (
        "TCP_HIT", "TCP_MEM_HIT")
    assert [e for e in entries_for(sibling, url) if e[2] == "ICP_QUERY"] == []
    assert len(origin.log_lines()) == 2
    # An object the digest does not hold is asked about over ICP again. The
    # digest sized for one entry is one byte: about one URL in sixteen is a
    # false positive, sent to the sibling as a GET (which it answers 504,
    # the child then going direct). Such a URL is passed over for the next.
    for n in range(6):
        again = origin.put("again%d.txt" % n, b"again\n", age=10 * DAY)
        assert fetch(child, again)[0] == 200
        asked = wait_entry(sibling, again)
        if asked[2] == "ICP_QUERY":
            assert asked[0] == "UDP_MISS"
            break
        assert asked[:3] == ("TCP_MISS", "504", "GET"), asked
    else:
        pytest.fail("six URLs in a row were digest false positives")


def digest_body(hash_funcs=4):
    """A digest of 1000 entries with nothing in it; its control block may
    announce another number of hash functions."""
    cblock = struct.pack("!hhiiiiBB", 5, 3, 1000, 0, 0, 625, 5, hash_funcs) + bytes(106)
    return cblock + bytes(625)


@pytest.mark.parametrize("answer,reason", [
    (b"HTTP/1.0 200 OK\r\nContent-Type: application/cache-digest\r\nContent-Length: 753\r\n"
     b"Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n" + digest_body(hash_funcs=3), "invalid digest cblock"),
    (b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nno\n", "Not Found"),
])
def test_neighbour_is_used_without_a_digest_that_fails(brelk_factory, answer, reason):
    def serve(conn):
        req = read_request(conn, lambda d: b"\r\n\r\n" in d)
        if b"/brelk-internal-periodic/store_digest" in req.split(b"\r\n")[0]:
            conn.sendall(answer)
        else:
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nfrom parent\n")
    parent = TcpServer(serve)
    try:
        child = brelk_factory(LOCAL_ACCESS + DEBUG + """
cache_peer 127.0.0.1 parent %d 0 no-query
never_direct allow all
""" % parent.port, name="child")
        child.start()
        first = "http://origin.example/first"
        assert fetch(child, first) == (200, b"from parent\n")
        assert wait_entry(child, first)[4:] == ("FIRST_UP_PARENT", "127.0.0.1")
        child.wait_for_log("temporary disabling (%s) digest from 127.0.0.1" % reason, timeout=20)
        # The neighbour is still used, without a digest.
        later = "http://origin.example/later"
        assert fetch(child, later) == (200, b"from parent\n")
        assert wait_entry(child, later)[4:] == ("FIRST_UP_PARENT", "127.0.0.1")
        assert "127.0.0.1 digest: unsupported #hash functions: 3 ? 4." in child.log_text() or reason != \
            "invalid digest cblock"
    finally:
        parent.stop()


def cpu_seconds(pid):
    """User and system CPU time that process pid has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


DIGEST_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: application/cache-digest\r\n"


@pytest.mark.parametrize("answer", [
    # a body that ends inside the 128-byte control block
    DIGEST_HEAD + b"Content-Length: 50\r\n\r\n" + digest_body()[:50],
    # no HTTP header at all: stored as it came, with no header end in it
    b"not a digest, not even HTTP",
], ids=["cblock", "no-header"])
def test_digest_that_ends_early_ends_the_fetch(brelk_factory, answer):
    def serve(conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        conn.sendall(answer)
    parent = TcpServer(serve)
    try:
        child = brelk_factory(LOCAL_ACCESS + DEBUG + """
cache_peer 127.0.0.1 parent %d 0 no-query
never_direct allow all
""" % parent.port, name="child")
        child.start()
        fetch(child, "http://origin.example/first")
        child.wait_for_log("peerDigestRequest: http://127.0.0.1", timeout=20)
        assert wait_until(lambda: parent.connections >= 2, 10)
        time.sleep(0.5)
        used = cpu_seconds(child.proc.pid)
        time.sleep(3)
        used = cpu_seconds(child.proc.pid) - used
        # an idle server; a fetch asking the store again and again spins
        assert used < 0.5, "%.2f s of CPU time in 3 s" % used
        page = cache_page(child, "digest_stats")
        assert "requested:  no" in page, page
        assert "last request result: premature end of digest?!" in page, page
        child.wait_for_log("temporary disabling (premature end of digest?!) digest from 127.0.0.1")
    finally:
        parent.stop()
