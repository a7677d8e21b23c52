#!/usr/bin/python3
"""What hits cost brelk beside nginx proxy_cache.

Runs the set-up of bench/compare.py (the same origin, nginx proxy_cache with
sendfile on, brelk, both on the servers' core of compare.py, the same wrk
load and the same checks of every logged reply) and measures hits of a 1 KB,
a 100 KB and a 10 MB object: requests per second, MB per second and the
processor time each proxy spent per MB sent (user and system time of the
proxy and its children over the run, and of the softirq thread of its core,
as compare.py counts it). Each figure is measured ROUNDS times per proxy,
alternating; were the two proxies given cores of their own, every other
round would swap them, since other work on a shared machine may weigh on
one core more than on another. The table shows the medians and the ratios
brelk / nginx. Needs four cores or more (compare.py's parallel mode).

    bench/hit_cost.py                      builds brelk (optimised) in build-rel
    BRELK_BUILD_DIR=dir bench/hit_cost.py  uses the brelk built in dir
    DURATION=5 ROUNDS=4 CORES=1,2,3,4,5 FIGURES=1k100,100k10,100k100,10m10 ...
"""

import os
import statistics
import subprocess
import sys

# FIGURES names this script's figures, not compare.py's groups: taken out
# of the environment before compare reads it
_WANTED = os.environ.pop("FIGURES", "100k10,100k100,10m10")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "4"))
FIGURES = {
    "1k100": ("1 KB hit, c100", "1k.bin", 100),
    "100k10": ("100 KB hit, c10", "100k.bin", 10),
    "100k100": ("100 KB hit, c100", "100k.bin", 100),
    "10m10": ("10 MB hit, c10", "10m.bin", 10),
}
WANTED = _WANTED.split(",")


def place(server, core):
    """Moves the server and its children (every thread) onto core."""
    for pid in compare.proc_tree(server.pid):
        subprocess.run(["taskset", "-a", "-pc", str(core), str(pid)], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server.core = core
    server.softirqd = compare.pid_named("ksoftirqd/%d" % core)


def measure(b, label, url, conns):
    servers = (b.brelk, b.nginx)
    cores = (compare.SERVER_CORES["brelk"], compare.SERVER_CORES["nginx"])
    res = {"brelk": [], "nginx": []}
    for i in range(ROUNDS):
        for s, core in zip(servers, cores[::-1] if i % 2 else cores):
            place(s, core)
        for s in servers:
            s.log_lines(wait=False)
            r = b.wrk(s, conns, b.hit_lua(urls=[url])(), compare.DURATION, b.threads)
            counts, _ = b.check_log(s, label, "hit", conns, r["requests"])
            mb = r["bytes"] / 1e6
            tags = counts["hits"] / counts["lines"] if counts["lines"] else 0
            res[s.name].append({"rps": r["rps"], "mbs": mb / r["secs"],
                                "cpu_ms_per_mb": r["cpu"] * 1000 / mb if mb else 0,
                                "cpu_us_per_req": r["cpu"] * 1e6 / r["requests"] if r["requests"] else 0,
                                "hits": tags})
    for s, core in zip(servers, cores):
        place(s, core)
    med = {w: {k: statistics.median(x[k] for x in v) for k in v[0]} for w, v in res.items()}
    bm, nm = med["brelk"], med["nginx"]
    compare.log("%-18s %9.0f %9.0f %6.2f %8.0f %8.0f %6.2f %8.2f %8.2f %6.2f %8.1f %8.1f %6.2f" % (
        label, bm["rps"], nm["rps"], bm["rps"] / nm["rps"], bm["mbs"], nm["mbs"], bm["mbs"] / nm["mbs"],
        bm["cpu_ms_per_mb"], nm["cpu_ms_per_mb"], bm["cpu_ms_per_mb"] / nm["cpu_ms_per_mb"],
        bm["cpu_us_per_req"], nm["cpu_us_per_req"], bm["cpu_us_per_req"] / nm["cpu_us_per_req"]))
    for w in ("brelk", "nginx"):
        compare.log("    %-6s r/s %s" % (w, " ".join("%.0f" % x["rps"] for x in res[w])))


def main():
    for tool in ("nginx", "wrk", "taskset"):
        if not compare.shutil.which(tool):
            sys.exit("hit_cost: %s is not installed" % tool)
    if not compare.PARALLEL:
        sys.exit("hit_cost: needs four cores or more (CORES)")
    compare.build_brelk()
    compare.raise_nofile()
    os.sched_setaffinity(0, set(compare.WRK_CORES))
    b = compare.Bench()
    status = 0
    try:
        compare.log("load: %s" % open("/proc/loadavg").read().strip())
        b.start_origin()
        for s in (b.brelk, b.nginx):
            s.configure()
            s.start()
            b.warm(s)
        compare.log("%-18s %9s %9s %6s %8s %8s %6s %8s %8s %6s %8s %8s %6s" % (
            "figure", "brelk r/s", "nginx r/s", "ratio", "b MB/s", "n MB/s", "ratio", "b ms/MB", "n ms/MB",
            "ratio", "b us/req", "n us/req", "ratio"))
        for key in WANTED:
            label, name, conns = FIGURES[key]
            measure(b, label, b.url("/" + name), conns)
        if b.report_failures():
            status = 1
    finally:
        b.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
