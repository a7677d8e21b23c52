#!/usr/bin/env python3
"""A long run of mixed traffic through one server with a sibling beside it,
watching what must not grow while the server runs: memory, descriptors,
pool objects and cbdata entries.

The clients fetch small, medium and large objects (hits, misses that fill
the cache so that it replaces what it holds, revalidations of objects that
go stale and objects the origin rewrites), ranges, HEADs, reloads, POSTs,
answers the origin or the network refuses, CONNECT tunnels, FTP files and
listings, gopher menus and manager pages, URLs a redirector rewrites or
redirects, URLs an access list denies and PURGEs; some leave before the
answer or in the middle of a body. Every answer is checked against what the origin holds.
Meanwhile the logs are rotated and the configuration read again.

The run is a warm-up and three equal rounds, each followed by a pause with
no client: at each pause the server's resident memory, descriptors, pool
objects in use and cbdata entries are taken. What grew over both later
rounds by more than a margin is reported and fails the run, as does a wrong
answer, a server that ended or a sanitizer report. Resident memory says
most on an optimised build (a sanitizer build holds freed memory back for a
while); the sanitizer build checks every access.

    tests/soak/soak.py --build build-rel --minutes 30

Production's events, each an option:
- --stop-every S stops the server about every S seconds and starts it again
  at once while the clients go on: kill -9 at a random moment, kill -9 right
  after "Ready" (while its swap log is read), kill -9 right after a rotate
  (while swap.state is rewritten), a clean shutdown, and one right after
  "Ready". What a client meets while the server is down is counted, not
  failed; a wrong body fails at any time. After each restart the time to the
  first hit of an object cached before the stop is taken, and once the
  rebuild is over the objects of a set kept on disk before the stop must be
  hits again: all of them after a clean stop with room on the disk, most of
  them after kill -9. The server is restarted between the rounds, so growth
  is judged on the sibling alone.
- --full-disk puts the cache_dir on a tmpfs of its own with a filler file
  that leaves the directory less room than its size, removed and written
  again now and then: the disk really fills. The storedir page is read every
  second: Current Size never above Maximum Size by more than a small margin
  (but for the moments after the size was cut), Maximum Size never above the
  configured size, and back at it once the filler is gone.
- --resize reads the configuration again with a larger and a smaller
  cache_dir size, in turn with the configured one.

    tests/soak/soak.py --build build-rel --minutes 25 --stop-every 20 --full-disk --resize --cache-mb 100
"""

import argparse
import errno
import grp
import hashlib
import http.client
import os
import pwd
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))
import fuzz_harness  # noqa: E402

SMALL = 300          # 1 KB objects, fresh for long
MEDIUM = 20          # 100 KB objects
STALE = 20           # small objects modified seconds ago: stale soon, revalidated
LARGE_SIZE = 4 * 1024 * 1024
KEPT = 200           # objects only the keeper asks for: the set checked after each restart
CACHE_MB = 20        # the cache_dir's size: small enough that the misses fill it

READY = "Ready to serve requests."
HIT_TAGS = ("TCP_HIT", "TCP_MEM_HIT")
REBUILD_OVER = "  store_swap_size = "   # the last line of the validation after the rebuild
LOG_READ = "Done reading Cache Dir #0 swaplog"
VALIDATED = "  Completed Validation Procedure"
REWRITE_START = "storeDirWriteCleanLogs: Starting..."
# Seconds after the directory's size was cut (a smaller size configured, a
# full disk, a restart) in which Current Size may stand above Maximum Size:
# replacement takes the excess off meanwhile.
SHRINK_GRACE = 30
# Seconds in which Maximum Size must be back at the configured size once
# the filler is gone (the server measures the disk again every 10 s).
ROOM_GRACE = 40


# The rebuild's summary lines, "  %7d <label>".
REBUILD_COUNTS = ("Entries read from previous logfile.", "Invalid entries.", "Objects loaded.",
                  "Objects cancelled.", "Duplicate URLs purged.", "Swapfile clashes avoided.")


def count_line(text, label):
    """The number of the last summary line "  %7d <label>" in text, or None."""
    m = re.findall(r"\|\s+(\d+) %s" % re.escape(label), text)
    return int(m[-1]) if m else None


def body(name, size):
    """The content of origin file name: size bytes derived from its name."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def kept_size(i):
    """The size of kept object i: 0.5 to 30 KB."""
    return 512 + int.from_bytes(hashlib.sha256(b"kept %d" % i).digest()[:4], "little") % 30000


def rewritten(version):
    """The content of the object the origin rewrites, at version."""
    return (b"version %08d\n" % version) * 64


class Gopher:
    """A gopher server of a menu and a text file."""

    MENU = b"0a text\t/text\t127.0.0.1\t70\r\n1a menu\t/\t127.0.0.1\t70\r\n.\r\n"
    TEXT = body("gopher-text", 3000)

    def __init__(self, conftest):
        self.server = conftest.TcpServer(self._answer)
        self.port = self.server.port
        self.read_request = conftest.read_request

    def _answer(self, conn):
        line = self.read_request(conn, lambda d: b"\n" in d)
        conn.sendall(self.TEXT if line.startswith(b"/text") else self.MENU)


class Echo:
    """The far end of CONNECT tunnels: sends back what it reads."""

    def __init__(self, conftest):
        self.server = conftest.TcpServer(self._echo)
        self.port = self.server.port

    def _echo(self, conn):
        conn.settimeout(30)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


class StoppingAnswer(Exception):
    """The answer of a server shutting down (503, ERR_SHUTTING_DOWN) to a
    request that met the stop."""


class LogTail:
    """Follows a log that the server appends to and rotates (renames it and
    opens a new one of the same name): text() is what was written since the
    last call, the rest of the renamed file first. at_end starts at the
    file's present end, else at its start."""

    def __init__(self, path, at_end=False):
        self.path = path
        self.f = None
        self.partial = ""
        self._open(at_end)

    def _open(self, at_end):
        try:
            self.f = open(self.path, "rb")
        except FileNotFoundError:
            self.f = None
            return False
        if at_end:
            self.f.seek(0, os.SEEK_END)
        self.ino = os.fstat(self.f.fileno()).st_ino
        return True

    def text(self):
        if self.f is None and not self._open(False):
            return ""
        parts = []
        while True:
            parts.append(self.f.read())
            try:
                if os.stat(self.path).st_ino == self.ino:
                    break
            except FileNotFoundError:
                break
            parts.append(self.f.read())
            self.f.close()
            if not self._open(False):
                break
        return b"".join(parts).decode("latin-1")

    def lines(self):
        """The complete lines written since the last call."""
        text = self.partial + self.text()
        *complete, self.partial = text.split("\n")
        return complete

    def close(self):
        if self.f:
            self.f.close()
            self.f = None


