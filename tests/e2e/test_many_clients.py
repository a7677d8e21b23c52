"""Thousands of clients at once: every client connected at the same time, on
a keep-alive connection, gets its answer, and gets it again on the same
connection, far past the 1024 descriptors of a default limit. The test
raises its own descriptor limit; the server takes the limit of the
environment it is started in. Near a small limit the server keeps its
reserve of descriptors, warns, and serves the clients beyond it once
others leave."""

import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import READY, TcpServer, program, read_all, read_request, wait_entry

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"
CLIENTS = 3000
# the clients' sockets in this process and theirs in the server, with room
LIMIT = CLIENTS + 2000
DAY = 86400


@pytest.fixture
def raised_limit():
    """The soft descriptor limit of this process (and of the servers it
    starts, which raise theirs to the hard one) raised to LIMIT for the
    test; root may raise the hard limit too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    new_hard = hard
    if hard != resource.RLIM_INFINITY and hard < LIMIT:
        new_hard = LIMIT
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, new_hard))
    except (ValueError, OSError) as e:
        pytest.skip("cannot raise the descriptor limit to %d: %s" % (LIMIT, e))
    yield LIMIT
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_clients(port, count, timeout):
    """count connections to 127.0.0.1:port, all established (the handshake
    needs no accept by the server)."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE)
        socks.append(s)
    pending = len(socks)
    end = time.time() + timeout
    while pending and time.time() < end:
        for key, _ in sel.select(0.5):
            err = key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            assert err == 0, "connect failed: %s" % err
            sel.unregister(key.fileobj)
            pending -= 1
    sel.close()
    assert pending == 0, "%d of %d connections not established" % (pending, count)
    return socks


