"""How replies end, through a running server and origins of the test's own:
replies without a body (to HEAD, and 204 and 304) end at their header and
keep the client's connection open as announced; a 204 whose origin keeps
its connection is kept in the cache; a NUL byte in a reply header and
interim replies without end are malformed replies (502 at once); a
chunked reply reaches the HTTP/1.0 client and the cache decoded, and one
in another transfer coding is refused; a reply's Connection list never takes
away the length that ends it."""

import http.client
import os
import socket
import threading
import time

import pytest

from conftest import TcpServer, raw_exchange, read_more, read_until_close, split_reply, wait_until

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"
DATE = b"Date: Thu, 17 Dec 2026 04:00:00 GMT\r\n"
LAST_MODIFIED = b"Last-Modified: Mon, 16 Nov 2026 10:00:00 GMT\r\n"


class ScriptedOrigin:
    """Answers each request for a path with the reply its script gives:
    script[path] = (bytes or a list of pieces sent with short pauses, what
    then: "close", "keep" (read the next request) or "hold" (keep the
    connection open, reading nothing more, until the other side closes)).
    A callable script entry gets the method and returns that pair. Counts
    the requests per path in seen."""

    def __init__(self, script):
        self.script = script
        self.seen = {}
        self.lock = threading.Lock()
        self.server = TcpServer(self._serve)
        self.port = self.server.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _serve(self, conn):
        conn.settimeout(30)
        buf = b""
        while True:
            buf = read_more(conn, buf, lambda b: b"\r\n\r\n" in b)
            if buf is None:
                return
            head, _, buf = buf.partition(b"\r\n\r\n")
            method, path = head.split(b" ")[:2]
            path = path.decode()
            if "://" in path:
                path = "/" + path.split("://", 1)[1].partition("/")[2]
            with self.lock:
                self.seen[path] = self.seen.get(path, 0) + 1
            entry = self.script[path]
            data, then = entry(method.decode()) if callable(entry) else entry
            pieces = data if isinstance(data, list) else [data]
            for n, piece in enumerate(pieces):
                if n:
                    time.sleep(0.05)
                conn.sendall(piece)
            if then == "close":
                return
            if then == "hold":
                while conn.recv(65536):
                    pass
                return

    def stop(self):
        self.server.stop()


@pytest.fixture
def scripted():
    made = []

    def make(script):
        o = ScriptedOrigin(script)
        made.append(o)
        return o
    yield make
    for o in made:
        o.stop()


def proxy(brelk_factory, extra=""):
    b = brelk_factory(ALLOW_ALL + "\n" + extra)
    b.start()
    return b


