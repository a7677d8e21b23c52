"""Swap-file numbers of a cache directory whose objects are far smaller than
store_avg_object_size: the directory's file map, sized for objects of that
average, fills long before the disk. It grows then, so that caching goes
on, and the swap log and the rebuild after a restart take the numbers
beyond the size the configuration gives the map."""

import http.client
import re
import threading
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import Brelk, PythonOrigin, cache_page, log_entries, wait_until
from test_disk_store import count_line, decode_log, wait_validated

BODY = b"b" * 100
HITS = {"TCP_HIT", "TCP_MEM_HIT"}
# The last objects fetched, asked for again.
LAST = 100
# Objects the server stores of its own (icons, its digest), at most.
OWN_OBJECTS = 50


class SmallObjects(BaseHTTPRequestHandler):
    """A 100-byte object, fresh for a day, for every path; connections are
    kept."""
    protocol_version = "HTTP/1.1"
    # The head and the body leave in two writes: each reply would wait for a
    # delayed acknowledgement otherwise.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Cache-Control", "max-age=86400")
        self.send_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")
        self.end_headers()
        self.wfile.write(BODY)


@pytest.fixture
def small_origin():
    o = PythonOrigin(SmallObjects)
    yield o
    o.stop()


def fetch_all(b, urls, connections=4):
    """GETs every URL through cache b, one after another on each of a few
    kept connections (each takes every connections-th URL, in order);
    returns the URLs whose answer was not the object."""
    bad = []

    def run(part):
        conn = http.client.HTTPConnection("127.0.0.1", b.http_port, timeout=30)
        for url in urls[part::connections]:
            conn.request("GET", url)
            r = conn.getresponse()
            if r.status != 200 or r.read() != BODY:
                bad.append(url)
            if r.will_close:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", b.http_port, timeout=30)
        conn.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return bad


def tags_of(b, urls, since):
    """The access-log tags of the requests for urls after the first since
    lines."""
    wanted = set(urls)
    return [e[0] for e in log_entries(b)[since:] if e[3] in wanted]


def refetched_tags(b, urls):
    """Fetches urls again and returns their access-log tags."""
    since = len(log_entries(b))
    assert fetch_all(b, urls, connections=1) == []
    assert wait_until(lambda: len(tags_of(b, urls, since)) >= len(urls), 20)
    return tags_of(b, urls, since)


def filemap_figures(b):
    """(bits in use, size) of the storedir page's one directory."""
    m = re.search(r"Filemap bits in use: (\d+) of (\d+) \(\d+%\)", cache_page(b, "storedir"))
    assert m, cache_page(b, "storedir")
    return int(m.group(1)), int(m.group(2))


@pytest.mark.parametrize("size_mb,count", [
    # The directory holds 1800 such objects (1 KB each on the disk's count),
    # below its low water mark; its map is sized for 2 x 2048 / 13 = 315.
    (2, 1800),
    # 20,000 objects, for a map sized for 2 x 32768 / 13 = 5041.
    (32, 20000),
], ids=["2MB-1800", "32MB-20000"])
def test_small_objects_are_cached_beyond_the_configured_map(brelk_factory, small_origin, size_mb, count):
    configured = 2 * size_mb * 1024 // 13
    b = brelk_factory("http_access allow all")
    b.base_config = lambda: [("cache_dir %s %d 16 16" % (b.path("cache"), size_mb))
                             if l.startswith("cache_dir ") else l for l in Brelk.base_config(b)]
    b.write_config(b.extra_config)
    b.start()
    urls = [small_origin.url("/o/%d" % i) for i in range(count)]
    assert fetch_all(b, urls) == []
    last = urls[-LAST:]
    tags = refetched_tags(b, last)
    assert set(tags) <= HITS, "the last objects fetched are not hits: %s" % sorted(set(tags))
    # Every object has its number (the server's own objects, its icons and
    # digest, a few more).
    assert wait_until(lambda: filemap_figures(b)[0] >= count, 20), filemap_figures(b)
    used, size = filemap_figures(b)
    assert count <= used <= count + OWN_OBJECTS and used <= size, (used, size)
    assert size > configured

    # A clean restart: the log names the numbers beyond the configured map,
    # and the rebuild takes every one of them.
    b.stop()
    numbers = [r[1] for r in decode_log(b.path("cache", "swap.state"))]
    assert len(numbers) == count
    assert max(numbers) >= configured
    since = len(b.log_text())
    b.start()
    text = wait_validated(b, since)
    assert count_line(text, "Objects loaded.") == len(numbers)
    assert count_line(text, "Invalid entries.") == 0
    assert "  Validated %d Entries" % len(numbers) in text
    tags = refetched_tags(b, last)
    assert set(tags) == {"TCP_HIT"}, "the last objects fetched are not disk hits after the restart: %s" % tags
    assert count <= filemap_figures(b)[0] <= count + OWN_OBJECTS
