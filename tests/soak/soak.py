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
"""

import argparse
import hashlib
import http.client
import os
import random
import re
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))
import fuzz_harness  # noqa: E402

SMALL = 300          # 1 KB objects, fresh for long
MEDIUM = 20          # 100 KB objects
STALE = 20           # small objects modified seconds ago: stale soon, revalidated
LARGE_SIZE = 4 * 1024 * 1024


def body(name, size):
    """The content of origin file name: size bytes derived from its name."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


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


class Soak:
    """A soak run: its origins and servers (started by the constructor), its
    clients and operator (run), its judgement (growth) and its end (close).
    args holds minutes, clients, seed and pause."""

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

        self.origin = conftest.NginxOrigin(work)
        for i in range(SMALL):
            self.origin.put("s/%d" % i, body("s/%d" % i, 1024), age=30 * 86400)
        for i in range(MEDIUM):
            self.origin.put("m/%d" % i, body("m/%d" % i, 100 * 1024), age=30 * 86400)
        for i in range(STALE):
            self.origin.put("t/%d" % i, body("t/%d" % i, 1500), age=20)
        self.origin.put("large", body("large", LARGE_SIZE), age=30 * 86400)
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
        self.brelk = conftest.Brelk(work, "\n".join([
            "acl all src 0.0.0.0/0.0.0.0",
            "acl purge method PURGE",
            "acl forbidden urlpath_regex ^/forbidden/",
            "http_access deny forbidden",
            "http_access allow all",
            "icp_access allow all",
            "redirect_program %s" % wrapper,
            "redirect_children 3",
            "cache_mem 2 MB",
            # small enough that the misses fill it and replacement runs
            "cache_dir %s 20 4 4" % os.path.join(work, "brelk", "cache"),
            "maximum_object_size 8 MB",
            "cache_peer 127.0.0.1 sibling %d %d" % (self.sibling.http_port, self.sibling.icp_port),
            "icp_query_timeout 2000",
            "refresh_pattern ^ftp: 1440 20% 10080",
            "refresh_pattern ^gopher: 1440 0% 1440",
            "refresh_pattern . 0 20% 4320",
            "log_mime_hdrs on",
        ]), name="brelk")
        self.brelk.start()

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
        with self.lock:
            if len(self.failures) < 50:
                self.failures.append("%.0f s: %s" % (time.monotonic() - self.start, what))
            else:
                self.failures[-1] = "... and more"

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def connect(self, port):
        """A connection to port; refusals are waited out for a few seconds
        after a reconfiguration (the listening socket is opened again)."""
        deadline = time.monotonic() + 10
        while True:
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=60)
            except ConnectionRefusedError:
                if time.monotonic() > deadline or time.monotonic() - self.reconfigured_at > 15:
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
                return r.status, dict((k.lower(), v) for k, v in r.getheaders()), got
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                conn[0].close()
                conn[0] = None
                if fresh and (fresh_tries >= 3 or time.monotonic() - self.reconfigured_at > 15):
                    raise

    def expect(self, what, status, got, want_status, want_body=None):
        if status not in want_status or (want_body is not None and got != want_body):
            self.fail("%s: %s with %d bytes%s" % (what, status, len(got),
                      "" if want_body is None else " (%d wanted)" % len(want_body)))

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
                self.fail("changing: %s with %r" % (status, got[:40]))
        elif kind == "range":
            name = "m/%d" % rng.randrange(MEDIUM)
            whole = body(name, 100 * 1024)
            a = rng.randrange(len(whole))
            b = rng.randrange(a, len(whole))
            status, _, got = self.request(conn, port, "GET", o.url(name),
                                          {"Range": "bytes=%d-%d" % (a, b)})
            if not ((status == 206 and got == whole[a:b + 1]) or (status == 200 and got == whole)):
                self.fail("range %d-%d of %s: %s with %d bytes" % (a, b, name, status, len(got)))
        elif kind == "ims":
            name = "s/%d" % rng.randrange(SMALL)
            status, _, got = self.request(conn, port, "GET", o.url(name),
                                          {"If-Modified-Since": "Sat, 01 Jan 2050 00:00:00 GMT"})
            if not (status == 304 and got == b"") and not (status == 200 and got == body(name, 1024)):
                self.fail("ims %s: %s with %d bytes" % (name, status, len(got)))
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
                if got != data:
                    self.fail("connect: %d bytes back of %d" % (len(got), len(data)))
        elif kind in ("ftp", "ftp_dir"):
            if not self.ftp:
                return
            if kind == "ftp":
                status, _, got = self.request(conn, port, "GET", self.ftp.url("pub/file"))
                self.expect("ftp file", status, got, (200,), body("ftp-file", 20000))
            else:
                status, _, got = self.request(conn, port, "GET", self.ftp.url("pub/"))
                if status != 200 or b"other" not in got:
                    self.fail("ftp listing: %s with %d bytes" % (status, len(got)))
        elif kind == "gopher":
            text = rng.random() < 0.5
            url = "gopher://127.0.0.1:%d/%s" % (self.gopher.port, "0/text" if text else "1/")
            status, _, got = self.request(conn, port, "GET", url)
            if status != 200 or (text and got != Gopher.TEXT) or (not text and b"a text" not in got):
                self.fail("gopher %s: %s with %d bytes" % (url, status, len(got)))
        elif kind == "manager":
            page = rng.choice(["info", "mem", "counters", "5min", "storedir", "filedescriptors",
                               "cbdata", "server_list", "ipcache", "objects"])
            status, _, got = self.request(conn, port, "GET", "cache_object://localhost/" + page)
            self.expect("page " + page, status, got, (200,))

    def client(self, n, port):
        rng = random.Random(self.args.seed * 1000 + n)
        conn = [None]
        while not self.stopping:
            if not self.running.is_set():
                if conn[0]:
                    conn[0].close()
                    conn[0] = None
                self.running.wait(1)
                continue
            try:
                self.action(rng, conn, port)
            except (OSError, http.client.HTTPException) as e:
                self.fail("client %d: %s: %s" % (n, type(e).__name__, e))
                if conn[0]:
                    conn[0].close()
                conn[0] = None
                time.sleep(0.5)

    # ---- the operator's side ----

    def operate(self):
        """Rewrites the changing object, rotates the logs and reads the
        configuration again, now and then."""
        last_rotate = last_reconf = time.monotonic()
        while not self.stopping:
            time.sleep(1)
            if not self.running.is_set():
                continue
            if random.random() < 0.2:
                self.rewrite()
            now = time.monotonic()
            if now - last_rotate > 60:
                last_rotate = now
                r = self.brelk.run("-k", "rotate")
                if r.returncode:
                    self.fail("rotate: %s" % r.stderr)
            if now - last_reconf > 150:
                last_reconf = self.reconfigured_at = now
                r = self.brelk.run("-k", "reconfigure")
                if r.returncode:
                    self.fail("reconfigure: %s" % r.stderr)

    def snapshot(self):
        """What the server holds now: resident KB, descriptors, pool objects
        in use by pool, cbdata entries and store entries."""
        pid = self.brelk.server_pid()
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        pools = {}
        for line in self.conftest.cache_page(self.brelk, "mem").splitlines()[3:]:
            f = [x.strip() for x in line.split("\t")]
            if len(f) > 8 and f[0] and f[0] != "Total" and f[7].isdigit():
                pools[f[0]] = int(f[7])
        cbdata = int(self.conftest.cache_page(self.brelk, "cbdata").split()[0])
        info = self.conftest.cache_page(self.brelk, "info")
        entries = int(re.search(r"(\d+) StoreEntries\n", info).group(1))
        return {"rss KB": rss, "descriptors": fds, "cbdata": cbdata, "StoreEntries": entries,
                "pools": pools}

    def run(self):
        self.start = time.monotonic()
        threads = [threading.Thread(target=self.client, args=(n, self.brelk.http_port), daemon=True)
                   for n in range(self.args.clients)]
        threads += [threading.Thread(target=self.client, args=(1000 + n, self.sibling.http_port),
                                     daemon=True) for n in range(max(1, self.args.clients // 4))]
        threads.append(threading.Thread(target=self.operate, daemon=True))
        for t in threads:
            t.start()
        quarter = self.args.minutes * 60 / 4
        snaps = []
        for phase in range(4):
            self.running.set()
            end = time.monotonic() + quarter
            while time.monotonic() < end and self.brelk.proc.poll() is None:
                time.sleep(1)
            self.running.clear()
            time.sleep(self.args.pause)
            if self.brelk.proc.poll() is not None:
                self.fail("the server ended")
                break
            s = self.snapshot()
            snaps.append(s)
            print("after %s: %s; %d pool objects in use; counts %s" % (
                "warm-up" if phase == 0 else "round %d" % phase,
                ", ".join("%s %d" % (k, v) for k, v in s.items() if k != "pools"),
                sum(s["pools"].values()), self.counts), flush=True)
        self.stopping = True
        return snaps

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
    args = ap.parse_args()
    conftest, work = fuzz_harness.harness(args, "/tmp/brelk-soak-")
    soak = Soak(args, conftest, work)
    code = 0
    try:
        snaps = soak.run()
        grew = soak.growth(snaps)
        for g in grew:
            print("GREW: " + g)
        for f in soak.failures:
            print("FAILED: " + f)
        if grew or soak.failures:
            code = 1
    finally:
        for r in soak.close():
            code = 1
            print("SANITIZER REPORT (sibling):\n" + r)
        code = fuzz_harness.verdict(soak.brelk, code, work)
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
