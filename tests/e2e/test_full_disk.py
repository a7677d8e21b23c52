"""A disk that fills, each on a small tmpfs of the test's own: the cache
directory's disk filled while the server serves (it stops storing there,
serves its misses and hits, and stores again once the disk has room, with
its swap log made whole), a server started on a full disk, the access and
store logs on a full disk, and swap-outs begun together that would take the
directory past its size."""

import contextlib
import errno
import grp
import os
import pwd
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import PythonOrigin, fetch, http_request, log_entries, wait_until
from test_disk_store import sized_cache_dir, storedir_sizes, wait_validated

HIT_TAGS = ("TCP_HIT", "TCP_MEM_HIT")
ENOSPC_LINE = "disk write error: (28) No space left on device"
PURGE = "acl purge method PURGE\nhttp_access allow purge"


@contextlib.contextmanager
def own_tmpfs(path, size_kb):
    """A tmpfs of size_kb KB mounted on path for the server's user while the
    block runs, unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system of its own needs root")
    os.makedirs(path, exist_ok=True)
    owner = "uid=%d,gid=%d" % (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0750,%s" % (size_kb, owner),
                        "brelk-test-full", path], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a file system: %s" % r.stderr.strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path])


def fill(fs, path=None):
    """Fills file system fs to its last byte with a file of its own (path,
    or a new one); returns the file's path (removing it gives the room
    back)."""
    path = path or os.path.join(fs, "filler")
    with open(path, "ab", buffering=0) as f:
        for chunk in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
    assert os.statvfs(fs).f_bavail == 0
    return path


def body_for(name, size):
    """The bytes an object of the test holds: its name over and over."""
    unit = (name + "|").encode()
    return (unit * (size // len(unit) + 1))[:size]


def tags_of(b, url):
    return [e[0] for e in log_entries(b) if e[3] == url]


def swapped_out(b):
    """URLs of the SWAPOUT lines of b's store log."""
    return {l.split()[-1] for l in b.log_text(b.store_log).splitlines() if " SWAPOUT " in l}


def fetch_right(b, url, body):
    """GET url through b; fails unless it is answered 200 with body."""
    status, got = fetch(b, url)
    assert status == 200 and got == body, (url, status, len(got))


def fetch_tag(b, url, body):
    """fetch_right, then the tag of its access-log line (the log is written
    a moment later)."""
    seen = len(tags_of(b, url))
    fetch_right(b, url, body)
    assert wait_until(lambda: len(tags_of(b, url)) > seen, 10), "no access-log line for %s" % url
    return tags_of(b, url)[-1]


def purge(b, url):
    """PURGE url through b; its status."""
    return http_request(b.http_port, "PURGE", url)[0]


class Load:
    """Clients fetching urls (a dict url -> body) in turn through b while the
    block runs; every answer they get must be whole. A refused connection
    (a server being started) is tried again."""

    def __init__(self, b, urls, clients=4):
        self.b, self.urls = b, list(urls.items())
        self.stop = threading.Event()
        self.wrong, self.answered = [], [0]
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(clients)]

    def run(self, i):
        n = i
        while not self.stop.is_set():
            url, body = self.urls[n % len(self.urls)]
            n += len(self.threads)
            try:
                status, got = fetch(self.b, url, timeout=10)
            except OSError:
                time.sleep(0.05)
                continue
            if status != 200 or got != body:
                self.wrong.append((url, status, len(got)))
            self.answered[0] += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def swap_files(b):
    """Sizes of the swap files under b's cache directory."""
    sizes = []
    for root, _, files in os.walk(b.path("cache")):
        sizes += [os.path.getsize(os.path.join(root, n)) for n in files if re.fullmatch(r"[0-9A-F]{8}", n)]
    return sizes


