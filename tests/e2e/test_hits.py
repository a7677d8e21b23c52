"""The proxy as a cache, against a real origin (nginx on loopback): a miss
then a hit, If-Modified-Since answered with 304, stale copies revalidated
with a conditional request, changed objects fetched again, PURGE, single and
multipart range replies, pipelined requests, hits after a restart, stored
headers larger than one piece, and a client that aborts a large transfer."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
from email.utils import formatdate, parsedate_to_datetime

import pytest

from conftest import (NginxOrigin, PythonOrigin, access_log_lines, cache_page, free_port, read_until_close,
                      split_reply, wait_until)

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"
PURGE = "acl purge method PURGE\nhttp_access allow purge"
DAY = 86400
# three fields of this text make a stored header block larger than one 4 KB piece
BIG_PAD = "p" * 2000

# native access-log line: time, elapsed, client, tag/status, size, method, URL
LOG_LINE = re.compile(r"^ *\d+\.\d{3} +\d+ (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) ")


def body_of(n, seed=0):
    """n bytes that differ from one offset to the next."""
    return bytes((i * 7 + i // 251 + seed) % 256 for i in range(n))


# statuses with which the origin (a filter in front of it) refuses a request
# that carries "X-Refuse: <status>"
REFUSALS = (403, 404, 405, 414, 500, 501, 502, 503, 504)
REFUSE = "".join("        if ($http_x_refuse = %d) { return %d; }\n" % (s, s) for s in REFUSALS)


class Origin(NginxOrigin):
    """nginx whose access log shows the request line, the If-Modified-Since
    value, the status and the body bytes; two locations add reply fields,
    and a request with X-Refuse is answered with that status."""

    def __init__(self, workdir):
        super().__init__(workdir,
                         log_format="'$request|$http_if_modified_since|$status|$body_bytes_sent'",
                         server_extra=REFUSE + """
        location = /bighead.bin {
            add_header X-Pad1 "%(pad)s";
            add_header X-Pad2 "%(pad)s";
            add_header X-Pad3 "%(pad)s";
            add_header Set-Cookie "k=v";
        }
        location = /cookie.bin {
            add_header Set-Cookie "k=v";
        }""" % {"pad": BIG_PAD})
        os.makedirs(os.path.join(self.www, "stale"))

    def put(self, name, data, age=10 * DAY):
        return super().put(name, data, age)

    def log(self):
        return [l.split("|") for l in self.log_lines() if l.strip()]

    def requests_for(self, name):
        return [l for l in self.log() if l[0].split()[1] == "/" + name]


@pytest.fixture
def origin(workdir):
    o = Origin(workdir)
    yield o
    o.stop()


def proxy_config(o, extra=""):
    # objects under /stale/ are stale as soon as they are stored
    return "%s\nrefresh_pattern ^http://127.0.0.1:%d/stale/ 0 0%% 0\n%s" % (ALLOW_ALL, o.port, extra)


@pytest.fixture
def cache(brelk_factory, origin):
    b = brelk_factory(proxy_config(origin, PURGE))
    b.start()
    return b


def connect(port, timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_reply(s, buf=b"", head_only=False):
    """One reply from s: (status, {lower-case name: [values]}, body, rest).
    The body is read by Content-Length, or to the end of the connection."""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        assert data, "connection closed before a reply header; got %r" % buf[:500]
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    if head_only or status in (304, 204):
        return status, headers, b"", rest
    if "content-length" in headers:
        length = int(headers["content-length"][0])
        while len(rest) < length:
            data = s.recv(65536)
            assert data, "connection closed inside a reply body (%d of %d)" % (len(rest), length)
            rest += data
        return status, headers, rest[:length], rest[length:]
    while True:
        data = s.recv(65536)
        if not data:
            return status, headers, rest, b""
        rest += data


def request_bytes(url, method="GET", fields=None, keep_alive=False):
    lines = ["%s %s HTTP/1.0" % (method, url)]
    for k, v in (fields or {}).items():
        lines.append("%s: %s" % (k, v))
    if keep_alive:
        lines.append("Proxy-Connection: keep-alive")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def fetch(b, url, method="GET", fields=None):
    with connect(b.http_port) as s:
        s.sendall(request_bytes(url, method, fields))
        return read_reply(s, head_only=(method == "HEAD"))[:3]


def one(headers, name):
    v = headers.get(name.lower())
    return v[0] if v else None


def log_lines(b, count, timeout=10):
    """The access log once it holds count lines: (tag, status, size,
    method, url) each."""
    out = []
    for l in access_log_lines(b, count, timeout, exact=True, settle=0.1):
        m = LOG_LINE.match(l)
        assert m, "not an access-log line: %r" % l
        out.append((m.group(2), int(m.group(3)), int(m.group(4)), m.group(5), m.group(6)))
    return out


def tags(b, count):
    return [l[0] for l in log_lines(b, count)]


HIT_TAGS = ("TCP_HIT", "TCP_MEM_HIT")


def test_miss_then_hit(cache, origin):
    data = body_of(1024)
    url = origin.put("small.bin", data)
    status, h1, body1 = fetch(cache, url)
    assert (status, body1) == (200, data)
    assert one(h1, "X-Cache") == "MISS from localhost"
    status, h2, body2 = fetch(cache, url)
    assert (status, body2) == (200, data)
    assert one(h2, "X-Cache") == "HIT from localhost"
    assert one(h2, "X-Cache-Lookup") == "HIT from localhost:%d" % cache.http_port
    assert int(one(h2, "Age")) >= 0
    t = tags(cache, 2)
    assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS, t
    assert len(origin.requests_for("small.bin")) == 1


def test_spellings_of_a_url_are_one_object_logged_in_canonical_form(cache, origin):
    # the canonical form replaces the URL as parsed, as long or shorter (a
    # leading zero of the port)
    data = body_of(700)
    url = origin.put("spell.bin", data)
    cases = [
        (url, ("TCP_MISS",)),
        ("http://127.0.0.1:0%d/spell.bin" % origin.port, HIT_TAGS),
        ("http://127.0.0.1:00%d/spell.bin" % origin.port, HIT_TAGS),
    ]
    for spelling, _ in cases:
        status, _, got = fetch(cache, spelling)
        assert (status, got) == (200, data), spelling
    lines = log_lines(cache, len(cases))
    for (spelling, tag), line in zip(cases, lines):
        assert line[4] == url, (spelling, line)
        assert line[0] in tag, (spelling, line)
    assert len(origin.requests_for("spell.bin")) == 1


def pool_in_use(b, label):
    """The records of a pool handed out now, from the page "mem"."""
    status, _, body = fetch(b, "cache_object://localhost/mem")
    assert status == 200, body
    for line in body.decode("latin-1").splitlines():
        cols = [c.strip() for c in line.split("\t")]
        if len(cols) > 7 and cols[0] == label:
            return int(cols[7])
    return 0


def test_idle_objects_hold_their_header_as_stored_and_hits_send_it_whole(cache, origin):
    n = 40
    bodies = [body_of(1024, seed=i) for i in range(n)]
    urls = [origin.put("idle/%d.bin" % i, data) for i, data in enumerate(bodies)]
    # the icons, loaded a second after the start, keep the fields of the
    # replies they were built with
    cache.wait_for_log("Loaded Icons.")
    before = pool_in_use(cache, "HttpHeaderEntry")
    misses = [fetch(cache, u) for u in urls]
    held = pool_in_use(cache, "HttpHeaderEntry")
    # the server's header has 8 fields: parsed, they would take 8 records each
    assert held - before < n, "%d header fields held for %d idle objects" % (held - before, n)
    for url, data, (_, sent, _) in zip(urls, bodies, misses):
        status, h, body = fetch(cache, url)
        assert (status, body) == (200, data)
        assert one(h, "X-Cache") == "HIT from localhost"
        for name in ("Server", "Date", "Content-Type", "Content-Length", "Last-Modified", "ETag",
                     "Accept-Ranges"):
            assert h.get(name.lower()) == sent.get(name.lower()), (name, h, sent)
    assert pool_in_use(cache, "HttpHeaderEntry") <= held
    assert tags(cache, 2 * n + 3) == ["TCP_MISS"] * (n + 2) + ["TCP_MEM_HIT"] * n + ["TCP_MISS"]


def test_if_modified_since_gets_304_from_the_cache(cache, origin):
    data = body_of(2000)
    url = origin.put("ims.bin", data, age=5 * DAY)
    assert fetch(cache, url)[0] == 200
    lm = time.time() - 5 * DAY
    # curl -z sends If-Modified-Since: a date after the object's gets a 304
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                        "http://127.0.0.1:%d" % cache.http_port, "-z", formatdate(lm + 60, usegmt=True),
                        url], capture_output=True, text=True, timeout=20)
    assert r.stdout == "304", r
    status, h, body = fetch(cache, url, fields={"If-Modified-Since": formatdate(lm + 60, usegmt=True)})
    assert (status, body) == (304, b"")
    assert one(h, "Last-Modified") is not None and one(h, "Date") is not None
    assert one(h, "Content-Type") == "application/octet-stream"
    # an older date gets the whole object
    status, _, body = fetch(cache, url, fields={"If-Modified-Since": formatdate(lm - DAY, usegmt=True)})
    assert (status, body) == (200, data)
    assert tags(cache, 4) == ["TCP_MISS", "TCP_IMS_HIT", "TCP_IMS_HIT", "TCP_IMS_HIT"]
    assert len(origin.requests_for("ims.bin")) == 1


def test_if_none_match_leaves_the_date_unread_and_gets_the_object(cache, origin):
    data = body_of(2000)
    url = origin.put("inm.bin", data, age=5 * DAY)
    assert fetch(cache, url)[0] == 200
    # the date alone would give a 304; the tag the client holds is another
    ims = formatdate(time.time() - 5 * DAY + 60, usegmt=True)
    status, _, body = fetch(cache, url, fields={"If-None-Match": '"other"', "If-Modified-Since": ims})
    assert (status, body) == (200, data)
    t = tags(cache, 2)
    assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS, t
    assert len(origin.requests_for("inm.bin")) == 1


def test_an_if_modified_since_that_is_no_date_gets_the_object(cache, origin):
    data = body_of(2000)
    url = origin.put("badims.bin", data, age=5 * DAY)
    assert fetch(cache, url)[0] == 200
    # read by position this would be the year 5000, after every change
    status, _, body = fetch(cache, url, fields={"If-Modified-Since": "Thu, 18 Aug 50 02:01:18 GMT"})
    assert (status, body) == (200, data)
    t = tags(cache, 2)
    assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS, t


def test_stale_copy_is_revalidated_with_a_conditional_request(cache, origin):
    data = body_of(3000)
    url = origin.put("stale/a.bin", data)
    assert fetch(cache, url)[2] == data
    assert fetch(cache, url)[2] == data
    assert tags(cache, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    reqs = origin.requests_for("stale/a.bin")
    assert len(reqs) == 2, reqs
    # the second one asked with the stored Last-Modified and got a 304
    assert reqs[0][1] == "-" and reqs[0][2] == "200"
    lm = parsedate_to_datetime(reqs[1][1]).timestamp()
    assert abs(lm - (time.time() - 10 * DAY)) < 60, reqs[1]
    assert reqs[1][2] == "304"


def test_changed_object_is_fetched_again_and_then_served_new(cache, origin):
    url = origin.put("stale/c.bin", body_of(4000, seed=1))
    assert fetch(cache, url)[2] == body_of(4000, seed=1)
    new = body_of(5000, seed=2)
    origin.put("stale/c.bin", new, age=DAY)
    status, h, body = fetch(cache, url)
    assert (status, body) == (200, new)
    status, h, body = fetch(cache, url)
    assert (status, body) == (200, new)
    t = tags(cache, 3)
    assert t[:2] == ["TCP_MISS", "TCP_REFRESH_MISS"], t
    # the new copy is the one cached now: a hit, or a hit after a 304
    assert t[2] in HIT_TAGS + ("TCP_REFRESH_HIT",), t
    assert [r[2] for r in origin.requests_for("stale/c.bin")] in (["200", "200"], ["200", "200", "304"])


def test_purge_removes_the_cached_object(cache, origin):
    data = body_of(1500)
    url = origin.put("purge.bin", data)
    fetch(cache, url)
    assert fetch(cache, url)[2] == data
    assert fetch(cache, url, method="PURGE")[0] == 200
    assert fetch(cache, url, method="PURGE")[0] == 404
    assert fetch(cache, url)[2] == data
    t = tags(cache, 5)
    assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS and t[4] == "TCP_MISS", t
    assert len(origin.requests_for("purge.bin")) == 2


def test_purge_is_refused_without_the_acl(brelk_factory, origin):
    b = brelk_factory(proxy_config(origin))
    b.start()
    url = origin.put("nopurge.bin", body_of(100))
    fetch(b, url)
    assert fetch(b, url, method="PURGE")[0] == 403
    assert fetch(b, url)[2] == body_of(100)
    assert tags(b, 3)[2] in HIT_TAGS


def test_single_range(cache, origin):
    data = body_of(1024)
    url = origin.put("range.bin", data)
    # on the miss, then on the hit
    for _ in range(2):
        r = subprocess.run(["curl", "-s", "-D", "-", "-x", "http://127.0.0.1:%d" % cache.http_port, "-r",
                            "0-9", url], capture_output=True, timeout=20)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 206"), r.stdout[:300]
        assert body == data[:10]
        assert b"\r\nContent-Range: bytes 0-9/1024" in head
        assert b"\r\nContent-Length: 10" in head
        assert b"ETag" not in head
    status, h, body = fetch(cache, url, fields={"Range": "bytes=-100"})
    assert (status, body) == (206, data[-100:])
    assert one(h, "Content-Range") == "bytes 924-1023/1024"
    # beyond the end: the whole object with its own status
    status, h, body = fetch(cache, url, fields={"Range": "bytes=5000-6000"})
    assert (status, body) == (200, data)
    t = tags(cache, 4)
    assert t[0] == "TCP_MISS" and all(x in HIT_TAGS for x in t[1:]), t


def test_two_ranges_get_a_multipart_reply(cache, origin):
    data = body_of(10000)
    url = origin.put("multi.bin", data)
    fetch(cache, url)
    status, h, body = fetch(cache, url, fields={"Range": "bytes=0-9,5000-5099"})
    assert status == 206
    ctype = one(h, "Content-Type")
    m = re.match(r'multipart/byteranges; boundary="(.+)"$', ctype)
    assert m, ctype
    boundary = m.group(1).encode()
    assert "content-length" not in h
    want = b""
    for lo, hi in ((0, 9), (5000, 5099)):
        want += (b"\r\n--" + boundary + b"\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Range: bytes %d-%d/10000\r\n\r\n" % (lo, hi) + data[lo:hi + 1])
    want += b"\r\n--" + boundary + b"--\r\n"
    assert body == want
    # asked to keep the connection, the reply without a length says it
    # closes, and closes after the closing boundary
    with connect(cache.http_port) as s:
        s.sendall(request_bytes(url, fields={"Range": "bytes=0-9,5000-5099"}, keep_alive=True))
        status, h, body, _ = read_reply(s)
    assert (status, one(h, "Proxy-Connection"), body.endswith(b"--\r\n")) == (206, "close", True), h


def test_a_range_reply_keeps_the_connection_it_announces(cache, origin):
    # a single range has its own length: the reply says keep-alive and the
    # connection carries the next request, however much of the object the
    # range left out
    data = body_of(10000, seed=7)
    url = origin.put("kept-range.bin", data)
    conn = http.client.HTTPConnection("127.0.0.1", cache.http_port, timeout=20)
    try:
        conn.request("GET", url)
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, data)
        sock = conn.sock
        for lo, hi in ((0, 9), (5000, 5099), (9990, 9999), (0, 9999), (9000, 9499)):
            conn.request("GET", url, headers={"Range": "bytes=%d-%d" % (lo, hi)})
            r = conn.getresponse()
            assert (r.status, r.getheader("Proxy-Connection"), r.read()) == (206, "keep-alive", data[lo:hi + 1])
            conn.request("GET", url)
            r = conn.getresponse()
            assert (r.status, r.read()) == (200, data), (lo, hi)
            assert conn.sock is sock, "a new connection after the range %d-%d" % (lo, hi)
    finally:
        conn.close()
    t = tags(cache, 11)
    assert t[0] == "TCP_MISS" and all(x in HIT_TAGS for x in t[1:]), t


def test_pipelined_requests_get_their_replies_in_order(cache, origin):
    objs = [(origin.put("p%d.bin" % i, body_of(700 * (i + 1), seed=i))) for i in range(4)]
    fetch(cache, objs[0])
    fetch(cache, objs[2])
    with connect(cache.http_port) as s:
        # hits and misses mixed, all written at once
        s.sendall(b"".join(request_bytes(u, keep_alive=True) for u in objs + [objs[1]]))
        rest = b""
        for i, u in enumerate(objs + [objs[1]]):
            status, h, body, rest = read_reply(s, rest)
            n = [0, 1, 2, 3, 1][i]
            assert (status, body) == (200, body_of(700 * (n + 1), seed=n)), i
            assert one(h, "Proxy-Connection") == "keep-alive"
        assert rest == b""
    t = tags(cache, 7)
    assert t[2] in HIT_TAGS and t[3] == "TCP_MISS" and t[4] in HIT_TAGS and t[5] == "TCP_MISS", t


def read_calls(pid):
    """The read system calls the process has made (/proc/PID/io)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("syscr:"):
                return int(line.split()[1])
    raise AssertionError("no syscr in /proc/%d/io" % pid)


