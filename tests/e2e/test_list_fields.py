"""Comma-separated list fields with empty elements, through a running
server and an origin of the test's own: an empty element is skipped, never
taken for the end of the list, so a directive after one still counts. A
reply whose Cache-Control ends in private or no-store after an empty
element is not served to the next client; a field named in the request's
or the reply's Connection list after an empty element is not passed on;
two ranges with an empty element between them get both parts. Blanks
around a directive's "=" are no part of its name: private, no-store and
no-cache are obeyed in Cache-Control and Pragma however they are spaced."""

import re
import threading
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import PythonOrigin, access_log_lines, exchange, split_reply

ACCESS = "acl localhost src 127.0.0.1/255.255.255.255\nhttp_access allow localhost\nhttp_access deny all"
BODY = b"0123456789" * 10


class Origin(PythonOrigin):
    """Answers GET /NAME with BODY and the reply fields set for NAME (a list
    of (field, value), repeated fields allowed); counts the requests of each
    path and keeps the request header blocks."""

    def __init__(self):
        self.fields = {}
        self.counts = {}
        self.headers = {}
        self.lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with origin.lock:
                    origin.counts[self.path] = origin.counts.get(self.path, 0) + 1
                    origin.headers.setdefault(self.path, []).append(self.headers)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(BODY)))
                self.send_header("Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT")
                for name, value in origin.fields.get(self.path, ()):
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(BODY)

        super().__init__(Handler)

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


def get(b, url, fields=""):
    raw = exchange(b.http_port, "GET %s HTTP/1.0\r\n%s\r\n" % (url, fields))
    return split_reply(raw) + (raw,)


# (Cache-Control values of the reply, one field each; whether a second
# client may be answered from the cache)
CACHE_CONTROL = [
    (["max-age=600"], True),
    (["max-age=600, private"], False),
    (["max-age=600,, private"], False),
    (["max-age=600 , , private"], False),
    (["max-age=600,,no-store"], False),
    (["max-age=600, ,\tno-store"], False),
    (["max-age=600", "", "private"], False),
]


def assert_shared_as_told(b, origin, table):
    """Two clients in turn ask for a path whose reply carries the fields of
    a row of table, (fields, whether the second may be answered from the
    cache); the origin must have seen one request, or two."""
    for n, (fields, shared) in enumerate(table):
        path = "/shared%d" % n
        origin.fields[path] = fields
        for client in range(2):
            status, _, body, raw = get(b, origin.url(path))
            assert (status, body) == (200, BODY), raw[:300]
            # the next client comes once this one is logged (and stored)
            access_log_lines(b, 2 * n + client + 1)
    for n, (fields, shared) in enumerate(table):
        want = 1 if shared else 2
        assert origin.count("/shared%d" % n) == want, \
            "%r: the origin saw %d requests, expected %d" % (fields, origin.count("/shared%d" % n), want)


