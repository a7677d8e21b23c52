"""A disk that fills, each on a small tmpfs of the test's own: the access
and store logs on a full disk."""

import contextlib
import errno
import grp
import os
import pwd
import re
import subprocess

import pytest

from conftest import fetch, log_entries, wait_until
from test_disk_store import wait_validated

HIT_TAGS = ("TCP_HIT", "TCP_MEM_HIT")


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