def test_requests_on_a_kept_alive_connection_are_read_once_each(cache, origin):
    # after a reply nothing more is buffered: the next request, which this
    # client sends a little later, as a client across a network would, is
    # waited for, not looked for with a read that finds nothing
    data = body_of(1000)
    url = origin.put("kept.bin", data)
    fetch(cache, url)
    # the icons are read once after the start, later on a busy machine
    cache.wait_for_log("Loaded Icons.")
    n = 100
    with connect(cache.http_port) as s:
        s.sendall(request_bytes(url, keep_alive=True))
        assert read_reply(s)[:3:2] == (200, data)
        pid = cache.server_pid()
        before = read_calls(pid)
        for i in range(n):
            time.sleep(0.005)
            s.sendall(request_bytes(url, keep_alive=True))
            status, h, body, rest = read_reply(s)
            assert (status, body, rest) == (200, data, b""), i
        reads = read_calls(pid) - before
    assert reads < n * 1.3, "%d read calls for %d requests" % (reads, n)
    assert tags(cache, n + 2)[2:] == ["TCP_MEM_HIT"] * n


VALIDATED = "Completed Validation Procedure"


def wait_swapped_out(b, *urls):
    """Waits until the store log shows each URL written to disk."""
    def done():
        lines = [l for l in b.log_text(b.store_log).split("\n") if " SWAPOUT " in l]
        return all(any(l.endswith(" " + u) for l in lines) for u in urls)
    assert wait_until(done, 10), b.log_text(b.store_log)


