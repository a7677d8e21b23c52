"""The server as a process: command line, start-up, signals, reconfigure,
rotate, the orderly shutdown, the fatal paths and the watchdog parent."""

import os
import re
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import READY, TcpServer, cache_page, fetch, free_port, program, wait_until
from test_answers import ALLOW_ALL

LINE_STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\| "


def version():
    with open(os.path.join(os.path.dirname(program("brelk")), "generated", "build_config.h")) as f:
        return re.search(r'#define BRELK_VERSION "([^"]*)"', f.read()).group(1)


def test_version_prints_and_exits_zero(brelk_factory):
    b = brelk_factory()
    r = b.run("-v", with_config=False)
    assert r.returncode == 0
    assert r.stdout == "Brelk Cache: Version %s\n" % version()


@pytest.mark.parametrize("args", [["-h"], ["-q"], ["-k", ""], ["-k", "bogus"], ["-a"]])
def test_usage_and_status_one_for_bad_command_lines(brelk_factory, args):
    r = brelk_factory().run(*args, with_config=False)
    assert r.returncode == 1
    assert "Usage: brelk [-dhsvzCDFNRVYX] [-f config-file] [-[au] port] [-k signal]\n" in r.stderr
    assert "       -Y        Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.\n" in r.stderr


def test_check_without_running_copy(brelk_factory):
    b = brelk_factory()
    r = b.run("-k", "check")
    assert r.returncode == 1
    assert "brelk: ERROR: No running copy\n" in r.stderr
    with open(b.pid_file, "w") as f:  # an empty pid file names no copy either
        pass
    r = b.run("-k", "check")
    assert (r.returncode, "No running copy" in r.stderr) == (1, True)


def test_k_without_pid_file_name(brelk_factory):
    b = brelk_factory("pid_filename none")
    r = b.run("-k", "shutdown")
    assert r.returncode == 1
    assert "brelk: ERROR: No pid file name defined\n" in r.stderr


def test_k_refuses_a_pid_file_that_is_a_symlink(brelk_factory, workdir):
    b = brelk_factory()
    other = os.path.join(workdir, "other.pid")
    with open(other, "w") as f:
        f.write("%d\n" % os.getpid())
    os.symlink(other, b.pid_file)
    r = b.run("-k", "check")
    assert r.returncode == 1
    assert "Could not read pid file" in r.stderr


def test_k_parse_exits_with_the_count_of_unknown_lines(brelk_factory):
    b = brelk_factory("no_such_directive 1\nanother_one\nHTTP_PORT 80")
    r = b.run("-k", "parse")
    assert r.returncode == 3, r.stderr


def test_k_parse_counts_values_followed_by_ignored_words(brelk_factory):
    """Words after a value keep the value, are named with their line, and
    count in the exit status like unknown lines."""
    b = brelk_factory("cache_mem 8 MB extra\nshutdown_lifetime 1 seconds extra\n"
                      "negative_ttl 3 days 4 hours\nno_such_directive 1")
    r = b.run("-k", "parse")
    assert r.returncode == 4, r.stderr
    for words in ("extra", "extra", "4 hours"):
        assert "'%s' after the value ignored" % words in r.stderr, r.stderr
    assert r.stderr.count("after the value ignored") == 3, r.stderr


def test_dash_m_is_refused_through_the_fatal_path(brelk_factory):
    r = brelk_factory().run("-m")
    assert r.returncode == 1
    assert "FATAL: " in r.stderr


