"""Who the client is and where it goes, end to end: proxy_auth through our
passwd_auth authenticator (407 with the realm, the verdict cache, a killed
authenticator, no password in any log at any debug level), ident ACLs and
the access log against a small RFC 1413 server on port 113 of a private
loopback address, and redirectors (our url_rewrite) that rewrite a URL,
answer a redirect or leave the URL as it is. The "authenticator" and
"redirector" pages are read through cache_object."""

import base64
import ctypes
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import NginxOrigin, TcpServer, access_log_lines, free_port, helper, read_request, split_reply, wait_until


# ---- helpers ----

def exchange(port, request, source=None, timeout=10, before_send=None):
    """Sends one request (text) to the proxy, optionally from a local source
    address, and returns (status, headers with lower-case names, body)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    if before_send:
        before_send(s)
    s.sendall(request.encode("latin-1"))
    raw = read_request(s, lambda data: False)  # all the proxy sends
    s.close()
    return split_reply(raw)


def get(port, url, credentials=None, source=None, **kw):
    extra = ""
    if credentials is not None:
        extra = "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode()
    return exchange(port, "GET %s HTTP/1.0\r\n%s\r\n" % (url, extra), source=source, **kw)


def trace(port, source=None, **kw):
    """A local TRACE (Max-Forwards: 0): answered by the proxy itself."""
    return exchange(port, "TRACE http://origin.example/ HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n",
                    source=source, **kw)


def page(b, action):
    status, _, body = exchange(b.http_port, "GET cache_object://localhost/%s HTTP/1.0\r\n\r\n" % action)
    assert status == 200, body[:300]
    return body.decode("latin-1")


def access_lines(b, count, timeout=10):
    """The access-log lines, split into columns, once there are count."""
    return [l.split() for l in access_log_lines(b, count, timeout)]


def private_address(salt):
    """A 127.x address of this test run, so that runs at the same time never
    meet on port 113."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (40 + salt, pid // 250 % 250 + 1, pid % 250 + 1)


