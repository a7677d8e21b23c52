#!/usr/bin/python3
"""Request-path fuzzer: sends mutations of a few dozen valid proxy requests
to a running brelk and checks that it keeps answering.

Each case is built from its number and the seed alone, so a run is
repeatable and one case can be sent again with --replay. A case takes one
of the seed requests (aimed at a real origin, or at an origin that never
reads nor answers, so that the body pump and the forwarding paths stay
busy) and applies one to four mutations: byte flips, cuts, huge and
negative numbers, NUL bytes, bare LF or CR line ends, folded lines,
repeated fields, long lines, white space in field names, awkward framing
fields, garbage pipelined behind a valid request, bodies behind GETs and
POSTs, and sends split into pieces or ended with a half-close. The answer
is read for a short while and the connection closed.

Every --check-every cases (and at the end) a plain GET through the proxy
must be answered by the origin within a few seconds, and the server
process must still run.

As a program it sets up everything itself: a brelk instance from the build
directory (the end-to-end harness's configuration, sanitizers with leak
detection on), an nginx origin and a deaf origin, all on loopback; at the
end it stops the server with SIGINT and looks for sanitizer reports in its
output. The end-to-end tests import run() for a short pass.

    tests/fuzz/request_fuzz.py --build build-test --cases 100000
"""

import argparse
import random
import socket
import sys
import threading
import time

import fuzz_harness

# Fields worth adding to a request: framing, ranges, validators, connection
# management, and values that are numbers or dates.
INTERESTING_FIELDS = [
    b"Content-Length: 0", b"Content-Length: 5", b"Content-Length: -1",
    b"Content-Length: 99999999999999999999", b"Content-Length: 1, 2", b"Content-Length: 0x10",
    b"Content-Length:", b"Content-Length:  7 ", b"Transfer-Encoding: chunked",
    b"Transfer-Encoding : chunked", b" Transfer-Encoding: chunked", b"Transfer-Encoding: identity",
    b"Expect: 100-continue", b"Expect: 100-continue, 200-ok", b"Expect: nothing",
    b"Range: bytes=0-0", b"Range: bytes=-1", b"Range: bytes=5-", b"Range: bytes=0-1,3-4,1-2",
    b"Range: bytes=9999999999999999999-", b"Range: bytes=-0", b"Range: bytes=,,,", b"Range: lines=1-2",
    b"Request-Range: bytes=0-3", b"If-Range: Thu, 01 Jan 1970 00:00:00 GMT", b"If-Range: \"etag\"",
    b"If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT", b"If-Modified-Since: garbage",
    b"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT", b"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT",
    b"Pragma: no-cache", b"Cache-Control: no-cache", b"Cache-Control: max-age=0",
    b"Cache-Control: max-age=99999999999999999999", b"Cache-Control: only-if-cached",
    b"Cache-Control: max-age=-5, no-store, private=\"x\"", b"Connection: keep-alive", b"Connection: close",
    b"Connection: Content-Length, Host", b"Proxy-Connection: keep-alive", b"Keep-Alive: 300",
    b"Max-Forwards: 0", b"Max-Forwards: -1", b"Max-Forwards: 99999999999", b"Via: 1.0 a, 1.1 b",
    b"X-Forwarded-For: 10.0.0.1", b"Host: ", b"Host: 127.0.0.1:0", b"Host: [::1]", b"Host: a b",
    b"Authorization: Basic dXNlcjpwYXNz", b"Proxy-Authorization: Basic Og==", b"Cookie: a=b",
    b"Accept-Encoding: gzip", b"User-Agent: fuzz/1.0", b"Referer: http://127.0.0.1/",
    b"Upgrade: websocket", b"TE: trailers", b"Content-Type: multipart/form-data; boundary=x",
    b": empty-name", b"NoColon", b"X:" + b"\x01\x7f\xff", b"Date: Tue, 15 Nov 1994 08:12:31 GMT",
]

METHODS = [b"GET", b"HEAD", b"POST", b"PUT", b"PURGE", b"TRACE", b"CONNECT", b"OPTIONS",
           b"DELETE", b"get", b"G\x00T", b"", b"GET GET", b"X" * 300]


