"""End-to-end tests of the command-line client: fetches through a running
brelk from an nginx origin, cache-manager pages, request bodies at a small
origin that records them, ping mode with its report lines and interrupts, and
the error exits. A raw listener in place of the proxy shows the exact request
text the client sends, since the proxy rewrites some of it on the way out."""

import http.server
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import PythonOrigin, free_port, program, wait_until


CLIENT = program("client")

PROXY_ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
"""

PING_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\]: (\d+)\.(\d{3}) secs$")
SUMMARY = re.compile(r"^(\d+) requests, round-trip \(secs\) min/avg/max = "
                     r"(\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3})$")


def client_env():
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    # a name that does not resolve fails fast even without a name server
    env["RES_OPTIONS"] = "timeout:1 attempts:1"
    return env


def client(*args, timeout=60):
    return subprocess.run([CLIENT, *args], capture_output=True, timeout=timeout, env=client_env())


def start_client(workdir, *args):
    """A client running in the background; its standard error goes to a file
    that the test reads while it runs. It starts with SIGINT at its default,
    as from a terminal: a suite started in the background inherits SIGINT
    ignored, and the client leaves an ignored SIGINT alone."""
    err_path = os.path.join(workdir, "client-%d.err" % time.monotonic_ns())
    proc = subprocess.Popen([CLIENT, *args], stdout=subprocess.PIPE,
                            stderr=open(err_path, "wb"), env=client_env(),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    return proc, err_path


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


class Request:
    def __init__(self, head, body_len, body):
        self.head = head          # request line and header, through the empty line
        self.body_len = body_len  # body bytes received
        self.body = body          # the first of them (up to keep_body)


class RawProxy:
    """A listener in place of the proxy. For each connection it reads the
    request head and then as many body bytes as its Content-length names,
    records them, sends answer(index) (the same reply when answer is bytes)
    and closes after hold seconds. An answer of None holds the connection
    without replying until stop()."""

    def __init__(self, answer=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n",
                 host="127.0.0.1", port=0, hold=0.0, keep_body=1 << 20, body_wait=None):
        self.answer = answer
        self.hold = hold
        self.keep_body = keep_body
        self.body_wait = body_wait
        self.requests = []
        self.done = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            with conn:
                self._one(conn, len(self.requests))

    def _one(self, conn, index):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                self.requests.append(Request(data, 0, b""))
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        head += b"\r\n\r\n"
        m = re.search(rb"\r\nContent-length: *(\d+)\r\n", head, re.I)
        want = int(m.group(1)) if m else 0
        got = len(rest)
        kept = bytearray(rest[:self.keep_body])
        buf = bytearray(1 << 20)
        if self.body_wait is not None:
            conn.settimeout(self.body_wait)
        try:
            while got < want:
                n = conn.recv_into(buf)
                if n == 0:
                    break
                if len(kept) < self.keep_body:
                    kept += buf[:min(n, self.keep_body - len(kept))]
                got += n
        except socket.timeout:
            pass
        conn.settimeout(None)
        self.requests.append(Request(head, got, bytes(kept)))
        reply = self.answer(index) if callable(self.answer) else self.answer
        if reply is None:
            self.done.wait(30)
            return
        conn.sendall(reply)
        if self.hold:
            time.sleep(self.hold)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def raw_proxy():
    made = []

    def make(**kw):
        p = RawProxy(**kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()


@pytest.fixture
def proxy(brelk_factory):
    b = brelk_factory(PROXY_ACCESS)
    b.start()
    return b


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def test_reply_is_copied_byte_for_byte(raw_proxy):
    # several read blocks, with NULs, lone CRs and LFs and every byte value
    reply = (b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
             bytes(range(256)) * 97 + b"\r\n\r\nend\n\r")
    p = raw_proxy(answer=reply)
    r = client("-p", str(p.port), "http://127.0.0.1:1/x")
    assert r.returncode == 0, r.stderr
    assert r.stdout == reply
    assert r.stderr == b""
    assert p.requests[0].head == b"GET http://127.0.0.1:1/x HTTP/1.0\r\nAccept: */*\r\n\r\n"


def test_fetch_through_brelk_prints_the_reply(proxy, origin):
    content = os.urandom(300000) + b"\r\n"
    url = origin.put("file.bin", content)
    r = client("-p", str(proxy.http_port), url)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    lines, body = split_reply(r.stdout)
    assert re.match(r"HTTP/1\.[01] 200 OK$", lines[0]), lines
    assert "Content-Length: %d" % len(content) in lines, lines
    assert body == content

    # silent: the request is made, nothing is printed
    r = client("-s", "-p", str(proxy.http_port), url)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert wait_until(lambda: read_text(proxy.access_log).count(url) == 2, 10), \
        read_text(proxy.access_log)


def test_cache_manager_menu(proxy):
    r = client("-p", str(proxy.http_port), "mgr:menu")
    assert r.returncode == 0, r.stderr
    lines, body = split_reply(r.stdout)
    assert re.match(r"HTTP/1\.[01] 200 OK$", lines[0]), lines
    assert b" menu                  \tThis Cachemanager Menu\tpublic\n" in body, body
    assert b" cbdata                \tCallback Data Registry Contents\tpublic\n" in body, body
    access = read_text(proxy.access_log)
    assert "cache_object://localhost/menu" in access, access


URL = "http://origin.test/p?q=1"


@pytest.mark.parametrize("args,text", [pytest.param(*case, id=" ".join(case[0]) or "plain") for case in [
    ([], "GET %s HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-m", "OPTIONS"], "OPTIONS %s HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-r"], "GET %s HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n"),
    (["-a"], "GET %s HTTP/1.0\r\n\r\n"),
    (["-i", "784111777"],
     "GET %s HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"),
    (["-i", "0"], "GET %s HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-t", "3"], "TRACE %s HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 3\r\n\r\n"),
    (["-t", "3", "-m", "GET"], "GET %s HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 3\r\n\r\n"),
    (["-k"], "GET %s HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n"),
    (["-H", r"A: b\nC: d\n"], "GET %s HTTP/1.0\r\nAccept: */*\r\nA: b\r\nC: d\r\n\r\n"),
    (["-H", ""], "GET %s HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-a", "-r", "-k", "-t", "0", "-m", "DELETE", "-i", "1000000000", "-H", r"Host: o\n"],
     "DELETE %s HTTP/1.0\r\nPragma: no-cache\r\n"
     "If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\nMax-Forwards: 0\r\n"
     "Proxy-Connection: keep-alive\r\nHost: o\r\n\r\n"),
]])
def test_request_text_at_a_raw_listener(raw_proxy, args, text):
    p = raw_proxy()
    r = client("-v", "-p", str(p.port), *args, URL)
    assert r.returncode == 0, r.stderr
    sent = (text % URL).encode()
    assert [q.head for q in p.requests] == [sent]
    assert r.stderr == b"headers: '" + sent + b"'\n"
    assert r.stdout == b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n"


def test_manager_short_form_names_the_proxy_host(raw_proxy):
    p = raw_proxy()
    r = client("-h", "127.0.0.1", "-p", str(p.port), "mgr:info")
    assert r.returncode == 0, r.stderr
    assert p.requests[0].head == b"GET cache_object://127.0.0.1/info HTTP/1.0\r\nAccept: */*\r\n\r\n"


def test_keep_alive_to_port_80_and_waiting_for_the_close(raw_proxy):
    if os.geteuid() != 0:
        pytest.skip("listening on port 80 needs root")
    pid = os.getpid()
    addr = "127.18.%d.%d" % (1 + (pid >> 8) % 250, 1 + pid % 250)
    p = raw_proxy(host=addr, port=80, hold=1.0)
    t0 = time.monotonic()
    r = client("-k", "-h", addr, "-p", "80", URL)
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    assert p.requests[0].head == ("GET %s HTTP/1.0\r\nAccept: */*\r\n"
                                  "Connection: keep-alive\r\n\r\n" % URL).encode()
    # the reply came at once, but the client reads until the connection closes
    assert took >= 0.95, took
    assert r.stdout.endswith(b"ok\n")


class RecordingOrigin(PythonOrigin):
    """An HTTP origin that records the method, header and body of every
    request and answers 201 with a short body."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n) if n else b""
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                reply = b"stored %d\n" % len(body)
                self.send_response(201)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_PUT = do_POST = do_GET = _record

            def log_message(self, *args):
                pass

        super().__init__(Handler)


