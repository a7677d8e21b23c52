"""End-to-end tests of the FTP gateway: ftp:// URLs fetched through the
proxy from Debian's vsftpd on loopback (started here with its own
configuration: an anonymous tree, and a local user with a password when the
test runs as root), and from a small scripted FTP server in this file for
the replies vsftpd never gives."""

import base64
import html.parser
import os
import pwd
import re
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import Vsftpd, access_log_lines, http_request, sha256_file

PROXY_ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
"""

LARGE = 50 * 1024 * 1024


def curl(proxy, url, *extra, out=None, timeout=60):
    """curl through the proxy; returns (status, headers bytes, body bytes)."""
    body_path = out or os.path.join(proxy.dir, "curl.body")
    argv = ["curl", "-s", "-S", "--max-time", str(timeout), "-x",
            "127.0.0.1:%d" % proxy.http_port, "-D", "-", "-o", body_path, *extra, url]
    r = subprocess.run(argv, capture_output=True, timeout=timeout + 30)
    # an upload's "100 Continue" comes first: the final status is the last
    m = ([None] + list(re.finditer(rb"(?:^|\r\n\r\n)HTTP/\d\.\d (\d{3})", r.stdout)))[-1]
    body = b""
    if out is None and os.path.exists(body_path):
        with open(body_path, "rb") as f:
            body = f.read()
        os.unlink(body_path)
    return (int(m.group(1)) if m else None), r.stdout, body


def request(proxy, method, url, headers=(), body=None):
    """One request through the proxy with exactly the given header lines;
    returns (status, headers bytes, body bytes)."""
    status, head, rest = http_request(proxy.http_port, method, url, headers, body)
    return status, head + b"\r\n", rest


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode()


def header(headers, name):
    m = re.search(rb"(?im)^" + name.encode() + rb":\s*(.*?)\r?$", headers)
    return m.group(1).decode() if m else None


def access_tags(proxy, count, timeout=10):
    """The log tags of the access-log lines (e.g. TCP_MISS), once there are
    count of them."""
    return [l.split()[3].split("/")[0] for l in access_log_lines(proxy, count, timeout)]


@pytest.fixture
def proxy(brelk_factory):
    b = brelk_factory(PROXY_ACCESS + "maximum_object_size 100 MB\n")
    b.start()
    return b


def test_small_file_is_byte_exact_then_a_hit(vsftpd, proxy):
    data = os.urandom(10000)
    vsftpd.put("pub/file.bin", data)
    status, headers, body = curl(proxy, vsftpd.url("pub/file.bin"))
    assert status == 200, headers
    assert body == data
    assert header(headers, "Content-Length") == "10000"
    assert header(headers, "Content-Type") == "application/octet-stream"
    assert header(headers, "Last-Modified"), headers
    status, headers, body = curl(proxy, vsftpd.url("pub/file.bin"))
    assert status == 200 and body == data
    assert access_tags(proxy, 2)[1] in ("TCP_HIT", "TCP_MEM_HIT"), proxy.log_text(proxy.access_log)
    # the walk and the commands of the one fetch the server saw
    cmds = vsftpd.commands()
    assert cmds.count("RETR file.bin") == 1, cmds
    for c in ("USER anonymous", "TYPE I", "CWD pub", "MDTM file.bin", "SIZE file.bin", "PASV"):
        assert c in cmds, cmds


def test_large_file_is_byte_exact(vsftpd, proxy):
    digest = vsftpd.put_large("pub/large.bin", LARGE)
    out = os.path.join(proxy.dir, "large.out")
    status, headers, _ = curl(proxy, vsftpd.url("pub/large.bin"), out=out, timeout=120)
    assert status == 200, headers
    assert header(headers, "Content-Length") == str(LARGE)
    assert os.path.getsize(out) == LARGE
    assert sha256_file(out) == digest


class Links(html.parser.HTMLParser):
    """The HREF and SRC values of a page, and its BASE."""

    def __init__(self):
        super().__init__()
        self.hrefs, self.srcs, self.base = [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and "href" in a:
            self.hrefs.append(a["href"])
        elif tag == "img" and "src" in a:
            self.srcs.append(a["src"])
        elif tag == "base":
            self.base = a.get("href")


def links_of(page):
    p = Links()
    p.feed(page.decode("utf-8", "replace"))
    return p


def test_directory_listing_page_with_icons_and_working_links(vsftpd, proxy):
    data = os.urandom(3000)
    vsftpd.put("pub/file.bin", data)
    vsftpd.put("pub/notes.txt", b"some notes\n")
    vsftpd.put("pub/sub/inner.txt", b"inner\n")
    vsftpd.put("pub/" + "n" * 40 + ".txt", b"long name\n")
    vsftpd.put("pub/a<b>.txt", b"markup\n")
    page_url = vsftpd.url("pub/")
    proxy.wait_for_log("Loaded Icons.", timeout=30)
    status, headers, page = curl(proxy, page_url)
    assert status == 200, headers
    assert header(headers, "Content-Type").startswith("text/html")
    text = page.decode()
    assert "<TITLE>\nFTP Directory: %s\n</TITLE>" % page_url in text
    assert "Parent Directory" in text
    # a directory line, a file line with its size in kilobytes and the view link
    assert re.search(r'<A HREF="sub/"><IMG BORDER=0 SRC="[^"]*dir\.png" ALT="\[DIR\] "></A> '
                     r'<A HREF="sub/">sub</A>', text), text
    assert re.search(r'<A HREF="file.bin">file.bin</A>[ .]* \w{3} [ \d]\d [ \d:]{5}      3k',
                     text), text
    assert 'notes.txt;type=a' in text
    # a name longer than the column is cut with ">"; markup in names is escaped
    assert ">" + "n" * 31 + "&gt;</A>" in text
    assert "a&lt;b&gt;.txt</A>" in text and "<b>" not in text
    assert "[As plain directory]" not in text
    assert "Generated " in text and "</ADDRESS></BODY></HTML>" in text
    # every link on the page works through the proxy, icons included
    links = links_of(page)
    base = links.base or page_url
    assert any(s.endswith("/dir.png") for s in links.srcs)
    fetched = set()
    for ref in links.hrefs + links.srcs:
        url = urllib.parse.urljoin(base, ref)
        if url in fetched or "a%3cb%3e" in url.lower():
            continue
        fetched.add(url)
        st, h, body = curl(proxy, url)
        assert st == 200, (ref, url, h)
    assert urllib.parse.urljoin(base, "file.bin") in fetched


def test_directory_without_trailing_slash_gets_base_and_slash(vsftpd, proxy):
    vsftpd.put("pub/sub/inner.txt", b"inner\n")
    status, headers, page = curl(proxy, vsftpd.url("pub/sub"))
    assert status == 200, headers
    text = page.decode()
    slash_url = vsftpd.url("pub/sub/")
    assert "FTP Directory: %s\n" % slash_url in text
    assert '<BASE HREF="%s">' % slash_url in text
    assert "inner.txt" in text
    cmds = vsftpd.commands()
    # the name was tried as a file first, then entered as a directory
    assert cmds.index("RETR sub") < cmds.index("CWD sub"), cmds


def test_type_suffixes(vsftpd, proxy):
    vsftpd.put("pub/notes.txt", b"line one\nline two\n")
    vsftpd.put("pub/sub/x", b"x")
    # ;type=d lists bare names with a directory link each
    status, headers, page = curl(proxy, vsftpd.url("pub/;type=d"))
    assert status == 200, headers
    text = page.decode()
    assert 'ALT="[UNKNOWN]"' in text
    assert '<A HREF="sub/;type=d">' in text
    assert "[As extended directory]" in text
    assert re.search(r"\d{3}k", text) is None  # no sizes
    assert "NLST" in vsftpd.commands()
    # ;type=i fetches a text file in binary, ;TYPE=A in ASCII
    status, headers, body = curl(proxy, vsftpd.url("pub/notes.txt;type=i"))
    assert status == 200 and body == b"line one\nline two\n"
    assert header(headers, "Content-Type") == "application/octet-stream"
    status, headers, body = curl(proxy, vsftpd.url("pub/notes.txt;TYPE=A"))
    assert status == 200 and body == b"line one\nline two\n"
    assert header(headers, "Content-Type") == "text/plain"
    cmds = vsftpd.commands()
    assert "TYPE I" in cmds and "TYPE A" in cmds
    assert "SIZE notes.txt" in cmds  # binary transfers only
    assert not any(";" in c for c in cmds), cmds


def test_range_restarts_the_transfer(vsftpd, proxy):
    data = os.urandom(10000)
    vsftpd.put("pub/file.bin", data)
    status, headers, body = curl(proxy, vsftpd.url("pub/file.bin"), "-r", "1000-")
    assert status == 206, headers
    assert header(headers, "Content-Range") == "bytes 1000-9999/10000"
    assert header(headers, "Content-Length") == "9000"
    assert body == data[1000:]
    assert "REST 1000" in vsftpd.commands()
    # a restarted transfer is never cached
    status, headers, body = curl(proxy, vsftpd.url("pub/file.bin"))
    assert status == 200 and body == data
    assert access_tags(proxy, 2) == ["TCP_MISS", "TCP_MISS"]


def test_active_mode_when_passive_is_refused(workdir, proxy):
    v = Vsftpd(workdir, name="active", extra="pasv_enable=NO\n")
    try:
        data = os.urandom(20000)
        v.put("pub/file.bin", data)
        v.put("pub/other.txt", b"other\n")
        status, headers, body = curl(proxy, v.url("pub/file.bin"))
        assert status == 200, headers
        assert body == data
        status, headers, page = curl(proxy, v.url("pub/"))
        assert status == 200 and b"other.txt" in page
        cmds = v.commands()
        assert "PASV" in cmds and any(c.startswith("PORT 127,0,0,1,") for c in cmds), cmds
        # passive mode is not asked again within one request
        assert cmds.count("PASV") == 2, cmds
    finally:
        v.stop()


def test_unsafe_paths_are_refused_before_anything_is_sent(vsftpd, proxy):
    for path in ("pub/x%0d%0aDELE%20y", "pub%0a/x", "pub/x%00y"):
        status, headers, body = curl(proxy, vsftpd.url(path))
        assert status == 400, (path, headers)
    status, headers, body = request(proxy, "GET", vsftpd.url("", login="bad%0d%0aUSER%20x:pw"))
    assert status == 400, headers
    status, headers, body = request(proxy, "GET", vsftpd.url("pub/", login="joe"),
                                    [basic("joe", "pw\r\nDELE x")])
    assert status == 400, headers
    assert vsftpd.commands() == []


LOCAL_PASSWORD = "s3cret-Pw"


@pytest.fixture
def local_user(workdir):
    """A system account with a password and a home of its own, made for the
    test and removed after it: vsftpd logs local users in through PAM."""
    if os.geteuid() != 0:
        pytest.skip("creating the local FTP account needs root")
    name = "bftp%d" % os.getpid()
    home = os.path.join(workdir, "home-" + name)
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", name], check=True)
    try:
        os.makedirs(home)
        pw = pwd.getpwnam(name)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (name, LOCAL_PASSWORD), text=True,
                       check=True)
        yield name, home
    finally:
        subprocess.run(["userdel", name], capture_output=True)


@pytest.fixture
def user_vsftpd(workdir, local_user):
    v = Vsftpd(workdir, name="users", user=local_user)
    yield v
    v.stop()


def test_login_without_password_gets_401_with_realm(vsftpd, proxy):
    status, headers, body = request(proxy, "GET", vsftpd.url("pub/", login="joe"))
    assert status == 401, headers
    assert header(headers, "WWW-Authenticate") == 'Basic realm="ftp joe port %d"' % vsftpd.port
    assert b"Access Denied" in body
    # credentials for another user than the URL's get the page again
    status, headers, body = request(proxy, "GET", vsftpd.url("pub/", login="joe"),
                                    [basic("ann", "pw")])
    assert status == 401, headers
    # a quote in the name cannot end the realm early
    status, headers, body = request(proxy, "GET", vsftpd.url("pub/", login='j%22oe'))
    assert status == 401, headers
    assert header(headers, "WWW-Authenticate") == (
        'Basic realm="ftp j\\"oe port %d"' % vsftpd.port)
    assert vsftpd.commands() == []  # nothing reached the server


def test_authorization_logs_in_and_is_not_cached(user_vsftpd, local_user, brelk_factory):
    proxy = brelk_factory(PROXY_ACCESS + "debug_options ALL,9\n")
    proxy.start()
    name, home = local_user
    with open(os.path.join(home, "mine.txt"), "wb") as f:
        f.write(b"private\n")
    url = user_vsftpd.url("mine.txt", login=name)
    status, headers, body = request(proxy, "GET", url)
    assert status == 401
    assert header(headers, "WWW-Authenticate") == 'Basic realm="ftp %s port %d"' % (
        name, user_vsftpd.port)
    for _ in range(2):
        status, headers, body = request(proxy, "GET", url, [basic(name, LOCAL_PASSWORD)])
        assert status == 200, headers
        assert body == b"private\n"
    assert access_tags(proxy, 3)[1:] == ["TCP_MISS", "TCP_MISS"]
    # a wrong password: the server's refusal, with the password never shown
    status, headers, body = request(proxy, "GET", url, [basic(name, "wrong-Pw-77")])
    assert status == 403, headers
    assert b"Login incorrect" in body and b"wrong-Pw-77" not in body
    for text in (proxy.log_text(), proxy.log_text(proxy.access_log)):
        assert LOCAL_PASSWORD not in text and "wrong-Pw-77" not in text


def test_put_stores_a_file_and_creates_its_directory(user_vsftpd, local_user, brelk_factory):
    # no debug line of any section at any level shows the password
    proxy = brelk_factory(PROXY_ACCESS + "debug_options ALL,9\n")
    proxy.start()
    name, home = local_user
    src = os.path.join(proxy.dir, "upload.bin")
    data = os.urandom(300000)
    with open(src, "wb") as f:
        f.write(data)
    url = user_vsftpd.url("newdir/deeper/up.bin", login="%s:%s" % (name, LOCAL_PASSWORD))
    status, headers, body = curl(proxy, url, "-T", src)
    assert status == 201, headers + body
    assert b"<H1>File Stored</H1>" in body and b"ERROR" not in body
    with open(os.path.join(home, "newdir", "deeper", "up.bin"), "rb") as f:
        assert f.read() == data
    cmds = user_vsftpd.commands()
    assert "MKD newdir" in cmds and "MKD deeper" in cmds, cmds
    assert cmds.count("CWD newdir") == 2, cmds
    # storing it again replaces the file
    status, headers, body = curl(proxy, url, "-T", src)
    assert status == 202, headers + body
    assert b"<H1>File Replaced</H1>" in body
    # a directory URL has no file to store into
    status, headers, body = request(proxy, "PUT", user_vsftpd.url(
        "newdir/", login="%s:%s" % (name, LOCAL_PASSWORD)), body=b"x")
    assert status == 500, headers
    for text in (proxy.log_text(), proxy.log_text(proxy.access_log)):
        assert LOCAL_PASSWORD not in text


class ScriptedFtp:
    """A small FTP server answering from a table, for what vsftpd never
    says. `replies` maps a whole command line ("CWD pub") or its verb
    ("LIST") to the reply bytes, or to a function (session, argument) that
    answers itself. Without an entry, the usual answers: logins succeed,
    CWD succeeds, MDTM and SIZE know `files`, PASV and PORT open data
    connections, RETR sends `files` and LIST and NLST send `listings`
    (both keyed by absolute paths). `welcome` is a list of pieces, each
    written on its own after a short pause. Every command line is recorded
    in `commands`."""

    def __init__(self, welcome=(b"220 scripted\r\n",), replies=None, files=None, listings=None):
        self.welcome = welcome
        self.replies = replies or {}
        self.files = files or {}
        self.listings = listings or {}
        self.commands = []
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path, login="x:y"):
        return "ftp://%s@127.0.0.1:%d/%s" % (login, self.port, path)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def stop(self):
        self.sock.close()

    def _serve(self, conn):
        s = Session(self, conn)
        try:
            for piece in self.welcome:
                conn.sendall(piece)
                time.sleep(0.05)
            buf = b""
            while not s.closed:
                data = conn.recv(4096)
                if not data:
                    break
                buf += data
                while b"\r\n" in buf and not s.closed:
                    line, buf = buf.split(b"\r\n", 1)
                    s.handle(line.decode("latin-1"))
        except OSError:
            pass
        finally:
            s.close()


class Session:
    def __init__(self, server, conn):
        self.server, self.conn = server, conn
        self.cwd = "/"
        self.pasv_sock = None
        self.active = None
        self.rest = 0
        self.closed = False

    def send(self, data):
        self.conn.sendall(data if isinstance(data, bytes) else data.encode())

    def close(self):
        if not self.closed:
            self.closed = True
            self.conn.close()

    def path(self, arg):
        if arg.startswith("/"):
            return arg
        return (self.cwd.rstrip("/") + "/" + arg) if arg else self.cwd

    def handle(self, line):
        self.server.commands.append(line)
        verb, _, arg = line.partition(" ")
        reply = self.server.replies.get(line, self.server.replies.get(verb.upper()))
        if reply is None:
            reply = getattr(self, "do_" + verb.upper(), lambda a: "502 unknown\r\n")
            reply = reply(arg)
        elif callable(reply):
            reply = reply(self, arg)
        if reply:
            self.send(reply)

    def do_USER(self, arg):
        return "331 password please\r\n"

    def do_PASS(self, arg):
        return "230 logged in\r\n"

    def do_TYPE(self, arg):
        return "200 type set\r\n"

    def do_CWD(self, arg):
        self.cwd = self.path(arg)
        return "250 ok\r\n"

    def do_MDTM(self, arg):
        return "213 20200102030405\r\n" if self.path(arg) in self.server.files else "550 no\r\n"

    def do_SIZE(self, arg):
        data = self.server.files.get(self.path(arg))
        return "213 %d\r\n" % len(data) if data is not None else "550 no\r\n"

    def pasv(self, address="127,0,0,1"):
        """Opens the passive listener; the 227 reply names address (as its
        four numbers) and the listener's port."""
        self.pasv_sock = socket.socket()
        self.pasv_sock.bind(("127.0.0.1", 0))
        self.pasv_sock.listen(1)
        p = self.pasv_sock.getsockname()[1]
        return "227 Entering Passive Mode (%s,%d,%d)\r\n" % (address, p >> 8, p & 255)

    def do_PASV(self, arg):
        return self.pasv()

    def do_PORT(self, arg):
        n = [int(x) for x in arg.split(",")]
        self.active = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
        return "200 port ok\r\n"

    def do_REST(self, arg):
        self.rest = int(arg)
        return "350 restarting\r\n"

    def data_connection(self):
        if self.pasv_sock is not None:
            self.pasv_sock.settimeout(10)
            d, _ = self.pasv_sock.accept()
            self.pasv_sock.close()
            self.pasv_sock = None
            return d
        return socket.create_connection(self.active, timeout=10)

    def transfer(self, data):
        if data is None:
            return "550 no such file\r\n"
        if isinstance(data, str):
            data = data.encode()
        self.send("150 here it comes\r\n")
        d = self.data_connection()
        d.sendall(data[self.rest:])
        d.close()
        self.rest = 0
        return "226 done\r\n"

    def do_RETR(self, arg):
        return self.transfer(self.server.files.get(self.path(arg)))

    def do_LIST(self, arg):
        return self.transfer(self.server.listings.get(self.path(arg)))

    def do_NLST(self, arg):
        return self.transfer(self.server.listings.get(self.path(arg)))

    def do_QUIT(self, arg):
        self.send("221 bye\r\n")
        self.close()
        return None