def cpu_seconds(pid):
    """User and system CPU time of process pid so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- replies without a body keep the connection ----

def test_head_get_and_304_on_one_kept_alive_connection_miss_and_hit(brelk_factory, scripted):
    """Python's http.client keeps the connection that the reply announces
    as kept alive: every request of the row must be answered on it."""
    body = b"x" * 1000

    def obj(method):
        head = b"HTTP/1.0 200 OK\r\n" + DATE + LAST_MODIFIED + \
            b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
        return head + (b"" if method == "HEAD" else body), "close"
    origin = scripted({"/obj": obj})
    b = proxy(brelk_factory)
    url = origin.url("/obj")
    conn = http.client.HTTPConnection("127.0.0.1", b.http_port, timeout=10)
    row = [("HEAD", {}, 200, b"", "MISS"),
           ("GET", {}, 200, body, "MISS"),
           ("GET", {}, 200, body, "HIT"),
           ("HEAD", {}, 200, b"", None),
           ("GET", {"If-Modified-Since": "Thu, 17 Dec 2026 04:00:00 GMT"}, 304, b"", "HIT"),
           ("GET", {}, 200, body, "HIT")]
    sock = None
    for method, fields, status, want, x_cache in row:
        conn.request(method, url, headers=fields)
        resp = conn.getresponse()
        got = resp.read()
        what = "%s %s" % (method, fields)
        assert (resp.status, got) == (status, want), what
        assert resp.getheader("Proxy-Connection") == "keep-alive", (what, resp.getheaders())
        assert not resp.will_close, what
        if x_cache:
            assert resp.getheader("X-Cache").startswith(x_cache), (what, resp.getheader("X-Cache"))
        if sock is None:
            sock = conn.sock
        assert conn.sock is sock, "%s: answered on another connection" % what
    conn.close()


@pytest.mark.parametrize("status", [204, 304])
@pytest.mark.parametrize("then", ["close", "hold"])
def test_204_and_304_without_a_length_keep_the_connection(brelk_factory, scripted, status, then):
    """A 204 or 304 without Content-Length is complete at its header,
    whether the origin then closes or keeps its connection."""
    reason = {204: b"No Content", 304: b"Not Modified"}[status]
    origin = scripted({
        # HTTP/1.0 without keep-alive: the origin's connection is not reused
        "/empty": (b"HTTP/1.0 %d %s\r\n" % (status, reason) + DATE + b"\r\n", then),
        "/next": (b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nnext", "close"),
    })
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    conn = http.client.HTTPConnection("127.0.0.1", b.http_port, timeout=10)
    start = time.monotonic()
    conn.request("GET", origin.url("/empty"))
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (status, b"")
    assert resp.getheader("Proxy-Connection") == "keep-alive"
    sock = conn.sock
    conn.request("GET", origin.url("/next"))
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (200, b"next")
    assert conn.sock is sock
    assert time.monotonic() - start < 5
    conn.close()


def test_a_204_whose_origin_keeps_its_connection_is_kept(brelk_factory, scripted):
    """The client takes the 204's header and leaves while the origin's
    connection is still open: the reply is complete, so it is not aborted
    but negatively cached, and the next request is a hit."""
    origin = scripted({"/nothing": (b"HTTP/1.0 204 No Content\r\n" + DATE + b"\r\n", "hold")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    request = ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/nothing")).encode()
    for n, x_cache in enumerate(["MISS", "HIT"]):
        start = time.monotonic()
        raw = raw_exchange(b.http_port, request, timeout=10)
        status, headers, body = split_reply(raw)
        assert (status, body) == (204, b""), raw
        assert headers["x-cache"].startswith(x_cache), (n, raw)
        assert time.monotonic() - start < 5, n
    assert origin.seen["/nothing"] == 1
    assert "bad content length" not in b.log_text()


# ---- malformed replies fail at once ----

@pytest.mark.parametrize("reply, then", [
    (b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2\r\n\r\nok", "hold"),
    (b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2\r\n\r\nok", "close"),
    (b"HTTP/1.1 200 O\x00K\r\nContent-Length: 2\r\n\r\nok", "hold"),
    # the header never ends
    (b"HTTP/1.1 200 OK\r\nX-A: \x00", "hold"),
    ([b"HTTP/1.1 200 OK\r\nX-A: 1\r\n", b"X-B: \x00\r\n\r\n"], "hold"),
], ids=["in-a-value", "in-a-value-then-close", "in-the-status-line", "header-never-ends",
        "in-a-later-read"])
def test_a_nul_byte_in_a_reply_header_gets_502_at_once(brelk_factory, scripted, reply, then):
    origin = scripted({"/nul": (reply, then)})
    b = proxy(brelk_factory, "read_timeout 20 seconds")
    start = time.monotonic()
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/nul")).encode(),
                       timeout=30)
    assert split_reply(raw)[0] == 502, raw[:300]
    assert time.monotonic() - start < 5


def test_a_nul_byte_in_a_reply_body_is_data(brelk_factory, scripted):
    origin = scripted({"/body": (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\x00b", "close")})
    b = proxy(brelk_factory)
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/body")).encode())
    assert split_reply(raw)[0::2] == (200, b"a\x00b"), raw


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
FINAL = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"


@pytest.mark.parametrize("interim, status", [
    (CONTINUE * 32, 200),
    (CONTINUE * 33, 502),
    (b"HTTP/1.1 103 Early\r\nLink: " + b"l" * 4000 + b"\r\n\r\n", 200),
    ((b"HTTP/1.1 103 Early\r\nLink: " + b"l" * 4000 + b"\r\n\r\n") * 3, 502),
], ids=["32-replies", "33-replies", "4000-bytes", "12000-bytes"])
def test_interim_replies_are_bounded(brelk_factory, scripted, interim, status):
    origin = scripted({"/interim": (interim + FINAL, "close")})
    b = proxy(brelk_factory)
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/interim")).encode())
    got, _, body = split_reply(raw)
    assert got == status, raw[:300]
    if status == 200:
        assert body == b"final"


def test_interim_replies_without_end_get_502_quickly_and_cost_little(brelk_factory):
    """An origin that sends "100 Continue" for ever."""
    def flood(conn):
        conn.settimeout(20)
        if not conn.recv(65536):
            return
        block = CONTINUE * 1000
        try:
            while True:
                conn.sendall(block)
        except OSError:
            return

    origin = TcpServer(flood)
    try:
        b = proxy(brelk_factory, "read_timeout 20 seconds")
        pid = b.server_pid()
        cpu_before = cpu_seconds(pid)
        start = time.monotonic()
        raw = raw_exchange(b.http_port, b"GET http://127.0.0.1:%d/flood HTTP/1.0\r\n\r\n" %
                           origin.port, timeout=30)
        took = time.monotonic() - start
        assert split_reply(raw)[0] == 502, raw[:300]
        assert took < 5, took
        time.sleep(0.5)
        assert cpu_seconds(pid) - cpu_before < 2.0
    finally:
        origin.stop()


# ---- Transfer-Encoding ----

def chunked(*parts, ext=b"", trailer=b""):
    return b"".join(b"%x%s\r\n%s\r\n" % (len(p), ext, p) for p in parts) + b"0\r\n" + trailer + b"\r\n"


FRESH = DATE + LAST_MODIFIED + b"Cache-Control: max-age=3600\r\n"


@pytest.mark.parametrize("head, body, then, connections", [
    # the length beside Transfer-Encoding does not count
    (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     chunked(b"hello", b" world"), "hold", None),
    (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: Chunked\r\nTrailer: X-T\r\n\r\n",
     [b"5;a=b\r\nhel", b"lo\r\n6;a=\"c d\"\r\n wor", b"ld\r\n0\r\nX-T: 1\r\n\r\n"], "hold", None),
    (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n", chunked(b"hello world"),
     "close", None),
    # the connection is used again after the last chunk
    (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n",
     chunked(b"hello", b" ", b"world"), "keep", 1),
    # but not after framing no server should send
    (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\n",
     chunked(b"hello", b" ", b"world"), "keep", 2),
    (b"HTTP/1.0 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
     chunked(b"hello", b" ", b"world"), "keep", 2),
], ids=["length-beside", "extensions-trailers-pieces", "then-close", "kept-alive",
        "kept-alive-length-beside", "kept-alive-http10"])
def test_a_chunked_reply_is_decoded_for_the_client_and_the_cache(brelk_factory, scripted, head,
                                                                 body, then, connections):
    pieces = [head] + (body if isinstance(body, list) else [body])
    origin = scripted({"/chunked": (pieces, then),
                       "/after": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter", then)})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    request = ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/chunked")).encode()
    for x_cache in ["MISS", "HIT"]:
        start = time.monotonic()
        raw = raw_exchange(b.http_port, request, timeout=10)
        assert time.monotonic() - start < 5, "the transfer ended only at a time-out: %r" % raw
        status, headers, got = split_reply(raw)
        assert (status, got) == (200, b"hello world"), raw
        assert "transfer-encoding" not in headers and "content-length" not in headers, raw
        assert headers["x-cache"].startswith(x_cache), raw
    assert origin.seen["/chunked"] == 1
    if connections:
        raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/after")).encode())
        assert split_reply(raw)[2] == b"after"
        assert origin.server.connections == connections


@pytest.mark.parametrize("body", [
    b"5\r\nhello\r\nzz\r\n",                      # a size that is not hex
    b"5\r\nhelloXX\r\n0\r\n\r\n",                  # no CR LF after the data
    b"fffffffffffffffffff\r\nhello\r\n0\r\n\r\n",  # a size beyond any length
    b"5\r\nhello\r\n",                             # the server closes before the last chunk
], ids=["not-hex", "no-crlf", "overflow", "no-last-chunk"])
def test_a_broken_chunked_reply_is_never_kept(brelk_factory, scripted, body):
    head = b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n"
    origin = scripted({"/broken": ([head, body], "close")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    request = ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/broken")).encode()
    for n in range(2):
        start = time.monotonic()
        raw = raw_exchange(b.http_port, request, timeout=10)
        assert time.monotonic() - start < 5
        head_out = raw.partition(b"\r\n\r\n")[0].lower()
        assert b"transfer-encoding" not in head_out
        assert b"\r\n5\r\n" not in raw and not raw.endswith(b"0\r\n\r\n"), raw
    assert wait_until(lambda: origin.seen["/broken"] == 2, 5), origin.seen


@pytest.mark.parametrize("coding", [b"gzip", b"gzip, chunked", b"chunked, gzip", b"chunked, chunked",
                                    b"identity", b""])
def test_a_reply_in_another_transfer_coding_is_refused(brelk_factory, scripted, coding):
    origin = scripted({"/coded": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: " + coding +
                                  b"\r\nContent-Length: 5\r\n\r\n" + chunked(b"hello"), "close")})
    b = proxy(brelk_factory)
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/coded")).encode())
    assert split_reply(raw)[0] == 502, raw[:300]
    assert b"hello" not in raw


def test_a_head_reply_with_transfer_encoding_loses_it(brelk_factory, scripted):
    origin = scripted({"/h": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n",
                              "hold")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    conn = http.client.HTTPConnection("127.0.0.1", b.http_port, timeout=10)
    conn.request("HEAD", origin.url("/h"))
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (200, b"")
    assert resp.getheader("Transfer-Encoding") is None
    assert resp.getheader("Proxy-Connection") == "keep-alive"
    conn.close()


# ---- Connection does not name the framing away ----

def read_reply_on(sock, what):
    """One reply read from a kept connection as a client reads it: by its
    Content-Length, or to the close when it announces one; (status,
    headers, body, whether the connection stays)."""
    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = sock.recv(65536)
        assert chunk, "%s: the connection closed before a reply: %r" % (what, raw)
        raw += chunk
    status, headers, body = split_reply(raw)
    kept = headers.get("proxy-connection", "").lower() != "close"
    if "content-length" in headers:
        want = int(headers["content-length"])
        while len(body) < want:
            chunk = sock.recv(65536)
            assert chunk, "%s: the connection closed inside the body: %r" % (what, raw + body)
            body += chunk
        assert len(body) == want, "%s: bytes after the body: %r" % (what, body)
    else:
        # without a length only the close ends the reply, and it must say so
        assert not kept, "%s: neither a length nor a close:\n%r" % (what, raw)
        body += read_until_close(sock)
    return status, headers, body, kept


@pytest.mark.parametrize("connection, coded", [
    (b"Content-Length", False),
    (b"content-length", False),
    (b"keep-alive, Content-Length", False),
    (b"TE,, CONTENT-LENGTH , Transfer-Encoding", False),
    (b"Transfer-Encoding", True),
    (b"Transfer-Encoding, Content-Length", True),
], ids=["named", "lower-case", "among-others", "with-both", "te-chunked", "both-chunked"])
def test_a_reply_whose_connection_names_its_framing_still_ends_by_it(brelk_factory, scripted,
                                                                     connection, coded):
    """The client reads a reply whose Connection field names Content-Length
    (or Transfer-Encoding), then asks another origin for a private reply on
    the same connection: the second reply must not be read as the rest of
    the first one's body, on the miss or on the hit."""
    body = b"0123456789"
    framing = (b"Transfer-Encoding: chunked\r\n\r\n" + chunked(body) if coded else
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
    first = scripted({"/first": (b"HTTP/1.0 200 OK\r\n" + FRESH + b"Connection: " + connection +
                                 b", X-A\r\nX-A: 1\r\n" + framing, "close")})
    second = scripted({"/second": (b"HTTP/1.0 200 OK\r\nCache-Control: private\r\n"
                                   b"Content-Length: 6\r\n\r\nsecret", "close")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    for x_cache in ["MISS", "HIT"]:
        with socket.create_connection(("127.0.0.1", b.http_port), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" % first.url("/first").encode())
            status, headers, got, kept = read_reply_on(s, x_cache)
            assert (status, got) == (200, body), (x_cache, headers, got)
            assert headers["x-cache"].startswith(x_cache), headers
            assert "x-a" not in headers, headers
            if not kept:
                continue
            s.sendall(b"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" % second.url("/second").encode())
            status, headers, got, _ = read_reply_on(s, x_cache + " then the second")
            assert (status, got) == (200, b"secret"), (x_cache, headers, got)
    assert first.seen["/first"] == 1
