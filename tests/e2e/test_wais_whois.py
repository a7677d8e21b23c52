"""End-to-end tests of the WAIS relay and of whois: a small HTTP relay and a
small whois server run by the test on loopback, reached through brelk."""

import re
import socket
import struct
import time

import pytest

from conftest import TcpServer, access_log_lines, cache_page, exchange, read_request, wait_until

PROXY_ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
"""


class LineServer(TcpServer):
    """Reads each request until complete(data) says it is whole, records
    it, and runs answer(conn, data)."""

    def __init__(self, complete, answer):
        self.complete = complete
        self.answer = answer
        self.requests = []
        super().__init__(self._serve_request)

    def _serve_request(self, conn):
        data = read_request(conn, self.complete)
        self.requests.append(data)
        self.answer(conn, data)


def raw_get(proxy, url, headers=""):
    """Sends GET url with header lines; everything the proxy sends back."""
    return exchange(proxy.http_port, "GET %s HTTP/1.0\r\n%s\r\n" % (url, headers), timeout=30)


def status_of(reply):
    m = re.match(rb"HTTP/\d\.\d (\d{3})", reply)
    return int(m.group(1)) if m else None


RELAY_ANSWER = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Relay: yes\r\n\r\n"
                b"documents matching words\n")


@pytest.fixture
def relay():
    def answer(conn, data):
        conn.sendall(RELAY_ANSWER)
    r = LineServer(lambda d: b"\r\n\r\n" in d, answer)
    yield r
    r.stop()


def test_wais_goes_to_the_relay_with_the_whole_url_and_filtered_fields(brelk_factory, relay):
    proxy = brelk_factory(PROXY_ACCESS + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n" % relay.port)
    proxy.start()
    headers = ("X-Custom: kept\r\n"
               "Proxy-Authorization: Basic c2VjcmV0OnB3\r\n"
               "Connection: X-Drop\r\n"
               "X-Drop: hop\r\n"
               "Keep-Alive: 300\r\n"
               "TE: trailers\r\n"
               "Proxy-Connection: keep-alive\r\n")
    for n in (1, 2):
        reply = raw_get(proxy, "wais://wais.example/db?words", headers)
        assert status_of(reply) == 200, reply[:300]
        head, _, body = reply.partition(b"\r\n\r\n")
        assert body == b"documents matching words\n"
        assert b"\r\nX-Relay: yes" in head
        # the answer is stale at once: every request reaches the relay
        assert len(relay.requests) == n
    req = relay.requests[0].decode()
    lines = req.split("\r\n")
    assert lines[0] == "GET wais://wais.example/db?words HTTP/1.0", req
    assert "X-Custom: kept" in lines, req
    for name in ("Proxy-Authorization", "Connection", "X-Drop", "Keep-Alive", "TE",
                 "Proxy-Connection"):
        assert not any(l.lower().startswith(name.lower() + ":") for l in lines), (name, req)
    assert "c2VjcmV0" not in proxy.log_text()
    # the two answers were read from WAIS connections, none from HTTP ones
    io = cache_page(proxy, "io")
    assert int(re.search(r"WAIS I/O\nnumber of reads: (\d+)\n", io).group(1)) >= 2, io
    assert "HTTP I/O\nnumber of reads: 0\n" in io, io


def test_the_access_log_shows_the_status_and_type_of_the_relays_answer(brelk_factory, relay):
    proxy = brelk_factory(PROXY_ACCESS + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n" % relay.port)
    proxy.start()
    assert status_of(raw_get(proxy, "wais://wais.example/db?words")) == 200
    cols = access_log_lines(proxy, 1)[0].split()
    assert len(cols) == 10 and cols[3] == "TCP_MISS/200" and cols[9] == "text/plain", cols


def test_wais_without_a_relay_and_a_relay_that_resets(brelk_factory):
    proxy = brelk_factory(PROXY_ACCESS)
    proxy.start()
    reply = raw_get(proxy, "wais://wais.example/db")
    assert status_of(reply) == 503 and b"X-Brelk-Error: ERR_NO_RELAY" in reply, reply[:300]

    def reset_midway(conn, data):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"part" * 1000)
        time.sleep(0.3)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    resetting = LineServer(lambda d: b"\r\n\r\n" in d, reset_midway)
    try:
        proxy = brelk_factory(PROXY_ACCESS + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n"
                              % resetting.port)
        proxy.start()
        reply = raw_get(proxy, "wais://wais.example/part")
        assert status_of(reply) == 200, reply[:300]
        assert b"part" * 100 in reply and b"ERR_" not in reply, reply[:300]
        # the partial answer was not kept: the next request asks again
        raw_get(proxy, "wais://wais.example/part")
        assert len(resetting.requests) == 2
    finally:
        resetting.stop()


# (method, the relay's answer, the body the client must get): bytes past the
# end the answer announces must not reach a client that keeps its connection
OVERLONG_ANSWERS = [
    ("GET", b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n" + b"x" * 100,
     b"xxxxx"),
    ("GET", b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc" + b"HTTP/1.0 200 OK\r\n\r\nsmuggled", b"abc"),
    ("GET", b"HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n0123456789", b""),
    ("HEAD", b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", b""),
]


@pytest.mark.parametrize("method,answer,body", OVERLONG_ANSWERS)
def test_a_relay_answer_longer_than_it_says_is_cut_at_its_end(brelk_factory, method, answer, body):
    def reply(conn, data):
        conn.sendall(answer if b"/next " not in data.split(b"\r\n")[0] else
                     b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nnext")
    relay = LineServer(lambda d: b"\r\n\r\n" in d, reply)
    try:
        proxy = brelk_factory(PROXY_ACCESS + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n" % relay.port)
        proxy.start()
        with socket.create_connection(("127.0.0.1", proxy.http_port), timeout=10) as s:
            s.sendall(b"%s wais://wais.example/db HTTP/1.1\r\nHost: wais.example\r\n\r\n"
                      b"GET wais://wais.example/next HTTP/1.1\r\nHost: wais.example\r\n\r\n"
                      % method.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if data.endswith(b"next"):
                    break
        head, _, rest = data.partition(b"\r\n\r\n")
        assert re.search(rb"\r\nContent-Length: \d+", head), head
        assert rest[:len(body)] == body, data
        # whatever follows is the next request's own answer, or nothing when
        # the connection was closed
        after = rest[len(body):]
        assert after == b"" or (after.startswith(b"HTTP/1.0 200 OK\r\n")
                                and after.partition(b"\r\n\r\n")[2] == b"next"), data
    finally:
        relay.stop()


WHOIS_ANSWER = b"Domain: example\nRegistrar: Test Registry\n% end of answer\n"


def test_whois_query_line_and_plain_answer(brelk_factory):
    server = LineServer(lambda d: b"\n" in d, lambda conn, d: conn.sendall(WHOIS_ANSWER))
    try:
        proxy = brelk_factory(PROXY_ACCESS)
        proxy.start()
        reply = raw_get(proxy, "whois://127.0.0.1:%d/example" % server.port)
        assert reply == WHOIS_ANSWER, reply
        assert server.requests == [b"example\r\n"]
        # an empty path sends an empty line
        raw_get(proxy, "whois://127.0.0.1:%d/" % server.port)
        assert server.requests[1] == b"\r\n"
        assert wait_until(lambda: "whois://127.0.0.1:%d/example" % server.port
                          in proxy.log_text(proxy.access_log), 5)
    finally:
        server.stop()


def test_whois_server_that_never_answers_times_out_once(brelk_factory):
    held = []
    server = LineServer(lambda d: b"\n" in d, lambda conn, d: (held.append(conn), time.sleep(8)))
    try:
        proxy = brelk_factory(PROXY_ACCESS + "read_timeout 2 seconds\n")
        proxy.start()
        start = time.monotonic()
        reply = raw_get(proxy, "whois://127.0.0.1:%d/silent" % server.port)
        took = time.monotonic() - start
        assert status_of(reply) == 504 and b"ERR_READ_TIMEOUT" in reply, reply[:300]
        assert 1 <= took < 6, took
        assert len(server.requests) == 1, "the silent server was asked again"
        proxy.wait_for_log("whoisTimeout: whois://127.0.0.1:%d/silent" % server.port)
    finally:
        server.stop()


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def test_large_whois_answer_is_relayed_without_holding_it(brelk_factory):
    size = 200 * 1024 * 1024
    chunk = bytes(range(256)) * 256

    def answer(conn, data):
        if not data.startswith(b"large"):
            conn.sendall(WHOIS_ANSWER)
            return
        for _ in range(size // len(chunk)):
            conn.sendall(chunk)
    server = LineServer(lambda d: b"\n" in d, answer)
    try:
        proxy = brelk_factory(PROXY_ACCESS)
        # Freed memory stays resident while the address sanitizer keeps it
        # in quarantine; a small one shows what the server itself holds.
        proxy.env["ASAN_OPTIONS"] += ":quarantine_size_mb=1"
        proxy.start()
        pid = proxy.proc.pid
        raw_get(proxy, "whois://127.0.0.1:%d/warm" % server.port)
        before = rss_mib(pid)
        s = socket.create_connection(("127.0.0.1", proxy.http_port), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(b"GET whois://127.0.0.1:%d/large HTTP/1.0\r\n\r\n" % server.port)
        got = bytearray()
        while len(got) < 1024 * 1024:
            got += s.recv(65536)
        # a reader that pauses: the server is not read on into memory
        time.sleep(2)
        peak = rss_mib(pid)
        total = len(got)
        tail = b""
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            total += len(data)
            tail = (tail + data)[-len(chunk):]
            if total % (8 << 20) < len(data):
                peak = max(peak, rss_mib(pid))
        s.close()
        after = rss_mib(pid)
        assert total == size and tail == chunk, total
        assert peak - before < 32, "RSS %d MiB before, %d MiB while relaying" % (before, peak)
        assert after - before < 32, "RSS %d MiB before, %d MiB after" % (before, after)
    finally:
        server.stop()


def test_client_leaving_a_whois_answer_midway(brelk_factory):
    def answer(conn, data):
        for _ in range(1000):
            conn.sendall(b"w" * 65536)
    server = LineServer(lambda d: b"\n" in d, answer)
    try:
        proxy = brelk_factory(PROXY_ACCESS)
        proxy.start()
        for n in range(3):
            s = socket.create_connection(("127.0.0.1", proxy.http_port), timeout=30)
            s.sendall(b"GET whois://127.0.0.1:%d/left%d HTTP/1.0\r\n\r\n" % (server.port, n))
            got = 0
            while got < 1024 * 1024:
                got += len(s.recv(65536))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        reply = raw_get(proxy, "whois://127.0.0.1:%d/after" % server.port)
        assert len(reply) == 1000 * 65536, len(reply)
        assert proxy.proc.poll() is None
    finally:
        server.stop()


# A relay's answer in a transfer coding: brelk asks in HTTP/1.0 and does not
# decode the relay's framing, which must then reach neither the client nor
# the cache as body bytes.
CODED_ANSWERS = [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
]


@pytest.mark.parametrize("answer", CODED_ANSWERS)
def test_a_relay_answer_in_a_transfer_coding_is_refused(brelk_factory, answer):
    relay = LineServer(lambda d: b"\r\n\r\n" in d, lambda conn, data: conn.sendall(answer))
    try:
        proxy = brelk_factory(PROXY_ACCESS + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n" % relay.port)
        proxy.start()
        for _ in range(2):
            reply = raw_get(proxy, "wais://wais.example/coded")
            head, _, body = reply.partition(b"\r\n\r\n")
            assert status_of(reply) == 502, reply
            assert b"Transfer-Encoding" not in head
            assert b"5\r\nhello" not in body
        assert len(relay.requests) == 2, "a refused answer is not cached"
    finally:
        relay.stop()