def restart_from_disk(b, *urls):
    """Once each URL is on disk and the index validated, restarts b and
    waits until its index is validated again, so that its swap files are
    read."""
    wait_swapped_out(b, *urls)
    b.wait_for_log(VALIDATED, timeout=20)
    validated = b.log_text().count(VALIDATED)
    b.stop()
    b.start()
    b.wait_for_log(VALIDATED, timeout=20, count=validated + 1)


def test_objects_survive_a_restart(brelk_factory, origin):
    b = brelk_factory(proxy_config(origin))
    b.start()
    small = origin.put("keep.bin", body_of(3000))
    big = origin.put("bighead.bin", body_of(2000, seed=5))
    assert fetch(b, small)[2] == body_of(3000)
    status, h, body = fetch(b, big)
    assert (status, body) == (200, body_of(2000, seed=5))
    assert one(h, "Set-Cookie") == "k=v" and one(h, "X-Pad3") == BIG_PAD
    # swap files are read only once the index has been checked against them
    restart_from_disk(b, small, big)
    assert fetch(b, small)[2] == body_of(3000)
    # a stored header of more than one piece is still rewritten on a hit
    status, h, body = fetch(b, big)
    assert (status, body) == (200, body_of(2000, seed=5))
    t = tags(b, 4)
    assert one(h, "X-Cache") == "HIT from localhost", t
    assert one(h, "Set-Cookie") is None and one(h, "X-Pad3") == BIG_PAD
    assert t[:2] == ["TCP_MISS", "TCP_MISS"] and t[2:] == ["TCP_HIT", "TCP_HIT"], t
    assert len(origin.requests_for("keep.bin")) == 1