def test_start_serves_then_sigint_exits_normally(brelk):
    log = brelk.log_text()
    assert re.search(r"^%sStarting Brelk Cache version %s for \S+-Linux\.\.\.$" %
                     (LINE_STAMP, re.escape(version())), log, re.M), log
    assert re.search(r"^%sReady to serve requests\.$" % LINE_STAMP, log, re.M), log
    assert brelk.server_pid() == brelk.proc.pid
    mode = os.lstat(brelk.pid_file).st_mode
    assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o644
    # The periodic events run: the store maintenance queues its next pass.
    brelk.signal(signal.SIGUSR2)
    brelk.wait_for_log("eventRun: Running 'storeMaintain'", timeout=5)
    t0 = time.monotonic()
    brelk.signal(signal.SIGINT)
    assert brelk.wait_exit() == 0
    took = time.monotonic() - t0
    assert took < 5, took
    log = brelk.log_text()
    assert "Waiting 0 seconds for active connections to finish" in log
    assert "Shutting down..." in log
    assert re.search(r"%sBrelk Cache \(Version %s\): Exiting normally\.\n" %
                     (LINE_STAMP, re.escape(version())), log), log
    assert not os.path.lexists(brelk.pid_file)


def _accepted_by(pid, server_port, client_port):
    """True when the server side of the loopback connection from client_port
    to server_port is a descriptor of process pid (a connection still in the
    listen queue has no socket inode yet)."""
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if (int(local.split(":")[1], 16) == server_port and
                    int(remote.split(":")[1], 16) == client_port):
                inode = fields[9]
    if not inode or inode == "0":
        return False
    fd_dir = "/proc/%d/fd" % pid
    for n in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, n)) == "socket:[%s]" % inode:
                return True
        except OSError:
            pass
    return False


def hold_connection(b):
    """An open client connection, which keeps a shutting-down server waiting
    for its transfer; an idle server ends as soon as nothing is left to wait
    for, so the grace times can only be seen with one."""
    try:
        conn = socket.create_connection(("127.0.0.1", b.http_port), timeout=2)
    except OSError:
        pytest.skip("no HTTP listening port yet to hold a connection on")
    # A connection still in the listen queue when the signal closes the port
    # is never accepted: wait until the server holds its socket.
    client_port = conn.getsockname()[1]
    assert wait_until(lambda: _accepted_by(b.proc.pid, b.http_port, client_port), 20), \
        "the server never accepted the held connection"
    return conn


def test_sigterm_logs_the_grace_time_and_exits_normally(brelk_factory):
    b = brelk_factory("shutdown_lifetime 2 seconds")
    b.start()
    b.signal(signal.SIGTERM)
    b.wait_for_log("Waiting 2 seconds for active connections to finish")
    assert b.wait_exit() == 0
    assert "Exiting normally." in b.log_text()
    assert not os.path.lexists(b.pid_file)


@pytest.mark.parametrize("sig,lifetime,low", [(signal.SIGTERM, 2, 2.9), (signal.SIGINT, 20, 0.9)])
def test_shutdown_waits_for_active_connections(brelk_factory, sig, lifetime, low):
    b = brelk_factory("shutdown_lifetime %d seconds" % lifetime)
    b.start()
    conn = hold_connection(b)
    t0 = time.monotonic()
    b.signal(sig)
    assert b.wait_exit(timeout=15) == 0
    took = time.monotonic() - t0
    conn.close()
    assert low <= took < low + 4, took


def test_an_idle_server_connection_does_not_hold_the_shutdown(brelk_factory, origin):
    """An idle persistent connection to an origin is no transfer: the
    shutdown closes it at once and ends as when nothing is open."""
    origin.put("kept.txt", b"kept alive\n")
    b = brelk_factory(ALLOW_ALL + "\nshutdown_lifetime 20 seconds\npconn_timeout 120 seconds")
    b.start()
    status, body = fetch(b, origin.url("kept.txt"))
    assert status == 200, (status, body)
    assert wait_until(lambda: "idle connection" in cache_page(b, "filedescriptors"), 5), \
        cache_page(b, "filedescriptors")
    t0 = time.monotonic()
    b.signal(signal.SIGTERM)
    assert b.wait_exit(timeout=30) == 0
    took = time.monotonic() - t0
    assert took < 5, "the shutdown took %.1f s with one idle server connection" % took


