"""End-to-end tests of the statistics report pages: a scripted workload
through a running brelk (misses and hits from an nginx origin, a URL with a
login password, an FTP fetch from vsftpd and its hit, a CONNECT tunnel to an
echo server, ICP queries to a sibling brelk), then the pages read with
`client mgr:NAME` and checked against what the test did: request and hit
counts, bytes in and out, server read sizes, the descriptors the process
has open, the objects held, and a slow transfer in progress. Every page the
menu lists answers, and no page shows a password."""

import hashlib
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import NginxOrigin, TcpServer, log_entries, program, read_request, wait_entry, wait_until

CLIENT = program("client")
DAY = 86400
MGR_PASSWORD = "Mgr-Sesame-71"
LOGIN_PASSWORD = "Login-Sesame-72"

ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
acl manager proto cache_object
http_access allow manager localhost
http_access deny manager
http_access allow localhost
http_access deny all
icp_access allow localhost
icp_access deny all
quelmar_passwd %s config
""" % MGR_PASSWORD

def public_key(url):
    """The store key of a cached GET of url."""
    return hashlib.md5(b"\x01" + url.encode()).hexdigest().upper()


def counters(text):
    """The "key = value" lines of a counter dump."""
    return dict(re.findall(r"^(\S+) = (\S+)$", text, re.M))


def hist_total(text, title):
    """The summed bin counts of one histogram of the "histograms" page."""
    section = text.split(title + " histogram:\n", 1)[1].split(" histogram:\n", 1)[0]
    return sum(int(m) for m in re.findall(r"^\t *\d+/\S+\t(\d+)\t", section, re.M))


def read_sizes(text, title):
    """(reads, [(low, high, count)]) of one group of the "io" page."""
    group = text.split(title + "\n", 1)[1].split("\n\n", 1)[0]
    reads = int(re.search(r"^number of reads: (\d+)$", group, re.M).group(1))
    bins = [tuple(map(int, m)) for m in re.findall(r"^ *(\d+)- *(\d+): +(\d+) +\d+%$", group, re.M)]
    return reads, bins


class Traffic:
    """Requests to one cache; every byte sent to it and received from it
    is counted, and each request is waited for in its access log."""

    def __init__(self, cache):
        self.cache = cache
        self.sent = 0
        self.received = 0
        self.requests = 0
        self.replies = []  # the size of each reply read by exchange

    def settle(self):
        assert wait_until(lambda: len(log_entries(self.cache)) >= self.requests, 10), \
            (self.requests, log_entries(self.cache))

    def exchange(self, data, after_head=None):
        """Sends data, reads to the end; after_head(sock) runs once the
        reply head has come, for a tunnel, and returns the bytes it sent
        and received. Returns the reply bytes read here."""
        s = socket.create_connection(("127.0.0.1", self.cache.http_port), timeout=30)
        s.sendall(data)
        self.sent += len(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            if after_head and b"\r\n\r\n" in reply:
                sent, received = after_head(s)
                self.sent += sent
                self.received += received
                after_head = None
        s.close()
        self.received += len(reply)
        self.replies.append(len(reply))
        self.requests += 1
        self.settle()
        return reply

    def get(self, url):
        reply = self.exchange(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        head, _, body = reply.partition(b"\r\n\r\n")
        return int(head.split()[1]), body

    def mgr(self, action):
        """A page through `client mgr:action`: (status, body text)."""
        r = subprocess.run([CLIENT, "-p", str(self.cache.http_port), "mgr:" + action],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        self.sent += len(b"GET cache_object://localhost/%s HTTP/1.0\r\nAccept: */*\r\n\r\n" %
                         action.encode())
        self.received += len(r.stdout)
        self.requests += 1
        self.settle()
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        text = body.decode(errors="replace")
        assert MGR_PASSWORD not in text and LOGIN_PASSWORD not in text, text
        return int(head.split()[1]), text


def echo(conn):
    """The tunnel's far end: sends back what it reads."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


@pytest.fixture
def origin(workdir):
    """An nginx origin whose access log gives the bytes of each reply,
    header included."""
    o = NginxOrigin(workdir, log_format="'$request|$status|$bytes_sent'")
    yield o
    o.stop()


@pytest.fixture
def caches(brelk_factory):
    sibling = brelk_factory(ACCESS, name="sibling")
    # asked over ICP only: a digest fetch would be traffic of its own
    child = brelk_factory(ACCESS + "cache_peer 127.0.0.1 sibling %d %d no-digest\n"
                          "icp_query_timeout 5000\n" % (sibling.http_port, sibling.icp_port),
                          name="child")
    sibling.start()
    child.start()
    return child, sibling


