#!/usr/bin/python3
"""Reply-path fuzzer: an origin under its control answers every request
that brelk forwards with a mutation of a few dozen valid replies, and the
fuzzer checks that brelk keeps answering and serves what it stored.

Each case is built from its number and the seed alone, so a run is
repeatable and one case can be sent again with --replay. A case is a short
series of client requests on one URL of its own: a first fetch (sometimes
by several clients at once, so that some arrive while the object is still
being fetched), then hits, ranges, HEADs and revalidations of what was
stored. The origin builds the reply to each request from the case number,
the seed and the number of requests of the case it has seen: one of the
seed replies (cacheable ones with Expires and Last-Modified, chunked ones,
interim 1xx replies, 204, 206, 304, odd codes, replies with no status line
at all; a 304 answers a conditional request), with zero to four mutations:
byte flips, cuts (the connection closed there), huge and negative numbers,
NUL bytes, bare LF or CR line ends, folded lines, repeated and
contradictory fields, fields longer than brelk's read buffer, bad chunk
sizes and extensions, trailers broken, endless or cut, a missing last
chunk, bodies shorter or longer than announced, and garbage behind the
reply; it is sent in small pieces with delays, and the connection is kept
for the next request or closed. Chunked 204 and 304 replies are among the
seeds too.

A tenth of the cases ask a gopher origin instead, for menus, text,
searches and HTML, that it mutates likewise: items of every type, missing
and extra tabs, odd ports, lines and fields longer than brelk's buffers,
binary junk, no closing dot.

A tenth of the rest ask an FTP origin, whose control replies (once the
user name or a path names the case) are mutated: odd and missing codes,
multi-line replies, long lines, bad passive-mode answers, SIZE and MDTM
garbage; and whose listings come in several formats, mutated too.

A tenth of the HTTP cases that remain ask for wais:// URLs when the server
has the HTTP origin as its WAIS relay: the relay's answers are the same
mutated replies, which brelk stores as they came.

In every case, an answer of brelk's own never carries more body than
its Content-Length announces, and a hit of a stored object all of it.

A case with no mutation is clean: every full 200 answer to a GET of it
must carry the body of one of the 200 replies the origin sent for its URL
(a corrupted or mixed-up object served as a hit fails the run).

Every --check-every cases (and at the end) a plain GET through the proxy
must be answered within a few seconds, and the server process must still
run.

As a program it sets up everything itself: a brelk instance from the build
directory (the end-to-end harness's configuration, sanitizers with leak
detection on) and the hostile HTTP and gopher origins on loopback; at the end it stops the
server with SIGINT and looks for sanitizer reports in its output. The
end-to-end tests import run() for a short pass.

    tests/fuzz/reply_fuzz.py --build build-test --cases 100000
"""

import argparse
import email.utils
import random
import re
import socket
import struct
import sys
import threading
import time

import fuzz_harness

# Fields worth adding to a reply: framing, validators, expiry, and values
# that are numbers or dates.
INTERESTING_FIELDS = [
    b"Content-Length: 0", b"Content-Length: 5", b"Content-Length: -1", b"Content-Length: -99999",
    b"Content-Length: 99999999999999999999", b"Content-Length: 9223372036854775807",
    b"Content-Length: 1, 2", b"Content-Length: 0x10", b"Content-Length:", b"Content-Length:  7 ",
    b"Content-Length: 100000", b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked, gzip",
    b"Transfer-Encoding: identity", b"Transfer-Encoding : chunked", b" Transfer-Encoding: chunked",
    b"Content-Range: bytes 0-9/10", b"Content-Range: bytes 5-2/10", b"Content-Range: bytes */10",
    b"Content-Range: bytes 0-99999999999999999999/5", b"Content-Range: bytes -5-10/20",
    b"Content-Range: lines 1-2/3", b"Content-Range: bytes 0-0/*",
    b"Date: Thu, 01 Jan 1970 00:00:00 GMT", b"Date: garbage", b"Date: Fri, 31 Dec 9999 23:59:59 GMT",
    b"Date: Sun, 06 Nov 1994 08:49:37 GMT", b"Date: Sunday, 06-Nov-94 08:49:37 GMT",
    b"Date: Sun Nov  6 08:49:37 1994", b"Date: ", b"Date: Mon, 32 Foo 2000 99:99:99 GMT",
    b"Expires: 0", b"Expires: -1", b"Expires: Fri, 31 Dec 9999 23:59:59 GMT",
    b"Expires: Thu, 01 Jan 1970 00:00:00 GMT", b"Expires: Tue, 19 Jan 2038 03:14:08 GMT",
    b"Expires: garbage", b"Last-Modified: Fri, 31 Dec 9999 23:59:59 GMT",
    b"Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT", b"Last-Modified: x",
    b"Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT", b"Age: 99999999999999999999", b"Age: -5",
    b"Age: 2147483648", b"Age: x", b"Cache-Control: max-age=99999999999999999999",
    b"Cache-Control: max-age=-1", b"Cache-Control: max-age=", b"Cache-Control: s-maxage=5, private",
    b"Cache-Control: no-store", b"Cache-Control: no-cache=\"Set-Cookie\"", b"Cache-Control: private=",
    b"Cache-Control: must-revalidate, proxy-revalidate", b"Cache-Control: ,,,,", b"Cache-Control: =",
    b"Cache-Control: max-age=\"10\"", b"Cache-Control: " + b"x," * 2000, b"Pragma: no-cache",
    b"Vary: *", b"Vary: Accept-Encoding", b"Vary: ,", b"Vary: " + b"X-H, " * 300,
    b"Content-Type: " + b"t" * 9000, b"Content-Type: text/html; charset=" + b"x" * 3000,
    b"Content-Type:", b"Set-Cookie: a=b; Path=/", b"Set-Cookie: " + b"c" * 5000,
    b"Location: http://127.0.0.1/elsewhere", b"Location: ", b"Location: " + b"l" * 10000,
    b"WWW-Authenticate: Basic realm=\"x\"", b"WWW-Authenticate: " + b"w" * 5000,
    b"Proxy-Authenticate: Basic", b"ETag: \"abc\"", b"ETag: W/", b"ETag: \"",
    b"Connection: close", b"Connection: keep-alive", b"Keep-Alive: timeout=0",
    b"Proxy-Connection: keep-alive", b"Connection: Content-Length", b"Content-Encoding: gzip",
    b"X-Cache: HIT", b"Via: 1.1 a", b": empty-name", b"NoColon", b"X:" + b"\x01\x7f\xff",
]