def seed_requests(origin, deaf, proxy_port):
    """The valid requests mutations start from. origin and deaf are
    "host:port" texts of the nginx origin and of the origin that never
    reads."""
    o = "http://" + origin
    d = "http://" + deaf
    body = b"0123456789" * 10
    big = b"B" * 70000
    menu = b"cache_object://localhost/"
    r = [
        b"GET " + o.encode() + b"/small HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/small HTTP/1.1\r\nHost: " + origin.encode() + b"\r\n\r\n",
        b"GET " + o.encode() + b"/big HTTP/1.0\r\nAccept: */*\r\nUser-Agent: fuzz\r\n\r\n",
        b"HEAD " + o.encode() + b"/small HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/big HTTP/1.1\r\nRange: bytes=0-10\r\nConnection: close\r\n\r\n",
        b"GET " + o.encode() + b"/big HTTP/1.1\r\nRange: bytes=0-1,5-9,-3\r\nConnection: close\r\n\r\n",
        b"GET " + o.encode() + b"/small HTTP/1.0\r\nIf-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n\r\n",
        b"GET " + o.encode() + b"/small HTTP/1.0\r\nPragma: no-cache\r\n\r\n",
        b"GET " + o.encode() + b"/small HTTP/1.1\r\nCache-Control: max-age=0\r\nConnection: close\r\n\r\n",
        b"GET " + o.encode() + b"/missing HTTP/1.0\r\nCookie: a=b\r\nAuthorization: Basic eDp5\r\n\r\n",
        b"GET http://user:secret@" + origin.encode() + b"/small HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/small?" + b"q=1&" * 200 + b" HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/small HTTP/1.0\r\nMax-Forwards: 3\r\nVia: 1.1 other\r\n"
        b"X-Forwarded-For: 10.1.2.3\r\n\r\n",
        b"POST " + o.encode() + b"/post HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + body,
        b"PUT " + o.encode() + b"/put HTTP/1.1\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body,
        b"POST " + o.encode() + b"/post HTTP/1.1\r\nContent-Length: 100\r\nExpect: 100-continue\r\n"
        b"Connection: close\r\n\r\n" + body,
        b"POST " + d.encode() + b"/upload HTTP/1.0\r\nContent-Length: 70000\r\n\r\n" + big,
        b"POST " + d.encode() + b"/upload HTTP/1.0\r\nContent-Length: 70000\r\n\r\n" + big[:1000],
        b"GET " + d.encode() + b"/never HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/slowpipe HTTP/1.0\r\n\r\nPOST " + d.encode() +
        b"/upload HTTP/1.0\r\nContent-Length: 70000\r\n\r\n" + big,
        b"GET " + o.encode() + b"/a HTTP/1.1\r\n\r\nGET " + o.encode() + b"/b HTTP/1.1\r\n\r\n"
        b"GET " + o.encode() + b"/c HTTP/1.1\r\nConnection: close\r\n\r\n",
        b"GET " + o.encode() + b"/a HTTP/1.1\r\n\r\nPOST " + o.encode() +
        b"/p HTTP/1.1\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body,
        b"PURGE " + o.encode() + b"/small HTTP/1.0\r\n\r\n",
        b"TRACE " + o.encode() + b"/ HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n",
        b"TRACE " + o.encode() + b"/ HTTP/1.1\r\nMax-Forwards: 1\r\nConnection: close\r\n\r\n",
        b"CONNECT " + origin.encode() + b" HTTP/1.0\r\n\r\nGET /small HTTP/1.0\r\n\r\n",
        b"CONNECT " + deaf.encode() + b" HTTP/1.1\r\nHost: " + deaf.encode() + b"\r\n\r\n" + big[:5000],
        b"GET " + menu + b"menu HTTP/1.0\r\n\r\n",
        b"GET " + menu + b"dns HTTP/1.0\r\n\r\n",
        b"GET " + menu + b"counters HTTP/1.0\r\nAuthorization: Basic OnNlY3JldA==\r\n\r\n",
        b"GET " + menu + b"storedir HTTP/1.0\r\n\r\n",
        b"GET " + menu + b"mem@password HTTP/1.0\r\n\r\n",
        b"GET " + menu + b"shutdown HTTP/1.0\r\n\r\n",
        b"GET http://localhost:%d/brelk-internal-static/icons/dir.png HTTP/1.0\r\n\r\n" % proxy_port,
        b"GET /brelk-internal-static/icons/binary.png HTTP/1.0\r\n\r\n",
        b"GET /not-accelerated HTTP/1.0\r\nHost: " + origin.encode() + b"\r\n\r\n",
        b"GET ftp://" + deaf.encode() + b"/pub/ HTTP/1.0\r\n\r\n",
        b"GET gopher://" + deaf.encode() + b"/1 HTTP/1.0\r\n\r\n",
        b"GET urn:isbn:1234 HTTP/1.0\r\n\r\n",
        b"GET " + o.encode() + b"/small\r\n\r\n",
    ]
    return r


def _lines(data):
    """(header text, rest): the part up to the first blank line and after."""
    at = data.find(b"\r\n\r\n")
    if at < 0:
        return data, b""
    return data[:at + 2], data[at + 2:]