def test_put_sends_the_file_with_its_length(proxy, workdir):
    body = os.urandom(200000) + b"\r\n\r\nend"
    path = os.path.join(workdir, "body.bin")
    with open(path, "wb") as f:
        f.write(body)
    o = RecordingOrigin()
    try:
        url = "http://127.0.0.1:%d/upload" % o.port
        r = client("-m", "PUT", "-P", path, "-p", str(proxy.http_port), url)
        assert r.returncode == 0, r.stderr
        assert r.stderr == b""
        assert len(o.requests) == 1
        method, where, header, got = o.requests[0]
        assert (method, where) == ("PUT", "/upload")
        assert header.get("Content-Length") == str(len(body)), header
        assert got == body
        lines, reply = split_reply(r.stdout)
        assert re.match(r"HTTP/1\.[01] 201 ", lines[0]), lines
        assert reply == b"stored %d\n" % len(body)
    finally:
        o.stop()


def test_body_without_a_method_stays_a_get(raw_proxy, workdir):
    body = bytes(range(256)) * 40
    path = os.path.join(workdir, "body.bin")
    with open(path, "wb") as f:
        f.write(body)
    p = raw_proxy()
    r = client("-P", path, "-p", str(p.port), URL)
    assert r.returncode == 0, r.stderr
    q = p.requests[0]
    assert q.head == ("GET %s HTTP/1.0\r\nContent-length: %d\r\nAccept: */*\r\n\r\n" %
                      (URL, len(body))).encode()
    assert (q.body_len, q.body) == (len(body), body)