STATUS_LINES = [
    b"HTTP/1.1 200 OK", b"HTTP/1.0 200 OK", b"HTTP/1.1 200", b"HTTP/1.1 200 ", b"HTTP/0.9 200 OK",
    b"HTTP/2.0 200 OK", b"HTTP/9999999999.1 200 OK", b"HTTP/1.1 0 Zero", b"HTTP/1.1 1 One",
    b"HTTP/1.1 100 Continue", b"HTTP/1.1 101 Switching", b"HTTP/1.1 103 Early", b"HTTP/1.1 199 X",
    b"HTTP/1.1 204 No Content", b"HTTP/1.1 206 Partial", b"HTTP/1.1 304 Not Modified",
    b"HTTP/1.1 999 Odd", b"HTTP/1.1 -1 Neg", b"HTTP/1.1 99999999999 Big", b"HTTP/1.1 2OO OK",
    b"http/1.1 200 OK", b"HTTP/1.1  200 OK", b"HTTP/ 200 OK", b"HTTP/1.1", b"HTTP", b"",
    b"ICY 200 OK", b"HTTP/1.1 500 Oops", b"HTTP/1.1 404 Not Found",
]

NUMBERS = fuzz_harness.NUMBERS

CHUNK_SIZES = [b"-1", b"fffffffffffffffff", b"7fffffffffffffff", b"zz", b"", b" 5", b"5 ",
               b"5;ext=1", b"5;" + b"e" * 5000, b"0x5", b"100000", b"00000000000000000005"]


def http_date(t):
    return email.utils.formatdate(t, usegmt=True).encode()