def test_a_fetch_cut_by_the_shutdown_leaves_nothing_behind(brelk_factory):
    """A reply of unknown length still coming in when the shutdown closes
    the sockets: its first client goes, the second, which came later, keeps
    it until its server connection is closed and the object completes,
    which starts its swap-out with no later pass of the loop to write it."""
    stalled = threading.Event()

    def serve(conn):
        conn.recv(4096)
        conn.sendall(b"HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n\r\n" + b"x" * 500)
        stalled.wait(30)

    origin = TcpServer(serve)
    b = brelk_factory(ALLOW_ALL)
    b.start()
    url = "http://127.0.0.1:%d/stalled" % origin.port
    clients = []
    try:
        for _ in range(2):
            c = socket.create_connection(("127.0.0.1", b.http_port), timeout=10)
            c.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
            assert c.recv(100).startswith(b"HTTP/1.0 200")
            clients.append(c)
        b.signal(signal.SIGINT)
        assert b.wait_exit() == 0
        assert "Exiting normally." in b.log_text()
        # the sanitizer build's leak check at the exit: see brelk_factory
    finally:
        stalled.set()
        for c in clients:
            c.close()
        origin.stop()


def test_second_sigterm_ends_the_process_at_once(brelk_factory):
    b = brelk_factory("shutdown_lifetime 20 seconds")
    b.start()
    conn = hold_connection(b)
    b.signal(signal.SIGTERM)
    b.wait_for_log("Preparing for shutdown after")
    b.signal(signal.SIGTERM)
    assert b.wait_exit(timeout=5) == -signal.SIGTERM
    conn.close()


def test_k_words_signal_the_running_copy(brelk):
    r = brelk.run("-k", "check")
    assert r.returncode == 0, r.stderr
    r = brelk.run("-k", "r")
    assert r.returncode == 0, r.stderr
    brelk.wait_for_log("Restarting Brelk Cache (version %s)..." % version())
    brelk.wait_for_log(READY, count=2)
    r = brelk.run("-k", "s")
    assert r.returncode == 0
    assert brelk.wait_exit() == 0


@pytest.mark.parametrize("word,line,fault", [
    ("reconfigure", "http_port not-a-number", "FATAL: Bungled brelk.conf line"),
    ("reconfigure", "http_access allow nosuch", "ACL name 'nosuch' not found."),
    ("shutdown", "cache_mem 8 parsecs", "FATAL: Bungled brelk.conf line"),
])
def test_a_k_command_refused_by_the_configuration_says_no_signal_was_sent(brelk_factory, word,
                                                                           line, fault):
    """The command process ends on the configuration's error before it
    signals: it says so in one line, without the abnormal-end report that
    would read as the running server's death."""
    brelk = brelk_factory(ALLOW_ALL)
    brelk.start()
    brelk.write_config(ALLOW_ALL + "\n" + line)
    r = brelk.run("-k", word)
    assert r.returncode == 1, r.stderr
    assert fault in r.stderr and "FATAL: " in r.stderr, r.stderr
    assert r.stderr.endswith("\nno signal sent: the running server is unchanged\n"), r.stderr
    assert "Terminated abnormally" not in r.stderr and "CPU Usage" not in r.stderr, r.stderr
    assert brelk.proc.poll() is None
    assert "FATAL" not in brelk.log_text() and "Restarting Brelk Cache" not in brelk.log_text()
    assert cache_page(brelk, "info").startswith("Brelk Object Cache: Version ")
    # the file mended, the same command reaches the server
    brelk.write_config(ALLOW_ALL)
    assert brelk.run("-k", "reconfigure").returncode == 0
    brelk.wait_for_log(READY, count=2)


def test_sighup_rereads_the_configuration_file(brelk):
    new_log = brelk.path("second.log")
    brelk.write_config("cache_log %s\ndebug_options ALL,1 21,3" % new_log)
    brelk.signal(signal.SIGHUP)
    brelk.wait_for_log(READY, path=new_log)
    text = brelk.log_text(new_log)
    # Level 3 of section 21 comes from the new debug_options.
    assert "leave_suid: PID %d called" % brelk.proc.pid in text
    assert "Restarting Brelk Cache" in brelk.log_text()
    assert brelk.server_pid() == brelk.proc.pid
    brelk.signal(signal.SIGINT)
    assert brelk.wait_exit() == 0


