"""End-to-end tests of the FTP gateway: ftp:// URLs fetched through the
proxy from Debian's vsftpd on loopback (started here with its own
configuration: an anonymous tree, and a local user with a password when the
test runs as root), and from a small scripted FTP server in this file for
the replies vsftpd never gives."""

import base64
import hashlib
import html.parser
import os
import pwd
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import free_port, wait_until

VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"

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
    m = re.match(rb"HTTP/\d\.\d (\d{3})", r.stdout)
    body = b""
    if out is None and os.path.exists(body_path):
        with open(body_path, "rb") as f:
            body = f.read()
        os.unlink(body_path)
    return (int(m.group(1)) if m else None), r.stdout, body


def header(headers, name):
    m = re.search(rb"(?im)^" + name.encode() + rb":\s*(.*?)\r?$", headers)
    return m.group(1).decode() if m else None


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def access_tags(proxy, count, timeout=10):
    """The log tags of the first count access-log lines (e.g. TCP_MISS)."""
    def lines():
        return [l for l in proxy.log_text(proxy.access_log).splitlines() if l.strip()]
    wait_until(lambda: len(lines()) >= count, timeout)
    return [l.split()[3].split("/")[0] for l in lines()]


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
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def put(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        for d in (os.path.dirname(path),):
            os.chmod(d, 0o755)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def put_large(self, name, size):
        """A file of size bytes with varying content; returns its SHA-256."""
        h = hashlib.sha256()
        block = bytes(range(256)) * 4096
        path = self.put(name, b"")
        with open(path, "wb") as f:
            left, i = size, 0
            while left > 0:
                chunk = (block[i % 256:] + block[:i % 256])[:min(left, len(block))]
                f.write(chunk)
                h.update(chunk)
                left -= len(chunk)
                i += 1
        return h.hexdigest()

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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def vsftpd(workdir):
    v = Vsftpd(workdir)
    yield v
    v.stop()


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
