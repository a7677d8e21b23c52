"""What the README tells an operator to run, run for real: the logrotate
stanza with logfile_rotate 0, the GoAccess log formats on both access-log
formats, the systemd unit's start, reload and stop, a switch of the
access-log format under logfile_rotate 0, and the CONNECT ports and the
object size limit of the defaults."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, LOG_LINE, READY, TcpServer, log_entries, program, wait_until
from netns import private_netns
from test_report_pages import echo
from test_tunnel import ESTABLISHED, recv_exactly, tunnel

ALLOW = "http_access allow all\n"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme():
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read()


def readme_block(starts_with):
    """The indented block of the README whose first line starts so, unindented."""
    lines = readme().split("\n")
    for i, line in enumerate(lines):
        if line.startswith("    " + starts_with):
            block = []
            for text in lines[i:]:
                if text and not text.startswith("    "):
                    break
                block.append(text[4:])
            return "\n".join(block).strip("\n") + "\n"
    raise AssertionError("no README block starting with %r" % starts_with)


def goaccess_args(marker):
    """The arguments of the README's goaccess line that contains marker."""
    text = readme_block("goaccess access.log --log-format='" + marker)
    text = text.replace("\\\n", " ")
    return re.findall(r"--[a-z-]+='[^']*'|--[a-z-]+=\S+", text)


def fetch(b, url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                        "127.0.0.1:%d" % b.http_port, url], capture_output=True, text=True,
                       timeout=20)
    return r.stdout


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [l for l in f.read().split("\n") if l]


