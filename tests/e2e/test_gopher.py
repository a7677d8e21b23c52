"""End-to-end tests of the gopher gateway: Debian's gophernicus serving a
small tree on loopback (started once per connection by a listener here, as
inetd would), and a scripted gopher server for search items, early closes
and hostile menus."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import TcpServer, cache_page, exchange, http_request, read_request, wait_until

GOPHERNICUS = shutil.which("gophernicus") or "/usr/sbin/gophernicus"

# Gopher objects carry no dates: without a rule of their own they are stale
# once a second old, and a slow first fetch would make the second a miss.
PROXY_ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
refresh_pattern ^gopher: 1440 0% 1440
"""


class Gophernicus(TcpServer):
    """gophernicus over a directory, one process per connection."""

    def __init__(self, root):
        self.root = root
        super().__init__(self._spawn)

    def _spawn(self, conn):
        argv = [GOPHERNICUS, "-nr", "-nm", "-ns", "-nx", "-nv", "-nf", "-nd",
                "-h", "127.0.0.1", "-p", str(self.port), "-r", self.root]
        subprocess.run(argv, stdin=conn.fileno(), stdout=conn.fileno(),
                       stderr=subprocess.DEVNULL, timeout=30)


class Scripted(TcpServer):
    """A gopher server that reads one request line and answers with
    answer(line): bytes to send before closing, or None to close at once."""

    def __init__(self, answer):
        self.answer = answer
        self.lines = []
        super().__init__(self._reply)

    def _reply(self, conn):
        data = read_request(conn, lambda d: b"\n" in d)
        self.lines.append(data)
        reply = self.answer(data) if data else None
        if reply:
            conn.sendall(reply)


def gopher_direct(port, selector):
    """What the gopher server itself answers for selector."""
    return exchange(port, selector.encode() + b"\r\n")


def fetch(proxy, url):
    """GET url through the proxy; (status, header text, body)."""
    status, head, body = http_request(proxy.http_port, "GET", url)
    assert status is not None, (head + body)[:300]
    return status, head.decode("latin-1"), body


def access_tags(proxy, url):
    """The log tags of the access-log lines for url, in order."""
    def lines():
        return [l.split()[3] for l in proxy.log_text(proxy.access_log).splitlines()
                if " %s " % url in l]
    return lines()


@pytest.fixture
def tree(workdir):
    root = os.path.join(workdir, "gopher")
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("Hello from gopher.\nSecond line.\n")
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(bytes(range(256)) * 40 + b"\x00\r\n\x01end")
    with open(os.path.join(root, "sub", "inner.txt"), "w") as f:
        f.write("inside\n")
    server = Gophernicus(root)
    yield server
    server.stop()


@pytest.fixture
def proxy(brelk_factory):
    b = brelk_factory(PROXY_ACCESS)
    b.start()
    return b


def test_root_menu_is_an_html_page_with_icons_and_working_links(proxy, tree):
    base = "gopher://127.0.0.1:%d" % tree.port
    status, head, body = fetch(proxy, base + "/")
    assert status == 200, head
    assert "Content-Type: text/html" in head
    page = body.decode()
    assert page.startswith("<HTML><HEAD><TITLE>Gopher Menu</TITLE></HEAD>\n"
                           "<BODY><H1>Gopher Menu</H1>\n<PRE>\n"), page
    links = dict(re.findall(r'<A HREF="([^"]+)">(\S+)[^<]*</A>', page))
    assert links.get(base + "/1/sub/") == "sub", page
    assert links.get(base + "/0/hello.txt") == "hello.txt", page
    assert links.get(base + "/9/blob.bin") == "blob.bin", page
    icons = re.findall(r'<IMG BORDER=0 SRC="([^"]+)"> <A HREF="%s/([019])' % re.escape(base), page)
    by_type = {t: src for src, t in icons}
    assert by_type["1"].endswith("/brelk-internal-static/icons/menu.png"), icons
    assert by_type["0"].endswith("/brelk-internal-static/icons/text.png"), icons
    assert by_type["9"].endswith("/brelk-internal-static/icons/binary.png"), icons
    proxy.wait_for_log("Loaded Icons.")
    status, head, icon = fetch(proxy, by_type["1"])
    assert status == 200 and "image/png" in head and icon.startswith(b"\x89PNG"), head
    # the menu link of the subdirectory is a menu again
    status, head, sub = fetch(proxy, base + "/1/sub/")
    assert status == 200 and base + "/0/sub/inner.txt" in sub.decode(), sub