def test_a_full_disk_stops_storing_and_the_directory_comes_back_with_its_journal_whole(brelk_factory,
                                                                                       origin):
    """An 8 MB directory on a 12 MB disk, which a file of another program
    fills while the server serves, leaving room for one more swap file but
    not for the swap log's next page: the ADD record of that file is written
    in part, and cut off. Misses are then served but not kept, hits come from
    the files the directory has, and its size is at most what the disk has
    room for, never more than configured; once the file is removed the
    directory gets its size back, rewrites its swap log whole and stores
    again. A kill -9 then brings back what is on disk: the object whose
    record was lost, and not the purged one."""
    b = brelk_factory("http_access allow all\n" + PURGE)
    sized_cache_dir(b, 8)

    def objects(kind, n):
        return {origin.put("%s/%d" % (kind, i), body_for("%s%d" % (kind, i), 40000), age=3600):
                body_for("%s%d" % (kind, i), 40000) for i in range(n)}

    kept, late, new = objects("kept", 40), objects("late", 1), objects("newer", 10)
    churn = list(kept)[-1]
    log = b.path("cache", "swap.state")
    with own_tmpfs(b.path("cache"), 12 * 1024) as fs:
        b.start()
        wait_validated(b)
        for url, body in kept.items():
            fetch_right(b, url, body)
        assert wait_until(lambda: set(kept) <= swapped_out(b), 20), "the first objects were not all stored"
        # DEL and ADD records of one object until the log's next record
        # straddles the end of its last page
        for step in range(400):
            size = os.path.getsize(log)
            if 4096 - 48 < size % 4096:
                break
            if step % 2 == 0:
                assert purge(b, churn) == 200
            else:
                fetch_right(b, churn, kept[churn])
            assert wait_until(lambda: os.path.getsize(log) == size + 48, 10), (step, size, os.path.getsize(log))
        assert 4096 - 48 < os.path.getsize(log) % 4096
        churned = step % 2 == 1  # the churned object was purged last
        filler = fill(fs)
        pages = (max(swap_files(b)) + 4095) // 4096
        os.truncate(filler, os.path.getsize(filler) - pages * 4096)
        lost = b.log_text().count("cache_dir #0: swap log records not written")
        [(url, body)] = late.items()
        before = os.path.getsize(log)
        fetch_right(b, url, body)
        b.wait_for_log("cache_dir #0: swap log records not written", count=lost + 1)
        assert ENOSPC_LINE in b.log_text()
        b.wait_for_log("WARNING: Shrinking cache_dir #0 to ")
        assert os.path.getsize(log) == before, "a record written in part stays"
        sizes = [storedir_sizes(b)]
        for url, body in new.items():
            assert fetch_tag(b, url, body) == "TCP_MISS"
            assert fetch_tag(b, url, body) == "TCP_MISS", "a miss of a full disk is kept"
            sizes.append(storedir_sizes(b))
        for url, body in list(kept.items())[:30] + list(late.items()):
            assert fetch_tag(b, url, body) in HIT_TAGS, url
        assert all(m <= 8192 for m, _ in sizes), sizes
        assert sizes[-1][0] < 8192, "the directory holds more than its disk has room for: %s" % sizes
        assert b.proc.poll() is None

        mended = "a swap log lost records: rewriting the logs"
        mended_before = b.log_text().count(mended)
        os.unlink(filler)
        assert wait_until(lambda: storedir_sizes(b)[0] == 8192, 30), storedir_sizes(b)
        b.wait_for_log("cache_dir #0: the disk has room again: back to 8192 KB")
        b.wait_for_log(mended, count=mended_before + 1, timeout=20)
        for url, body in new.items():
            fetch_right(b, url, body)
        assert wait_until(lambda: set(new) <= swapped_out(b), 20), "nothing is stored once the disk has room"
        for url, body in new.items():
            assert fetch_tag(b, url, body) in HIT_TAGS, url

        # what the journal says after a kill -9 is what is on disk
        b.signal(signal.SIGKILL)
        b.wait_exit()
        assert os.path.getsize(log) % 48 == 0
        since = len(b.log_text())
        b.start()
        wait_validated(b, since)
        for url, body in list(kept.items()) + list(late.items()) + list(new.items()):
            tag = fetch_tag(b, url, body)
            if url == churn and churned:
                assert tag == "TCP_MISS", "a purged object came back from the swap log"
            else:
                assert tag in HIT_TAGS, url
        b.stop()


