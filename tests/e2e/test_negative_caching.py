"""Error replies kept for everyone, through a running server and an origin
of the test's own: what one client's request brings never costs the other
clients the cached copy, so an error planted afterwards is not what they
get; and an error reply is kept only as long as its own freshness allows
(never longer than negative_ttl), not at all when that is already over."""

import re
import socket
import struct
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import Brelk, PythonOrigin, access_log_lines, cache_page, exchange, split_reply, wait_until

ACCESS = "acl localhost src 127.0.0.1/255.255.255.255\nhttp_access allow localhost\nhttp_access deny all"
HIT_TAGS = ("TCP_HIT", "TCP_MEM_HIT")
BIG = 2 * 1024 * 1024
# what the origin sends of a held reply before it waits
HELD_PART = 64 * 1024


def body_of(n, seed):
    return bytes((i * 7 + i // 251 + seed) % 256 for i in range(n))


class Origin(PythonOrigin):
    """GET /NAME answers 200 with the body put for NAME, fresh for ten
    minutes; a request carrying X-HTTP-Method-Override is refused with 405
    (as a filter in front of an application would), one with Authorization
    gets that user's own body. After a path's first request, a path put
    with hold=True sends HELD_PART bytes of its body and then waits until
    release is set. /neg/NAME answers the status and fields set for NAME.
    Requests are counted by path."""

    def __init__(self):
        self.bodies = {}
        self.holds = set()
        self.errors = {}
        self.counts = {}
        self.release = threading.Event()
        self.lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with origin.lock:
                    n = origin.counts[self.path] = origin.counts.get(self.path, 0) + 1
                if self.path in origin.errors:
                    status, fields = origin.errors[self.path]
                    self.answer(status, b"not here\n", fields())
                    return
                if self.headers.get("X-HTTP-Method-Override"):
                    self.answer(405, b"no such method here\n", [("Allow", "GET")])
                    return
                body = origin.bodies[self.path]
                if self.headers.get("Authorization"):
                    body = b"this user's own page\n"
                fields = [("Cache-Control", "max-age=600"),
                          ("Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT")]
                if n == 1 or self.path not in origin.holds:
                    self.answer(200, body, fields)
                    return
                self.answer(200, body[:HELD_PART], fields, length=len(body))
                origin.release.wait(20)
                try:
                    self.wfile.write(body[HELD_PART:])
                except OSError:
                    pass  # the proxy gave the fetch up

            def answer(self, status, body, fields, length=None):
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body) if length is None else length))
                for name, value in fields:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()

        super().__init__(Handler)

    def put(self, path, body, hold=False):
        self.bodies[path] = body
        if hold:
            self.holds.add(path)
        return self.url(path)

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.release.set()
    o.stop()


def get(b, url, fields=""):
    status, headers, body = split_reply(exchange(b.http_port, "GET %s HTTP/1.0\r\n%s\r\n" % (url, fields), 30))
    return status, body


class Log:
    """The access log of a cache as (tag, status, size, url), read once it
    holds the lines the test has caused so far (cache-manager requests left
    out)."""

    def __init__(self, b):
        self.b = b
        self.expected = 0

    def lines(self):
        out = []
        for line in self.b.log_text(self.b.access_log).splitlines():
            f = line.split()
            if len(f) > 6 and not f[6].startswith("cache_object:"):
                out.append((f[3].split("/")[0], int(f[3].split("/")[1]), int(f[4]), f[6]))
        return out

    def wait(self, more=1):
        self.expected += more
        got = wait_until(lambda: len(self.lines()) >= self.expected and self.lines(), 20)
        assert got and len(got) >= self.expected, "expected %d access-log lines, got:\n%s" % (
            self.expected, self.b.log_text(self.b.access_log))
        return got


def swapped_out(b, url):
    """Waits until the store log shows url written to disk."""
    assert wait_until(lambda: any(" SWAPOUT " in l and l.endswith(" " + url)
                                  for l in b.log_text(b.store_log).splitlines()), 20), \
        "%s was not written to disk:\n%s" % (url, b.log_text(b.store_log))


def reload_with_authorization(b, origin, url):
    """A reload carrying credentials: the origin's 200 is that user's."""
    status, body = get(b, url, "Pragma: no-cache\r\nAuthorization: Basic dXNlcjpwYXNz\r\n")
    assert (status, body) == (200, b"this user's own page\n"), (status, body[:100])


