"""A request body must reach the origin as the body of its own request,
whatever would drop the client's Content-Length on the way (a Connection
field naming it, anonymize_headers): a server that reads a request without
its length takes the body for a second request that brelk never checked,
logged or matched to a client."""

import socket
import threading
import time

import pytest

from conftest import TcpServer, read_message, split_reply

ACCESS = """
acl secret urlpath_regex ^/secret
http_access deny secret
http_access allow all
"""


class RecordingOrigin:
    """Reads requests as an ordinary server does (the header up to its
    blank line, then as many body bytes as its Content-Length says, none
    without one) on persistent connections; records (request line, header
    text, body) of each and answers it with its path."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.server = TcpServer(self._serve)
        self.port = self.server.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _serve(self, conn):
        conn.settimeout(20)
        buf = b""
        while True:
            message = read_message(conn, buf)
            if message is None:
                return
            head, body, buf = message
            lines = head.decode("latin-1").split("\r\n")
            with self.lock:
                self.requests.append((lines[0], "\r\n".join(lines[1:]), body))
            path = lines[0].split(" ")[1].encode() if " " in lines[0] else b"?"
            answer = b"answer to " + path + b"\n"
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(answer) + answer)

    def stop(self):
        self.server.stop()


@pytest.fixture
def recording():
    o = RecordingOrigin()
    yield o
    o.stop()


def one_reply(port, data):
    """Sends data on a new connection and reads one reply (by its
    Content-Length); (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
        status, headers, body = split_reply(raw)
        want = int(headers.get("content-length", "-1"))
        while want < 0 or len(body) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return status, body


CASES = [
    # (name, configuration, method, version, extra header lines)
    ("Connection names it", "", "POST", "1.1", "Connection: content-length"),
    ("among other names", "", "POST", "1.1", "Connection: keep-alive, Content-Length"),
    ("both framing fields", "", "POST", "1.1", "Connection: Transfer-Encoding, Content-Length"),
    ("two Connection fields", "", "POST", "1.1", "Connection: keep-alive\r\nConnection: content-length"),
    ("PUT", "", "PUT", "1.1", "Connection: content-length"),
    ("HTTP/1.0", "", "POST", "1.0", "Connection: Content-Length"),
    ("anonymize_headers deny", "anonymize_headers deny Content-Length", "POST", "1.1", ""),
    ("anonymize_headers allow list", "anonymize_headers allow Host User-Agent", "POST", "1.1", ""),
]


@pytest.mark.parametrize("name, config, method, version, extra", CASES, ids=[c[0] for c in CASES])
def test_a_body_never_becomes_a_request_of_its_own(brelk_factory, recording, name, config, method,
                                                   version, extra):
    b = brelk_factory(ACCESS + config)
    b.start()
    # the path is denied: asked for directly, it never reaches the origin
    status, _ = one_reply(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % recording.url("/secret")).encode())
    assert status == 403
    smuggled = ("GET /secret HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % recording.port).encode()
    head = "%s %s HTTP/%s\r\n%sContent-Length: %d\r\n\r\n" % (
        method, recording.url("/upload"), version, extra + "\r\n" if extra else "", len(smuggled))
    status, body = one_reply(b.http_port, head.encode() + smuggled)
    assert (status, body) == (200, b"answer to /upload\n")
    # a second request the origin took from the body would come right after
    time.sleep(0.5)
    with recording.lock:
        got = list(recording.requests)
    assert [r[0] for r in got] == ["%s /upload HTTP/1.0" % method], got
    line, header, received = got[0]
    assert received == smuggled
    assert header.lower().count("content-length: %d" % len(smuggled)) == 1, header
    assert header.lower().count("content-length") == 1, header
