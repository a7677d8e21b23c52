"""Shared fixtures of the end-to-end tests.

The built programs are found through BRELK_BUILD_DIR (default
/work/main/build-test). Each test gets its own working directory with a
configuration on free loopback ports and its own cache, logs and pid file;
`brelk_factory` makes instances in it, `brelk` is one already serving. When a
test fails, the cache log and the output of every instance it started are
printed, so the failure report shows what the server said. Every instance
runs with leak detection on, and a test fails when any program it started
from an instance (the server, its helpers, one-shot commands) wrote a
sanitizer report.
"""

import contextlib
import grp
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

BUILD_DIR = os.environ.get("BRELK_BUILD_DIR", "/work/main/build-test")
READY = "Ready to serve requests."
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer write
# when they find something.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
# Leak detection on; a program that finds something also ends with an
# error, so a one-shot command that leaks fails too.
ASAN_OPTIONS = "detect_leaks=1:abort_on_error=0"
UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"
# The data files brelk installs (error pages, MIME table, icons), as they
# stand in the source tree.
SHARE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "share")


def program(name):
    """Path of a built program (brelk, dravel, ...)."""
    return os.path.join(BUILD_DIR, name)


def helper(name):
    """Path of a built helper program (tarnwick, molvane, ...)."""
    return os.path.join(BUILD_DIR, "helpers", name)


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that is free at the moment of asking."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(n, taken=()):
    """n different ports on 127.0.0.1, free at the moment of asking and not
    in taken (free_port may give a port it gave before, once it is closed)."""
    ports = []
    while len(ports) < n:
        p = free_port()
        if p not in ports and p not in taken:
            ports.append(p)
    return ports


def listening(port, addr="127.0.0.1"):
    """Whether something accepts connections on addr:port."""
    try:
        socket.create_connection((addr, port), timeout=0.5).close()
        return True
    except OSError:
        return False