def test_a_relative_configuration_name_survives_the_move_to_coredump_dir(brelk_factory):
    """Started with -f a name relative to the directory it starts in, the
    server reads the same file at a reconfigure, from coredump_dir."""
    b = brelk_factory()
    assert "coredump_dir %s" % b.dir in b.base_config()
    b.create_swap_dirs()
    top = os.path.dirname(b.dir)
    name = os.path.relpath(b.conf, top)
    assert not os.path.exists(os.path.join(b.dir, name))
    b.proc = subprocess.Popen([program("brelk"), "-N", "-D", "-f", name], cwd=top, env=b.env,
                              stdout=open(b.stdout_path, "a"), stderr=open(b.stderr_path, "a"))
    b.wait_for_log("Set Current Directory to %s" % b.dir)
    b.wait_for_log(READY)
    b.signal(signal.SIGHUP)
    b.wait_for_log(READY, count=2)
    assert b.proc.poll() is None and "FATAL" not in b.log_text()
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0


def test_sigusr1_rotates_keeping_logfile_rotate_copies(brelk_factory):
    b = brelk_factory("logfile_rotate 2")
    b.start()
    log = b.cache_log
    b.signal(signal.SIGUSR1)
    assert wait_until(lambda: os.path.exists(log + ".0") and os.path.exists(log), 5)
    assert READY in b.log_text(log + ".0")
    b.signal(signal.SIGUSR1)
    assert wait_until(lambda: os.path.exists(log + ".1"), 5)
    first = os.stat(log + ".1").st_ino
    newest = os.stat(log + ".0").st_ino
    b.signal(signal.SIGUSR1)
    assert wait_until(lambda: os.stat(log + ".1").st_ino == newest, 5)
    assert not os.path.exists(log + ".2"), "only logfile_rotate copies are kept"
    assert first not in (os.stat(log + ".0").st_ino, os.stat(log + ".1").st_ino)
    # The server goes on writing to the new log.
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0
    assert "Exiting normally." in b.log_text()


def test_sigusr2_toggles_full_debugging(brelk):
    brelk.signal(signal.SIGUSR2)
    brelk.wait_for_log("eventRun: RUN ID", timeout=5)
    brelk.signal(signal.SIGUSR2)
    time.sleep(1.5)  # the switch back is applied within one turn
    size = len(brelk.log_text())
    time.sleep(2.5)
    later = brelk.log_text()[size:]
    assert "eventRun: RUN ID" not in later, later


def test_dash_x_debugs_fully_until_the_configuration_applies(brelk_factory):
    b = brelk_factory()
    b.start("-X")
    # Full debugging to stderr while the configuration is read ...
    assert "parse_line: " in b.stderr_text()
    # ... then "debug_options"; the switch stays on, so the first SIGUSR2
    # re-applies "debug_options" and the second turns full debugging on.
    b.signal(signal.SIGUSR2)
    time.sleep(2.5)
    assert "eventRun: RUN ID" not in b.log_text()
    b.signal(signal.SIGUSR2)
    b.wait_for_log("eventRun: RUN ID", timeout=5)


def test_requests_together_take_three_turns_in_order(brelk_factory):
    b = brelk_factory("shutdown_lifetime 0 seconds")
    b.start()
    os.kill(b.proc.pid, signal.SIGHUP)
    os.kill(b.proc.pid, signal.SIGUSR1)
    os.kill(b.proc.pid, signal.SIGTERM)
    assert b.wait_exit() == 0
    old = b.log_text(b.cache_log + ".0")
    new = b.log_text()
    assert "Restarting Brelk Cache" in old and "Preparing for shutdown" not in old, old
    assert "Preparing for shutdown" in new and "Restarting" not in new, new
    assert "Exiting normally." in new