class Tracker:
    """What the server's logs say, read as they grow across rotates and
    restarts: which kept objects have a swap file (their SWAPOUT and RELEASE
    lines in the store log), which URLs were stored or hit at least once, the
    first hit after the last restart of such a URL, and the count of the
    cache log's lines of note. drain() reads what is new."""

    ACCESS = re.compile(r"^ *(\d+\.\d{3}) +\d+ \S+ (\S+)/\d{3} \d+ \S+ (\S+) ")
    MARKS = {
        "enospc": "No space left on device",
        "shrinking": "WARNING: Shrinking cache_dir",
        "room again": "the disk has room again",
        "records not written": "swap log records not written",
        "logs mended": "a swap log lost records: rewriting the logs",
        "old log kept": "keeps its old log",
        "lost 200": "You suddenly have lost more than 200 cache objects",
        "dirty rebuilds": "(DIRTY)",
        "clean rebuilds": "(CLEAN)",
    }
    CHECKED = re.compile(r"storeRebuildCheckFiles: (\d+) swap files checked, (\d+) missing")

    def __init__(self, b, kept_urls):
        self.access = LogTail(b.access_log)
        self.store = LogTail(b.store_log)
        self.cache = LogTail(b.cache_log)
        self.kept = set(kept_urls)
        self.lock = threading.Lock()
        self.on_disk = set()
        self.cached = set()
        self.marks = dict((k, 0) for k in self.MARKS)
        self.marks["files released"] = 0
        self.fatal = []
        self.shrunk_at = 0.0
        self.restart = None

    def drain(self):
        with self.lock:
            for line in self.store.lines():
                f = line.split()
                if len(f) < 11:
                    continue
                url = f[-1]
                if f[1] == "SWAPOUT":
                    if url in self.kept:
                        self.on_disk.add(url)
                    if "?soak-" not in url:
                        self.cached.add(url)
                elif f[1] == "RELEASE":
                    self.on_disk.discard(url)
            for line in self.access.lines():
                m = self.ACCESS.match(line)
                if not m:
                    continue
                at, tag, url = float(m.group(1)), m.group(2), m.group(3)
                r = self.restart
                if r and r["first answer"] is None:
                    r["first answer"] = at
                if "?soak-" in url:
                    continue
                if r and r["first"] is None and url not in r["seen"]:
                    r["seen"].add(url)
                    if tag in HIT_TAGS and url in r["cached"]:
                        r["first"] = at
                if tag in HIT_TAGS:
                    self.cached.add(url)
            for line in self.cache.lines():
                for k, mark in self.MARKS.items():
                    if mark in line:
                        self.marks[k] += 1
                        if k == "shrinking":
                            self.shrunk_at = time.monotonic()
                m = self.CHECKED.search(line)
                if m:
                    self.marks["files released"] += int(m.group(2))
                if "FATAL" in line or "assertion failed" in line:
                    self.fatal.append(line)

    def stored_kept(self):
        """The kept objects with a swap file, as far as the logs tell now."""
        self.drain()
        with self.lock:
            return set(self.on_disk)

    def forget(self, url):
        """url (a kept object) has no swap file (it was a miss)."""
        with self.lock:
            self.on_disk.discard(url)

    def mark_restart(self):
        """A server starts: its first answer, and its first hit of a URL
        cached before whose first line since is that hit, are looked for."""
        self.drain()
        with self.lock:
            self.restart = {"cached": set(self.cached), "seen": set(), "first": None, "first answer": None}

    def first_hit(self):
        """Wall-clock times of the first hit since the last restart of an
        object cached before it, and of the first answer since (either may
        be None)."""
        self.drain()
        with self.lock:
            return self.restart["first"], self.restart["first answer"]

    def close(self):
        for t in (self.access, self.store, self.cache):
            t.close()


def mount_tmpfs(path, size_kb):
    """Mounts a tmpfs of size_kb KB on path for the server's user."""
    owner = "uid=%d,gid=%d" % (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0750,%s" % (size_kb, owner),
                        "brelk-soak", path], capture_output=True, text=True)
    if r.returncode:
        raise SystemExit("cannot mount a tmpfs on %s: %s" % (path, r.stderr.strip()))


def unmount(path):
    if subprocess.run(["umount", path], capture_output=True).returncode:
        subprocess.run(["umount", "-l", path])


def free_kb(path):
    sv = os.statvfs(path)
    return sv.f_bavail * sv.f_frsize // 1024


def write_filler(path, leave_kb):
    """A file at path that takes the space of its file system but leave_kb KB
    (all of it when less is free); the size it took, in KB."""
    size = max(0, free_kb(os.path.dirname(path)) - leave_kb) * 1024
    block = b"\0" * (1 << 20)
    with open(path, "wb", buffering=0) as f:
        try:
            while size > 0:
                size -= f.write(block[:min(size, len(block))])
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return os.path.getsize(path) // 1024


class Restart:
    """A server start: when it began and when it said "Ready" (wall-clock
    times), and its cache log since."""

    def __init__(self, started, watch):
        self.started = started
        self.ready = None
        self.read_at = None
        self.watch = watch
        self.log = ""

    def read(self):
        self.log += self.watch.text()
        return self.log


