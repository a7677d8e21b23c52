"""End-to-end tests of the AS-number database: brelk asks the test's whois
server (port 43 of a private loopback address derived from the pid) for
the networks of the AS numbers its src_as ACLs name, and lets clients in
by the address they connect from."""

import os
import socket

import pytest

from conftest import TcpServer, read_request, wait_until


def private_address(offset):
    """A loopback address of this test process: 127.N.M.K, N and M from the
    pid (runs whose pids differ by less than 12,800 never meet), K from the
    offset."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (200 + pid % 50, pid // 50 % 256, 10 + offset)


class WhoisServer(TcpServer):
    """Answers each query line with answers[line] (an unknown line gets
    nothing) on port 43 of address."""

    def __init__(self, address, answers):
        self.answers = answers
        self.queries = []
        super().__init__(self._answer, address, 43)

    def _answer(self, conn):
        data = read_request(conn, lambda d: b"\n" in d)
        self.queries.append(data)
        conn.sendall(self.answers.get(data.rstrip(b"\r\n"), b""))


def request_from(source, port, url):
    """GET url through the proxy on a connection from address source."""
    with socket.socket() as s:
        s.settimeout(30)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


@pytest.fixture
def whois():
    if os.geteuid() != 0:
        pytest.skip("binding port 43 needs root")
    address = private_address(40)
    inside = private_address(-1)   # x.x.x.9, in the /30 x.x.x.8 .. x.x.x.11
    # the routes come among other lines, as a routing registry answers
    answers = {
        b"!gAS64500": ("A40\n%s/30 10.20.0.0/16\n198.51.100.0/24\nC\n" % inside).encode(),
        b"!gAS64501": b"A14\n192.0.2.0/24\nC\n",
    }
    server = WhoisServer(address, answers)
    server.address = address
    server.inside = inside
    yield server
    server.stop()


def test_src_as_lets_in_the_clients_of_the_announced_networks(brelk_factory, whois):
    proxy = brelk_factory("""
as_whois_server %s
acl localhost src 127.0.0.1/255.255.255.255
acl mynet src_as 64500
acl others src_as 64501
http_access allow localhost
http_access allow mynet
http_access deny all
""" % whois.address)
    proxy.start()
    assert wait_until(lambda: len(whois.queries) == 2, 10), whois.queries
    assert sorted(whois.queries) == [b"!gAS64500\r\n", b"!gAS64501\r\n"]

    def asndb():
        return request_from("127.0.0.1", proxy.http_port,
                            "cache_object://localhost/asndb").decode(errors="replace")
    assert wait_until(lambda: "198.51.100.0/24" in asndb(), 10), asndb()
    page = asndb()
    assert "Address    \tAS Numbers\n" in page, page
    net = whois.inside.rsplit(".", 1)[0] + ".8"   # the /30 around the inside address
    assert "%15s/30\t 64500\n" % net in page, page
    assert "     10.20.0.0/16\t 64500\n" in page, page
    assert "     192.0.2.0/24\t 64501\n" in page, page

    url = "cache_object://localhost/menu"
    inside = request_from(whois.inside, proxy.http_port, url)
    assert inside.startswith(b"HTTP/1.0 200"), inside[:200]
    # the next address of the /30 is inside too; the one after it is not
    neighbour = whois.inside.rsplit(".", 1)[0] + ".%d" % (int(whois.inside.rsplit(".", 1)[1]) + 1)
    assert request_from(neighbour, proxy.http_port, url).startswith(b"HTTP/1.0 200")
    outside = private_address(3)
    denied = request_from(outside, proxy.http_port, url)
    assert denied.startswith(b"HTTP/1.0 403"), denied[:200]

    # a reconfiguration empties the database and asks again
    proxy.signal(__import__("signal").SIGHUP)
    assert wait_until(lambda: len(whois.queries) == 4, 10), whois.queries
    assert wait_until(lambda: "198.51.100.0/24" in asndb(), 10), asndb()
    assert asndb().count("198.51.100.0/24") == 1
    assert request_from(whois.inside, proxy.http_port, url).startswith(b"HTTP/1.0 200")
