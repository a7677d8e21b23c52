#!/usr/bin/python3
"""Neighbour-side fuzzer: sends mutated ICP and HTCP datagrams to a running
brelk, answers its queries as hostile neighbours would, and serves it
mutated cache digests and network database exchanges; it checks that the
server keeps answering.

Each case is built from its number and the seed alone, so a run is
repeatable and one case can be sent again with --replay. A case is one of:

- icp: one ICP datagram to the ICP port: any opcode (queries, hits,
  misses, HIT_OBJ with object data, SECHO/DECHO, denied, invalid and
  unknown ones), a length field that disagrees with the datagram, versions
  2, 3 and others, odd request numbers, flags and pad, URLs without a NUL,
  empty or very long; sent from a configured neighbour's address and port,
  from a stranger, or from a sender that icp_access denies.
- htcp: one HTCP datagram to the HTCP port: TST and CLR requests and
  responses and other opcodes, with the lengths of the packet, DATA,
  counted strings and AUTH short, long, zero or off by one, and any
  versions; from the HTCP neighbour, a stranger or a denied sender.
- reply: a GET through the proxy for a URL of the case; the neighbours of
  this program (an ICP parent, an HTCP sibling, an ICP sibling, a parent
  pinged on the echo port, and a multicast responder that sends some of
  the parent's replies) answer the queries about it with mutated replies:
  wrong request numbers or message ids, late replies, several replies,
  replies for other URLs, HIT_OBJ with bad object sizes, odd measurements,
  and then serve the object or break the connection.

Answers of the server to well-formed queries are checked too: an ICP
answer must be a version 2 message whose length is its size, with the
query's request number, an answer opcode and no flags it was not asked
for (a denied sender gets denials only); an HTCP answer a TST response
with the query's message id and consistent lengths (a denied sender gets
none). The queries the server sends its neighbours must be well-formed.

Every --check-every cases (and at the end) a plain GET through the proxy
and the neighbour and counter pages must be answered 200 within a few
seconds, and the server process must still run.

Digest cases (--digest-cases) each start a server of their own, with a
parent of this program that serves a mutated digest at the digest URL
(control block fields, and bodies shorter and longer than the mask, odd
reply headers); after the fetch has ended, requests run the digest lookup
on what was accepted. Some cases then restart the server on the copy it
stored and answer its second fetch with "not modified" or another digest.
Exchange cases (--netdb-servers) start servers with 16 parents each that
serve mutated network database exchanges (records with their fields in
any order, unknown types, figures at and past their limits, partial
records, odd headers); the requests after them choose parents by those
figures. Each such server must answer, stop on SIGINT with status 0 and
write no sanitizer report.

As a program it sets up everything itself: a brelk instance from the build
directory (the end-to-end harness's configuration, sanitizers with leak
detection on), an nginx origin and the fake neighbours, all on loopback; at
the end it stops the server with SIGINT and looks for sanitizer reports in
its output. The end-to-end tests import run() and run_digests() for a
short pass.

    tests/fuzz/peer_fuzz.py --build build-test --cases 50000 --digest-cases 200 --netdb-servers 10
"""

import argparse
import random
import re
import signal
import socket
import struct
import sys
import threading
import time

import fuzz_harness

ICP_OPCODES = {"INVALID": 0, "QUERY": 1, "HIT": 2, "MISS": 3, "ERR": 4, "SECHO": 10, "DECHO": 11,
               "MISS_NOFETCH": 21, "DENIED": 22, "HIT_OBJ": 23, "END": 24}
ICP_ANSWERS = (2, 3, 4, 21, 22)
ICP_FLAG_SRC_RTT = 0x40000000
HTCP_TST = 1
HTCP_CLR = 4

NUMBERS32 = [0, 1, 2, 0x7fffffff, 0x80000000, 0xffffffff, 8192, 8193, 0x1fff, 0x2000, 255, 256, 257]


def _u32(rng):
    return rng.choice(NUMBERS32) if rng.random() < 0.6 else rng.getrandbits(32)


