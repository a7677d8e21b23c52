"""End-to-end tests of forwarding: misses fetched from a real origin server
(Debian's nginx on loopback, started here with its own prefix), persistent
server connections, connect failures, read deferral for slow clients, and
cache_object requests through the proxy."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import (NginxOrigin, TcpServer, cache_page, entries_for, exchange, free_port,
                      http_request, read_request, sha256_file, split_reply, wait_until)


PROXY_ACCESS = """
acl all src 0.0.0.0/0.0.0.0
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
"""

LARGE = 100 * 1024 * 1024


PROBE = ("'$connection $connection_requests \"$request\" '\n"
         "    'host=\"$http_host\" via=\"$http_via\" xff=\"$http_x_forwarded_for\" '\n"
         "    'conn=\"$http_connection\" pauth=\"$http_proxy_authorization\"'")


def Origin(workdir):
    """nginx whose access log records what each request carried."""
    return NginxOrigin(workdir, log_format=PROBE)


@pytest.fixture
def origin(workdir):
    o = Origin(workdir)
    yield o
    o.stop()


@pytest.fixture
def proxy(brelk_factory):
    b = brelk_factory(PROXY_ACCESS)
    b.start()
    return b


def curl(proxy, url, *extra, out=None):
    argv = ["curl", "-s", "-S", "--max-time", "60", "-x", "127.0.0.1:%d" % proxy.http_port,
            "-D", "-", "-o", out or os.devnull, *extra, url]
    r = subprocess.run(argv, capture_output=True, timeout=90)
    return r


def status_of(headers):
    m = re.match(rb"HTTP/\d\.\d (\d{3})", headers)
    return int(m.group(1)) if m else None


def test_small_and_large_objects_arrive_exactly(proxy, origin, workdir):
    small = os.urandom(3000)
    origin.put("small.bin", small)
    large_sum = origin.put_large("large.bin", LARGE)
    out = os.path.join(workdir, "out")

    r = curl(proxy, "http://127.0.0.1:%d/small.bin" % origin.port,
             "-H", "Proxy-Authorization: Basic c2VjcmV0", out=out)
    assert status_of(r.stdout) == 200, r
    with open(out, "rb") as f:
        assert f.read() == small

    r = curl(proxy, "http://127.0.0.1:%d/large.bin" % origin.port, out=out)
    assert status_of(r.stdout) == 200, r
    assert os.path.getsize(out) == LARGE
    assert sha256_file(out) == large_sum

    lines = origin.wait_log(2)
    first = lines[0]
    assert '"GET /small.bin HTTP/1.0"' in first, first
    assert 'host="127.0.0.1:%d"' % origin.port in first, first
    assert re.search(r'via="1\.1 localhost:%d \(Brelk/[^)]*\)"' % proxy.http_port, first), first
    assert 'xff="127.0.0.1"' in first, first
    assert 'conn="keep-alive"' in first, first
    assert 'pauth="-"' in first, first  # proxy credentials never reach the origin


def test_sequential_misses_share_one_server_connection(proxy, origin):
    origin.put("a.txt", b"first object\n")
    origin.put("b.txt", b"second object\n")
    for name in ("a.txt", "b.txt"):
        r = curl(proxy, "http://127.0.0.1:%d/%s" % (origin.port, name))
        assert status_of(r.stdout) == 200, r
    lines = origin.wait_log(2)
    conns = [line.split()[0] for line in lines[:2]]
    reqs = [line.split()[1] for line in lines[:2]]
    assert conns[0] == conns[1], lines
    assert reqs == ["1", "2"], lines


def test_origin_down_gives_connect_failure_page(proxy):
    dead = free_port()
    r = curl(proxy, "http://127.0.0.1:%d/nothing" % dead)
    assert status_of(r.stdout) == 503, r
    assert b"X-Brelk-Error: ERR_CONNECT_FAIL" in r.stdout, r.stdout


def test_miss_access_denial_contacts_no_server(brelk_factory, origin):
    b = brelk_factory(PROXY_ACCESS + "miss_access deny all\n")
    b.start()
    origin.put("denied.txt", b"never fetched\n")
    r = curl(b, "http://127.0.0.1:%d/denied.txt" % origin.port)
    assert status_of(r.stdout) == 403, r
    assert b"X-Brelk-Error: ERR_FORWARDING_DENIED" in r.stdout, r.stdout
    time.sleep(0.2)
    assert origin.log_lines() == []


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_slow_client_does_not_make_the_proxy_buffer_the_object(proxy, origin):
    origin.put_large("huge.bin", LARGE)
    pid = proxy.proc.pid
    # one small fetch first, so every pool and buffer of the path exists
    origin.put("warm.txt", b"warm\n")
    curl(proxy, "http://127.0.0.1:%d/warm.txt" % origin.port)
    before = rss_kb(pid)
    s = socket.create_connection(("127.0.0.1", proxy.http_port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(("GET http://127.0.0.1:%d/huge.bin HTTP/1.0\r\n\r\n" % origin.port).encode())
    got = 0
    peak = before
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        chunk = s.recv(16384)
        if not chunk:
            break
        got += len(chunk)
        peak = max(peak, rss_kb(pid))
        time.sleep(0.01)
    peak = max(peak, rss_kb(pid))
    s.close()
    assert got > 0
    assert got < LARGE // 4, "the slow reader was not slow: %d bytes" % got
    # the whole object would be 100 MB; a paused server read keeps the
    # proxy within a few buffers of what the client took
    assert peak - before < 30 * 1024, "RSS grew by %d KB while the client read %d bytes" % (
        peak - before, got)


@pytest.mark.parametrize("length", [
    "100",
    # lengths whose end, past the reply header, lies beyond any offset
    "9223372036854775806",
    "9223372036854775807",
])
def test_reply_cut_short_reaches_the_client_and_is_not_kept(proxy, length):
    def serve(conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %s\r\n\r\nabcd" % length.encode())
    server = TcpServer(serve)
    try:
        url = "http://127.0.0.1:%d/short" % server.port
        for n in (1, 2):
            raw = exchange(proxy.http_port, "GET %s HTTP/1.0\r\n\r\n" % url)
            status, headers, body = split_reply(raw)
            assert (status, headers["content-length"], body) == (200, length, b"abcd"), raw
            # nothing was kept: the second request goes to the server again
            assert server.connections == n
    finally:
        server.stop()


def test_range_of_a_reply_whose_end_lies_beyond_any_offset(proxy):
    def serve(conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: 9223372036854775806\r\n\r\nabcd")
    server = TcpServer(serve)
    try:
        url = "http://127.0.0.1:%d/far" % server.port
        for ranges in ("bytes=-5", "bytes=0-1,9223372036854775000-"):
            raw = exchange(proxy.http_port, "GET %s HTTP/1.0\r\nRange: %s\r\n\r\n" % (url, ranges))
            # no part of such an object can be placed: the whole reply goes
            status, headers, body = split_reply(raw)
            assert (status, body) == (200, b"abcd"), raw
    finally:
        server.stop()


class CountingOrigin:
    """A scripted origin that reads each request whole (its body by
    Content-Length) and records (method, path, body); then, by the path:
    /close closes without a reply, /malformed answers with two different
    lengths and closes, anything else gets a kept-alive 200."""

    def __init__(self):
        self.received = []
        self.server = TcpServer(self._serve)
        self.port = self.server.port

    def _serve(self, conn):
        data = b""
        while True:
            data = read_request(conn, lambda d: b"\r\n\r\n" in d) if not data else data
            if b"\r\n\r\n" not in data:
                return
            head, _, rest = data.partition(b"\r\n\r\n")
            m = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
            length = int(m.group(1)) if m else 0
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            body, data = rest[:length], rest[length:]
            method, path = head.split(b" ")[:2]
            self.received.append((method.decode(), path.decode(), body))
            if path.startswith(b"/close"):
                return
            if path.startswith(b"/malformed"):
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello")
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")

    def count(self, method, path):
        return sum(1 for m, p, _ in self.received if (m, p) == (method, path))


def test_a_request_with_a_body_reaches_the_origin_once(proxy):
    """Once an upload's bytes reached the origin it is never sent again,
    whatever then fails: the client gets the error page. A GET that fails
    alike is still retried."""
    origin = CountingOrigin()
    try:
        failed = []
        # a small body is still held whole after it was sent, a large one no longer
        for method, size in (("POST", 100), ("PUT", 100), ("POST", 20000)):
            body = os.urandom(size)
            for path, error in (("/close", (503, "ERR_ZERO_SIZE_OBJECT")),
                                ("/malformed", (502, "ERR_READ_ERROR"))):
                url = "http://127.0.0.1:%d%s%d" % (origin.port, path, size)
                raw = exchange(proxy.http_port, b"%s %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s"
                               % (method.encode(), url.encode(), len(body), body), timeout=30)
                status, headers, _ = split_reply(raw)
                page = (status, headers.get("x-brelk-error", "").split(" ")[0])
                bodies = [b for m, p, b in origin.received if (m, p) == (method, "%s%d" % (path, size))]
                got = (page, len(bodies), all(b == body for b in bodies))
                if got != (error, 1, True):
                    failed.append((method, path, size, got))
        assert not failed, failed
        raw = exchange(proxy.http_port, "GET http://127.0.0.1:%d/close HTTP/1.0\r\n\r\n" % origin.port)
        assert split_reply(raw)[0] == 503
        assert origin.count("GET", "/close") > 1
    finally:
        origin.server.stop()


def idle_server_connections(b):
    """How many idle server connections cache b keeps, as its descriptor
    page shows them."""
    return cache_page(b, "filedescriptors").count(" idle connection")


def test_a_request_with_a_body_never_takes_an_idle_server_connection(proxy):
    """The server may close an idle connection at any moment, and a request
    with a body is not sent again once written: it goes on a new
    connection; a GET takes the idle one. The new connection is closed
    after its reply though the server would keep it: kept, each such
    request would leave one idle connection more, until its time-out."""
    origin = CountingOrigin()
    try:
        base = "http://127.0.0.1:%d" % origin.port
        for method, conns in (("GET", 1), ("POST", 2), ("POST", 3), ("POST", 4), ("GET", 4)):
            body = b"up" if method == "POST" else None
            status, _, got = http_request(proxy.http_port, method, base + "/kept", body=body)
            assert (status, got) == (200, b"ok"), method
            assert wait_until(lambda: origin.server.connections == conns, 10), \
                (method, origin.server.connections)
            assert wait_until(lambda: idle_server_connections(proxy) == 1, 10), \
                (method, idle_server_connections(proxy))
        assert origin.count("POST", "/kept") == 3
    finally:
        origin.server.stop()


def swapped_out(b, url):
    """The store log of cache b shows url written to disk."""
    return any(" SWAPOUT " in line and line.endswith(" " + url)
               for line in b.log_text(b.store_log).splitlines())


def test_the_next_servers_reply_after_a_failing_one_is_kept(brelk_factory):
    """The origin, asked first, fails with a status another server may
    answer better: its reply is discarded, the parent is asked, and the
    parent's reply is kept as if it had been the only one."""
    asked = {}

    def serve(conn, who):
        head = read_request(conn, lambda d: b"\r\n\r\n" in d)
        path = "/" + head.split(b" ")[1].decode().split("/", 3)[-1]
        asked[who, path] = asked.get((who, path), 0) + 1
        if who == "origin":
            status = int(path.strip("/"))
            conn.sendall(b"HTTP/1.0 %d Failing\r\nContent-Length: 4\r\n\r\nfail" % status)
        else:
            conn.sendall(b"HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n"
                         b"Last-Modified: Mon, 16 Nov 2026 10:00:00 GMT\r\nContent-Length: 4\r\n\r\ngood")
    origin = TcpServer(lambda c: serve(c, "origin"))
    parent = TcpServer(lambda c: serve(c, "parent"))
    try:
        b = brelk_factory(PROXY_ACCESS + "cache_peer 127.0.0.1 parent %d 0 no-query no-digest\n"
                          % parent.port)
        b.start()
        failed = []
        for status in (403, 500, 501, 502, 503, 504):
            url = "http://127.0.0.1:%d/%d" % (origin.port, status)
            got = []
            for _ in range(2):
                s, _, body = split_reply(exchange(b.http_port, "GET %s HTTP/1.0\r\n\r\n" % url))
                got.append((s, body))
            path = "/%d" % status
            got.append((asked.get(("origin", path)), asked.get(("parent", path))))
            # a plain hit, of a copy that goes to disk like any other
            assert wait_until(lambda: len(entries_for(b, url)) == 2, 10)
            got.append([e[0] for e in entries_for(b, url)])
            got.append(wait_until(lambda: swapped_out(b, url), 10))
            if got != [(200, b"good"), (200, b"good"), (1, 1), ["TCP_MISS", "TCP_MEM_HIT"], True]:
                failed.append((status, got))
        assert not failed, failed
    finally:
        origin.stop()
        parent.stop()