def test_a_server_started_on_a_full_disk_serves_and_stores_once_it_has_room(brelk_factory, origin):
    """A directory whose disk is full when the server starts under load: the
    rewrite of its swap log cannot be written, the old log stays, and the
    server serves its hits and misses; once the disk has room the log is
    rewritten whole and new objects are stored. After a clean restart every
    object is back."""
    b = brelk_factory("http_access allow all")
    sized_cache_dir(b, 4)
    old = {origin.put("old/%d" % i, body_for("old%d" % i, 30000), age=3600): body_for("old%d" % i, 30000)
           for i in range(30)}
    new = {origin.put("new/%d" % i, body_for("new%d" % i, 30000), age=3600): body_for("new%d" % i, 30000)
           for i in range(10)}
    with own_tmpfs(b.path("cache"), 8 * 1024) as fs:
        b.start()
        wait_validated(b)
        for url, body in old.items():
            fetch_right(b, url, body)
        assert wait_until(lambda: set(old) <= swapped_out(b), 20)
        b.signal(signal.SIGINT)
        assert b.wait_exit(20) == 0
        filler = fill(fs)
        since = len(b.log_text())
        with Load(b, dict(list(old.items()) + list(new.items()))) as load:
            b.start()
            text = wait_validated(b, since)
            assert "swap.state.clean: write: (28) No space left on device" in text, text
            assert "storeDirWriteRewriteSwapLog: Failed to write swap log; cache_dir #0 keeps its old log" in text
            assert storedir_sizes(b)[0] < 4096, "the directory holds more than its full disk has room for"
            at = load.answered[0]
            assert wait_until(lambda: load.answered[0] >= at + 100, 30), "the load stalled"
        assert not load.wrong, load.wrong[:5]
        for url, body in old.items():
            assert fetch_tag(b, url, body) in HIT_TAGS, url
        assert b.proc.poll() is None

        os.unlink(filler)
        mended = "a swap log lost records: rewriting the logs"
        b.wait_for_log(mended, count=b.log_text()[:since].count(mended) + 1, timeout=30)
        assert wait_until(lambda: storedir_sizes(b)[0] == 4096, 30), storedir_sizes(b)
        for url, body in new.items():
            fetch_right(b, url, body)
        assert wait_until(lambda: set(new) <= swapped_out(b), 20), "nothing is stored once the disk has room"
        b.signal(signal.SIGINT)
        assert b.wait_exit(20) == 0
        since = len(b.log_text())
        b.start()
        wait_validated(b, since)
        for url, body in list(old.items()) + list(new.items()):
            assert fetch_tag(b, url, body) in HIT_TAGS, url
        b.stop()


def test_the_logs_on_a_full_disk_lose_lines_but_end_nothing(brelk_factory, origin):
    """The access log, the store log and the cache log on a disk of their own
    that fills: requests are answered and objects stored while their lines
    are lost; once the disk has room the logs are written again, and the
    cache log says how much each of the others lost."""
    from conftest import Brelk
    b = brelk_factory("http_access allow all")
    logs = b.path("logs")
    b.cache_log, b.access_log, b.store_log = (os.path.join(logs, n) for n in ("cache.log", "access.log",
                                                                               "store.log"))
    named = ("cache_log ", "cache_access_log ", "cache_store_log ")
    b.base_config = lambda: [l for l in Brelk.base_config(b) if not l.startswith(named)] + \
        ["cache_log %s" % b.cache_log, "cache_access_log %s" % b.access_log, "cache_store_log %s" % b.store_log]
    during = {origin.put("d/%d" % i, body_for("d%d" % i, 5000), age=3600): body_for("d%d" % i, 5000)
              for i in range(200)}
    after = {origin.put("a/%d" % i, body_for("a%d" % i, 5000), age=3600): body_for("a%d" % i, 5000)
             for i in range(5)}
    with own_tmpfs(logs, 1024) as fs:
        b.write_config(b.extra_config)
        b.start()
        wait_validated(b)
        filler = fill(fs)
        for url, body in during.items():
            fetch_right(b, url, body)
        for url, body in during.items():
            fetch_right(b, url, body)
        assert b.proc.poll() is None
        os.unlink(filler)
        for url, body in after.items():
            fetch_right(b, url, body)
            fetch_right(b, url, body)
        for log in (b.access_log, b.store_log):
            assert wait_until(lambda: re.search(r"%s: writes succeed again; [1-9]\d* bytes were dropped" %
                                                re.escape(log), b.log_text()), 10), b.log_text()[-3000:]
        logged = sum(len(tags_of(b, u)) for u in during)
        assert logged < 2 * len(during), "no access-log line was lost"
        # the objects of the full disk's time were stored all the same
        for url, body in list(during.items())[-20:] + list(after.items()):
            assert fetch_tag(b, url, body) in HIT_TAGS, url
        assert set(after) <= swapped_out(b)
        b.stop()


