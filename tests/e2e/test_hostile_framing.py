"""Hostile framing from both sides, through a running server: chunked
replies cut at every byte, with sizes and trailers at and past their
bounds, cut short (a reset, not a clean close, ends them for the client),
chunked replies that have no body by their status, that are hits,
revalidated or asked for in ranges; clients that never stop sending after
an error reply, many at once, whose descriptors are freed after the bounds
of the lingering close; and a lingering close with pipelined requests
still being fetched."""

import os
import socket
import threading
import time

import pytest

from conftest import raw_exchange, read_until_close, split_reply, wait_until
from test_reply_framing import FRESH, chunked, proxy, scripted  # noqa: F401 (a fixture)

STALE = b"Date: Thu, 17 Dec 2026 04:00:00 GMT\r\nExpires: Thu, 01 Jan 2026 00:00:00 GMT\r\n" \
    b"Last-Modified: Mon, 16 Nov 2026 10:00:00 GMT\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n"


def get(b, url, fields=b"", method="GET", timeout=10):
    raw = raw_exchange(b.http_port, b"%s %s HTTP/1.0\r\n%s\r\n" % (method.encode(), url.encode(),
                                                                   fields), timeout=timeout)
    return split_reply(raw)


# ---- chunked replies ----

CODED = b"5;e=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: a\r\n\r\n"


def test_a_chunked_body_cut_at_every_byte_is_decoded_and_kept(brelk_factory, scripted):
    """The body arrives in two reads, cut at each of its bytes in turn (and
    between header and body), on connections closed or kept after it."""
    script = {}
    for k in range(len(CODED)):
        script["/cut%d" % k] = ([CHUNKED_HEAD + CODED[:k], CODED[k:]], "close" if k % 2 else "keep")
    origin = scripted(script)
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    for k in range(len(CODED)):
        for x_cache in ["MISS", "HIT"]:
            status, headers, body = get(b, origin.url("/cut%d" % k))
            assert (status, body) == (200, b"hello world"), (k, x_cache, headers)
            assert headers["x-cache"].startswith(x_cache), (k, headers)
            assert "transfer-encoding" not in headers and "content-length" not in headers


@pytest.mark.parametrize("coded, then, kept, served", [
    # fifteen hex digits is the most a size may have
    (b"000000000000005\r\nhello\r\n0\r\n\r\n", "close", True, b"hello"),
    (b"0000000000000005\r\nhello\r\n0\r\n\r\n", "close", False, b""),
    # a size near 2^60 that the server does not honour before its close
    (b"fffffffffffffff\r\nhello", "close", False, b"hello"),
    (b"ffffffffffffffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", "close", False, b""),
    # a size line at its bound of 4096 bytes, and one byte past it
    (b"5;" + b"e" * 4092 + b"\r\nhello\r\n0\r\n\r\n", "close", True, b"hello"),
    (b"5;" + b"e" * 4093 + b"\r\nhello\r\n0\r\n\r\n", "close", False, b""),
    # trailers that never end: without bound, and cut by the server's close
    (b"5\r\nhello\r\n0\r\n" + b"X-T: aaaaaaaaaaaaaa\r\n" * 2000, "hold", False, b"hello"),
    (b"5\r\nhello\r\n0\r\nX-T: a\r\n", "close", False, b"hello"),
], ids=["15-digits", "16-digits", "huge-size-cut", "size-overflow", "line-at-bound",
        "line-past-bound", "endless-trailers", "trailers-cut"])
def test_chunk_sizes_and_trailers_at_their_bounds(brelk_factory, scripted, coded, then, kept,
                                                  served):
    """Within the bounds the reply is decoded and kept; past them, or cut,
    it ends at once, is never kept, and no framing reaches the client."""
    origin = scripted({"/c": ([CHUNKED_HEAD, coded], then)})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    for n in range(2):
        start = time.monotonic()
        raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/c")).encode(),
                           timeout=15)
        assert time.monotonic() - start < 5, raw[:300]
        head, _, body = raw.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.0 200 "):
            assert body == served, raw[:300]
        else:
            assert not served and b" 502 " in head.split(b"\r\n")[0], raw[:300]
        assert b"transfer-encoding" not in head.lower()
    assert origin.seen["/c"] == (1 if kept else 2)