def error_name(headers):
    name = header(headers, "X-Brelk-Error")
    return name.split()[0] if name else None


def port_refused(session, arg):
    # a server that ignores PORT connects back to the client's own port
    session.active = session.conn.getpeername()
    return "500 PORT not understood\r\n"


def cut_transfer(session, arg):
    session.send("150 here it comes\r\n")
    d = session.data_connection()
    d.sendall(b"c" * 40000)
    d.close()
    session.close()


def slow_close(session, arg):
    # the data connection stays open well after the whole file was sent
    session.send("150 here it comes\r\n")
    d = session.data_connection()
    d.sendall(session.server.files[session.path(arg)])
    time.sleep(3)
    d.close()
    return "226 done\r\n"


def long_reply(code, lines, width=100):
    text = "".join("%d-message line %03d %s\r\n" % (code, i, "m" * width) for i in range(lines))
    return text + "%d done\r\n" % code


UNIX_LINE = "-rw-r--r--   1 0  0  5 Jan  1  2020 %s\r\n"

SCRIPTED_CASES = [
    # name, server, path, request header lines, check(status, headers, body, server, proxy)
    ("multi-line welcome split over reads",
     dict(welcome=[b"220-Welcome to <b>the</b> ", b"server\r\n220-sec", b"ond line\r\n",
                   b"  indented\r\n220 ready\r\n"],
          listings={"/": UNIX_LINE % "a.txt"}),
     "", [],
     lambda st, h, b, srv, px: (
         st == 200 and b"Welcome to &lt;b&gt;the&lt;/b&gt; server\nsecond line\n  indented\n" in b
         and b'HREF="a.txt"' in b)),
    ("login reply longer than 4 KB",
     dict(replies={"PASS": long_reply(230, 60)}, listings={"/": UNIX_LINE % "a.txt"}),
     "", [],
     lambda st, h, b, srv, px: st == 200 and b"message line 059 mmm" in b),
    ("reply longer than 64 KB",
     dict(replies={"PASS": long_reply(230, 700) }),
     "", [],
     lambda st, h, b, srv, px: st == 502 and error_name(h) == "ERR_FTP_FAILURE"),
    ("a NUL byte inside a reply",
     dict(replies={"TYPE": "200-odd\x00byte\r\n200 ok\r\n"}, files={"/f.bin": b"nul"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 200 and b == b"nul"),
    ("120 before the welcome",
     dict(welcome=[b"120 wait a moment\r\n", b"220 now ready\r\n"], files={"/f.bin": b"late"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 200 and b == b"late"),
    ("550 path found by the slash retry",
     dict(replies={"CWD pub": "550 no such dir\r\n"}, files={"/pub/file.txt": b"slash\n"}),
     "pub/file.txt", [],
     lambda st, h, b, srv, px: (
         st == 200 and b == b"slash\n" and srv.commands.index("CWD pub")
         < srv.commands.index("MDTM /pub/file.txt") < srv.commands.index("RETR /pub/file.txt"))),
    ("550 after both retries names the first failure",
     dict(replies={"CWD pub": "550 no such dir\r\n"}),
     "pub/file.txt", [],
     lambda st, h, b, srv, px: (
         st == 404 and error_name(h) == "ERR_FTP_NOT_FOUND" and b"no such dir" in b
         and srv.commands.count("RETR /pub/file.txt") == 2)),
    ("LIST refused, then NLST",
     dict(replies={"LIST": "500 no LIST here\r\n"}, listings={"/pub": b"alpha\r\nbeta.txt\r\n"}),
     "pub/", [],
     lambda st, h, b, srv, px: (
         st == 200 and b'<A HREF="alpha">alpha</A>' in b and b'ALT="[UNKNOWN]"' in b
         and b'HREF="beta.txt/;type=d"' in b)),
    ("LIST and NLST refused twice",
     dict(replies={"LIST": "500 no\r\n", "NLST": "500 no\r\n"}),
     "pub/", [],
     lambda st, h, b, srv, px: (
         st == 502 and error_name(h) == "ERR_FTP_FAILURE" and srv.commands.count("LIST") == 2
         and srv.commands.count("NLST") == 2 and srv.commands.count("PASV") == 2)),
    ("DOS listing",
     dict(listings={"/": b"01-02-99  10:30AM       <DIR>          Temp\r\n"
                         b"01-02-99  10:31AM                 1234 a b.txt\r\n"}),
     "", [],
     lambda st, h, b, srv, px: (
         st == 200 and b'<A HREF="Temp/">Temp</A>' in b and b"01-02-99 10:30AM" in b
         and b'<A HREF="a%20b.txt">a b.txt</A>' in b and b"      2k" in b)),
    ("EPLF listing",
     dict(listings={"/": b"+i8388621.48594,m825718503,r,s280,\tdjb.html\r\n"
                         b"+i8388621.50690,m824255907,/,\t514\r\n"}),
     "", [],
     lambda st, h, b, srv, px: (
         st == 200 and b'<A HREF="djb.html">djb.html</A>' in b and b"      1k" in b
         and b'<A HREF="514/">514</A>' in b)),
    ("unknown lines, a line longer than the buffer, a last line without its end",
     dict(listings={"/": ("garbage <line> here\r\n" + (UNIX_LINE % ("L" * 20000))
                          + (UNIX_LINE % "last.txt").rstrip()).encode()}),
     "", [],
     lambda st, h, b, srv, px: (
         st == 200 and b"garbage &lt;line&gt; here" in b and b"[As plain directory]" in b
         and b"L" * 1000 in b and b'<A HREF="last.txt">last.txt</A>' in b)),
    ("227 naming another host",
     dict(replies={"PASV": lambda s, a: s.pasv("10,1,2,3")}, files={"/f.bin": b"elsewhere"}),
     "f.bin", [],
     lambda st, h, b, srv, px: (
         st == 200 and b == b"elsewhere" and "offered a data address of 10.1.2.3" in px.log_text())),
    ("227 with a bad address",
     dict(replies={"PASV": "227 Entering Passive Mode (300,1,2,3,4,5)\r\n"},
          files={"/f.bin": b"active"}),
     "f.bin", [],
     lambda st, h, b, srv, px: (
         st == 200 and b == b"active" and any(c.startswith("PORT ") for c in srv.commands))),
    ("PORT refused: the server connects to the control connection's port",
     dict(replies={"PASV": "502 no passive\r\n", "PORT": port_refused},
          files={"/f.bin": b"fallback"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 200 and b == b"fallback"),
    ("SIZE 0 leaves the size unknown; ASCII transfers never ask it",
     dict(replies={"SIZE": "213 0\r\n"}, files={"/f.bin": b"zero", "/f.txt": b"text"}),
     "f.bin", [],
     lambda st, h, b, srv, px: (
         st == 200 and b == b"zero" and header(h, "Content-Length") is None
         and "SIZE f.bin" in srv.commands)),
    ("MDTM beyond the last date HTTP can write gives no Last-Modified",
     dict(replies={"MDTM": "213 99999999999999\r\n"}, files={"/f.bin": b"late"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 200 and b == b"late" and header(h, "Last-Modified") is None),
    ("MDTM on the last second of year 9999",
     dict(replies={"MDTM": "213 99991231235959\r\n"}, files={"/f.bin": b"last"}),
     "f.bin", [],
     lambda st, h, b, srv, px: (
         st == 200 and b == b"last"
         and header(h, "Last-Modified") == "Fri, 31 Dec 9999 23:59:59 GMT")),
    ("an ASCII transfer never asks the size",
     dict(files={"/f.txt": b"text"}),
     "f.txt", [],
     lambda st, h, b, srv, px: st == 200 and b == b"text" and not any(
         c.startswith("SIZE") for c in srv.commands)),
    ("REST refused: the whole file, cut by the proxy",
     dict(replies={"REST": "502 no restarts\r\n"}, files={"/f.bin": bytes(range(256)) * 40}),
     "f.bin", ["Range: bytes=1000-"],
     lambda st, h, b, srv, px: (
         st == 206 and b == (bytes(range(256)) * 40)[1000:] and "REST 1000" in srv.commands)),
    ("PASS refused: the page masks the password",
     dict(replies={"PASS": "500 odd\r\n"}),
     "f.bin", [],
     lambda st, h, b, srv, px: (
         st == 502 and b"PASS &lt;yourpassword&gt;" in b and b"y\r\n" not in b)),
    ("USER answered 421",
     dict(replies={"USER": "421 too many users\r\n"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 503 and error_name(h) == "ERR_FTP_UNAVAILABLE"),
    ("PASS answered 530",
     dict(replies={"PASS": "530 go away\r\n"}),
     "f.bin", [],
     lambda st, h, b, srv, px: st == 403 and error_name(h) == "ERR_FTP_FORBIDDEN"),
]


# The listen fallback after a refused PORT binds the control connection's
# own local port; Linux may give that port to another connection of the
# machine as well (another destination), and then the bind fails. Only that
# failure is tried again.
LISTEN_PORT_TAKEN = "ftpOpenListenSocket: comm_open failed"


def test_scripted_servers(proxy):
    failures = []
    for name, server, path, hdrs, check in SCRIPTED_CASES:
        for attempt in range(3):
            print("case:", name, flush=True)
            taken_before = proxy.log_text().count(LISTEN_PORT_TAKEN)
            srv = ScriptedFtp(**server)
            try:
                status, headers, body = request(proxy, "GET", srv.url(path), hdrs)
                ok = check(status, headers, body, srv, proxy)
            finally:
                srv.stop()
            if ok or proxy.log_text().count(LISTEN_PORT_TAKEN) == taken_before:
                break
        if not ok:
            failures.append("%s: status %s\n%s\n%s\ncommands: %s" % (
                name, status, headers.decode("latin-1"), body[:3000].decode("latin-1"),
                srv.commands))
    assert not failures, "\n\n".join(failures)


def test_server_closing_mid_transfer_leaves_nothing_cached(proxy):
    # a binary file of a known size, and a text file whose end only the
    # final reply (which never comes) would confirm
    srv = ScriptedFtp(replies={"RETR": cut_transfer},
                      files={"/f.bin": b"c" * 100000, "/f.txt": b"c" * 100000})
    try:
        for name, length in (("f.bin", "100000"), ("f.txt", None)):
            for n in range(2):
                status, headers, body = request(proxy, "GET", srv.url(name, login=""))
                assert status == 200, headers
                assert header(headers, "Content-Length") == length
                assert len(body) == 40000
            assert srv.commands.count("RETR " + name) == 2, srv.commands
        assert access_tags(proxy, 4) == ["TCP_MISS"] * 4
    finally:
        srv.stop()


def late_failure(session, arg):
    # the whole text, then a failed transfer reply a while after the data
    # connection closed
    session.send("150 here it comes\r\n")
    d = session.data_connection()
    d.sendall(session.server.files[session.path(arg)])
    d.close()
    time.sleep(0.5)
    return "451 transfer aborted\r\n"


def test_a_download_no_size_confirms_is_no_hit_before_its_final_reply(proxy):
    # the object ends with the data connection, but only the final reply
    # says whether it is whole: until then no later request may hit it
    srv = ScriptedFtp(replies={"RETR": late_failure, "SIZE": b"550 no size\r\n"},
                      files={"/late.txt": b"t" * 30000})
    try:
        for _ in range(2):
            status, headers, body = request(proxy, "GET", srv.url("late.txt", login=""))
            assert status == 200 and body == b"t" * 30000, headers
        assert srv.commands.count("RETR late.txt") == 2, srv.commands
        assert access_tags(proxy, 2) == ["TCP_MISS"] * 2
    finally:
        srv.stop()


def test_known_size_ends_the_download_before_the_server_closes(proxy):
    srv = ScriptedFtp(replies={"RETR": slow_close}, files={"/f.bin": b"s" * 50000})
    try:
        start = time.monotonic()
        status, headers, body = request(proxy, "GET", srv.url("f.bin"))
        assert status == 200 and body == b"s" * 50000, headers
        assert time.monotonic() - start < 2.5
    finally:
        srv.stop()


def test_a_file_longer_than_its_size_is_cut_to_it_and_not_kept(proxy):
    # SIZE says 1000 bytes and the transfer brings 1500: the answer, which
    # announces 1000, carries no more, and the object is not a hit later
    srv = ScriptedFtp(replies={"SIZE": b"213 1000\r\n"}, files={"/long.bin": b"L" * 1500})
    try:
        for _ in range(2):
            status, headers, body = request(proxy, "GET", srv.url("long.bin", login=""))
            assert status == 200 and header(headers, "Content-Length") == "1000", headers
            assert body == b"L" * 1000, len(body)
        assert srv.commands.count("RETR long.bin") == 2, srv.commands
        assert access_tags(proxy, 2) == ["TCP_MISS"] * 2
    finally:
        srv.stop()


def test_a_size_given_for_a_name_that_is_a_directory_does_not_frame_its_listing(proxy):
    # SIZE answers for "sub", RETR fails and "sub" turns out a directory:
    # its listing page is longer than that size and must arrive whole
    lines = "".join("-rw-r--r--   1 ftp ftp 10 Jan  1 12:00 entry%02d\r\n" % i for i in range(20))
    srv = ScriptedFtp(replies={"SIZE": b"213 50\r\n"}, listings={"/sub": lines})
    try:
        status, headers, body = request(proxy, "GET", srv.url("sub", login=""))
        assert status == 200, headers
        assert header(headers, "Content-Length") in (None, str(len(body))), headers
        assert b"entry19" in body and body.rstrip().lower().endswith(b"</html>"), body[-300:]
        assert "LIST" in srv.commands, srv.commands
    finally:
        srv.stop()
