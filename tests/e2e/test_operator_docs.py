"""What the README tells an operator to run, run for real: the logrotate
stanza with logfile_rotate 0, the GoAccess commands on both access-log
formats, the systemd unit's start, reload and stop, the wait for the end of
a reconfigure, a switch of the access-log format under logfile_rotate 0, the
CONNECT ports and the object size limit of the defaults, a second server on
one machine (started in the background and as a systemd unit of its own,
with what goes wrong when it shares or lacks a file of its own), the second
server as the first's parent or sibling, and a nearly full cache that
stores nothing new."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import (BUILD_DIR, LOG_LINE, READY, TcpServer, cache_page, exchange, fetch_full,
                      free_port, log_entries, program, split_reply, wait_until)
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
def test_readme_goaccess_commands_write_a_report_of_every_line(brelk_factory, origin, workdir,
                                                               emulate, marker):
    b = brelk_factory(ALLOW + "emulate_httpd_log %s" % emulate)
    b.start()
    origin.put("a", b"x" * 1000)
    codes = [fetch(b, origin.url("a")) for _ in range(3)] + [fetch(b, origin.url("missing"))]
    assert codes == ["200", "200", "200", "404"]
    assert wait_until(lambda: len(lines_of(b.access_log)) == 4, 10)
    # the README's line as it stands, without a terminal, in the log's directory
    command = readme_block("goaccess access.log --log-format='" + marker)
    assert " -o report.html" in command
    r = subprocess.run(["bash", "-c", command], cwd=os.path.dirname(b.access_log),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "<html" not in r.stdout, "the report goes to the file, not to standard output"
    with open(os.path.join(os.path.dirname(b.access_log), "report.html")) as f:
        report = f.read()
    # the report's data: the last "general" object (the page's script holds an
    # empty one first)
    found = re.findall(r'"general": *(\{[^}]*\})', report)
    assert found, report[:500]
    general = json.loads(found[-1])
    assert general["valid_requests"] == 4 and general["failed_requests"] == 0, general
    assert general["unique_not_found"] == 1
    sizes = [int(l.split()[4 if emulate == "off" else 9]) for l in lines_of(b.access_log)]
    assert general["bandwidth"] == sum(sizes)
    assert origin.url("a").replace("/", "\\/") in report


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


# ---- when a reconfigure is done ----

def readme_commands(starts_with, replacements):
    """The README's block of shell commands that starts so, with its
    installation paths replaced by the harness's."""
    text = readme_block(starts_with)
    for old, new in replacements:
        text = text.replace(old, new)
    assert "PREFIX" not in text and not re.search(r"(^|[\s\"'])out/", text), text
    return text


@pytest.mark.parametrize("refused", [False, True], ids=["read", "refused"])
def test_readme_reconfigure_wait_returns_once_the_new_file_is_in_force(brelk_factory, origin,
                                                                       refused):
    b = brelk_factory(ALLOW)
    b.start()
    url = origin.put("a", b"a" * 100)
    assert fetch(b, url) == "200"
    b.write_config("acl origin dst 127.0.0.1/255.255.255.255\n"
                   + ("http_access deny nosuch\n" if refused else "http_access deny origin\n")
                   + ALLOW)
    script = readme_commands("n=$(grep -c", [
        ("out/var/log/brelk/cache.log", b.cache_log),
        ("out/sbin/brelk", "%s -f %s" % (program("brelk"), b.conf))])
    r = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30,
                       env=b.env)
    b.one_shot_stderr.append(r.stderr)
    if refused:
        # the command fails, and the script does not wait for a reconfigure
        assert r.returncode == 1, r.stderr
        assert "no signal sent: the running server is unchanged" in r.stderr
        assert b.log_text().count(READY) == 1
        assert fetch(b, url) == "200"
    else:
        assert r.returncode == 0, r.stderr
        assert b.log_text().count(READY) == 2
        assert fetch(b, url) == "403"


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


# ---- a second server on one machine ----