def swap_file_holding(b, data):
    """The path of the one file under the cache directory that ends with data."""
    found = []
    for top, _, files in os.walk(b.path("cache")):
        for f in files:
            with open(os.path.join(top, f), "rb") as fh:
                if fh.read().endswith(data):
                    found.append(os.path.join(top, f))
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("size, change, when", [
    # small files are read back whole in their first read after a restart,
    # and their length is checked there
    (1000, -1, "read"), (1000, +1, "read"),
    # changed before a restart from a log not written clean (a kill -9):
    # the check of the files after the rebuild finds them and releases
    # their entries
    (1000, -1, "checked"), (1000, +1, "checked"),
    # without a swap log the directory is scanned and each file taken at its
    # size: only the stored reply's length shows a file cut short or grown
    (1000, -1, "scanned"), (1000, +1, "scanned"), (200 * 1024, -1, "scanned"), (200 * 1024, +7, "scanned"),
])
def test_a_swap_file_of_another_size_is_never_sent(brelk_factory, origin, size, change, when):
    b = brelk_factory(proxy_config(origin))
    b.start()
    data = body_of(size, seed=6)
    url = origin.put("cut.bin", data)
    assert fetch(b, url)[2] == data
    wait_swapped_out(b, url)
    validated = "Completed Validation Procedure"
    checked = "storeRebuildCheckFiles: "
    b.wait_for_log(validated, timeout=20)
    rebuilds = b.log_text().count(validated)
    if when == "checked":
        # the swap log ends with the object's record, as a crash leaves it
        assert wait_until(lambda: os.path.getsize(b.path("cache", "swap.state")) >= 48, 10)
        b.proc.kill()
        b.proc.wait()
    else:
        b.stop()
    path = swap_file_holding(b, data)
    assert when == "scanned" or os.path.getsize(path) < 4096

    def change_file():
        if change < 0:
            os.truncate(path, os.path.getsize(path) + change)
        else:
            with open(path, "ab") as f:
                f.write(b"x" * change)

    if when != "read":
        change_file()
    if when == "scanned":
        os.unlink(b.path("cache", "swap.state"))
    b.start()
    b.wait_for_log(validated, timeout=20, count=rebuilds + 1)
    if when == "checked":
        b.wait_for_log(checked, timeout=20)
    else:
        # a log written clean, or none: the files are not checked
        assert checked not in b.log_text()
    if when == "read":
        change_file()
    for _ in range(2):
        status, h, body = fetch(b, url)
        assert (status, body) == (200, data)
    t = tags(b, 3)[1:]
    assert t[0] == ("TCP_MISS" if when == "checked" else "TCP_SWAPFAIL_MISS") and t[1] in HIT_TAGS, t
    mark = {"read": "Size mismatch", "checked": "1 missing or of another size released",
            "scanned": "Length mismatch"}[when]
    assert mark in b.log_text()
    assert len(origin.requests_for("cut.bin")) == 2


