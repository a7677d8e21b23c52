"""Field names that are not tokens, through a running server and an origin
of the test's own. A server that trims or drops such bytes reads
"Transfer-Encoding\\v" as Transfer-Encoding: a request carrying one is
answered 400 and nothing of it is forwarded; a reply carrying one is a
malformed reply (502), neither cached nor followed by another request on
its server connection. Names of letters, digits and the token characters
pass both ways."""

import socket
import threading

import pytest

from conftest import TcpServer, access_log_lines, exchange, read_message, split_reply, wait_until

ACCESS = "acl localhost src 127.0.0.1/255.255.255.255\nhttp_access allow localhost\nhttp_access deny all"

# Bytes that make a name no token: controls, DEL, bytes of 0x80 and up, the
# separators, and the blank and tab (refused before the token rule too). A
# colon ends the name and an LF the line, so neither can stand in one.
BAD_BYTES = ([bytes([c]) for c in range(1, 0x20) if c not in (0x0a,)] +
             [b"\x7f", b"\x80", b"\x9f", b"\xa0", b"\xc3", b"\xff"] +
             [bytes([c]) for c in b'(),/;<=>?@[\\]{}"'] + [b" ", b"\t"])
GOOD_NAME = b"X-!#$%&'*+-.^_`|~09az"


def label(b):
    return "0x%02x" % b[0]


class Origin:
    """Reads requests on persistent connections (the header up to its blank
    line, then a body of its Content-Length) and answers each with
    replies[path] (the default: a small 200 to be kept alive). Keeps every
    byte received, and per connection the paths it served in order and
    whether the proxy closed it."""

    def __init__(self):
        self.replies = {}
        self.received = b""
        self.connections = []  # [paths, closed]
        self.lock = threading.Lock()
        self.server = TcpServer(self._serve)
        self.port = self.server.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _serve(self, conn):
        conn.settimeout(30)
        record = [[], False]
        with self.lock:
            self.connections.append(record)
        buf = b""
        while True:
            try:
                message = read_message(conn, buf)
            except socket.timeout:
                return
            if message is None:
                with self.lock:
                    record[1] = True
                return
            head, body, buf = message
            path = head.split(b" ")[1].decode("latin-1")
            with self.lock:
                self.received += head + b"\r\n\r\n" + body
                record[0].append(path)
            conn.sendall(self.replies.get(path, b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                                                b"Content-Length: 2\r\n\r\nok"))

    def count(self, path):
        with self.lock:
            return sum(paths.count(path) for paths, _ in self.connections)

    def stop(self):
        self.server.stop()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


def test_a_request_field_name_that_is_no_token_is_refused_and_never_forwarded(brelk_factory, origin):
    b = brelk_factory(ACCESS + "\ndebug_options ALL,1 33,2")
    b.start()
    # what a server reading the body as chunked would take for a request
    body = b"0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n"
    refused = 0
    for byte in BAD_BYTES:
        cases = [
            # the smuggling: a length for this proxy, chunked for a
            # server that trims the byte
            b"POST %s HTTP/1.0\r\nContent-Length: %d\r\nTransfer-Encoding%s: chunked\r\n\r\n" % (
                origin.url("/post").encode(), len(body), byte) + body,
            b"GET %s HTTP/1.0\r\nX%sY: 1\r\n\r\n" % (origin.url("/get").encode(), byte),
        ]
        for request in cases:
            status, _, _ = split_reply(exchange(b.http_port, request))
            assert status == 400, "byte %s: status %d for %r" % (label(byte), status, request)
            refused += 1
    # the path to the origin is open: a name of token characters goes through
    raw = exchange(b.http_port, b"GET %s HTTP/1.0\r\n%s: 1\r\n\r\n" % (origin.url("/good").encode(),
                                                                     GOOD_NAME))
    assert split_reply(raw)[0::2] == (200, b"ok"), raw[:300]
    access_log_lines(b, refused + 1)
    with origin.lock:
        received = origin.received
    assert received.count(b"\r\n\r\n") == 1 and b"GET /good HTTP/1.0\r\n" in received, received[:2000]
    assert GOOD_NAME + b": 1\r\n" in received, received
    assert b.log_text().count("malformed request field line") == refused


def test_a_reply_field_name_that_is_no_token_is_a_bad_gateway(brelk_factory, origin):
    b = brelk_factory(ACCESS + "\ndebug_options ALL,1 11,2")
    b.start()
    ok = b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nCache-Control: max-age=600\r\n"
    bad_paths = []
    for n, byte in enumerate(BAD_BYTES):
        lines = [b"X%sY: 1" % byte]
        # a reply's blanks, tabs and bare CRs before the colon are dropped
        # as clients drop them: what is left is the name Transfer-Encoding
        if byte not in (b" ", b"\t", b"\r"):
            lines.append(b"Transfer-Encoding%s: chunked" % byte)
        for m, line in enumerate(lines):
            path = "/bad%d-%d" % (n, m)
            origin.replies[path] = ok + b"Content-Length: 5\r\n%s\r\n\r\nhello" % line
            bad_paths.append((path, label(byte), line))
    origin.replies["/good"] = ok + b"Content-Length: 5\r\n%s: 1\r\n\r\nhello" % GOOD_NAME
    for path, byte, line in bad_paths:
        seen = []
        for client in range(2):
            raw = exchange(b.http_port, "GET %s HTTP/1.0\r\n\r\n" % origin.url(path))
            status, _, _ = split_reply(raw)
            assert status == 502, "byte %s in %r: status %d" % (byte, line, status)
            seen.append(origin.count(path))
        # not cached: the second client's request reaches the origin too
        # (forwarding may try a failed fetch again, on a new connection)
        assert 0 < seen[0] < seen[1], "byte %s in %r: the origin saw %r requests" % (byte, line, seen)
    # a good reply is kept alive and cached
    for client in range(2):
        raw = exchange(b.http_port, "GET %s HTTP/1.0\r\n\r\n" % origin.url("/good"))
        assert split_reply(raw)[0::2] == (200, b"hello"), raw[:300]
        access_log_lines(b, 2 * len(bad_paths) + client + 1)
    assert origin.count("/good") == 1
    for client in range(2):
        raw = exchange(b.http_port, "GET %s HTTP/1.0\r\n\r\n" % origin.url("/after%d" % client))
        assert split_reply(raw)[0::2] == (200, b"ok"), raw[:300]
    bad = {p for p, _, _ in bad_paths}
    wait_until(lambda: all(closed for paths, closed in origin.connections if bad & set(paths)), 10)
    with origin.lock:
        connections = [(list(paths), closed) for paths, closed in origin.connections]
    for paths, closed in connections:
        if bad & set(paths):
            # the proxy closed the connection of a bad reply: nothing after it
            assert paths[-1] in bad and closed, paths
    # the good ones share a kept connection
    assert any(p[-2:] == ["/after0", "/after1"] for p, _ in connections), connections
    # every bad reply was refused for its name
    assert b.log_text().count("a field name that is no token in the reply") == \
        sum(origin.count(p) for p in bad)