def replace_lines(b, lines, copy_of=None):
    """Makes cache b's configuration the harness's (or a copy of the one of
    cache copy_of) with these lines in the place of its lines of the same
    keywords (http_port and cache_dir lines add up, so a line added after
    them would not replace them). lines may be a function of b, for ports
    chosen again by a retried start."""
    base = (copy_of or b).base_config

    def config():
        new = lines(b) if callable(lines) else lines
        keys = {l.split()[0] for l in new}
        return [l for l in base() if l.split()[0] not in keys] + new

    b.base_config = config
    b.write_config(b.extra_config)



def fetch_status(b, url):
    status, _, body = split_reply(exchange(b.http_port, "GET %s HTTP/1.0\r\n\r\n" % url))
    return status, body



def lines_text(path):
    return "\n".join(lines_of(path))



def readme_second_server_lines(first, second):
    """The README's lines of a second server with the paths of the harness:
    its pid file and cache directory in its own directory, its logs beside
    the first server's under names of their own."""
    text = readme_block("http_port 3129")
    udp = free_port(socket.SOCK_DGRAM)
    for old, new in (("/PREFIX/var/run/brelk2.pid", second.pid_file),
                     ("/PREFIX/var/cache/brelk2", second.path("cache2")),
                     ("/PREFIX/var/log/brelk/", first.dir + "/")):
        text = text.replace(old, new)
    assert "PREFIX" not in text
    second.cache_log = os.path.join(first.dir, "cache2.log")
    second.access_log = os.path.join(first.dir, "access2.log")
    second.store_log = os.path.join(first.dir, "store2.log")

    def lines(b):
        ports = {"3129": b.http_port, "3131": b.icp_port, "4828": udp}
        return [re.sub(r"^(\w+_port) (\d+)$", lambda m: "%s %d" % (m.group(1), ports[m.group(2)]), l)
                for l in text.strip("\n").split("\n")]
    return lines



def second_server_beside(brelk_factory, extra=ALLOW):
    """A first server, started, and a second one whose file is a copy of the
    first's with the README's lines in place of its own; not started."""
    first = brelk_factory(extra)
    first.start()
    second = brelk_factory(extra)
    replace_lines(second, readme_second_server_lines(first, second), copy_of=first)
    return first, second



def test_readme_second_server_runs_beside_the_first_on_files_of_its_own(brelk_factory, origin):
    first, second = second_server_beside(brelk_factory)
    r = second.run("-z")
    assert r.returncode == 0, r.stderr
    assert os.path.isdir(second.path("cache2", "0F", "FF"))
    second._give_to_server_user()
    second.start(create_swap=False)
    url1 = origin.put("a", b"a" * 100, age=86400)
    url2 = origin.put("b", b"b" * 100, age=86400)
    assert fetch(first, url1) == "200"
    assert fetch(second, url2) == "200"
    assert wait_until(lambda: access_count(first, url1) == 1, 10)
    assert wait_until(lambda: access_count(second, url2) == 1, 10)
    assert access_count(first, url2) == 0 and access_count(second, url1) == 0
    assert wait_until(lambda: url1 in swapouts(first) and url2 in swapouts(second), 10)
    assert url1 not in swapouts(second) and url2 not in swapouts(first)
    assert first.server_pid() == first.proc.pid and second.server_pid() == second.proc.pid
    # -k with the second's file reaches the second alone
    signal_running(second, "rotate")
    assert wait_until(lambda: os.path.exists(second.access_log + ".0"), 10)
    assert wait_until(lambda: os.path.exists(second.cache_log + ".0"), 10)
    assert not os.path.exists(first.access_log + ".0") and not os.path.exists(first.cache_log + ".0")
    signal_running(second, "interrupt")
    assert second.wait_exit() == 0
    assert first.proc.poll() is None and first.run("-k", "check").returncode == 0