def test_body_that_cannot_be_read_is_reported_and_the_reply_still_read(raw_proxy, workdir):
    # a directory opens, has a size, and fails on the first read
    d = os.path.join(workdir, "adir")
    os.mkdir(d)
    size = os.stat(d).st_size
    p = raw_proxy(body_wait=0.5)
    r = client("-P", d, "-p", str(p.port), URL)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"client: ERROR: Cannot send file.\n"
    assert p.requests[0].head.startswith(
        ("GET %s HTTP/1.0\r\nContent-length: %d\r\n" % (URL, size)).encode())
    assert r.stdout.endswith(b"ok\n")


def test_body_over_2_gb_is_sent_whole(raw_proxy, workdir):
    size = (1 << 31) + 12345
    path = os.path.join(workdir, "big.bin")
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: no disk space taken
        f.seek(size - 4)
        f.write(b"tail")
    p = raw_proxy(keep_body=0)
    r = client("-m", "PUT", "-P", path, "-p", str(p.port), URL, timeout=300)
    assert r.returncode == 0, r.stderr
    q = p.requests[0]
    assert b"\r\nContent-length: %d\r\n" % size in q.head, q.head
    assert q.body_len == size


def ping_lines(err):
    lines = err.splitlines()
    per = [PING_LINE.match(l) for l in lines]
    return lines, [m for m in per if m]