def test_reconfigures_refuse_and_reset_no_connection(brelk_factory, origin):
    """Clients that keep connecting through five reconfigures all get their
    answer: a listening socket whose port stays is never closed. A port the
    configuration changes is really given up for the new one."""
    origin.put("steady.txt", b"steady\n")
    b = brelk_factory(ALLOW_ALL)
    b.start()
    url = origin.url("steady.txt").encode()
    stop = threading.Event()
    failures = []
    answered = [0]

    def client():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", b.http_port), timeout=10) as c:
                    c.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url)
                    data = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                if not data.startswith(b"HTTP/1.0 200"):
                    failures.append(data[:80])
                else:
                    answered[0] += 1
            except OSError as e:
                failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for n in range(5):
            time.sleep(0.3)
            b.signal(signal.SIGHUP)
            b.wait_for_log(READY, count=n + 2, timeout=20)
        time.sleep(0.3)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
    assert not failures, "%d of %d requests failed: %r" % (
        len(failures), len(failures) + answered[0], failures[:5])
    assert answered[0] > 20, answered[0]
    assert b.log_text().count("Still accepting HTTP connections on port %d" % b.http_port) == 5

    old_port = b.http_port
    b.http_port = free_port()
    b.write_config(b.extra_config)
    b.signal(signal.SIGHUP)
    b.wait_for_log(READY, count=7, timeout=20)
    assert fetch(b, origin.url("steady.txt"))[0] == 200
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", old_port), timeout=5).close()


def test_reconfigure_after_shutdown_began_is_ignored(brelk_factory):
    b = brelk_factory("shutdown_lifetime 2 seconds")
    b.start()
    conn = hold_connection(b)
    b.signal(signal.SIGTERM)
    b.wait_for_log("Preparing for shutdown")
    b.signal(signal.SIGHUP)
    b.signal(signal.SIGUSR1)
    assert b.wait_exit() == 0
    assert "Restarting Brelk Cache" not in b.log_text()
    assert not os.path.exists(b.cache_log + ".0"), "no rotation after the shutdown began"
    conn.close()


def test_fatal_error_after_the_rebuild_writes_clean_swap_logs(brelk):
    brelk.wait_for_log("Completed Validation Procedure", timeout=15)
    brelk.write_config("http_port not-a-number")
    brelk.signal(signal.SIGHUP)
    assert brelk.wait_exit() == 1
    log = brelk.log_text()
    assert "FATAL: Bungled" in log
    assert log.index("storeDirWriteCleanLogs: Starting...") < log.index("FATAL: Bungled")
    assert "Terminated abnormally." in log


def test_fatal_error_before_the_rebuild_leaves_swap_logs_alone(brelk_factory):
    b = brelk_factory("http_port not-a-number")
    r = b.run("-N", "-D")
    assert r.returncode == 1
    assert "FATAL: Bungled" in r.stderr
    assert "storeDirWriteCleanLogs" not in r.stderr + b.log_text()


def test_pid_file_symlink_is_not_followed(brelk_factory, workdir):
    b = brelk_factory()
    victim = os.path.join(workdir, "victim")
    with open(victim, "w") as f:
        f.write("precious\n")
    os.symlink(victim, b.pid_file)
    b.start()
    assert "Could not write pid file" in b.log_text()
    with open(victim) as f:
        assert f.read() == "precious\n"
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0
    with open(victim) as f:
        assert f.read() == "precious\n"


def _cache_files(b):
    """The names and contents of the files at the top of the cache directory."""
    found = {}
    for n in os.listdir(b.path("cache")):
        p = b.path("cache", n)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                found[n] = f.read()
    return found