def _junk(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def _url(rng, targets):
    """A URL text for a message: valid ones of the fuzzing setup, odd ones,
    and a few that are not URLs at all."""
    kind = rng.random()
    if kind < 0.45:
        return rng.choice(targets).encode()
    return rng.choice([
        b"", b"http://", b"http:///", b"http://127.0.0.1", b"http://127.0.0.1:0/",
        b"http://127.0.0.1:99999/x", b"http://[::1]/", b"http://a b/", b"http://x/\ty",
        b"http://x/\r\n", b"cache_object://localhost/menu", b"ftp://127.0.0.1/pub/",
        b"urn:isbn:1", b"gopher://127.0.0.1/1", b"http://%00/", b"http://user:pw@127.0.0.1/",
        b"http://" + b"h" * 300 + b"/", b"http://127.0.0.1/" + b"u" * rng.choice([4000, 8191, 8192, 12000]),
        b"http://127.0.0.1/" + b"p" * 16300, _junk(rng, rng.randint(1, 60)),
        b"HTTP://127.0.0.1/UPPER", b"http://127.0.0.1/%zz%", b"\xff\xfe",
    ])


# ---- ICP ----

def icp_message(opcode, url, reqnum, version=2, flags=0, pad=0, shostid=b"\x7f\x00\x00\x01",
                body_prefix=b"", tail=b"\x00", length=None):
    body = body_prefix + url + tail
    n = 20 + len(body)
    return struct.pack("!BBHIII4s", opcode & 0xff, version & 0xff, (n if length is None else length) & 0xffff,
                       reqnum & 0xffffffff, flags & 0xffffffff, pad & 0xffffffff, shostid) + body


def icp_decode(data):
    """(opcode, version, length, reqnum, flags, pad, url) of an ICP message,
    or None when it is shorter than a header."""
    if len(data) < 20:
        return None
    opcode, version, length, reqnum, flags, pad = struct.unpack("!BBHIII", data[:16])
    off = 24 if opcode == 1 else 20
    url = data[off:].split(b"\x00", 1)[0]
    return opcode, version, length, reqnum, flags, pad, url


def _icp_tail(rng, opcode):
    """What follows the URL: its NUL or not, HIT_OBJ object data with a
    size that may disagree, trailing garbage."""
    t = rng.random()
    if t < 0.12:
        return b""
    if opcode == ICP_OPCODES["HIT_OBJ"] or t < 0.3:
        data = _junk(rng, rng.choice([0, 1, 10, 100, 2000]))
        size = rng.choice([len(data), len(data) + 1, max(0, len(data) - 1), 0, 0xffff, rng.getrandbits(16)])
        return b"\x00" + struct.pack("!H", size) + data
    if t < 0.4:
        return b"\x00" + _junk(rng, rng.randint(1, 40))
    if t < 0.45:
        return b"\x00\x00\x00"
    return b"\x00"


def _icp_length(rng, n):
    if rng.random() < 0.6:
        return None
    return rng.choice([0, 1, 19, 20, 21, 23, 24, n - 1, n + 1, n + 100, 0xffff, rng.getrandbits(16)])


def make_icp(rng, targets):
    op = rng.random()
    if op < 0.3:
        opcode = ICP_OPCODES["QUERY"]
    elif op < 0.85:
        opcode = rng.choice(list(ICP_OPCODES.values()))
    else:
        opcode = rng.choice(list(range(25)) + [rng.randrange(25, 256)])
    version = rng.choice([2] * 8 + [3] * 3 + [0, 1, 4, 255])
    reqnum = _u32(rng)
    flags = rng.choice([0, 0, ICP_FLAG_SRC_RTT, 0xffffffff, rng.getrandbits(32)])
    pad = _u32(rng)
    url = _url(rng, targets)
    prefix = b""
    if opcode == ICP_OPCODES["QUERY"]:
        prefix = rng.choice([b"\x00" * 4, b"\x00" * 4, b"\x7f\x00\x00\x01", b"", b"\x00\x00"])
    tail = _icp_tail(rng, opcode)
    n = 20 + len(prefix) + len(url) + len(tail)
    msg = icp_message(opcode, url, reqnum, version, flags, pad, _junk(rng, 4) if rng.random() < 0.2
                      else b"\x7f\x00\x00\x01", prefix, tail, _icp_length(rng, n))
    if rng.random() < 0.1:
        msg = msg[:rng.randrange(len(msg) + 1)]
    if rng.random() < 0.1:
        b = bytearray(msg)
        for _ in range(rng.randint(1, 6)):
            if b:
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        msg = bytes(b)
    return msg


def check_icp_answer(query, answer):
    """What is wrong with answer to the well-formed query, or None."""
    q = icp_decode(query)
    a = icp_decode(answer)
    if a is None:
        return "answer shorter than a header: %r" % answer[:40]
    opcode, version, length, reqnum, flags, pad, url = a
    if (q[1] == 3 or not q[4] & ICP_FLAG_SRC_RTT or opcode == ICP_OPCODES["ERR"]) and (flags or pad):
        return "answer flags %#x pad %#x to a query of version %d with flags %#x" % (flags, pad, q[1], q[4])
    if flags not in (0, ICP_FLAG_SRC_RTT):
        return "answer flags %#x" % flags
    if version != 2:
        return "answer of version %d" % version
    if length != len(answer):
        return "answer length field %d for %d bytes" % (length, len(answer))
    if opcode not in ICP_ANSWERS:
        return "answer opcode %d" % opcode
    if reqnum != q[3]:
        return "answer request number %d for %d" % (reqnum, q[3])
    if not answer.endswith(b"\x00"):
        return "answer URL without its NUL"
    if opcode != ICP_OPCODES["ERR"] and url != q[6]:
        return "answer for URL %r to a query for %r" % (url[:80], q[6][:80])
    return None


def _well_formed_icp_query(msg):
    d = icp_decode(msg)
    if d is None or d[0] != 1 or d[1] not in (2, 3) or d[2] != len(msg) or len(msg) < 25:
        return False
    return msg.endswith(b"\x00") and b"\x00" not in msg[24:-1]


# ---- HTCP ----

def countstr(s, length=None):
    return struct.pack("!H", (len(s) if length is None else length) & 0xffff) + s


def htcp_packet(opcode, msg_id, op, response=0, rr=0, f1=1, data_len=None, pkt_len=None,
                major=0, minor=0, auth=b"\x00\x02", flag_bits=0):
    data = struct.pack("!HBBI", (8 + len(op) if data_len is None else data_len) & 0xffff,
                       (opcode & 0x0f) | ((response & 0x0f) << 4),
                       (0x80 if rr else 0) | (0x40 if f1 else 0) | (flag_bits & 0x3f),
                       msg_id & 0xffffffff) + op
    total = 4 + len(data) + len(auth)
    return struct.pack("!HBB", (total if pkt_len is None else pkt_len) & 0xffff, major, minor) + data + auth


def htcp_decode(b):
    """(packet length, DATA length, opcode, response, rr, f1, msg_id, the
    op data's counted strings as far as they parse, whether all of the op
    data parsed as counted strings, auth length or None) of an HTCP packet,
    or None when shorter than both headers."""
    if len(b) < 12:
        return None
    length, _, _, dlen, b2, b3, msg_id = struct.unpack("!HBBHBBI", b[:12])
    end = min(4 + dlen, len(b))
    strings = []
    off = 12
    complete = True
    while off < end:
        n = struct.unpack("!H", b[off:off + 2])[0] if off + 2 <= end else None
        if n is None or off + 2 + n > end:
            complete = False
            break
        strings.append(b[off + 2:off + 2 + n])
        off += 2 + n
    auth = struct.unpack("!H", b[4 + dlen:4 + dlen + 2])[0] if 4 + dlen + 2 <= len(b) else None
    return length, dlen, b2 & 0x0f, b2 >> 4, b3 >> 7, (b3 >> 6) & 1, msg_id, strings, complete, auth


HEADER_BLOCKS = [
    b"", b"Age: 5\r\n", b"Age: -1\r\n", b"Age: 99999999999999999999\r\n",
    b"Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\nLast-Modified: garbage\r\n",
    b"Cache-to-Origin: 127.0.0.1 3 0.5 2\r\n", b"Cache-to-Origin: \r\n", b"NoColon\r\n", b": x\r\n",
    b"X: " + b"v" * 5000 + b"\r\n", b"A: b\nC: d\n", b"A: b\r\n\r\nafter the end\r\n", b"\r\n\r\n",
    b"Content-Length: -5\r\nContent-Length: 7\r\n", b"X: \x00\x01\xff\r\n", b" folded: line\r\n",
]


def _countstrs(rng, texts):
    out = b""
    for t in texts:
        r = rng.random()
        if r < 0.8:
            out += countstr(t)
        elif r < 0.9:
            out += countstr(t, rng.choice([len(t) + 1, max(0, len(t) - 1), 0xffff, len(t) + 100]))
        else:
            out += countstr(t[:len(t) // 2] + b"\x00" + t[len(t) // 2:])
    return out


def make_htcp(rng, targets):
    opcode = rng.choice([HTCP_TST] * 6 + [HTCP_CLR] * 2 + [0, 2, 3, 5, rng.randrange(6, 16)])
    rr = rng.random() < 0.45
    f1 = rng.random() < 0.75
    response = rng.choice([0, 0, 1, 1, rng.randrange(16)])
    msg_id = rng.choice([rng.randrange(1, 60), rng.randrange(1, 60), 0, 256, 257, 0xffffffff,
                         rng.getrandbits(32)])
    if not rr:
        method = rng.choice([b"GET", b"GET", b"HEAD", b"POST", b"get", b"", b"BOGUS", b"G" * 300])
        texts = [method, _url(rng, targets), rng.choice([b"1.0", b"1.1", b"", b"9.9"]),
                 rng.choice(HEADER_BLOCKS)]
    else:
        texts = [rng.choice(HEADER_BLOCKS) for _ in range(3)]
    if opcode == HTCP_CLR and rng.random() < 0.5:
        texts = [struct.pack("!H", rng.getrandbits(16))] + texts  # CLR's reason field
    cut = rng.random()
    if cut < 0.1:
        texts = texts[:rng.randrange(len(texts))]
    op = _countstrs(rng, texts)
    if cut > 0.93:
        op = _junk(rng, rng.randint(0, 80))
    if cut > 0.88 and cut <= 0.93:
        op += _junk(rng, rng.randint(1, 30))
    r = rng.random()
    data_len = None
    if r < 0.3:
        data_len = rng.choice([0, 1, 7, 8, 9, 8 + len(op) - 1, 8 + len(op) + 1, 8 + len(op) + 2,
                               8 + len(op) + 100, 0xffff])
    auth = rng.choice([b"\x00\x02"] * 6 + [b"", b"\x00", b"\x00\x00", b"\x00\x10" + _junk(rng, 14),
                                          b"\x00\x30" + _junk(rng, 4), b"\xff\xff"])
    pkt = htcp_packet(opcode, msg_id, op, response, rr, f1, data_len, None,
                      *rng.choice([(0, 0)] * 5 + [(1, 0), (0, 1), (255, 255)]), auth,
                      rng.choice([0] * 5 + [0x3f]))
    r = rng.random()
    if r < 0.12:
        n = len(pkt)
        pkt = struct.pack("!H", rng.choice([0, 1, 3, 4, n - 1, n + 1, 0xffff]) & 0xffff) + pkt[2:]
    elif r < 0.17:
        pkt = pkt[:rng.randrange(len(pkt) + 1)]
    if rng.random() < 0.05:
        b = bytearray(pkt)
        for _ in range(rng.randint(1, 4)):
            if len(b) > 4:
                b[rng.randrange(4, len(b))] ^= 1 << rng.randrange(8)
        pkt = bytes(b)
    return pkt


def _well_formed_htcp_query(pkt):
    d = htcp_decode(pkt)
    if d is None:
        return False
    length, dlen, opcode, _, rr, f1, _, strings, _, _ = d
    return (length == len(pkt) and opcode == HTCP_TST and rr == 0 and f1 == 1 and 12 <= 4 + dlen <= len(pkt)
            and len(strings) >= 4 and dlen > 8)


def check_htcp_answer(query, answer):
    q = htcp_decode(query)
    a = htcp_decode(answer)
    if a is None:
        return "answer shorter than both headers: %r" % answer[:40]
    length, dlen, opcode, response, rr, f1, msg_id, strings, complete, auth = a
    if length != len(answer):
        return "answer packet length %d for %d bytes" % (length, len(answer))
    if 4 + dlen + 2 != len(answer) or auth != 2:
        return "answer DATA length %d and AUTH %r in %d bytes" % (dlen, auth, len(answer))
    if opcode != HTCP_TST or rr != 1 or f1 != 0 or response not in (0, 1):
        return "answer opcode %d, RR %d, F1 %d, response %d" % (opcode, rr, f1, response)
    if msg_id != q[6]:
        return "answer message id %d for %d" % (msg_id, q[6])
    if not complete or len(strings) != 3:
        return "answer DETAIL does not parse: %r" % answer[12:60]
    if response == 1 and strings != [b"", b"", b""]:
        return "miss answer with a DETAIL: %r" % strings
    return None


# ---- the neighbours of this program ----

def reply_url(origin, seed, index):
    """The URL of reply case index: on a loopback address of a network of
    its own (so that what the neighbours report about one network does not
    decide how the next case's request goes), at the origin's port."""
    port = origin.rsplit(":", 1)[1]
    return "http://127.%d.%d.1:%s/fz/%d/%d" % (1 + (index >> 8) % 254, index & 0xff, port, seed, index)


CASE_PATH = re.compile(rb"/fz/(\d+)/(\d+)")


def _case_rng(seed, index, salt):
    return random.Random((seed * 1000003 + index) * 7 + salt)


def icp_replies(seed, index, query, other_urls):
    """The (delay, datagram, from the responder) list the ICP neighbour
    sends for its query of case index: opcodes, request numbers, URLs and
    lengths all mutated; some come from the multicast responder's address
    instead."""
    rng = _case_rng(seed, index, 1)
    opcode, version, length, reqnum, flags, pad, url = query
    out = []
    for _ in range(rng.choice([0, 1, 1, 1, 1, 2, 3, 6])):
        op = rng.choice([2, 2, 3, 3, 3, 21, 22, 11, 23, 4, 0, 10, 1, rng.randrange(256)])
        num = rng.choice([reqnum, reqnum, reqnum, reqnum + 1, reqnum - 1, reqnum + 8192, 0, _u32(rng)])
        if rng.random() < 0.03:
            num = 0  # rare: it switches private keys off for good
        elif num == 0:
            num = reqnum
        u = rng.choice([url, url, url, rng.choice(other_urls).encode(), b"", url + b"x", url.upper()])
        fl = rng.choice([0, 0, ICP_FLAG_SRC_RTT, 0xffffffff])
        pd = rng.choice([0, (3 << 16) | 20, 0xffff, 0xffffffff, rng.getrandbits(32)])
        tail = _icp_tail(rng, op) if rng.random() < 0.4 else b"\x00"
        n = 20 + len(u) + len(tail)
        msg = icp_message(op, u, num, rng.choice([2, 2, 2, 3, 9]), fl, pd, b"\x7f\x00\x00\x02", b"", tail,
                          _icp_length(rng, n) if rng.random() < 0.3 else None)
        delay = rng.choice([0, 0, 0, 0.01, 0.1, 0.3, 0.8, 2.0])
        # now and then from the multicast responder, which is never asked
        out.append((delay, msg, rng.random() < 0.2))
    return out


def htcp_replies(seed, index, query, other_urls):
    """The (delay, datagram) list the HTCP neighbour sends for a TST query."""
    rng = _case_rng(seed, index, 2)
    msg_id = query[6]
    out = []
    for _ in range(rng.choice([0, 1, 1, 1, 1, 2, 4])):
        response = rng.choice([0, 0, 1, 1, 2, 15])
        mid = rng.choice([msg_id, msg_id, msg_id, msg_id + 1, msg_id + 256, msg_id - 1, 0, _u32(rng)])
        f1 = rng.random() < 0.1
        texts = [rng.choice(HEADER_BLOCKS) for _ in range(3)]
        op = _countstrs(rng, texts) if rng.random() < 0.9 else _junk(rng, rng.randint(0, 40))
        if rng.random() < 0.1:
            op = op[:rng.randrange(len(op) + 1)]
        data_len = None
        if rng.random() < 0.2:
            data_len = rng.choice([0, 7, 8, 8 + len(op) - 1, 8 + len(op) + 1, 0xffff])
        pkt = htcp_packet(rng.choice([HTCP_TST] * 8 + [HTCP_CLR, 0, 9]), mid, op, response, 1, f1, data_len)
        if rng.random() < 0.1:
            pkt = struct.pack("!H", (len(pkt) + rng.choice([-1, 1])) & 0xffff) + pkt[2:]
        out.append((rng.choice([0, 0, 0, 0.05, 0.3, 0.8, 2.0]), pkt))
    return out


def http_answer(seed, index):
    """What the neighbour's HTTP port answers for the object of a case."""
    rng = _case_rng(seed, index, 3)
    body = b"from the neighbour\n"
    return rng.choice([
        b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
        b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
        b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nshort",
        b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        b"HTTP/1.0 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n",
        b"garbage\r\n\r\n", b"",
    ])


class FakeNeighbour:
    """A neighbour cache of this program on addr: a UDP socket that answers
    brelk's ICP queries (or, with htcp, HTCP TST queries; with echo, on the
    echo port, the echo pings of a cache that speaks no ICP) about case
    URLs with the mutated replies of the case and any other query with a
    plain miss, and an HTTP port that answers GETs (digest and netdb, when given,
    are served at the digest URL and the network database URL). Queries it cannot decode are counted."""

    def __init__(self, addr, htcp=False, seed=1, origin="", digest=None, netdb=None, echo=False):
        self.addr = addr
        self.echo = echo
        self.htcp = htcp
        self.seed = seed
        self.origin = origin
        self.digest = digest
        self.netdb = netdb
        self.digests_served = 0
        self.responder = None  # the neighbour some ICP replies are sent from
        self.echo_parent = None
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, ECHO_PORT if echo else 0))
        self.udp_port = self.udp.getsockname()[1]
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((addr, 0))
        self.tcp.listen(64)
        self.http_port = self.tcp.getsockname()[1]
        self.queries = 0
        self.bad_queries = []
        self.http_requests = 0
        self.running = True
        self.lock = threading.Lock()
        threading.Thread(target=self._udp_loop, daemon=True).start()
        threading.Thread(target=self._tcp_loop, daemon=True).start()

    def send(self, data, to):
        try:
            self.udp.sendto(data, to)
        except OSError:
            pass

    def _later(self, delay, data, to, sender=None):
        sender = sender or self
        if delay:
            t = threading.Timer(delay, sender.send, (data, to))
            t.daemon = True
            t.start()
        else:
            sender.send(data, to)

    def _udp_loop(self):
        while self.running:
            try:
                data, frm = self.udp.recvfrom(65535)
            except OSError:
                return
            try:
                self._answer(data, frm)
            except Exception as e:  # a fault here must not stop the neighbour
                self.bad_queries.append("%r: %r" % (e, data[:60]))

    def _answer(self, data, frm):
        others = [reply_url(self.origin, self.seed, k) for k in range(3)]
        if self.htcp:
            d = htcp_decode(data)
            if d is None or d[2] != HTCP_TST or d[4] != 0:
                return  # answers to the datagram cases sent from here
            self.queries += 1
            if not _well_formed_htcp_query(data) or d[7][0] != b"GET":
                self.bad_queries.append("HTCP query %r" % data[:100])
                return
            m = CASE_PATH.search(d[7][1])
            if m and int(m.group(1)) == self.seed:
                for delay, pkt in htcp_replies(self.seed, int(m.group(2)), d, others):
                    self._later(delay, pkt, frm)
            else:
                self.send(htcp_packet(HTCP_TST, d[6], countstr(b"") * 3, response=1, rr=1, f1=0), frm)
            return
        d = icp_decode(data)
        query = ICP_OPCODES["DECHO"] if self.echo else ICP_OPCODES["QUERY"]
        if d is None or d[0] != query:
            return
        self.queries += 1
        well_formed = _well_formed_icp_query(data) if not self.echo else (
            d[2] == len(data) and data.endswith(b"\x00") and b"\x00" not in data[20:-1])
        if not well_formed or d[1] != 2:
            self.bad_queries.append("ICP query %r" % data[:100])
            return
        m = CASE_PATH.search(d[6])
        if m and int(m.group(1)) == self.seed:
            index = int(m.group(2))
            if self.echo and _case_rng(self.seed, index, 4).random() < 0.5:
                self.send(data, frm)  # what an echo service does
                return
            for delay, msg, responder in icp_replies(self.seed, index, d, others):
                self._later(delay, msg, frm, self.responder if responder else self)
        else:
            self.send(data if self.echo else icp_message(ICP_OPCODES["MISS"], d[6], d[3]), frm)

    def _tcp_loop(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(10)
            req = b""
            while b"\r\n\r\n" not in req:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                req += chunk
            with self.lock:
                self.http_requests += 1
            line = req.split(b"\r\n", 1)[0]
            m = CASE_PATH.search(line)
            if self.digest is not None and b"/brelk-internal-periodic/store_digest" in line:
                with self.lock:
                    served = self.digest[min(self.digests_served, len(self.digest) - 1)]
                    self.digests_served += 1
                conn.sendall(served)
            elif self.netdb is not None and b"/brelk-internal-dynamic/netdb" in line:
                conn.sendall(self.netdb)
            elif m and int(m.group(1)) == self.seed:
                conn.sendall(http_answer(self.seed, int(m.group(2))))
            else:
                body = b"from the neighbour\n"
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" %
                             (len(body), body))
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.running = False
        self.udp.close()
        self.tcp.close()


# ---- cases ----

class Setup:
    """Where a fuzzing server and its neighbours are: proxy (host, port), the
    ICP and HTCP ports, the origin "host:port" and the fake neighbours (an
    ICP parent, an HTCP sibling and an ICP sibling)."""

    def __init__(self, proxy, icp_port, htcp_port, origin, parent, sibling, icp_sibling=None):
        self.proxy = proxy
        self.icp_port = icp_port
        self.htcp_port = htcp_port
        self.origin = origin
        self.parent = parent
        self.sibling = sibling
        self.icp_sibling = icp_sibling

    def fakes(self):
        return [n for n in (self.parent, self.parent.responder, self.parent.echo_parent, self.sibling,
                            self.icp_sibling) if n is not None]

    def targets(self, seed):
        return [reply_url(self.origin, seed, k) for k in range(5)] + [
            "http://%s/small" % self.origin, "http://%s/probe/1" % self.origin]


def make_case(seed, index, setup):
    """(kind, data, source) of case index: kind "icp", "htcp" or "reply";
    data the datagram (or the URL of a reply case); source "parent",
    "sibling", "icp_sibling", "stranger" (a sender the server answers) or
    "denied" (one that icp_access denies)."""
    rng = random.Random(seed * 1000003 + index)
    kind = rng.choice(["icp", "icp", "icp", "htcp", "htcp", "reply"])
    targets = setup.targets(seed)
    if kind == "icp":
        return kind, make_icp(rng, targets), rng.choice(["parent", "parent", "icp_sibling", "stranger",
                                                         "stranger", "denied"])
    if kind == "htcp":
        return kind, make_htcp(rng, targets), rng.choice(["sibling", "sibling", "stranger", "stranger", "denied"])
    # now and then a long path, as long as a request line may be
    tail = rng.choice(["", "", "", "", "/" + "p" * rng.choice([1000, 2000, 3900, 4000, 4050])])
    return kind, reply_url(setup.origin, seed, index) + tail, "client"


def send_case(setup, case, timeout=3.0):
    """Sends one case. Returns (answers received, what was wrong with an
    answer or None)."""
    kind, data, source = case
    if kind == "reply":
        try:
            with socket.create_connection(setup.proxy, timeout=timeout + 2) as s:
                s.sendall(b"GET " + data.encode() + b" HTTP/1.0\r\n\r\n")
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            return (1 if got.startswith(b"HTTP/") else 0), None
        except OSError:
            return 0, None
    port = setup.icp_port if kind == "icp" else setup.htcp_port
    if source == "parent":
        setup.parent.send(data, ("127.0.0.1", port))
        return 0, None
    if source == "sibling":
        setup.sibling.send(data, ("127.0.0.1", port))
        return 0, None
    if source == "icp_sibling":
        if setup.icp_sibling is not None:
            setup.icp_sibling.send(data, ("127.0.0.1", port))
        return 0, None
    well_formed = _well_formed_icp_query(data) if kind == "icp" else _well_formed_htcp_query(data)
    denied = source == "denied"
    if denied and kind == "htcp":
        well_formed = False  # nothing is answered
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((DENIED_SENDER if denied else "127.0.0.1", 0))
        answers = []
        # A datagram may be lost while the server's socket is full: a
        # well-formed query is sent once more before its answer is missed.
        sends = 2 if well_formed else 1
        for attempt in range(sends):
            s.sendto(data, ("127.0.0.1", port))
            s.settimeout((0.3 if attempt == 0 else 2.0) if well_formed else 0.02)
            try:
                while True:
                    answers.append(s.recv(65535))
                    s.settimeout(0.05)
            except OSError:
                pass
            if answers or denied:
                break
        retried = attempt > 0
    wrong = None
    if answers:
        if not well_formed:
            if kind == "htcp":
                wrong = "an answer to a malformed HTCP datagram"
        else:
            check = check_icp_answer if kind == "icp" else check_htcp_answer
            wrong = check(data, answers[0])
            if wrong is None and denied and answers[0][0] not in (ICP_OPCODES["DENIED"], ICP_OPCODES["ERR"]):
                wrong = "answer opcode %d to a denied sender" % answers[0][0]
        if wrong is None and len(answers) > 1 and not retried:
            wrong = "%d answers to one datagram" % len(answers)
    elif well_formed and kind == "icp" and not denied:
        wrong = "no answer to a well-formed query"
    elif well_formed and kind == "htcp":
        d = htcp_decode(data)
        # A TST query for an http URL the cache can parse is answered.
        if d[7][0] in (b"GET", b"HEAD") and d[7][1].startswith(b"http://127.0.0.1:") and \
                b"\x00" not in b"".join(d[7][:2]) and d[1] + 4 + 2 == len(data) and data[-2:] == b"\x00\x02":
            wrong = "no answer to a TST query"
    return len(answers), wrong


probe = fuzz_harness.probe


def run(setup, cases, seed=1, first=0, workers=8, check_every=500, alive=None, log=None):
    """Sends cases first .. first+cases-1 to the server of setup; alive()
    says whether the server process still runs. Returns a summary dict;
    its "failure" is None when the server answered to the end and every
    checked answer was right, else what went wrong (with the cases)."""
    state = {"answered": 0, "kinds": {}, "wrong": []}

    def run_case(i):
        case = make_case(seed, i, setup)
        return case, send_case(setup, case)

    def record(i, result):
        case, (answered, wrong) = result
        state["answered"] += answered
        state["kinds"][case[0]] = state["kinds"].get(case[0], 0) + 1
        if wrong:
            state["wrong"].append((i, wrong))

    def check(upto, n):
        if alive is not None and not alive():
            return "the server ended before case %d" % upto
        if not probe(setup.proxy, "http://%s/probe/%d" % (setup.origin, n)):
            return "no answer to the probe after case %d" % upto
        for page in ("server_list", "non_peers", "counters"):
            if not probe(setup.proxy, "cache_object://localhost/" + page):
                return "no %s page after case %d" % (page, upto)
        bad = [q for n in setup.fakes() for q in n.bad_queries]
        if bad:
            return "malformed queries from the server: %s" % bad[:3]
        if state["wrong"]:
            return "wrong answers: %s" % state["wrong"][:5]
        return None

    return fuzz_harness.run_batches(state, run_case, record, check, first, cases, seed, workers, check_every, log)


# The UDP echo port: a neighbour configured with it is pinged with echo
# messages instead of queries.
ECHO_PORT = 7

# The sender of datagrams that icp_access denies.
DENIED_SENDER = "127.0.0.9"

# The configuration a fuzzing server runs with beyond the harness's own:
# everyone but DENIED_SENDER allowed to ask, HTCP on, replies waited for
# a short while, the parents' measurements asked for and believed, and a
# name server address where nothing answers.
FUZZ_CONFIG = """acl all src 0.0.0.0/0.0.0.0
acl denied src %(denied)s/255.255.255.255
http_access allow all
icp_access deny denied
icp_access allow all
htcp_port %(htcp)d
icp_query_timeout 400
query_icmp on
test_reachability on
read_timeout 5 seconds
connect_timeout 3 seconds
dns_nameservers 127.0.0.1
cache_peer 127.0.0.2 parent %(p_http)d %(p_icp)d no-digest no-netdb-exchange
cache_peer 127.0.0.3 sibling %(s_http)d %(s_icp)d htcp no-digest no-netdb-exchange
cache_peer 127.0.0.4 sibling %(i_http)d %(i_icp)d no-digest no-netdb-exchange
cache_peer 127.0.0.5 sibling %(r_http)d %(r_icp)d multicast-responder no-digest no-netdb-exchange
"""
ECHO_PARENT = "cache_peer 127.0.0.6 parent %d 7 no-digest no-netdb-exchange\n"


def fuzz_config(htcp_port, parent, sibling, icp_sibling):
    r = parent.responder
    return FUZZ_CONFIG % {"denied": DENIED_SENDER, "htcp": htcp_port,
                          "p_http": parent.http_port, "p_icp": parent.udp_port,
                          "s_http": sibling.http_port, "s_icp": sibling.udp_port,
                          "i_http": icp_sibling.http_port, "i_icp": icp_sibling.udp_port,
                          "r_http": r.http_port, "r_icp": r.udp_port} + (
                              ECHO_PARENT % parent.echo_parent.http_port if parent.echo_parent else "")


def neighbours(seed, origin):
    """The ICP parent on 127.0.0.2 (with its multicast responder on
    127.0.0.5, which is never asked but sends some of the parent's
    replies, and with a parent that speaks no ICP on the echo port of
    127.0.0.6 when that port can be had), the HTCP sibling on 127.0.0.3
    and the ICP sibling on 127.0.0.4."""
    parent = FakeNeighbour("127.0.0.2", False, seed, origin)
    parent.responder = FakeNeighbour("127.0.0.5", False, seed, origin)
    try:
        parent.echo_parent = FakeNeighbour("127.0.0.6", False, seed, origin, echo=True)
    except OSError:
        parent.echo_parent = None  # a privileged port
    return parent, FakeNeighbour("127.0.0.3", True, seed, origin), FakeNeighbour("127.0.0.4", False, seed, origin)


def probe_origin_extra():
    """nginx server lines: every probe URL is answered 200."""
    return "        location /probe/ { return 200 'probe\\n'; }\n"


# ---- digests ----

def make_digest(seed, index):
    """The reply a parent serves at the digest URL in digest case index: a
    valid control block with none, one or two of its fields mutated, a
    body the size of the mask or shorter or longer, any bits, and odd
    reply headers now and then."""
    rng = random.Random(seed * 1000003 + index + 0x5eed)
    f = {"cur": 5, "req": 3, "capacity": rng.choice([1, 2, 13, 100, 1000, 5000, rng.randrange(1, 20000)]),
         "bpe": rng.choice([5, 5, 5, 1, 8, rng.randrange(1, 256)]), "hashes": 4,
         "count": rng.choice([0, 1, 100, rng.getrandbits(31)]), "del_count": rng.choice([0, 0, rng.getrandbits(31)])}
    choices = {
        "cur": [2, 3, 4, 6, -1, 32767, -32768], "req": [0, 2, 5, 6, -5, 32767],
        "capacity": [0, -1, 0x7fffffff, 64 * 1024 * 1024, 64 * 1024 * 1024 + 1, 1 << 24],
        "bpe": [0, 1, 255, 64], "hashes": [0, 3, 5, 255], "count": [-1, 0x7fffffff],
        "del_count": [-1, 0x7fffffff], "mask_size": ["+1", "-1", 0, -1, 1, 0x7fffffff],
    }
    for name in rng.sample(sorted(choices), rng.choice([0, 0, 0, 1, 1, 2])):
        f[name] = rng.choice(choices[name])
    calc = ((f["capacity"] * f["bpe"]) % (1 << 32) + 7) % (1 << 32) // 8 if f["capacity"] > 0 else 0
    mask_size = f.get("mask_size", calc)
    if mask_size in ("+1", "-1"):
        mask_size = calc + int(mask_size)
    m32 = 0xffffffff
    cblock = struct.pack("!hhIIIIBB", f["cur"], f["req"], f["capacity"] & m32, f["count"] & m32,
                         f["del_count"] & m32, mask_size & m32, f["bpe"] & 0xff, f["hashes"] & 0xff)
    cblock += _junk(rng, 106) if rng.random() < 0.2 else bytes(106)
    n = mask_size if 0 < mask_size <= (1 << 22) else 1000
    fill = rng.choice(["zero", "ones", "random", "sparse", "share"])
    if fill == "zero":
        mask = bytes(n)
    elif fill == "ones":
        mask = b"\xff" * n
    elif fill == "random":
        mask = _junk(rng, min(n, 200000)) + bytes(max(0, n - 200000))
    elif fill == "sparse":
        mask = bytes((1 << rng.randrange(8)) if rng.random() < 0.2 else 0 for _ in range(min(n, 50000))) + \
            bytes(max(0, n - 50000))
    else:
        # about the share of set bits at which a digest is refused
        share = rng.choice([0.64, 0.65, 0.66, 0.67])
        bits = [rng.random() < share for _ in range(min(n, 20000) * 8)]
        mask = bytes(sum(1 << j for j in range(8) if bits[8 * i + j]) for i in range(len(bits) // 8)) + \
            bytes(max(0, n - 20000))
    body = rng.choice([cblock + mask] * 8 + [cblock + mask[:-1], cblock + mask + _junk(rng, 100),
                                             cblock[:rng.randrange(128)], cblock, b"",
                                             cblock + mask[:len(mask) // 2]])
    status = rng.choice([b"200 OK"] * 16 + [b"304 Not Modified", b"404 Not Found", b"200", b"999 What"])
    head = b"HTTP/1.0 " + status + b"\r\nContent-Type: application/cache-digest\r\n"
    length = rng.choice([len(body)] * 8 + [None, len(body) + 10, max(0, len(body) - 10), 0])
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    head += rng.choice([b"Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\n"] * 4 +
                       [b"", b"Expires: garbage\r\n", b"Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
                        b"X-Big: " + b"b" * rng.choice([3900, 4000, 5000]) + b"\r\n"])
    if rng.random() < 0.03:
        return b"not even HTTP" + body
    return head + b"\r\n" + body


DIGEST_END = re.compile(r"(disabling \([^)]*\)|received valid|re-used old) digest from")


def second_digest(seed, index):
    """None, or what the parent of digest case index answers when the
    server, restarted with the copy it stored, asks for the digest again:
    "not modified" (so the stored copy is read), another digest, or
    garbage."""
    rng = random.Random(seed * 1000003 + index + 0x5ec0)
    return rng.choice([None, None, b"HTTP/1.0 304 Not Modified\r\n\r\n",
                       b"HTTP/1.0 304 Not Modified\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n",
                       b"HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\nextra",
                       make_digest(seed, index + 1000000), b"HTTP/1.0 304\r\n", b""])


def _wait_digest_end(b, count):
    deadline = time.monotonic() + 15
    while len(DIGEST_END.findall(b.log_text())) < count and time.monotonic() < deadline:
        if b.proc.poll() is not None:
            return None
        time.sleep(0.05)
    found = DIGEST_END.findall(b.log_text())
    return found[count - 1] if len(found) >= count else None


# What a case run returns when its server could not start because another
# program took one of its ports meanwhile: that case ran nothing.
SKIPPED = "skipped"


def _start(b):
    """Starts server b; False when a port of its was taken by another
    program between choosing it and binding it (then it ran no case)."""
    try:
        b.start()
    except AssertionError:
        if "Address already in use" in b.log_text():
            return False
        raise
    return True


def _stop(b):
    if b.proc.poll() is None:
        b.proc.send_signal(signal.SIGINT)
        try:
            b.proc.wait(60)
        except Exception:
            b.proc.kill()
            b.proc.wait()
    return b.proc.returncode


def run_digest_case(make_brelk, seed, index, origin, lookups=8, outcome=None):
    """Starts a server whose parent serves digest case index, lets it fetch
    the digest, runs lookups on it with a few GETs, and stops it; for some
    cases starts it again on the same cache and lets it fetch the second
    digest of the case. Returns None, or what went wrong; outcome (a list)
    gets how each fetch ended."""
    second = second_digest(seed, index)
    replies = [make_digest(seed, index)] + ([second] if second is not None else [])
    parent = FakeNeighbour("127.0.0.1", False, seed, origin, digest=replies)
    b = None
    try:
        b = make_brelk("""acl all src 0.0.0.0/0.0.0.0
http_access allow all
debug_options ALL,1 72,2
dns_nameservers 127.0.0.1
cache_peer 127.0.0.1 parent %d 0 no-query no-netdb-exchange
never_direct allow all
""" % parent.http_port, "digest%d" % index)
        for run in range(len(replies)):
            if run:
                status = _stop(b)
                if status != 0:
                    return "exit status %s after the first fetch" % status
            if not _start(b):
                return SKIPPED
            if not probe(("127.0.0.1", b.http_port), "http://%s/first/%d/%d" % (origin, index, run)):
                return "no answer to the first request of run %d" % run
            end = _wait_digest_end(b, run + 1)
            if end is None:
                return "the digest fetch of run %d did not end" % run
            if outcome is not None:
                outcome.append(end + (" (again)" if run else ""))
            for k in range(lookups):
                if not probe(("127.0.0.1", b.http_port), "http://%s/lookup/%d/%d/%d" % (origin, index, run, k)):
                    return "no answer to lookup %d of run %d" % (k, run)
        return None
    finally:
        if b is not None and b.proc is not None:
            _stop(b)
        parent.stop()


def judged(wrong, b):
    """(what went wrong, whether the case was skipped) for a case that ran
    on server b of its own (none when it was never made) and answered
    wrong: a server that ended badly or wrote a sanitizer report fails a
    case that went right."""
    if wrong == SKIPPED:
        return None, True
    if b is not None and wrong is None:
        if b.proc.returncode != 0:
            return "exit status %s" % b.proc.returncode, False
        reports = b.sanitizer_reports()
        if reports:
            return "sanitizer report:\n" + reports[0][:4000], False
    return wrong, False


def _run_servers(make_brelk, units, parallel, run_unit, name, record):
    """Runs run_unit(maker, unit) for each of units, parallel at a time,
    maker making servers with make_brelk(extra_config, name) (a
    conftest.Brelk not yet started); its answer, judged with the server
    named name(unit), goes to record(unit, wrong, skipped, outcome) under a
    lock. outcome is a list run_unit may fill. Returns the seconds taken."""
    lock = threading.Lock()
    pending = list(units)
    made = {}
    start = time.monotonic()

    def maker(extra, server_name):
        b = make_brelk(extra, server_name)
        with lock:
            made[server_name] = b
        return b

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                unit = pending.pop(0)
            outcome = []
            try:
                wrong = run_unit(maker, unit, outcome)
            except Exception as e:
                wrong = "harness: %r" % e
            wrong, skipped = judged(wrong, made.get(name(unit)))
            with lock:
                record(unit, wrong, skipped, outcome)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def run_digests(make_brelk, cases, seed=1, first=0, parallel=4, origin="127.0.0.1:9", log=None):
    """Runs digest cases first .. first+cases-1, each on a server made by
    make_brelk(extra_config, name) (a conftest.Brelk not yet started),
    parallel at a time. Returns a summary dict; its "failures" lists
    (case, what went wrong) for servers that did not answer, did not stop
    cleanly or wrote a sanitizer report."""
    state = {"done": 0, "skipped": 0, "failures": [], "outcomes": {}}
    start = time.monotonic()

    def record(i, wrong, skipped, outcome):
        state["done"] += 1
        state["skipped"] += skipped
        for o in outcome:
            state["outcomes"][o] = state["outcomes"].get(o, 0) + 1
        if wrong:
            state["failures"].append((i, wrong))
        if log and state["done"] % 20 == 0:
            log("%d digest cases, %.0f s\n" % (state["done"], time.monotonic() - start))

    state["seconds"] = _run_servers(
        make_brelk, range(first, first + cases), parallel,
        lambda maker, i, outcome: run_digest_case(maker, seed, i, origin, outcome=outcome),
        lambda i: "digest%d" % i, record)
    return state


# ---- network database exchanges ----

def make_netdb(seed, index):
    """The reply a parent serves at the network database URL in exchange
    case index: 15-byte records with fields in any order, unknown types,
    networks, round-trip times and hop counts at and past their limits, a
    partial record at the end, and odd reply headers."""
    rng = random.Random(seed * 1000003 + index + 0xdb)
    out = []
    for _ in range(rng.choice([0, 1, 5, 20, 21, 40, 41, 300, 3000])):
        net = rng.choice([b"\x7f\x00\x00\x00", b"\x7f\x00\x00\x05", b"\x00" * 4, b"\xff" * 4,
                          struct.pack("!I", rng.getrandbits(32)),
                          struct.pack("!I", 0x0a000000 | rng.getrandbits(16) << 8)])
        rtt = rng.choice([0, 1, 1000, 2500, 60000000, 60000001, 0xffffffff, rng.getrandbits(32)])
        hops = rng.choice([0, 1000, 3000, 0xffffffff, rng.getrandbits(32)])
        fields = [b"\x01" + net, b"\x02" + struct.pack("!I", rtt), b"\x03" + struct.pack("!I", hops)]
        if rng.random() < 0.3:
            rng.shuffle(fields)
        if rng.random() < 0.1:
            fields[rng.randrange(3)] = bytes([rng.choice([0, 4, 255, 1, 2])]) + _junk(rng, 4)
        out.append(b"".join(fields))
    body = b"".join(out)
    if rng.random() < 0.2:
        body += _junk(rng, rng.randint(1, 14))
    status = rng.choice([b"200 OK"] * 8 + [b"404 Not Found", b"304 Not Modified", b"200"])
    head = b"HTTP/1.0 " + status + b"\r\n"
    head += rng.choice([b"", b"", b"Content-Length: %d\r\n" % len(body), b"Content-Length: %d\r\n" % (len(body) + 7),
                        b"Content-Length: 3\r\n", b"X-Big: " + b"b" * rng.choice([4000, 4090, 5000]) + b"\r\n"])
    if rng.random() < 0.03:
        return body
    return head + b"\r\n" + body


def run_netdb_cases(make_brelk, seed, first, count, origin):
    """Starts a server with count parents on 127.0.1.1 .. 127.0.1.count,
    parent k serving exchange case first + k - 1, waits until every
    exchange has ended, and checks that the server still answers. Returns
    None or what went wrong."""
    parents = [FakeNeighbour("127.0.1.%d" % (k + 1), False, seed, origin, netdb=make_netdb(seed, first + k))
               for k in range(count)]
    b = None
    try:
        lines = "".join("cache_peer 127.0.1.%d parent %d 0 no-query no-digest\n" % (k + 1, p.http_port)
                        for k, p in enumerate(parents))
        b = make_brelk("""acl all src 0.0.0.0/0.0.0.0
http_access allow all
debug_options ALL,1 38,3
dns_nameservers 127.0.0.1
""" + lines, "netdb%d" % first)
        if not _start(b):
            return SKIPPED
        deadline = time.monotonic() + 60
        while b.log_text().count("netdbExchangeDone: ") < count and time.monotonic() < deadline:
            if b.proc.poll() is not None:
                return "the server ended during the exchanges"
            time.sleep(0.2)
        done = b.log_text().count("netdbExchangeDone: ")
        if done < count:
            return "%d of %d exchanges ended" % (done, count)
        for k in range(4):
            if not probe(("127.0.0.1", b.http_port), "http://%s/after/%d/%d" % (origin, first, k)):
                return "no answer to request %d after the exchanges" % k
        if not probe(("127.0.0.1", b.http_port), "cache_object://localhost/netdb"):
            return "no netdb page"
        return None
    finally:
        if b is not None and b.proc is not None and b.proc.poll() is None:
            b.proc.send_signal(signal.SIGINT)
            try:
                b.proc.wait(60)
            except Exception:
                b.proc.kill()
                b.proc.wait()
        for p in parents:
            p.stop()


def run_netdbs(make_brelk, servers, seed=1, first=0, per_server=16, parallel=2, origin="127.0.0.1:9"):
    """Runs exchange cases first .. first + servers * per_server - 1 on
    servers made by make_brelk(extra_config, name), parallel at a time.
    Returns a summary dict like run_digests()."""
    state = {"done": 0, "skipped": 0, "failures": []}

    def record(at, wrong, skipped, outcome):
        state["done"] += per_server
        state["skipped"] += per_server if skipped else 0
        if wrong:
            state["failures"].append((at, wrong))

    state["seconds"] = _run_servers(
        make_brelk, [first + k * per_server for k in range(servers)], parallel,
        lambda maker, at, outcome: run_netdb_cases(maker, seed, at, per_server, origin),
        lambda at: "netdb%d" % at, record)
    return state


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    fuzz_harness.add_arguments(ap, workers=8)
    ap.add_argument("--digest-cases", type=int, default=0)
    ap.add_argument("--replay", type=int, help="send only this case and print it")
    ap.add_argument("--replay-digest", type=int, help="run only this digest case and print it")
    ap.add_argument("--netdb-servers", type=int, default=0,
                    help="servers to start with 16 parents serving exchange cases each")
    args = ap.parse_args()
    conftest, work = fuzz_harness.harness(args, "brelk-peer-fuzz-")
    nginx = conftest.NginxOrigin(work, server_extra=probe_origin_extra())
    nginx.put("small", b"small object\n")
    origin = "127.0.0.1:%d" % nginx.port
    code = 0
    if args.replay_digest is not None or args.digest_cases:
        first = args.replay_digest if args.replay_digest is not None else args.first
        count = 1 if args.replay_digest is not None else args.digest_cases
        if args.replay_digest is not None:
            print(repr(make_digest(args.seed, first)[:400]))
        result = run_digests(lambda extra, name: conftest.Brelk(work, extra, name), count, seed=args.seed,
                             first=first, origin=origin, log=sys.stderr.write)
        print("digest cases %d (%d skipped: a port was taken), %.0f s" % (result["done"], result["skipped"],
                                                                          result["seconds"]))
        for o, n in sorted(result["outcomes"].items(), key=lambda x: -x[1]):
            print("  %6d %s" % (n, o))
        for i, wrong in result["failures"]:
            print("FAILED: digest case %d of seed %d: %s" % (i, args.seed, wrong))
            code = 1
        if args.replay_digest is not None:
            nginx.stop()
            print("server files in %s" % work if code else "clean")
            return code
    if args.netdb_servers:
        result = run_netdbs(lambda extra, name: conftest.Brelk(work, extra, name), args.netdb_servers,
                            seed=args.seed, first=args.first, origin=origin)
        print("exchange cases %d (%d skipped: a port was taken), %.0f s" % (result["done"], result["skipped"],
                                                                            result["seconds"]))
        for at, wrong in result["failures"]:
            print("FAILED: exchange cases %d .. %d of seed %d: %s" % (at, at + 15, args.seed, wrong))
            code = 1
    parent, sibling, icp_sibling = neighbours(args.seed, origin)
    htcp_port = conftest.free_port(socket.SOCK_DGRAM)
    b = conftest.Brelk(work, fuzz_config(htcp_port, parent, sibling, icp_sibling))
    b.start()
    setup = Setup(("127.0.0.1", b.http_port), b.icp_port, htcp_port, origin, parent, sibling, icp_sibling)
    try:
        if args.replay is not None:
            case = make_case(args.seed, args.replay, setup)
            print(repr(case))
            print(send_case(setup, case))
            time.sleep(2.5)  # late replies
            result = run(setup, 0, alive=lambda: b.proc.poll() is None)
        else:
            result = run(setup, args.cases, seed=args.seed, first=args.first, workers=args.workers,
                         check_every=args.check_every, alive=lambda: b.proc.poll() is None,
                         log=sys.stderr.write)
        print("cases %d, answered %d, %.0f s; queries to the neighbours: %d + %d ICP, %d HTCP" %
              (result["done"], result["answered"], result["seconds"], parent.queries, icp_sibling.queries,
               sibling.queries))
        for kind, n in sorted(result["kinds"].items()):
            print("  %6d %s" % (n, kind))
        if result["failure"]:
            print("FAILED: " + result["failure"])
            code = 1
    finally:
        fuzz_harness.stop_server(b)
        for n in setup.fakes():
            n.stop()
        nginx.stop()
    return fuzz_harness.verdict(b, code, work)


if __name__ == "__main__":
    sys.exit(main())