def alive(pid):
    """Whether process pid runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def x_cache(b, url):
    status, head, _ = fetch_full(b, url)
    assert status == 200, head
    return [l for l in head.split("\r\n") if l.startswith("X-Cache: ")]


@pytest.mark.parametrize("how", ["readme", "in the foreground", "under timeout"])
def test_readme_second_server_starts_in_a_session_of_its_own(brelk_factory, origin, how):
    """Started as the README says, the second server outlives the terminal
    that started it; started in the foreground, it ends with the terminal's
    process group, as the README says."""
    # the default number of resolvers: the pool ends the server once fewer
    # than half of them are left
    first, second = second_server_beside(brelk_factory, ALLOW + "dns_children 5")
    out = os.path.join(first.dir, "brelk2.out")
    commands = readme_commands("/PREFIX/sbin/brelk -f /PREFIX/etc/brelk/brelk2.conf -z", [
        ("/PREFIX/sbin/brelk", program("brelk")), ("/PREFIX/etc/brelk/brelk2.conf", second.conf),
        ("/PREFIX/var/log/brelk/brelk2.out", out)])
    make, start = commands.split("\n", 1)
    foreground = "%s -f %s" % (program("brelk"), second.conf)
    start = {"readme": start, "in the foreground": foreground,
             "under timeout": "timeout 10 " + foreground}[how]
    # a terminal's session: its shell, and what it starts in its process group
    terminal = subprocess.Popen(["bash", "-c", make + "\n" + start + "\nsleep 60\n"],
                                start_new_session=True, env=second.env,
                                stdout=open(second.stdout_path, "a"),
                                stderr=open(second.stderr_path, "a"))
    pid = watchdog = None
    try:
        second.wait_for_log(READY, timeout=30)
        pid = second.server_pid()
        watchdog = parent_of(pid)
        assert watchdog != terminal.pid
        if how != "under timeout":
            os.killpg(terminal.pid, signal.SIGHUP)  # the terminal closes
        if how == "readme":
            assert wait_until(lambda: not alive(terminal.pid), 10)
            time.sleep(2)
            assert alive(pid) and alive(watchdog)
            assert second.run("-k", "check").returncode == 0
            assert "Brelk Parent: child process %d started" % pid in second.log_text(out)
            # each says its own name
            assert x_cache(second, origin.put("b", b"b")) == ["X-Cache: MISS from brelk2"]
            assert x_cache(first, origin.put("a", b"a")) == ["X-Cache: MISS from localhost"]
        else:
            assert wait_until(lambda: not alive(pid) and not alive(watchdog), 30)
            # the signal reached its resolvers as well: a closed terminal's
            # SIGHUP makes the server read its file again, so their loss
            # ends it; timeout's SIGTERM ends it by itself, unless their loss
            # comes first
            log = second.log_text()
            lost = "FATAL: Too few tarnwick processes are running" in log
            if how == "in the foreground":
                assert lost, log
            else:
                assert lost or "Exiting normally" in log, log
    finally:
        if pid and alive(pid):
            os.kill(pid, signal.SIGINT)
            wait_until(lambda: not alive(pid) and not alive(watchdog), 15)
        try:
            os.killpg(terminal.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        terminal.wait()


def test_readme_second_unit_runs_the_second_server_alone(brelk_factory, workdir):
    first, second = second_server_beside(brelk_factory)
    second.create_swap_dirs()
    # what the README's command expects in the directory it runs in
    out = os.path.join(workdir, "out")
    for sub in ("share/brelk", "etc/brelk"):
        os.makedirs(os.path.join(out, sub))
    sbin = os.path.dirname(program("brelk"))
    unit, _ = unit_commands()
    unit = unit.replace("@BRELK_SBIN@", sbin).replace("@BRELK_DATADIR@", out + "/share/brelk")
    with open(os.path.join(out, "share", "brelk", "brelk.service"), "w") as f:
        f.write(unit)
    conf2 = os.path.join(out, "etc", "brelk", "brelk2.conf")
    shutil.copyfile(second.conf, conf2)
    made = os.path.join(workdir, "brelk2.service")
    command = readme_block('sed "s|/brelk |')
    command = command[:command.index("systemctl")]  # no systemd to enable it here
    command = command.replace(">/etc/systemd/system/brelk2.service", ">" + made)
    r = subprocess.run(["bash", "-c", command], cwd=workdir, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    with open(made) as f:
        text = f.read()
    changed = [new for old, new in zip(unit.split("\n"), text.split("\n")) if old != new]
    assert changed == ["ExecStart=%s/brelk -f %s -N" % (sbin, conf2),
                       "ExecReload=%s/brelk -f %s -k reconfigure" % (sbin, conf2)]
    if shutil.which("systemd-analyze"):
        r = subprocess.run(["systemd-analyze", "verify", made], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
    # its two commands as systemd runs them (with -D, as every test server)
    start = changed[0].split("=", 1)[1].split() + ["-D"]
    second.proc = subprocess.Popen(start, env=second.env, stdout=open(second.stdout_path, "a"),
                                   stderr=open(second.stderr_path, "a"))
    second.wait_for_log(READY)
    assert second.server_pid() == second.proc.pid
    r = subprocess.run(changed[1].split("=", 1)[1].split(), env=second.env, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    second.wait_for_log(READY, count=2)
    assert "Restarting Brelk Cache" not in first.log_text()


@pytest.mark.parametrize("shared", ["pid file", "HTTP port", "cache directory not made"])
def test_a_second_server_that_shares_or_lacks_a_file_of_its_own_ends(brelk_factory, shared):
    first = brelk_factory(ALLOW)
    first.start()
    second = brelk_factory(ALLOW)
    if shared == "pid file":
        replace_lines(second, ["pid_filename %s" % first.pid_file])
        second.create_swap_dirs()
        expected = "brelk is already running, process %d\n" % first.proc.pid
    elif shared == "HTTP port":
        replace_lines(second, ["http_port %d" % first.http_port])
        second.create_swap_dirs()
        expected = "FATAL: Cannot open HTTP Port"
    else:
        expected = "FATAL: \tFailed to verify one of the swap directories"
    r = second.run("-N", "-D")
    assert r.returncode == 1, r.stdout + r.stderr
    assert expected in r.stderr
    if shared == "pid file":
        assert not os.path.exists(second.cache_log), "it stops before it opens its log"
    if shared == "cache directory not made":
        missing = [l for l in second.log_text().split("\n") if "No such file or directory" in l]
        assert missing and second.path("cache") in missing[0], second.log_text()
    assert first.server_pid() == first.proc.pid
    assert first.run("-k", "check").returncode == 0
    status, _ = fetch_status(first, "cache_object://localhost/info")
    assert status == 200



def test_two_servers_on_one_cache_directory_write_over_each_others_files(brelk_factory, origin):
    first = brelk_factory(ALLOW)
    first.start()
    first.wait_for_log("Loaded Icons.")
    second = brelk_factory(ALLOW)
    replace_lines(second, ["cache_dir %s 16 4 4" % first.path("cache")])
    second.start(create_swap=False)
    second.wait_for_log("Loaded Icons.")
    # bodies of one size: the two files differ only in the object they hold
    theirs = origin.put("y00", b"y" * 4000, age=86400)
    assert fetch(second, theirs) == "200"
    assert wait_until(lambda: theirs in swapouts(second), 10)
    their_file = swapouts(second)[theirs]
    mine = [origin.put("x%02d" % i, b"x" * 4000, age=86400) for i in range(40)]
    for url in mine:
        assert fetch(first, url) == "200"
    assert wait_until(lambda: all(u in swapouts(first) for u in mine), 10)
    assert their_file in swapouts(first).values(), "the first writes over a file of the second"
    for b in (first, second):  # the second stops last
        b.signal(signal.SIGINT)
        assert b.wait_exit() == 0
    first.start()
    first.wait_for_log("Completed Validation Procedure", timeout=15)
    # the journal is the second's: the first's own objects are fetched again
    assert fetch(first, mine[0]) == "200"
    # the second's object, whose file holds one of the first's, is fetched
    # again too, never served from that file
    status, body = fetch_status(first, theirs)
    assert (status, body) == (200, b"y" * 4000)
    assert wait_until(lambda: access_count(first, theirs) == 1, 10)
    tags = {e[3]: e[0] for e in log_entries(first)}
    assert "HIT" not in tags[mine[0]] and "HIT" not in tags[theirs], tags
    got = [l for l in origin.log_lines() if "/y00 " in l or "/x00 " in l]
    assert len(got) == 4, got



def test_two_servers_on_one_access_and_store_log_rotate_under_each_other(brelk_factory, origin):
    first = brelk_factory(ALLOW)
    first.start()
    second = brelk_factory(ALLOW)
    replace_lines(second, ["cache_access_log %s" % first.access_log,
                           "cache_store_log %s" % first.store_log])
    second.access_log, second.store_log = first.access_log, first.store_log
    second.start()
    urls = [origin.put(n, n.encode() * 1000, age=86400) for n in ("a", "b", "c", "d")]
    assert fetch(first, urls[0]) == "200" and fetch(second, urls[1]) == "200"
    assert wait_until(lambda: all(u in lines_text(first.access_log) for u in urls[:2]), 10)
    assert wait_until(lambda: all(u in lines_text(first.store_log) for u in urls[:2]), 10)
    signal_running(first, "rotate")
    # in the first's new cache log: it is rotated before the access log
    first.wait_for_log("accessLogRotate: Rotating")
    assert fetch(first, urls[2]) == "200" and fetch(second, urls[3]) == "200"
    for path in (first.access_log, first.store_log):
        assert wait_until(lambda: urls[3] in lines_text(path + ".0"), 10), \
            "the second goes on writing into the renamed %s" % path
        assert wait_until(lambda: urls[2] in lines_text(path), 10)
        assert urls[3] not in lines_text(path) and urls[2] not in lines_text(path + ".0")


# ---- neighbour caches ----

def logged(b, url):
    """The access-log entries of cache b for url (a query logged cut after
    its "?")."""
    cut = url.split("?")[0] + "?" if "?" in url else url
    return [e for e in log_entries(b) if e[3] == cut]


@pytest.mark.parametrize("kind", ["parent", "sibling"])
def test_readme_neighbour_example_logs_what_the_readme_says(brelk_factory, origin, kind):
    """The README's second server as the first's parent or sibling, both on
    the default file's access lines."""
    first = brelk_factory()
    defaults = "\n".join(default_file_lines(first))
    first.write_config(defaults)
    first.start()
    second = brelk_factory()
    replace_lines(second, readme_second_server_lines(first, second), copy_of=first)
    second.write_config(defaults)
    second.create_swap_dirs()
    second.start(create_swap=False)
    line = readme_block("cache_peer 127.0.0.1 parent 3129 3131").strip()
    line = line.replace("parent 3129 3131", "%s %d %d" % (kind, second.http_port, second.icp_port))
    first.write_config(defaults + "\n" + line)
    signal_running(first, "reconfigure")
    first.wait_for_log(READY, count=2)

    held = origin.put("held", b"h" * 1000, age=86400)
    assert fetch(second, held) == "200"  # through port 3129 before
    assert wait_until(lambda: held in swapouts(second), 10)
    fresh = origin.put("fresh", b"f" * 1000, age=86400)
    origin.put("cgi-bin/page", b"c" * 1000, age=86400)
    origin.put("page", b"p" * 1000, age=86400)
    stopped = [origin.url("cgi-bin/page"), origin.url("page") + "?x=1"]
    for url in [fresh, held] + stopped:
        assert fetch(first, url) == "200"
    assert wait_until(lambda: all(logged(first, u) for u in [fresh, held] + stopped), 10)

    def hier(url):
        (e,) = logged(first, url)
        return e[0], e[1], e[4], e[5]

    query = lambda url, tag: (tag, "000", "ICP_QUERY", url, "NONE", "-")
    if kind == "parent":
        assert hier(fresh) == ("TCP_MISS", "200", "FIRST_PARENT_MISS", "127.0.0.1")
        assert logged(second, fresh) == [query(fresh, "UDP_MISS"),
                                         ("TCP_MISS", "200", "GET", fresh, "DIRECT", "127.0.0.1")]
        assert wait_until(lambda: fresh in swapouts(second), 10), "the parent keeps a copy"
    else:
        assert hier(fresh) == ("TCP_MISS", "200", "DIRECT", "127.0.0.1")
        assert logged(second, fresh) == [query(fresh, "UDP_MISS")]
    assert hier(held) == ("TCP_MISS", "200", kind.upper() + "_HIT", "127.0.0.1")
    assert logged(second, held)[1:] == [query(held, "UDP_HIT"),
                                        ("TCP_MEM_HIT", "200", "GET", held, "NONE", "-")]
    # the words of the default hierarchy_stoplist: straight to the origin,
    # to a parent only when the origin cannot be reached
    for url in stopped:
        assert hier(url) == ("TCP_MISS", "200", "DIRECT", "127.0.0.1")
        assert logged(second, url) == []
    unreachable = "http://127.0.0.1:%d/page?x=1" % free_port()
    assert fetch(first, unreachable) == "503"
    assert wait_until(lambda: logged(first, unreachable), 10)
    tried = [e[:3] for e in logged(second, unreachable)]
    assert tried == ([("TCP_MISS", "503", "GET")] if kind == "parent" else []), tried
    # the digest, fetched at the first miss and answered by the second itself
    digest = "http://brelk2:%d/brelk-internal-periodic/store_digest" % second.http_port
    assert [e for e in log_entries(second) if "store_digest" in e[3]] == [
        ("TCP_MEM_HIT", "200", "GET", digest, "NONE", "-")]


