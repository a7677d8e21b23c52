#!/usr/bin/python3
"""Side-by-side benchmark of brelk, nginx and Varnish as a proxy cache, with checks.

What it measures, for brelk, for Debian's nginx (proxy_cache, one worker,
"sendfile on" as Debian's nginx.conf has it) and, where it is installed,
for Debian's Varnish (malloc storage, one thread pool, objects kept 7 days
as nginx keeps them; its log written by varnishncsa, on the origin's core,
its time counted with Varnish's), all in front of the same origin (nginx serving files) and driven
by the same load of absolute URLs, as a browser sends them to a proxy:
wrk's, but for the 10 MB hits that of bulkload (bench/bulkload.cc, built
with brelk), which drops the bodies in the kernel instead of copying them
out 8 KB at a time: wrk took a core for every 1.5 GB a second, and no set
of cores here kept it from being the limit of those figures.

  - 1 KB hits at 10, 100, 1000 and 5000 connections (requests per second);
  - connections answered: 1000 and then 5000 connections opened at once,
    one request on each, every connection held open; a connection counts as
    answered when a complete reply arrived within ANSWER_WAIT seconds;
  - 100 KB hits at 10 and 100 connections;
  - 10 MB hits at 10 connections, in MB/s, with each server's CPU time per
    GB served (utime + stime of the server, its children and the softirq
    thread of its core, /proc/PID/stat: on loopback the softirqs deliver
    what the server sends, and the kernel charges them to the process that
    runs them, or to that thread when there are many);
  - 1 KB hits over 10,000 and over OBJECTS distinct cached objects (each
    filling ends with a sync, so that the kernel's writing out of the new
    files does not run beside the figures that follow);
  - memory per cached 1 KB object: growth of the proportional set size
    (Pss, /proc/PID/smaps_rollup, the server and its children, so nginx's
    shared key zone counts once) while OBJECTS - 10,000 objects are added,
    divided by their number; for brelk twice: with the "cache_mem" of the
    other figures, which keeps every body in memory, and with the default
    "cache_mem", which leaves them on disk (a brelk of its own, started
    and filled for that figure alone, with RESTART_OBJECTS - 10,000
    objects added: over fewer, the memory that objects held beyond
    cache_mem until memory replacement ran, kept by the pools for reuse,
    would outweigh the index). nginx keeps the bodies in the kernel's
    page cache, which neither figure counts, so its one figure stands in
    both rows; Varnish keeps them in memory;
  - after a restart with RESTART_OBJECTS objects cached (brelk and nginx
    are filled up to that many after the figures above): the time until
    the port accepts, until brelk logs "Ready to serve requests." and
    finishes its rebuild, and until the first hit (distinct cached objects
    are asked for in random order, one after the other, until a reply
    carries the hit marker: brelk's X-Cache header, or nginx's
    $upstream_cache_status in an X-Cache-Status header added on a second
    port that shares the cache, so the measured port's replies stay as
    shipped). The first hit three ways, each server in turn in every
    round: for any of the objects after a clean restart; for one of the
    10,000 asked for last before a clean restart; and for one of the
    10,000 cached last before a SIGKILL;
  - 1 KB misses at 10 and 100 connections (a new URL for every request);
  - system calls per disk hit (brelk and nginx; Varnish keeps its objects
    in memory): DISK_OBJECTS distinct cached 1 KB objects, each asked for
    once at 10 connections, counted by strace -c attached to the serving
    process (brelk's, nginx's worker) after a restart, so that brelk's
    memory holds none of them; the files themselves are in the page cache.
    Every call of the run counts, the waits for events and the access-log
    writes too, divided by the hits logged; the calls made by each hit
    (the waits aside) are listed by name.

Every figure is measured ROUNDS times (at least 3 for figures worth
quoting) for each server, after a run of a second that is not counted
(the first run at a level of load grows a server's memory, which on a
virtual machine can cost the host a fault for each new page), and printed
as min / median / max with its p50 and p99 latency, and the table gives
brelk over the best peer: the ratio of
the medians, then the ratio of each round and their median (a round
measures every server once, one right after the other). For p99, CPU per
GB and memory, where lower is better, the ratio is the best peer's over
brelk's, so that above 1 is brelk ahead everywhere. The connections
answered and the memory are measured once per server; Varnish, whose
storage ends with its process, has no restart figure.

Every reply is checked in the servers' own logs: brelk's access log (result
tag, status, bytes) and nginx's with $upstream_cache_status, $status and
$body_bytes_sent. A run fails when fewer than 99 % of its logged replies
are hits (misses for the miss figures), when a status is not 200, when a
byte count differs (nginx's body bytes must be the object's size; brelk
logs header and body, so its count must be the object's size plus a header
length within 16 bytes of those seen when the objects were first fetched,
as the Age field's digits vary), when fewer full replies are logged than
wrk took in whole, or when more replies were cut short than wrk had
connections: those are the replies in flight when wrk stopped, which brelk
logs with status 0 and fewer bytes, nginx with 499 or 200 and fewer bytes.
The first fetches of each object also compare the bodies with the origin's
files. A connection never answered fails too. The script then exits 1 and
lists every failure; 0 means every check held.

The load generator is watched over the middle of each run: the CPU time of
each of its threads (/proc/PID/task/TID/stat), of the server and of the origin
(/proc/PID/stat), and of each core (/proc/stat). When the busiest wrk
thread (with the origin, where the origin shares its core) uses 90 % of a
core or more, wrk may be the limit, whatever the server used: the figure
is measured again from its first round with twice the wrk threads, each on
a free core of the wrk set, until the set is used up; a figure where a wrk
thread still reached 90 % then is marked "wrk-bound". wrk starts with a
thread on every core of its set (never more threads than connections).
Thread counts once raised stay raised for later figures. A figure whose
origin was that busy is marked "origin-bound", and one where other work
took 10 % of a server's core or of wrk's cores "busy machine".

The host can take a share of a core too, which /proc/stat does not show
(no steal time is reported): on a virtual machine a core's speed may halve
for minutes while the host runs other work beside it. So the servers share
one core, taking turns, and the speed of that core is probed right before
and right after every run (a fixed loop of Python, timed on that core; 100 %
is the fastest probe of the run so far; the probe after a run waits until
the server is idle). A round whose probes differ by
more than a fifth compared the servers on cores of different speeds, and
one where other work took a share of the cores ("busy machine") is spoiled
too: such a round is measured again, up to REDO (6) times in a figure, and
past that it counts, its figures marked "core speed changed" or "busy
machine". The end of the output lists every flagged figure: those the run
could not hold unflagged.

Cores (CORES, by default every core this process may use, less core 0 when
the others are enough for the servers to run at once, fastest first by the
probe at the start):

  - four or more cores: the origin on the first, the servers on the second,
    all three running but measured one at a time (every round measures
    brelk, then nginx, then Varnish, on the same core), wrk on the rest;
  - fewer (or SEQUENTIAL=1): each server runs alone on the first core, one
    after the other (brelk's whole series, then nginx's, then Varnish's);
    the origin shares wrk's core (the second), and wrk has the third core
    when there is one. The origin sits beside wrk rather than beside the
    server so that the server's core measures the server alone; only the
    misses ask anything of the origin.

The script itself runs on wrk's cores. Settings (environment):

    BRELK_BUILD_DIR=dir   the brelk build used (default build-rel, built
                          optimised when it is missing)
    DURATION=3            seconds per wrk run
    ROUNDS=3              runs of each figure for each server
    OBJECTS=200000        distinct 1 KB objects cached for the large-set figure
    DISK_OBJECTS=20000    distinct objects asked for once each in the
                          system-call figure (at most OBJECTS when the
                          objects group runs)
    RESTART_OBJECTS=1000000
                          objects cached for the restart figure (at least OBJECTS)
    CORES=1,2,3,4,5       the cores used, as above
    SEQUENTIAL=1          one server at a time even on four or more cores
    WRK_THREADS=0         wrk threads to start with (0: one per wrk core)
    VARNISH=0             no Varnish column even where it is installed
    ANSWER_WAIT=5         seconds a connection may wait for its reply
    NGINX_NOPUSH=on       nginx with "tcp_nopush on" too, as Debian ships it
    REDO=6                spoiled rounds measured again, at most, in a figure
    KEEP=1                keep the temporary directory with every log
    CACHE_MEM="1536 MB"   brelk's cache_mem for the figures, which keeps every
                          body in memory; with brelk's default, "8 MB",
                          memory replacement runs under the misses
    TURNS=1               record the turns of the serving process's event
                          loop over the middle of every run with perf
                          (bench/loop_turns.py) and print the longest
    TURNS_FUNCTION=storeGetMemSpace
                          with TURNS, time the calls of this function of
                          brelk's too (a probe costs a few us a call)
    FIGURES=hit1k:1000+5000,miss
                          only these groups of figures, each with its own
                          connection counts after a colon (+ between them):
                          hit1k, answered, hit100k, hit10m, objects (the
                          10,000 and OBJECTS sets, memory and restart), miss,
                          syscalls; default every group

    bench/compare.py                                 sixteen to twenty minutes
    DURATION=10 ROUNDS=5 bench/compare.py            a longer, steadier run

nginx departs from Debian's nginx.conf where the measurement needs it:
worker_processes 1 (Debian: auto); worker_connections 10000 and
worker_rlimit_nofile, so that 5000 clients fit (Debian: 768);
keepalive_requests and keepalive_timeout raised, so that wrk's connections
stay open for a whole run; an access log in the format above, buffered
(64 KB, 0.2 s: cheaper than Debian's unbuffered log); and "tcp_nopush off"
by default: with Debian's "tcp_nopush on", each 100 KB hit from nginx's
cache waits some 40 ms on loopback (about 300 replies a second at 10
connections, against some 29,000 without it), a figure that would flatter
brelk. Its cache's key zone holds 256 MB (about two million keys), so
that the million objects of the restart figure fit, as brelk's
store_avg_object_size of 2 KB makes them fit in its cache directory. Apart from the one
worker, which one core for the server asks for, every departure favours
nginx. After a restart nginx serves from its cache
files at once and loads its key zone in the background a minute later.

The soft descriptor limit of this script is raised to its hard limit (to
65536 as root), and every program it starts inherits it. Needs nginx
(Debian's, whose proxy module has proxy_cache) and wrk; the system-call
figure needs strace, and is left out without it. Everything runs on
127.0.0.1 in a temporary directory and ends with the script. Measure on a
quiet machine: the script prints the load, and the use of each core in
every run.
"""