def read_to_end(port, request):
    """The answer to request, and how it ended: "EOF" (a clean close) or
    "reset"."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, "EOF"
                got += chunk
        except ConnectionResetError:
            return got, "reset"


@pytest.mark.parametrize("coded, ended", [
    (chunked(b"hello"), "EOF"),
    (b"5\r\nhello\r\n", "reset"),            # the server closes before the last chunk
    (b"5\r\nhello\r\n0\r\nX-T: 1\r\n", "reset"),  # or inside the trailers
    (b"5\r\nhello\r\nzz\r\n", "reset"),    # a broken size after some data
], ids=["whole", "no-last-chunk", "in-trailers", "broken"])
def test_a_cut_chunked_body_is_not_passed_for_whole(brelk_factory, scripted, coded, ended):
    """The decoded body reaches the client ended by the close; a body the
    server cut short ends with a reset instead, which the client cannot
    take for the end of a whole body."""
    origin = scripted({"/c": ([CHUNKED_HEAD, coded], "close")})
    b = proxy(brelk_factory)
    got, how = read_to_end(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/c")).encode())
    assert how == ended, got
    if ended == "EOF":
        assert got.endswith(b"\r\n\r\nhello"), got


@pytest.mark.parametrize("status", [b"204 No Content", b"304 Not Modified"])
def test_a_bodyless_status_with_transfer_encoding_ends_at_its_header(brelk_factory, scripted,
                                                                     status):
    origin = scripted({"/n": (b"HTTP/1.1 " + status + b"\r\n" + FRESH +
                              b"Transfer-Encoding: chunked\r\n\r\n", "hold")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    start = time.monotonic()
    raw = raw_exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % origin.url("/n")).encode(),
                       timeout=15)
    assert time.monotonic() - start < 5, raw
    got, headers, body = split_reply(raw)
    assert (got, body) == (int(status[:3]), b""), raw
    assert "transfer-encoding" not in headers, raw


@pytest.mark.parametrize("revalidation", [
    b"HTTP/1.1 304 Not Modified\r\n" + FRESH + b"Transfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.1 304 Not Modified\r\n" + FRESH + b"Content-Length: 99\r\n\r\n",
    b"HTTP/1.1 304 Not Modified\r\n" + FRESH + b"Transfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n",
], ids=["chunked", "length", "both"])
def test_a_chunked_hit_revalidated_keeps_its_decoded_body(brelk_factory, scripted, revalidation):
    """A chunked reply stored stale is revalidated (the 304 makes it fresh:
    the third request is a hit); the 304's framing fields never reach what
    the client is served."""
    def reply(method):
        if origin.seen["/r"] == 1:
            return [b"HTTP/1.1 200 OK\r\n" + STALE + b"Transfer-Encoding: chunked\r\n\r\n",
                    chunked(b"hello", b" world")], "close"
        return revalidation, "close"
    origin = scripted({"/r": reply})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    for n in range(3):
        status, headers, body = get(b, origin.url("/r"))
        assert (status, body) == (200, b"hello world"), (n, headers)
        assert "transfer-encoding" not in headers and "content-length" not in headers, headers
    assert origin.seen["/r"] == 2


def test_a_chunked_hit_replaced_by_a_new_chunked_reply(brelk_factory, scripted):
    def reply(method):
        n = origin.seen["/v"]
        return [b"HTTP/1.1 200 OK\r\n" + STALE + b"Transfer-Encoding: chunked\r\n\r\n",
                chunked(b"version %d " % n, b"x" * (n * 1000))], "keep"
    origin = scripted({"/v": reply})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    for n in range(1, 4):
        status, _, body = get(b, origin.url("/v"))
        assert (status, body) == (200, b"version %d " % n + b"x" * (n * 1000))


@pytest.mark.parametrize("spec, part", [
    (b"0-4", b"hello"), (b"-5", b"world"), (b"6-", b"world"), (b"4-6", b"o w"),
    (b"0-99", b"hello world"),
])
def test_ranges_of_a_decoded_reply(brelk_factory, scripted, spec, part):
    """A range of a stored chunked reply is cut from the decoded body."""
    origin = scripted({"/g": ([CHUNKED_HEAD, chunked(b"hel", b"lo wo", b"rld")], "close")})
    b = proxy(brelk_factory, "read_timeout 30 seconds")
    assert get(b, origin.url("/g"))[2] == b"hello world"
    status, headers, body = get(b, origin.url("/g"), b"Range: bytes=" + spec + b"\r\n")
    assert status in (200, 206), headers
    if status == 206:
        assert body == part, (headers, body)
    else:
        assert body == b"hello world", (headers, body)
    assert headers["x-cache"].startswith("HIT"), headers


# ---- lingering close ----

def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_many_clients_that_never_stop_sending_are_all_cut_off(brelk_factory):
    """Fifty clients at once keep writing after their 411 answer, half of
    them slowly (cut off by the time bound), half as fast as they can (by
    the byte bound); all get their answer, all are closed within the
    bounds, and the server's descriptors return to what they were."""
    b = proxy(brelk_factory)
    pid = b.server_pid()
    before = open_fds(pid)
    clients = 50
    results = [None] * clients

    def client(k):
        slow = k % 2 == 0
        started = time.monotonic()
        ended = []
        try:
            with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
                s.sendall(b"POST http://127.0.0.1:1/ HTTP/1.1\r\n\r\n")

                def send():
                    try:
                        while time.monotonic() - started < 20:
                            s.sendall(b"x" * 4096)
                            if slow:
                                time.sleep(0.05)
                    except OSError:
                        ended.append(time.monotonic() - started)
                writer = threading.Thread(target=send, daemon=True)
                writer.start()
                raw = read_until_close(s)
                writer.join(25)
                results[k] = (raw[:13], ended[0] if ended else None)
        except OSError as e:
            results[k] = (repr(e).encode(), None)

    threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for k, r in enumerate(results):
        assert r is not None and r[0] == b"HTTP/1.0 411 ", (k, r)
        # the slow ones by the time bound, the fast ones by the byte bound
        assert r[1] is not None and (1.0 if k % 2 == 0 else 0) < r[1] < 9, (k, r)
    assert wait_until(lambda: open_fds(pid) <= before, 5), (before, open_fds(pid))


@pytest.mark.parametrize("pipelined", [1, 3])
def test_a_lingering_close_with_requests_still_fetched(brelk_factory, scripted, pipelined):
    """The answer to the first request ends with the close, while requests
    pipelined behind it still wait for their origin and a request's first
    bytes are still unread: the close drops those requests and lingers,
    and the server lives on."""
    def slow(method):
        time.sleep(1.5)
        return b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow", "close"
    script = {"/first": (b"HTTP/1.0 200 OK\r\n\r\nfirst", "close")}
    for k in range(pipelined):
        script["/slow%d" % k] = slow
    origin = scripted(script)
    b = proxy(brelk_factory)
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        data = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/first").encode()
        for k in range(pipelined):
            data += b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/slow%d" % k).encode()
        s.sendall(data + b"GET /unfinished HT")
        raw = read_until_close(s)
    assert raw.startswith(b"HTTP/1.0 200 ") and raw.endswith(b"first"), raw
    time.sleep(2)
    status, _, body = get(b, origin.url("/first"))
    assert (status, body) == (200, b"first")
    assert b.server_pid()