@pytest.mark.parametrize("daemon", [False, True], ids=["no-daemon", "watchdog"])
def test_a_second_server_on_the_same_configuration_leaves_the_first_alone(brelk_factory, daemon):
    b = brelk_factory()
    b.start()
    b.wait_for_log("Completed Validation Procedure", timeout=15)
    # the last messages of the start, a second after the rebuild
    b.wait_for_log("storeLateRelease: released ")
    b.wait_for_log("Loaded Icons.")
    running = b.proc.pid
    cache_before = _cache_files(b)
    log_before = b.log_text()
    r = b.run("-D") if daemon else b.run("-N", "-D")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "brelk is already running, process %d\n" % running in r.stderr
    assert "child process" not in r.stdout, "no server child is started"
    assert b.log_text() == log_before, "the second one writes nothing to the cache log"
    assert _cache_files(b) == cache_before, "and touches nothing in the cache"
    assert b.server_pid() == running
    assert b.run("-k", "check").returncode == 0
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0


def test_a_stale_pid_file_does_not_stop_a_start(brelk_factory, workdir):
    """The pid file of a server killed outright names a process that is gone,
    or later one that is not a server on this pid file (a sleeping process,
    another brelk on its own pid file): none of them counts as running."""
    b = brelk_factory()
    b.start()
    dead = b.proc.pid
    b.proc.kill()
    b.proc.wait()
    assert b.server_pid() == dead
    b.start()
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0

    other = brelk_factory(name="other")
    other.start()
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        for pid in (sleeper.pid, other.proc.pid):
            with open(b.pid_file, "w") as f:
                f.write("%d\n" % pid)
            b._give_to_server_user()
            b.start()
            assert b.server_pid() == b.proc.pid
            b.signal(signal.SIGINT)
            assert b.wait_exit() == 0
    finally:
        sleeper.kill()
        sleeper.wait()
    assert other.run("-k", "check").returncode == 0, "the other server was left alone"


def test_standard_descriptors_and_descriptor_limit(brelk_factory):
    """A closed stdin gets /dev/null, and the soft descriptor limit is raised
    to the hard one, which becomes the number of descriptors available."""
    import resource
    import subprocess
    b = brelk_factory()
    b.create_swap_dirs()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)

    def prepare():
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, 512), want))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.close(0)

    b.proc = subprocess.Popen([program("brelk"), "-N", "-D", "-f", b.conf],
                              stdout=open(b.stdout_path, "a"), stderr=open(b.stderr_path, "a"),
                              env=b.env, preexec_fn=prepare)
    b.wait_for_log(READY)
    assert os.readlink("/proc/%d/fd/0" % b.proc.pid) == "/dev/null"
    with open("/proc/%d/limits" % b.proc.pid) as f:
        line = [l for l in f if l.startswith("Max open files")][0]
    assert int(line.split()[3]) == want, line
    assert "With %d file descriptors available" % want in b.log_text()
    b.signal(signal.SIGINT)
    assert b.wait_exit() == 0


def _fake_mail(b):
    """Puts a stand-in for the mail command first on the server's PATH; it
    records its arguments and its standard input."""
    bindir = b.path("bin")
    os.makedirs(bindir)
    mail = os.path.join(bindir, "mail")
    with open(mail, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s\n/bin/cat > %s\n" %
                (b.path("mail.args"), b.path("mail.body")))
    os.chmod(mail, 0o755)
    b.env["PATH"] = bindir + ":" + b.env.get("PATH", "/usr/bin:/bin")
    b._give_to_server_user()


def test_segment_violation_logs_mails_the_notice_and_aborts(brelk_factory):
    b = brelk_factory("cache_mgr ops@example.org")
    _fake_mail(b)
    b.start()
    b.signal(signal.SIGSEGV)
    assert b.wait_exit() == -signal.SIGABRT
    log = b.log_text()
    assert "FATAL: Received Segment Violation...dying.\n" in log
    assert "CPU Usage: " in log
    assert os.listdir(b.path("tmp")) == [], "the notice file is removed"
    built = os.stat(program("brelk")).st_mtime
    if time.time() - built < 8 * 86400:
        with open(b.path("mail.args")) as f:
            assert f.read() == "ops@example.org\n"
        with open(b.path("mail.body")) as f:
            body = f.read()
        assert body.startswith("From: brelk\nTo: ops@example.org\nSubject: The Brelk Cache "
                               "(version %s) died.\n\n" % version()), body