import errno
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loop_turns  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BRELK_BUILD_DIR", os.path.join(SRC, "build-rel"))
BULKLOAD = os.path.join(BUILD, "bulkload")
DURATION = int(os.environ.get("DURATION", "3"))
WARM_UP = 1  # seconds of the run of each server before a figure's rounds
ROUNDS = int(os.environ.get("ROUNDS", "3"))
OBJECTS = int(os.environ.get("OBJECTS", "200000"))
RESTART_OBJECTS = max(OBJECTS, int(os.environ.get("RESTART_OBJECTS", "1000000")))
DISK_OBJECTS = int(os.environ.get("DISK_OBJECTS", "20000"))
WRK_THREADS = int(os.environ.get("WRK_THREADS", "0"))  # 0: one per wrk core
ANSWER_WAIT = float(os.environ.get("ANSWER_WAIT", "5"))
SEQUENTIAL = os.environ.get("SEQUENTIAL", "0") not in ("", "0")
NGINX_NOPUSH = os.environ.get("NGINX_NOPUSH", "off") == "on"
KEEP = os.environ.get("KEEP", "0") not in ("", "0")
TURNS = os.environ.get("TURNS", "0") not in ("", "0")
TURNS_FUNCTION = os.environ.get("TURNS_FUNCTION") or None
VARNISH = os.environ.get("VARNISH", "1") not in ("", "0") and shutil.which("varnishd") is not None \
    and shutil.which("varnishncsa") is not None
GROUPS = {"hit1k": (10, 100, 1000, 5000), "answered": (1000, 5000), "hit100k": (10, 100), "hit10m": (10,),
          "objects": (100,), "miss": (10, 100), "syscalls": (10,)}


def wanted_groups(text):
    """The groups of figures FIGURES asks for, each with its connection counts."""
    if not text:
        return dict(GROUPS)
    out = {}
    for item in text.split(","):
        name, _, conns = item.partition(":")
        if name not in GROUPS:
            sys.exit("compare: FIGURES: no group %r (there are %s)" % (name, ", ".join(GROUPS)))
        out[name] = tuple(int(c) for c in conns.split("+")) if conns else GROUPS[name]
    return out


FIGURES = wanted_groups(os.environ.get("FIGURES", ""))
SMALL_SET = 10000
LAST_SET = 10000  # the objects used or cached last before a restart
READY = "Ready to serve requests."
REBUILT = "Finished rebuilding storage disk."
CLK_TCK = os.sysconf("SC_CLK_TCK")
BUSY = 0.90          # a thread or core this busy is the limit of a run
OTHERS_SERVER = 0.10  # other programs' share of the server's core that spoils a run
OTHERS_WRK = 0.10     # and of wrk's cores
SPEED_SPREAD = 1.20  # probes of the server core in one round further apart spoil the round
REDO = int(os.environ.get("REDO", "6"))  # spoiled rounds measured again, at most, in a figure
HIT_SHARE = 0.99     # the least share of hits (or misses) a run may log
HEADER_SLACK = 16    # bytes a brelk header may differ from the first seen
EVENT_WAITS = ("epoll_wait", "epoll_pwait", "epoll_pwait2", "select", "pselect6", "poll", "ppoll")
# brelk's cache_mem for the figures: by default every body stays in memory
BODIES_CACHE_MEM = os.environ.get("CACHE_MEM", "1536 MB")
MEMORY_DEFAULT = "memory per 1 KB object, default cache_mem (KB)"  # over RESTART_OBJECTS
MEMORY_BODIES = "memory per 1 KB object, bodies in memory (KB)"
SIZES = {"1k.bin": 1024, "100k.bin": 100 * 1024, "10m.bin": 10 * 1024 * 1024}


SERVER_NAMES = ("brelk", "nginx", "varnish") if VARNISH else ("brelk", "nginx")


PROBE_LOOPS = 100000
PROBE_TIMES = 5


def probe_core(core):
    """Seconds a fixed loop takes on a core (the median of PROBE_TIMES),
    timed in a child process held to that core."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.sched_setaffinity(0, {core})
            times = []
            for _ in range(PROBE_TIMES):
                t = time.perf_counter()
                x = 0
                for i in range(PROBE_LOOPS):
                    x += i
                times.append(time.perf_counter() - t)
            os.write(w, repr(statistics.median(times)).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return float(text) if text else 0.0


CORE_PROBES = {}  # core -> its probe at the start


def default_cores():
    """Every core but core 0 (where the system's own work tends to run)
    when the rest still give every program a core of its own; ordered by
    their probes at the start, so that the servers have the fastest core
    and the origin the next (the host's other work can halve a core's
    speed for minutes)."""
    cores = sorted(os.sched_getaffinity(0))
    cores = cores[1:] if len(cores) - 1 >= 4 else cores
    for c in cores:
        CORE_PROBES[c] = probe_core(c)
    ranked = sorted(cores, key=lambda c: CORE_PROBES[c])
    return [ranked[1], ranked[0]] + ranked[2:] if len(ranked) >= 2 else ranked


CORES = ([int(c) for c in os.environ["CORES"].split(",")] if os.environ.get("CORES")
         else default_cores())
if len(CORES) < 2:
    sys.exit("compare: CORES needs at least two cores (the server's and wrk's)")
# the origin on a core, the servers on one, wrk on two at least
PARALLEL = len(CORES) >= 4 and not SEQUENTIAL
if PARALLEL:
    ORIGIN_CORE = CORES[0]
    SERVER_CORES = {n: CORES[1] for n in SERVER_NAMES}
    WRK_CORES = CORES[2:]
else:
    ORIGIN_CORE = CORES[1]
    SERVER_CORES = {n: CORES[0] for n in SERVER_NAMES}
    WRK_CORES = CORES[1:2] if len(CORES) == 2 else CORES[2:]

# done() prints one machine-readable line per run. setup() numbers the
# threads, so that each seeds its own random numbers and names its own URLs.
COMMON_LUA = r"""
local nthread = 0
setup = function(thread)
    thread:set("id", nthread)
    nthread = nthread + 1
end
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %.1f %d %.3f %.3f %d %d %d %d %d\n", summary.requests,
        summary.requests / (summary.duration / 1e6), summary.bytes,
        latency:percentile(50) / 1000, latency:percentile(99) / 1000,
        e.connect, e.read, e.write, e.status, e.timeout))
end
"""
# A request for a URL that ends in a number: the text of the request split
# once around the number, which each request then joins. wrk.format for every
# request (it walks the header table) kept each of five wrk threads at 100 %
# of a core at 88,000 hits a second.
SPLIT_LUA = r"""
local function split_request(prefix)
    return wrk.format(nil, prefix .. "#"):match("^(.-)#(.*)$")
end
"""
# A random one of a set of URLs (URLS, formatted once, or PREFIX .. 1 ..
# COUNT, joined for each request: formatting 200,000 requests took each
# thread more than a second at its start, inside the measured middle of the
# run).
HIT_LUA = SPLIT_LUA + r"""
local reqs = {}
local head, tail
init = function(args)
    if COUNT then
        head, tail = split_request(PREFIX)
    else
        for i, u in ipairs(URLS) do reqs[i] = wrk.format(nil, u) end
    end
    math.randomseed(SEED + id * 7919)
end
request = function()
    if COUNT then
        return head .. math.random(COUNT) .. tail
    end
    return reqs[math.random(#reqs)]
end
"""
# A new URL for every request: misses.
MISS_LUA = SPLIT_LUA + r"""
local n = 0
local head, tail
init = function(args)
    head, tail = split_request(PREFIX .. id .. "-")
end
request = function()
    n = n + 1
    return head .. n .. tail
end
"""
# Filling: thread id asks for FIRST + id, FIRST + id + NTHREADS, ... up to
# LAST once each, and stops when as many replies are in, after a line in
# DONEFILE (the script ends wrk once every thread has written it).
# Connections still open after its share ask for its last URL again.
FILL_LUA = SPLIT_LUA + r"""
local nexti, lasti, share, got
local head, tail
init = function(args)
    nexti = FIRST + id
    share = math.floor((LAST - nexti) / NTHREADS) + 1
    lasti = nexti + (share - 1) * NTHREADS
    got = 0
    head, tail = split_request(PREFIX)
end
request = function()
    local i = nexti
    if i > LAST then i = lasti else nexti = nexti + NTHREADS end
    return head .. i .. tail
end
response = function(status, headers, body)
    got = got + 1
    if got == share then
        local f = io.open(DONEFILE, "a")
        f:write(id, "\n")
        f:close()
        wrk.thread:stop()
    end
end
"""


def log(msg=""):
    print(msg, flush=True)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(port):
            return
        time.sleep(0.02)
    sys.exit("compare: nothing listens on port %d" % port)


def words_in(path):
    """The number of words in a file (0 when there is none)."""
    try:
        with open(path) as f:
            return len(f.read().split())
    except FileNotFoundError:
        return 0


def url_path(url):
    """The path of an absolute URL (or the path itself)."""
    m = re.match(r"^[a-z]+://[^/]*(/.*)$", url)
    return m.group(1) if m else url


def object_size(path):
    name = path.rsplit("/", 1)[-1]
    return SIZES.get(name, SIZES["1k.bin"])


def fetch(port, url, timeout=30):
    """One request; returns (status, headers as a lower-case dict, body, header length)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: bench\r\n\r\n" % url).encode())
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    head, sep, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1]) if sep and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body, len(head) + len(sep)