# ---- a nearly full cache ----

def readme_inline(pattern):
    """The groups of the README's words that match pattern, with the line
    ends inside them read as spaces."""
    m = re.search(pattern, readme())
    assert m, "the README has no %r" % pattern
    return [re.sub(r"\s+", " ", g) for g in m.groups()]


def test_a_nearly_full_cache_stores_nothing_new_until_its_marks_move(brelk_factory, origin):
    (page_command,) = readme_inline(r"`(out/bin/client -p\s+3128\s+mgr:store_check_cachable_stats)`")
    page_command = page_command.replace("out/bin/client", program("client")).split()
    low, high = readme_inline(r"\(`cache_swap_low (\d+)` and `cache_swap_high (\d+)`\) move that point up")

    def cachable_counts(b):
        """The counters of the page, read as the README says."""
        argv = [a if a != "3128" else str(b.http_port) for a in page_command]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=b.env)
        b.one_shot_stderr.append(r.stderr)
        assert r.returncode == 0 and "200 OK" in r.stdout, r.stdout + r.stderr
        return {k: int(v) for k, v in re.findall(r"^(\S+)\t(\d+)$", r.stdout, re.M)}

    b = brelk_factory(ALLOW)
    replace_lines(b, ["cache_dir %s 2 1 1" % b.path("cache")])
    b.start()
    # objects all in use fill it up to the first refusal
    urls = []
    while cachable_counts(b)["no.lru_age_too_low"] == 0:
        assert len(urls) < 200, cachable_counts(b)
        urls.append(origin.put("o%03d" % len(urls), b"o" * 16000, age=86400))
        assert fetch(b, urls[-1]) == "200"
    used = float(re.search(r"Percent Used: ([\d.]+)%", cache_page(b, "storedir")).group(1))
    assert 94.3 <= used < 95, used
    # all but the last one are on disk
    assert wait_until(lambda: [u in swapouts(b) for u in urls] == [True] * (len(urls) - 1) + [False],
                      10)

    def fetched_twice(name):
        url = origin.put(name, b"n" * 16000, age=86400)
        refused = cachable_counts(b)["no.lru_age_too_low"]
        assert [fetch(b, url) for _ in range(2)] == ["200", "200"]
        wait_until(lambda: url in swapouts(b), 2)
        gets = [l for l in origin.log_lines() if l.startswith("GET /%s " % name)]
        return len(gets), cachable_counts(b)["no.lru_age_too_low"] - refused, url in swapouts(b)

    # each fetch of a new object goes to the server, refused by the age
    assert fetched_twice("new") == (2, 2, False)
    # the README's higher marks put the fill below the low one
    b.write_config(ALLOW + "cache_swap_low %s\ncache_swap_high %s" % (low, high))
    signal_running(b, "reconfigure")
    b.wait_for_log(READY, count=2)
    assert fetched_twice("new2") == (1, 0, True)