def children(parent, marker):
    """Pids of live processes of parent whose command line holds marker."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == parent and fields[0] != "Z" and marker.encode() in cmdline:
            pids.append(int(entry))
    return sorted(pids)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


# ---- proxy authentication ----

_crypt = ctypes.CDLL("libcrypt.so.1")
_crypt.crypt_gensalt.restype = ctypes.c_char_p
_crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
_crypt.crypt.restype = ctypes.c_char_p
_crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def crypt_hash(password, prefix, cost=0):
    """A crypt(3) hash made by libxcrypt, as htpasswd -B (bcrypt "$2y$") or
    mkpasswd (yescrypt "$y$") write them."""
    setting = _crypt.crypt_gensalt(prefix.encode(), cost, None, 0)
    return _crypt.crypt(password.encode(), setting).decode()


# Passwords of the test users; carol's holds a blank and a colon.
PASSWORDS = {"alice": "Alice-Sesame-1", "bob": "Bob-Sesame-2", "carol": "Carol Se:same-3"}

# A stand-in for authenticate_program that runs our passwd_auth behind it
# and writes the user name of every request line it receives (never the
# password) to a count file, so that the test sees how often the
# authenticator was asked.
COUNTER = r"""#!/usr/bin/python3
import socket, subprocess, sys
real, passwd, counts, convention = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[-1]
words = convention.split()
s = socket.socket(fileno=int(words[words.index("-s") + 1]))
c, _ = s.accept()
child = subprocess.Popen([real, passwd], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
c.sendall(b"BRELK-UP\n")
for line in c.makefile("rb"):
    with open(counts, "ab") as f:
        f.write(line.split(b" ", 1)[0] + b"\n")
    child.stdin.write(line)
    child.stdin.flush()
    c.sendall(child.stdout.readline())
"""


def auth_setup(workdir, name, extra=""):
    passwd = write(os.path.join(workdir, "passwd"),
                   "# users\n"
                   "alice:%s\n" % crypt_hash(PASSWORDS["alice"], "$2y$", 4) +
                   "bob:%s\n" % crypt_hash(PASSWORDS["bob"], "$y$") +
                   "carol:%s\n" % crypt_hash(PASSWORDS["carol"], "$2b$", 4) +
                   "dave:Dave-Sesame-4\n")
    counter = write(os.path.join(workdir, "count_auth.py"), COUNTER, 0o755)
    counts = os.path.join(workdir, name, "asked")
    config = ("authenticate_program %s %s %s %s\n" % (counter, helper("passwd_auth"), passwd, counts) +
              "authenticate_children 2\n"
              "authenticate_ttl 60\n"
              "proxy_auth_realm Brelk test realm\n"
              "acl manager proto cache_object\n"
              "acl users proxy_auth REQUIRED\n"
              "http_access allow manager\n"
              "http_access allow users\n"
              "http_access deny all\n" + extra)
    return config, counts


def asked(counts):
    try:
        with open(counts) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


@pytest.fixture
def origin(workdir):
    o = NginxOrigin(workdir, log_format="'$request|$status|$http_host|pauth=$http_proxy_authorization'")
    yield o
    o.stop()


def test_proxy_auth_asks_caches_and_survives_a_killed_authenticator(brelk_factory, workdir, origin):
    config, counts = auth_setup(workdir, "auth")
    b = brelk_factory(config, name="auth")
    b.start()
    url = origin.put("secret.html", b"for users only\n")
    pw = PASSWORDS

    status, headers, _ = get(b.http_port, url)
    assert status == 407
    assert headers.get("proxy-authenticate") == 'Basic realm="Brelk test realm"', headers
    assert get(b.http_port, url, "alice:wrong")[0] == 407
    assert asked(counts) == ["alice"]

    for _ in range(3):
        status, _, body = get(b.http_port, url, "alice:" + pw["alice"])
        assert status == 200 and body == b"for users only\n", (status, body[:200])
    assert asked(counts) == ["alice", "alice"], "asked once within authenticate_ttl"

    # another password drops the verdict and is asked about
    assert get(b.http_port, url, "alice:" + pw["alice"] + "x")[0] == 407
    assert get(b.http_port, url, "alice:" + pw["alice"])[0] == 200
    assert asked(counts) == ["alice"] * 4
    # yescrypt, and a password with a blank and a colon
    assert get(b.http_port, url, "bob:" + pw["bob"])[0] == 200
    assert get(b.http_port, url, "carol:" + pw["carol"])[0] == 200
    # a plain-text line in the file never matches
    assert get(b.http_port, url, "dave:Dave-Sesame-4")[0] == 407

    lines = access_lines(b, 10)
    got = [(int(l[3].split("/")[1]), l[7]) for l in lines[:10]]
    assert got == [(407, "-"), (407, "alice")] + [(200, "alice")] * 3 + \
        [(407, "alice"), (200, "alice"), (200, "bob"), (200, "carol"), (407, "dave")], got
    # the origin never sees the proxy credentials
    assert all(l.endswith("pauth=-") for l in origin.log_lines()), origin.log_lines()

    text = page(b, "authenticator")
    assert text.startswith("Authenticator Statistics:\n"), text
    assert "number running: 2 of 2\n" in text, text
    assert "requests sent: %d\n" % len(asked(counts)) in text, text

    # killing one authenticator is noticed; the pool goes on with the other
    pids = wait_until(lambda: children(b.proc.pid, "count_auth.py"), 5)
    assert len(pids) == 2, pids
    os.kill(pids[0], signal.SIGKILL)
    b.wait_for_log("WARNING: authenticator #")
    assert " exited" in b.log_text()
    time.sleep(0.3)
    assert b.proc.poll() is None, "one of two left is not below half"
    status, _, _ = get(b.http_port, url, "bob:" + pw["bob"] + "-new")
    assert status == 407
    # the verdict cache was dropped for bob by the wrong password: asked again
    assert get(b.http_port, url, "bob:" + pw["bob"])[0] == 200
    assert "number running: 1 of 2\n" in page(b, "authenticator")

    # a reconfiguration starts the pool again and keeps the verdicts
    before = len(asked(counts))
    b.signal(signal.SIGHUP)
    b.wait_for_log("Ready to serve requests.", count=2)
    assert "number running: 2 of 2\n" in page(b, "authenticator")
    assert get(b.http_port, url, "bob:" + pw["bob"])[0] == 200
    assert len(asked(counts)) == before


def test_no_password_reaches_any_log_at_any_debug_level(brelk_factory, workdir, origin):
    config, counts = auth_setup(workdir, "quiet", "debug_options ALL,9\n")
    b = brelk_factory(config, name="quiet")
    b.start()
    url = origin.put("x.html", b"x\n")
    pw = PASSWORDS
    assert get(b.http_port, url, "alice:" + pw["alice"])[0] == 200
    assert get(b.http_port, url, "alice:" + pw["alice"])[0] == 200
    assert get(b.http_port, url, "alice:Not-" + pw["alice"])[0] == 407
    assert get(b.http_port, url, "carol:" + pw["carol"])[0] == 200
    # credentials in the URL's login as well, fetched and then a hit
    for _ in range(2):
        exchange(b.http_port, "GET http://carol:URL-Sesame-5@127.0.0.1:%d/x.html HTTP/1.0\r\n"
                 "Proxy-Authorization: Basic %s\r\n\r\n" %
                 (origin.port, base64.b64encode(("carol:" + pw["carol"]).encode()).decode()))
    access_lines(b, 6)
    b.stop()
    secrets = [p for p in pw.values()] + ["Sesame", "URL-Sesame-5"]
    secrets += [base64.b64encode(("%s:%s" % (u, p)).encode()).decode() for u, p in pw.items()]
    secrets += [base64.b64encode(("alice:Not-" + pw["alice"]).encode()).decode()]
    logs = {}
    for path in (b.cache_log, b.access_log, b.store_log):
        logs[path] = b.log_text(path)
    assert "aclMatchProxyAuth: checking user 'alice'" in logs[b.cache_log]
    assert "authenticateHandleReply: {OK}" in logs[b.cache_log]
    for path, text in logs.items():
        for s in secrets:
            assert s not in text, "%r found in %s" % (s, path)
    assert set(asked(counts)) == {"alice", "carol"}


# Secrets that URLs carry: a cache-manager password, the credentials of a
# CONNECT target and URL logins of several schemes.
URL_SECRETS = {"manager": "MgrSecret42", "wrong manager": "MgrWrong43", "connect": "ConnPw88",
               "http": "HttpPw81", "ftp": "FtpPw82", "gopher": "GopherPw83"}


def test_no_url_secret_reaches_any_log_at_any_debug_level(brelk_factory, origin):
    b = brelk_factory("debug_options ALL,9\nquelmar_passwd %s config\nhttp_access allow all\n"
                      % URL_SECRETS["manager"])
    b.start()
    dead = free_port()
    url = origin.put("x.html", b"x\n")
    s = URL_SECRETS
    requests = [
        ("GET", "cache_object://localhost/config@" + s["manager"], 200),
        ("GET", "cache_object://localhost/config@" + s["wrong manager"], 401),
        ("CONNECT", "carl:%s@127.0.0.1:%d" % (s["connect"], dead), None),
        ("GET", url.replace("http://", "http://hugo:%s@" % s["http"]), 200),
        ("GET", "ftp://fred:%s@127.0.0.1:%d/f" % (s["ftp"], dead), None),
        ("GET", "gopher://gus:%s@127.0.0.1:%d/1" % (s["gopher"], dead), None),
    ]
    for method, target, status in requests:
        got = exchange(b.http_port, "%s %s HTTP/1.0\r\n\r\n" % (method, target))[0]
        assert status is None or got == status, (target, got)
    access_lines(b, len(requests))
    b.stop()
    logs = {path: b.log_text(path) for path in (b.cache_log, b.access_log, b.store_log)}
    # the lines are written, with the secrets masked
    assert "cache_object://localhost/config@XXXXXXXXXX" in logs[b.access_log], logs[b.access_log]
    for masked in ("URI is 'cache_object://localhost/config@XXXXXXXXXX'",
                   "URI is 'carl:XXXXXXXXXX@127.0.0.1:%d'" % dead,
                   "storeCheckSwapOut: cache_object://localhost/config@XXXXXXXXXX",
                   "storeCheckSwapOut: ftp://fred:XXXXXXXXXX@127.0.0.1:%d/f" % dead,
                   "storeCheckSwapOut: gopher://gus:XXXXXXXXXX@127.0.0.1:%d/1" % dead):
        assert masked in logs[b.cache_log], masked
    for path, text in logs.items():
        for name, secret in s.items():
            assert secret not in text, "%s password %r found in %s: %s" % (
                name, secret, path, [l for l in text.splitlines() if secret in l][:5])


# ---- ident ----

class IdentServer:
    """A small RFC 1413 service on port 113 of addr: answers each query with
    the user name that answer(query) gives (None: an error answer; "": no
    answer at all, the connection is held open until stop)."""

    def __init__(self, addr, answer):
        self.answer = answer
        self.queries = []
        self.stopping = threading.Event()
        try:
            self.server = TcpServer(self.handle, addr, 113)
        except OSError as e:
            pytest.skip("cannot listen on %s port 113: %s" % (addr, e))

    def handle(self, conn):
        query = read_request(conn, lambda d: b"\n" in d).decode("latin-1")
        self.queries.append(query)
        name = self.answer(query)
        if name == "":
            self.stopping.wait(20)
            return
        pair = query.strip()
        if name is None:
            conn.sendall(("%s : ERROR : NO-USER\r\n" % pair).encode())
        else:
            conn.sendall(("%s : USERID : UNIX : %s\r\n" % (pair, name)).encode())

    def stop(self):
        self.stopping.set()
        self.server.stop()


@pytest.fixture
def ident_service():
    """make(addr, answer) -> IdentServer; every one is stopped at the end."""
    made = []

    def make(addr, answer):
        made.append(IdentServer(addr, answer))
        return made[-1]

    yield make
    for server in made:
        server.stop()


IDENT_RULES = """
ident_timeout 2 seconds
ident_lookup_access allow all
acl alice ident alice
http_access allow alice
http_access deny all
"""


def test_ident_acls_match_the_answer_of_the_clients_ident_service(brelk_factory, ident_service):
    client = private_address(0)
    names = {}

    def answer(query):
        # the proxy may ask before the test has noted the port it connected from
        port = int(query.split(",")[0])
        wait_until(lambda: port in names, 5)
        return names.get(port)

    server = ident_service(client, answer)
    b = brelk_factory(IDENT_RULES)
    b.start()
    ports = []

    def note_port(name):
        def before(s):
            port = s.getsockname()[1]
            ports.append(port)
            names[port] = name
        return before

    assert trace(b.http_port, source=client, before_send=note_port("alice"))[0] == 200
    assert trace(b.http_port, source=client, before_send=note_port("mallory"))[0] == 403
    assert trace(b.http_port, source=client, before_send=note_port(None))[0] == 403
    # the query names the client's port, then the proxy's
    assert server.queries[0] == "%d, %d\r\n" % (ports[0], b.http_port), server.queries
    lines = access_lines(b, 3)
    got = [(l[2], l[3].split("/")[1], l[7]) for l in lines[:3]]
    assert got == [(client, "200", "alice"), (client, "403", "mallory"), (client, "403", "-")], got


def test_a_refused_ident_answers_at_once_and_a_silent_one_after_the_timeout(brelk_factory, ident_service):
    silent_addr = private_address(1)
    server = ident_service(silent_addr, lambda q: "")
    b = brelk_factory(IDENT_RULES)
    b.start()
    # nobody listens on port 113 of this address
    t0 = time.monotonic()
    assert trace(b.http_port, source=private_address(2))[0] == 403
    assert time.monotonic() - t0 < 1.5
    t0 = time.monotonic()
    assert trace(b.http_port, source=silent_addr, timeout=15)[0] == 403
    took = time.monotonic() - t0
    assert 0.9 <= took < 5, took
    assert len(server.queries) == 1
    assert [l[7] for l in access_lines(b, 2)[:2]] == ["-", "-"]


def test_the_ident_lookup_at_accept_time_names_the_user_in_the_access_log(brelk_factory, ident_service):
    client = private_address(3)
    server = ident_service(client, lambda q: "carol")
    b = brelk_factory("ident_lookup_access allow all\nhttp_access allow all\n")
    b.start()
    # the request is sent only once the lookup made at accept time has
    # been answered; no ACL asks for the name
    assert trace(b.http_port, source=client,
                 before_send=lambda s: wait_until(lambda: server.queries, 5) and time.sleep(0.3))[0] == 200
    assert access_lines(b, 1)[0][7] == "carol"
    assert len(server.queries) == 1


# ---- redirectors ----

def test_redirectors_rewrite_redirect_or_leave_the_url(brelk_factory, workdir, origin):
    origin.put("page.html", b"rewritten to the origin\n")
    origin.put("plain.html", b"as asked\n")
    table = write(os.path.join(workdir, "rewrite.table"),
                  "# prefix replacement\n"
                  "http://rewrite.example/ http://127.0.0.1:%d/\n"
                  "http://moved.example/ 302:http://127.0.0.1:%d/moved/\n" % (origin.port, origin.port))
    # url_rewrite takes no arguments: a wrapper names its table
    wrapper = write(os.path.join(workdir, "rewrite.sh"),
                    "#!/bin/sh\nURL_REWRITE_TABLE=%s exec %s \"$@\"\n" % (table, helper("url_rewrite")), 0o755)
    b = brelk_factory("redirect_program %s\nredirect_children 2\nhttp_access allow all\n" % wrapper)
    b.start()

    status, _, body = get(b.http_port, "http://rewrite.example/page.html")
    assert status == 200 and body == b"rewritten to the origin\n", (status, body[:300])
    # the origin was asked for the new URL, with its own Host
    assert origin.wait_log(1)[0].startswith("GET /page.html HTTP/1.0|200|127.0.0.1:%d|" % origin.port), \
        origin.log_lines()

    status, headers, _ = get(b.http_port, "http://moved.example/a/b?c=d")
    assert status == 302
    assert headers.get("location") == "http://127.0.0.1:%d/moved/a/b?c=d" % origin.port, headers

    status, _, body = get(b.http_port, origin.url("plain.html"))
    assert status == 200 and body == b"as asked\n"
    assert len(origin.log_lines()) == 2, "the redirect was answered by the proxy"

    text = page(b, "redirector")
    assert text.startswith("Redirector Statistics:\n"), text
    # the page's own request is with a redirector while the page is made
    assert "number running: 2 of 2\n" in text, text
    assert "requests sent: 4\n" in text and "replies received: 3\n" in text, text


# ---- helpers of the test's own ----

# A helper that follows the start-up convention and answers each request
# line (without its newline) with answer(line); an answer of None keeps the
# request without a reply until the proxy closes the link.
SCRIPTED_HELPER = r"""#!/usr/bin/python3
import socket, sys
words = sys.argv[-1].split()
s = socket.socket(fileno=int(words[words.index("-s") + 1]))
c, _ = s.accept()
c.sendall(b"BRELK-UP\n")
%s
for line in c.makefile("rb"):
    reply = answer(line.rstrip(b"\n"))
    if reply is None:
        c.recv(1)
        sys.exit(0)
    c.sendall(reply)
"""


def scripted_helper(workdir, name, answer_source):
    return write(os.path.join(workdir, name), SCRIPTED_HELPER % answer_source, 0o755)


def get_raw(port, url, timeout=10):
    """Everything the proxy answers to a GET of url."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode("latin-1"))
    raw = read_request(s, lambda data: False)
    s.close()
    return raw


def pool_counts(text):
    """(requests sent, replies received) of a helper pool's page."""
    return (int(re.search(r"requests sent: (\d+)\n", text).group(1)),
            int(re.search(r"replies received: (\d+)\n", text).group(1)))


def test_a_helper_reply_with_a_nul_byte_is_delivered_and_frees_the_helper(brelk_factory, workdir, origin):
    url = origin.put("nul.html", b"past both helpers\n")
    # alice is let in; anyone else gets garbage that holds a NUL byte
    auth = scripted_helper(workdir, "nul_auth.py",
                           "def answer(line):\n"
                           "    return b'OK\\n' if line.startswith(b'alice ') else b'ERR\\0x\\n'\n")
    # garbage, a NUL, then a URL that must not be taken
    redirector = scripted_helper(workdir, "nul_redirector.py",
                                 "def answer(line):\n"
                                 "    return b'\\x8f\\x00\\x13http://127.0.0.1:1/elsewhere\\n'\n")
    b = brelk_factory("authenticate_program %s\nauthenticate_children 1\n"
                      "redirect_program %s\nredirect_children 1\n"
                      "acl manager proto cache_object\n"
                      "acl users proxy_auth REQUIRED\n"
                      "http_access allow manager\n"
                      "http_access allow users\n"
                      "http_access deny all\n" % (auth, redirector))
    b.start()
    # the one authenticator answers, its garbage is no "OK", and it is free again
    for _ in range(2):
        assert get(b.http_port, url, "mallory:secret", timeout=5)[0] == 407
    for _ in range(3):
        status, _, body = get(b.http_port, url, "alice:secret", timeout=5)
        assert status == 200 and body == b"past both helpers\n", (status, body[:300])
    sent, replies = pool_counts(page(b, "authenticator"))
    assert sent >= 2 and replies == sent, (sent, replies)
    # the redirector's garbage rewrote nothing, and the pages, which pass
    # the redirector too, still answer: all but this page's own are replied
    sent, replies = pool_counts(page(b, "redirector"))
    assert sent == 5 and replies == 4, (sent, replies)


def test_shutdown_while_a_redirector_is_busy_closes_its_link(brelk_factory, workdir):
    notes = os.path.join(workdir, "notes")
    os.makedirs(notes)
    os.chmod(notes, 0o777)  # the redirector may run as the server's user
    asked = os.path.join(notes, "asked")
    redirector = scripted_helper(workdir, "busy_redirector.py",
                                 "def answer(line):\n"
                                 "    open(%r, 'ab').write(line + b'\\n')\n"
                                 "    return None\n" % asked)
    b = brelk_factory("redirect_program %s\nredirect_children 2\nhttp_access allow all\n" % redirector)
    b.start()
    pids = wait_until(lambda: children(b.proc.pid, "busy_redirector.py"), 5)
    assert len(pids) == 2, pids
    s = socket.create_connection(("127.0.0.1", b.http_port), timeout=10)
    s.sendall(b"GET http://127.0.0.1:1/held HTTP/1.0\r\n\r\n")
    assert wait_until(lambda: os.path.exists(asked), 10), "the redirector got the request"
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0, b.stderr_text()[-3000:]
    s.close()
    assert "Exiting normally." in b.log_text()
    assert b.sanitizer_reports() == []

    def ended(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (FileNotFoundError, ProcessLookupError):
            return True
    assert wait_until(lambda: all(ended(p) for p in pids), 5), "both redirectors saw their link close"


def test_a_redirect_answer_with_a_control_character_is_refused(brelk_factory, workdir, origin):
    base = "http://127.0.0.1:%d" % origin.port
    cases = [
        # (file, the redirector's answer line, expected status, expected Location)
        ("inject.html", "302:%s/moved\rSet-Cookie: x=1" % base, 200, None),
        ("crlf.html", "302:%s/moved\r" % base, 302, "%s/moved" % base),
        ("two-cr.html", "302:%s/moved\r\r" % base, 200, None),
        ("tab.html", "301:%s/a\tb" % base, 200, None),
        ("ctl.html", "302:%s/a\x01b" % base, 200, None),
        ("del.html", "302:%s/a\x7fb" % base, 200, None),
        ("plain.html", "301:%s/moved" % base, 301, "%s/moved" % base),
    ]
    answers = {}
    for name, answer, _, _ in cases:
        origin.put(name, b"as asked\n")
        answers["/" + name] = answer + "\n"
    redirector = scripted_helper(workdir, "ctl_redirector.py",
                                 "ANSWERS = %r\n"
                                 "def answer(line):\n"
                                 "    path = '/' + line.split(b' ')[0].decode().split('/', 3)[3]\n"
                                 "    return ANSWERS.get(path, '\\n').encode('latin-1')\n" % answers)
    b = brelk_factory("redirect_program %s\nredirect_children 1\nhttp_access allow all\n" % redirector)
    b.start()
    for name, answer, status, location in cases:
        raw = get_raw(b.http_port, origin.url(name))
        head, _, body = raw.partition(b"\r\n\r\n")
        got, headers, _ = split_reply(raw)
        assert got == status, (answer, raw[:300])
        assert headers.get("location") == location, (answer, head)
        assert b"\r" not in head.replace(b"\r\n", b"") and b"Set-Cookie" not in head, (answer, head)
        if status == 200:
            assert body == b"as asked\n", (answer, body[:300])
    refused = sum(1 for _, _, status, _ in cases if status == 200)
    assert b.log_text().count("clientRedirectDone: refusing") == refused, b.log_text()


def test_every_access_log_line_has_the_status_sent_and_ten_columns(brelk_factory, workdir, origin):
    origin.put("page.html", b"from the origin\n")
    table = write(os.path.join(workdir, "answer.table"),
                  "http://moved.example/ 302:http://127.0.0.1:%d/moved/\n"
                  "http://gone.example/ 301:http://127.0.0.1:%d/gone/\n" % (origin.port, origin.port))
    wrapper = write(os.path.join(workdir, "answer.sh"),
                    "#!/bin/sh\nURL_REWRITE_TABLE=%s exec %s \"$@\"\n" % (table, helper("url_rewrite")), 0o755)
    b = brelk_factory("redirect_program %s\nredirect_children 1\n"
                      "quelmar_passwd Mgr-Sesame-6 config\n"
                      "acl refused dstdomain refused.example\n"
                      "http_access deny refused\nhttp_access allow all\n" % wrapper)
    b.start()
    # (URL, status sent, content-type column); an error page stored for a
    # request keeps only its status in the entry's reply, the manager's
    # refusal the whole reply
    cases = [
        ("http://moved.example/a", 302, "-"),
        ("http://gone.example/b", 301, "-"),
        (origin.url("page.html"), 200, "text/html"),
        ("http://refused.example/", 403, "-"),
        ("cache_object://localhost/info", 200, "text/plain"),
        ("cache_object://localhost/config", 401, "text/html"),
    ]
    for url, status, _ in cases:
        assert get(b.http_port, url)[0] == status, url
    lines = access_log_lines(b, len(cases))
    for line, (url, status, ctype) in zip(lines, cases):
        cols = line.split()
        assert len(cols) == 10, line
        assert cols[6] == url and cols[3].endswith("/%03d" % status) and cols[9] == ctype, (url, line)


# ---- pools with no process ----

def _unreadable_password_file(workdir):
    """A password file the server's user cannot read: passwd_auth refuses
    to start."""
    if os.geteuid() != 0:
        pytest.skip("needs root, so that the server's user is another one")
    return write(os.path.join(workdir, "passwd-root-only"),
                 "alice:%s\n" % crypt_hash(PASSWORDS["alice"], "$2y$", 4), 0o600)


@pytest.mark.parametrize("pool,expect", [
    # name, what the request gets, and what the log says of the helper
    ("authenticator", (407, None, "passwd_auth: cannot read '%(passwd)s': Permission denied",
                       "ipcCreate: passwd_auth ended with status 1")),
    ("redirector", (200, None, "ipcCreate: false ended with status 1", None)),
    ("tarnwick", (503, "ERR_DNS_FAIL", "ipcCreate: false ended with status 1", None)),
])
def test_a_pool_whose_helpers_cannot_start_answers_as_they_would_fail(brelk_factory, workdir, origin,
                                                                       pool, expect):
    """No process of the pool started: each request gets at once what a
    failing helper would give it (credentials refused, the URL left alone,
    the name not found), the server lives on, the helper's own reason is in
    cache.log, and a reconfiguration that meets the same fault does the
    same."""
    status, error, reason, exit_line = expect
    url = origin.put("pool.txt", b"pool\n")
    if pool == "authenticator":
        passwd = _unreadable_password_file(workdir)
        reason = reason % {"passwd": passwd}
        config = ("authenticate_program %s %s\nauthenticate_children 2\n" % (helper("passwd_auth"), passwd) +
                  "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all")
    elif pool == "redirector":
        config = "redirect_program /bin/false\nredirect_children 2\nhttp_access allow all"
    else:
        config = "cache_dns_program /bin/false\ndns_children 2\nhttp_access allow all"
        url = "http://no-helper.brelk.test:%d/pool.txt" % origin.port
    b = brelk_factory(config, name="dead-" + pool)
    b.start()
    for attempt in range(2):
        for _ in range(3):
            got, headers, body = get(b.http_port, url, "alice:" + PASSWORDS["alice"])
            assert got == status, (got, body[:300])
            if status == 200:
                assert body == b"pool\n"
            if error:
                assert headers.get("x-brelk-error", "").startswith(error), headers
        assert b.proc.poll() is None, "the server ended"
        log = b.log_text()
        assert "WARNING: Cannot run '" in log
        assert reason in log, log[-3000:]
        if exit_line:
            assert exit_line in log
        assert "Too many queued" not in log
        if attempt == 0:
            r = b.run("-k", "reconfigure")
            assert r.returncode == 0, r.stderr
            b.wait_for_log("Ready to serve requests.", count=2)