def reload_abandoned(b, origin, url):
    """A reload that its client resets once the first bytes have come: the
    origin holds the rest back until then."""
    s = socket.create_connection(("127.0.0.1", b.http_port), timeout=20)
    s.sendall(("GET %s HTTP/1.0\r\nPragma: no-cache\r\n\r\n" % url).encode())
    got = b""
    while len(got) < HELD_PART // 2:
        chunk = s.recv(65536)
        assert chunk, "the reload ended after %d bytes" % len(got)
        got += chunk
    assert got.startswith(b"HTTP/1.0 200"), got[:200]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# (how one client evicts the cached copy in the old way, whether the body
# is large enough to be held back by the origin)
EVICTIONS = [
    (reload_with_authorization, False),
    (reload_abandoned, True),
]


@pytest.mark.parametrize("evict,big", EVICTIONS, ids=[e[0].__name__ for e in EVICTIONS])
def test_an_error_planted_after_one_clients_reload_is_not_served(brelk_factory, origin, evict, big):
    """A good client caches an object; another's reload brings a reply that
    is not stored (its own credentials, or it resets the transfer); then a
    request the origin refuses with 405. The next plain client still gets
    the good copy from the cache."""
    b = brelk_factory(ACCESS)
    b.start()
    log = Log(b)
    path = "/object.bin"
    good = body_of(BIG if big else 5000, 1)
    url = origin.put(path, good, hold=big)
    assert get(b, url) == (200, good)
    log.wait()
    swapped_out(b, url)
    evict(b, origin, url)
    assert origin.count(path) == 2
    tag, status, size, logged_url = log.wait()[-1]
    assert (status, logged_url) == (200, url), (tag, status, logged_url)
    if big:
        # the reset came while the reply was still arriving
        assert size < len(good), size
    origin.release.set()
    # the planted request, plain and as a reload
    status, _ = get(b, url, "X-HTTP-Method-Override: DELETE\r\n")
    assert status in (200, 405), status
    log.wait()
    status, _ = get(b, url, "Pragma: no-cache\r\nX-HTTP-Method-Override: DELETE\r\n")
    assert status == 405, status
    log.wait()
    status, body = get(b, url)
    lines = log.wait()
    assert (status, body == good) == (200, True), (status, body[:100], lines)
    tag, logged, _, logged_url = lines[-1]
    assert (tag, logged, logged_url) in [(t, 200, url) for t in HIT_TAGS], lines
    # the swap log says so too: after a crash the copy is found on disk
    b.proc.kill()
    b.proc.wait()
    b.start()
    b.wait_for_log("Completed Validation Procedure", timeout=20, count=2)
    assert get(b, url) == (200, good)
    assert log.wait()[-1][:2] == ("TCP_HIT", 200)
    assert origin.count(path) == 3


def cachable_stats(b):
    """The counts of the store_check_cachable_stats page by category."""
    page = cache_page(b, "store_check_cachable_stats")
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\S+)\t(\d+)$", page, re.M)}


def test_a_reload_into_a_full_cache_leaves_the_copy_it_cannot_replace(brelk_factory, origin):
    """A cache directory filled past the point where new objects are refused
    (their lastref is too recent for replacement to make room): a plain
    reload of a cached object brings a 200 that the swap-out refuses to
    keep. The cached copy stays, so the error planted next is not what the
    following client gets."""
    b = brelk_factory(ACCESS)
    b.base_config = lambda: [("cache_dir %s 2 4 4" % b.path("cache")) if l.startswith("cache_dir ") else l
                             for l in Brelk.base_config(b)]
    b.write_config(b.extra_config)
    b.start()
    log = Log(b)
    good = body_of(20000, 2)
    url = origin.put("/kept.bin", good)
    assert get(b, url) == (200, good)
    log.wait()
    swapped_out(b, url)
    n = 0
    while cachable_stats(b).get("no.lru_age_too_low", 0) == 0:
        assert n < 40, "the 2 MB directory never refused an object: %s" % cachable_stats(b)
        filler = body_of(100000, 3 + n)
        assert get(b, origin.put("/fill/%d" % n, filler)) == (200, filler)
        log.wait()
        n += 1
    refused = cachable_stats(b)["no.lru_age_too_low"]
    assert get(b, url, "Pragma: no-cache\r\n") == (200, good)
    log.wait()
    assert origin.count("/kept.bin") == 2
    # the new copy was refused, as the fillers were
    assert wait_until(lambda: cachable_stats(b)["no.lru_age_too_low"] > refused, 10), cachable_stats(b)
    status, _ = get(b, url, "X-HTTP-Method-Override: DELETE\r\n")
    assert status in (200, 405), status
    log.wait()
    status, body = get(b, url)
    lines = log.wait()
    assert (status, body == good) == (200, True), (status, body[:100], lines[-3:])
    assert lines[-1][:2] in [(t, 200) for t in HIT_TAGS], lines[-3:]