class Soak:
    """A soak run: its origins and servers (started by the constructor), its
    clients and operator (run), its judgement (growth) and its end (close).
    args holds minutes, clients, seed and pause, and may hold stop_every,
    full_disk, disk_mb, fill_every, resize and cache_mb."""

    def __init__(self, args, conftest, work):
        self.args = args
        self.conftest = conftest
        self.failures = []
        self.counts = {}
        self.lock = threading.Lock()
        self.running = threading.Event()
        self.stopping = False
        self.reconfigured_at = 0.0
        self.version = 0
        self.stop_every = getattr(args, "stop_every", 0) or 0
        self.full_disk = getattr(args, "full_disk", False)
        self.resize = getattr(args, "resize", False)
        self.cache_mb = getattr(args, "cache_mb", CACHE_MB) or CACHE_MB
        self.watching = bool(self.stop_every or self.full_disk or self.resize)
        self.rng = random.Random(args.seed)
        # the operator's step, which the pauses wait out
        self.op_lock = threading.Lock()
        # the server's state as the operator changes it: down from a stop
        # until the next "Ready"; epoch counts the stops
        self.proc_lock = threading.Lock()
        self.down = False
        self.restarting = False
        self.epoch = 0
        self.tls = threading.local()
        self.hold_kept = False
        self.wrong_bodies = 0
        self.stats = {"stops": {}, "restarts": [], "rotates": 0, "reconfigures": {}, "down errors": {},
                      "cut by a stop": 0, "room back": [], "room back missed": 0, "fills": 0}
        self.sizes = {"peak cur/max": 0.0, "peak cur": 0, "samples": 0, "over": 0, "peak away": 0.0,
                      "over since": None, "longest over": 0.0}
        self.conf_kb = self.conf_kb_hi = self.cache_mb * 1024
        self.shrunk_at = 0.0
        self.filler = None
        self.room_due = None

        self.origin = conftest.NginxOrigin(work)
        for i in range(SMALL):
            self.origin.put("s/%d" % i, body("s/%d" % i, 1024), age=30 * 86400)
        for i in range(MEDIUM):
            self.origin.put("m/%d" % i, body("m/%d" % i, 100 * 1024), age=30 * 86400)
        for i in range(STALE):
            self.origin.put("t/%d" % i, body("t/%d" % i, 1500), age=20)
        self.origin.put("large", body("large", LARGE_SIZE), age=30 * 86400)
        self.kept = {}
        if self.watching:
            for i in range(KEPT):
                name = "kept/%d" % i
                data = body(name, kept_size(i))
                self.kept[self.origin.put(name, data, age=30 * 86400)] = data
        self.rewrite()
        self.gopher = Gopher(conftest)
        self.echo = Echo(conftest)
        self.ftp = None
        if os.path.exists(conftest.VSFTPD):
            self.ftp = conftest.Vsftpd(work)
            self.ftp.put("pub/file", body("ftp-file", 20000))
            self.ftp.put("pub/other", body("ftp-other", 500))
        # a port held but not listening: connects to it are refused, and no
        # other listener (an FTP data port, say) can take it meanwhile
        self.closed = socket.socket()
        self.closed.bind(("127.0.0.1", 0))
        self.closed_port = self.closed.getsockname()[1]

        allow = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all\nicp_access allow all\n"
        self.sibling = conftest.Brelk(work, allow + "cache_mem 2 MB", name="sibling")
        self.sibling.start()
        # the redirector answers /alias/ with the small objects and /moved/
        # with a redirection to them
        table = os.path.join(work, "rewrite.table")
        with open(table, "w") as f:
            f.write("%s %s\n" % (self.origin.url("alias/"), self.origin.url("s/")))
            f.write("%s 302:%s\n" % (self.origin.url("moved/"), self.origin.url("s/")))
        wrapper = os.path.join(work, "rewrite.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nURL_REWRITE_TABLE=%s exec %s \"$@\"\n" % (table, conftest.helper("url_rewrite")))
        os.chmod(wrapper, 0o755)
        os.chmod(table, 0o644)
        self.wrapper = wrapper
        self.work = work
        self.brelk = conftest.Brelk(work, self.brelk_config(self.cache_mb), name="brelk")
        self.fs = None
        if self.full_disk:
            self.disk_kb = int((getattr(args, "disk_mb", 0) or self.cache_mb * 2.5) * 1024)
            self.fs = self.brelk.path("cache")
            mount_tmpfs(self.fs, self.disk_kb)
        self.tracker = Tracker(self.brelk, self.kept) if self.watching else None
        try:
            self.brelk.start()
        except BaseException:
            if self.fs:
                unmount(self.fs)
            raise

    def brelk_config(self, cache_mb):
        # the stops and fills rotate often: the logs of the whole run are kept
        keep = ["logfile_rotate 200"] if self.watching else []
        return "\n".join(keep + [
            "acl all src 0.0.0.0/0.0.0.0",
            "acl purge method PURGE",
            "acl forbidden urlpath_regex ^/forbidden/",
            "http_access deny forbidden",
            "http_access allow all",
            "icp_access allow all",
            "redirect_program %s" % self.wrapper,
            "redirect_children 3",
            "cache_mem 2 MB",
            # small enough that the misses fill it and replacement runs
            "cache_dir %s %d 4 4" % (os.path.join(self.work, "brelk", "cache"), cache_mb),
            "maximum_object_size 8 MB",
            "cache_peer 127.0.0.1 sibling %d %d" % (self.sibling.http_port, self.sibling.icp_port),
            "icp_query_timeout 2000",
            "refresh_pattern ^ftp: 1440 20% 10080",
            "refresh_pattern ^gopher: 1440 0% 1440",
            "refresh_pattern . 0 20% 4320",
            "log_mime_hdrs on",
        ])

    # ---- the origin's side ----

    def rewrite(self):
        """The origin's next version of "changing", put in place at once."""
        self.version += 1
        path = os.path.join(self.origin.www, "changing")
        with open(path + ".new", "wb") as f:
            f.write(rewritten(self.version))
        os.rename(path + ".new", path)

    # ---- one client ----

    def fail(self, what):
        error = getattr(self.tls, "error", "")
        if error:
            what += " (X-Brelk-Error: %s)" % error
        with self.lock:
            if len(self.failures) < 50:
                self.failures.append("%.0f s: %s" % (time.monotonic() - self.start, what))
            else:
                self.failures[-1] = "... and more"

    def wrong(self, what):
        """A wrong answer: a failure at any time."""
        with self.lock:
            self.wrong_bodies += 1
        self.fail(what)

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def disturbed(self):
        """Whether the request of this client thread to the server met a
        stop: it began before one, or the server is down now."""
        return getattr(self.tls, "brelk", False) and (self.down or self.tls.epoch != self.epoch)

    def cut(self, got, whole):
        """Whether got, not whole, is an answer cut short by a stop (its
        beginning, on a request that met one); counts it."""
        if len(got) < len(whole) and whole.startswith(got) and self.disturbed():
            with self.lock:
                self.stats["cut by a stop"] += 1
            return True
        return False

    def connect(self, port):
        """A connection to port; refusals are waited out for a few seconds
        after a reconfiguration (the listening socket is opened again)."""
        deadline = time.monotonic() + 10
        while True:
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=60)
            except ConnectionRefusedError:
                if time.monotonic() > deadline or time.monotonic() - self.reconfigured_at > 15 or \
                        self.disturbed():
                    raise
                time.sleep(0.2)

    def request(self, conn, port, method, url, headers=None, data=None):
        """One exchange on the kept-alive connection conn[0] (made again
        when the server closed it between two requests). A new connection
        still queued on the listening socket when a reconfiguration closes
        it is reset: made again for a few seconds after one, as refusals
        are."""
        fresh_tries = 0
        while True:
            fresh = conn[0] is None
            if fresh:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.sock = self.connect(port)
                conn[0] = c
                fresh_tries += 1
            try:
                conn[0].request(method, url, body=data, headers=headers or {})
                r = conn[0].getresponse()
                got = r.read()
                if r.getheader("Connection", "").lower() == "close" or r.will_close:
                    conn[0].close()
                    conn[0] = None
                self.tls.error = r.getheader("X-Brelk-Error", "")
                if self.stopping_answer(r.status, self.tls.error):
                    raise StoppingAnswer()
                return r.status, dict((k.lower(), v) for k, v in r.getheaders()), got
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                conn[0].close()
                conn[0] = None
                if fresh and (fresh_tries >= 3 or time.monotonic() - self.reconfigured_at > 15 or
                              self.disturbed()):
                    raise

    def stopping_answer(self, status, error):
        """Whether an answer of status with X-Brelk-Error error is that of a
        server shutting down, to a request that met the stop."""
        return status == 503 and error.startswith("ERR_SHUTTING_DOWN") and self.disturbed()

    def expect(self, what, status, got, want_status, want_body=None):
        if status in want_status and (want_body is None or got == want_body or self.cut(got, want_body)):
            return
        message = "%s: %s with %d bytes%s" % (what, status, len(got),
                                              "" if want_body is None else " (%d wanted)" % len(want_body))
        if want_body is not None and status in want_status:
            self.wrong(message)
        else:
            self.fail(message)

    def action(self, rng, conn, port):
        o = self.origin
        kind = rng.choices(
            ["small", "miss", "medium", "stale", "changing", "range", "ims", "reload", "head",
             "post", "notfound", "refused", "large_cut", "early_close", "connect", "ftp",
             "ftp_dir", "gopher", "manager", "alias", "moved", "denied", "purge"],
            weights=[30, 12, 6, 5, 3, 4, 3, 2, 3, 2, 2, 1, 1, 2, 2, 1, 1, 2, 1, 2, 1, 1, 1])[0]
        self.count(kind)
        if kind in ("small", "miss", "stale", "medium"):
            name = {"small": "s/%d" % rng.randrange(SMALL), "miss": "s/%d" % rng.randrange(SMALL),
                    "stale": "t/%d" % rng.randrange(STALE),
                    "medium": "m/%d" % rng.randrange(MEDIUM)}[kind]
            size = {"medium": 100 * 1024, "stale": 1500}.get(kind, 1024)
            url = o.url(name) + ("?soak-%d-%d" % (port, rng.getrandbits(40)) if kind == "miss" else "")
            status, _, got = self.request(conn, port, "GET", url)
            self.expect(url, status, got, (200,), body(name, size))
        elif kind in ("alias", "moved"):
            name = "%d" % rng.randrange(SMALL)
            status, h, got = self.request(conn, port, "GET", o.url("%s/%s" % (kind, name)))
            if port == self.sibling.http_port:
                self.expect(kind, status, got, (404,))
            elif kind == "alias":
                self.expect("alias " + name, status, got, (200,), body("s/" + name, 1024))
            elif status != 302 or h.get("location") != o.url("s/" + name):
                self.fail("moved %s: %s to %s" % (name, status, h.get("location")))
        elif kind == "denied":
            status, _, got = self.request(conn, port, "GET", o.url("forbidden/%d" % rng.randrange(100)))
            self.expect("denied", status, got, (404,) if port == self.sibling.http_port else (403,))
        elif kind == "purge":
            name = "s/%d" % rng.randrange(SMALL)
            status, _, got = self.request(conn, port, "PURGE", o.url(name))
            self.expect("purge " + name, status, got,
                        (403,) if port == self.sibling.http_port else (200, 404))
        elif kind == "changing":
            status, _, got = self.request(conn, port, "GET", o.url("changing"))
            m = re.match(rb"version (\d{8})\n", got)
            if status != 200 or not m or got != rewritten(int(m.group(1))):
                # a cut answer may end before its version number does
                digits = got[8:16]
                whole = rewritten(int(m.group(1))) if m else b"version " + digits.ljust(8, b"0") + b"\n"
                if status == 200 and (m or digits.isdigit() or not digits) and self.cut(got, whole):
                    return
                (self.wrong if status == 200 else self.fail)("changing: %s with %r" % (status, got[:40]))
        elif kind == "range":
            name = "m/%d" % rng.randrange(MEDIUM)
            whole = body(name, 100 * 1024)
            a = rng.randrange(len(whole))
            b = rng.randrange(a, len(whole))
            status, _, got = self.request(conn, port, "GET", o.url(name),
                                          {"Range": "bytes=%d-%d" % (a, b)})
            if not ((status == 206 and (got == whole[a:b + 1] or self.cut(got, whole[a:b + 1]))) or
                    (status == 200 and (got == whole or self.cut(got, whole)))):
                (self.wrong if status in (200, 206) else self.fail)(
                    "range %d-%d of %s: %s with %d bytes" % (a, b, name, status, len(got)))
        elif kind == "ims":
            name = "s/%d" % rng.randrange(SMALL)
            status, _, got = self.request(conn, port, "GET", o.url(name),
                                          {"If-Modified-Since": "Sat, 01 Jan 2050 00:00:00 GMT"})
            if not (status == 304 and got == b"") and not (status == 200 and got == body(name, 1024)):
                (self.wrong if status in (200, 304) else self.fail)(
                    "ims %s: %s with %d bytes" % (name, status, len(got)))
        elif kind == "reload":
            name = "s/%d" % rng.randrange(SMALL)
            status, _, got = self.request(conn, port, "GET", o.url(name), {"Pragma": "no-cache"})
            self.expect("reload " + name, status, got, (200,), body(name, 1024))
        elif kind == "head":
            name = "m/%d" % rng.randrange(MEDIUM)
            status, h, got = self.request(conn, port, "HEAD", o.url(name))
            if status != 200 or h.get("content-length") != str(100 * 1024):
                self.fail("head %s: %s %s" % (name, status, h.get("content-length")))
        elif kind == "post":
            status, _, got = self.request(conn, port, "POST", o.url("s/1"), {"Content-Type": "text/plain"},
                                          b"x" * rng.randrange(1, 20000))
            self.expect("post", status, got, (405,))
        elif kind == "notfound":
            status, _, got = self.request(conn, port, "GET", o.url("none/%d" % rng.randrange(1000)))
            self.expect("not found", status, got, (404,))
        elif kind == "refused":
            status, _, got = self.request(conn, port, "GET", "http://127.0.0.1:%d/x" % self.closed_port)
            self.expect("refused", status, got, (502, 503, 504))
        elif kind == "large_cut":
            s = self.connect(port)
            with s:
                s.sendall(b"GET " + o.url("large").encode() + b" HTTP/1.0\r\n\r\n")
                want = rng.randrange(LARGE_SIZE)
                n = 0
                while n < want:
                    d = s.recv(65536)
                    if not d:
                        break
                    n += len(d)
                if rng.random() < 0.5:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif kind == "early_close":
            s = self.connect(port)
            with s:
                s.sendall(b"GET " + o.url(rng.choice(["large", "m/1", "s/2"])).encode() + b" HTTP/1.0\r\n\r\n")
        elif kind == "connect":
            s = self.connect(port)
            with s:
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % self.echo.port)
                head = self.conftest.read_request(s, lambda d: b"\r\n\r\n" in d)
                if not head.startswith(b"HTTP/1.0 200"):
                    if not self.cut(head, b"HTTP/1.0 200"):
                        self.fail("connect: %r" % head[:60])
                    return
                data = os.urandom(rng.randrange(1, 50000))
                s.sendall(data)
                got = head.split(b"\r\n\r\n", 1)[1]
                while len(got) < len(data):
                    d = s.recv(65536)
                    if not d:
                        break
                    got += d
                if got != data and not self.cut(got, data):
                    self.wrong("connect: %d bytes back of %d" % (len(got), len(data)))
        elif kind in ("ftp", "ftp_dir"):
            if not self.ftp:
                return
            if kind == "ftp":
                status, _, got = self.request(conn, port, "GET", self.ftp.url("pub/file"))
                self.expect("ftp file", status, got, (200,), body("ftp-file", 20000))
            else:
                status, _, got = self.request(conn, port, "GET", self.ftp.url("pub/"))
                if status != 200 or b"other" not in got:
                    if not (status == 200 and self.disturbed()):
                        self.fail("ftp listing: %s with %d bytes" % (status, len(got)))
        elif kind == "gopher":
            text = rng.random() < 0.5
            url = "gopher://127.0.0.1:%d/%s" % (self.gopher.port, "0/text" if text else "1/")
            status, _, got = self.request(conn, port, "GET", url)
            if status != 200 or (text and got != Gopher.TEXT) or (not text and b"a text" not in got):
                if status == 200 and (self.cut(got, Gopher.TEXT) if text else self.disturbed()):
                    return
                (self.wrong if status == 200 and text else self.fail)(
                    "gopher %s: %s with %d bytes" % (url, status, len(got)))
        elif kind == "manager":
            page = rng.choice(["info", "mem", "counters", "5min", "storedir", "filedescriptors",
                               "cbdata", "server_list", "ipcache", "objects"])
            status, _, got = self.request(conn, port, "GET", "cache_object://localhost/" + page)
            self.expect("page " + page, status, got, (200,))

    def client(self, n, target):
        rng = random.Random(self.args.seed * 1000 + n)
        conn = [None]
        self.tls.brelk = target is self.brelk
        while not self.stopping:
            if not self.running.is_set():
                if conn[0]:
                    conn[0].close()
                    conn[0] = None
                self.running.wait(1)
                continue
            self.tls.epoch = self.epoch
            self.tls.error = ""
            try:
                self.action(rng, conn, target.http_port)
            except StoppingAnswer as e:
                self.count_down_error(e)
            except (OSError, http.client.HTTPException) as e:
                if conn[0]:
                    conn[0].close()
                conn[0] = None
                if self.disturbed():
                    # the server is down, or went down meanwhile: try again soon
                    self.count_down_error(e)
                    time.sleep(0.01)
                    continue
                self.fail("client %d: %s: %s" % (n, type(e).__name__, e))
                time.sleep(0.5)

    def count_down_error(self, e):
        with self.lock:
            kind = type(e).__name__
            self.stats["down errors"][kind] = self.stats["down errors"].get(kind, 0) + 1

    def keeper(self):
        """Asks for the kept objects in turn, so that they stay cached and
        recently used, while no restart is being checked."""
        urls = sorted(self.kept)
        i = 0
        self.tls.brelk = True
        while not self.stopping:
            if not self.running.is_set() or self.down or self.hold_kept:
                time.sleep(0.1)
                continue
            url = urls[i % len(urls)]
            i += 1
            self.tls.epoch = self.epoch
            try:
                status, head, got = self.conftest.fetch_full(self.brelk, url)
            except OSError as e:
                if not self.disturbed():
                    self.fail("kept %s: %s: %s" % (url, type(e).__name__, e))
                continue
            self.count("kept")
            if status != 200 or got != self.kept[url]:
                error = re.search(r"X-Brelk-Error: (\S+)", head)
                if (status is None and self.disturbed()) or self.stopping_answer(status, error.group(1) if error else ""):
                    continue
                if not (status == 200 and self.cut(got, self.kept[url])):
                    (self.wrong if status == 200 else self.fail)(
                        "kept %s: %s with %d bytes of %d" % (url, status, len(got), len(self.kept[url])))
            time.sleep(0.025)

    # ---- the operator's side ----

    def operate(self):
        """Rewrites the changing object, rotates the logs and reads the
        configuration again, now and then; stops and starts the server,
        fills and empties its disk as the options say."""
        last_rotate = last_reconf = time.monotonic()
        next_stop = self.next_stop()
        next_fill = time.monotonic() + self.fill_every() / 2
        sizes = [1.5, 1.0, 0.6, 1.0]
        resizes = 0
        while not self.stopping:
            time.sleep(1)
            with self.op_lock:
                if not self.running.is_set() or self.stopping:
                    continue
                if random.random() < 0.2:
                    self.rewrite()
                now = time.monotonic()
                if now - last_rotate > 60:
                    last_rotate = now
                    r = self.brelk.run("-k", "rotate")
                    self.stats["rotates"] += 1
                    if r.returncode:
                        self.fail("rotate: %s" % r.stderr)
                if now - last_reconf > 150:
                    last_reconf = self.reconfigured_at = now
                    if self.resize:
                        mb = max(1, int(round(self.cache_mb * sizes[resizes % len(sizes)])))
                        resizes += 1
                        self.reconfigure(mb)
                    else:
                        r = self.brelk.run("-k", "reconfigure")
                        self.stats["reconfigures"]["same"] = self.stats["reconfigures"].get("same", 0) + 1
                        if r.returncode:
                            self.fail("reconfigure: %s" % r.stderr)
                if self.full_disk and now >= next_fill:
                    next_fill = now + self.fill_every()
                    self.toggle_filler()
                if self.stop_every and now >= next_stop:
                    self.stop_and_start()
                    next_stop = time.monotonic() + self.stop_every * self.rng.uniform(0.5, 1.5)
                    if self.ended():
                        return

    def next_stop(self):
        return time.monotonic() + self.stop_every * self.rng.uniform(0.5, 1.5)

    def fill_every(self):
        return getattr(self.args, "fill_every", 60) or 60

    def ended(self):
        """Whether the server ended by itself (a failure: the run ends)."""
        with self.proc_lock:
            return not self.restarting and self.brelk.proc.poll() is not None

    def reconfigure(self, mb):
        """Reads the configuration again with a cache_dir of mb MB; waits for
        "Ready"."""
        kind = "larger" if mb > self.conf_kb // 1024 else "smaller" if mb < self.conf_kb // 1024 else "same"
        self.stats["reconfigures"][kind] = self.stats["reconfigures"].get(kind, 0) + 1
        watch = LogTail(self.brelk.cache_log, at_end=True)
        self.brelk.write_config(self.brelk_config(mb), whole_tree=False)
        new_kb = mb * 1024
        self.conf_kb_hi = max(self.conf_kb, new_kb)
        r = self.brelk.run("-k", "reconfigure")
        if r.returncode:
            self.fail("reconfigure: %s" % r.stderr)
        text = ""
        deadline = time.monotonic() + 60
        while READY not in text and time.monotonic() < deadline and self.brelk.proc.poll() is None:
            time.sleep(0.05)
            text += watch.text()
        watch.close()
        if READY not in text:
            self.fail("a reconfigure to %d MB was not followed by %r" % (mb, READY))
        if new_kb < self.conf_kb:
            self.shrunk_at = time.monotonic()
        self.conf_kb = self.conf_kb_hi = new_kb
        self.room_due = None
        print("%.0f s: reconfigured to a cache_dir of %d MB" % (time.monotonic() - self.start, mb), flush=True)

    def toggle_filler(self):
        """Removes the filler, or writes one that leaves the directory half
        its size of room (less when it holds more)."""
        if self.filler:
            os.unlink(self.filler)
            self.filler = None
            print("%.0f s: the filler removed: %d KB free on the cache's disk" % (
                time.monotonic() - self.start, free_kb(self.fs)), flush=True)
            log_room = max(self.conf_kb // 64, 256)
            # the directory can get its size back when the disk could hold it
            if self.disk_kb - log_room - 2048 >= self.conf_kb * 2:
                self.room_due = time.monotonic() + ROOM_GRACE
            return
        self.filler = os.path.join(self.fs, "filler")
        used = self.disk_kb - free_kb(self.fs)
        kb = write_filler(self.filler, max(0, self.conf_kb // 2 - used) + self.rng.randrange(0, 256))
        self.stats["fills"] += 1
        self.room_due = None
        self.shrunk_at = time.monotonic()
        print("%.0f s: a filler of %d KB leaves %d KB free on the cache's disk" % (
            time.monotonic() - self.start, kb, free_kb(self.fs)), flush=True)

    # ---- stops and starts ----

    def note_stop(self, kind, where=None):
        """Counts a stop of kind, or where the last one of kind landed."""
        stop = self.stats["stops"].setdefault(kind, {"count": 0, "where": {}})
        if where:
            stop["where"][where] = stop["where"].get(where, 0) + 1
        else:
            stop["count"] += 1

    def begin_stop(self):
        with self.proc_lock:
            self.restarting = True
            self.down = True
            self.epoch += 1

    def kill(self, kind):
        self.begin_stop()
        self.brelk.proc.kill()
        self.brelk.proc.wait()
        self.note_stop(kind)

    def clean_stop(self, kind):
        self.begin_stop()
        self.brelk.proc.send_signal(signal.SIGINT)
        try:
            code = self.brelk.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("%s: the server did not end in 60 s" % kind)
            self.brelk.proc.kill()
            code = self.brelk.proc.wait()
        if code != 0:
            self.fail("%s: the server ended with status %s" % (kind, code))
        self.note_stop(kind)

    def kill_in_rewrite(self):
        """Rotates (which rewrites swap.state), then kills the server at once:
        when its cache log says the rewrite began, or a few milliseconds after
        the signal. Says where the kill landed."""
        clean = self.brelk.path("cache", "swap.state.clean")
        watch = LogTail(self.brelk.cache_log, at_end=True)
        text = ""
        self.stats["rotates"] += 1
        self.brelk.proc.send_signal(signal.SIGUSR1)
        if self.rng.random() < 0.5:
            deadline = time.monotonic() + 5
            while REWRITE_START not in text and time.monotonic() < deadline:
                time.sleep(0.0002)
                text += watch.text()
        else:
            time.sleep(self.rng.uniform(0, 0.003))
        self.kill("kill -9 right after a rotate")
        text += watch.text()
        watch.close()
        if REWRITE_START in text and os.path.exists(clean):
            where = "during the rewrite of swap.state"
        elif REWRITE_START not in text:
            where = "before the rewrite began"
        else:
            where = "after the rewrite"
        self.note_stop("kill -9 right after a rotate", where)

    def start_server(self):
        """Starts the server again; returns its Restart once it is ready, or
        None (a failure) when it is not."""
        b = self.brelk
        r = Restart(time.time(), LogTail(b.cache_log, at_end=True))
        argv = [self.conftest.program("brelk"), "-N", "-D", "-f", b.conf]
        with open(b.stdout_path, "a") as out, open(b.stderr_path, "a") as err:
            b.proc = subprocess.Popen(argv, stdout=out, stderr=err, env=b.env,
                                      preexec_fn=self.conftest._no_core_dumps)
        deadline = time.monotonic() + 60
        while READY not in r.read():
            if b.proc.poll() is not None or time.monotonic() > deadline:
                self.fail("a restart did not come to %r (status %s)" % (READY, b.proc.poll()))
                if b.proc.poll() is None:
                    b.proc.kill()
                    b.proc.wait()
                with self.proc_lock:
                    self.restarting = False
                return None
            time.sleep(0.0005)
        r.ready = time.time()
        with self.proc_lock:
            self.down = False
            self.restarting = False
        self.shrunk_at = time.monotonic()
        return r

    def stop_at_ready(self, r, clean):
        """Stops the server of restart r right after its "Ready" (at once, or
        within the time a log took to be read before); says how far its
        rebuild had come."""
        read = [x["read ms"] - x["ready ms"] for x in self.stats["restarts"] if x["read ms"]]
        if read and self.rng.random() < 0.5:
            time.sleep(self.rng.uniform(0, statistics.median(read) / 1000))
        kind = "clean shutdown right after Ready" if clean else "kill -9 right after Ready"
        if clean:
            self.clean_stop(kind)
        else:
            self.kill(kind)
        text = r.read()
        if LOG_READ not in text:
            where = "while its log was read"
        elif VALIDATED not in text:
            where = "during the validation"
        else:
            where = "after the rebuild"
        self.note_stop(kind, where)

    def stop_and_start(self):
        """One stop of a kind drawn at random and the start after it (two of
        each for the kinds that stop again right after "Ready"), then the
        checks of the restart."""
        kind = self.rng.choices(["kill", "kill at ready", "rewrite", "clean", "clean at ready"],
                                weights=[3, 3, 3, 3, 1])[0]
        self.hold_kept = True
        time.sleep(self.rng.random())
        # a clean stop must bring back every object stored, when the disk
        # had room for the directory and so for its clean log
        strict = kind == "clean" and not self.filler and not self.disk_full_now()
        if kind == "rewrite":
            self.kill_in_rewrite()
        elif kind == "clean":
            self.clean_stop("clean shutdown")
        else:
            self.kill("kill -9 at a random moment")
        # the kept objects with a swap file now, as far as the logs tell: what
        # the restart should bring back
        stored = self.tracker.stored_kept()
        if kind in ("kill at ready", "clean at ready"):
            r = self.start_server()
            if r is None:
                return
            self.stop_at_ready(r, clean=kind == "clean at ready")
            r.watch.close()
        self.tracker.mark_restart()
        r = self.start_server()
        if r is None:
            return
        self.check_restart(kind, r, stored, strict)
        r.watch.close()
        self.hold_kept = False

    def probe(self, urls):
        """Asks for urls (objects cached before a restart) at once: the
        clients ask for such objects too, but at random."""
        for url in urls:
            try:
                self.conftest.fetch_full(self.brelk, url, timeout=10)
            except OSError:
                pass

    def disk_full_now(self):
        """Whether the directory is held below its configured size by its
        disk (its storedir page says so)."""
        try:
            return self.storedir()[0] < self.conf_kb
        except (OSError, AssertionError, AttributeError):
            return True

    def check_restart(self, kind, r, stored, strict):
        """The checks after restart r: a few objects cached before asked for
        at once (the clients ask too), the time to the first hit, and once the
        rebuild is over the kept objects stored before the stop asked for:
        all of them hits after a clean stop with room on the disk (strict),
        most of them otherwise."""
        cached = [u for u in self.tracker.restart["cached"] if "/s/" in u]
        probes = threading.Thread(target=self.probe, args=(self.rng.sample(cached, min(3, len(cached))),))
        probes.start()
        deadline = time.monotonic() + 300
        while REBUILD_OVER not in r.read():
            if r.read_at is None and LOG_READ in r.log:
                r.read_at = time.time()
            if self.brelk.proc.poll() is not None or time.monotonic() > deadline:
                self.fail("%s: the rebuild did not end (status %s)" % (kind, self.brelk.proc.poll()))
                return
            time.sleep(0.002 if r.read_at is None else 0.05)
        rebuilt = time.time()
        probes.join()
        if r.read_at is None and LOG_READ in r.log:
            r.read_at = rebuilt
        back, missing = 0, []
        for url in sorted(stored):
            try:
                status, head, got = self.conftest.fetch_full(self.brelk, url)
            except OSError as e:
                self.fail("kept %s after a restart: %s" % (url, e))
                continue
            self.count("kept")
            if status != 200 or got != self.kept[url]:
                (self.wrong if status == 200 else self.fail)(
                    "kept %s after a restart: %s with %d bytes of %d" % (url, status, len(got),
                                                                         len(self.kept[url])))
            if "X-Cache: HIT" in head:
                back += 1
            else:
                missing.append(url)
                self.tracker.forget(url)
        first, answer = self.tracker.first_hit()
        fraction = back / len(stored) if stored else None
        rec = {"kind": kind, "ready ms": (r.ready - r.started) * 1000, "strict": strict,
               "rebuild s": rebuilt - r.started, "stored": len(stored), "back": back,
               "first ms": None if first is None else (first - r.started) * 1000,
               "first after answer ms": None if first is None else (first - answer) * 1000,
               "read ms": r.read_at and (r.read_at - r.started) * 1000,
               "rebuild": dict((label, count_line(r.log, label)) for label in REBUILD_COUNTS)}
        validated = re.findall(r"Validated (\d+) Entries", r.log)
        rec["rebuild"]["Validated."] = int(validated[-1]) if validated else None
        self.stats["restarts"].append(rec)
        print("%.0f s: %s: Ready %.0f ms after the start, log read %s, rebuilt in %.1f s, first hit %s; "
              "%d of %d kept objects back%s" % (
                  time.monotonic() - self.start, kind, rec["ready ms"],
                  "at %.0f ms" % rec["read ms"] if rec["read ms"] else "(not seen)", rec["rebuild s"],
                  "none" if first is None else "%.0f ms after the start (%.0f ms after the first answer)" % (
                      rec["first ms"], rec["first after answer ms"]),
                  back, len(stored), "" if strict else " (the disk was full or the stop a kill)"),
              flush=True)
        print("    rebuild: %s" % ", ".join("%s %s" % kv for kv in rec["rebuild"].items()), flush=True)
        if strict and missing:
            self.fail("%s: %d of %d kept objects stored before it are not hits after the rebuild: %s" % (
                kind, len(missing), len(stored), missing[:5]))
        elif fraction is not None and fraction < 0.5:
            self.fail("%s: only %d of %d kept objects stored before it are hits after the rebuild" % (
                kind, back, len(stored)))

    # ---- the directory's sizes ----

    def storedir(self):
        page = self.conftest.cache_page(self.brelk, "storedir")
        return (int(re.search(r"Maximum Size: (\d+) KB", page).group(1)),
                int(re.search(r"Current Size: (\d+) KB", page).group(1)))

    def watch_sizes(self):
        """Reads the storedir page every second while the server is up, and
        the logs after it: Current Size within a small margin of Maximum Size
        (but in the moments after a cut), Maximum Size never above the
        configured size, and back at it once the filler is gone."""
        self.tls.brelk = True
        while not self.stopping:
            time.sleep(1)
            if self.down:
                continue
            self.tls.epoch = self.epoch
            try:
                mx, cur = self.storedir()
            except (OSError, AssertionError, AttributeError):
                if not self.disturbed() and not self.stopping:
                    self.fail("the storedir page could not be read")
                continue
            self.tracker.drain()
            if self.disturbed():
                continue
            now = time.monotonic()
            s = self.sizes
            s["samples"] += 1
            s["peak cur"] = max(s["peak cur"], cur)
            cut_at = max(self.shrunk_at, self.tracker.shrunk_at)
            if mx > 0 and cur / mx > s["peak cur/max"]:
                s["peak cur/max"] = cur / mx
                s["peak at"] = (cur, mx)
            if mx > 0 and now - cut_at > SHRINK_GRACE:
                s["peak away"] = max(s["peak away"], cur / mx)
            if mx > self.conf_kb_hi:
                self.fail("Maximum Size %d KB, the configured size %d KB" % (mx, self.conf_kb_hi))
            if cur > mx + max(mx // 50, 512):
                s["over"] += 1
                s["over since"] = s["over since"] or now
                s["longest over"] = max(s["longest over"], now - s["over since"])
                if now - cut_at > SHRINK_GRACE:
                    self.fail("Current Size %d KB, Maximum Size %d KB, %.0f s after the last cut" % (
                        cur, mx, now - cut_at))
            else:
                s["over since"] = None
            if self.room_due is not None:
                if mx == self.conf_kb:
                    self.stats["room back"].append(ROOM_GRACE - (self.room_due - now))
                    self.room_due = None
                elif now > self.room_due:
                    self.stats["room back missed"] += 1
                    self.fail("Maximum Size %d KB, the configured size %d KB, %d s after the filler was "
                              "removed (%d KB free)" % (mx, self.conf_kb, ROOM_GRACE, free_kb(self.fs)))
                    self.room_due = None

    # ---- the rounds ----

    def snapshot(self, b=None):
        """What the server (or b) holds now: resident KB, descriptors, pool
        objects in use by pool, cbdata entries and store entries."""
        b = b or self.brelk
        pid = b.server_pid()
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        pools = {}
        for line in self.conftest.cache_page(b, "mem").splitlines()[3:]:
            f = [x.strip() for x in line.split("\t")]
            if len(f) > 8 and f[0] and f[0] != "Total" and f[7].isdigit():
                pools[f[0]] = int(f[7])
        cbdata = int(self.conftest.cache_page(b, "cbdata").split()[0])
        info = self.conftest.cache_page(b, "info")
        entries = int(re.search(r"(\d+) StoreEntries\n", info).group(1))
        return {"rss KB": rss, "descriptors": fds, "cbdata": cbdata, "StoreEntries": entries,
                "pools": pools}

    def run(self):
        self.start = time.monotonic()
        threads = [threading.Thread(target=self.client, args=(n, self.brelk), daemon=True)
                   for n in range(self.args.clients)]
        threads += [threading.Thread(target=self.client, args=(1000 + n, self.sibling),
                                     daemon=True) for n in range(max(1, self.args.clients // 4))]
        threads.append(threading.Thread(target=self.operate, daemon=True))
        if self.watching:
            threads.append(threading.Thread(target=self.keeper, daemon=True))
            threads.append(threading.Thread(target=self.watch_sizes, daemon=True))
        for t in threads:
            t.start()
        quarter = self.args.minutes * 60 / 4
        snaps = []
        for phase in range(4):
            self.running.set()
            end = time.monotonic() + quarter
            while time.monotonic() < end and not self.ended():
                time.sleep(1)
            self.running.clear()
            with self.op_lock:
                pass
            time.sleep(self.args.pause)
            if self.ended():
                self.fail("the server ended (status %s)" % self.brelk.proc.poll())
                break
            s = self.snapshot(self.sibling if self.stop_every else None)
            snaps.append(s)
            print("after %s: %s%s; %d pool objects in use; counts %s" % (
                "warm-up" if phase == 0 else "round %d" % phase, "sibling: " if self.stop_every else "",
                ", ".join("%s %d" % (k, v) for k, v in s.items() if k != "pools"),
                sum(s["pools"].values()), self.counts), flush=True)
            if self.watching:
                self.print_figures()
        self.stopping = True
        return snaps

    def figures(self):
        """The run's figures, as lines."""
        st = self.stats
        out = ["requests: %d (%s)" % (sum(self.counts.values()), ", ".join(
            "%s %d" % kv for kv in sorted(self.counts.items())))]
        if self.stop_every:
            out.append("stops: %d: %s" % (
                sum(v["count"] for v in st["stops"].values()),
                "; ".join("%s %d%s" % (k, v["count"], " (%s)" % ", ".join("%s %d" % w for w in v["where"].items())
                                       if v["where"] else "") for k, v in st["stops"].items())))
            out.append("errors met while the server was down: %s; answers cut by a stop: %d" % (
                ", ".join("%s %d" % kv for kv in sorted(st["down errors"].items())) or "none",
                st["cut by a stop"]))
        out.append("rotates %d, reconfigures %s" % (st["rotates"], ", ".join(
            "%s %d" % kv for kv in sorted(st["reconfigures"].items())) or "none"))
        out.append("wrong bodies: %d" % self.wrong_bodies)
        restarts = st["restarts"]
        if restarts:
            firsts = [r["first ms"] for r in restarts if r["first ms"] is not None]
            after = [r["first after answer ms"] for r in restarts if r["first ms"] is not None]
            ready = [r["ready ms"] for r in restarts]
            read = [r["read ms"] for r in restarts if r["read ms"]]
            if firsts:
                out.append("first hit after a restart (%d of %d restarts): median %.0f ms, worst %.0f ms after "
                           "the start; median %.0f ms, worst %.0f ms after the first answer (Ready: median %.0f "
                           "ms, worst %.0f ms after the start; the log read whole: median %.0f ms, worst %.0f ms)" % (
                               len(firsts), len(restarts), statistics.median(firsts), max(firsts),
                               statistics.median(after), max(after), statistics.median(ready), max(ready),
                               statistics.median(read) if read else 0, max(read) if read else 0))
            for label, pick in (("after a clean stop", lambda r: r["kind"] == "clean"),
                                ("after kill -9", lambda r: r["kind"] != "clean")):
                rs = [r for r in restarts if pick(r) and r["stored"]]
                if rs:
                    out.append("kept objects back %s: %d of %d (%.1f%%), the worst restart %.1f%% (%d restarts)" % (
                        label, sum(r["back"] for r in rs), sum(r["stored"] for r in rs),
                        100.0 * sum(r["back"] for r in rs) / sum(r["stored"] for r in rs),
                        100.0 * min(r["back"] / r["stored"] for r in rs), len(rs)))
        s = self.sizes
        if s["samples"]:
            out.append("storedir: %d samples; peak Current Size / Maximum Size %.3f (%s KB of %s KB), %.3f outside "
                       "the %d s after a cut (a smaller size, a full disk, a restart); peak Current Size %d KB; %d samples "
                       "over the margin, in runs of %.0f s at the longest" % (
                           s["samples"], s["peak cur/max"], *s.get("peak at", ("-", "-")), s["peak away"],
                           SHRINK_GRACE, s["peak cur"], s["over"], s["longest over"]))
        if self.full_disk:
            back = st["room back"]
            out.append("full disk: %d fills; back at the configured size %d times after the filler went (within "
                       "%.0f s at worst), missed %d" % (st["fills"], len(back), max(back) if back else 0,
                                                        st["room back missed"]))
        if self.tracker:
            m = self.tracker.marks
            out.append("cache log: %s" % ", ".join("%s %d" % kv for kv in m.items()))
            if self.tracker.fatal:
                out.append("FATAL lines: %s" % self.tracker.fatal[:5])
        return out

    def print_figures(self):
        for line in self.figures():
            print("  " + line, flush=True)

    def close(self):
        """Stops the servers; returns the sibling's sanitizer reports (the
        server's are for fuzz_harness.verdict)."""
        self.stopping = True
        fuzz_harness.stop_server(self.brelk)
        fuzz_harness.stop_server(self.sibling)
        for other in (self.origin, self.ftp, self.gopher.server, self.echo.server):
            if other:
                other.stop()
        self.closed.close()
        if self.tracker:
            self.tracker.drain()
            for line in self.tracker.fatal:
                self.fail("cache log: " + line)
            self.tracker.close()
        if self.fs:
            unmount(self.fs)
        return self.sibling.sanitizer_reports()

    def growth(self, snaps):
        """What grew in each of the later rounds by more than its margin."""
        if len(snaps) < 4:
            return []
        found = []

        def check(label, a, b, c, margin):
            if b - a > margin(a) and c - b > margin(b):
                found.append("%s grew %d -> %d -> %d" % (label, a, b, c))

        s1, s2, s3 = snaps[1:]
        check("resident KB", s1["rss KB"], s2["rss KB"], s3["rss KB"],
              lambda v: 4096 + v // 20)
        check("descriptors", s1["descriptors"], s2["descriptors"], s3["descriptors"], lambda v: 8)
        check("cbdata entries", s1["cbdata"], s2["cbdata"], s3["cbdata"], lambda v: 20 + v // 10)
        for pool in s3["pools"]:
            a, b, c = (s["pools"].get(pool, 0) for s in (s1, s2, s3))
            check("pool %s" % pool, a, b, c, lambda v: 20 + v // 10)
        return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BRELK_BUILD_DIR", "build-rel"))
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--clients", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pause", type=float, default=12, help="seconds without clients before each snapshot")
    ap.add_argument("--stop-every", type=float, default=0,
                    help="stop and start the server about every so many seconds (0: never)")
    ap.add_argument("--full-disk", action="store_true",
                    help="the cache_dir on a tmpfs of its own that a filler file fills now and then")
    ap.add_argument("--disk-mb", type=float, default=0,
                    help="the tmpfs's size (default 2.5 times the cache_dir's: small files take 4 KB pages)")
    ap.add_argument("--fill-every", type=float, default=60, help="seconds between writing and removing the filler")
    ap.add_argument("--resize", action="store_true",
                    help="reconfigure with a larger and a smaller cache_dir size in turn")
    ap.add_argument("--cache-mb", type=int, default=CACHE_MB, help="the cache_dir's size")
    args = ap.parse_args()
    if args.full_disk and os.geteuid() != 0:
        ap.error("--full-disk mounts a file system: it needs root")
    conftest, work = fuzz_harness.harness(args, "/tmp/brelk-soak-")
    soak = Soak(args, conftest, work)
    code = 0
    grew = []
    try:
        snaps = soak.run()
        grew = soak.growth(snaps)
        for g in grew:
            print("GREW: " + g)
    finally:
        for r in soak.close():
            code = 1
            print("SANITIZER REPORT (sibling):\n" + r)
        if soak.watching:
            print("figures:")
            soak.print_figures()
        for f in soak.failures:
            print("FAILED: " + f)
        if grew or soak.failures:
            code = 1
        code = fuzz_harness.verdict(soak.brelk, code, work)
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
