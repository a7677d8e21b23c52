#!/usr/bin/python3
"""Side-by-side benchmark of brelk and nginx proxy_cache.

Both proxies run at once, each pinned to a core of its own, in front of the
same origin (nginx serving files, on a third core); wrk, on further cores,
sends the same Lua request shape to each in turn: absolute URLs, as a
browser sends them to a proxy. Every figure is measured ROUNDS times for
each proxy, alternating, and the table gives the mean requests per second
of each and their ratio (brelk / nginx). Then brelk's memory per cached
object (growth of its resident set while 200,000 1 KB objects are cached,
divided by their number) and its time to "Ready to serve requests." and to
the end of the index rebuild when it starts with those objects.

    bench/compare.py                      builds brelk (optimised) in build-rel
    BRELK_BUILD_DIR=dir bench/compare.py  uses the brelk built in dir
    DURATION=5 ROUNDS=2 OBJECTS=200000 NGINX_LOG=on CORES=1,2,3,4,5 ...

CORES lists the cores of the origin, brelk, nginx proxy_cache and wrk (the
rest; wrk runs one thread per core). nginx logs every request to a buffered
access log as brelk does (NGINX_LOG=off turns its log off). Needs nginx
(Debian's nginx, whose proxy module has proxy_cache), wrk and taskset.
Everything runs on 127.0.0.1 in a temporary directory and ends with the
script. Measure on a quiet machine: the script prints the load first.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BRELK_BUILD_DIR", os.path.join(SRC, "build-rel"))
DURATION = int(os.environ.get("DURATION", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
OBJECTS = int(os.environ.get("OBJECTS", "200000"))
NGINX_LOG = os.environ.get("NGINX_LOG", "on") != "off"
CORES = [int(c) for c in os.environ.get("CORES", "1,2,3,4,5").split(",")]
if len(CORES) < 4:
    sys.exit("compare: CORES needs at least four cores (origin, brelk, nginx, wrk...)")
ORIGIN_CORE, BRELK_CORE, NGINX_CORE = CORES[0], CORES[1], CORES[2]
WRK_CORES = CORES[3:]
READY = "Ready to serve requests."
REBUILT = "Finished rebuilding storage disk."

# The Lua pieces shared by every run: done() prints one machine-readable
# line. URLS (a table of absolute URLs) is put before it by the caller.
REPORT_LUA = r"""
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %.1f %d %.3f %.3f %d\n", summary.requests,
        summary.requests / (summary.duration / 1e6), summary.bytes,
        latency:percentile(50) / 1000, latency:percentile(99) / 1000,
        e.connect + e.read + e.write + e.status + e.timeout))
end
"""
# One URL, or a random one of a set: the requests are formatted once.
RANDOM_LUA = r"""
local reqs = {}
init = function(args)
    for i, u in ipairs(URLS) do reqs[i] = wrk.format(nil, u) end
    math.randomseed(os.time() + tonumber(tostring(reqs):sub(8), 16) % 100000)
end
request = function()
    return reqs[math.random(#reqs)]
end
"""
# A new URL for every request: misses.
MISS_LUA = r"""
local n = 0
local tag = ""
init = function(args)
    tag = tostring(os.time()) .. "-" .. tostring(math.random(1000000000))
end
request = function()
    n = n + 1
    return wrk.format(nil, PREFIX .. tag .. "-" .. n)
end
"""
# Filling: each thread walks its share of FIRST..LAST once, then repeats.
FILL_LUA = r"""
local step, pos = STEP, 0
setup = function(thread)
    thread:set("id", NTHREAD)
    NTHREAD = NTHREAD + 1
end
init = function(args)
    pos = FIRST + id
end
request = function()
    local p = pos
    pos = pos + step
    if pos > LAST then pos = FIRST + id end
    return wrk.format(nil, PREFIX .. p)
end
"""


def log(msg):
    print(msg, flush=True)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("compare: nothing listens on port %d" % port)


def fetch(proxy_port, url):
    """One request through a proxy; returns (status, body length)."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: bench\r\n\r\n" % url).encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, len(body)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def build_brelk():
    if os.path.exists(os.path.join(BUILD, "brelk")):
        return
    log("building brelk in %s" % BUILD)
    cfg = ["cmake", "-S", SRC, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           "-DBRELK_TESTS=OFF"]
    if shutil.which("ccache"):
        cfg += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "brelk", "tarnwick", "molvane"], check=True,
                   stdout=subprocess.DEVNULL)