def test_pages_agree_with_the_workload(caches, origin, vsftpd):
    child, sibling = caches
    t = Traffic(child)
    sizes = {"a.txt": 3000, "b.txt": 20000, "c.bin": 70000}
    urls = [origin.put(n, os.urandom(size), age=10 * DAY) for n, size in sizes.items()]
    origin.put("secret.txt", b"behind a login\n", age=10 * DAY)
    login_url = "http://user:%s@127.0.0.1:%d/secret.txt" % (LOGIN_PASSWORD, origin.port)
    vsftpd.put("pub/file.bin", os.urandom(10000))
    ftp_url = vsftpd.url("pub/file.bin")
    misses = urls + [login_url, ftp_url]
    for url in misses + urls + [ftp_url]:
        assert t.get(url)[0] == 200, url
    hit_bytes = sum(t.replies[len(misses):])
    tunnel = TcpServer(echo)
    payload = os.urandom(5000)

    def through_tunnel(s):
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            got += s.recv(65536)
        assert got == payload
        s.shutdown(socket.SHUT_WR)
        return len(payload), len(got)

    reply = t.exchange(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % tunnel.port, through_tunnel)
    assert reply == b"HTTP/1.0 200 Connection established\r\n\r\n", reply
    tunnel.stop()
    assert t.mgr("config@" + MGR_PASSWORD)[0] == 200

    tags = [e[0] for e in log_entries(child)]
    assert [tag in ("TCP_HIT", "TCP_MEM_HIT") for tag in tags[:9]] == [False] * 5 + [True] * 4, tags
    hits = 4
    # the sibling was asked about each miss that may come from a neighbour
    # (not the one with a login) and had none of them
    def queries():
        return [e for e in log_entries(sibling) if e[2] == "ICP_QUERY"]
    asked = urls + [ftp_url]
    assert wait_until(lambda: len(queries()) == len(asked), 5), log_entries(sibling)
    assert [(e[0], e[3]) for e in queries()] == [("UDP_MISS", url) for url in asked]
    status, sibling_info = Traffic(sibling).mgr("info")
    assert "\tNumber of ICP messages received:\t%d\n" % len(asked) in sibling_info, sibling_info
    assert "\tNumber of ICP messages sent:\t%d\n" % len(asked) in sibling_info, sibling_info

    status, info = t.mgr("info")
    assert status == 200
    finished = t.requests - 1
    # the soft descriptor limit, which the server raised to the hard one
    with open("/proc/%d/limits" % child.proc.pid) as f:
        limit = int([l for l in f if l.startswith("Max open files")][0].split()[3])
    for line in ("\tNumber of clients accessing cache:\t1\n",
                 "\tNumber of HTTP requests received:\t%d\n" % finished,
                 "\tNumber of ICP messages received:\t%d\n" % len(asked),
                 "\tNumber of ICP messages sent:\t%d\n" % len(asked),
                 "\tNumber of queued ICP replies:\t0\n",
                 "\tMaximum number of file descriptors:   %4d\n" % limit):
        assert line in info, (line, info)
    assert re.search(r"\tRequest failure ratio:\t 0\.00%\n", info), info

    # every descriptor the process holds, the select loop's own epoll set
    # among them, and nothing else: the page's own connection is closed by
    # the time the test looks
    # (swap files and server connections may open and close meanwhile: the
    # page is compared with a set of descriptors that held still around it)
    def held_fds():
        return sorted(int(n) for n in os.listdir("/proc/%d/fd" % child.proc.pid))

    def epoll_fds():
        d = "/proc/%d/fd" % child.proc.pid
        found = []
        for n in os.listdir(d):
            try:
                if os.readlink(os.path.join(d, n)) == "anon_inode:[eventpoll]":
                    found.append(int(n))
            except FileNotFoundError:
                pass
        return found
    for attempt in range(20):
        before = held_fds()
        status, fds = t.mgr("filedescriptors")
        own = re.findall(r"^ *(\d+) Socket +\d+ +\d+\* +\d+ +127\.0\.0\.1\.\d+ +"
                         r"cache_object://localhost/filedescriptors$", fds, re.M)
        assert len(own) == 1, fds
        listed = [int(m) for m in re.findall(r"^ *(\d+) ", fds.split("-\n", 1)[1], re.M)]
        held = held_fds()
        # a swap file may open and close again between the two looks
        if held == before and sorted(set(listed) - {int(own[0])}) == held:
            break
        time.sleep(0.2)
    assert sorted(set(listed) - {int(own[0])}) == held, "%s\n%s\n%s" % (listed, held, fds)
    epoll = epoll_fds()
    assert len(epoll) == 1, epoll
    assert re.search(r"^ *%d Unknow +0 +0 +0 +epoll wait set$" % epoll[0], fds, re.M), fds
    assert re.search(r"^ *\d+ File .* %s$" % re.escape(child.access_log), fds, re.M), fds
    # info was made with one client connection open, as this page was
    assert "\tNumber of file desc currently in use: %4d\n" % len(listed) in info, info
    assert "\tLargest file desc currently in use:   %4d\n" % max(listed) in info, info
    assert "\tAvailable number of file descriptors: %4d\n" % (limit - len(listed)) in info, info

    status, hists = t.mgr("histograms")
    tags = [e[0] for e in log_entries(child)][:t.requests - 1]
    assert hist_total(hists, "client_http.all_svc_time") == len(tags), hists
    assert hist_total(hists, "client_http.hit_svc_time") == hits, hists
    assert hist_total(hists, "client_http.miss_svc_time") == tags.count("TCP_MISS"), (tags, hists)
    assert hist_total(hists, "icp.query_svc_time") == len(asked), hists

    # the misses that asked the sibling were forwarded on its ICP answers
    status, select = t.mgr("peer_select")
    assert select.startswith("no guess stats for all peers available\n\nPer-peer statistics:\n"
                             "\nNo peer digest from 127.0.0.1\n\n\nAlgorithm usage:\n"), select
    assert select.endswith("Cache Digest:       0 (  0%%)\nIcp:          %7d (100%%)\n"
                           "Total:        %7d (100%%)\n" % (len(asked), len(asked))), select

    status, io = t.mgr("io")
    nginx_bytes = [int(line.split("|")[2]) for line in origin.log_lines()]
    assert len(nginx_bytes) == 4, origin.log_lines()
    for title, total in (("HTTP I/O", sum(nginx_bytes)), ("FTP I/O", 10000)):
        reads, bins = read_sizes(io, title)
        assert reads == sum(c for _, _, c in bins) > 0, io
        # the bins bound the bytes that were read
        assert sum(lo * c for lo, _, c in bins) <= total <= sum(hi * c for _, hi, c in bins), (title, io)
    for title in ("Gopher I/O", "WAIS I/O"):
        assert read_sizes(io, title)[0] == 0, io

    received_before = t.received
    status, util = t.mgr("utilization")
    assert util.count("(no values recorded yet)\n") == 6, util
    totals = counters(util.split("Totals since cache startup:\n", 1)[1])
    expect = {
        "client_http.requests": t.requests - 1,
        "client_http.hits": hits,
        # the page's own request was read before the page was made, its
        # reply is sent after
        "client_http.kbytes_in": t.sent // 1024,
        "client_http.kbytes_out": received_before // 1024,
        "client_http.hit_kbytes_out": hit_bytes // 1024,
        "server.all.requests": 4 + 1 + 1,
        "server.http.requests": 4,
        "server.http.kbytes_in": sum(nginx_bytes) // 1024,
        "server.ftp.requests": 1,
        "server.other.requests": 1,
        "server.other.kbytes_in": len(payload) // 1024,
        "server.other.kbytes_out": len(payload) // 1024,
        "icp.pkts_sent": len(asked),
        "icp.queries_sent": len(asked),
        "icp.pkts_recv": len(asked),
        "icp.replies_recv": len(asked),
        "icp.times_used": len(asked),
        "cd.times_used": 0,
    }
    assert {k: int(totals[k]) for k in expect} == expect, util
    assert int(totals["server.ftp.kbytes_in"]) >= 10000 // 1024, util

    status, objects = t.mgr("objects")
    keys = re.findall(r"^KEY ([0-9A-F]{32})$", objects, re.M)
    assert len(keys) == len(set(keys)), objects
    # every cached object under its public key, the digest of the method
    # and the URL
    for url in urls + [ftp_url]:
        assert public_key(url) in keys, (url, objects)
    # a URL with a login is not kept
    assert public_key(login_url) not in keys, objects
    status, vm = t.mgr("vm_objects")
    blocks = [blk for blk in vm.split("\n\n") if blk.startswith("KEY ")]
    assert blocks and all("\n\tinmem_lo: " in blk for blk in blocks), vm
    assert "\tGET cache_object://localhost/vm_objects\n" in vm, vm


