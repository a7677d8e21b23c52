"""Hostile and awkward input from clients, through a running server: a
connection that ends while a request body is still being sent to an origin
that does not read it, request header fields whose names hold white
space, bodies framed by Transfer-Encoding, uploads that expect
"100 Continue", and short passes of the request-path and reply-path
fuzzers. After each, the server must still answer (and the harness fails
the test on any sanitizer report)."""

import os
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import (NginxOrigin, PythonOrigin, TcpServer, free_port, raw_exchange, read_request,
                      read_until_close, wait_until)

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))
import request_fuzz  # noqa: E402  the fuzzer, and its origin that never reads
import peer_fuzz  # noqa: E402  the neighbour-side fuzzer and its fake neighbours
import reply_fuzz  # noqa: E402  the fuzzer of what origins send back


def slow_origin(delay):
    """Answers every GET after delay seconds, and every POST or PUT with the
    size of the body it read; records (method, header text) of each
    request in requests."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def _answer(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            origin.requests.append((self.command, str(self.headers)))
            time.sleep(delay)
            self._answer(b"slow answer\n")

        def _body(self):
            origin.requests.append((self.command, str(self.headers)))
            n = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(n) if n else b""
            self._answer(b"%d\n" % len(data))

        do_POST = _body
        do_PUT = _body

    origin = PythonOrigin(Handler)
    origin.requests = []
    return origin


@pytest.fixture
def slow():
    o = slow_origin(0.5)
    yield o
    o.stop()


@pytest.fixture
def deaf():
    o = request_fuzz.DeafOrigin()
    yield o
    o.stop()


def still_answers(b, origin):
    """The server is running and serves a plain GET."""
    assert b.proc.poll() is None, "the server ended:\n" + b.stderr_text()[-3000:]
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/alive")).encode())
    assert raw.startswith(b"HTTP/1.0 200") or raw.startswith(b"HTTP/1.1 200"), raw[:200]


def still_answers_plain(b):
    """The server is running and answers a manager page."""
    raw = raw_exchange(b.http_port, b"GET cache_object://localhost/info HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.0 200"), raw[:200]


@pytest.mark.parametrize("body_size, half_close", [(4 * 1024 * 1024, False), (11, True)])
def test_connection_ending_during_a_body_send_leaves_the_server_running(
        brelk_factory, slow, deaf, body_size, half_close):
    """A GET to a slow origin with a POST pipelined behind it whose body
    goes to an origin that never reads: the connection ends when the GET is
    answered (HTTP/1.0), while the body is still being sent."""
    b = brelk_factory(ALLOW_ALL + "\nread_timeout 30 seconds")
    b.start()
    s = socket.create_connection(("127.0.0.1", b.http_port), timeout=20)
    head = ("GET %s HTTP/1.0\r\n\r\nPOST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n" %
            (slow.url("/slow"), deaf.url("/upload"), body_size)).encode()
    body = b"b" * body_size

    def send():
        try:
            s.sendall(head + body)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server closed the connection first

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    raw = read_until_close(s)
    s.close()
    sender.join(10)
    assert b"slow answer" in raw, raw[:300]
    still_answers(b, slow)


@pytest.fixture
def quick():
    o = slow_origin(0.0)
    yield o
    o.stop()


def test_field_names_with_white_space_are_refused_and_never_forwarded(brelk_factory, quick):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    for fields in (b"Transfer-Encoding : chunked\r\nContent-Length: 5",
                   b"X-Ok: 1\r\n X-Folded: 2", b"X\tTab: 3",
                   b"X-Ok: 1\rTransfer-Encoding: chunked"):
        raw = raw_exchange(b.http_port, b"POST " + quick.url("/up").encode() + b" HTTP/1.1\r\n" +
                           fields + b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        assert raw.startswith(b"HTTP/1.0 400"), (fields, raw[:200])
    assert quick.requests == []
    still_answers(b, quick)


def test_an_upload_that_expects_100_continue_does_not_stall(brelk_factory, quick):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    body = os.path.join(b.dir, "upload.bin")
    with open(body, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024))
    # curl sends Expect: 100-continue for a body this size; without an
    # answer it would wait the whole 10 seconds before sending the body
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "-v", "--expect100-timeout", "10", "-x",
                        "http://127.0.0.1:%d" % b.http_port, "--data-binary", "@" + body,
                        quick.url("/up")], capture_output=True, timeout=60)
    took = time.monotonic() - start
    assert r.stdout == b"%d\n" % (2 * 1024 * 1024), r.stderr[-2000:]
    assert b"< HTTP/1.1 100 Continue" in r.stderr, r.stderr[-2000:]
    assert took < 5, "the upload waited %.1f s for its 100 Continue" % took
    # the expectation was met here and not sent to the server
    ((method, headers),) = quick.requests
    assert method == "POST" and "expect" not in headers.lower(), headers


@pytest.mark.parametrize("version, interim", [("1.1", True), ("1.0", False)])
def test_100_continue_comes_before_the_body_is_read(brelk_factory, quick, version, interim):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=10) as s:
        s.sendall(("POST %s HTTP/%s\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
                   "Connection: close\r\n\r\n" % (quick.url("/up"), version)).encode())
        s.settimeout(1.0)
        try:
            first = s.recv(65536)
        except socket.timeout:
            first = b""
        assert first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n") == interim, first
        s.settimeout(10)
        s.sendall(b"hello")
        raw = first + read_until_close(s)
    final = raw[len(b"HTTP/1.1 100 Continue\r\n\r\n"):] if interim else raw
    assert final.startswith(b"HTTP/1.0 200") and final.endswith(b"\r\n\r\n5\n"), raw


def test_a_short_fuzzing_pass_leaves_the_server_answering(brelk_factory, workdir):
    """A fixed-seed pass of the request-path fuzzer (tests/fuzz) against an
    nginx origin and a deaf one; tests/fuzz/request_fuzz.py runs long passes
    by hand."""
    nginx = NginxOrigin(workdir)
    request_fuzz.origin_files(nginx)
    deaf = request_fuzz.DeafOrigin()
    try:
        b = brelk_factory(request_fuzz.fuzz_config())
        b.start()
        result = request_fuzz.run(("127.0.0.1", b.http_port), "127.0.0.1:%d" % nginx.port,
                                  "127.0.0.1:%d" % deaf.port, cases=int(os.environ.get(
                                      "BRELK_FUZZ_CASES", "1500")), seed=17, workers=8,
                                  check_every=500, alive=lambda: b.proc.poll() is None)
        assert result["failure"] is None, result
        assert result["answered"] > result["done"] // 2, result
    finally:
        deaf.stop()
        nginx.stop()


def test_a_short_neighbour_fuzzing_pass_leaves_the_server_answering(brelk_factory, workdir):
    """A fixed-seed pass of the neighbour-side fuzzer (tests/fuzz): ICP and
    HTCP datagrams from neighbours and strangers, mutated replies to the
    server's own queries, and a few servers fetching mutated digests;
    tests/fuzz/peer_fuzz.py runs long passes by hand."""
    nginx = NginxOrigin(workdir, server_extra=peer_fuzz.probe_origin_extra())
    origin = "127.0.0.1:%d" % nginx.port
    parent, sibling, icp_sibling = peer_fuzz.neighbours(23, origin)
    try:
        htcp_port = free_port(socket.SOCK_DGRAM)
        b = brelk_factory(peer_fuzz.fuzz_config(htcp_port, parent, sibling, icp_sibling))
        b.start()
        setup = peer_fuzz.Setup(("127.0.0.1", b.http_port), b.icp_port, htcp_port, origin, parent, sibling,
                                icp_sibling)
        result = peer_fuzz.run(setup, cases=int(os.environ.get("BRELK_PEER_FUZZ_CASES", "600")), seed=23,
                               workers=8, check_every=200, alive=lambda: b.proc.poll() is None)
        assert result["failure"] is None, result
        assert parent.queries > 0 and sibling.queries > 0 and icp_sibling.queries > 0, \
            [n.queries for n in setup.fakes()]
        digests = peer_fuzz.run_digests(lambda extra, name: brelk_factory(extra, name), 8, seed=23,
                                        parallel=4, origin=origin)
        assert digests["failures"] == [], digests
    finally:
        for n in (parent, parent.responder, parent.echo_parent, sibling, icp_sibling):
            if n is not None:
                n.stop()
        nginx.stop()


def test_a_short_pass_of_hostile_replies_leaves_the_server_answering(brelk_factory):
    """A fixed-seed pass of the reply-path fuzzer (tests/fuzz): mutated
    replies from an origin of its own (also the WAIS relay), stored, hit,
    revalidated and asked for in ranges; the clean cases must be served as
    the origin sent them.
    tests/fuzz/reply_fuzz.py runs long passes by hand."""
    origin = reply_fuzz.HostileOrigin(seed=23)
    try:
        b = brelk_factory(reply_fuzz.fuzz_config(origin.port))
        b.start()
        result = reply_fuzz.run(("127.0.0.1", b.http_port), origin, cases=int(os.environ.get(
            "BRELK_FUZZ_REPLY_CASES", "200")), seed=23, workers=16, check_every=100,
            alive=lambda: b.proc.poll() is None, wais=True)
        assert result["failure"] is None, result
        assert result["wrong"] == [], result["wrong"]
        assert result["answered"] > result["done"] // 2, result
    finally:
        origin.stop()


@pytest.mark.parametrize("packed", [2048, 4096, 8192, 16384])
def test_request_headers_that_fill_a_buffer_exactly(brelk_factory, quick, packed):
    """The header is packed again for the access log (with log_mime_hdrs,
    also masked for it): text that fills its buffer to the last byte must
    still be read as text of that length."""
    b = brelk_factory(ALLOW_ALL + "\nlog_mime_hdrs on")
    b.start()
    # "X-Pad: " + value + CR LF is the whole packed header
    pad = "p" * (packed - len("X-Pad: \r\n"))
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\nX-Pad: %s\r\n\r\n" %
                                     (quick.url("/pad"), pad)).encode())
    assert raw.startswith(b"HTTP/1.0 200"), raw[:200]
    still_answers(b, quick)
    assert wait_until(lambda: pad in b.log_text(b.access_log), 5)


@pytest.mark.parametrize("status_line", [b"HTTP/1.1 200 OK", b"http/1.1 200 OK", b"Http/1.0 200 OK"])
def test_a_reply_carries_no_more_body_than_its_length_whatever_the_case_of_its_version(
        brelk_factory, status_line):
    """The status line is read without regard to case; the reply must then
    also be framed by its Content-Length, not passed on to the close with
    the bytes the server sent beyond it."""
    def answer(conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        conn.sendall(status_line + b"\r\nContent-Length: 5\r\n\r\nhello and more")

    origin = TcpServer(answer)
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        raw = raw_exchange(b.http_port, b"GET http://127.0.0.1:%d/framed HTTP/1.0\r\n\r\n" %
                           origin.port)
        head, _, body = raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 OK\r\n") and b"\r\nContent-Length: 5\r\n" in head, raw
        assert body == b"hello", raw
    finally:
        origin.stop()


def test_a_failed_revalidation_whose_error_body_ends_as_the_client_leaves_it(brelk_factory):
    """A stale copy is revalidated and the origin answers 500 on a
    kept-alive connection, with a body that crosses the read-ahead gap in
    the read that also ends it: the client takes the stale copy and leaves
    the new entry, which is then abandoned as the reply is handed over. The
    server must not complete the abandoned entry (it ended on an
    assertion)."""
    body = b"x" * 20000
    closed = []

    def answer(conn):
        for n in range(2):
            if not read_request(conn, lambda d: b"\r\n\r\n" in d):
                return
            if n == 0:
                conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=1\r\n"
                             b"Last-Modified: Mon, 16 Nov 2026 10:00:00 GMT\r\n"
                             b"Content-Length: 5\r\n\r\nfresh")
                continue
            head = b"HTTP/1.1 500 Broken\r\nContent-Length: %d\r\n\r\n" % len(body)
            conn.sendall(head + body[:10000])
            time.sleep(0.3)
            conn.sendall(body[10000:])
            # the abandoned fetch's connection is closed, not kept for reuse
            conn.settimeout(5)
            closed.append(conn.recv(1) == b"")

    origin = TcpServer(answer)
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        url = "http://127.0.0.1:%d/revalidated" % origin.port
        first = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        assert first.endswith(b"\r\n\r\nfresh"), first
        time.sleep(2.2)
        again = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        assert again.startswith(b"HTTP/1.0 200") and again.endswith(b"\r\n\r\nfresh"), again[:300]
        assert origin.connections == 1
        assert b.proc.poll() is None, "the server ended:\n" + b.log_text()[-2000:]
        assert wait_until(lambda: closed == [True], 6), closed
        still_answers_plain(b)
    finally:
        origin.stop()