def test_ping_mode_three_requests_a_second_apart(proxy, origin):
    url = origin.put("ping.txt", b"pong\n")
    t0 = time.monotonic()
    r = client("-g", "3", "-I", "1", "-p", str(proxy.http_port), url)
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""  # ping mode is silent
    lines, per = ping_lines(r.stderr.decode())
    assert [m.group(1) for m in per] == ["1", "2", "3"], lines
    assert len(lines) == 4, lines
    s = SUMMARY.match(lines[3])
    assert s and s.group(1) == "3", lines
    times = [int(m.group(2)) * 1000 + int(m.group(3)) for m in per]
    lo, avg, hi = (round(float(x) * 1000) for x in s.groups()[1:])
    assert (lo, hi) == (min(times), max(times)), lines
    assert avg == sum(times) // 3, lines
    assert 2.0 <= took < 6.0, took
    assert wait_until(lambda: read_text(proxy.access_log).count(url) == 3, 10)


def test_ping_until_interrupted_prints_the_summary(proxy, origin, workdir):
    url = origin.put("ping.txt", b"pong\n")
    proc, err = start_client(workdir, "-g", "0", "-I", "0.2", "-p", str(proxy.http_port), url)
    try:
        assert wait_until(lambda: "[2]:" in read_text(err), 15), read_text(err)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    lines, per = ping_lines(read_text(err))
    assert "Interrupted." in lines, lines
    assert [int(m.group(1)) for m in per] == list(range(1, len(per) + 1)), lines
    s = SUMMARY.match(lines[-1])
    assert s and int(s.group(1)) == len(per) >= 2, lines


def test_interrupt_ends_the_request_in_progress_uncounted(raw_proxy, workdir):
    reply = b"HTTP/1.0 200 OK\r\n\r\nok\n"
    p = raw_proxy(answer=lambda i: reply if i < 2 else None)
    proc, err = start_client(workdir, "-g", "0", "-I", "0.1", "-p", str(p.port), URL)
    try:
        assert wait_until(lambda: len(p.requests) == 3, 15), read_text(err)
        time.sleep(0.2)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        assert time.monotonic() - t0 < 3
    finally:
        if proc.poll() is None:
            proc.kill()
    lines, per = ping_lines(read_text(err))
    assert [m.group(1) for m in per] == ["1", "2"], lines
    assert lines[2] == "Interrupted.", lines
    s = SUMMARY.match(lines[3])
    assert s and s.group(1) == "2" and len(lines) == 4, lines


def test_interrupt_before_any_reply_prints_no_summary(raw_proxy, workdir):
    p = raw_proxy(answer=None)
    proc, err = start_client(workdir, "-g", "2", "-p", str(p.port), URL)
    try:
        assert wait_until(lambda: len(p.requests) == 1, 15), read_text(err)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert read_text(err) == "Interrupted.\n"


def usage_of(prog):
    return ("Usage: %s [-arsv] [-i IMS] [-h host] [-p port] [-m method] [-t count] "
            "[-I ping-interval] [-H 'strings'] url\n" % prog).encode()


def test_error_exits(workdir):
    port = free_port()
    missing = os.path.join(workdir, "no-such-file")
    cases = [
        (["-p", str(port), URL], 1,
         b"client: ERROR: Cannot connect to localhost:%d: (111) Connection refused\n" % port),
        (["-h", "no-such-host.invalid", "-p", str(port), URL], 1,
         b"client: ERROR: Cannot connect to no-such-host.invalid:%d: Host unknown.\n" % port),
        (["-P", missing, "-p", str(port), URL], 255,
         b"%s: can't open file ((2) No such file or directory)\n" % CLIENT.encode()),
    ]
    for args, status, err in cases:
        r = client(*args)
        assert (r.returncode, r.stderr, r.stdout) == (status, err, b""), args

    usage_cases = [[], [URL, "-s"], ["-s"], ["-I", "0", URL], ["-x", URL], ["-?", URL]]
    for args in usage_cases:
        r = client(*args)
        assert r.returncode == 1, args
        assert usage_of(CLIENT) in r.stderr, (args, r.stderr)
        assert r.stderr.endswith(b"    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n")
        assert r.stdout == b""