class SlowOrigin:
    """An origin that sends the first part of a cachable reply and holds
    the rest until released."""

    def __init__(self, first, rest):
        self.first, self.rest = first, rest
        self.release = threading.Event()
        self.server = TcpServer(self._serve)
        self.url = "http://127.0.0.1:%d/slow.bin" % self.server.port

    def _serve(self, conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n"
                     % (len(self.first) + len(self.rest)) + self.first)
        self.release.wait(30)
        conn.sendall(self.rest)

    def stop(self):
        self.release.set()
        self.server.stop()


def start_fetch(cache, url, until):
    """A GET of url through cache, read until until bytes came."""
    s = socket.create_connection(("127.0.0.1", cache.http_port), timeout=30)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
    got = b""
    while len(got) < until:
        got += s.recv(65536)
    return s, got


def test_a_reader_that_leaves_a_transfer_in_progress_logs_the_status_it_got(brelk_factory):
    b = brelk_factory(ACCESS)
    b.start()
    slow = SlowOrigin(os.urandom(50000), os.urandom(50000))
    try:
        first, _ = start_fetch(b, slow.url, 40000)
        # a second reader of the object still being fetched leaves once its
        # status line and some of the body have come
        second, got = start_fetch(b, slow.url, 1000)
        assert got.startswith(b"HTTP/1.0 200 "), got[:100]
        second.close()
        slow.release.set()
        entry = wait_entry(b, slow.url, lambda e: e[0] != "TCP_MISS")
        assert entry[:2] == ("TCP_HIT", "200"), entry
        first.close()
    finally:
        slow.stop()