def test_a_directive_after_an_empty_element_is_obeyed(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    assert_shared_as_told(b, origin, [([("Cache-Control", v) for v in values], shared)
                                      for values, shared in CACHE_CONTROL])


# (fields of the reply; whether a second client may be answered from the cache)
DIRECTIVE_SPELLINGS = [
    ([("Cache-Control", "max-age=600")], True),
    ([("Cache-Control", 'max-age=600, private ="x"')], False),
    ([("Cache-Control", 'max-age=600, private\t="x"')], False),
    ([("Cache-Control", 'max-age=600, private = "x"')], False),
    ([("Cache-Control", 'max-age=600, private= "x"')], False),
    ([("Cache-Control", "max-age=600, no-store =1")], False),
    ([("Cache-Control", "max-age=600, no-store\t \t= 1")], False),
    ([("Cache-Control", 'max-age=600, no-cache ="Set-Cookie"')], False),
    ([("Cache-Control", "max-age=600"), ("Pragma", "no-cache =1")], False),
    ([("Cache-Control", "max-age=600"), ("Pragma", "x, no-cache\t= 1")], False),
]


def test_a_directive_spaced_around_its_equals_sign_is_obeyed(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    assert_shared_as_told(b, origin, DIRECTIVE_SPELLINGS)


# (a field of the client's request; whether it asks past the cached copy)
RELOAD_SPELLINGS = [
    ("X-Other: no-cache", False),
    ("Pragma: no-cache", True),
    ("Pragma: no-cache =1", True),
    ('Pragma: no-cache\t="x"', True),
    ("Cache-Control: no-cache =1", True),
    ('Cache-Control: max-age=600 , no-cache\t= "x"', True),
]


def test_a_reload_spaced_around_its_equals_sign_reaches_the_origin(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    path = "/reload"
    url = origin.url(path)
    assert get(b, url)[0] == 200
    access_log_lines(b, 1)
    for n, (field, reload) in enumerate(RELOAD_SPELLINGS):
        before = origin.count(path)
        status, _, body, raw = get(b, url, field + "\r\n")
        assert (status, body) == (200, BODY), raw[:300]
        access_log_lines(b, n + 2)
        assert origin.count(path) - before == (1 if reload else 0), \
            "%r: the origin saw %d requests, expected %d" % (field, origin.count(path) - before,
                                                            1 if reload else 0)


# (Connection values of the request; the field they name last)
REQUEST_CONNECTION = [
    "X-Hop",
    "TE,, X-Hop",
    "TE , , X-Hop",
    ",X-Hop",
]


def test_a_request_field_named_after_an_empty_element_stays_here(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    for n, value in enumerate(REQUEST_CONNECTION):
        path = "/req%d" % n
        status, _, _, raw = get(b, origin.url(path),
                                "Connection: %s\r\nX-Hop: secret\r\nX-Kept: yes\r\n" % value)
        assert status == 200, raw[:300]
        seen = origin.headers[path][0]
        assert seen.get("X-Kept") == "yes", seen
        assert seen.get("X-Hop") is None, \
            "Connection: %s: the origin was sent X-Hop:\n%s" % (value, seen)


# (Connection values of the reply, one field each)
REPLY_CONNECTION = [
    ["X-Hop"],
    ["TE,, X-Hop"],
    ["TE, , X-Hop"],
    ["TE", "", "X-Hop"],
]


def test_a_reply_field_named_after_an_empty_element_is_not_passed_on(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    for n, values in enumerate(REPLY_CONNECTION):
        path = "/rep%d" % n
        origin.fields[path] = [("Connection", v) for v in values] + [("X-Hop", "secret"),
                                                                    ("X-Kept", "yes")]
        status, headers, _, raw = get(b, origin.url(path))
        assert status == 200, raw[:300]
        assert headers.get("x-kept") == "yes", raw[:500]
        assert "x-hop" not in headers, "Connection %r: the client got X-Hop:\n%r" % (values, raw[:500])


def test_two_ranges_with_an_empty_element_between_get_both_parts(brelk_factory, origin):
    b = brelk_factory(ACCESS)
    b.start()
    url = origin.url("/ranges")
    assert get(b, url)[0] == 200
    access_log_lines(b, 1)
    for ranges in ["0-0,1-1", "0-0,,1-1", "0-0, ,1-1", ",0-0,,1-1,"]:
        status, headers, body, raw = get(b, url, "Range: bytes=%s\r\n" % ranges)
        assert status == 206, raw[:300]
        m = re.match(r'multipart/byteranges; boundary="(.+)"$', headers.get("content-type", ""))
        assert m, "bytes=%s: not a multipart reply:\n%r" % (ranges, raw[:500])
        boundary = m.group(1).encode()
        want = b""
        for lo in (0, 1):
            want += (b"\r\n--" + boundary + b"\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (lo, lo, len(BODY)) +
                     BODY[lo:lo + 1])
        want += b"\r\n--" + boundary + b"--\r\n"
        assert body == want, "bytes=%s" % ranges
    assert origin.count("/ranges") == 1
