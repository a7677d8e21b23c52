"""The client side over real sockets: refused requests (400, 413, 411, 408,
403), the framing rules, pipelined requests with at most two in progress
and replies in request order, half-closed clients, the HTTP port table,
and one access-log line per request."""

import re
import socket
import time

from conftest import access_log_lines, exchange, free_port, free_ports, read_all

ALL = "acl all src 0.0.0.0/0.0.0.0"
ALLOW_ALL = ALL + "\nhttp_access allow all"
DENY_ALL = ALL + "\nhttp_access deny all"

# The native access-log line: time, service time, client, tag/status, size,
# method, URL, ident, hierarchy/host, content type.
LOG_LINE = re.compile(r"^ *(\d+)\.(\d{3}) +(\d+) (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) (\S+)$")


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def split_reply(raw):
    """(status, headers as a list of (name, value), body) of one reply."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    return status, headers, body


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if values else None


def read_reply(s, buf):
    """Reads one reply with a Content-Length from s; returns (status,
    headers, body, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        assert data, "connection closed before a reply header; got %r" % buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    status, headers, _ = split_reply(head + b"\r\n\r\n")
    length = int(header(headers, "Content-Length"))
    while len(rest) < length:
        data = s.recv(65536)
        assert data, "connection closed inside a reply body"
        rest += data
    return status, headers, rest[:length], rest[length:]


def trace(n, version="1.1", extra=""):
    return ("TRACE http://origin.example/%d HTTP/%s\r\nMax-Forwards: 0\r\nContent-Length: 0\r\n"
            "X-Seq: %d\r\n%s\r\n" % (n, version, n, extra)).encode()


def log_lines(b, count, timeout=10):
    """Waits until the access log holds count lines; returns them parsed."""
    parsed = []
    for l in access_log_lines(b, count, timeout, exact=True):
        m = LOG_LINE.match(l)
        assert m, "not an access-log line: %r" % l
        parsed.append(m.groups())
    return parsed


def test_unknown_method_gets_400_page_and_one_log_line(brelk_factory):
    brelk = brelk_factory(DENY_ALL)
    brelk.start()
    raw = exchange(brelk.http_port, b"FOO / HTTP/1.0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 400, raw
    assert header(headers, "X-Brelk-Error") == "ERR_INVALID_REQ 0"
    # answered before any lookup, and closed after the page
    assert header(headers, "X-Cache-Lookup") == "NONE from localhost:%d" % brelk.http_port
    assert header(headers, "Proxy-Connection") == "close"
    # the page shows what arrived
    assert b"<PRE>FOO / HTTP/1.0" in body
    (line,) = log_lines(brelk, 1)
    assert line[3:7] == ("127.0.0.1", "NONE", "400", str(len(raw)))
    assert line[7:12] == ("NONE", "error:unsupported-request-method", "-", "NONE", "-")


def test_refused_requests(brelk_factory):
    b = brelk_factory(DENY_ALL)
    b.start()
    cases = [
        # method, then the status and the page
        (b"GET /x\r\n\r\n", 400, "ERR_INVALID_REQ"),
        (b"GET http://origin.example/ HTTP/1.0\r\nX: a\x00b\r\n\r\n", 400, "ERR_INVALID_REQ"),
        (b"GET no-scheme HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL"),
        (b"POST http://origin.example/ HTTP/1.0\r\n\r\n", 411, "ERR_INVALID_REQ"),
        (b"PUT http://origin.example/ HTTP/1.0\r\n\r\n", 411, "ERR_INVALID_REQ"),
        (b"POST http://origin.example/ HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         400, "ERR_INVALID_REQ"),
        (b"POST http://origin.example/ HTTP/1.0\r\nContent-Length: -3\r\n\r\n", 400, "ERR_INVALID_REQ"),
        (b"POST http://origin.example/ HTTP/1.0\r\nContent-Length: 3x\r\n\r\nabc", 400, "ERR_INVALID_REQ"),
        (b"GET http://origin.example/ HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd", 400, "ERR_INVALID_REQ"),
        # a chunked body has no length given in advance
        (b"POST http://origin.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
         "ERR_INVALID_REQ"),
        (b"PUT http://origin.example/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"0\r\n\r\n", 411, "ERR_INVALID_REQ"),
        # white space in a field name, or a folded line
        (b"POST http://origin.example/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding : chunked\r\n\r\n"
         b"0\r\n\r\n", 400, "ERR_INVALID_REQ"),
        (b"GET http://origin.example/ HTTP/1.1\r\nHost: a\r\n Transfer-Encoding: chunked\r\n\r\n", 400,
         "ERR_INVALID_REQ"),
        (b"GET http://origin.example/ HTTP/1.0\r\nX-A: 1\r\n\tfolded\r\n\r\n", 400, "ERR_INVALID_REQ"),
        (b"PUT gopher://origin.example/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 501, "ERR_UNSUP_REQ"),
    ]
    for request, want, page in cases:
        raw = exchange(b.http_port, request)
        status, headers, _ = split_reply(raw)
        assert (status, header(headers, "X-Brelk-Error")) == (want, page + " 0"), (request, raw[:300])
    lines = log_lines(b, len(cases))
    assert [int(l[5]) for l in lines] == [c[1] for c in cases]


def test_request_over_request_size_gets_413(brelk_factory):
    b = brelk_factory(DENY_ALL + "\nrequest_size 8 KB")
    b.start()
    # the buffer grows 4 KB at a time while request_size allows: from 12287
    # buffered bytes on, an unfinished header block is refused
    request = b"GET http://origin.example/ HTTP/1.0\r\nX-Pad: " + b"a" * (12287 - 44)
    assert len(request) == 12287
    with connect(b.http_port) as s:
        s.sendall(request)
        raw = read_all(s)
    status, headers, _ = split_reply(raw)
    assert status == 413, raw[:300]
    assert header(headers, "X-Brelk-Error") == "ERR_INVALID_REQ 0"
    b.wait_for_log("Request won't fit in buffer.")
    b.wait_for_log("This request = 12287 bytes.")
    # one byte less of header block is still accepted
    request = b"GET http://origin.example/ HTTP/1.0\r\nX-Pad: " + b"a" * (12286 - 48) + b"\r\n\r\n"
    assert len(request) == 12286
    status, headers, _ = split_reply(exchange(b.http_port, request))
    assert status == 403


def test_client_that_sends_nothing_gets_408(brelk_factory):
    b = brelk_factory(DENY_ALL + "\nrequest_timeout 2 seconds")
    b.start()
    with connect(b.http_port) as s:
        started = time.monotonic()
        raw = read_all(s)
        waited = time.monotonic() - started
    status, headers, _ = split_reply(raw)
    assert status == 408, raw[:300]
    assert header(headers, "X-Brelk-Error") == "ERR_LIFETIME_EXP 0"
    # deadlines are whole seconds of a clock read once per select pass
    assert 1.0 <= waited < 6, waited
    # a client that never completed a request leaves no access-log line
    time.sleep(0.5)
    assert b.log_text(b.access_log) == ""


def test_denied_client_gets_403(brelk_factory):
    brelk = brelk_factory(DENY_ALL)
    brelk.start()
    raw = exchange(brelk.http_port, b"GET http://origin.example/page HTTP/1.0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 403, raw[:300]
    assert header(headers, "X-Brelk-Error") == "ERR_ACCESS_DENIED 0"
    assert header(headers, "X-Cache") == "MISS from localhost"
    (line,) = log_lines(brelk, 1)
    assert line[4:6] == ("TCP_DENIED", "403")
    assert line[7:9] == ("GET", "http://origin.example/page")


def test_accelerator_only_cache_refuses_proxy_requests(brelk_factory):
    b = brelk_factory(ALLOW_ALL + "\nhttpd_accel_host origin.example\nhttpd_accel_port 80")
    b.start()
    raw = exchange(b.http_port, b"GET http://other.example/ HTTP/1.0\r\n\r\n")
    status, headers, _ = split_reply(raw)
    assert (status, header(headers, "X-Brelk-Error")) == (403, "ERR_ACCESS_DENIED 0")
    # a path-only request is accelerated and answered in Connection
    raw = exchange(b.http_port, b"TRACE /1 HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 200, raw[:300]
    assert header(headers, "Connection") == "close"
    assert header(headers, "Proxy-Connection") is None


def test_pipelined_requests_are_answered_in_order(brelk_factory):
    b = brelk_factory(ALLOW_ALL + "\ndebug_options ALL,1 33,2")
    b.start()
    with connect(b.http_port) as s:
        # three requests at once: two are taken, the third waits
        s.sendall(b"\r\n" + trace(1) + b"\r\n" + trace(2) + trace(3))
        buf = b""
        for n in (1, 2, 3):
            status, headers, body, buf = read_reply(s, buf)
            assert status == 200
            assert header(headers, "Content-Type") == "text/plain"
            assert header(headers, "Proxy-Connection") == "keep-alive"
            assert b"X-Seq: %d\r\n" % n in body, (n, body)
            assert body.startswith(b"TRACE /%d HTTP/1.0\r\n" % n), body
        # the connection stays open for a fourth
        s.sendall(trace(4, extra="Connection: close\r\n"))
        status, headers, body, buf = read_reply(s, buf)
        assert b"X-Seq: 4\r\n" in body
        assert header(headers, "Proxy-Connection") == "close"
        assert read_all(s) == b""
    b.wait_for_log("max concurrent requests reached")
    lines = log_lines(b, 4)
    assert [l[8] for l in lines] == ["http://origin.example/%d" % n for n in (1, 2, 3, 4)]
    assert [l[7] for l in lines] == ["TRACE"] * 4


def test_logged_url_is_the_canonical_form_shorter_longer_or_as_long(brelk_factory):
    b = brelk_factory(ALLOW_ALL + "\nappend_domain .example")
    b.start()
    cases = [
        ("http://origin.example/1", "http://origin.example/1"),
        ("http://origin.example:080/2", "http://origin.example/2"),
        ("http://origin/3", "http://origin.example/3"),
        ("http://u:pw@origin:81/4", "http://u:XXXXXXXXXX@origin.example:81/4"),
    ]
    for n, (url, _) in enumerate(cases, 1):
        raw = exchange(b.http_port, ("TRACE %s HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n" % url).encode())
        status, _, body = split_reply(raw)
        assert status == 200, raw[:300]
        assert body.startswith(b"TRACE /%d HTTP/1.0\r\n" % n), body
    assert [l[8] for l in log_lines(b, len(cases))] == [c[1] for c in cases]


def test_http10_keep_alive_only_when_asked(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    raw = exchange(b.http_port, trace(1, "1.0"))
    assert header(split_reply(raw)[1], "Proxy-Connection") == "close"
    with connect(b.http_port) as s:
        s.sendall(trace(2, "1.0", "Connection: keep-alive\r\n"))
        status, headers, body, buf = read_reply(s, b"")
        assert header(headers, "Proxy-Connection") == "keep-alive"
        s.sendall(trace(3, "1.0"))
        status, headers, body, buf = read_reply(s, buf)
        assert b"X-Seq: 3" in body
        assert read_all(s) == b""


def test_half_closed_client_still_gets_its_reply(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    with connect(b.http_port) as s:
        s.sendall(trace(7, "1.0"))
        s.shutdown(socket.SHUT_WR)
        raw = read_all(s)
    status, _, body = split_reply(raw)
    assert status == 200 and b"X-Seq: 7" in body


def test_purge_is_refused_unless_enabled(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    raw = exchange(b.http_port, b"PURGE http://origin.example/ HTTP/1.0\r\n\r\n")
    status, headers, _ = split_reply(raw)
    assert (status, header(headers, "X-Brelk-Error")) == (403, "ERR_ACCESS_DENIED 0")
    b2 = brelk_factory(ALLOW_ALL + "\nacl purge method PURGE\nhttp_access allow purge")
    b2.start()
    raw = exchange(b2.http_port, b"PURGE http://origin.example/ HTTP/1.0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert (status, header(headers, "Content-Length"), body) == (404, "0", b"")
    (line,) = log_lines(b2, 1)
    assert line[4:6] == ("TCP_MISS", "404")


def test_every_http_port_is_served_up_to_the_table_size(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    extra = free_ports(11, taken=(b.http_port,))
    b.write_config(ALLOW_ALL + "\n" + "\n".join("http_port %d" % p for p in extra))
    b.start()
    assert b.log_text().count("Accepting HTTP connections on port") == 12
    status, _, body = split_reply(exchange(extra[-1], trace(5, "1.0")))
    assert status == 200 and b"X-Seq: 5" in body

    too_many = brelk_factory(DENY_ALL + "\n" + "\n".join("http_port %d" % p for p in extra + [free_port()]))
    r = too_many.run("-k", "parse")
    assert r.returncode == 1
    assert "Too many http_port ports: 13 (at most 12)" in r.stderr + too_many.log_text()


def test_credentials_never_reach_the_debug_log(brelk_factory):
    b = brelk_factory(ALLOW_ALL + "\ndebug_options ALL,1 33,9")
    b.start()
    raw = exchange(b.http_port, trace(1, "1.0", "Authorization: Basic c2VjcmV0OnB3\r\n"
                                           "Cookie: session=topsecret\r\n"))
    assert split_reply(raw)[0] == 200
    # nor does the password of a URL's login
    raw = exchange(b.http_port, b"TRACE http://user:urlsecret@origin.example/2 HTTP/1.0\r\n"
                                b"Max-Forwards: 0\r\n\r\n")
    assert split_reply(raw)[0] == 200
    log_lines(b, 2)
    log = b.log_text()
    assert "Authorization: XXXXXXXXXX" in log
    assert "origin.example/2" in log
    assert "c2VjcmV0OnB3" not in log and "topsecret" not in log and "urlsecret" not in log


def test_passwords_of_urls_that_fail_to_parse_stay_out_of_the_access_log(brelk_factory):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    for url in (b"http://u:Sekrit99@host.example:99999/",
                b"cache_object://localhost:99999/menu@Sekrit98"):
        raw = exchange(b.http_port, b"GET " + url + b" HTTP/1.0\r\n\r\n")
        assert split_reply(raw)[0] == 400, raw[:200]
    log_lines(b, 2)
    access = b.log_text(b.access_log)
    assert "u:XXXXXXXXXX@host.example:99999/" in access, access
    assert "menu@XXXXXXXXXX" in access, access
    text = access + b.log_text()
    assert "Sekrit99" not in text and "Sekrit98" not in text