def test_pages_show_a_slow_transfer_in_progress(brelk_factory):
    b = brelk_factory(ACCESS)
    b.start()
    # past the first 64 KB, which the swap file is opened with
    slow = SlowOrigin(os.urandom(80000), os.urandom(50000))
    try:
        s, got = start_fetch(b, slow.url, 70000)
        # a second one with a login, which is never kept
        login_url = "http://user:%s@127.0.0.1:%d/login.bin" % (LOGIN_PASSWORD, slow.server.port)
        s2, _ = start_fetch(b, login_url, 1000)
        clean_login_url = "http://user:XXXXXXXXXX@127.0.0.1:%d/login.bin" % slow.server.port
        t = Traffic(b)
        status, active = t.mgr("active_requests")
        assert status == 200
        blocks = active.split("\n\n")
        mine = [blk for blk in blocks if "uri %s\n" % slow.url in blk]
        assert len(mine) == 1, active
        assert "\tpeer: 127.0.0.1:%d\n" % s.getsockname()[1] in mine[0], mine[0]
        out_size = int(re.search(r"^out\.offset \d+, out\.size (\d+)$", mine[0], re.M).group(1))
        assert out_size >= len(got), mine[0]
        assert re.search(r"^entry 0x[0-9a-f]+/[0-9A-F]{32}$", mine[0], re.M), mine[0]
        assert "uri cache_object://localhost/active_requests\n" in active, active
        assert "uri %s\n" % clean_login_url in active, active
        # a cache-manager password in a URL never shows
        status, active = t.mgr("active_requests@" + MGR_PASSWORD)
        assert "uri cache_object://localhost/active_requests@XXXXXXXXXX\n" in active, active

        status, fds = t.mgr("filedescriptors")
        assert re.search(r"^ *\d+ Socket .* 127\.0\.0\.1\.%d +%s$" % (slow.server.port, re.escape(slow.url)),
                         fds, re.M), fds
        for page in ("vm_objects", "objects"):
            status, text = t.mgr(page)
            for url in (slow.url, clean_login_url):
                entry = [blk for blk in text.split("\n\n") if "\tGET %s\n" % url in blk]
                assert len(entry) == 1, (page, url, text)
                assert "\tSTORE_PENDING " in entry[0], entry[0]
        # only the kept object is being written to a swap file
        status, text = t.mgr("openfd_objects")
        entries = [blk for blk in text.split("\n\n") if blk.startswith("KEY ")]
        assert len(entries) == 1 and "\tGET %s\n" % slow.url in entries[0], text
        assert re.search(r"^\tswapout: \d+ bytes done, \d+ queued, FD \d+$", entries[0], re.M), entries[0]

        slow.release.set()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        s2.close()
        assert got.endswith(slow.first + slow.rest)
        status, active = t.mgr("active_requests")
        assert slow.url not in active, active
    finally:
        slow.stop()


