"""URN resolution end to end, in a private network namespace: the resolver
named by the URN's first word is a small N2L server on port 80 of a
loopback address that our own dnsmasq names; brelk fetches its list, pings
the candidates' networks and answers with a 302 to the nearest one and a
page listing them all; failing, garbled and silent resolvers end in the
ERR_URN_RESOLVE page; the access lists apply to the resolver URL."""

import http.server
import re
import threading
import time

import pytest

from conftest import NginxOrigin, wait_until
from netns import private_netns
from test_answers import ALLOW_ALL, exchange, split_reply
from test_names import run_dnsmasq

RESOLVER_ADDR = "127.0.2.80"
RESOLVER = "n2l.brelk.test"


class Resolver:
    """An N2L resolver answering /uri-res/N2L?urn:n2l.brelk.test:NAME from
    the table answers (NAME -> (status, body)); NAME "hang" never answers.
    Records each request's path and Accept field."""

    def __init__(self, answers):
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, self.headers.get("Accept")))
                name = self.path.rsplit(":", 1)[-1]
                if name == "hang":
                    time.sleep(30)
                    return
                status, body = answers.get(name, (404, b"unknown\n"))
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((RESOLVER_ADDR, 80), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def world(workdir):
    """The namespace, a name server, two origins and the resolver."""
    with private_netns():
        with run_dnsmasq("%s,%s" % (RESOLVER, RESOLVER_ADDR)) as dns:
            origins = [NginxOrigin(workdir, name="o1"), NginxOrigin(workdir, name="o2", addr="127.0.1.1")]
            urls = [o.put("doc.txt", b"document\n") for o in origins]
            resolver = Resolver({
                "one": (200, (urls[0] + "\n").encode()),
                "two": (200, ("%s\r\n%s\n" % (urls[0], urls[1])).encode()),
                "fail": (500, b"resolver broken\n"),
                "garbage": (200, b"%%%% no locations here\n\x01\x02\x03\n"),
            })
            try:
                yield dns, urls, resolver
            finally:
                resolver.stop()
                for o in origins:
                    o.stop()


def resolve(b, urn):
    raw = exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % urn).encode(), timeout=30)
    return split_reply(raw)


def rows(body):
    return re.findall(r'<TR><TD><A HREF="([^"]*)">[^<]*</A></TD><TD align=right>([^<]*)', body.decode())


def test_urns_resolve_to_the_nearest_location(world, brelk_factory):
    dns, urls, resolver = world
    b = brelk_factory(ALLOW_ALL + "\ndns_nameservers %s\nread_timeout 1 seconds" % dns)
    b.start()

    # nothing measured yet: the page alone, without a target
    status, headers, body = resolve(b, "urn:%s:two" % RESOLVER)
    assert status == 302 and "location" not in headers, headers
    assert rows(body) == [(urls[0], "Unknown"), (urls[1], "Unknown")]
    assert "<TITLE>Select URL for urn:%s:two</TITLE>" % RESOLVER in body.decode()
    assert resolver.requests[0] == ("/uri-res/N2L?urn:%s:two" % RESOLVER, "text/plain")

    # a single location is the target whatever is known of it
    status, headers, body = resolve(b, "urn:%s:one" % RESOLVER)
    assert status == 302, body
    assert headers.get("location") == urls[0]
    assert len(rows(body)) == 1

    # the resolution pinged both networks; once measured (1 ms each, the
    # later of equals wins) the target is chosen from the figures
    def measured():
        status, headers, body = resolve(b, "urn:%s:two" % RESOLVER)
        return all(t != "Unknown" for _, t in rows(body)) and (headers, body)
    got = wait_until(measured, 10, interval=0.2)
    assert got, "no target chosen after the pings:\n%s" % b.log_text()
    headers, body = got
    assert headers["location"] == urls[1]
    assert sorted(rows(body)) == sorted([(urls[0], "   1 "), (urls[1], "   1 ")])

    status, headers, body = resolve(b, "urn:menu.%s:two" % RESOLVER)
    assert status == 302 and "location" not in headers
    assert len(rows(body)) == 2

    # a silent resolver: each connection times out after read_timeout and
    # forwarding tries again (11 connections at most), then the client gets
    # the page instead of waiting for ever
    for name in ("fail", "garbage", "hang"):
        start = time.monotonic()
        status, headers, body = resolve(b, "urn:%s:%s" % (RESOLVER, name))
        assert status == 404, (name, body)
        assert headers.get("x-brelk-error", "").startswith("ERR_URN_RESOLVE"), (name, headers)
        assert time.monotonic() - start < 25, name


def test_access_lists_apply_to_the_resolver_url(world, brelk_factory):
    dns, urls, resolver = world
    b = brelk_factory("acl n2l dstdomain %s\nhttp_access deny n2l\nhttp_access allow all\n"
                      "dns_nameservers %s" % (RESOLVER, dns))
    b.start()
    status, headers, body = resolve(b, "urn:%s:one" % RESOLVER)
    assert status == 403, body
    assert headers.get("x-brelk-error", "").startswith("ERR_ACCESS_DENIED"), headers
    assert resolver.requests == []