def test_text_and_binary_files_come_back_exact_and_are_cached(proxy, tree):
    base = "gopher://127.0.0.1:%d" % tree.port
    for url, selector, ctype in ((base + "/0/hello.txt", "/hello.txt", "text/plain"),
                                 (base + "/9/blob.bin", "/blob.bin", "application/octet-stream")):
        direct = gopher_direct(tree.port, selector)
        assert direct, selector
        status, head, body = fetch(proxy, url)
        assert status == 200, head
        assert "Content-Type: %s" % ctype in head, head
        assert body == direct, (url, body[:80], direct[:80])
        before = tree.connections
        status, head, again = fetch(proxy, url)
        assert status == 200 and again == direct
        assert tree.connections == before, "the second request went to the server"
        assert wait_until(lambda: len(access_tags(proxy, url)) == 2, 5), proxy.log_text(proxy.access_log)
        tags = access_tags(proxy, url)
        assert tags[0].startswith("TCP_MISS/200"), tags
        assert tags[1].split("/")[0] in ("TCP_HIT", "TCP_MEM_HIT"), tags
    with open(os.path.join(tree.root, "blob.bin"), "rb") as f:
        assert fetch(proxy, base + "/9/blob.bin")[2] == f.read()
    # the two misses were read from gopher connections, none from HTTP ones
    io = cache_page(proxy, "io")
    assert int(re.search(r"Gopher I/O\nnumber of reads: (\d+)\n", io).group(1)) >= 2, io
    assert "HTTP I/O\nnumber of reads: 0\n" in io, io


def test_search_items(proxy):
    results = b"0First hit\t/docs/a.txt\thost.example\t70\r\n" \
              b"1A menu\t/m\thost.example\t0\r\n.\r\n"
    server = Scripted(lambda line: results)
    try:
        base = "gopher://127.0.0.1:%d" % server.port
        # without a query: the search page, and the server is asked nothing
        # (forwarding has connected before the module sees the item type)
        status, head, body = fetch(proxy, base + "/7/find")
        assert status == 200 and "text/html" in head
        page = body.decode()
        assert "<TITLE>Gopher Index %s/7/find</TITLE>" % base in page, page
        assert "<ISINDEX>" in page
        assert wait_until(lambda: server.lines == [b""], 5), server.lines
        status, head, body = fetch(proxy, base + "/2/phone")
        assert status == 200 and "CSO Search of" in body.decode()
        assert wait_until(lambda: server.lines == [b"", b""], 5), server.lines
        # with a query: the selector with a tab in place of the "?"
        status, head, body = fetch(proxy, base + "/7/find?needle")
        assert status == 200, head
        assert server.lines[2:] == [b"/find\tneedle\r\n"]
        page = body.decode()
        assert '<A HREF="gopher://host.example:70/0/docs/a.txt">First hit</A>' in page, page
        assert '<A HREF="gopher://host.example/1/m">A menu</A>' in page, page
        # a CSO query sends the query and quit lines
        fetch(proxy, base + "/2?smith")
        assert server.lines[-1] == b"query smith\r\nquit\r\n"
    finally:
        server.stop()


def test_early_closes_empty_menus_and_hostile_text(proxy):
    answers = {
        b"/gone": None,
        b"/partial": b"0Kept\t/k\th\t70\r\n0Also kept\t/k2\th\t70\r\n0Cut sh",
        b"/dot": b".\r\n",
        b"/evil": b"0<script>alert(1)</script>\t/a\"b<\th&x\t70\r\n" +
                  b"1" + b"L" * 9000 + b"\t/long\th\t70\r\n" +
                  b"1" + b"M" * 3000 + b"\t/m\th\t70\r\n.\r\n",
    }
    server = Scripted(lambda line: answers[line.rstrip(b"\r\n")])
    try:
        base = "gopher://127.0.0.1:%d" % server.port
        # a server that closes without a byte: the zero-size page
        status, head, body = fetch(proxy, base + "/0/gone")
        assert status == 503 and "X-Brelk-Error: ERR_ZERO_SIZE_OBJECT" in head, head
        # closed in the middle of a menu: the complete lines are shown
        status, head, body = fetch(proxy, base + "/1/partial")
        page = body.decode()
        assert status == 200 and ">Kept</A>" in page and ">Also kept</A>" in page, page
        assert "Cut sh" not in page
        status, head, body = fetch(proxy, base + "/1/dot")
        assert status == 200 and "<H1>Server Return Nothing.</H1>" in body.decode()
        # names and hosts from the server are escaped; a line longer than
        # the line buffer is cut (here before its fields, so it is dropped)
        status, head, body = fetch(proxy, base + "/1/evil")
        page = body.decode()
        assert status == 200
        assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page, page
        assert 'HREF="gopher://h&amp;x:70/0/a%22b%3c"' in page, page
        assert "L" * 100 not in page
        assert ">" + "M" * 3000 + "</A>" in page
    finally:
        server.stop()


def test_selectors_with_line_ends_are_refused_before_anything_is_sent(proxy):
    server = Scripted(lambda line: b"should never be asked\r\n")
    try:
        base = "gopher://127.0.0.1:%d" % server.port
        for path in ("/0a%0d%0aSECOND", "/0a%0aB", "/0a%00b", "/1%0D"):
            status, head, body = fetch(proxy, base + path)
            assert status == 400 and "X-Brelk-Error: ERR_INVALID_URL" in head, (path, head)
        assert wait_until(lambda: True, 0.2)
        assert all(line == b"" for line in server.lines), server.lines
    finally:
        server.stop()