def exchange_all(socks, request, timeout):
    """Sends request on every socket at once and reads one reply from each;
    returns the replies (status, body) by socket, None where none came."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(True)
        s.sendall(request)
        s.setblocking(False)
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    replies = {s: None for s in socks}
    waiting = len(socks)
    end = time.time() + timeout
    while waiting and time.time() < end:
        for key, _ in sel.select(0.5):
            s = key.fileobj
            data = s.recv(65536)
            bufs[s] += data
            head, sep, body = bufs[s].partition(b"\r\n\r\n")
            done = not data
            if sep:
                lines = head.split(b"\r\n")
                length = [int(l.split(b":", 1)[1]) for l in lines[1:]
                          if l.lower().startswith(b"content-length:")]
                done = done or (length and len(body) >= length[0])
            if done:
                if sep:
                    replies[s] = (int(lines[0].split()[1]), body)
                sel.unregister(s)
                waiting -= 1
    sel.close()
    return replies


def test_thousands_of_concurrent_keep_alive_clients_are_each_answered(
        raised_limit, brelk_factory, origin):
    b = brelk_factory(ALLOW_ALL)
    b.start()
    available = re.search(r"With (\d+) file descriptors available", b.log_text())
    assert available and int(available.group(1)) >= raised_limit, b.log_text()
    data = bytes(i % 251 for i in range(1024))
    url = origin.put("one-kb.bin", data, age=10 * DAY)
    request = ("GET %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" % url).encode()

    # cached first, so that the crowd is served from the cache
    primer = open_clients(b.http_port, 1, 10)
    for _ in range(2):
        assert exchange_all(primer, request, 10)[primer[0]] == (200, data)
    wait_entry(b, url, lambda e: "HIT" in e[0])

    socks = open_clients(b.http_port, CLIENTS, 30)
    try:
        for round_ in (1, 2):
            replies = exchange_all(socks, request, 40)
            answered = [r for r in replies.values() if r is not None]
            assert len(answered) == CLIENTS, "round %d: %d of %d clients answered" % (
                round_, len(answered), CLIENTS)
            wrong = [r[0] for r in answered if r != (200, data)]
            assert not wrong, "round %d: %d wrong replies, statuses %s" % (
                round_, len(wrong), sorted(set(wrong)))
    finally:
        for s in socks + primer:
            s.close()
    log = b.log_text()
    assert "running out of filedescriptors" not in log
    assert "Too many open files" not in log


def start_with_limit(b, limit):
    """Starts b in the foreground with a descriptor limit of its own."""
    b.create_swap_dirs()

    def prepare():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    b.proc = subprocess.Popen([program("brelk"), "-N", "-D", "-f", b.conf],
                              stdout=open(b.stdout_path, "a"), stderr=open(b.stderr_path, "a"),
                              env=b.env, preexec_fn=prepare)
    b.wait_for_log(READY)
    assert "With %d file descriptors available" % limit in b.log_text()
    return b


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_near_a_small_limit_the_reserve_holds_and_later_clients_are_served(
        brelk_factory, origin):
    b = start_with_limit(brelk_factory(ALLOW_ALL), 256)
    data = bytes(i % 251 for i in range(1024))
    url = origin.put("one-kb.bin", data, age=10 * DAY)
    request = ("GET %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" % url).encode()
    primer = open_clients(b.http_port, 1, 10)
    for _ in range(2):
        assert exchange_all(primer, request, 10)[primer[0]] == (200, data)
    primer[0].close()
    wait_entry(b, url, lambda e: "HIT" in e[0])

    # 256 descriptors less a reserve of 64 hold fewer than 220 clients; the
    # rest wait in the listen queue
    socks = open_clients(b.http_port, 220, 10)
    try:
        replies = exchange_all(socks, request, 5)
        served = [s for s, r in replies.items() if r == (200, data)]
        waiting = [s for s, r in replies.items() if r is None]
        assert len(served) + len(waiting) == len(socks)
        assert served and waiting, "%d served, %d waiting" % (len(served), len(waiting))
        b.wait_for_log("WARNING! Your cache is running out of filedescriptors")
        for s in served:
            s.close()
        # their requests were sent already: only the replies are read
        later = exchange_all(waiting, b"", 20)
        assert all(r == (200, data) for r in later.values()), \
            "%d of %d waiting clients answered" % (
                sum(r == (200, data) for r in later.values()), len(waiting))
    finally:
        for s in socks:
            s.close()
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0


SLOW_FETCHES = 400


def test_a_server_out_of_descriptors_waits_without_spinning_and_answers_later(
        brelk_factory):
    """400 fetches from an origin that holds its answers fill a server
    limited to 256 descriptors: while it is full it uses next to no CPU,
    and once the origin answers every fetch is answered. The origin then
    answers one fetch every 5 ms, not all at once."""
    release = threading.Event()
    pace = threading.Lock()
    body = b"slow answer"

    def slow_origin(conn):
        read_request(conn, lambda d: b"\r\n\r\n" in d)
        release.wait(60)
        with pace:
            time.sleep(0.005)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    origin = TcpServer(slow_origin)
    b = start_with_limit(brelk_factory(ALLOW_ALL), 256)
    replies = [None] * SLOW_FETCHES

    def fetch_one(i):
        try:
            with socket.create_connection(("127.0.0.1", b.http_port), timeout=90) as s:
                s.sendall(b"GET http://127.0.0.1:%d/slow/%d HTTP/1.0\r\n\r\n" % (origin.port, i))
                replies[i] = read_all(s)
        except OSError as e:
            replies[i] = repr(e).encode()

    clients = [threading.Thread(target=fetch_one, args=(i,), daemon=True)
               for i in range(SLOW_FETCHES)]
    try:
        for t in clients:
            t.start()
        b.wait_for_log("WARNING! Your cache is running out of filedescriptors", timeout=20)
        time.sleep(0.5)
        before = cpu_seconds(b.proc.pid)
        time.sleep(3)
        used = cpu_seconds(b.proc.pid) - before
        assert used < 0.3, "a full server used %.2f s of CPU in 3 s" % used
    finally:
        release.set()
        for t in clients:
            t.join(90)
        origin.stop()
    answered = [r for r in replies if r and r.endswith(b"\r\n\r\n" + body)]
    assert len(answered) == SLOW_FETCHES, "%d of %d fetches answered; one other: %r" % (
        len(answered), SLOW_FETCHES, next((r for r in replies if r not in answered), None))
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0