def test_every_page_of_the_menu_answers(brelk_factory, workdir):
    table = os.path.join(workdir, "rewrite.table")
    with open(table, "w") as f:
        f.write("# nothing is rewritten\n")
    rewrite = os.path.join(workdir, "rewrite.sh")
    with open(rewrite, "w") as f:
        f.write("#!/bin/sh\nURL_REWRITE_TABLE=%s exec %s \"$@\"\n"
                % (table, os.path.join(os.path.dirname(CLIENT), "helpers", "url_rewrite")))
    os.chmod(rewrite, 0o755)
    passwd = os.path.join(workdir, "passwd")
    with open(passwd, "w") as f:
        f.write("alice:Alice-Sesame-1\n")
    b = brelk_factory(ACCESS + "redirect_program %s\nauthenticate_program %s %s\n"
                      % (rewrite, os.path.join(os.path.dirname(CLIENT), "helpers", "passwd_auth"), passwd))
    b.start()
    t = Traffic(b)
    status, menu = t.mgr("menu")
    actions = re.findall(r"^ (\S+) +\t([^\t]*)\t(\S+)$", menu, re.M)
    names = [a[0] for a in actions]
    for name in ("info", "filedescriptors", "objects", "vm_objects", "openfd_objects", "io",
                 "counters", "5min", "60min", "utilization", "histograms", "active_requests",
                 "redirector", "authenticator", "dns", "config", "shutdown"):
        assert name in names, (name, menu)
    assert dict((a[0], a[2]) for a in actions)["config"] == "protected"
    for name, _, protection in actions:
        if name == "shutdown":
            continue
        status, text = t.mgr(name + ("@" + MGR_PASSWORD if protection == "protected" else ""))
        assert status == 200, (name, text)
    assert b.proc.poll() is None


def test_digest_pages_show_the_neighbours_digest_and_our_own(brelk_factory, origin):
    # The sibling takes "localhost" as its own name (visible_hostname), so
    # the digest URL for "localhost" is internal there.
    sibling = brelk_factory(ACCESS, name="sibling")
    sibling.start()
    child = brelk_factory(ACCESS + "cache_peer localhost sibling %d %d\n"
                          % (sibling.http_port, sibling.icp_port), name="child")
    child.start()
    t = Traffic(child)
    # the first miss needs the sibling's digest, which is fetched meanwhile
    assert t.get(origin.put("one.txt", b"one\n", age=10 * DAY))[0] == 200
    digest_url = "http://localhost:%d/brelk-internal-periodic/store_digest" % sibling.http_port
    assert wait_until(lambda: [e for e in log_entries(sibling) if e[3] == digest_url], 20), \
        log_entries(sibling)

    def fetched():
        return counters(t.mgr("counters")[1])["cd.msgs_recv"] == "1"
    assert wait_until(fetched, 20)
    status, published = Traffic(sibling).mgr("store_digest")
    size = int(re.search(r"^store digest: size: (\d+) bytes$", published, re.M).group(1))
    status, select = t.mgr("peer_select")
    assert "\npeer digest from localhost\n" in select, select
    assert "\npeer digest structure:\nlocalhost digest: size: %d bytes\n" % size in select, select
    served = [e for e in log_entries(sibling) if e[3] == digest_url]
    reply_bytes = int(re.search(r" %s/200 (\d+) GET %s " % (served[0][0], re.escape(digest_url)),
                                sibling.log_text(sibling.access_log)).group(1))

    status, own = t.mgr("store_digest")
    status, blob = t.mgr("digest_stats")
    at = 0
    for title in ("\nCounters:\n", "\n5 Min Averages:\n", "\nHistograms:\n", "\nPeer Digests:\n",
                  "\nLocal Digest:\n"):
        found = blob.find(title, at)
        assert found >= at, (title, blob)
        at = found
    assert blob[at:] == "\nLocal Digest:\n" + own, blob[at:]
    totals = counters(blob.split("\nCounters:\n", 1)[1].split("\n5 Min Averages:\n", 1)[0])
    local = int(re.search(r"^store digest: size: (\d+) bytes$", own, re.M).group(1))
    expect = {"cd.msgs_sent": 1, "cd.msgs_recv": 1, "cd.kbytes_recv": reply_bytes // 1024,
              "cd.memory": size // 1024, "cd.local_memory": local // 1024}
    assert {k: int(totals[k]) for k in expect} == expect, blob