def stop_process(proc):
    """Ends a test peer: SIGTERM, then SIGKILL after five seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def write_large(path, size):
    """Writes a file of size bytes with varying content; returns its SHA-256."""
    h = hashlib.sha256()
    block = bytes(range(256)) * 4096  # 1 MiB
    with open(path, "wb") as f:
        left = size
        i = 0
        while left > 0:
            chunk = (block[i % 256:] + block[:i % 256])[:min(left, len(block))]
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
            i += 1
    return h.hexdigest()


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def _no_core_dumps():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Brelk:
    """One brelk installation in a private directory: its configuration,
    cache, logs and pid file, and the processes started from it."""

    def __init__(self, workdir, extra_config="", name="brelk"):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        for sub in ("cache", "errors", "icons", "tmp"):
            os.makedirs(os.path.join(self.dir, sub))
        self.conf = self.path("brelk.conf")
        self.cache_log = self.path("cache.log")
        self.access_log = self.path("access.log")
        self.store_log = self.path("store.log")
        self.pid_file = self.path("brelk.pid")
        self.mime_table = self.path("mime.conf")
        shutil.copyfile(os.path.join(SHARE_DIR, "mime.conf"), self.mime_table)
        for sub, suffix in (("errors", ""), ("icons", ".png")):
            src = os.path.join(SHARE_DIR, sub)
            for n in os.listdir(src):
                if n.endswith(suffix):
                    shutil.copyfile(os.path.join(src, n), self.path(sub, n))
        self.http_port = free_port()
        self.icp_port = free_port(socket.SOCK_DGRAM)
        self.picked_ports = (self.http_port, self.icp_port)
        self.stdout_path = self.path("stdout")
        self.stderr_path = self.path("stderr")
        self.proc = None
        self.env = dict(os.environ)
        # Reports go to files of their own (one per process): the server
        # closes its standard descriptors at shutdown, when LeakSanitizer
        # reports, and helpers may have none.
        self.sanitizer_log = self.path("sanitizer")
        for var, default in (("ASAN_OPTIONS", ASAN_OPTIONS), ("UBSAN_OPTIONS", UBSAN_OPTIONS)):
            self.env[var] = "%s:log_path=%s" % (self.env.get(var, default), self.sanitizer_log)
        self.one_shot_stderr = []
        self.env["TMPDIR"] = self.path("tmp")
        self.write_config(extra_config)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def base_config(self):
        lines = [
            "http_port %d" % self.http_port,
            "icp_port %d" % self.icp_port,
            "htcp_port 0",
            "cache_dir %s 16 4 4" % self.path("cache"),
            "cache_mem 1 MB",
            "cache_log %s" % self.cache_log,
            "cache_access_log %s" % self.access_log,
            "cache_store_log %s" % self.store_log,
            "pid_filename %s" % self.pid_file,
            "mime_table %s" % self.mime_table,
            "icon_directory %s" % self.path("icons"),
            "error_directory %s" % self.path("errors"),
            "cache_dns_program %s" % helper("tarnwick"),
            "dns_children 1",
            "molvane_program %s" % helper("molvane"),
            "pinger_program %s" % helper("pinger"),
            "coredump_dir %s" % self.dir,
            "visible_hostname localhost",
            "shutdown_lifetime 1 seconds",
            "debug_options ALL,1",
            # The access lists left empty default to "deny all", and an
            # access line may only name defined ACLs.
            "acl all src 0.0.0.0/0.0.0.0",
        ]
        if os.geteuid() == 0:
            # The server gives root up for this user; the directory is its own.
            lines.append("cache_effective_user nobody")
            lines.append("cache_effective_group nogroup")
        return lines

    def write_config(self, extra_config="", whole_tree=True):
        """Writes the configuration; extra_config lines come last, so they
        override scalar values of the base. The installation is given to the
        server's user again, or only the file without whole_tree (a walk over
        a cache of a million files takes seconds)."""
        self.extra_config = extra_config
        with open(self.conf, "w") as f:
            f.write("\n".join(self.base_config()) + "\n")
            if extra_config:
                f.write(extra_config.strip("\n") + "\n")
        self._give_to_server_user(self.dir if whole_tree else self.conf)

    def _give_to_server_user(self, path=None):
        if os.geteuid() != 0:
            return
        uid = pwd.getpwnam("nobody").pw_uid
        gid = grp.getgrnam("nogroup").gr_gid
        if path is not None and not os.path.isdir(path):
            os.chown(path, uid, gid)
            return
        for root, dirs, files in os.walk(path or self.dir):
            os.chown(root, uid, gid)
            for n in files:
                os.chown(os.path.join(root, n), uid, gid, follow_symlinks=False)

    def run(self, *args, timeout=30, with_config=True):
        """Runs a one-shot command (-v, -k, -z ...) and returns the
        CompletedProcess with text output."""
        argv = [program("brelk"), *args]
        if with_config:
            argv += ["-f", self.conf]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                           env=self.env, preexec_fn=_no_core_dumps)
        self.one_shot_stderr.append(r.stderr)
        return r

    def create_swap_dirs(self):
        r = self.run("-z")
        assert r.returncode == 0, "brelk -z failed: %s%s" % (r.stdout, r.stderr)
        self._give_to_server_user()

    def start(self, *args, daemon=False, wait_ready=True, timeout=30, create_swap=True):
        """Starts the server: with -N -D unless daemon (then the watchdog
        parent runs it as a child). Waits for the ready line."""
        if create_swap and not os.listdir(self.path("cache")):
            self.create_swap_dirs()
        flags = ["-D"] if daemon else ["-N", "-D"]
        argv = [program("brelk"), *flags, *args, "-f", self.conf]
        for attempt in range(3):
            log_at = len(self.log_text())
            self.ready_seen = self.log_text().count(READY)
            self.proc = subprocess.Popen(argv, stdout=open(self.stdout_path, "a"),
                                         stderr=open(self.stderr_path, "a"), env=self.env,
                                         preexec_fn=_no_core_dumps)
            if not wait_ready:
                return self.proc
            try:
                self.wait_for_log(READY, timeout=timeout, count=self.ready_seen + 1)
                return self.proc
            except AssertionError:
                if attempt == 2 or not self._lost_its_ports(log_at):
                    raise
            # another process took a port between its choice and the bind
            self.http_port = free_port()
            self.icp_port = free_port(socket.SOCK_DGRAM)
            self.picked_ports = (self.http_port, self.icp_port)
            self.write_config(self.extra_config)
        return self.proc

    def _lost_its_ports(self, log_at):
        """Whether a first start ended because a port chosen for it was taken
        meanwhile (by a test run beside this one): only ports the harness
        chose, never ones a test set."""
        if self.ready_seen or self.proc.poll() is None or self.picked_ports != (self.http_port, self.icp_port):
            return False
        if "http_port" in self.extra_config or "icp_port" in self.extra_config:
            return False
        new = self.log_text()[log_at:]
        return "FATAL: Cannot open HTTP Port" in new or "FATAL: Cannot open ICP Port" in new

    def log_text(self, path=None):
        try:
            with open(path or self.cache_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout_text(self):
        return self.log_text(self.stdout_path)

    def stderr_text(self):
        return self.log_text(self.stderr_path)

    def wait_for_log(self, text, timeout=10, count=1, path=None):
        """Waits until text appears count times in the cache log (or path);
        fails with the log when it does not, or when the server ended."""
        def seen():
            return self.log_text(path).count(text) >= count
        def ended():
            return self.proc is not None and self.proc.poll() is not None
        ok = wait_until(lambda: seen() or ended(), timeout)
        if not seen():
            raise AssertionError(
                "expected %r x%d in %s%s\n--- log ---\n%s\n--- stderr ---\n%s" %
                (text, count, path or self.cache_log,
                 " (server exited %s)" % self.proc.returncode if ended() else "",
                 self.log_text(path), self.stderr_text()))
        return ok

    def server_pid(self):
        """The pid recorded in the pid file, or None."""
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip() or 0)
        except (FileNotFoundError, ValueError):
            return None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=15):
        """Waits for the started process to end; returns its status."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Ends whatever is still running: SIGINT first (about one second),
        then SIGKILL. Also ends a server child of a watchdog parent."""
        if self.proc is None:
            return
        child = self.server_pid()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=8)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if child and child != self.proc.pid:
            try:
                os.kill(child, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def sanitizer_reports(self):
        """The sanitizer reports of every program started from this
        instance (their report files, and any mark in the standard error of
        server runs and one-shot commands); empty when clean."""
        found = []
        prefix = os.path.basename(self.sanitizer_log) + "."
        for n in sorted(os.listdir(self.dir)):
            if n.startswith(prefix):
                found.append("%s:\n%s" % (n, self.log_text(self.path(n))[:20000]))
        for text in [self.stderr_text()] + self.one_shot_stderr:
            for mark in SANITIZER_MARKS:
                at = text.find(mark)
                if at >= 0:
                    found.append(text[max(0, text.rfind("\n", 0, at)):][:20000])
                    break
        return found

    def report(self):
        return ("=== %s: cache log ===\n%s\n=== stdout ===\n%s\n=== stderr ===\n%s\n" %
                (self.dir, self.log_text(), self.stdout_text(), self.stderr_text()))


NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class NginxOrigin:
    """Debian's nginx serving a directory of files on a free loopback port,
    with its own prefix, configuration and logs. log_format is the format of
    its access log (what each request carried); server_extra goes into the
    server block (locations with extra reply fields, for example); addr is
    the loopback address it listens on."""

    def __init__(self, workdir, name="origin",
                 log_format="'$request|$status|$body_bytes_sent'", server_extra="",
                 addr="127.0.0.1"):
        self.addr = addr
        self.dir = os.path.join(workdir, name)
        self.www = os.path.join(self.dir, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(self.dir, "logs"))
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp)
        self.port = free_port()
        self.access_log = os.path.join(self.dir, "logs", "access.log")
        error_log = os.path.join(self.dir, "logs", "error.log")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(e)s info;
events { worker_connections 512; }
http {
    log_format probe %(fmt)s;
    access_log %(log)s probe;
    client_body_temp_path %(t)s/body;
    proxy_temp_path %(t)s/proxy;
    fastcgi_temp_path %(t)s/fastcgi;
    uwsgi_temp_path %(t)s/uwsgi;
    scgi_temp_path %(t)s/scgi;
    default_type application/octet-stream;
    keepalive_timeout 60;
    keepalive_requests 1000;
    server {
        listen %(a)s:%(p)d;
        root %(w)s;
%(extra)s
    }
}
""" % {"d": self.dir, "e": error_log, "fmt": log_format, "log": self.access_log, "t": tmp,
       "a": addr, "p": self.port, "w": self.www, "extra": server_extra})
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", conf, "-e", error_log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: self._listening() or self.proc.poll() is not None, 10)
        assert self._listening(), "nginx did not start: %s" % self.proc.stderr.read()

    def _listening(self):
        return listening(self.port, self.addr)

    def url(self, name):
        return "http://%s:%d/%s" % (self.addr, self.port, name)

    def put(self, name, data, age=None):
        """Writes a file (its modification time age seconds back when given:
        an old Last-Modified keeps a cached copy fresh for a while) and
        returns its URL."""
        path = os.path.join(self.www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if age is not None:
            t = time.time() - age
            os.utime(path, (t, t))
        return self.url(name)

    def put_large(self, name, size):
        """A file of size bytes with varying content; returns its SHA-256."""
        return write_large(os.path.join(self.www, name), size)

    def log_lines(self):
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, count, timeout=10):
        wait_until(lambda: len(self.log_lines()) >= count, timeout)
        return self.log_lines()

    def stop(self):
        stop_process(self.proc)


VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"


class Vsftpd:
    """Debian's vsftpd on a free loopback port with its own configuration:
    anonymous logins see `root`; with `user` (a name and a password) a local
    account of that name logs in to its own writable home."""

    def __init__(self, workdir, name="vsftpd", extra="", user=None):
        self.dir = os.path.join(workdir, name)
        self.root = os.path.join(self.dir, "root")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(self.root)
        os.makedirs(empty)
        for d in (self.dir, self.root, empty):
            os.chmod(d, 0o755)
        self.port = free_port()
        self.log = os.path.join(self.dir, "vsftpd.log")
        self.conf = os.path.join(self.dir, "vsftpd.conf")
        lines = [
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
            "anonymous_enable=YES", "anon_root=%s" % self.root, "no_anon_password=YES",
            "ftp_username=ftp", "secure_chroot_dir=%s" % empty, "background=NO",
            # containers may refuse the namespaces and filters vsftpd sets up
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "xferlog_enable=YES", "vsftpd_log_file=%s" % self.log, "log_ftp_protocol=YES",
            "connect_from_port_20=NO", "use_localtime=NO",
        ]
        if user:
            lines += ["local_enable=YES", "write_enable=YES", "local_umask=022",
                      "userlist_enable=NO"]
        else:
            lines += ["local_enable=NO", "write_enable=NO"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        self.proc = subprocess.Popen([VSFTPD, self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        wait_until(lambda: self._listening() or self.proc.poll() is not None, 10)
        assert self._listening(), "vsftpd did not start: %s" % self.proc.stderr.read()

    def _listening(self):
        return listening(self.port)

    def put(self, name, data, age=86400):
        """Writes a file under the anonymous root, its modification time age
        seconds back: an old Last-Modified keeps a cached copy fresh."""
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        t = time.time() - age
        os.utime(path, (t, t))
        return path

    def put_large(self, name, size):
        """A file of size bytes with varying content; returns its SHA-256."""
        path = self.put(name, b"")
        return write_large(path, size)

    def url(self, path, login=""):
        return "ftp://%s127.0.0.1:%d/%s" % (login + "@" if login else "", self.port, path)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def commands(self):
        """The FTP commands vsftpd logged, in order."""
        return re.findall(r'FTP command: Client "[^"]*", "([^"]*)"', self.log_text())

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def vsftpd(workdir):
    v = Vsftpd(workdir)
    yield v
    v.stop()


class TcpServer:
    """A small TCP server of a test on address:port (a free loopback port
    by default): each connection is handed to handle(conn) in a thread of
    its own and closed afterwards; connections counts them."""

    def __init__(self, handle, address="127.0.0.1", port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        self.connections = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.sock.close()


def read_request(conn, complete):
    """Reads from conn until complete(data) or the peer's close (20 s at
    the most per read); the data."""
    conn.settimeout(20)
    data = b""
    while not complete(data):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_more(conn, buf, enough):
    """buf with what conn sends after it, until enough(buf); None when the
    peer closes first. For servers of the tests that read message by
    message on one connection."""
    while not enough(buf):
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    return buf


def read_message(conn, buf):
    """One message read from conn as an ordinary server reads a request,
    after the bytes buf already holds: (its header block up to the blank
    line, its body of as many bytes as its Content-Length says (none
    without one), the bytes after it), or None when the peer closes
    first."""
    buf = read_more(conn, buf, lambda b: b"\r\n\r\n" in b)
    if buf is None:
        return None
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    buf = read_more(conn, buf, lambda b: len(b) >= length)
    if buf is None:
        return None
    return head, buf[:length], buf[length:]


# ---- access-log lines and requests through a cache ----

def read_all(s):
    """Every byte received on socket s until the other side closes or
    resets; a time-out is an error."""
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def exchange(port, data, timeout=10):
    """Sends data (bytes, or text sent as Latin-1) to 127.0.0.1:port and
    returns everything answered until the close (read_all)."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(data)
        return read_all(s)


def split_reply(raw):
    """(status, headers with lower-case names (the first of each), body
    bytes) of one HTTP reply; fails when raw is none."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines and lines[0].startswith("HTTP/"), "no reply: %r" % raw[:300]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return int(lines[0].split()[1]), headers, body


def access_log_lines(b, count, timeout=10, exact=False, settle=0.0):
    """The non-empty lines of cache b's access log once it holds count of
    them (waiting settle seconds more for late ones); fails with the log
    when fewer come, or with exact when more do."""
    def lines():
        return [l for l in b.log_text(b.access_log).split("\n") if l.strip()]
    wait_until(lambda: len(lines()) >= count, timeout)
    if settle:
        time.sleep(settle)
    got = lines()
    if exact:
        assert len(got) == count, "expected %d access-log lines, got:\n%s" % (count, "\n".join(got))
    else:
        assert len(got) >= count, "expected %d access-log lines, got:\n%s" % (count, "\n".join(got))
    return got


def sha256_file(path):
    """The SHA-256 of a file's bytes, in hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# Access lines of a cache that answers HTTP, ICP and HTCP from the local
# machine only.
LOCAL_ACCESS = """
acl localhost src 127.0.0.1/255.255.255.255
http_access allow localhost
http_access deny all
icp_access allow localhost
icp_access deny all
"""

# The native access-log line: time, elapsed, client, tag/status, size,
# method, URL, ident, hierarchy/host, type.
LOG_LINE = re.compile(r"^ *\d+\.\d{3} +\d+ (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) ")


def log_entries(b):
    """The access log of cache b as (tag, status, method, url, hierarchy, host)."""
    out = []
    for line in b.log_text(b.access_log).splitlines():
        m = LOG_LINE.match(line)
        if m:
            out.append((m.group(2), m.group(3), m.group(5), m.group(6), m.group(8), m.group(9)))
    return out


def entries_for(b, url):
    return [e for e in log_entries(b) if e[3] == url]


def wait_entry(b, url, predicate=lambda e: True, timeout=10):
    """The last access-log entry for url that satisfies predicate, waiting
    for one; fails with the log when none comes."""
    found = wait_until(lambda: [e for e in entries_for(b, url) if predicate(e)], timeout)
    assert found, "no access-log line for %s in %s:\n%s" % (url, b.dir, b.log_text(b.access_log))
    return found[-1]


def fetch(b, url, timeout=30):
    """GET url through cache b; returns (status, body)."""
    status, _, body = fetch_full(b, url, timeout)
    return status, body


def http_request(port, method, url, headers=(), body=None, timeout=30):
    """One HTTP/1.0 request to 127.0.0.1:port with exactly the given header
    lines (and a Content-Length with body); returns (status or None, the
    reply's header bytes, body bytes)."""
    head = "%s %s HTTP/1.0\r\n" % (method, url)
    for h in headers:
        head += h + "\r\n"
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    data = exchange(port, head.encode() + b"\r\n" + (body or b""), timeout)
    hdrs, _, rest = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/\d\.\d (\d{3})", hdrs)
    return (int(m.group(1)) if m else None), hdrs, rest


def fetch_full(b, url, timeout=30):
    """GET url through cache b; returns (status, header text, body)."""
    status, head, body = http_request(b.http_port, "GET", url, timeout=timeout)
    return status, head.decode(errors="replace"), body


def cache_page(b, action):
    """The text of cache-manager page action of cache b."""
    status, body = fetch(b, "cache_object://localhost/%s" % action)
    assert status == 200, (status, body)
    return body.decode(errors="replace")


# ---- packet captures ----

TSHARK = shutil.which("tshark")


@contextlib.contextmanager
def tshark_capture(workdir, udp_ports, name="capture.pcap"):
    """Captures the UDP datagrams to and from udp_ports on the loopback
    interface with Debian's tshark while the block runs; yields the path of
    the capture file, complete once the block has left."""
    cap = os.path.join(workdir, name)
    flt = " or ".join("udp port %d" % p for p in udp_ports)
    dump = subprocess.Popen([TSHARK, "-i", "lo", "-f", flt, "-w", cap], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: os.path.exists(cap) and os.path.getsize(cap) > 0, 15), \
            "tshark did not start capturing"
        time.sleep(0.5)
        yield cap
        time.sleep(0.5)
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=15)


class PythonOrigin:
    """A small origin of the test's own on a free loopback port: handler is
    an http.server request handler class; each request gets its thread."""

    def __init__(self, handler):
        from http.server import ThreadingHTTPServer
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path if path.startswith("/") else "/" + path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def read_until_close(s):
    """Every byte received on socket s until the other side closes, resets
    or stops sending for the socket's time-out."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return out
        if not chunk:
            return out
        out += chunk


def raw_exchange(port, data, timeout=10):
    """Sends data to 127.0.0.1:port and returns every byte received until
    the other side closes (or stops sending for timeout seconds)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_until_close(s)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="brelk-e2e-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def origin(workdir):
    """An nginx origin server of the test (tests that need another kind
    define their own)."""
    o = NginxOrigin(workdir)
    yield o
    o.stop()


@pytest.fixture
def brelk_factory(request, workdir):
    """make(extra_config="", name=...) -> Brelk; every instance is stopped at
    the end, and its logs are printed when the test failed."""
    made = []

    def make(extra_config="", name=None):
        b = Brelk(workdir, extra_config, name or "brelk%d" % len(made))
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for b in made:
            print(b.report())
    reports = ["%s:\n%s" % (b.dir, text) for b in made for text in b.sanitizer_reports()]
    if reports:
        pytest.fail("sanitizer report from a program of this test:\n" + "\n".join(reports),
                    pytrace=False)


@pytest.fixture
def brelk(brelk_factory):
    """A server started with the default test configuration, ready."""
    b = brelk_factory()
    b.start()
    return b
