"""Request bodies and CONNECT tunnels through a running server: 10 MB POST
and PUT bodies checked at a small origin, the 411 answer to a body without
a length, a body never sent again after a server closed without answering, TLS
through the tunnel with curl to an openssl test server, a raw tunnel
carrying large streams both ways, bytes sent right after the CONNECT
header, a name that does not resolve (answered by a stand-in name server
on a loopback address of its own), and no descriptor left behind."""

import hashlib
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import LOG_LINE, PythonOrigin, exchange, free_port, log_entries, wait_until


def access_config(*connect_ports, extra=""):
    ports = " ".join(str(p) for p in connect_ports) or "443"
    return "\n".join([
        "acl all src 0.0.0.0/0.0.0.0",
        "acl localhost src 127.0.0.1/255.255.255.255",
        "acl CONNECT method CONNECT",
        "acl tunnel_ports port %s" % ports,
        "http_access deny CONNECT !tunnel_ports",
        "http_access allow localhost",
        "http_access deny all",
        extra,
    ])


class Origin(PythonOrigin):
    """An HTTP origin on loopback that answers POST and PUT with the length
    and SHA-256 of the body it read, and can close the first requests'
    connections without answering."""

    def __init__(self, close_first=0):
        self.bodies = []
        self.close_first = close_first
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def _body(self):
                n = int(self.headers.get("Content-Length", "0"))
                data = b""
                while len(data) < n:
                    chunk = self.rfile.read(min(1 << 16, n - len(data)))
                    if not chunk:
                        break
                    data += chunk
                origin.bodies.append((self.command, data))
                if len(origin.bodies) <= origin.close_first:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                answer = ("%d %s" % (len(data), hashlib.sha256(data).hexdigest())).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_POST = _body
            do_PUT = _body

        super().__init__(Handler)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