def end_process(proc, sig, timeout):
    """Sends sig, then SIGKILL when the process has not ended after timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- processes as /proc shows them ----

def proc_stat_fields(path):
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def proc_tree(root):
    """The process and its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                ppid = int(proc_stat_fields("/proc/%s/stat" % name)[1])
            except (OSError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pid_named(comm):
    """The process of that name, or None."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % name) as f:
                if f.read().strip() == comm:
                    return int(name)
        except OSError:
            pass
    return None


def tree_cpu(root):
    """CPU seconds (user + system) of a process and its descendants."""
    ticks = 0
    for pid in proc_tree(root):
        try:
            f = proc_stat_fields("/proc/%d/stat" % pid)
            ticks += int(f[11]) + int(f[12])
        except (OSError, ValueError):
            pass
    return ticks / CLK_TCK


def tree_pss_kb(root):
    total = 0
    for pid in proc_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def traced_by(pid):
    """The pid of the process tracing pid, 0 when none."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def thread_cpu(pid):
    """CPU seconds of each thread of a process."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            f = proc_stat_fields("/proc/%d/task/%s/stat" % (pid, tid))
            out[tid] = (int(f[11]) + int(f[12])) / CLK_TCK
        except (OSError, ValueError):
            pass
    return out


def cpu_times():
    """Busy and total seconds of each core, from /proc/stat (busy: programs,
    interrupts and softirqs; not idle, waiting or stolen by the host)."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"^cpu(\d+) (.*)$", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                out[int(m.group(1))] = (sum(v[:3]) + v[5] + v[6]) / CLK_TCK, sum(v[:8]) / CLK_TCK
    return out


def core_busy(a, b, core):
    """The busy share of a core between two cpu_times()."""
    total = b[core][1] - a[core][1]
    return (b[core][0] - a[core][0]) / total if total > 0 else 0.0


class Sample:
    """What the processes and cores of a run have used so far."""

    def __init__(self, wrk_pid, server, origin_pid):
        self.t = time.monotonic()
        self.wrk = thread_cpu(wrk_pid)
        self.server = server.cpu()
        self.origin = tree_cpu(origin_pid)
        self.cores = cpu_times()


def shares(a, b, wrk_cores, server_core):
    """Busy shares of a core over the window between two samples: of the
    busiest wrk thread, of the load side (that thread and the origin when
    the origin shares wrk's core), of the server and of the origin, and the
    work of other programs on the server's core and on wrk's cores. The
    kernel charges a process with the softirqs it runs, which on loopback
    deliver what it sends, and files them as softirq time in /proc/stat
    too: a core's other work is its busy time less its processes' time."""
    wall = max(b.t - a.t, 1e-3)
    threads = [(b.wrk[t] - a.wrk.get(t, 0)) / wall for t in b.wrk]
    server = (b.server - a.server) / wall
    origin = (b.origin - a.origin) / wall
    beside = origin if ORIGIN_CORE in wrk_cores else 0.0
    top = max(threads, default=0.0)
    wrk_busy = sum(core_busy(a.cores, b.cores, c) for c in wrk_cores)
    return {"wrk_thread": top, "load": top + beside, "server": server, "origin": origin,
            "others_server": max(0.0, core_busy(a.cores, b.cores, server_core) - server),
            "others_wrk": max(0.0, wrk_busy - sum(threads) - beside) / len(wrk_cores)}


# ---- the servers ----

def nginx_conf(d, body, nopush="off"):
    """A configuration for nginx run from directory d, with body in its http block."""
    for sub in ("logs", "tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    user = "user www-data www-data;\n" if os.geteuid() == 0 else ""
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    with open(conf, "w") as f:
        f.write("""%(user)sdaemon off;
worker_processes 1;
worker_rlimit_nofile %(nofile)d;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log;
events { worker_connections %(conns)d; }
http {
    sendfile on;
    tcp_nopush %(nopush)s;
    client_body_temp_path %(d)s/tmp/body;
    proxy_temp_path %(d)s/tmp/proxy;
    fastcgi_temp_path %(d)s/tmp/fastcgi;
    uwsgi_temp_path %(d)s/tmp/uwsgi;
    scgi_temp_path %(d)s/tmp/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
%(body)s
}
""" % {"user": user, "d": d, "body": body, "nofile": nofile, "conns": min(10000, nofile // 2),
            "nopush": nopush})
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "www-data:www-data", d], check=True)
    return conf


class Server:
    """One measured proxy: how it starts and stops, what its log says."""

    name = ""
    hit_tags = ()
    miss_tags = ()

    def __init__(self, bench):
        self.bench = bench
        self.core = SERVER_CORES[self.name]
        self.port = free_port()
        self.proc = None
        self.logpos = 0
        self.first_headers = []
        self.softirqd = pid_named("ksoftirqd/%d" % self.core)

    @property
    def pid(self):
        return self.proc.pid

    def cpu(self):
        """CPU seconds of the server, its children and the softirq thread of
        its core, which takes over the delivery of what the server sends
        when there is much of it."""
        return tree_cpu(self.pid) + (tree_cpu(self.softirqd) if self.softirqd else 0.0)

    def probe_port(self):
        """The port whose replies carry a hit marker."""
        return self.port

    def serving_pid(self):
        """The process that answers the requests."""
        return self.pid

    def log_lines(self, wait=True):
        """The access-log lines written since the last call; with wait,
        once the log is quiet."""
        if wait:
            self.wait_log_quiet()
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log, errors="replace") as f:
            f.seek(self.logpos)
            lines = f.readlines()
            self.logpos = f.tell()
        return lines

    def wait_log_quiet(self):
        """Waits until neither this call nor the last write to the access
        log is less than log_quiet seconds old (twice the time nginx keeps
        lines in its buffer)."""
        start = time.time()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                last = max(start, os.stat(self.access_log).st_mtime)
            except FileNotFoundError:
                last = start
            if time.time() - last >= self.log_quiet:
                return
            time.sleep(0.05)

    def size_verdict(self, path, size):
        """'full', 'short' (cut, as when the client went away) or 'bad'."""
        want = object_size(path)
        if self.counts_headers:
            lo = min(self.first_headers, default=0) - HEADER_SLACK
            hi = max(self.first_headers, default=1 << 20) + HEADER_SLACK
            if want + lo <= size <= want + hi:
                return "full"
            return "short" if size < want + lo else "bad"
        if size == want:
            return "full"
        return "short" if size < want else "bad"

    def stop(self):
        if self.proc:
            end_process(self.proc, self.stop_signal, 60)
        self.proc = None