class Bench:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="brelk-compare.")
        os.chmod(self.work, 0o755)
        self.procs = []
        self.origin_port = free_port()
        self.brelk_port = free_port()
        self.nginx_port = free_port()
        self.wrk_threads = len(WRK_CORES)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def spawn(self, core, argv, **kw):
        p = subprocess.Popen(["taskset", "-c", str(core)] + argv, **kw)
        self.procs.append(p)
        return p

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is getattr(self, "brelk", None) else signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- the origin and nginx proxy_cache ----

    def nginx_conf(self, name, body):
        d = self.path(name)
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log;
events { worker_connections 4096; }
http {
    client_body_temp_path %(d)s/tmp/body;
    proxy_temp_path %(d)s/tmp/proxy;
    fastcgi_temp_path %(d)s/tmp/fastcgi;
    uwsgi_temp_path %(d)s/tmp/uwsgi;
    scgi_temp_path %(d)s/tmp/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
%(body)s
}
""" % {"d": d, "body": body})
        return d, conf

    def start_origin(self):
        www = self.path("origin", "www")
        os.makedirs(www)
        for name, size in (("1k.bin", 1024), ("100k.bin", 100 * 1024), ("10m.bin", 10 * 1024 * 1024)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(os.urandom(size))
            old = time.time() - 30 * 86400
            os.utime(os.path.join(www, name), (old, old))
        d, conf = self.nginx_conf("origin", """    access_log off;
    server {
        listen 127.0.0.1:%d backlog=4096;
        root %s;
        location /hot/ { rewrite ^ /1k.bin break; }
        location /obj/ { rewrite ^ /1k.bin break; }
        location /miss/ { rewrite ^ /1k.bin break; }
    }""" % (self.origin_port, www))
        self.spawn(ORIGIN_CORE, ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "logs/error.log")])
        wait_port(self.origin_port)

    def start_nginx_cache(self):
        cache = self.path("nginx-cache", "cache")
        os.makedirs(cache)
        logline = ("    log_format bench '$upstream_cache_status';\n"
                   "    access_log %s bench buffer=64k flush=1s;\n" % self.path("nginx-cache", "access.log")
                   if NGINX_LOG else "    access_log off;\n")
        d, conf = self.nginx_conf("nginx-cache", """%s
    proxy_cache_path %s levels=1:2 keys_zone=bench:128m max_size=8g inactive=7d use_temp_path=off;
    upstream origin { server 127.0.0.1:%d; keepalive 64; }
    server {
        listen 127.0.0.1:%d backlog=4096;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache bench;
            proxy_cache_valid 200 7d;
        }
    }""" % (logline, cache, self.origin_port, self.nginx_port))
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "www-data:www-data", d], check=True)
            with open(conf) as f:
                text = f.read()
            with open(conf, "w") as f:
                f.write("user www-data www-data;\n" + text)
        self.nginx = self.spawn(NGINX_CORE, ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "logs/error.log")])
        wait_port(self.nginx_port)

    # ---- brelk ----

    def write_brelk_conf(self):
        b = self.path("brelk")
        os.makedirs(os.path.join(b, "cache"))
        self.brelk_dir = b
        self.brelk_conf = os.path.join(b, "brelk.conf")
        icp = free_port(socket.SOCK_DGRAM)
        lines = [
            "http_port %d" % self.brelk_port,
            "icp_port %d" % icp,
            "htcp_port 0",
            "cache_dir %s 4000 16 256" % os.path.join(b, "cache"),
            "cache_mem 1536 MB",
            "maximum_object_size 16 MB",
            "cache_log %s" % os.path.join(b, "cache.log"),
            "cache_access_log %s" % os.path.join(b, "access.log"),
            "cache_store_log none",
            "pid_filename %s" % os.path.join(b, "brelk.pid"),
            "mime_table %s" % os.path.join(SRC, "share", "mime.conf"),
            "icon_directory %s" % os.path.join(SRC, "share", "icons"),
            "error_directory %s" % os.path.join(SRC, "share", "errors"),
            "cache_dns_program %s" % os.path.join(BUILD, "helpers", "tarnwick"),
            "dns_children 1",
            "molvane_program %s" % os.path.join(BUILD, "helpers", "molvane"),
            "visible_hostname localhost",
            "shutdown_lifetime 1 seconds",
            "debug_options ALL,1",
            "acl all src 0.0.0.0/0.0.0.0",
            "http_access allow all",
        ]
        if os.geteuid() == 0:
            lines += ["cache_effective_user nobody", "cache_effective_group nogroup"]
        with open(self.brelk_conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", b], check=True)
        subprocess.run([os.path.join(BUILD, "brelk"), "-z", "-f", self.brelk_conf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", b], check=True)

    def start_brelk(self):
        """Starts brelk; returns the seconds to "Ready" and to the end of
        the rebuild, as the cache log shows them appear."""
        logf = os.path.join(self.brelk_dir, "cache.log")
        start_size = os.path.getsize(logf) if os.path.exists(logf) else 0
        t0 = time.monotonic()
        self.brelk = self.spawn(BRELK_CORE, [os.path.join(BUILD, "brelk"), "-N", "-D", "-f", self.brelk_conf],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = rebuilt = None
        deadline = t0 + 120
        while time.monotonic() < deadline and (ready is None or rebuilt is None):
            if os.path.exists(logf):
                with open(logf, errors="replace") as f:
                    f.seek(start_size)
                    text = f.read()
                now = time.monotonic() - t0
                if ready is None and READY in text:
                    ready = now
                if rebuilt is None and REBUILT in text:
                    rebuilt = now
            if self.brelk.poll() is not None:
                sys.exit("compare: brelk ended at start-up; see %s" % logf)
            time.sleep(0.001)
        wait_port(self.brelk_port)
        return ready, rebuilt

    def stop_brelk(self):
        self.brelk.send_signal(signal.SIGINT)
        self.brelk.wait(timeout=60)
        self.procs.remove(self.brelk)

    # ---- wrk ----

    def wrk(self, port, conns, lua, duration=None):
        duration = duration or DURATION
        script = self.path("run.lua")
        with open(script, "w") as f:
            f.write(lua + REPORT_LUA)
        cores = ",".join(str(c) for c in WRK_CORES)
        out = subprocess.run(["taskset", "-c", cores, "wrk", "-t", str(self.wrk_threads), "-c", str(conns),
                              "-d", "%ds" % duration, "--timeout", "10s", "-s", script,
                              "http://127.0.0.1:%d/" % port], capture_output=True, text=True)
        m = re.search(r"^RESULT (\d+) ([\d.]+) (\d+) ([\d.]+) ([\d.]+) (\d+)$", out.stdout, re.M)
        if not m:
            sys.exit("compare: wrk said:\n" + out.stdout + out.stderr)
        n, rps, nbytes, p50, p99, errors = m.groups()
        return {"requests": int(n), "rps": float(rps), "bytes": int(nbytes), "p50": float(p50),
                "p99": float(p99), "errors": int(errors), "secs": duration}

    def urls_lua(self, urls):
        return "URLS = {%s}\n" % ",".join('"%s"' % u for u in urls) + RANDOM_LUA

    def log_tags(self, which):
        """Counts of the result tags logged since the last call."""
        if which == "brelk":
            path, pattern = os.path.join(self.brelk_dir, "access.log"), re.compile(r"^\S+\s+\S+\s+\S+\s+(\w+)/")
        else:
            if not NGINX_LOG:
                return {}
            time.sleep(1.2)  # its buffer is flushed every second
            path, pattern = self.path("nginx-cache", "access.log"), re.compile(r"^(\S+)")
        key = "_logpos_" + which
        pos = getattr(self, key, 0)
        counts = {}
        if not os.path.exists(path):
            return counts
        with open(path, errors="replace") as f:
            f.seek(pos)
            for line in f:
                m = pattern.match(line)
                tag = m.group(1) if m else "?"
                counts[tag] = counts.get(tag, 0) + 1
            setattr(self, key, f.tell())
        return counts

    def measure(self, label, conns, lua, want_hits=True, duration=None):
        """ROUNDS runs against each proxy, alternating; returns the means."""
        res = {"brelk": [], "nginx": []}
        for _ in range(ROUNDS):
            for which, port in (("brelk", self.brelk_port), ("nginx", self.nginx_port)):
                self.log_tags(which)
                r = self.wrk(port, conns, lua, duration)
                tags = self.log_tags(which)
                total = sum(tags.values())
                hits = sum(v for k, v in tags.items() if k in ("TCP_HIT", "TCP_MEM_HIT", "HIT"))
                r["hit_share"] = hits / total if total else None
                if r["errors"]:
                    log("  warning: %s %s: %d wrk errors" % (which, label, r["errors"]))
                if want_hits and total and hits < total * 0.99:
                    log("  warning: %s %s: only %d of %d logged requests were hits: %s" % (
                        which, label, hits, total, tags))
                res[which].append(r)
        b = sum(r["rps"] for r in res["brelk"]) / ROUNDS
        n = sum(r["rps"] for r in res["nginx"]) / ROUNDS
        bmb = sum(r["bytes"] / r["secs"] for r in res["brelk"]) / ROUNDS / 1e6
        nmb = sum(r["bytes"] / r["secs"] for r in res["nginx"]) / ROUNDS / 1e6
        bp99 = max(r["p99"] for r in res["brelk"])
        np99 = max(r["p99"] for r in res["nginx"])
        log("%-34s %11.0f %11.0f %7.2f %9.0f %9.0f %8.2f %8.2f" % (label, b, n, b / n if n else 0, bmb, nmb,
                                                                   bp99, np99))
        return b, n

    def fill(self, prefix, first, last, conns=50):
        """Requests every URL prefix+first .. prefix+last once through each
        proxy (the objects become cached)."""
        count = last - first + 1
        for which, port in (("brelk", self.brelk_port), ("nginx", self.nginx_port)):
            lua = ("PREFIX = '%s'\nFIRST = %d\nLAST = %d\nNTHREAD = 0\nSTEP = %d\n" %
                   (prefix, first, last, self.wrk_threads)) + FILL_LUA
            secs = max(2, int(count / 4000) + 2)
            while True:
                r = self.wrk(port, conns, lua, secs)
                if r["requests"] >= count * 1.05:
                    break
                secs *= 2
            self.log_tags(which)

    def run(self):
        log("load: %s" % open("/proc/loadavg").read().strip())
        log("cores: origin %d, brelk %d, nginx %d, wrk %s; %d s per run, %d rounds; nginx access log %s" % (
            ORIGIN_CORE, BRELK_CORE, NGINX_CORE, ",".join(map(str, WRK_CORES)), DURATION, ROUNDS,
            "on" if NGINX_LOG else "off"))
        self.start_origin()
        self.start_nginx_cache()
        self.write_brelk_conf()
        self.start_brelk()
        o = "http://127.0.0.1:%d" % self.origin_port
        hot = ["%s/hot/%d" % (o, i) for i in range(100)]
        for port in (self.brelk_port, self.nginx_port):
            for u in ["%s/1k.bin" % o, "%s/100k.bin" % o, "%s/10m.bin" % o] + hot:
                for _ in range(2):
                    status, _ = fetch(port, u)
                    if status != 200:
                        sys.exit("compare: %s gave %d through port %d" % (u, status, port))
        self.log_tags("brelk")
        self.log_tags("nginx")
        log("%-34s %11s %11s %7s %9s %9s %8s %8s" % ("figure", "brelk r/s", "nginx r/s", "ratio", "brelk MB/s",
                                                     "nginx MB/s", "b p99 ms", "n p99 ms"))
        one = self.urls_lua(["%s/1k.bin" % o])
        for c in (10, 100, 1000):
            self.measure("1 KB hit, 1 URL, c%d" % c, c, one)
        self.measure("1 KB hit, 100 URLs, c1000", 1000, self.urls_lua(hot))
        self.measure("100 KB hit, c10", 10, self.urls_lua(["%s/100k.bin" % o]))
        self.measure("10 MB hit, c10", 10, self.urls_lua(["%s/10m.bin" % o]))
        # hits over growing sets of distinct objects
        self.fill("%s/obj/" % o, 1, 10000)
        sample = lambda n: self.urls_lua(["%s/obj/%d" % (o, i) for i in range(1, n + 1)])
        self.measure("1 KB hit over 100 objects, c100", 100, sample(100))
        self.measure("1 KB hit over 10000 objects, c100", 100, sample(10000))
        rss0 = rss_kb(self.brelk.pid)
        self.fill("%s/obj/" % o, 10001, OBJECTS)
        rss1 = rss_kb(self.brelk.pid)
        self.measure("1 KB hit over %d objects, c100" % OBJECTS, 100, sample(OBJECTS))
        log("")
        log("brelk memory per cached 1 KB object: %.2f KB (resident set %d KB -> %d KB over %d objects)" % (
            (rss1 - rss0) / (OBJECTS - 10000), rss0, rss1, OBJECTS - 10000))
        for i in range(ROUNDS):
            self.stop_brelk()
            ready, rebuilt = self.start_brelk()
            log("brelk start with %d objects: %.0f ms to \"Ready\", %.0f ms to the end of the rebuild" % (
                OBJECTS + 100 + 3, ready * 1000, rebuilt * 1000 if rebuilt else -1))
        # misses last: the objects they add would weigh on the figures above
        log("")
        self.measure("1 KB miss, c10", 10, "PREFIX = '%s/miss/'\n" % o + MISS_LUA, want_hits=False)


def main():
    for tool in ("nginx", "wrk", "taskset"):
        if not shutil.which(tool):
            sys.exit("compare: %s is not installed" % tool)
    build_brelk()
    b = Bench()
    try:
        b.run()
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