def status_and_body(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_a_ten_megabyte_body_reaches_the_origin_intact(brelk_factory, origin, method):
    b = brelk_factory(access_config())
    b.start()
    body = os.urandom(10 * 1024 * 1024)
    request = ("%s http://127.0.0.1:%d/upload HTTP/1.0\r\nContent-Length: %d\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" %
               (method, origin.port, len(body))).encode()
    raw = exchange(b.http_port, request + body, timeout=60)
    status, answer = status_and_body(raw)
    assert status == 200, raw[:500]
    expected = "%d %s" % (len(body), hashlib.sha256(body).hexdigest())
    assert answer.decode() == expected, "the origin saw another body than was sent"
    assert [m for m, _ in origin.bodies] == [method]


def test_a_body_without_a_length_gets_411(brelk_factory, origin):
    b = brelk_factory(access_config())
    b.start()
    raw = exchange(b.http_port, b"POST http://127.0.0.1:%d/upload HTTP/1.0\r\n"
                        b"Content-Type: text/plain\r\n\r\nsome bytes" % origin.port)
    status, _ = status_and_body(raw)
    assert status == 411, raw[:500]
    assert origin.bodies == [], "a body without a length was forwarded"


@pytest.mark.parametrize("size", [2000, 4 * 1024 * 1024])
def test_a_body_that_reached_the_server_is_never_sent_again(brelk_factory, size):
    """The first server connection closes without an answer once it read
    the body: the server may have acted on it, so it is not sent again,
    not even a small body still held from its first byte; the client gets
    the error page."""
    o = Origin(close_first=1)
    try:
        b = brelk_factory(access_config())
        b.start()
        body = os.urandom(size)
        request = ("POST http://127.0.0.1:%d/upload HTTP/1.0\r\nContent-Length: %d\r\n\r\n" %
                   (o.port, len(body))).encode()
        raw = exchange(b.http_port, request + body, timeout=60)
        assert [len(d) for _, d in o.bodies] == [size]
        assert o.bodies[0][1] == body, "the send carried another body"
        assert status_and_body(raw)[0] == 503, raw[:500]
        assert b"X-Brelk-Error: ERR_ZERO_SIZE_OBJECT" in raw, raw[:500]
    finally:
        o.stop()


@pytest.fixture
def tls_server(workdir):
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("needs the openssl command")
    d = os.path.join(workdir, "tls")
    os.makedirs(d)
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    data = os.urandom(8 * 1024 * 1024)
    with open(os.path.join(d, "big.bin"), "wb") as f:
        f.write(data)
    port = free_port()
    proc = subprocess.Popen([openssl, "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert,
                             "-key", key, "-WWW", "-quiet"], cwd=d, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    try:
        assert wait_until(listening, 10), "openssl s_server did not start"
        yield port, hashlib.sha256(data).hexdigest(), d
    finally:
        proc.terminate()
        proc.wait(timeout=5)


def test_curl_fetches_a_large_file_over_tls_through_the_tunnel(brelk_factory, tls_server):
    port, digest, d = tls_server
    b = brelk_factory(access_config(port))
    b.start()
    out = os.path.join(d, "fetched.bin")
    r = subprocess.run(["curl", "-s", "-S", "-k", "-p", "-x", "127.0.0.1:%d" % b.http_port,
                        "--max-time", "60", "-o", out, "https://127.0.0.1:%d/big.bin" % port],
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    with open(out, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == digest, "the file changed in the tunnel"


def test_connect_to_a_port_not_allowed_is_denied(brelk_factory, tls_server):
    port, _, _ = tls_server
    b = brelk_factory(access_config(port + 1 if port < 65535 else port - 1))
    b.start()
    raw = exchange(b.http_port, b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port)
    status, _ = status_and_body(raw)
    assert status == 403, raw[:300]


class StreamTarget:
    """A raw target: after accepting one connection it sends `down` bytes
    while it reads until the client closes, keeping what it read."""

    def __init__(self, down):
        self.down = down
        self.received = b""
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.listener.accept()
        sender = threading.Thread(target=lambda: self._send(conn), daemon=True)
        sender.start()
        chunks = []
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        self.received = b"".join(chunks)
        sender.join(timeout=30)
        conn.close()
        self.done.set()

    def _send(self, conn):
        try:
            conn.sendall(self.down)
        except OSError:
            pass


ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"


def tunnel(b, port, early=b""):
    s = socket.create_connection(("127.0.0.1", b.http_port), timeout=30)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port) + early)
    return s


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(min(1 << 16, n - len(out)))
        if not chunk:
            break
        out += chunk
    return out


def test_a_raw_tunnel_carries_large_streams_both_ways(brelk_factory):
    up, down = os.urandom(6 * 1024 * 1024), os.urandom(6 * 1024 * 1024)
    target = StreamTarget(down)
    b = brelk_factory(access_config(target.port))
    b.start()
    s = tunnel(b, target.port)
    sender = threading.Thread(target=lambda: s.sendall(up), daemon=True)
    sender.start()
    got = recv_exactly(s, len(ESTABLISHED) + len(down))
    sender.join(timeout=60)
    assert got[:len(ESTABLISHED)] == ESTABLISHED
    assert got[len(ESTABLISHED):] == down, "the target's stream changed (%d bytes came)" % len(got)
    s.close()
    assert target.done.wait(30), "closing the client did not end the tunnel"
    assert target.received == up, "the client's stream changed (%d bytes came)" % len(target.received)


def test_bytes_right_after_the_connect_header_reach_the_target(brelk_factory):
    target = StreamTarget(b"")
    b = brelk_factory(access_config(target.port))
    b.start()
    early = b"\x16\x03\x01 these bytes came with the request header\r\n\r\nGET / HTTP/1.0\r\n\r\n"
    s = tunnel(b, target.port, early)
    assert recv_exactly(s, len(ESTABLISHED)) == ESTABLISHED
    s.sendall(b"and then these")
    time.sleep(0.3)
    s.close()
    assert target.done.wait(30)
    assert target.received == early + b"and then these"


def nxdomain_server(addr):
    """Answers every query on addr:53 with NXDOMAIN (no forwarding)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, 53))

    def serve():
        while True:
            try:
                q, peer = sock.recvfrom(4096)
            except OSError:
                return
            if len(q) < 12:
                continue
            qid = q[:2]
            answer = qid + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + q[12:]
            sock.sendto(answer, peer)
    threading.Thread(target=serve, daemon=True).start()
    return sock


def test_connect_to_a_name_that_does_not_resolve_gets_the_dns_page(brelk_factory):
    """CONNECT gets the answer a GET of the same name gets, and both are
    logged with the status and the bytes the client got."""
    if os.geteuid() != 0:
        pytest.skip("the stand-in name server needs port 53")
    pid = os.getpid()
    addr = "127.61.%d.%d" % (1 + (pid >> 8) % 250, 1 + pid % 250)
    ns = nxdomain_server(addr)
    try:
        b = brelk_factory(access_config(443, extra="dns_nameservers %s" % addr))
        b.start()
        got = {}
        for method, url in (("CONNECT", "no-such-host.brelk.test:443"),
                            ("GET", "http://no-such-host.brelk.test:443/")):
            raw = exchange(b.http_port, b"%s %s HTTP/1.0\r\n\r\n" % (method.encode(), url.encode()))
            status, body = status_and_body(raw)
            assert status == 503, "%s: %r" % (method, raw[:500])
            assert b"X-Brelk-Error: ERR_DNS_FAIL" in raw, raw[:800]
            assert b"no-such-host.brelk.test" in body
            got[method] = (url, len(raw))
        assert wait_until(lambda: len(log_entries(b)) == 2, 10), b.log_text(b.access_log)
        lines = b.log_text(b.access_log).splitlines()
        for method, (url, size) in got.items():
            line = [l for l in lines if " %s %s " % (method, url) in l]
            assert len(line) == 1, lines
            m = LOG_LINE.match(line[0])
            assert (m.group(3), m.group(4)) == ("503", str(size)), \
                "%s logged as %s/%s %s, the client got 503 and %d bytes" % (
                    method, m.group(2), m.group(3), m.group(4), size)
    finally:
        ns.close()


def test_ended_tunnels_leave_no_descriptors(brelk_factory):
    targets = [StreamTarget(os.urandom(100000)) for _ in range(6)]
    target_ports = [t.port for t in targets]
    b = brelk_factory(access_config(*target_ports))
    b.start()
    pid = b.proc.pid
    # One request first, so that what the server opens once is open.
    exchange(b.http_port, b"CONNECT 127.0.0.1:1 HTTP/1.0\r\n\r\n")
    before = open_fds(pid)
    for i, t in enumerate(targets):
        s = tunnel(b, t.port, b"hello")
        got = recv_exactly(s, len(ESTABLISHED) + 100000)
        assert len(got) == len(ESTABLISHED) + 100000
        if i % 2:
            s.close()  # the client ends it
            assert t.done.wait(30)
        else:
            # the client's half-close ends the tunnel, and the target with it
            s.shutdown(socket.SHUT_WR)
            assert t.done.wait(30)
            try:
                assert s.recv(10) == b""
            except ConnectionResetError:
                pass
            s.close()
    assert wait_until(lambda: open_fds(pid) <= before, 10), \
        "descriptors before %d, after %d" % (before, open_fds(pid))