def hot_objects(b):
    m = re.search(r"(\d+) Hot Object Cache Items", cache_page(b, "info"))
    assert m, "no hot object count on the info page"
    return int(m.group(1))


def test_a_small_object_read_back_from_disk_is_then_a_memory_hit(brelk_factory, origin):
    b = brelk_factory(proxy_config(origin))
    b.start()
    small = origin.put("again.bin", body_of(3000, seed=2))
    assert fetch(b, small)[2] == body_of(3000, seed=2)
    restart_from_disk(b, small)
    before = hot_objects(b)
    for _ in range(3):
        status, h, body = fetch(b, small)
        assert (status, body) == (200, body_of(3000, seed=2))
        assert one(h, "X-Cache") == "HIT from localhost"
    t = tags(b, 5)
    hits = [x for x in t if x in HIT_TAGS]
    assert hits == ["TCP_HIT", "TCP_MEM_HIT", "TCP_MEM_HIT"], t
    assert hot_objects(b) == before + 1
    assert len(origin.requests_for("again.bin")) == 1


def test_a_stored_head_reply_is_read_back_from_disk(brelk_factory, origin):
    # a HEAD is stored under its own key as its header alone, which its
    # Content-Length does not describe: read back after a restart, with no
    # memory copy left, it is still a hit
    b = brelk_factory(proxy_config(origin))
    b.start()
    url = origin.put("head.bin", body_of(5000, seed=4))
    status, h, _ = fetch(b, url, method="HEAD")
    assert (status, one(h, "Content-Length")) == (200, "5000"), h
    restart_from_disk(b, url)
    for _ in range(2):
        with connect(b.http_port) as s:
            s.sendall(request_bytes(url, method="HEAD"))
            status, h, _, rest = read_reply(s, head_only=True)
            # nothing follows the header: the connection just closes
            assert rest + read_until_close(s) == b""
        assert (status, one(h, "Content-Length"), one(h, "X-Cache")) == (200, "5000", "HIT from localhost"), h
    t = tags(b, 3)
    assert t[0] == "TCP_MISS" and all(x in HIT_TAGS for x in t[1:]), t
    assert "mismatch" not in b.log_text()
    assert [r[0].split()[0] for r in origin.requests_for("head.bin")] == ["HEAD"]


SWAP_FILE = re.compile(r"/cache/[0-9A-F]{2}/[0-9A-F]{2}/[0-9A-F]{8}\b")