class Brelk(Server):
    name = "brelk"
    hit_tags = ("TCP_HIT", "TCP_MEM_HIT")
    disk_hit_tag = "TCP_HIT"
    miss_tags = ("TCP_MISS",)
    counts_headers = True
    log_quiet = 0.3
    stop_signal = signal.SIGINT
    line_re = re.compile(r"^\s*\S+\s+\S+\s+\S+\s+(\w+)/(\d+)\s+(\d+)\s+\S+\s+(\S+)")

    build = BUILD  # the build this server runs (bench/ab.py runs two)
    cache_mem = BODIES_CACHE_MEM  # None: the default
    workdir = None  # the directory's name when not the server's

    def configure(self):
        b = self.bench.path(self.workdir or self.name)
        os.makedirs(os.path.join(b, "cache"))
        self.dir = b
        self.conf = os.path.join(b, "brelk.conf")
        self.cache_log = os.path.join(b, "cache.log")
        self.access_log = os.path.join(b, "access.log")
        lines = [
            "http_port %d" % self.port,
            "icp_port %d" % free_port(socket.SOCK_DGRAM),
            "htcp_port 0",
            "cache_dir %s 4000 16 256" % os.path.join(b, "cache"),
        ] + (["cache_mem %s" % self.cache_mem] if self.cache_mem else []) + [
            "maximum_object_size 16 MB",
            # the million 1 KB objects of the restart figure: the directory's
            # file numbers are twice its size over this (13 KB by default)
            "store_avg_object_size 2 KB",
            "cache_log %s" % self.cache_log,
            "cache_access_log %s" % self.access_log,
            "cache_store_log none",
            "pid_filename %s" % os.path.join(b, "brelk.pid"),
            "mime_table %s" % os.path.join(SRC, "share", "mime.conf"),
            "icon_directory %s" % os.path.join(SRC, "share", "icons"),
            "error_directory %s" % os.path.join(SRC, "share", "errors"),
            "cache_dns_program %s" % os.path.join(self.build, "helpers", "tarnwick"),
            "dns_children 1",
            "molvane_program %s" % os.path.join(self.build, "helpers", "molvane"),
            "visible_hostname localhost",
            "shutdown_lifetime 1 seconds",
            "debug_options ALL,1",
            "acl all src 0.0.0.0/0.0.0.0",
            "http_access allow all",
        ]
        if os.geteuid() == 0:
            lines += ["cache_effective_user nobody", "cache_effective_group nogroup"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", b], check=True)
        subprocess.run([os.path.join(self.build, "brelk"), "-z", "-f", self.conf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", b], check=True)

    def spawn(self):
        self.proc = self.bench.spawn(self.core, [os.path.join(self.build, "brelk"), "-N", "-D", "-f", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.spawn()
        wait_port(self.port)

    def log_size(self):
        return os.path.getsize(self.cache_log) if os.path.exists(self.cache_log) else 0

    def log_since(self, pos):
        with open(self.cache_log, errors="replace") as f:
            f.seek(pos)
            return f.read()

    def parse(self, line):
        m = self.line_re.match(line)
        if not m:
            return None
        return m.group(1), int(m.group(2)), int(m.group(3)), url_path(m.group(4))

    @staticmethod
    def is_hit_reply(headers):
        return headers.get("x-cache", "").startswith("HIT")


class BrelkDefaultMem(Brelk):
    """A brelk with the default cache_mem, for the memory figure with the
    bodies on disk, in a directory of its own."""
    cache_mem = None
    workdir = "brelk-default-mem"


class Nginx(Server):
    name = "nginx"
    hit_tags = ("HIT",)
    disk_hit_tag = "HIT"  # every hit is read from its cache file
    miss_tags = ("MISS",)
    counts_headers = False
    log_quiet = 0.5
    stop_signal = signal.SIGTERM

    def configure(self):
        d = self.bench.path("nginx-cache")
        self.access_log = os.path.join(d, "access.log")
        self.marker_port = free_port()
        cache = os.path.join(d, "cache")
        os.makedirs(cache)
        location = """            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache bench;
            proxy_cache_valid 200 7d;"""
        self.conf = nginx_conf(d, """    log_format bench '$upstream_cache_status $status $body_bytes_sent $request_uri';
    proxy_cache_path %(cache)s levels=1:2 keys_zone=bench:256m max_size=8g inactive=7d use_temp_path=off;
    upstream origin { server 127.0.0.1:%(origin)d; keepalive 64; }
    server {
        listen 127.0.0.1:%(port)d;
        access_log %(log)s bench buffer=64k flush=200ms;
        location / {
%(location)s
        }
    }
    server {
        listen 127.0.0.1:%(marker)d;
        access_log off;
        location / {
%(location)s
            add_header X-Cache-Status $upstream_cache_status;
        }
    }""" % {"cache": cache, "origin": self.bench.origin_port, "port": self.port, "log": self.access_log,
            "location": location, "marker": self.marker_port}, nopush="on" if NGINX_NOPUSH else "off")
        self.dir = d

    def spawn(self):
        self.proc = self.bench.spawn(self.core, ["nginx", "-p", self.dir, "-c", self.conf, "-e",
                                                 os.path.join(self.dir, "logs/error.log")])

    def start(self):
        self.spawn()
        wait_port(self.port)
        wait_port(self.marker_port)

    def probe_port(self):
        return self.marker_port

    def serving_pid(self):
        for pid in proc_tree(self.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().startswith(b"nginx: worker"):
                        return pid
            except OSError:
                pass
        sys.exit("compare: no nginx worker process under pid %d" % self.pid)

    def parse(self, line):
        f = line.split()
        if len(f) < 4 or not f[1].isdigit() or not f[2].isdigit():
            return None
        return f[0], int(f[1]), int(f[2]), url_path(f[3])

    @staticmethod
    def is_hit_reply(headers):
        return headers.get("x-cache-status", "") == "HIT"


class Varnish(Server):
    """Debian's varnishd: malloc storage, one thread pool, objects kept 7
    days as nginx keeps them. Its log is written by varnishncsa, whose time
    is counted with varnishd's, as the other two write theirs; it runs on
    the origin's core, since beside varnishd it fell behind the shared
    memory log (lines lost) and took varnishd's core."""
    name = "varnish"
    hit_tags = ("hit",)
    miss_tags = ("miss",)
    counts_headers = False
    log_quiet = 0.5
    stop_signal = signal.SIGTERM

    def configure(self):
        d = self.bench.path("varnish")
        os.makedirs(d)
        self.dir = d
        self.access_log = os.path.join(d, "access.log")
        self.vcl = os.path.join(d, "bench.vcl")
        with open(self.vcl, "w") as f:
            f.write('vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%d"; }\n' % self.bench.origin_port)
        self.ncsa = None

    def spawn(self):
        self.proc = self.bench.spawn(self.core, [
            "varnishd", "-F", "-n", self.dir, "-a", "127.0.0.1:%d" % self.port, "-f", self.vcl,
            "-s", "malloc,3G", "-t", "604800", "-p", "thread_pools=1", "-p", "thread_pool_min=200",
            "-p", "thread_pool_max=12000", "-p", "timeout_idle=300", "-p", "vsl_space=1G"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.spawn()
        wait_port(self.port)
        self.ncsa = self.bench.spawn(ORIGIN_CORE, [
            "varnishncsa", "-n", self.dir, "-a", "-w", self.access_log,
            "-F", "%{Varnish:hitmiss}x %s %b %U"])
        deadline = time.monotonic() + 10
        while not os.path.exists(self.access_log) and time.monotonic() < deadline:
            time.sleep(0.05)

    def cpu(self):
        return super().cpu() + (tree_cpu(self.ncsa.pid) if self.ncsa else 0.0)

    def stop(self):
        # the log writer first: once the server is gone it complains that
        # its log was abandoned
        if self.ncsa:
            end_process(self.ncsa, signal.SIGTERM, 10)
            self.ncsa = None
        super().stop()

    def parse(self, line):
        f = line.split()
        if len(f) < 4 or not f[1].isdigit() or not f[2].isdigit():
            return None
        return f[0], int(f[1]), int(f[2]), url_path(f[3])

    @staticmethod
    def is_hit_reply(headers):
        return len(headers.get("x-varnish", "").split()) == 2


def triple(values, fmt="%.0f"):
    if not values:
        return "-"
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


class Bench:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="brelk-compare.")
        os.chmod(self.work, 0o755)
        self.procs = []
        self.origin_port = free_port()
        self.threads = len(WRK_CORES) if WRK_THREADS <= 0 else max(1, min(WRK_THREADS, len(WRK_CORES)))
        self.failures = []
        self.results = {}   # figure label -> server name -> list of run results
        self.figures = []   # labels in order, with their unit
        self.extra = {}     # single figures: label -> server name -> text
        self.run_seq = 0
        self.fastest_probe = None
        self.brelk = Brelk(self)
        self.nginx = Nginx(self)
        self.servers = [self.brelk, self.nginx] + ([Varnish(self)] if VARNISH else [])

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def spawn(self, core, argv, **kw):
        cores = {core} if isinstance(core, int) else set(core)
        p = subprocess.Popen(argv, preexec_fn=lambda: os.sched_setaffinity(0, cores), **kw)
        self.procs.append(p)
        return p

    def cleanup(self):
        for s in self.servers:
            try:
                s.stop()
            except Exception:  # noqa: BLE001 - the rest must still be ended
                pass
        for p in reversed(self.procs):
            end_process(p, signal.SIGTERM, 10)
        if KEEP:
            log("compare: the logs stay in %s" % self.work)
        else:
            # hundreds of thousands of cache files: rm is much quicker than rmtree
            subprocess.run(["rm", "-rf", self.work], check=False)

    def fail(self, server, label, text):
        msg = "%s, %s: %s" % (server.name, label, text)
        self.failures.append(msg)
        log("  FAIL " + msg)

    def report_failures(self):
        """Logs the checks that failed; true when there were any."""
        if not self.failures:
            return False
        log("FAILED: %d checks" % len(self.failures))
        for f in self.failures:
            log("  " + f)
        return True

    # ---- the origin ----

    def start_origin(self):
        www = self.path("origin", "www")
        os.makedirs(www)
        self.bodies = {}
        for name, size in SIZES.items():
            data = os.urandom(size)
            self.bodies[name] = data
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
            old = time.time() - 30 * 86400
            os.utime(os.path.join(www, name), (old, old))
        conf = nginx_conf(self.path("origin"), """    access_log off;
    server {
        listen 127.0.0.1:%d backlog=4096;
        root %s;
        location /obj/ { rewrite ^ /1k.bin break; }
        location /miss/ { rewrite ^ /1k.bin break; }
    }""" % (self.origin_port, www))
        d = self.path("origin")
        self.origin = self.spawn(ORIGIN_CORE, ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "logs/error.log")])
        wait_port(self.origin_port)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin_port, path)

    # ---- wrk ----

    def wrk(self, server, conns, lua, duration, threads, fill=None, bulk_urls=None):
        """One wrk run against a server (a bulkload run for bulk_urls);
        returns its figures and the use of the cores while it ran. fill
        names the file where the threads of a filling run say that they
        are done."""
        self.run_seq += 1
        seed = random.randrange(1 << 30)
        threads = max(1, min(threads, conns))
        cores = WRK_CORES[:threads]
        out = self.path("wrk.out")
        if bulk_urls:
            argv = [BULKLOAD, "-c", str(conns), "-t", str(threads), "-d", str(duration), "-T", "10",
                    "-s", str(seed), str(server.port)] + bulk_urls
        else:
            script = self.path("run.lua")
            with open(script, "w") as f:
                f.write("SEED = %d\n" % seed + lua + COMMON_LUA)
            argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", "%ds" % duration,
                    "--timeout", "10s", "-s", script, "http://127.0.0.1:%d/" % server.port]
        probe = [self.probe(server.core)] if not fill else []
        cpu0 = server.cpu()
        t0 = time.monotonic()
        with open(out, "w") as f:
            p = self.spawn(cores, argv, stdout=f, stderr=subprocess.STDOUT)
        use = turns = None
        if fill:
            # wrk sleeps out its duration: end it once each thread has said
            # in the file that it is done
            while p.poll() is None:
                time.sleep(0.05)
                if words_in(fill) >= threads:
                    p.send_signal(signal.SIGINT)
                    break
        else:
            time.sleep(min(1.0, duration * 0.25))
            a = Sample(p.pid, server, self.origin.pid)
            function = TURNS_FUNCTION if isinstance(server, Brelk) else None
            tracer = loop_turns.start(server.serving_pid(), self.path("turns.data"), function) if TURNS else None
            time.sleep(max(0.1, t0 + duration - 0.3 - time.monotonic()))
            b = Sample(p.pid, server, self.origin.pid)
            use = shares(a, b, cores, server.core)
            turns = loop_turns.stop(tracer, self.path("turns.data"), function) if tracer else None
        p.wait()
        self.procs.remove(p)
        cpu = server.cpu() - cpu0
        if not fill:
            # the server's own work after the load (closing connections,
            # writing its log) would slow the probe down
            self.wait_idle(server)
            probe.append(self.probe(server.core))
        with open(out) as f:
            text = f.read()
        m = re.search(r"^RESULT (\d+) ([\d.]+) (\d+) ([\d.]+) ([\d.]+) (\d+) (\d+) (\d+) (\d+) (\d+)$", text, re.M)
        if not m:
            sys.exit("compare: %s said:\n%s" % (os.path.basename(argv[0]), text))
        g = m.groups()
        r = {"requests": int(g[0]), "rps": float(g[1]), "bytes": int(g[2]), "p50": float(g[3]),
             "p99": float(g[4]), "errors": dict(zip(("connect", "read", "write", "status", "timeout"),
                                                     map(int, g[5:]))),
             "secs": duration, "cpu": cpu, "use": use, "threads": threads,
             "loader": "bulkload" if bulk_urls else "wrk", "probe": probe, "speed_changed": False,
             "turns": turns}
        r["mbps"] = r["bytes"] / duration / 1e6
        return r

    def check_log(self, server, label, kind, conns, completed):
        """Checks every line the server logged since the last check: hits (or
        misses), statuses and byte counts; completed is the number of
        replies the client took in whole."""
        lines = server.log_lines()
        counts = {"lines": len(lines), "hits": 0, "misses": 0, "full": 0, "short": 0, "bad": 0,
                  "status": 0, "unparsed": 0}
        paths = set()
        odd = {}
        tags = counts["tags"] = {}
        for line in lines:
            rec = server.parse(line)
            if rec is None:
                counts["unparsed"] += 1
                continue
            tag, status, size, path = rec
            tags[tag] = tags.get(tag, 0) + 1
            counts["hits"] += tag in server.hit_tags
            counts["misses"] += tag in server.miss_tags
            if status in (0, 499) and server.size_verdict(path, size) != "bad":
                # a reply cut when the client went away: brelk logs it with
                # status 0, nginx with 499 before its header, else with 200
                counts["short"] += 1
                continue
            if status != 200:
                counts["status"] += 1
                odd["%s/%03d" % (tag, status)] = odd.get("%s/%03d" % (tag, status), 0) + 1
                continue
            verdict = server.size_verdict(path, size)
            counts[verdict] += 1
            if verdict == "full":
                paths.add(path)
        n = counts["lines"]
        if n == 0:
            self.fail(server, label, "nothing was logged")
            return counts, paths
        if kind == "hit" and counts["hits"] < n * HIT_SHARE:
            self.fail(server, label, "only %d of %d logged replies were hits" % (counts["hits"], n))
        if kind == "miss" and counts["misses"] < n * HIT_SHARE:
            self.fail(server, label, "only %d of %d logged replies were misses" % (counts["misses"], n))
        if counts["status"] or counts["unparsed"]:
            self.fail(server, label, "%d replies with a status other than 200 (%s), %d log lines unread" % (
                counts["status"], ", ".join("%d %s" % (v, k) for k, v in sorted(odd.items())), counts["unparsed"]))
        if counts["bad"]:
            self.fail(server, label, "%d replies with a byte count that differs from the object's" % counts["bad"])
        if counts["short"] > conns:
            self.fail(server, label, "%d replies cut short, more than the %d connections in flight" % (
                counts["short"], conns))
        if counts["full"] < completed:
            self.fail(server, label, "%d full replies logged, but the client took %d" % (counts["full"], completed))
        return counts, paths

    # ---- figures ----

    def measure(self, servers, label, conns, make_lua, kind="hit", unit="r/s", bulk_urls=None):
        """ROUNDS runs of one figure for each of the servers (alternating);
        again from the first round with more wrk threads while wrk is the
        limit and free cores remain."""
        if label not in self.results:
            self.figures.append((label, unit))
            self.results[label] = {}
        # a run of each server first, not counted: a server's first run at
        # a level of load grows its memory, and on a virtual machine the
        # pages a process touches first can cost the host a fault each
        for s in servers:
            s.log_lines(wait=False)
            self.wrk(s, conns, make_lua() if make_lua else None, WARM_UP, self.threads, bulk_urls=bulk_urls)
            s.log_lines()
        while True:
            runs = {s.name: [] for s in servers}
            again = False
            redone = 0
            while len(runs[servers[0].name]) < ROUNDS:
                rnd = {}
                for s in servers:
                    s.log_lines(wait=False)
                    r = self.wrk(s, conns, make_lua() if make_lua else None, DURATION, self.threads,
                                 bulk_urls=bulk_urls)
                    u = r["use"]
                    # wrk at its limit spoils the figure whatever the server did
                    r["wrk_bound"] = u["wrk_thread"] >= BUSY or u["load"] >= BUSY
                    r["origin_bound"] = u["origin"] >= BUSY and u["server"] < BUSY
                    r["contended"] = u["others_server"] >= OTHERS_SERVER or u["others_wrk"] >= OTHERS_WRK
                    if r["wrk_bound"] and self.threads < min(len(WRK_CORES), conns):
                        s.log_lines()
                        again = True
                        break
                    if r["errors"]["status"]:
                        self.fail(s, label, "%s saw %d replies with an error status" % (r["loader"], r["errors"]["status"]))
                    r["log"], _ = self.check_log(s, label, kind, conns, r["requests"])
                    rnd[s.name] = r
                if again:
                    break
                # a round whose probes of the server core differ too much
                # compared the servers at different speeds of that core
                probes = [x for r in rnd.values() for x in r["probe"]]
                if probes and max(probes) > SPEED_SPREAD * min(probes):
                    for r in rnd.values():
                        r["speed_changed"] = True
                spoiled = [why for why, key in (("core speed changed", "speed_changed"), ("busy machine", "contended"))
                           if any(r[key] for r in rnd.values())]
                # measured again, up to REDO times a figure; past that the
                # round counts, and its figures are flagged
                if spoiled and redone < REDO:
                    redone += 1
                    log("  %s: a round measured again (%s)" % (label, ", ".join(spoiled)))
                    continue
                for s in servers:
                    runs[s.name].append(rnd[s.name])
            if not again:
                break
            self.threads = min(self.threads * 2, len(WRK_CORES))
            log("  the load generator is the limit of %s: again with %d threads" % (label, self.threads))
        for s in servers:
            self.results[label][s.name] = runs[s.name]
            self.print_runs(s, label, unit, runs[s.name])

    @staticmethod
    def wait_idle(server, limit=3.0):
        """Waits (at most limit seconds) until the server uses at most a
        tick of CPU time in a tenth of a second."""
        deadline = time.monotonic() + limit
        last = server.cpu()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = server.cpu()
            if now - last <= 1.0 / CLK_TCK:
                return
            last = now

    def probe(self, core):
        """The probe of a core, remembering the fastest of the run."""
        t = probe_core(core)
        if t > 0 and (self.fastest_probe is None or t < self.fastest_probe):
            self.fastest_probe = t
        return t

    def speed(self, r):
        """The server core's speed around a run, in % of the fastest probe."""
        return [100.0 * self.fastest_probe / t for t in r["probe"] if t > 0]


    def print_runs(self, s, label, unit, runs):
        vals = [r["mbps"] if unit == "MB/s" else r["rps"] for r in runs]
        notes = self.notes(runs)
        errs = {}
        for r in runs:
            for k, v in r["errors"].items():
                errs[k] = errs.get(k, 0) + v
        errtext = ", ".join("%s %d" % (k, v) for k, v in errs.items() if v)
        u = [r["use"] for r in runs]
        speeds = [x for r in runs for x in self.speed(r)]
        turns = [r["turns"] for r in runs if r.get("turns")]
        log("  %-6s %-34s %s %s; p50 %s ms, p99 %s ms; server %s%% of its core (%s us a request), other work there %s%%; "
            "core speed %s%%; busiest %s thread %s%% (%d threads), other work on its cores %s%%%s%s%s" % (
                s.name, label, triple(vals, "%.1f" if unit == "MB/s" else "%.0f"), unit,
                triple([r["p50"] for r in runs], "%.2f"), triple([r["p99"] for r in runs], "%.2f"),
                triple([x["server"] * 100 for x in u]),
                triple([r["cpu"] * 1e6 / r["requests"] for r in runs if r["requests"]], "%.1f"),
                triple([x["others_server"] * 100 for x in u]), triple(speeds),
                runs[0]["loader"] if runs else "wrk",
                triple([x["wrk_thread"] * 100 for x in u]), runs[0]["threads"] if runs else 0,
                triple([x["others_wrk"] * 100 for x in u]),
                "; load errors: " + errtext if errtext else "", "; " + notes if notes else "",
                "; loop turns: longest %s ms (in openat %s%%), p99.9 %s ms, over 1 ms %s; "
                "openat: longest %s ms, over 1 ms %s" % (
                    triple([t["longest"] for t in turns], "%.2f"),
                    triple([100 * t["longest_in_open"] for t in turns]),
                    triple([t["p999"] for t in turns], "%.3f"), triple([t["over1"] for t in turns]),
                    triple([t["open_max"] for t in turns], "%.2f"), triple([t["open_over1"] for t in turns]))
                + ("; in %s: longest call %s ms, most in one turn %s ms" % (
                    TURNS_FUNCTION, triple([t["call_max"] for t in turns], "%.3f"),
                    triple([t["call_turn_max"] for t in turns], "%.3f"))
                   if TURNS_FUNCTION and isinstance(s, Brelk) else "")
                if turns else ""))

    @staticmethod
    def notes(runs):
        out = []
        if any(r["wrk_bound"] for r in runs):
            out.append("%s-bound" % runs[0]["loader"])
        if any(r["origin_bound"] for r in runs):
            out.append("origin-bound")
        if any(r["contended"] for r in runs):
            out.append("busy machine")
        if any(r["speed_changed"] for r in runs):
            out.append("core speed changed")
        return ",".join(out)

    def answered(self, server, conns):
        """Opens conns connections at once, sends one request on each and
        keeps every one open; counts the complete replies that arrive within
        ANSWER_WAIT seconds."""
        label = "connections answered at c%d" % conns
        server.log_lines()
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.url("/1k.bin"), self.origin_port)).encode()
        want = SIZES["1k.bin"]
        sel = selectors.DefaultSelector()
        state = {}
        counts = {"served": 0, "other status": 0, "wrong length": 0, "closed": 0, "not connected": 0}
        t0 = time.monotonic()
        for _ in range(conns):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", server.port))
            if err not in (0, errno.EINPROGRESS):
                counts["not connected"] += 1
                s.close()
                continue
            state[s] = {"sent": False, "data": b""}
            sel.register(s, selectors.EVENT_WRITE)
        open_socks = set(state)
        done_at = None
        deadline = time.monotonic() + ANSWER_WAIT
        while open_socks and time.monotonic() < deadline:
            for key, ev in sel.select(timeout=0.1):
                s = key.fileobj
                st = state[s]
                if not st["sent"]:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        counts["not connected"] += 1
                        sel.unregister(s)
                        open_socks.discard(s)
                        continue
                    try:
                        s.send(request)
                    except OSError:
                        counts["closed"] += 1
                        sel.unregister(s)
                        open_socks.discard(s)
                        continue
                    st["sent"] = True
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    st["data"] += chunk
                    verdict = self.reply_verdict(st["data"], want)
                    if verdict is None:
                        continue
                else:
                    verdict = "closed"
                counts[verdict] += 1
                sel.unregister(s)
                open_socks.discard(s)
            if not open_socks and done_at is None:
                done_at = time.monotonic() - t0
        silent = len(open_socks)
        for s in state:
            s.close()
        sel.close()
        served = counts["served"]
        others = ", ".join("%d %s" % (v, k) for k, v in counts.items() if v and k != "served")
        text = "%d of %d%s" % (served, conns, " in %.1f s" % done_at if done_at is not None else "")
        log("  %-6s %-34s %s%s%s" % (server.name, label, text, "; " + others if others else "",
                                     "; %d never answered in %.0f s" % (silent, ANSWER_WAIT) if silent else ""))
        self.extra.setdefault(label, {})[server.name] = "%d/%d" % (served, conns)
        never = silent + counts["closed"] + counts["not connected"]
        if never:
            self.fail(server, label, "%d of %d connections never answered (%d of them closed or refused)" % (
                never, conns, never - silent))
        if counts["wrong length"]:
            self.fail(server, label, "%d replies of the wrong length" % counts["wrong length"])
        self.check_log(server, label, "hit", conns, served)

    @staticmethod
    def reply_verdict(data, want):
        """'served', 'other status', 'wrong length', or None while incomplete."""
        head, sep, body = data.partition(b"\r\n\r\n")
        if not sep:
            return None
        lines = head.split(b"\r\n")
        status = lines[0].split(b" ")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if length is None or len(body) < length:
            return None
        if len(status) < 2 or status[1] != b"200":
            return "other status"
        return "served" if length == want and len(body) == want else "wrong length"

    def warm(self, server):
        """Fetches each object twice: the bodies must be the origin's, and the
        second fetch a hit."""
        for name in SIZES:
            for i in range(2):
                status, headers, body, hlen = fetch(server.probe_port(), self.url("/" + name))
                if status != 200 or body != self.bodies[name]:
                    sys.exit("compare: %s gave status %d and %d bytes for %s (the origin has %d)" % (
                        server.name, status, len(body), name, len(self.bodies[name])))
                if i == 1 and not server.is_hit_reply(headers):
                    self.fail(server, "first fetches", "the second fetch of %s was no hit" % name)
                server.first_headers.append(hlen)
                status, headers, body, hlen = fetch(server.port, self.url("/" + name))
                if status != 200 or body != self.bodies[name]:
                    sys.exit("compare: %s gave status %d and %d bytes for %s on its port" % (
                        server.name, status, len(body), name))
                server.first_headers.append(hlen)
        server.log_lines()

    def fill(self, server, first, last, conns=50, what="cached"):
        """Requests every object first .. last once through the server."""
        count = last - first + 1
        threads = min(self.threads, count)
        done = self.path("fill.done")
        if os.path.exists(done):
            os.unlink(done)
        lua = ("PREFIX = '%s'\nFIRST = %d\nLAST = %d\nNTHREADS = %d\nDONEFILE = '%s'\n" % (
            self.url("/obj/"), first, last, threads, done) + FILL_LUA)
        t0 = time.monotonic()
        server.log_lines()
        self.wrk(server, conns, lua, 3600, threads, fill=done)
        secs = time.monotonic() - t0
        label = "filling objects %d-%d" % (first, last)
        _, paths = self.check_log(server, label, "fill", conns, 0)
        # the replies still on their way when wrk was ended
        missing = [i for i in range(first, last + 1) if "/obj/%d" % i not in paths]
        if 0 < len(missing) <= conns:
            for i in missing:
                fetch(server.port, self.url("/obj/%d" % i))
            paths |= self.check_log(server, label, "fill", conns, 0)[1]
        have = sum(1 for i in range(first, last + 1) if "/obj/%d" % i in paths)
        if have != count:
            self.fail(server, label, "%d of %d objects were fetched in whole" % (have, count))
        log("  %-6s %s objects %d-%d in %.1f s (%.0f a second)" % (server.name, what, first, last, secs,
                                                                 count / secs))
        # the files just written go to the disk now: the kernel's writeback
        # would otherwise run beside the next figures, on their cores too
        t0 = time.monotonic()
        os.sync()
        log("  %-6s their files written out in %.1f s" % (server.name, time.monotonic() - t0))

    def hit_lua(self, urls=None, prefix=None, count=None):
        def make():
            if urls is not None:
                return "URLS = {%s}\n" % ",".join('"%s"' % u for u in urls) + HIT_LUA
            return "PREFIX = '%s'\nCOUNT = %d\n" % (prefix, count) + HIT_LUA
        return make

    def restart(self, server, wanted, kill=False):
        """Stops the server with the objects cached (with kill, by SIGKILL to
        it and its children, as a crash would) and starts it again; returns
        the seconds to the port accepting, to "Ready" and the end of the
        rebuild (brelk), and to the first hit for one of wanted, which are
        asked for in turn, one after the other, until a reply is a hit."""
        if kill:
            for pid in proc_tree(server.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            server.proc.wait()
            server.proc = None
        else:
            server.stop()
        res = {"port": None, "ready": None, "rebuilt": None, "hit": None, "misses": 0}
        pos = server.log_size() if isinstance(server, Brelk) else 0
        t0 = time.monotonic()
        server.spawn()
        deadline = t0 + 120
        port = server.probe_port()
        while time.monotonic() < deadline:
            now = time.monotonic() - t0
            if isinstance(server, Brelk):
                text = server.log_since(pos)
                if res["ready"] is None and READY in text:
                    res["ready"] = now
                if res["rebuilt"] is None and REBUILT in text:
                    res["rebuilt"] = now
                if server.proc.poll() is not None:
                    sys.exit("compare: brelk ended at start-up; see %s" % server.cache_log)
            if res["hit"] is None:
                try:
                    status, headers, _, _ = fetch(port, self.url("/obj/%d" % wanted[res["misses"] % len(wanted)]),
                                                  timeout=10)
                    if res["port"] is None:
                        res["port"] = now
                    if status == 200 and server.is_hit_reply(headers):
                        res["hit"] = time.monotonic() - t0
                    else:
                        res["misses"] += 1
                except OSError:
                    time.sleep(0.002)
            elif isinstance(server, Nginx) or res["rebuilt"] is not None:
                break
            else:
                time.sleep(0.005)
        if isinstance(server, Nginx):
            wait_port(server.port)
            # the other port too: after a SIGKILL the next stop needs the
            # master's pid file, which it writes at its start
            wait_port(server.marker_port)
        if res["hit"] is None:
            self.fail(server, "restart", "no hit within 120 s")
        server.log_lines()
        return res

    def series(self, servers):
        """Every figure for the servers that run now."""
        for s in servers:
            self.warm(s)
        one = self.hit_lua(urls=[self.url("/1k.bin")])
        for c in FIGURES.get("hit1k", ()):
            self.measure(servers, "1 KB hit, c%d" % c, c, one)
        for c in FIGURES.get("answered", ()):
            for s in servers:
                self.answered(s, c)
        for c in FIGURES.get("hit100k", ()):
            self.measure(servers, "100 KB hit, c%d" % c, c, self.hit_lua(urls=[self.url("/100k.bin")]))
        for c in FIGURES.get("hit10m", ()):
            self.series_large(servers, c)
        if "objects" in FIGURES:
            self.series_objects(servers, FIGURES["objects"])
        # misses after the hits: the objects they add would weigh on the
        # figures above
        for c in FIGURES.get("miss", ()):
            self.measure(servers, "1 KB miss, c%d" % c, c, self.miss_lua(), kind="miss")
        # the restart last: filling a million objects leaves the kernel
        # writing their files out for a while, which would weigh on the misses
        if "objects" in FIGURES:
            self.series_restart(servers)
        for c in FIGURES.get("syscalls", ()):
            self.series_syscalls(servers, c)

    def series_large(self, servers, c):
        label = "10 MB hit, c%d" % c
        self.measure(servers, label, c, None, unit="MB/s", bulk_urls=[self.url("/10m.bin")])
        for s in servers:
            runs = self.results[label][s.name]
            per_gb = [r["cpu"] / (r["bytes"] / 1e9) for r in runs if r["bytes"]]
            self.extra.setdefault("10 MB hit: CPU seconds per GB served", {})[s.name] = per_gb
            log("  %-6s 10 MB hits: %s CPU seconds per GB served" % (s.name, triple(per_gb, "%.3f")))

    def series_objects(self, servers, levels):
        prefix = self.url("/obj/")
        for s in servers:
            self.fill(s, 1, SMALL_SET)
        for c in levels:
            self.measure(servers, "1 KB hit over %d objects, c%d" % (SMALL_SET, c), c,
                         self.hit_lua(prefix=prefix, count=SMALL_SET))
        for s in servers:
            per = self.memory_growth(s, OBJECTS, "bodies in memory" if isinstance(s, (Brelk, Varnish)) else "")
            self.extra.setdefault(MEMORY_DEFAULT, {})
            self.extra.setdefault(MEMORY_BODIES, {})[s.name] = [per]
            if isinstance(s, Nginx):
                self.extra[MEMORY_DEFAULT][s.name] = [per]
            elif isinstance(s, Brelk):
                self.extra[MEMORY_DEFAULT][s.name] = [self.memory_default_cache_mem(s)]
        for c in levels:
            self.measure(servers, "1 KB hit over %d objects, c%d" % (OBJECTS, c), c,
                         self.hit_lua(prefix=prefix, count=OBJECTS))

    def memory_growth(self, s, last, what=""):
        """Memory per object while the server, holding the first SMALL_SET
        objects, caches the rest up to last."""
        pss0 = tree_pss_kb(s.pid)
        self.fill(s, SMALL_SET + 1, last)
        pss1 = tree_pss_kb(s.pid)
        per = (pss1 - pss0) / (last - SMALL_SET)
        log("  %-6s memory per cached 1 KB object%s: %.3f KB (Pss %d KB -> %d KB over %d objects)" % (
            s.name, ", " + what if what else "", per, pss0, pss1, last - SMALL_SET))
        return per

    def memory_default_cache_mem(self, s):
        """The memory figure of a brelk of s's build with the default
        cache_mem, started, filled up to RESTART_OBJECTS and ended for it
        alone. Over fewer objects the growth is mostly not the index: up
        to a second of new objects stays in memory beyond cache_mem until
        memory replacement runs, and the pools and the page module keep
        what they held for reuse, some 25 MB when 16,000 arrive a second."""
        m = BrelkDefaultMem(self)
        m.name, m.build = s.name, s.build
        m.first_headers = s.first_headers
        m.configure()
        m.start()
        try:
            self.fill(m, 1, SMALL_SET)
            return self.memory_growth(m, RESTART_OBJECTS, "default cache_mem")
        finally:
            m.stop()
            subprocess.run(["rm", "-rf", m.dir], check=False)

    RESTART_KINDS = (
        ("any", "first hit, any object"),
        ("used", "first hit, one of %d used last" % LAST_SET),
        ("stored", "first hit, one of %d cached last, kill -9" % LAST_SET),
    )

    def series_restart(self, servers):
        """The restart figure, with every server but Varnish filled up to
        RESTART_OBJECTS first (Varnish's malloc storage ends with its
        process: no restart figure). A round restarts each server three
        times, one server after the other: cleanly, the first hit asked for
        among all the objects; cleanly again after LAST_SET of them (the
        same for each server) were asked for once, the first hit asked for
        among those; and by SIGKILL after LAST_SET new objects were cached,
        the first hit asked for among the new ones."""
        restarting = [s for s in servers if not isinstance(s, Varnish)]
        for s in restarting:
            if RESTART_OBJECTS > OBJECTS:
                self.fill(s, OBJECTS + 1, RESTART_OBJECTS)
        runs = {s.name: {kind: [] for kind, _ in self.RESTART_KINDS} for s in restarting}
        added = RESTART_OBJECTS
        for _ in range(ROUNDS):
            used = random.randint(1, RESTART_OBJECTS - LAST_SET + 1)
            for s in restarting:
                r = runs[s.name]
                r["any"].append(self.restart(s, random.sample(range(1, RESTART_OBJECTS + 1), 5000)))
                self.fill(s, used, used + LAST_SET - 1, what="asked for")
                r["used"].append(self.restart(s, random.sample(range(used, used + LAST_SET), LAST_SET)))
                self.fill(s, added + 1, added + LAST_SET)
                # the log records of the new objects reach their file
                time.sleep(2)
                r["stored"].append(self.restart(s, random.sample(range(added + 1, added + LAST_SET + 1), LAST_SET),
                                                kill=True))
            added += LAST_SET
        for s in restarting:
            for kind, what in self.RESTART_KINDS:
                rs = runs[s.name][kind]
                keys = (("port", "port open"), ("ready", '"Ready"'), ("rebuilt", "rebuild done"), ("hit", what)) \
                    if kind == "any" else (("hit", what),)
                for key, label in keys:
                    vals = [r[key] * 1000 for r in rs if r[key] is not None]
                    if vals:
                        self.extra.setdefault("restart with %d objects: %s (ms)" % (RESTART_OBJECTS, label),
                                              {})[s.name] = vals
                log("  %-6s restart with %d objects, %s: port open %s ms, \"Ready\" %s ms, rebuild done %s ms, "
                    "first hit %s ms (after %s misses)" % (
                        s.name, RESTART_OBJECTS, what,
                        triple([r["port"] * 1000 for r in rs if r["port"] is not None]),
                        triple([r["ready"] * 1000 for r in rs if r["ready"] is not None]),
                        triple([r["rebuilt"] * 1000 for r in rs if r["rebuilt"] is not None]),
                        triple([r["hit"] * 1000 for r in rs if r["hit"] is not None]),
                        triple([r["misses"] for r in rs])))

    def series_syscalls(self, servers, c):
        """System calls per disk hit: each of DISK_OBJECTS cached objects
        asked for once, at c connections, under strace -c, after a restart
        (brelk's memory then holds none of them)."""
        label = "system calls per disk hit"
        if not shutil.which("strace"):
            log("  (strace not installed: no %s figure)" % label)
            return
        count = min(DISK_OBJECTS, OBJECTS) if "objects" in FIGURES else DISK_OBJECTS
        for s in [s for s in servers if not isinstance(s, Varnish)]:
            if "objects" not in FIGURES:
                self.fill(s, 1, count)
            self.start_again(s)
            calls, counts = self.traced_walk(s, "%s, c%d" % (label, c), c, 1, count)
            disk = counts["tags"].get(s.disk_hit_tag, 0)
            if disk < counts["lines"] * HIT_SHARE:
                self.fail(s, label, "only %d of %d logged replies were hits from disk" % (disk, counts["lines"]))
            hits = max(1, counts["hits"])
            total = sum(calls.values())
            waits = sum(n for name, n in calls.items() if name in EVENT_WAITS)
            self.extra.setdefault("%s, c%d" % (label, c), {})[s.name] = [total / hits]
            self.extra.setdefault("  the same, the waits for events aside", {})[s.name] = [(total - waits) / hits]
            per = ", ".join("%s %.2f" % (name, n / hits) for name, n in
                            sorted(calls.items(), key=lambda kv: -kv[1]) if n >= hits * 0.05)
            log("  %-6s %s: %.2f (%.2f beside the waits for events) over %d hits, %d from disk: %s" % (
                s.name, label, total / hits, (total - waits) / hits, counts["hits"], disk, per))

    def start_again(self, server):
        """Stops and starts the server; brelk is waited for until its
        rebuild has ended, so that its hits are served from its files."""
        server.stop()
        pos = server.log_size() if isinstance(server, Brelk) else 0
        server.start()
        if isinstance(server, Brelk):
            deadline = time.monotonic() + 120
            while REBUILT not in server.log_since(pos):
                if time.monotonic() > deadline or server.proc.poll() is not None:
                    sys.exit("compare: brelk did not finish its rebuild; see %s" % server.cache_log)
                time.sleep(0.05)
        server.log_lines()

    def traced_walk(self, server, label, conns, first, last):
        """Objects first .. last asked for once each through the server
        while strace counts the calls of its serving process; returns the
        calls by name and the checks of its log."""
        pid = server.serving_pid()
        out = self.path("strace.out")
        tracer = subprocess.Popen(["strace", "-c", "-q", "-U", "calls,name", "-o", out, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while traced_by(pid) != tracer.pid:
            if time.monotonic() > deadline or tracer.poll() is not None:
                sys.exit("compare: strace could not attach to %s (pid %d)" % (server.name, pid))
            time.sleep(0.01)
        count = last - first + 1
        threads = min(self.threads, conns, count)
        done = self.path("fill.done")
        if os.path.exists(done):
            os.unlink(done)
        lua = ("PREFIX = '%s'\nFIRST = %d\nLAST = %d\nNTHREADS = %d\nDONEFILE = '%s'\n" % (
            self.url("/obj/"), first, last, threads, done) + FILL_LUA)
        self.wrk(server, conns, lua, 3600, threads, fill=done)
        server.wait_log_quiet()
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        calls = {}
        with open(out) as f:
            for line in f:
                m = re.match(r"^\s*(\d+)\s+(\w+)\s*$", line)
                if m and m.group(2) != "total":
                    calls[m.group(2)] = int(m.group(1))
        counts, _ = self.check_log(server, label, "hit", conns, 0)
        return calls, counts

    def miss_lua(self):
        """A new prefix for every run, so that no run asks for a URL cached before."""
        def make():
            return "PREFIX = '%s'\n" % self.url("/miss/%d-" % self.run_seq) + MISS_LUA
        return make

    def names(self):
        return [x.name for x in self.servers]

    @staticmethod
    def ratio_text(mine, peers, lower_better=False):
        """brelk's value over the best peer's (ratios above 1 are better for
        brelk, also where lower is better), or '-'."""
        peers = [p for p in peers if p]
        if not mine or not peers:
            return None
        best = min(peers) if lower_better else max(peers)
        return best / mine if lower_better else mine / best

    def round_ratios(self, row, key, lower_better=False):
        """brelk / best peer of each round (rounds ran side by side, or one
        after another on fewer cores)."""
        n = min((len(row.get(name, [])) for name in self.names()), default=0)
        out = []
        for i in range(n):
            mine = row["brelk"][i][key]
            peers = [row[name][i][key] for name in self.names()[1:]]
            r = self.ratio_text(mine, peers, lower_better)
            if r is not None:
                out.append(r)
        return out

    def table(self):
        names = self.names()
        peer = "best of " + "/".join(names[1:]) if len(names) > 2 else names[1]
        log()
        log("%-46s " % "figure (min/median/max)" + " ".join("%-30s" % n for n in names) +
            " brelk/%s: medians; per round (their median)" % peer)
        flagged = []
        for label, unit in self.figures:
            row = self.results[label]
            key = "mbps" if unit == "MB/s" else "rps"
            cols, meds, notes = [], [], []
            for name in names:
                runs = row.get(name, [])
                vals = [r[key] for r in runs]
                note = self.notes(runs)
                if note:
                    notes.append("%s %s" % (name, note))
                cols.append(triple(vals, "%.0f") + (" " + note if note else ""))
                meds.append(statistics.median(vals) if vals else 0)
            ratio = self.ratio_text(meds[0], meds[1:])
            per = self.round_ratios(row, key)
            ratio_col = ("%.2f" % ratio if ratio is not None else "-") + (
                "; %s (%.2f)" % (" ".join("%.2f" % x for x in per), statistics.median(per)) if per else "")
            log("%-46s " % ("%s (%s)" % (label, unit)) + " ".join("%-30s" % c for c in cols) + " " + ratio_col)
            # p99 latency: lower is better, so the ratio is the best peer's over brelk's
            p99 = [[r["p99"] for r in row.get(name, [])] for name in names]
            p99_med = [statistics.median(v) if v else 0 for v in p99]
            p99_per = []
            n = min(len(v) for v in p99)
            for i in range(n):
                x = self.ratio_text(p99[0][i], [v[i] for v in p99[1:]], lower_better=True)
                if x is not None:
                    p99_per.append(x)
            ratio = self.ratio_text(p99_med[0], p99_med[1:], lower_better=True)
            log("%-46s " % ("  p99 latency (ms)") + " ".join("%-30s" % triple(v, "%.1f") for v in p99) + " " +
                ("%.2f" % ratio if ratio is not None else "-") +
                ("; %s (%.2f)" % (" ".join("%.2f" % x for x in p99_per), statistics.median(p99_per))
                 if p99_per else "") + " (peer p99 / brelk p99)")
            if notes:
                flagged.append("%s: %s" % (label, "; ".join(notes)))
        for label, row in self.extra.items():
            cols, meds = [], []
            lower = "CPU" in label or "memory" in label or "(ms)" in label or "calls" in label or "waits" in label
            for name in names:
                v = row.get(name)
                if isinstance(v, list):
                    fmt = "%.0f" if "(ms)" in label else "%.3f" if "CPU" in label or "memory" in label \
                        else "%.2f"
                    cols.append(triple(v, fmt))
                    meds.append(statistics.median(v) if v else None)
                else:
                    cols.append(v or "-")
                    meds.append(None)
            ratio = self.ratio_text(meds[0], [m for m in meds[1:] if m is not None], lower_better=lower) \
                if meds[0] is not None else None
            per = []
            if "CPU" in label or "restart" in label:
                runs = [row.get(name) or [] for name in names]
                for i in range(min(len(v) for v in runs)):
                    x = self.ratio_text(runs[0][i], [v[i] for v in runs[1:]], lower_better=True)
                    if x is not None:
                        per.append(x)
            log("%-46s " % label + " ".join("%-30s" % c for c in cols) + " " +
                ("%.2f" % ratio if ratio is not None else "-") +
                ("; %s (%.2f)" % (" ".join("%.2f" % x for x in per), statistics.median(per)) if per else "") +
                (" (best peer / brelk)" if lower and ratio is not None else ""))
        log()
        if flagged:
            log("figures that could not be held unflagged (%s):" % (
                "servers side by side" if PARALLEL else "%d cores: one server at a time" % len(CORES)))
            for f in flagged:
                log("  " + f)
        else:
            log("no figure flagged: no wrk thread at %d %% or more, no other work on the cores, no change of "
                "the server core's speed within a round" % (BUSY * 100))
        return flagged

    def run(self):
        log("compare: %s, brelk %s, load %s" % (
            time.strftime("%Y-%m-%d %H:%M"), git_head(), open("/proc/loadavg").read().strip()))
        log("%d cores here; %s: origin on core %d, %s, wrk on %s (%d threads); %d s per run, %d rounds, "
            "%d objects, %d for the restart" % (
                os.cpu_count(), "the servers at once, taking turns on one core" if PARALLEL else "one server at a time",
                ORIGIN_CORE, ", ".join("%s on %d" % (n, SERVER_CORES[n]) for n in SERVER_NAMES),
                ",".join(map(str, WRK_CORES)), self.threads, DURATION, ROUNDS, OBJECTS, RESTART_OBJECTS))
        if CORE_PROBES:
            fastest = min(CORE_PROBES.values())
            log("core speeds at the start (%% of the fastest): %s" % ", ".join(
                "%d: %.0f" % (c, 100.0 * fastest / t) for c, t in sorted(CORE_PROBES.items())))
        if not VARNISH:
            log("(varnishd or varnishncsa not installed, or VARNISH=0: no Varnish column)")
        if ROUNDS < 3:
            log("(fewer than 3 rounds: a trial of the script, not figures to quote)")
        self.start_origin()
        for s in self.servers:
            s.configure()
        if PARALLEL:
            for s in self.servers:
                s.start()
            self.series(self.servers)
        else:
            for s in self.servers:
                s.start()
                self.series([s])
                s.stop()
        self.table()
        log()
        if self.report_failures():
            return 1
        log("every check held: hits, statuses, byte counts and answered connections")
        return 0


def git_head():
    try:
        return subprocess.run(["git", "-C", SRC, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def build_brelk():
    if os.path.exists(os.path.join(BUILD, "brelk")):
        if not os.path.exists(BULKLOAD):
            subprocess.run(["cmake", "--build", BUILD, "--target", "bulkload"], check=True, stdout=subprocess.DEVNULL)
        return
    log("building brelk in %s" % BUILD)
    cfg = ["cmake", "-S", SRC, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           "-DBRELK_TESTS=OFF"]
    if shutil.which("ccache"):
        cfg += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "brelk", "tarnwick", "molvane", "bulkload"],
                   check=True, stdout=subprocess.DEVNULL)


def raise_nofile():
    """Raises the descriptor limit that every program started here inherits."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if os.geteuid() == 0 and hard < 65536:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (65536, 65536))
            return
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    most = max(c for levels in FIGURES.values() for c in levels)
    if hard < 2 * most + 100:
        sys.exit("compare: the descriptor limit (%d) is too low for %d connections" % (hard, most))


def main():
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            sys.exit("compare: %s is not installed" % tool)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("compare: ended by a signal"))
    build_brelk()
    raise_nofile()
    os.sched_setaffinity(0, set(WRK_CORES))
    b = Bench()
    try:
        status = b.run()
    finally:
        b.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