NEGATIVE_TTL = 6


def expires_after(seconds):
    """An Expires field that many seconds after the reply's Date (before it
    when negative); the origin sends Date itself."""
    return [("Expires", formatdate(time.time() + seconds, usegmt=True))]


# (status, the reply's freshness fields, how the four requests for it are
# answered: M from the origin, H from the cache). The second request follows
# the first at once, the third comes 3.5 s and the fourth 7.5 s after the
# first; negative_ttl is NEGATIVE_TTL seconds.
FRESHNESS = [
    (404, lambda: [], "MHHM"),  # nothing said: negative_ttl
    (405, lambda: [], "MHHM"),
    (404, lambda: [("Cache-Control", "max-age=600")], "MHHM"),  # longer: negative_ttl
    (404, lambda: [("Cache-Control", "max-age=2")], "MHMM"),  # shorter: its own
    (404, lambda: [("Cache-Control", "max-age=2")] + expires_after(3600), "MHMM"),
    (404, lambda: expires_after(2), "MHMM"),
    (404, lambda: [("Cache-Control", "max-age=0")], "MMMM"),  # over at once: not kept
    (405, lambda: [("Cache-Control", "max-age=0")], "MMMM"),
    (404, lambda: [("Cache-Control", "max-age=0, must-revalidate")], "MMMM"),
    (404, lambda: [("Cache-Control", "must-revalidate,max-age=0")], "MMMM"),
    (404, lambda: expires_after(0), "MMMM"),
    (404, lambda: expires_after(-60), "MMMM"),
    (404, lambda: [("Expires", "0")], "MMMM"),  # not a date: already expired
    (414, lambda: [("Cache-Control", "max-age=0")], "MMMM"),
    # held while forwarding might ask another server, then kept the same way
    (501, lambda: [], "MHHM"),
    (501, lambda: [("Cache-Control", "max-age=2")], "MHMM"),
    (501, lambda: [("Cache-Control", "max-age=0")], "MMMM"),
]


def test_an_error_reply_is_kept_no_longer_than_its_own_freshness(brelk_factory, origin):
    b = brelk_factory(ACCESS + "\nnegative_ttl %d seconds" % NEGATIVE_TTL)
    b.start()
    paths = []
    for n, (status, fields, _) in enumerate(FRESHNESS):
        path = "/neg/%d" % n
        origin.errors[path] = (status, fields)
        paths.append(path)
    seen = {p: [] for p in paths}
    first = {}

    def ask(n, path):
        before = origin.count(path)
        status, _ = get(b, origin.url(path))
        assert status == FRESHNESS[n][0], (path, status)
        seen[path].append("M" if origin.count(path) > before else "H")

    for n, path in enumerate(paths):
        first[path] = time.monotonic()
        ask(n, path)
        ask(n, path)
    for at in (3.5, 7.5):
        for n, path in enumerate(paths):
            time.sleep(max(0, first[path] + at - time.monotonic()))
            ask(n, path)
    failed = [(FRESHNESS[n][0], FRESHNESS[n][1](), "".join(seen[p]), FRESHNESS[n][2])
              for n, p in enumerate(paths) if "".join(seen[p]) != FRESHNESS[n][2]]
    assert not failed, failed
    tags = [l.split()[3] for l in access_log_lines(b, 4 * len(paths), timeout=20)]
    assert sum(t.startswith("TCP_NEGATIVE_HIT/") for t in tags) == \
        sum(w.count("H") for _, _, w in FRESHNESS), tags