class ConcurrentOrigin:
    """An origin whose objects (sizes given by name) announce their length
    and send their first 128 KB at once, the rest only once `together`
    requests have arrived: their swap-outs begin together."""

    def __init__(self, sizes, together):
        from http.server import BaseHTTPRequestHandler
        self.sizes = sizes
        self.barrier = threading.Barrier(together, timeout=20)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.lstrip("/")
                body = body_for(name, outer.sizes[name])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")
                self.end_headers()
                self.wfile.write(body[:131072])
                self.wfile.flush()
                try:
                    outer.barrier.wait()
                except threading.BrokenBarrierError:
                    pass
                self.wfile.write(body[131072:])

        self.server = PythonOrigin(Handler)

    def url(self, name):
        return self.server.url(name)

    def stop(self):
        self.server.stop()


def concurrent_misses(b, sizes, names, peak):
    """One miss for each name at once (their origin holds them back until all
    have arrived), each checked whole, while peak[0] keeps the largest
    (Maximum Size, Current Size) over."""
    origin = ConcurrentOrigin(sizes, len(names))
    wrong = []

    def get(name):
        status, got = fetch(b, origin.url(name), timeout=60)
        if status != 200 or got != body_for(name, sizes[name]):
            wrong.append((name, status, len(got)))

    try:
        threads = [threading.Thread(target=get, args=(n,)) for n in names]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak.append(storedir_sizes(b))
            time.sleep(0.02)
        for t in threads:
            t.join()
    finally:
        origin.stop()
    assert not wrong, wrong[:5]


def rounds_of_misses(brelk_factory, disk_kb, rounds, seed):
    """A 20 MB directory on a disk of disk_kb KB of its own, filled from empty
    by rounds of 30 misses of 0.5-1 MB at once; returns the server (stopped)
    and every (Maximum Size, Current Size) seen meanwhile."""
    import random
    rnd = random.Random(seed)
    b = brelk_factory("http_access allow all\ncache_mem 8 MB")
    sized_cache_dir(b, 20)
    seen = []
    with own_tmpfs(b.path("cache"), disk_kb):
        b.start()
        wait_validated(b)
        for r in range(rounds):
            names = ["r%do%d" % (r, i) for i in range(30)]
            sizes = {n: rnd.randrange(512 * 1024, 1024 * 1024) for n in names}
            concurrent_misses(b, sizes, names, seen)
        time.sleep(1)
        seen.append(storedir_sizes(b))
        b.stop()
    return b, seen


def test_swap_outs_begun_together_keep_the_directory_within_its_size(brelk_factory):
    """30 misses of 0.5-1 MB at once into a 20 MB directory (on a disk that
    could take twice that): each swap file counts from its start, so those
    that would take the directory past its size are served but not kept, and
    the Current Size never passes the Maximum Size."""
    b, seen = rounds_of_misses(brelk_factory, 40 * 1024, 1, 58)
    assert all(m == 20480 for m, _ in seen), seen
    most = max(c for _, c in seen)
    assert most <= 20480, "Current Size reached %d KB of 20480" % most
    assert most >= 20480 * 80 // 100, "the directory was hardly filled: %d KB" % most


def test_a_directory_filled_from_empty_on_a_disk_barely_bigger_never_fills_it(brelk_factory):
    """A 20 MB directory on a 21 MB disk, filled from empty by rounds of 30
    misses of 0.5-1 MB at once: it stays within its size, so the disk never
    refuses a write and the directory keeps its size."""
    b, seen = rounds_of_misses(brelk_factory, 21 * 1024, 3, 5858)
    assert ENOSPC_LINE not in b.log_text(), "the disk filled"
    assert "Shrinking" not in b.log_text()
    assert all(m == 20480 for m, _ in seen), seen
    assert max(c for _, c in seen) <= 20480