def manager_config(extra=""):
    return PROXY_ACCESS + "quelmar_passwd stop-it shutdown\n" + extra


def test_cache_manager_menu_passwords_and_shutdown(brelk_factory):
    b = brelk_factory(manager_config("shutdown_lifetime 1 seconds\n"))
    b.start()
    menu = exchange(b.http_port, "GET cache_object://localhost/menu HTTP/1.0\r\n\r\n")
    assert status_of(menu) == 200, menu
    for line in (b" menu                  \tThis Cachemanager Menu\tpublic\n",
                 b" shutdown              \tShut Down the Brelk Process\tprotected\n",
                 b" config                \tCurrent Brelk Configuration\thidden\n",
                 b" pconn                 \tPersistent Connection Utilization Histograms\tpublic\n",
                 b" forward               \tRequest Forwarding Statistics\tpublic\n"):
        assert line in menu, menu

    pconn = exchange(b.http_port, "GET cache_object://localhost/pconn HTTP/1.0\r\n\r\n")
    assert b"Client-side persistent connection counts:" in pconn, pconn

    # protected with no password line: hidden
    hidden = exchange(b.http_port, "GET cache_object://localhost/config HTTP/1.0\r\n\r\n")
    assert status_of(hidden) == 404, hidden

    for ask in ("shutdown", "shutdown@wrong"):
        denied = exchange(b.http_port, "GET cache_object://localhost/%s HTTP/1.0\r\n\r\n" % ask)
        assert status_of(denied) == 401, denied
        assert b'WWW-Authenticate: Basic realm="shutdown"' in denied, denied
    assert b.proc.poll() is None

    done = exchange(b.http_port, "GET cache_object://localhost/shutdown@stop-it HTTP/1.0\r\n\r\n")
    assert status_of(done) == 200, done
    assert b.wait_exit(timeout=15) == 0
    log = b.log_text()
    assert "Shutdown by command." in log
    assert "stop-it" not in log
    with open(b.access_log) as f:
        access = f.read()
    assert "stop-it" not in access, access
    assert "cache_object://localhost/shutdown@XXXXXXXXXX" in access, access