def traced(pid, out, calls):
    """strace writing the given calls of pid to out, once it has attached;
    None when this user may not trace the server."""
    tracer = subprocess.Popen(["strace", "-qq", "-y", "-o", out, "-e", "trace=" + ",".join(calls),
                               "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def attached():
        with open("/proc/%d/status" % pid) as f:
            return any(l.split() == ["TracerPid:", str(tracer.pid)] for l in f)
    if wait_until(lambda: tracer.poll() is not None or attached(), 10) and tracer.poll() is None:
        return tracer
    tracer.kill()
    tracer.wait()
    return None


def swap_file_calls(path):
    """The calls of an strace -y output made on swap files, by name."""
    counts = {}
    with open(path) as f:
        for line in f:
            if SWAP_FILE.search(line):
                name = line.split("(", 1)[0].strip()
                counts[name] = counts.get(name, 0) + 1
    return counts


def swap_files_open(pid):
    """The swap files the process holds open."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if SWAP_FILE.search(target):
            out.append(target)
    return out


def test_a_disk_hit_opens_and_reads_its_file_once_and_asks_nothing_else_of_it(brelk_factory, origin):
    # objects hit before: their files stay open after the hit, the one
    # descriptor the hit opened, and closed when the object goes
    b = brelk_factory(proxy_config(origin, PURGE))
    b.start()
    n = 12
    urls = [origin.put("disk%d.bin" % i, body_of(1000 + i, seed=i)) for i in range(n)]
    for url in urls * 2:
        assert fetch(b, url)[0] == 200
    restart_from_disk(b, *urls)
    pid = b.server_pid()
    trace = b.path("hits.trace")
    tracer = traced(pid, trace, ["openat", "close", "fcntl", "newfstatat", "fstat", "statx", "pread64",
                                 "preadv2", "read"])
    if tracer is None:
        pytest.skip("strace cannot attach to the server here")
    try:
        with connect(b.http_port) as s:
            for i, url in enumerate(urls):
                s.sendall(request_bytes(url, keep_alive=True))
                status, h, body, rest = read_reply(s)
                assert (status, body, rest) == (200, body_of(1000 + i, seed=i), b""), i
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    assert tags(b, 3 * n)[2 * n:] == ["TCP_HIT"] * n
    calls = swap_file_calls(trace)
    reads = calls.pop("preadv2", 0) + calls.pop("pread64", 0)
    # one open and one read each; no copy of the descriptor, no fstat, and
    # no close while the file is kept
    assert (calls.pop("openat", 0), reads) == (n, n), open(trace).read()
    assert calls.pop("close", 0) <= n and calls == {}, open(trace).read()
    kept = swap_files_open(pid)
    assert len(kept) == n, kept
    for url in urls:
        assert fetch(b, url, "PURGE")[0] == 200
    assert wait_until(lambda: not swap_files_open(pid), 10), swap_files_open(pid)


def test_medium_objects_are_memory_hits_and_large_ones_disk_hits(cache, origin):
    # cache_mem is 1 MB here: an object of up to an eighth of it stays whole
    medium = origin.put("medium.bin", body_of(100 * 1024))
    large = origin.put("large.bin", body_of(300 * 1024, seed=1))
    for url, size in ((medium, 100 * 1024), (large, 300 * 1024)):
        assert fetch(cache, url)[2] == body_of(size, seed=0 if url == medium else 1)
    wait_swapped_out(cache, medium, large)
    for _ in range(2):
        for url, size in ((medium, 100 * 1024), (large, 300 * 1024)):
            status, h, body = fetch(cache, url)
            assert (status, body) == (200, body_of(size, seed=0 if url == medium else 1))
            assert one(h, "X-Cache") == "HIT from localhost"
    lines = log_lines(cache, 6)
    assert [l[0] for l in lines] == ["TCP_MISS", "TCP_MISS"] + ["TCP_MEM_HIT", "TCP_HIT"] * 2, lines
    assert all(l[2] > size for l, size in zip(lines, [100 * 1024, 300 * 1024] * 3)), lines
    assert len(origin.requests_for("medium.bin")) == 1


def memory_held_kb(b):
    m = re.search(r"Storage Mem size:\s+(\d+) KB", cache_page(b, "info"))
    assert m, "no memory size on the info page"
    return int(m.group(1))


def test_memory_stays_within_cache_mem_while_misses_arrive(brelk_factory, origin):
    # 800 objects of 1 KB hold four times a cache_mem of 256 KB, and
    # arrive within a second or two, four connections at a time, each with
    # its requests written at once
    cache = brelk_factory(proxy_config(origin, "cache_mem 256 KB"))
    cache.start()
    n, batch, conns = 800, 50, 4
    urls = [origin.put("many/%d.bin" % i, body_of(1024, seed=i % 251)) for i in range(n)]
    held = []
    for first in range(0, n, batch):
        socks = [connect(cache.http_port) for _ in range(conns)]
        shares = [urls[first + k:first + batch:conns] for k in range(conns)]
        for s, share in zip(socks, shares):
            s.sendall(b"".join(request_bytes(u, keep_alive=True) for u in share))
        for k, (s, share) in enumerate(zip(socks, shares)):
            rest = b""
            for j, u in enumerate(share):
                status, h, body, rest = read_reply(s, rest)
                i = first + k + j * conns
                assert (status, body) == (200, body_of(1024, seed=i % 251)), u
            s.close()
        held.append(memory_held_kb(cache))
    # each append made room for itself: the pages held never passed the
    # budget, however many objects came within a second
    assert max(held) < 256, held
    # the objects and the info pages
    assert tags(cache, n + len(held)) == ["TCP_MISS"] * (n + len(held))
    wait_swapped_out(cache, *urls[:2])
    # the newest are still in memory, the oldest on disk only; all whole
    again = [n - 1, n - 2, 0, 1]
    for i in again:
        status, h, body = fetch(cache, urls[i])
        assert (status, body) == (200, body_of(1024, seed=i % 251)), i
    assert tags(cache, n + len(held) + len(again))[-len(again):] == ["TCP_MEM_HIT"] * 2 + ["TCP_HIT"] * 2


def swap_file_of(b, size):
    """The path of the one swap file of the given object size (header excluded
    it is size plus a little)."""
    found = []
    for top, _, files in os.walk(b.path("cache")):
        for f in files:
            p = os.path.join(top, f)
            if size < os.path.getsize(p) < size + 4096 and f != "swap.state":
                found.append(p)
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("size, after", [
    # kept whole in memory: served from there, then given up
    (100 * 1024, ["TCP_MEM_HIT", "TCP_MISS"]),
    # on disk only: the swap-in refuses the file, the object is fetched again
    (200 * 1024, ["TCP_SWAPFAIL_MISS", "TCP_HIT"]),
])
def test_a_truncated_swap_file_is_never_sent(cache, origin, size, after):
    data = body_of(size, seed=4)
    url = origin.put("cut.bin", data)
    assert fetch(cache, url)[2] == data
    wait_swapped_out(cache, url)
    assert fetch(cache, url)[2] == data
    path = swap_file_of(cache, size)
    os.truncate(path, os.path.getsize(path) - 1)
    for _ in after:
        status, h, body = fetch(cache, url)
        assert (status, body) == (200, data)
    assert tags(cache, 4)[2:] == after
    assert "Size mismatch" in cache.log_text()


def test_large_header_is_rewritten_on_a_memory_hit(cache, origin):
    url = origin.put("bighead.bin", body_of(100, seed=3))
    status, h, _ = fetch(cache, url)
    assert one(h, "Set-Cookie") == "k=v" and one(h, "X-Cache") == "MISS from localhost"
    status, h, body = fetch(cache, url)
    assert (status, body) == (200, body_of(100, seed=3))
    assert one(h, "Set-Cookie") is None, "a hit never passes Set-Cookie on"
    assert one(h, "X-Cache") == "HIT from localhost" and one(h, "X-Pad3") == BIG_PAD
    # ranges of it too
    status, h, body = fetch(cache, url, fields={"Range": "bytes=10-19"})
    assert (status, body) == (206, body_of(100, seed=3)[10:20])


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_client_abort_of_a_large_transfer(brelk_factory, origin):
    # large enough to outrun the socket buffers, small enough to be cached
    cache = brelk_factory(proxy_config(origin, "maximum_object_size 14 MB"))
    cache.start()
    size = 12 * 1024 * 1024
    url = origin.put("large.bin", body_of(1 << 20) * 12)
    small = origin.put("warm.bin", body_of(10))
    fetch(cache, small)
    pid = cache.proc.pid
    baseline = open_fds(pid)
    with connect(cache.http_port) as s:
        s.sendall(request_bytes(url))
        got = 0
        while got < 1024 * 1024:
            data = s.recv(65536)
            assert data
            got += len(data)
    lines = log_lines(cache, 2, timeout=20)
    tag, status, sent, method, logged = lines[1]
    assert (method, logged) == ("GET", url)
    assert got <= sent < size, lines[1]
    # descriptors come back once the fetch has ended or gone on alone
    assert wait_until(lambda: open_fds(pid) <= baseline, 20), (open_fds(pid), baseline)
    # whatever the cache kept is the whole object, never a truncated one
    status, h, body = fetch(cache, url)
    assert status == 200 and len(body) == size and body == body_of(1 << 20) * 12
    assert len(log_lines(cache, 3, timeout=20)) == 3


def test_a_400_to_one_clients_request_leaves_the_cached_copy(cache, origin):
    data = body_of(1500)
    url = origin.put("poison.bin", data)
    assert fetch(cache, url)[0] == 200
    # nginx refuses a header line over 8 KB with 400: that answer depends on
    # what this client sent, not on the URL
    status, _, _ = fetch(cache, url, fields={"Pragma": "no-cache", "X-Junk": "j" * 9000})
    assert status == 400
    status, h, body = fetch(cache, url)
    assert (status, body) == (200, data)
    t = tags(cache, 3)
    assert t[2] in HIT_TAGS, t
    assert len(origin.requests_for("poison.bin")) == 2


def test_one_clients_error_never_replaces_the_cached_copy(cache, origin):
    """A client reloads a cached object (or makes a stale one revalidate)
    with a field the origin refuses: it gets the error, and the next client
    still gets the copy from the cache."""
    failed = []
    urls = {}
    for status in REFUSALS:
        for kind in ("reload", "stale"):
            data = body_of(1200, seed=status)
            name = "poison%d.bin" % status if kind == "reload" else "stale/poison%d.bin" % status
            url = urls[status, kind] = origin.put(name, data)
            got = [fetch(cache, url)[0]]
            fields = {"X-Refuse": str(status)}
            if kind == "reload":
                fields["Pragma"] = "no-cache"
            got.append(fetch(cache, url, fields=fields)[0])
            s, _, body = fetch(cache, url)
            got.append(s if body == data else "%d with another body" % s)
            # a revalidation failing with 5xx serves the stale copy
            want = [200, 200 if kind == "stale" and status >= 500 else status, 200]
            if got != want:
                failed.append((status, kind, got, want))
    assert not failed, failed
    lines = log_lines(cache, 3 * len(urls))
    for (status, kind), url in urls.items():
        last = [l[0] for l in lines if l[4] == url][-1]
        want = HIT_TAGS if kind == "reload" else ("TCP_REFRESH_HIT",)
        if last not in want:
            failed.append((status, kind, last))
    assert not failed, failed


def test_an_error_that_depends_on_the_request_is_not_kept(cache, origin):
    """A URL not cached yet: a 403 or 5xx that one client's request brought
    is not kept, so the next client gets the object; the errors that the
    URL alone decides are kept negatively, as before."""
    failed = []
    for status in REFUSALS:
        data = body_of(900, seed=status)
        name = "first%d.bin" % status
        url = origin.put(name, data)
        first = fetch(cache, url, fields={"X-Refuse": str(status)})[0]
        s, _, body = fetch(cache, url)
        kept = status in (404, 405, 414, 501)
        want = (status, status, False, 1) if kept else (status, 200, True, 2)
        # nginx logs a request after its reply
        wait_until(lambda: len(origin.requests_for(name)) >= want[3], 10)
        got = (first, s, body == data, len(origin.requests_for(name)))
        if got != want:
            failed.append((status, got, want))
    assert not failed, failed


def ahead_origin(ahead, fields=None):
    """An origin whose clock runs ahead of ours by ahead seconds: its Date is
    in our future. fields() gives the other reply fields (by default: the
    object changed a day ago). requests counts GETs."""
    if fields is None:
        fields = lambda: {"Last-Modified": formatdate(time.time() - DAY, usegmt=True)}
    from http.server import BaseHTTPRequestHandler

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def date_time_string(self, timestamp=None):
            return formatdate(time.time() + ahead, usegmt=True)

        def do_GET(self):
            origin.requests += 1
            body = b"ahead\n"
            self.send_response(200)
            for name, value in fields().items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    origin = PythonOrigin(Handler)
    origin.requests = 0
    return origin


@pytest.mark.parametrize("ahead", [1, 300])
def test_a_server_clock_ahead_does_not_make_fresh_objects_stale(brelk_factory, ahead):
    o = ahead_origin(ahead)
    try:
        b = brelk_factory(ALLOW_ALL + "\nrefresh_pattern . 60 50% 1440")
        b.start()
        url = o.url("/ahead")
        for _ in range(2):
            status, _, body = fetch(b, url)
            assert (status, body) == (200, b"ahead\n")
        t = tags(b, 2)
        assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS, t
        assert o.requests == 1
    finally:
        o.stop()


def expires_in(secs):
    """An Expires value secs seconds from now on our clock."""
    return lambda: {"Expires": formatdate(time.time() + secs, usegmt=True)}


# The lifetime the server gives (Expires - Date, or max-age) holds on our
# clock whatever the server's clock says.
SKEWED_LIFETIMES = [
    # expired 100 s before the server's own Date
    {"id": "expires-before-date", "ahead": 400, "fields": expires_in(300), "hit": False},
    {"id": "max-age-hour", "ahead": 400, "fields": lambda: {"Cache-Control": "max-age=3600"},
     "hit": True},
    {"id": "expires-hour-date-second-ahead", "ahead": 1, "fields": expires_in(3600), "hit": True},
]


@pytest.mark.parametrize("case", SKEWED_LIFETIMES, ids=[c["id"] for c in SKEWED_LIFETIMES])
def test_a_server_clock_ahead_keeps_the_lifetime_the_server_gave(brelk_factory, case):
    o = ahead_origin(case["ahead"], case["fields"])
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        url = o.url("/lifetime")
        for _ in range(2):
            status, _, body = fetch(b, url)
            assert (status, body) == (200, b"ahead\n")
        t = tags(b, 2)
        assert t[0] == "TCP_MISS" and (t[1] in HIT_TAGS) == case["hit"], t
        assert o.requests == (1 if case["hit"] else 2)
    finally:
        o.stop()


def raw_origin(replies):
    """An origin that answers each path of replies with its bytes as they
    stand; requests counts GETs by path."""
    from http.server import BaseHTTPRequestHandler

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            origin.requests[self.path] = origin.requests.get(self.path, 0) + 1
            self.wfile.write(replies[self.path])
            self.close_connection = True

    origin = PythonOrigin(Handler)
    origin.requests = {}
    return origin


def client_fields(head):
    """The field names of a reply header as the most eager client reads
    them: any CR or LF ends a line, blanks around a name are not part of
    it. Lower case."""
    lines = re.split(rb"\r\n|\r|\n", head)[1:]
    return [l.partition(b":")[0].strip().lower().decode("latin-1") for l in lines if b":" in l]


def raw_fetch(b, url):
    """(reply head bytes, body) of a GET through the cache."""
    with connect(b.http_port) as s:
        s.sendall(request_bytes(url))
        raw = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            raw += data
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


# A cookie of one client's reply in the forms that are not plain
# "Set-Cookie: ...": the first client gets what the origin sent, read as a
# client reads it; the hit of the second gets no cookie in any form.
STORED_COOKIES = [
    {"id": "set-cookie2", "field": b"Set-Cookie2: x=1", "miss": {"set-cookie2"}, "x-a": None},
    {"id": "blank-before-colon", "field": b"Set-Cookie : x=1", "miss": {"set-cookie"}, "x-a": None},
    {"id": "folded", "field": b"X-A: a\r\n Set-Cookie: x=1", "miss": set(), "x-a": "a Set-Cookie: x=1"},
    {"id": "bare-cr", "field": b"X-A: a\rSet-Cookie: x=1", "miss": set(), "x-a": "a Set-Cookie: x=1"},
    {"id": "bare-cr-in-status-line", "status": b"HTTP/1.0 200 OK\rSet-Cookie: x=1", "field": b"X-B: b",
     "miss": set(), "x-a": None},
]


@pytest.mark.parametrize("case", STORED_COOKIES, ids=[c["id"] for c in STORED_COOKIES])
def test_no_cookie_of_a_stored_reply_reaches_another_client(brelk_factory, case):
    body = b"cookie\n"
    reply = (case.get("status", b"HTTP/1.0 200 OK") + b"\r\nCache-Control: max-age=3600\r\n" +
             case["field"] + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    o = raw_origin({"/c": reply})
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        url = o.url("/c")
        miss_head, miss_body = raw_fetch(b, url)
        hit_head, hit_body = raw_fetch(b, url)
        assert miss_body == body and hit_body == body
        t = tags(b, 2)
        assert t[0] == "TCP_MISS" and t[1] in HIT_TAGS, t
        assert o.requests == {"/c": 1}
        cookies = {"set-cookie", "set-cookie2"}
        assert cookies & set(client_fields(miss_head)) == case["miss"], miss_head
        assert not cookies & set(client_fields(hit_head)), hit_head
        for head in (miss_head, hit_head):
            _, fields, _ = split_reply(head + b"\r\n\r\n")
            assert fields.get("x-a") == case["x-a"], head
    finally:
        o.stop()


# An Expires whose fields are not where its form puts them is no date: the
# reply is already expired, and the next request goes to the origin.
BAD_EXPIRES = ["Thu, 18 Aug 50 02:01:18 GMT", "Thu Aug 18 02:01:18 20500"]


@pytest.mark.parametrize("expires", BAD_EXPIRES)
def test_an_expires_that_is_no_date_is_stale(brelk_factory, expires):
    o = ahead_origin(0, lambda: {"Expires": expires})
    try:
        b = brelk_factory(ALLOW_ALL)
        b.start()
        url = o.url("/expires")
        for _ in range(2):
            status, _, body = fetch(b, url)
            assert (status, body) == (200, b"ahead\n")
        t = tags(b, 2)
        assert t[1] not in HIT_TAGS, t
        assert o.requests == 2
    finally:
        o.stop()