def entity(rng, index):
    """A body for case index: text that names the case, of a size from a
    few bytes to past what the memory cache holds."""
    size = rng.choice([0, 1, 10, 100, 1000, 5000, 16384, 16385, 40000, 100000, 300000])
    unit = b"case %d; " % index
    return (unit * (size // len(unit) + 1))[:size]


def _chunked(rng, body, ext=b"", trailer=b""):
    out = b""
    at = 0
    while at < len(body):
        n = min(len(body) - at, rng.choice([1, 7, 100, 4096, 16384, 70000]))
        out += b"%x%s\r\n%s\r\n" % (n, ext, body[at:at + n])
        at += n
    return out + b"0\r\n" + trailer + b"\r\n"


def seed_replies(rng, body, now):
    """The valid replies to a plain request that mutations start from, as
    (head, body) with the head ending in its blank line: fresh ones, stale
    ones with validators (revalidated at every later request), and the
    rest."""
    fut = http_date(now + 3600)
    past = http_date(now - 86400 * 30)
    date = http_date(now)
    n = len(body)
    cl = b"Content-Length: %d\r\n" % n
    fresh = b"Date: " + date + b"\r\nExpires: " + fut + b"\r\nLast-Modified: " + past + b"\r\n"
    plain = b"Content-Type: text/plain\r\n"
    # stored, but stale at once: every later request revalidates it
    stale = b"Date: " + date + b"\r\nExpires: " + http_date(now - 10) + b"\r\nLast-Modified: " + \
        past + b"\r\n"
    half = body[:max(1, n // 2)]
    r = [
        (b"HTTP/1.1 200 OK\r\n" + fresh + plain + cl + b"\r\n", body),
        (b"HTTP/1.0 200 OK\r\n" + fresh + plain + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\nDate: " + date + b"\r\nLast-Modified: " + past + b"\r\n" + cl + b"\r\n",
         body),
        (b"HTTP/1.1 200 OK\r\nDate: " + date + b"\r\nCache-Control: max-age=3600\r\n"
         b"ETag: \"e%d\"\r\n" % n + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + stale + plain + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\nDate: " + date + b"\r\nLast-Modified: " + past + b"\r\n"
         b"Cache-Control: max-age=0\r\nETag: \"s%d\"\r\n" % n + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + stale + b"Transfer-Encoding: chunked\r\n\r\n", _chunked(rng, body)),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Transfer-Encoding: chunked\r\n\r\n", _chunked(rng, body)),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Transfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n",
         _chunked(rng, body, b";name=value", b"X-T: 1\r\n")),
        (b"HTTP/1.0 200 OK\r\n" + fresh + b"Connection: close\r\n\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Set-Cookie: id=1\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Vary: Accept-Encoding\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Vary: *\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Age: 100\r\nCache-Control: public, max-age=60, "
         b"must-revalidate\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 200 OK\r\n" + fresh + b"Content-Type: " + b"a/" + b"t" * 3000 + b"\r\n" + cl +
         b"\r\n", body),
        (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 102 Processing\r\n\r\n" * 3 + b"HTTP/1.1 103 Early\r\nLink: </x>\r\n\r\n"
         b"HTTP/1.1 200 OK\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 206 Partial Content\r\n" + fresh + b"Content-Range: bytes 0-%d/%d\r\n" %
         (len(half) - 1, n or 1) + b"Content-Length: %d\r\n\r\n" % len(half), half),
        (b"HTTP/1.1 206 Partial Content\r\n" + fresh + b"Content-Type: multipart/byteranges; "
         b"boundary=B\r\n\r\n", b"--B\r\nContent-Range: bytes 0-0/%d\r\n\r\n%s\r\n--B--\r\n" %
         (n, body[:1])),
        (b"HTTP/1.1 204 No Content\r\n" + fresh + b"\r\n", b""),
        # no body by its status, whatever its framing fields say
        (b"HTTP/1.1 204 No Content\r\n" + fresh + b"Transfer-Encoding: chunked\r\n\r\n", b""),
        (b"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1/moved\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 302 Found\r\nLocation: /rel\r\nExpires: " + fut + b"\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 404 Not Found\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 410 Gone\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 203 Non-Authoritative\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 300 Multiple\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 500 Error\r\n" + cl + b"\r\n", body),
        (b"HTTP/1.1 999 Odd\r\n" + fresh + cl + b"\r\n", body),
        (b"HTTP/1.1 200\r\n" + fresh + cl + b"\r\n", body),
        (b"", body),  # no status line: the whole reply is the body
    ]
    return r


def seed_not_modified(now, body):
    """The valid 304 replies to a conditional request."""
    fut = http_date(now + 7200)
    date = http_date(now)
    return [
        (b"HTTP/1.1 304 Not Modified\r\nDate: " + date + b"\r\nExpires: " + fut + b"\r\n\r\n", b""),
        (b"HTTP/1.1 304 Not Modified\r\nDate: " + date + b"\r\n\r\n", b""),
        (b"HTTP/1.1 304 Not Modified\r\nDate: " + date + b"\r\nCache-Control: max-age=600\r\n"
         b"ETag: \"new\"\r\nX-New: 1\r\nSet-Cookie: s=2\r\n\r\n", b""),
        (b"HTTP/1.0 304 Not Modified\r\nDate: " + date + b"\r\nExpires: " + fut + b"\r\n"
         b"Content-Type: text/other\r\nContent-Length: %d\r\n\r\n" % len(body), b""),
        (b"HTTP/1.1 304 Not Modified\r\nDate: " + date + b"\r\nVary: X-Other\r\n\r\n", b""),
        (b"HTTP/1.1 304 Not Modified\r\nDate: " + date + b"\r\nExpires: " + fut + b"\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", b""),
    ]


def _head_body(reply):
    head, body = reply
    return head, body


def _mutate(rng, head, body, chunked):
    """One mutation of a reply; (head, body)."""
    ops = [
        "flip", "number", "nul", "bare_lf", "bare_cr", "fold", "repeat", "long_line", "field",
        "field", "field", "status", "delete", "short_body", "long_body", "chunk_size",
        "no_last_chunk", "interim", "garbage_behind", "contradict", "drop_blank", "trailer",
        "chunk_ext",
    ]
    op = rng.choice(ops)
    n = len(head)
    if op == "flip" and n:
        return fuzz_harness.flip_bits(rng, head, 8), body
    if op == "number":
        return fuzz_harness.swap_number(rng, head), body
    if op == "nul" and n:
        return fuzz_harness.add_nuls(rng, head, 3), body
    if op == "bare_lf":
        if rng.random() < 0.5:
            return head.replace(b"\r\n", b"\n"), body
        i = head.find(b"\r\n", rng.randrange(n) if n else 0)
        return (head if i < 0 else head[:i] + b"\n" + head[i + 2:]), body
    if op == "bare_cr":
        i = head.find(b"\r\n", rng.randrange(n) if n else 0)
        return (head if i < 0 else head[:i] + b"\r" + head[i + 2:]), body
    if op == "fold":
        ends = [i for i in range(len(head) - 3) if head[i:i + 2] == b"\r\n"]
        if ends:
            i = rng.choice(ends)
            return head[:i] + rng.choice([b"\r\n ", b"\r\n\t", b"\r\n  x"]) + head[i + 2:], body
        return head, body
    if op == "repeat":
        lines = head.split(b"\r\n")
        if len(lines) > 3:
            k = rng.randrange(1, len(lines) - 2)
            lines[k:k + 1] = [lines[k]] * rng.choice([2, 3, 50, 500])
            return b"\r\n".join(lines), body
        return head, body
    if op == "long_line":
        size = rng.choice([1000, 4095, 8192, 16380, 16384, 16385, 20000, 65536, 70000])
        line = b"X-Long: " + b"v" * size + b"\r\n"
        i = head.find(b"\r\n")
        return ((head[:i + 2] + line + head[i + 2:]) if i >= 0 else line + head), body
    if op == "field":
        i = head.find(b"\r\n")
        if i >= 0:
            return head[:i + 2] + rng.choice(INTERESTING_FIELDS) + b"\r\n" + head[i + 2:], body
        return head, body
    if op == "contradict":
        i = head.find(b"\r\n")
        if i >= 0:
            extra = rng.choice([b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(body),
                                                                                   len(body) + 7),
                                b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                                b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
                                b"Content-Length: %d, %d\r\n" % (len(body), len(body) // 2)])
            return head[:i + 2] + extra + head[i + 2:], body
        return head, body
    if op == "status":
        i = head.find(b"\r\n")
        return rng.choice(STATUS_LINES) + (head[i:] if i >= 0 else b"\r\n" + head), body
    if op == "delete" and n:
        i = rng.randrange(n)
        return head[:i] + head[i + rng.randint(1, 40):], body
    if op == "short_body" and body:
        return head, body[:rng.randrange(len(body))]
    if op == "long_body":
        return head, body + b"L" * rng.choice([1, 10, 5000, 70000])
    if op == "chunk_size" and chunked:
        lines = body.split(b"\r\n")
        sizes = [k for k in range(0, len(lines), 2)]
        k = rng.choice(sizes)
        lines[k] = rng.choice(CHUNK_SIZES)
        return head, b"\r\n".join(lines)
    if op == "no_last_chunk" and chunked:
        at = body.rfind(b"0\r\n")
        return head, body[:at] if at >= 0 else body
    if op == "trailer" and chunked:
        at = body.rfind(b"0\r\n")
        if at >= 0:
            tail = rng.choice([b"", b"X-T: 1\r\n", b"X-T: 1\n\r\n", b"X-T: \x00\r\n\r\n",
                               b"X-T: " + b"t" * 9000 + b"\r\n\r\n", b"X-T: 1\r\n" * 2000,
                               b"X-T: 1\r\n\r\n", b"\n", b"\r\r\n", b"Set-Cookie: t=1\r\n\r\n"])
            return head, body[:at] + b"0\r\n" + tail
        return head, body
    if op == "chunk_ext" and chunked:
        lines = body.split(b"\r\n")
        k = rng.choice(range(0, len(lines), 2))
        lines[k] += rng.choice([b";a=b", b" ;a", b"\t;a", b" ", b";", b";a=\"x y\"", b";\x01",
                                b";" + b"e" * 4100, b";a\x00b", b"\x00"])
        return head, b"\r\n".join(lines)
    if op == "interim":
        one = rng.choice([b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 101 Up\r\n\r\n",
                          b"HTTP/1.1 102 P\r\nContent-Length: 5\r\n\r\n", b"HTTP/1.1 100\r\n\r\n"])
        return one * rng.choice([1, 2, 10, 200]) + head, body
    if op == "garbage_behind":
        junk = rng.choice([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", b"\r\n" * 5,
                           bytes(rng.randrange(256) for _ in range(rng.randint(1, 200)))])
        return head, body + junk
    if op == "drop_blank":
        return head[:-2] if head.endswith(b"\r\n\r\n") else head, body
    return head, body


GOPHER_TYPES = b"0123456789+gIThiswe:;<!?x\x00 \t"


def seed_menus(rng, index):
    """The valid gopher answers mutations start from: menus of every item
    type, plain text, and a search result, each ended by a lone dot."""
    item = [b"0Text of %d\t/t/%d\t127.0.0.1\t70" % (index, index), b"1Menu\t/m\t127.0.0.1\t70",
            b"7Search\t/s\t127.0.0.1\t70", b"8Telnet\t\t127.0.0.1\t23", b"TTn3270\tuser\tlocalhost\t23",
            b"2CSO\t\tlocalhost\t105", b"iInfo line\t\terror.host\t1", b"3Error\t\terror.host\t1",
            b"9Binary\t/b.bin\t127.0.0.1\t70", b"gGif\t/x.gif\t127.0.0.1\t70",
            b"IImage\t/x.png\t127.0.0.1\t70", b"hHTML\tURL:http://127.0.0.1/\t127.0.0.1\t70",
            b"sSound\t/a.wav\t127.0.0.1\t70", b"5Archive\t/a.zip\t127.0.0.1\t70",
            b"+Mirror\t/m\t127.0.0.2\t70", b"1<b>&amp;\"quoted\"</b>\t/<x>\t127.0.0.1\t70"]
    lines = [rng.choice(item) for _ in range(rng.choice([1, 3, 10, 100, 1000]))]
    text = b"line of case %d\r\n" % index
    return [
        b"\r\n".join(lines) + b"\r\n.\r\n",
        b"\r\n".join(lines) + b"\r\n",
        text * rng.choice([1, 10, 1000]) + b".\r\n",
        text * rng.choice([1, 500]),
        b"..escaped dot line\r\n" + text + b".\r\n",
        b"<html><body>" + text + b"</body></html>",
    ]


def _mutate_menu(rng, data):
    ops = ["flip", "cut", "nul", "bare_lf", "bare_cr", "no_tabs", "more_tabs", "long_line",
           "port", "type", "long_field", "binary"]
    op = rng.choice(ops)
    n = len(data)
    if op == "flip" and n:
        return fuzz_harness.flip_bits(rng, data, 8)
    if op == "cut" and n:
        return fuzz_harness.cut_short(rng, data)
    if op == "nul" and n:
        return fuzz_harness.add_nuls(rng, data, 3)
    if op == "bare_lf":
        return data.replace(b"\r\n", b"\n")
    if op == "bare_cr":
        return data.replace(b"\r\n", b"\r")
    if op == "no_tabs":
        return data.replace(b"\t", b"", rng.randint(1, 5))
    if op == "more_tabs":
        return data.replace(b"\t", b"\t\t\t", rng.randint(1, 5))
    if op == "long_line":
        size = rng.choice([4094, 4095, 4096, 4097, 8192, 70000])
        return b"1" + b"d" * size + b"\t/sel\t127.0.0.1\t70\r\n" + data
    if op == "port":
        i = data.rfind(b"\t70")
        if i >= 0:
            return data[:i + 1] + rng.choice(NUMBERS + [b"", b"x", b"70 extra"]) + data[i + 3:]
        return data
    if op == "type":
        return bytes([rng.choice(GOPHER_TYPES)]) + data[1:]
    if op == "long_field":
        size = rng.choice([127, 128, 129, 300, 4096, 5000])
        what = rng.choice([b"h" * size, b"/" + b"s" * size, b"%" * size, b"URL:" + b"u" * size])
        return b"1Item\t" + what + b"\t" + what + b"\t70\r\n" + data
    if op == "binary":
        return data + bytes(rng.randrange(256) for _ in range(rng.choice([10, 5000])))
    return data


def make_menu(seed, index, nth):
    """What the gopher origin sends for the nth request of case index:
    (bytes, pieces, delay)."""
    rng = random.Random((seed * 1000003 + index) * 7919 + nth + 7)
    data = rng.choice(seed_menus(rng, index))
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        data = _mutate_menu(rng, data)
    pieces = []
    if len(data) > 1 and rng.random() < 0.3:
        pieces = sorted(rng.randrange(1, len(data)) for _ in range(rng.randint(1, 6)))
    return data, pieces, rng.choice([0.0, 0.0, 0.01])


class GopherOrigin(fuzz_harness.Listener):
    """Reads one selector line per connection and answers it with the
    mutated menu of its case (selectors c<index>/...), then closes."""

    def __init__(self, seed):
        self.seed = seed
        self.seen = {}
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            line = b""
            while b"\n" not in line:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                line += chunk
            index = _case_of(b"/" + line.split(b"\t")[0].split(b"?")[0].strip())
            if index is None:
                conn.sendall(b"iup\t\terror.host\t1\r\n.\r\n")
                return
            with self.lock:
                nth = self.seen.get(index, 0)
                self.seen[index] = nth + 1
            data, pieces, delay = make_menu(self.seed, index, nth)
            start = 0
            for p in pieces + [len(data)]:
                conn.sendall(data[start:p])
                start = p
                if delay:
                    time.sleep(delay)
        except OSError:
            pass
        finally:
            conn.close()


FTP_CODES = [b"0", b"1", b"99", b"120", b"125", b"150", b"199", b"200", b"202", b"211", b"213",
             b"226", b"227", b"229", b"230", b"250", b"257", b"331", b"332", b"350", b"421", b"425",
             b"450", b"500", b"502", b"530", b"550", b"999", b"12345", b"-1", b"2x0", b""]


def seed_listings(rng, index):
    """Directory listings in the formats servers use, with names that need
    quoting, links, and long lines."""
    unix = [b"drwxr-xr-x   2 ftp ftp 4096 Jan  1 12:00 sub%d" % index,
            b"-rw-r--r--   1 ftp ftp 1234 Jan  1  1994 file.txt",
            b"lrwxrwxrwx   1 ftp ftp    9 Feb 29 23:59 link -> file.txt",
            b"-rw-r--r--   1 ftp ftp 99999999999999999999 Dec 31 99:99 big",
            b"crw-rw-rw-   1 root root 1, 3 Jan  1 12:00 null", b"total 12",
            b"-rw-r--r--   1 ftp ftp 5 Jan  1 12:00 <b>&\"name\" with spaces.html",
            b"-rw-r--r-- 1 4 Jan 1 12:00 short", b"drwx------ 2 a b 0 Jan 1 12:00 .",
            b"-rw-r--r--   1 ftp ftp 5 Jan  1 12:00 " + b"n" * rng.choice([10, 300, 5000])]
    dos = [b"01-01-94  12:00PM       <DIR>          Dir%d" % index,
           b"12-31-99  11:59AM                 1234 file.txt", b"99-99-99  99:99XM  x  name"]
    eplf = [b"+i8388621.48594,m825718503,r,s280,\tdjb.html", b"+/,m825718503,\t514",
            b"+m99999999999999999999,s-1,\tbad", b"+\t"]
    lines = [rng.choice(rng.choice([unix, unix, dos, eplf])) for _ in range(rng.choice([0, 1, 5, 50]))]
    return b"\r\n".join(lines) + (b"\r\n" if lines else b"")


def _mutate_ftp(rng, data):
    """One mutation of a control reply or a listing."""
    op = rng.choice(["flip", "cut", "nul", "bare_lf", "code", "multi", "long_line", "number",
                     "no_space", "dash_end"])
    n = len(data)
    if op == "flip" and n:
        return fuzz_harness.flip_bits(rng, data, 4)
    if op == "cut" and n:
        return fuzz_harness.cut_short(rng, data)
    if op == "nul" and n:
        return fuzz_harness.add_nuls(rng, data, 1)
    if op == "bare_lf":
        return data.replace(b"\r\n", b"\n")
    if op == "code":
        return rng.choice(FTP_CODES) + data[3:]
    if op == "multi":
        code = data[:3]
        more = [code + b"-continued line %d" % k for k in range(rng.choice([1, 2, 50, 2000]))]
        more += [b" indented line", b"123 not the end", code + b"-"]
        return b"\r\n".join(more) + b"\r\n" + data
    if op == "long_line":
        return data[:4] + b"x" * rng.choice([1000, 4095, 4096, 8192, 70000]) + data[4:]
    if op == "number":
        return fuzz_harness.swap_number(rng, data)
    if op == "no_space":
        return data[:3] + data[4:]
    if op == "dash_end":
        return data[:3] + b"-" + data[4:]
    return data


class FtpOrigin(fuzz_harness.Listener):
    """An FTP server whose replies are built from the case its session
    names: the user name c<index> when the URL carries one, else the first
    path that names a case; until then it answers plainly. Passive data
    connections carry mutated listings and files."""

    def __init__(self, seed):
        self.seed = seed
        self.seen = {}
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(10)
        session = {"rng": None, "pasv": None, "index": None}
        try:
            conn.sendall(b"220 fuzz ftp\r\n")
            buf = b""
            while True:
                while b"\n" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                line, buf = buf.split(b"\n", 1)
                if not self._command(conn, session, line.rstrip(b"\r")):
                    return
        except OSError:
            return
        finally:
            if session["pasv"] is not None:
                session["pasv"].close()
            conn.close()

    def _reply(self, conn, session, data):
        """Sends a control reply, mutated once the case is known; False when
        the connection is to end here."""
        rng = session["rng"]
        if rng is not None and rng.random() < 0.4:
            for _ in range(rng.choice([1, 1, 2])):
                data = _mutate_ftp(rng, data)
            if rng.random() < 0.03:
                conn.sendall(data)
                return False
        conn.sendall(data)
        return True

    def _command(self, conn, session, line):
        verb, _, arg = line.partition(b" ")
        verb = verb.upper()
        if session["rng"] is None:
            at = arg.find(b"c")
            index = _case_of(b"/" + arg[at:] + b"/") if at >= 0 else None
            if index is not None:
                with self.lock:
                    nth = self.seen.get(index, 0)
                    self.seen[index] = nth + 1
                session["index"] = index
                session["rng"] = random.Random((self.seed * 1000003 + index) * 7919 + nth + 13)
        rng = session["rng"] or random.Random(0)
        index = session["index"] or 0
        if verb == b"USER":
            return self._reply(conn, session, rng.choice([b"331 password\r\n", b"230 in\r\n"]))
        if verb == b"PASS":
            return self._reply(conn, session, b"230 logged in\r\n")
        if verb in (b"TYPE", b"PORT"):
            return self._reply(conn, session, b"200 ok\r\n" if verb == b"TYPE" else b"500 no\r\n")
        if verb == b"MDTM":
            return self._reply(conn, session, rng.choice([b"213 19940101120000\r\n",
                                                          b"213 99999999999999\r\n",
                                                          b"213 1994\r\n", b"213 x\r\n",
                                                          b"550 no\r\n"]))
        if verb == b"SIZE":
            return self._reply(conn, session, rng.choice([b"213 %d\r\n" % (index % 5000),
                                                          b"213 -1\r\n", b"213 abc\r\n",
                                                          b"213 99999999999999999999\r\n",
                                                          b"550 no\r\n"]))
        if verb == b"CWD":
            return self._reply(conn, session, b"250 ok\r\n" if not arg.endswith(b".txt") and
                               not arg.endswith(b".bin") else b"550 not a directory\r\n")
        if verb == b"PASV":
            if session["pasv"] is not None:
                session["pasv"].close()
            d = socket.socket()
            d.bind(("127.0.0.1", 0))
            d.listen(1)
            session["pasv"] = d
            p = d.getsockname()[1]
            good = b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (p >> 8, p & 255)
            if session["rng"] is not None and rng.random() < 0.2:
                good = rng.choice([b"227 (127,0,0,1)\r\n", b"227 ()\r\n", b"227 =127,0,0,1,%d,%d\r\n"
                                   % (p >> 8, p & 255), b"227 (999,0,0,1,300,300)\r\n",
                                   b"227 (127,0,0,1,-1,-1)\r\n", b"227 (127,0,0,1,0,0)\r\n",
                                   b"227 127,0,0,1,%d,%d\r\n" % (p >> 8, p & 255),
                                   b"227 (0,0,0,0,%d,%d)\r\n" % (p >> 8, p & 255)])
            return self._reply(conn, session, good)
        if verb == b"REST":
            return self._reply(conn, session, b"350 restarting\r\n")
        if verb in (b"LIST", b"NLST", b"RETR"):
            if verb == b"RETR":
                if arg.endswith(b"/") or b"dir" in arg:
                    return self._reply(conn, session, b"550 not a file\r\n")
                body = entity(rng, index)[:rng.choice([0, 10, 5000, 100000])]
            else:
                body = seed_listings(rng, index)
            if session["rng"] is not None and rng.random() < 0.5:
                for _ in range(rng.choice([1, 2, 3])):
                    body = _mutate_ftp(rng, body)
            if not self._reply(conn, session, b"150 here it comes\r\n"):
                return False
            d = session["pasv"]
            session["pasv"] = None
            if d is None:
                return self._reply(conn, session, b"425 no data connection\r\n")
            d.settimeout(3)
            try:
                c, _ = d.accept()
                c.sendall(body)
                c.close()
            except OSError:
                pass
            finally:
                d.close()
            return self._reply(conn, session, b"226 done\r\n")
        if verb == b"QUIT":
            self._reply(conn, session, b"221 bye\r\n")
            return False
        return self._reply(conn, session, b"502 unknown\r\n")


def _plan(seed, index):
    """The client side of case index: whether it is clean, the steps, each
    a list of (method, extra request fields, how the answer is read) sent
    at once, and which origin it asks (False for HTTP, True for gopher,
    "ftp", or "wais" for the HTTP origin as WAIS relay)."""
    rng = random.Random(seed * 1000003 + index)
    clean = rng.random() < 0.25
    first = [("GET", b"")] * rng.choice([1, 1, 1, 2, 3, 4])
    follow = [
        ("GET", b""), ("GET", b""), ("GET", b"Range: bytes=0-9\r\n"), ("GET", b"Range: bytes=-5\r\n"),
        ("GET", b"Range: bytes=3-\r\n"), ("GET", b"Range: bytes=0-1,4-6,-2\r\n"), ("HEAD", b""),
        ("GET", b"Cache-Control: max-age=0\r\n"), ("GET", b"Cache-Control: max-age=0\r\n"),
        ("GET", b"If-Modified-Since: " + http_date(time.time() - 3600) + b"\r\n"),
        ("GET", b"If-Modified-Since: " + http_date(time.time() - 86400 * 60) + b"\r\n"),
        ("GET", b"Pragma: no-cache\r\n"), ("GET", b"Accept-Encoding: gzip\r\n"),
    ]
    if rng.random() < 0.1:
        first = [(rng.choice(["HEAD", "GET"]), rng.choice([b"", b"Range: bytes=0-9\r\n"]))]
    if len(first) > 1 and rng.random() < 0.3:
        first[-1] = rng.choice(follow)  # a different request while the first is fetched
    steps = [first]
    for _ in range(rng.choice([0, 1, 2, 3, 4])):
        k = rng.choice([1, 1, 1, 2, 3])
        steps.append([rng.choice(follow)] * k)
    # how each client reads: all of the answer, or it goes away after
    # sending, after a few bytes, or reads slowly
    hows = ["all"] * 12 + ["gone", "few", "slow"]
    steps = [[(m, f, rng.choice(hows)) for m, f in step] for step in steps]
    gopher = rng.random() < 0.1
    if not gopher and rng.random() < 0.1:
        return clean, steps, "ftp"
    if not gopher and rng.random() < 0.1:
        return clean, steps, "wais"
    return clean, steps, gopher


def make_reply(seed, index, nth, method, conditional, clean):
    """What the origin sends for the nth request of case index: (bytes,
    pieces, delay, close_after, entity of a 200 reply or None)."""
    rng = random.Random((seed * 1000003 + index) * 7919 + nth)
    body = entity(rng, index)
    now = time.time()
    if conditional and rng.random() < 0.7:
        head, out = rng.choice(seed_not_modified(now, body))
    else:
        head, out = rng.choice(seed_replies(rng, body, now))
    chunked = b"chunked" in head
    good = head.startswith(b"HTTP/1.1 200 ") or head.startswith(b"HTTP/1.0 200 ") or \
        head.startswith(b"HTTP/1.1 200\r\n") or b"\r\n\r\nHTTP/1.1 200 OK" in head
    sent_entity = body if good else None
    if clean:
        if method == "HEAD":
            out = b""
        if not head:
            sent_entity = None
        # a reply that ends with its connection must have it closed
        framed = b"Content-Length" in head or chunked or head.startswith(b"HTTP/1.1 30") or \
            head.startswith(b"HTTP/1.1 204")
        return head + out, [], 0.0, not framed or rng.random() < 0.5, sent_entity
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
        head, out = _mutate(rng, head, out, chunked)
    data = head + out
    if rng.random() < 0.15 and data:
        data = data[:rng.randrange(len(data))]  # the connection closes there
    pieces = []
    if len(data) > 1 and rng.random() < 0.3:
        pieces = sorted(rng.randrange(1, len(data)) for _ in range(rng.randint(1, 6)))
    delay = rng.choice([0.0, 0.0, 0.001, 0.01, 0.05])
    # a connection kept after a reply brelk cannot find the end of stalls
    # it until its read time-out: rarely
    framed = b"Content-Length" in head or chunked
    close_after = rng.random() < (0.6 if framed else 0.97)
    return data, pieces, delay, close_after, None


def _case_of(path):
    """The case number of a request path /c<index>/<name> (or of the whole
    URL that a relay is asked for), or None."""
    if b"://" in path:
        path = b"/" + path.split(b"://", 1)[1].partition(b"/")[2]
    parts = path.split(b"/")
    if len(parts) >= 3 and parts[1].startswith(b"c") and parts[1][1:].isdigit():
        return int(parts[1][1:])
    return None


class HostileOrigin(fuzz_harness.Listener):
    """Answers every request for /c<case>/... with the mutated reply of
    that case, and anything else with a small valid reply; records per case
    how many requests it saw, the entities of the 200 replies sent and
    whether it sent a 206."""

    def __init__(self, seed):
        self.seed = seed
        self.seen = {}
        self.entities = {}
        self.clean = set()
        self.partial = set()
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            for head in fuzz_harness.request_heads(conn):
                line = head.split(b"\r\n", 1)[0].split(b" ")
                method = line[0].decode("latin-1")
                path = line[1] if len(line) > 1 else b"/"
                conditional = b"\r\nif-modified-since:" in head.lower() or \
                    b"\r\nif-none-match:" in head.lower()
                index = _case_of(path)
                if index is None:
                    body = b"alive\n"
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: "
                                 b"no-store\r\n\r\n" % len(body) + (b"" if method == "HEAD" else body))
                    continue
                with self.lock:
                    nth = self.seen.get(index, 0)
                    self.seen[index] = nth + 1
                    clean = index in self.clean
                data, pieces, delay, close_after, sent = make_reply(self.seed, index, nth, method,
                                                                    conditional, clean)
                with self.lock:
                    if sent is not None:
                        self.entities.setdefault(index, []).append(sent)
                    if data.startswith(b"HTTP/1.1 206"):
                        self.partial.add(index)
                start = 0
                for p in pieces + [len(data)]:
                    conn.sendall(data[start:p])
                    start = p
                    if delay:
                        time.sleep(delay)
                if close_after:
                    return
        except OSError:
            return


def _decode_chunked(body):
    out = b""
    while True:
        at = body.find(b"\r\n")
        if at < 0:
            return None
        try:
            n = int(body[:at].split(b";")[0], 16)
        except ValueError:
            return None
        if n == 0:
            return out
        out += body[at + 2:at + 2 + n]
        body = body[at + 4 + n:]


def _split(raw):
    """(status, head, body) of an answer; status 0 when it has none."""
    at = raw.find(b"\r\n\r\n")
    if at < 0:
        return 0, raw, b""
    head, body = raw[:at], raw[at + 4:]
    try:
        status = int(head.split(b"\r\n", 1)[0].split(b" ")[1])
    except (IndexError, ValueError):
        status = 0
    if b"\r\ntransfer-encoding: chunked" in head.lower():
        body = _decode_chunked(body)
    return status, head, body


def fetch(proxy, method, url, fields, timeout=8.0, how="all", ended_at=None):
    """One request through the proxy (HTTP/1.0, so the answer ends with the
    connection); every byte of the answer read within timeout. how "gone"
    closes the connection right after sending, "few" after some bytes of
    the answer, and "slow" reads its first 64 KB in small bits with pauses.
    Whatever is read is returned; ended says whether the server closed the
    connection at the end (ended_at is set to it, when given)."""
    got = b""
    ended = False
    try:
        with socket.create_connection(proxy, timeout=timeout) as s:
            if how == "slow":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"%s %s HTTP/1.0\r\n%s\r\n" % (method.encode(), url.encode(), fields))
            if how == "gone":
                return b""
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                slow = how == "slow" and len(got) < 65536
                chunk = s.recv(1024 if slow else 65536)
                if not chunk:
                    ended = True
                    break
                got += chunk
                if how == "few" and len(got) > 100:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
                    break
                if slow:
                    time.sleep(0.01)
    except OSError:
        pass  # reset, or a time-out: the answer so far
    if ended_at is not None:
        ended_at.append(ended)
    return got


def run_case(proxy, origin, seed, index, gopher_origin=None, ftp_origin=None, wais=False):
    """Runs the steps of case index; returns (statuses, what was wrong or
    None). wais says whether the server has origin as its WAIS relay."""
    clean, steps, gopher = _plan(seed, index)
    if gopher == "ftp" and ftp_origin is not None:
        clean = False
        login = "c%d:pw@" % index if index % 2 else ""
        path = ["c%d/file.txt", "c%d/dir/", "c%d/dir", "c%d/file.bin;type=i", "c%d/file.txt;type=a",
                "c%d/dir/;type=d", "c%d/"][index % 7] % index
        url = "ftp://%s127.0.0.1:%d/%s" % (login, ftp_origin.port, path)
    elif gopher is True and gopher_origin is not None:
        clean = False
        kind = "01791h"[index % 6]
        url = "gopher://127.0.0.1:%d/%sc%d/item" % (gopher_origin.port, kind, index)
        if kind == "7":
            url += "?words"
    elif gopher == "wais" and wais:
        url = "wais://127.0.0.1/c%d/obj" % index
    else:
        url = "http://127.0.0.1:%d/c%d/obj" % (origin.port, index)
    if clean:
        with origin.lock:
            origin.clean.add(index)
    statuses = []
    wrong = None
    for step in steps:
        answers = [None] * len(step)
        ended = [[] for _ in step]

        def one(k, method, fields, how):
            answers[k] = fetch(proxy, method, url, fields, how=how, ended_at=ended[k])

        threads = [threading.Thread(target=one, args=(k, m, f, h), daemon=True)
                   for k, (m, f, h) in enumerate(step)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for (method, fields, how), raw, end in zip(step, answers, ended):
            status, head, body = _split(raw or b"")
            statuses.append(raw.split(b"\r\n", 1)[0][:12] if raw else b"")
            # an answer cut by the client's own time-out is not checked
            if wrong is None and how in ("all", "slow") and end == [True]:
                wrong = _check_framing(index, method, status, head, raw)
                if wrong and "hit" in wrong.split()[3]:
                    # a client that joined a fetch shares its fate: only a
                    # short hit once the fetch is over is wrong, and a fetch
                    # its origin stalls ends at the read time-out
                    time.sleep(READ_TIMEOUT + 0.5)
                    raw = fetch(proxy, method, url, fields)
                    status, head, body = _split(raw)
                    wrong = _check_framing(index, method, status, head, raw)
                    if wrong and "hit" not in wrong.split()[3]:
                        wrong = None
            if clean and wrong is None and how in ("all", "slow") and end == [True]:
                wrong = _check_clean(origin, index, method, fields, status, body)
    return statuses, wrong


def _check_framing(index, method, status, head, raw):
    """What is wrong with the framing of an answer of brelk's own (one with
    its X-Cache field; a reply without status line is passed on as it
    came), or None: it never carries more body than its Content-Length
    says, and a hit carries all of it. brelk's X-Cache field is the last
    one: those of the origin come before it."""
    lines = head.lower().split(b"\r\n")
    x_cache = [l for l in lines if l.startswith(b"x-cache:")]
    # an origin's own X-Cache field is no sign of brelk's answer
    if not x_cache or not re.match(rb"x-cache: (hit|miss) from ", x_cache[-1]):
        return None
    if method == "HEAD" or status in (204, 304) or status < 200:
        return None
    lengths = [l.split(b":", 1)[1].strip() for l in lines if l.startswith(b"content-length:")]
    if len(lengths) != 1 or not lengths[0].isdigit() or \
            any(l.startswith(b"transfer-encoding:") for l in lines):
        return None
    announced = int(lengths[0])
    got = len(raw) - raw.find(b"\r\n\r\n") - 4
    hit = x_cache[-1].startswith(b"x-cache: hit from ")
    if got > announced or (hit and got != announced):
        return "case %d: a %s answer announcing %d bytes of body and carrying %d: %r" % (
            index, "hit" if hit else "miss", announced, got, head[:400])
    return None


def _check_clean(origin, index, method, fields, status, body):
    """What is wrong with an answer to a request of a clean case, or None:
    a 200 answer to a GET carries the body of a 200 reply the origin sent,
    a 206 answer to one range its bytes (unless the origin sent a 206
    itself), and a HEAD answer no body."""
    with origin.lock:
        sent = list(origin.entities.get(index, []))
        partial = index in origin.partial
    if method == "HEAD":
        if body:
            return "case %d: %d bytes of body in the answer to a HEAD" % (index, len(body))
        return None
    if status == 200 and b"Range:" not in fields and body not in sent:
        return "case %d: a 200 answer of %d bytes that the origin never sent (%r ...)" % (
            index, len(body or b""), (body or b"")[:60])
    if status == 206 and not partial and b"," not in fields and b"Range: bytes=" in fields:
        spec = fields.split(b"=", 1)[1].strip()
        lo, hi = spec.split(b"-")

        def part(e):
            if not lo:
                return e[-int(hi):]
            return e[int(lo):int(hi) + 1] if hi else e[int(lo):]
        if body not in [part(e) for e in sent]:
            return "case %d: a 206 answer to %r of %d bytes that is no part the origin sent (%r ...)" % (
                index, spec, len(body or b""), (body or b"")[:60])
    return None


def probe(proxy, origin, timeout=10.0):
    """True when a plain GET through the proxy gets a 200 answer."""
    raw = fetch(proxy, "GET", "http://127.0.0.1:%d/alive" % origin.port, b"", timeout)
    return raw.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"200"]


def run(proxy, origin, cases, seed=1, first=0, workers=8, check_every=500, alive=None, log=None,
        gopher=None, ftp=None, wais=False):
    """Runs cases first .. first+cases-1. proxy is (host, port); origin is a
    HostileOrigin made with the same seed, gopher a GopherOrigin and ftp an
    FtpOrigin that a tenth of the cases ask each when given; wais says
    whether the server has origin as its WAIS relay (fuzz_config with the
    origin's port); alive() says whether the server process still runs. Returns a summary dict; its "failure" is None when
    the server answered to the end, else what went wrong (with the cases in
    flight); "wrong" lists the clean cases whose answers the origin never
    sent."""
    state = {"answered": 0, "statuses": {}, "wrong": []}

    def record(i, result):
        statuses, wrong = result
        if any(statuses):
            state["answered"] += 1
        for code in statuses:
            state["statuses"][code] = state["statuses"].get(code, 0) + 1
        if wrong:
            state["wrong"].append(wrong)
            if log:
                log("WRONG: %s\n" % wrong)

    def check(upto, n):
        if alive is not None and not alive():
            return "the server ended before case %d" % upto
        if not probe(proxy, origin):
            return "no answer to the probe after case %d" % upto
        return None

    return fuzz_harness.run_batches(state, lambda i: run_case(proxy, origin, seed, i, gopher, ftp, wais), record, check,
                                    first, cases, seed, workers, check_every, log,
                                    progress=lambda: ", %d wrong" % len(state["wrong"]))


# The configuration a fuzzing server runs with beyond the harness's own:
# everyone allowed, short timers so that stalled replies end, a name
# server address where nothing answers, and gopher objects (which carry no
# dates) kept fresh so that the second fetch of a case is a hit.
READ_TIMEOUT = 2
FUZZ_CONFIG = """acl all src 0.0.0.0/0.0.0.0
http_access allow all
read_timeout %d seconds
request_timeout 3 seconds
connect_timeout 3 seconds
pconn_timeout 5 seconds
dns_children 3
dns_nameservers 127.0.0.1
negative_dns_ttl 60 seconds
refresh_pattern ^gopher: 1440 0%% 1440
""" % READ_TIMEOUT


def fuzz_config(relay_port=None):
    """The configuration; with relay_port, the origin listening there is
    the WAIS relay too."""
    if relay_port is None:
        return FUZZ_CONFIG
    return FUZZ_CONFIG + "wais_relay_host 127.0.0.1\nwais_relay_port %d\n" % relay_port


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    fuzz_harness.add_arguments(ap, workers=16)
    ap.add_argument("--replay", type=int, help="run only this case and print it")
    args = ap.parse_args()
    conftest, work = fuzz_harness.harness(args, "brelk-fuzz-")
    origin = HostileOrigin(args.seed)
    gopher = GopherOrigin(args.seed)
    ftp = FtpOrigin(args.seed)
    b = conftest.Brelk(work, fuzz_config(origin.port))
    b.start()
    proxy = ("127.0.0.1", b.http_port)
    code = 0
    try:
        if args.replay is not None:
            clean, steps, is_gopher = _plan(args.seed, args.replay)
            print(is_gopher if is_gopher in ("ftp", "wais") else "gopher" if is_gopher else
                  "clean" if clean else "mutated", repr(steps))
            for nth in range(8):
                if is_gopher == "ftp":
                    print(nth, "the FTP origin builds its replies command by command")
                elif is_gopher is True:
                    print(nth, repr(make_menu(args.seed, args.replay, nth)[:2])[:3000])
                else:
                    print(nth, repr(make_reply(args.seed, args.replay, nth, "GET", False,
                                               clean)[:4])[:3000])
            print(repr(run_case(proxy, origin, args.seed, args.replay, gopher, ftp, True)))
            result = run(proxy, origin, 0, alive=lambda: b.proc.poll() is None)
        else:
            result = run(proxy, origin, args.cases, seed=args.seed, first=args.first,
                         workers=args.workers, check_every=args.check_every,
                         alive=lambda: b.proc.poll() is None, log=sys.stderr.write,
                         gopher=gopher, ftp=ftp, wais=True)
        print("cases %d, answered %d, %.0f s" % (result["done"], result["answered"],
                                                 result["seconds"]))
        for status, n in sorted(result["statuses"].items(), key=lambda x: -x[1])[:15]:
            print("  %6d %r" % (n, status))
        for w in result["wrong"][:20]:
            print("WRONG: " + w)
        if result["failure"]:
            print("FAILED: " + result["failure"])
        if result["failure"] or result["wrong"]:
            code = 1
    finally:
        fuzz_harness.stop_server(b)
        origin.stop()
        gopher.stop()
        ftp.stop()
    return fuzz_harness.verdict(b, code, work)


if __name__ == "__main__":
    sys.exit(main())
