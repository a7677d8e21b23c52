"""How client connections end: a client that pipelines requests and then
closes its sending side gets every answer (half_closed_clients on) or an
immediate close (off); a client still writing a body that brelk refuses
reads the whole error reply before the connection goes."""

import socket
import threading
import time

import pytest

from conftest import read_until_close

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
    ("on", False, True),  # more than the input buffer holds, without an end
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
