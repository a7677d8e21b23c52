"""How client connections end: a client that pipelines requests and then
closes its sending side gets every answer (half_closed_clients on) or an
immediate close (off); a client still writing a body that brelk refuses
reads the whole error reply before the connection goes."""

import socket
import threading
import time

import pytest

from conftest import access_log_lines, read_until_close

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"


def trace(n):
    """A request answered by brelk itself, numbered n."""
    return ("TRACE http://origin.example/%d HTTP/1.1\r\nMax-Forwards: 0\r\nX-Seq: %d\r\n\r\n" %
            (n, n)).encode()


def replies(raw):
    """The X-Seq numbers of the TRACE replies in raw, in order."""
    seqs = []
    rest = raw
    while b"\r\n\r\n" in rest:
        head, _, rest = rest.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        body, rest = rest[:length], rest[length:]
        if len(body) < length:
            break
        for line in body.split(b"\r\n"):
            if line.startswith(b"X-Seq:"):
                seqs.append(int(line.split(b":")[1]))
    return seqs


def read_replies(s, n):
    """Reads from s until n replies came or the connection ended; their
    X-Seq numbers, and whether the connection ended."""
    raw = b""
    while len(replies(raw)) < n:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return replies(raw), True
        if not chunk:
            return replies(raw), True
        raw += chunk
    return replies(raw), False


@pytest.mark.parametrize("setting, half_close, all_answered", [
    ("on", True, True), ("off", True, False),
    # more than the input buffer holds, without an end: a full buffer is
    # no end of file
    ("on", False, True), ("off", False, True),
])
def test_pipelined_requests_before_a_half_close(brelk_factory, setting, half_close, all_answered):
    b = brelk_factory(ALLOW_ALL + "\nhalf_closed_clients %s" % setting)
    b.start()
    n = 100
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        s.sendall(b"".join(trace(i) for i in range(1, n + 1)))
        if half_close:
            s.shutdown(socket.SHUT_WR)
        started = time.monotonic()
        got, ended = read_replies(s, n + 1 if half_close else n)
        took = time.monotonic() - started
    if all_answered:
        assert got == list(range(1, n + 1)), got
    else:
        assert len(got) < n and got == list(range(1, len(got) + 1)), got
    # closed once the answers are out, or at once; kept open without an end
    assert ended == half_close
    assert took < 5, "the connection stayed open %.1f s" % took


REFUSED = [
    # (name, request head, expected status)
    ("no length", "POST {url} HTTP/1.1\r\nHost: origin.example\r\n\r\n", 411),
    ("chunked", "POST {url} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411),
    ("bad length", "POST {url} HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400),
    ("body on a GET", "GET {url} HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 400),
    ("header too large", "GET {url} HTTP/1.1\r\nX-Long: ", 413),
    ("denied upload", "POST {url}denied HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 403),
]


@pytest.mark.parametrize("name, head, status", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_client_still_sending_reads_the_whole_error_reply(brelk_factory, name, head, status):
    b = brelk_factory("acl all src 0.0.0.0/0.0.0.0\nacl denied urlpath_regex denied\n"
                      "http_access deny denied\nhttp_access allow all\nrequest_size 16 KB")
    b.start()
    body = b"x" * (512 * 1024)
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        # as a simple client does: the whole request first, then the reply
        s.sendall(head.format(url="http://127.0.0.1:1/").encode())
        for at in range(0, len(body), 16384):
            s.sendall(body[at:at + 16384])
            time.sleep(0.002)
        raw = b""
        while True:
            chunk = s.recv(65536)  # a reset fails the test
            if not chunk:
                break
            raw += chunk
    headers, _, page = raw.partition(b"\r\n\r\n")
    assert headers.startswith(b"HTTP/1.0 %d " % status), raw[:300]
    # the page goes until the close: all of it came
    assert page.rstrip().endswith(b"</HTML>"), page[-300:]


@pytest.mark.parametrize("pause, most", [(0.01, 8.0), (0.0, 3.0)], ids=["slow", "fast"])
def test_the_draining_after_an_error_reply_is_bounded(brelk_factory, pause, most):
    """A client that never stops sending is cut off after a few seconds
    (slow) or a bounded number of bytes (fast); its request is logged at
    once, not at the end."""
    b = brelk_factory(ALLOW_ALL)
    b.start()
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        s.sendall(b"POST http://127.0.0.1:1/ HTTP/1.1\r\n\r\n")
        started = time.monotonic()
        ended = []

        def send():
            try:
                while time.monotonic() - started < 20:
                    s.sendall(b"x" * 1024)
                    if pause:
                        time.sleep(pause)
            except OSError:
                ended.append(time.monotonic() - started)

        writer = threading.Thread(target=send, daemon=True)
        writer.start()
        raw = read_until_close(s)
        assert raw.startswith(b"HTTP/1.0 411 "), raw[:200]
        assert access_log_lines(b, 1, timeout=2)
        writer.join(25)
    assert ended, "the connection was never closed"
    assert ended[0] < most, ended
    if pause:
        assert ended[0] > 1.0, "cut off before its time: %.2f s" % ended[0]
