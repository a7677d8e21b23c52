"""End-to-end tests of HTCP on loopback: a child cache asks its sibling
over HTCP ("htcp" on the cache_peer line, the sibling's htcp_port in the
ICP port field) and makes the same choices as a child asking over ICP; the
TST queries and answers as captured on the wire by Debian's tshark, decoded
field by field; malformed datagrams are dropped and the server goes on."""

import signal
import socket
import struct
import subprocess

import pytest

from conftest import (LOCAL_ACCESS, READY, TSHARK, entries_for, fetch, free_port, tshark_capture,
                      wait_entry)

DAY = 86400

DEBUG = "debug_options ALL,1 31,1\n"

HTCP_TST = 1


def countstr(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack("!H", len(s)) + s


def htcp_packet(opcode, msg_id, op, response=0, rr=0, f1=1, data_len=None, pkt_len=None):
    """A packet by the layout: OPCODE in the low, RESPONSE in the high four
    bits of one byte, RR in bit 7 and F1 in bit 6 of the next."""
    data = struct.pack("!HBBI", 8 + len(op) if data_len is None else data_len,
                       (opcode & 0x0F) | (response << 4), (0x80 if rr else 0) | (0x40 if f1 else 0), msg_id) + op
    total = 4 + len(data) + 2
    return struct.pack("!HBB", total if pkt_len is None else pkt_len, 0, 0) + data + struct.pack("!H", 2)


def specifier(method, uri, version="1.0", hdrs=""):
    return countstr(method) + countstr(uri) + countstr(version) + countstr(hdrs)


def htcp_decode(b):
    """The fields of one packet, its COUNTSTRs as texts."""
    length, major, minor, dlen, b2, b3, msg_id = struct.unpack("!HBBHBBI", b[:12])
    texts = []
    off, end = 12, 4 + dlen
    while off + 2 <= end:
        n = struct.unpack("!H", b[off:off + 2])[0]
        texts.append(b[off + 2:off + 2 + n].decode(errors="replace"))
        off += 2 + n
    auth = struct.unpack("!H", b[end:end + 2])[0] if end + 2 <= len(b) else None
    return {"length": length, "major": major, "minor": minor, "data_length": dlen, "opcode": b2 & 0x0F,
            "response": b2 >> 4, "rr": b3 >> 7, "f1": (b3 >> 6) & 1, "msg_id": msg_id, "texts": texts,
            "auth": auth, "size": len(b)}


class Pair:
    """A sibling with its own HTCP port; a child that asks it over HTCP and,
    when asked for, another that asks it over ICP."""

    def __init__(self, factory, with_icp_child=False):
        self.sibling_htcp = free_port(socket.SOCK_DGRAM)
        self.sibling = factory(LOCAL_ACCESS + DEBUG + "htcp_port %d\n" % self.sibling_htcp, name="sibling")
        self.sibling.start()
        self.child_htcp = free_port(socket.SOCK_DGRAM)
        # no-digest: the choice is the query's, not a digest's.
        self.child = factory(LOCAL_ACCESS + DEBUG + """
htcp_port %d
cache_peer 127.0.0.1 sibling %d %d htcp no-digest
icp_query_timeout 1000
""" % (self.child_htcp, self.sibling.http_port, self.sibling_htcp), name="child")
        self.child.start()
        self.icp_child = None
        if with_icp_child:
            self.icp_child = factory(LOCAL_ACCESS + DEBUG + """
cache_peer 127.0.0.1 sibling %d %d no-digest
icp_query_timeout 1000
""" % (self.sibling.http_port, self.sibling.icp_port), name="icpchild")
            self.icp_child.start()


def test_htcp_child_makes_the_choices_an_icp_child_makes(brelk_factory, origin):
    p = Pair(brelk_factory, with_icp_child=True)
    held = origin.put("held.txt", b"held by the sibling\n", age=10 * DAY)
    assert fetch(p.sibling, held)[0] == 200
    wait_entry(p.sibling, held, lambda e: e[0] == "TCP_MISS")
    for child, tag in ((p.child, "HTCP"), (p.icp_child, "ICP")):
        missed = origin.put("missed-%s.txt" % tag, b"nobody has it\n", age=10 * DAY)
        assert fetch(child, held) == (200, b"held by the sibling\n"), tag
        assert wait_entry(child, held)[4:] == ("SIBLING_HIT", "127.0.0.1"), tag
        assert fetch(child, missed) == (200, b"nobody has it\n"), tag
        # The answer came before the time-out: no TIMEOUT_ prefix.
        assert wait_entry(child, missed)[4:] == ("DIRECT", "127.0.0.1"), tag
    # The HTCP child sent no ICP query: the sibling logged ICP queries of
    # the ICP child only.
    icp_queries = [e for e in entries_for(p.sibling, held) if e[2] == "ICP_QUERY"]
    assert len(icp_queries) == 1, icp_queries
    page = fetch(p.child, "cache_object://localhost/server_list")[1].decode()
    assert " no-digest htcp\n" in page and "\tHits\t       1 " in page and "\tMisses\t       1 " in page, page


def test_with_htcp_off_an_htcp_neighbour_is_neither_asked_nor_waited_for(brelk_factory, origin):
    sibling_htcp = free_port(socket.SOCK_DGRAM)
    sibling = brelk_factory(LOCAL_ACCESS + "htcp_port %d\n" % sibling_htcp, name="sibling")
    sibling.start()
    child = brelk_factory(LOCAL_ACCESS + """
htcp_port 0
cache_peer 127.0.0.1 sibling %d %d htcp no-digest
icp_query_timeout 1000
""" % (sibling.http_port, sibling_htcp), name="child")
    child.start()
    url = origin.put("htcp-off.txt", b"fetched directly\n", age=10 * DAY)
    assert fetch(child, url) == (200, b"fetched directly\n")
    # A query round would have ended by its time-out: TIMEOUT_DIRECT.
    assert wait_entry(child, url)[4:] == ("DIRECT", "127.0.0.1")
    assert entries_for(sibling, url) == [], "the sibling was not asked"


@pytest.mark.skipif(TSHARK is None, reason="tshark is not installed")
def test_queries_and_answers_on_the_wire(brelk_factory, origin, workdir):
    p = Pair(brelk_factory)
    held = origin.put("wire-held.txt", b"on the wire\n", age=10 * DAY)
    missed = origin.put("wire-missed.txt", b"not held\n", age=10 * DAY)
    assert fetch(p.sibling, held)[0] == 200
    wait_entry(p.sibling, held, lambda e: e[0] == "TCP_MISS")
    with tshark_capture(workdir, (p.sibling_htcp, p.child_htcp), "htcp.pcap") as cap:
        for url in (held, missed):
            assert fetch(p.child, url)[0] == 200
            wait_entry(p.child, url)
    # tshark takes the datagrams apart down to UDP; it has no HTCP
    # dissector, so the payloads are read here by the packet layout.
    out = subprocess.run([TSHARK, "-r", cap, "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport",
                          "-e", "udp.length", "-e", "data.data"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    packets = []
    for line in out.stdout.splitlines():
        src, dst, udp_len, payload = line.split("\t")
        data = bytes.fromhex(payload.replace(":", ""))
        assert int(udp_len) == 8 + len(data)
        packets.append((int(src), int(dst), htcp_decode(data)))
    queries = [m for s, d, m in packets if (s, d) == (p.child_htcp, p.sibling_htcp)]
    answers = [m for s, d, m in packets if (s, d) == (p.sibling_htcp, p.child_htcp)]
    assert len(queries) == 2 and len(answers) == 2, packets
    for m in queries + answers:
        assert (m["length"], m["major"], m["minor"], m["auth"]) == (m["size"], 0, 0, 2), m
        assert m["data_length"] == m["size"] - 6, m
        assert m["opcode"] == HTCP_TST, m
    for q, url in zip(queries, (held, missed)):
        assert (q["rr"], q["f1"], q["response"]) == (0, 1, 0), q
        method, uri, version, hdrs = q["texts"]
        assert (method, uri, version) == ("GET", url, "1.0"), q
        assert "Host: 127.0.0.1:%d\r\n" % origin.port in hdrs, hdrs
    assert queries[1]["msg_id"] == queries[0]["msg_id"] + 1
    by_id = {a["msg_id"]: a for a in answers}
    hit, miss = by_id[queries[0]["msg_id"]], by_id[queries[1]["msg_id"]]
    assert (hit["rr"], hit["f1"], hit["response"]) == (1, 0, 0), hit
    assert hit["texts"][0].startswith("Age: ") and "Last-Modified: " in hit["texts"][1], hit
    assert (miss["rr"], miss["f1"], miss["response"]) == (1, 0, 1), miss
    assert miss["texts"] == ["", "", ""] and miss["size"] == 20, miss


def test_malformed_datagrams_are_dropped_and_the_server_goes_on(brelk_factory):
    port = free_port(socket.SOCK_DGRAM)
    b = brelk_factory(LOCAL_ACCESS + DEBUG + "htcp_port %d\n" % port, name="sibling")
    b.start()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    good = specifier("GET", "http://127.0.0.1:9/x")
    ok = htcp_packet(HTCP_TST, 77, good)
    cases = [
        (b"\x00\x03\x00", "htcpHandle: msg size less than htcpHeader size"),
        (htcp_packet(HTCP_TST, 77, good, pkt_len=len(ok) - 1), "htcpHandle: sz != htcpHdr.length"),
        (htcp_packet(HTCP_TST, 77, good, pkt_len=len(ok) + 1), "htcpHandle: sz != htcpHdr.length"),
        (htcp_packet(9, 77, good), "htcpHandleData: opcode 9 out of range"),
        (htcp_packet(HTCP_TST, 77, good, data_len=5), "htcpHandleData: hdr.length 5 less than htcpDataHeader size"),
        (htcp_packet(HTCP_TST, 77, countstr("GET") + struct.pack("!H", 500) + b"http://"),
         "htcpUnpackSpecifier: failed to unpack URI"),
    ]
    try:
        for datagram, logged in cases:
            seen = b.log_text().count(logged)
            s.sendto(datagram, ("127.0.0.1", port))
            b.wait_for_log(logged, count=seen + 1)
            s.settimeout(0.2)
            with pytest.raises(socket.timeout):
                s.recvfrom(65536)
            # A good query is still answered: a miss, 20 bytes.
            s.settimeout(5)
            s.sendto(ok, ("127.0.0.1", port))
            answer, _ = s.recvfrom(65536)
            m = htcp_decode(answer)
            assert (m["msg_id"], m["rr"], m["response"], m["size"]) == (77, 1, 1, 20), (logged, m)
        # A reconfiguration closes the socket and opens it again.
        b.signal(signal.SIGHUP)
        b.wait_for_log(READY, count=2)
        s.settimeout(5)
        s.sendto(ok, ("127.0.0.1", port))
        assert htcp_decode(s.recvfrom(65536)[0])["msg_id"] == 77
    finally:
        s.close()
    assert b.proc.poll() is None, "the server ended"