def _mutate(rng, data):
    ops = [
        "flip", "cut", "number", "nul", "bare_lf", "bare_cr", "fold", "repeat", "long_line",
        "long_url", "space_name", "field", "garbage_behind", "body_behind", "method",
        "version", "delete", "dup_range", "chunk_body",
    ]
    op = rng.choice(ops)
    n = len(data)
    if op == "flip" and n:
        return fuzz_harness.flip_bits(rng, data, 8)
    if op == "cut" and n:
        return fuzz_harness.cut_short(rng, data)
    if op == "number":
        return fuzz_harness.swap_number(rng, data)
    if op == "nul" and n:
        return fuzz_harness.add_nuls(rng, data, 3)
    if op == "bare_lf":
        if rng.random() < 0.5:
            return data.replace(b"\r\n", b"\n")
        i = data.find(b"\r\n", rng.randrange(n) if n else 0)
        return data if i < 0 else data[:i] + b"\n" + data[i + 2:]
    if op == "bare_cr":
        i = data.find(b"\r\n", rng.randrange(n) if n else 0)
        return data if i < 0 else data[:i] + b"\r" + data[i + 2:]
    if op == "fold":
        head, rest = _lines(data)
        ends = [i for i in range(len(head) - 1) if head[i:i + 2] == b"\r\n"]
        if ends:
            i = rng.choice(ends)
            return head[:i] + rng.choice([b"\r\n ", b"\r\n\t", b"\r\n  x"]) + head[i + 2:] + rest
        return data
    if op == "repeat":
        head, rest = _lines(data)
        lines = head.split(b"\r\n")
        if len(lines) > 2:
            k = rng.randrange(1, len(lines) - 1)
            lines[k:k + 1] = [lines[k]] * rng.choice([2, 3, 50, 500])
            return b"\r\n".join(lines) + rest
        return data
    if op == "long_line":
        head, rest = _lines(data)
        size = rng.choice([1000, 4095, 4096, 8192, 16384, 65536, 70000])
        line = b"X-Long: " + b"v" * size + b"\r\n"
        i = head.find(b"\r\n")
        return (head[:i + 2] + line + head[i + 2:] + rest) if i >= 0 else data + line
    if op == "long_url":
        i = data.find(b" ", 0, 400)
        if i > 0:
            size = rng.choice([2000, 4096, 8192, 20000])
            return data[:i + 1] + b"http://127.0.0.1/" + b"u" * size + data[data.find(b" ", i + 1):]
        return data
    if op == "space_name":
        head, rest = _lines(data)
        i = head.find(b":", head.find(b"\r\n"))
        if i > 0:
            return head[:i] + rng.choice([b" ", b"\t", b" \t "]) + head[i:] + rest
        return data
    if op == "field":
        head, rest = _lines(data)
        i = head.find(b"\r\n")
        if i >= 0:
            return head[:i + 2] + rng.choice(INTERESTING_FIELDS) + b"\r\n" + head[i + 2:] + rest
        return data
    if op == "garbage_behind":
        junk = bytes(rng.randrange(256) for _ in range(rng.randint(1, 200)))
        return data + rng.choice([junk, b"\r\n" * 5, b"GET / HTTP/1.1\r\n\r\n", junk + b"\r\n\r\n"])
    if op == "body_behind":
        return data + bytes(rng.randrange(256) for _ in range(rng.choice([1, 10, 100, 5000])))
    if op == "method":
        i = data.find(b" ")
        return rng.choice(METHODS) + (data[i:] if i >= 0 else data)
    if op == "version":
        i = data.find(b" HTTP/")
        if i >= 0:
            j = data.find(b"\r\n", i)
            v = rng.choice([b" HTTP/0.9", b" HTTP/1.1", b" HTTP/2.0", b" HTTP/9999999999.1",
                            b" HTTP/", b" HTTP/-1.0", b" HTTP/1.1 extra", b" http/1.0", b""])
            return data[:i] + v + data[j:]
        return data
    if op == "delete" and n:
        i = rng.randrange(n)
        return data[:i] + data[i + rng.randint(1, 40):]
    if op == "dup_range":
        return data.replace(b"bytes=", b"bytes=" + b"0-1," * rng.choice([10, 100, 1000]), 1)
    if op == "chunk_body":
        head, rest = _lines(data)
        i = head.find(b"\r\n")
        if i >= 0:
            return (head[:i + 2] + b"Transfer-Encoding: chunked\r\n" + head[i + 2:] + b"\r\n" +
                    b"5\r\nhello\r\n0\r\n\r\n")
        return data
    return data


def make_case(seed, index, seeds):
    """(bytes to send, how to send them) of case index: pieces lists the
    cut points, half_close ends the sending side after the last piece."""
    rng = random.Random(seed * 1000003 + index)
    data = rng.choice(seeds)
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
        data = _mutate(rng, data)
    pieces = []
    if len(data) > 1 and rng.random() < 0.3:
        pieces = sorted(rng.randrange(1, len(data)) for _ in range(rng.randint(1, 4)))
    half_close = rng.random() < 0.2
    wait = rng.choice([0.05, 0.2, 0.5])
    return data, pieces, half_close, wait


