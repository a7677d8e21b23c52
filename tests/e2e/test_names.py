"""The resolver helpers of a running server: the pool of tarnwick processes
that "dns_children" asks for, their start message, and what happens when one
of them is killed. Names resolve against a dnsmasq that the test starts on a
loopback address of its own (port 53, local records only, no forwarding)."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import fetch, raw_exchange, wait_until

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


def _port_taken(addr):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind((addr, 53))
        except OSError:
            return True
    return False


@contextlib.contextmanager
def run_dnsmasq(*host_records):
    """A dnsmasq answering only its own records ("name,address") for
    brelk.test, on a pid-derived 127.x address, port 53; yields the address."""
    if not os.access(DNSMASQ, os.X_OK) or os.geteuid() != 0:
        pytest.skip("needs root and dnsmasq (Debian package dnsmasq-base)")
    pid = os.getpid()
    addr = "127.54.%d.%d" % (1 + (pid >> 8) % 250, 1 + pid % 250)
    proc = subprocess.Popen([
        DNSMASQ, "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--keep-in-foreground",
        "--bind-interfaces", "--listen-address=" + addr, "--port=53", "--user=root",
        "--pid-file=", "--log-facility=/dev/null", "--local-ttl=60", "--local=/brelk.test/"] +
        ["--host-record=" + r for r in host_records])
    try:
        assert wait_until(lambda: _port_taken(addr), 5), "dnsmasq did not start"
        yield addr
    finally:
        proc.terminate()
        proc.wait(timeout=5)


@pytest.fixture
def dnsmasq():
    with run_dnsmasq("one.brelk.test,127.0.0.5") as addr:
        yield addr


def tarnwick_children(parent):
    """Pids of the live "(tarnwick)" processes whose parent is parent."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == parent and fields[0] != "Z" and argv0 == b"(tarnwick)":
            pids.append(int(entry))
    return sorted(pids)


def test_five_resolvers_start_and_a_killed_one_is_noticed(brelk_factory, dnsmasq):
    b = brelk_factory("dns_children 5\ndns_nameservers %s" % dnsmasq)
    b.start()
    log = b.log_text()
    assert "helperOpenServers: Starting 5 'tarnwick' processes" in log
    assert "WARNING: Cannot run" not in log
    pids = wait_until(lambda: len(tarnwick_children(b.proc.pid)) == 5 and
                      tarnwick_children(b.proc.pid), 5)
    assert pids and len(pids) == 5, "expected five (tarnwick) children, saw %r" % pids

    os.kill(pids[2], signal.SIGKILL)
    b.wait_for_log(" exited")
    lines = [l for l in b.log_text().splitlines() if "exited" in l]
    assert len(lines) == 1 and "WARNING: tarnwick #" in lines[0] and "(FD " in lines[0], lines
    # four of five is more than half: the server goes on
    time.sleep(0.5)
    assert b.proc.poll() is None, "the server ended after one resolver exit"
    assert len(tarnwick_children(b.proc.pid)) == 4


def test_too_few_resolvers_end_the_server(brelk_factory, dnsmasq):
    b = brelk_factory("dns_children 2\ndns_nameservers %s" % dnsmasq)
    b.start()
    pids = wait_until(lambda: len(tarnwick_children(b.proc.pid)) == 2 and
                      tarnwick_children(b.proc.pid), 5)
    assert pids, "expected two (tarnwick) children"
    os.kill(pids[0], signal.SIGKILL)
    b.wait_for_log(" exited")
    time.sleep(0.3)
    assert b.proc.poll() is None, "one of two left is not below half"
    os.kill(pids[1], signal.SIGKILL)
    b.wait_for_log("FATAL: Too few tarnwick processes are running")
    assert b.wait_exit(timeout=10) == 1


def test_dns_page_times_unused_resolvers_from_1970(brelk_factory):
    """The page shows the seconds since each helper's last dispatch: for a
    helper never used that is since 1970, which must not overflow."""
    b = brelk_factory("http_access allow all\ndns_children 2")
    b.start()
    raw = raw_exchange(b.http_port, b"GET cache_object://localhost/dns HTTP/1.0\r\n\r\n")
    page = raw.partition(b"\r\n\r\n")[2].decode()
    rows = [l.split("\t") for l in page.splitlines() if l.strip().split("\t")[0].strip().isdigit()]
    assert len(rows) == 2, page
    now = time.time()
    for row in rows:
        assert abs(float(row[4]) - now) < 60, "%r on a page read at %.0f:\n%s" % (row, now, page)


def test_hosts_file_answers_before_dead_name_servers(brelk_factory, origin):
    """With name servers of its own that never answer, the resolver still
    answers the names and addresses of the hosts file, as the system's
    resolver does: localhost resolves and the request is served."""
    origin.put("hosts.txt", b"from the hosts file\n")
    # nothing listens on this loopback address: every query fails at once
    b = brelk_factory("http_access allow all\ndns_nameservers 127.9.9.9")
    b.start()
    status, body = fetch(b, "http://localhost:%d/hosts.txt" % origin.port)
    assert (status, body) == (200, b"from the hosts file\n"), (status, body)