@pytest.mark.skipif(shutil.which("logrotate") is None, reason="logrotate is not installed")
def test_readme_logrotate_stanza_moves_logs_and_brelk_reopens(brelk_factory, origin, workdir):
    b = brelk_factory(ALLOW + "logfile_rotate 0")
    b.start()
    origin.put("a", b"x" * 100)
    assert fetch(b, origin.url("a")) == "200"
    stanza = readme_block("/PREFIX/var/log/brelk/access.log")
    logs = {"access.log": b.access_log, "cache.log": b.cache_log, "store.log": b.store_log}
    for name, path in logs.items():
        stanza = stanza.replace("/PREFIX/var/log/brelk/" + name, path)
    stanza = stanza.replace("/PREFIX/sbin/brelk -k rotate",
                            "%s -f %s -k rotate" % (program("brelk"), b.conf))
    if os.geteuid() != 0:
        stanza = "\n".join(l for l in stanza.split("\n") if "su nobody" not in l)
    assert "PREFIX" not in stanza
    conf = os.path.join(workdir, "logrotate.conf")
    with open(conf, "w") as f:
        f.write(stanza)
    os.chmod(conf, 0o644)
    before = len(lines_of(b.access_log))
    r = subprocess.run(["logrotate", "-f", "-s", os.path.join(workdir, "logrotate.state"), conf],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    moved = b.access_log + ".1"
    assert len(lines_of(moved)) == before
    # brelk has reopened its logs: new lines go to the new files only
    assert fetch(b, origin.url("a")) == "200"
    assert wait_until(lambda: len(lines_of(b.access_log)) == 1, 10)
    assert len(lines_of(moved)) == before
    assert os.path.exists(b.cache_log + ".1") and os.path.exists(b.store_log + ".1")
    fds = [os.readlink("/proc/%d/fd/%s" % (b.proc.pid, n))
           for n in os.listdir("/proc/%d/fd" % b.proc.pid)]
    for path in logs.values():
        assert path in fds, "brelk keeps %s open" % path
        assert path + ".1" not in fds, "brelk let go of the moved %s" % path


@pytest.mark.skipif(shutil.which("goaccess") is None, reason="goaccess is not installed")
@pytest.mark.parametrize("emulate,marker", [("off", "%x."), ("on", "%h ")])
def test_readme_goaccess_formats_read_every_line(brelk_factory, origin, workdir, emulate, marker):
    b = brelk_factory(ALLOW + "emulate_httpd_log %s" % emulate)
    b.start()
    origin.put("a", b"x" * 1000)
    codes = [fetch(b, origin.url("a")) for _ in range(3)] + [fetch(b, origin.url("missing"))]
    assert codes == ["200", "200", "200", "404"]
    assert wait_until(lambda: len(lines_of(b.access_log)) == 4, 10)
    out = os.path.join(workdir, "report.csv")
    r = subprocess.run(["goaccess", b.access_log, *[a.replace("'", "") for a in goaccess_args(marker)],
                        "-o", out], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    with open(out) as f:
        report = f.read()

    def general(name):
        m = re.search(r'"general",,,,,,,,"(\d+)","%s"' % name, report)
        assert m, name
        return int(m.group(1))

    assert general("valid_requests") == 4
    assert general("failed_requests") == 0
    assert general("unique_not_found") == 1
    sizes = [int(l.split()[4 if emulate == "off" else 9]) for l in lines_of(b.access_log)]
    assert general("bandwidth") == sum(sizes)
    assert origin.url("a") in report


def unit_commands():
    with open(os.path.join(ROOT, "share", "systemd", "brelk.service.in")) as f:
        unit = f.read()
    keys = {}
    for line in unit.split("\n"):
        m = re.match(r"^(\w+)=(.*)$", line)
        if m:
            keys[m.group(1)] = m.group(2)
    return unit, keys


def test_systemd_unit_starts_reloads_and_stops_as_systemd_would(brelk_factory, workdir):
    unit, keys = unit_commands()
    assert "ExecStop" not in keys, "a second SIGTERM after ExecStop ends the server at once"
    assert keys["KillMode"] == "mixed" and keys["KillSignal"] == "SIGTERM"
    assert int(keys["LimitNOFILE"]) >= 4096
    if shutil.which("systemd-analyze"):
        path = os.path.join(workdir, "brelk.service")
        with open(path, "w") as f:
            f.write(unit.replace("@BRELK_SBIN@", os.path.dirname(program("brelk")))
                    .replace("@BRELK_DATADIR@", workdir))
        r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr

    b = brelk_factory(ALLOW + "shutdown_lifetime 2 seconds")
    start = keys["ExecStart"].split()
    assert start[0] == "@BRELK_SBIN@/brelk"
    b.start(*[a for a in start[1:] if a != "-N"])  # the fixture adds -N itself
    assert "-N" in start
    reload = keys["ExecReload"].split()
    assert reload[0] == "@BRELK_SBIN@/brelk"
    r = b.run(*reload[1:])
    assert r.returncode == 0, r.stderr
    b.wait_for_log("Restarting Brelk Cache")
    b.wait_for_log(READY, count=2)
    # systemctl stop: SIGTERM to the server alone, then up to TimeoutStopSec
    stop_at = time.time()
    b.proc.send_signal(signal.SIGTERM)
    b.proc.wait(timeout=int(keys["TimeoutStopSec"]))
    assert b.proc.returncode == 0
    assert time.time() - stop_at < 2 + 5
    b.wait_for_log("Exiting normally")


# ---- a switch of the access-log format under logfile_rotate 0 ----

def signal_running(b, word):
    r = b.run("-k", word)
    assert r.returncode == 0, r.stderr



COMMON_LINE = re.compile(r'^\S+ \S+ - \[[^]]+\] "GET ')



def formats_of(path):
    """The formats of the lines of an access log, in order."""
    out = []
    for line in lines_of(path):
        out.append("native" if LOG_LINE.match(line) else "common" if COMMON_LINE.match(line) else line)
    return out



def test_format_switch_under_logfile_rotate_0_needs_the_file_moved_before_the_rotate(
        brelk_factory, origin):
    b = brelk_factory(ALLOW + "logfile_rotate 0")
    b.start()
    url = origin.put("a", b"a" * 100)
    rotations = [0]

    def logged(n):
        assert fetch(b, url) == "200"
        assert wait_until(lambda: len(lines_of(b.access_log)) == n, 10), lines_of(b.access_log)

    def rotate():
        rotations[0] += 1
        signal_running(b, "rotate")
        b.wait_for_log("accessLogRotate: Rotating", count=rotations[0])

    logged(1)
    b.write_config(ALLOW + "logfile_rotate 0\nemulate_httpd_log on")
    signal_running(b, "reconfigure")
    b.wait_for_log(READY, count=2)
    logged(2)
    rotate()
    logged(3)
    assert formats_of(b.access_log) == ["native", "common", "common"]
    assert not os.path.exists(b.access_log + ".0"), "logfile_rotate 0 renames nothing"
    # what the README says to do instead: move the file away, then rotate
    moved = b.access_log + ".1"
    os.rename(b.access_log, moved)
    rotate()
    logged(1)
    assert formats_of(b.access_log) == ["common"]
    assert formats_of(moved) == ["native", "common", "common"]


# ---- what the defaults let through and keep ----

def access_count(b, url):
    return sum(1 for e in log_entries(b) if e[3] == url)



def swapouts(b):
    """The swap files of b's store log: URL -> file number of its last SWAPOUT."""
    out = {}
    for line in lines_of(b.store_log):
        f = line.split()
        if len(f) > 3 and f[1] == "SWAPOUT":
            out[f[-1]] = f[2]
    return out



def default_file_lines(b):
    """The active lines of the generated default brelk.conf that the test
    configuration of b does not already hold."""
    path = os.path.join(BUILD_DIR, "configure", "brelk.conf")
    with open(path) as f:
        active = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    base = set(b.base_config())
    return [l for l in active if l not in base]



def connect_reply(b, port):
    """CONNECT to 127.0.0.1:port through b: (status, what came back through
    the tunnel for a ping)."""
    with tunnel(b, port) as s:
        head = recv_exactly(s, len(ESTABLISHED))
        if head != ESTABLISHED:
            return int(head.split()[1]), None
        s.sendall(b"ping")
        return 200, recv_exactly(s, 4)



def test_default_file_tunnels_connect_to_port_443_alone(brelk_factory):
    # port 443 of a namespace of the test's own, taken by nothing else
    with private_netns():
        https = TcpServer(echo, port=443)
        other = TcpServer(echo, port=8443)
        try:
            b = brelk_factory()
            b.write_config("\n".join(default_file_lines(b)))
            assert "http_access deny CONNECT !SSL_ports" in b.extra_config
            b.start()
            assert connect_reply(b, 443) == (200, b"ping")
            assert connect_reply(b, 8443) == (403, None)
            assert other.connections == 0
            # the README's ways to let 8443 through as well: on the line of
            # port 443, or on a line of its own below it
            lines = default_file_lines(b)
            at = lines.index("acl SSL_ports port 443")
            for n, ports in enumerate([["acl SSL_ports port 443 8443"],
                                       ["acl SSL_ports port 443", "acl SSL_ports port 8443"]]):
                b.write_config("\n".join(lines[:at] + ports + lines[at + 1:]))
                signal_running(b, "reconfigure")
                b.wait_for_log(READY, count=2 + n)
                assert connect_reply(b, 8443) == (200, b"ping")
                assert connect_reply(b, 443) == (200, b"ping")
                assert connect_reply(b, 563) == (403, None)
        finally:
            https.stop()
            other.stop()



def test_objects_larger_than_the_default_maximum_object_size_are_never_cached(brelk_factory, origin):
    b = brelk_factory(ALLOW)
    b.start()
    limit = 4096 * 1024
    # the reply headers count: a body of the limit itself is over it
    big = origin.put("big", b"b" * limit, age=86400)
    small = origin.put("small", b"s" * (limit - 1024), age=86400)

    def fetched(url, times):
        for _ in range(times):
            assert fetch(b, url) == "200"
        assert wait_until(lambda: access_count(b, url) >= times, 10)
        return [l for l in origin.log_lines() if l.startswith("GET /%s " % url.rsplit("/", 1)[1])]

    assert len(fetched(small, 1)) == 1
    assert wait_until(lambda: small in swapouts(b), 20)
    assert len(fetched(small, 1)) == 1, "the smaller object is a hit"
    assert len(fetched(big, 2)) == 2, "every request for the larger one goes to the server"
    assert big not in swapouts(b)
    # raised, the limit lets it be cached at its next fetch
    b.write_config(ALLOW + "maximum_object_size 64 MB")
    signal_running(b, "reconfigure")
    b.wait_for_log(READY, count=2)
    assert len(fetched(big, 1)) == 3
    assert wait_until(lambda: big in swapouts(b), 20)
    assert len(fetched(big, 1)) == 3