def send_case(proxy, case, timeout=2.0):
    """Sends one case and reads the answer for at most its wait (longer
    while data keeps coming, up to timeout). Returns the bytes read."""
    data, pieces, half_close, wait = case
    got = b""
    try:
        with socket.create_connection(proxy, timeout=timeout) as s:
            s.settimeout(timeout)
            start = 0
            for p in pieces + [len(data)]:
                s.sendall(data[start:p])
                start = p
            if half_close:
                s.shutdown(socket.SHUT_WR)
            end = time.monotonic() + timeout
            s.settimeout(wait)
            while time.monotonic() < end:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                got += chunk
    except OSError:
        pass  # refused, reset, or the server stopped reading: all fine here
    return got


probe = fuzz_harness.probe


def run(proxy, origin, deaf, cases, seed=1, first=0, workers=8, check_every=500,
        alive=None, log=None):
    """Sends cases first .. first+cases-1. proxy is (host, port); origin and
    deaf are "host:port" of the real and the deaf origin; alive() says
    whether the server process still runs. Returns a summary dict; its
    "failure" is None when the server answered to the end, else what went
    wrong (with the cases in flight)."""
    seeds = seed_requests(origin, deaf, proxy[1])
    probe_url = "http://%s/small" % origin
    state = {"answered": 0, "statuses": {}}

    def record(i, got):
        if got:
            state["answered"] += 1
            code = got.split(b"\r\n", 1)[0][:12]
            state["statuses"][code] = state["statuses"].get(code, 0) + 1

    def check(upto, n):
        if alive is not None and not alive():
            return "the server ended before case %d" % upto
        if not probe(proxy, probe_url):
            return "no answer to the probe after case %d" % upto
        return None

    return fuzz_harness.run_batches(state, lambda i: send_case(proxy, make_case(seed, i, seeds)), record, check,
                                    first, cases, seed, workers, check_every, log)


class DeafOrigin:
    """Accepts connections, never reads and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            if len(self.conns) > 200:
                self.conns.pop(0).close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


# The configuration a fuzzing server runs with beyond the harness's own:
# everyone allowed, short timers so that requests to the deaf origin end,
# and a name server address where nothing answers, so that mutated host
# names fail at once instead of leaving loopback.
FUZZ_CONFIG = """acl all src 0.0.0.0/0.0.0.0
acl purge method PURGE
http_access allow all
enable_purge on
read_timeout 3 seconds
request_timeout 3 seconds
connect_timeout 3 seconds
pconn_timeout 5 seconds
dns_children 3
dns_nameservers 127.0.0.1
negative_dns_ttl 60 seconds
"""


def fuzz_config():
    return FUZZ_CONFIG


def origin_files(nginx):
    nginx.put("small", b"small object\n")
    nginx.put("big", bytes(range(256)) * 400)
    nginx.put("a", b"a\n")
    nginx.put("b", b"b\n")
    nginx.put("c", b"c\n")
    nginx.put("slowpipe", b"x" * 200000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    fuzz_harness.add_arguments(ap, workers=8)
    ap.add_argument("--replay", type=int, help="send only this case and print it")
    args = ap.parse_args()
    conftest, work = fuzz_harness.harness(args, "brelk-fuzz-")
    nginx = conftest.NginxOrigin(work)
    origin_files(nginx)
    deaf = DeafOrigin()
    b = conftest.Brelk(work, fuzz_config())
    b.start()
    proxy = ("127.0.0.1", b.http_port)
    origin = "127.0.0.1:%d" % nginx.port
    deaf_at = "127.0.0.1:%d" % deaf.port
    code = 0
    try:
        if args.replay is not None:
            case = make_case(args.seed, args.replay, seed_requests(origin, deaf_at, b.http_port))
            print(repr(case))
            print(repr(send_case(proxy, case)[:2000]))
            result = run(proxy, origin, deaf_at, 0, alive=lambda: b.proc.poll() is None)
        else:
            result = run(proxy, origin, deaf_at, args.cases, seed=args.seed, first=args.first,
                         workers=args.workers, check_every=args.check_every,
                         alive=lambda: b.proc.poll() is None, log=sys.stderr.write)
        print("cases %d, answered %d, %.0f s" % (result["done"], result["answered"],
                                                 result["seconds"]))
        for status, n in sorted(result["statuses"].items(), key=lambda x: -x[1])[:15]:
            print("  %6d %r" % (n, status))
        if result["failure"]:
            print("FAILED: " + result["failure"])
            code = 1
    finally:
        fuzz_harness.stop_server(b)
        nginx.stop()
        deaf.stop()
    return fuzz_harness.verdict(b, code, work)


if __name__ == "__main__":
    sys.exit(main())