def test_watchdog_restarts_the_child_and_ends_with_its_clean_exit(brelk_factory):
    b = brelk_factory()
    b.start(daemon=True)
    first = b.server_pid()
    assert first and first != b.proc.pid
    assert "Brelk Parent: child process %d started\n" % first in b.stdout_text()
    os.kill(first, signal.SIGKILL)
    t0 = time.monotonic()
    b.wait_for_log(READY, count=2, timeout=20)
    assert time.monotonic() - t0 >= 2.9, "the restart waits 3 seconds"
    second = b.server_pid()
    assert second not in (None, first)
    with open("/proc/%d/cmdline" % second, "rb") as f:
        assert f.read().split(b"\0")[0] == b"(brelk)", "the child is told it is one"
    out = b.stdout_text()
    assert "Brelk Parent: child process %d exited due to signal 9\n" % first in out
    assert "Brelk Parent: child process %d started\n" % second in out
    os.kill(second, signal.SIGTERM)
    assert b.wait_exit(timeout=20) == 0
    assert "Brelk Parent: child process %d exited with status 0\n" % second in b.stdout_text()


def test_watchdog_gives_up_after_five_short_runs_in_a_row(brelk_factory):
    b = brelk_factory()
    b.start(daemon=True, wait_ready=False)
    killed = set()
    deadline = time.monotonic() + 40
    while b.proc.poll() is None and time.monotonic() < deadline:
        for pid in map(int, re.findall(r"child process (\d+) started", b.stdout_text())):
            if pid not in killed:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                killed.add(pid)
        time.sleep(0.05)
    assert b.wait_exit(timeout=1) == 1
    assert len(killed) == 5
    assert b.stdout_text().endswith("Exiting due to repeated, frequent failures\n")


def test_installing_again_keeps_the_edited_configuration(workdir):
    """What run.sh does on every run: the generated file is the default
    beside the configuration, which is installed only when there is none."""
    from conftest import BUILD_DIR
    root = os.path.join(workdir, "root")
    env = dict(os.environ, DESTDIR=root)

    def install():
        r = subprocess.run(["cmake", "--install", BUILD_DIR], capture_output=True, text=True,
                           env=env, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        confs = [l.split(": ", 1)[1] for l in r.stdout.splitlines()
                 if l.endswith("/brelk.conf") or l.endswith("/brelk.conf.default")]
        return {os.path.basename(p): p for p in confs}

    first = install()
    conf, default = first["brelk.conf"], first["brelk.conf.default"]
    with open(conf) as f:
        generated = f.read()
    with open(default) as f:
        assert f.read() == generated
    with open(conf, "a") as f:
        f.write("# the operator's own line\n")
    install()
    with open(conf) as f:
        assert f.read() == generated + "# the operator's own line\n"
    with open(default) as f:
        assert f.read() == generated


def test_the_install_puts_only_the_helper_programs_in_libexec(workdir):
    """The programs the server starts are installed beside it; test
    programs are built for the unit tests only."""
    from conftest import BUILD_DIR
    root = os.path.join(workdir, "root")
    r = subprocess.run(["cmake", "--install", BUILD_DIR], capture_output=True, text=True,
                       env=dict(os.environ, DESTDIR=root), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    tarnwick = [l.split(": ", 1)[1] for l in r.stdout.splitlines() if l.endswith("/tarnwick")]
    assert len(tarnwick) == 1, r.stdout
    libexec = os.path.dirname(tarnwick[0])
    assert sorted(os.listdir(libexec)) == ["molvane", "passwd_auth", "pinger", "tarnwick", "url_rewrite"]
    assert os.access(os.path.join(BUILD_DIR, "helpers", "test_greeter"), os.X_OK), "still built"
