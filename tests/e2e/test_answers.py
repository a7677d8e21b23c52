"""What brelk answers on its own, over real sockets: the icons under
/brelk-internal-static/icons/ in each URL form, an unknown internal path,
error pages that escape what the client sent, the access-log lines of these
requests, the common log format and the user-agent log."""

import os
import re

from conftest import SHARE_DIR, access_log_lines, exchange, split_reply, wait_until

ALLOW_ALL = "acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all"
LOG_LINE = re.compile(r"^ *(\d+)\.(\d{3}) +(\d+) (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) (.+)$")


def icon_bytes(name):
    with open(os.path.join(SHARE_DIR, "icons", name), "rb") as f:
        return f.read()


def started(brelk_factory, extra=""):
    b = brelk_factory(ALLOW_ALL + "\n" + extra)
    b.start()
    b.wait_for_log("Loaded Icons.", timeout=30)
    return b


def test_icons_are_served_in_every_internal_url_form(brelk_factory):
    b = started(brelk_factory)
    port = b.http_port
    forms = [
        # the path alone, as a browser asks an accelerator or a listing links
        "GET /brelk-internal-static/icons/dir.png HTTP/1.0\r\n\r\n",
        # the proxy's own absolute URL: its host name and first port
        "GET http://localhost:%d/brelk-internal-static/icons/dir.png HTTP/1.0\r\n\r\n" % port,
        # the same in other letters
        "GET http://LocalHost:%d/brelk-internal-static/icons/dir.png HTTP/1.0\r\n\r\n" % port,
        # any other host under the static prefix is this proxy's too
        "GET http://elsewhere.example:81/brelk-internal-static/icons/dir.png HTTP/1.0\r\n\r\n",
    ]
    for req in forms:
        status, headers, body = split_reply(exchange(port, req.encode()))
        assert status == 200, (req, headers)
        assert headers.get("content-type") == "image/png", (req, headers)
        assert "max-age=86400" in headers.get("cache-control", ""), (req, headers)
        assert headers.get("content-length") == str(len(icon_bytes("dir.png"))), (req, headers)
        assert body == icon_bytes("dir.png"), req
    lines = access_log_lines(b, len(forms))
    url = "http://localhost:%d/brelk-internal-static/icons/dir.png" % port
    for line in lines:
        m = LOG_LINE.match(line)
        assert m, "not an access-log line: %r" % line
        client, tag, code, method, logged_url, ident, hier, host, ctype = m.group(4, 5, 6, 8, 9, 10, 11, 12, 13)
        assert (client, code, method, logged_url, ident, hier, host, ctype) == (
            "127.0.0.1", "200", "GET", url, "-", "NONE", "-", "image/png"), line
        assert tag in ("TCP_HIT", "TCP_MEM_HIT"), line


def test_every_listing_icon_of_the_table_is_served(brelk_factory):
    b = started(brelk_factory)
    names = sorted(n for n in os.listdir(os.path.join(SHARE_DIR, "icons")) if n.endswith(".png"))
    assert len(names) >= 14
    for n in names:
        req = "GET /brelk-internal-static/icons/%s HTTP/1.0\r\n\r\n" % n
        status, headers, body = split_reply(exchange(b.http_port, req.encode()))
        assert (status, headers.get("content-type"), body) == (200, "image/png", icon_bytes(n)), n


def test_unknown_internal_path_gets_a_404_page(brelk_factory):
    b = started(brelk_factory)
    for path in ("/brelk-internal-static/icons/none.png", "/brelk-internal-dynamic/netdb?x"):
        raw = exchange(b.http_port, ("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        status, headers, body = split_reply(raw)
        assert status == 404, raw
        assert headers.get("x-brelk-error") == "ERR_INVALID_REQ 0", headers
        assert headers.get("content-type") == "text/html; charset=utf-8", headers


def test_error_pages_escape_what_the_client_sent(brelk_factory):
    b = started(brelk_factory)
    raw = exchange(b.http_port, b"GET http://bad<b>host\"/ HTTP/1.0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 400, raw
    assert headers.get("x-brelk-error") == "ERR_INVALID_URL 0", headers
    assert headers.get("content-type") == "text/html; charset=utf-8", headers
    assert b"<b>host" not in body, body
    assert b"bad&lt;b&gt;host&quot;/" in body, body
    # the raw request of an unparsable one, with its credentials masked
    raw = exchange(b.http_port, b"FOO /<i> HTTP/1.0\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 400, raw
    assert b"FOO /&lt;i&gt; HTTP/1.0" in body, body
    assert b"c2VjcmV0" not in body and b"XXXXXXXXXX" in body, body
    assert body.rstrip().endswith(b"</BODY></HTML>"), body


def test_common_log_format_and_user_agent_log(brelk_factory):
    b = brelk_factory()
    ua = b.path("useragent.log")
    b.write_config(ALLOW_ALL + "\nemulate_httpd_log on\nuseragent_log %s" % ua)
    b.start()
    b.wait_for_log("Loaded Icons.", timeout=30)
    req = b"GET /brelk-internal-static/icons/text.png HTTP/1.0\r\nUser-Agent: Tester/1.0 \"x\"\r\n\r\n"
    status, _, _ = split_reply(exchange(b.http_port, req))
    assert status == 200
    (line,) = access_log_lines(b, 1)
    m = re.match(r'^127\.0\.0\.1 - - \[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] '
                 r'"GET http://localhost:%d/brelk-internal-static/icons/text\.png HTTP/1\.0" '
                 r'200 (\d+) TCP_(MEM_)?HIT:NONE$' % b.http_port, line)
    assert m, line
    wait_until(lambda: os.path.exists(ua) and b.log_text(ua).strip(), 10)
    assert re.match(r'^127\.0\.0\.1 \[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] '
                    r'"Tester/1\.0 %22x%22"\n$', b.log_text(ua)), b.log_text(ua)


def test_client_list_counts_each_finished_request(brelk_factory):
    b = started(brelk_factory)
    for _ in range(2):
        status, _, _ = split_reply(exchange(b.http_port, b"GET /brelk-internal-static/icons/menu.png HTTP/1.0\r\n\r\n"))
        assert status == 200
    access_log_lines(b, 2)
    raw = exchange(b.http_port, b"GET cache_object://localhost/client_list HTTP/1.0\r\n\r\n")
    status, headers, body = split_reply(raw)
    assert status == 200, raw
    page = body.decode()
    assert page.startswith("Cache Clients:\nAddress: 127.0.0.1\nName: 127.0.0.1\n    ICP Requests 0\n"
                           "    HTTP Requests 2\n"), page
    hits = re.findall(r"\n        TCP_(?:MEM_)?HIT +(\d+) +\d+%\n", page)
    assert sum(int(n) for n in hits) == 2, page
    assert page.endswith("TOTALS\nICP : 0 Queries, 0 Hits (  0%)\nHTTP: 2 Requests, 2 Hits (100%)\n"), page
