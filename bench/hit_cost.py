#!/usr/bin/python3
"""What medium and large hits cost brelk beside nginx proxy_cache.

Runs the set-up of bench/compare.py (the same origin, nginx proxy_cache with
sendfile on, brelk, each pinned to its own core) and measures hits of a
100 KB and of a 10 MB object: requests per second, MB per second and the
processor time each proxy spent per MB sent (user and system time of its
process over the run, from /proc). Every run checks that the proxies logged
hits only. Each figure is measured ROUNDS times per proxy, alternating, and
every other round with brelk and nginx on each other's cores, since other
work on a shared machine may weigh on one core more than on another; the
table shows the medians and the ratios brelk / nginx.

    bench/hit_cost.py                      builds brelk (optimised) in build-rel
    BRELK_BUILD_DIR=dir bench/hit_cost.py  uses the brelk built in dir
    DURATION=5 ROUNDS=4 CORES=1,2,3,4,5 FIGURES=100k10,100k100,10m10 ...
"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "4"))
FIGURES = {
    "1k100": ("1 KB hit, c100", "1k.bin", 100),
    "100k10": ("100 KB hit, c10", "100k.bin", 10),
    "100k100": ("100 KB hit, c100", "100k.bin", 100),
    "10m10": ("10 MB hit, c10", "10m.bin", 10),
}
WANTED = os.environ.get("FIGURES", "100k10,100k100,10m10").split(",")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def pin(b, swapped):
    """Puts brelk and nginx on their own cores, or on each other's: other
    work on the machine may weigh on one core more than on the other."""
    cores = (compare.NGINX_CORE, compare.BRELK_CORE) if swapped else (compare.BRELK_CORE, compare.NGINX_CORE)
    for proc, core in zip((b.brelk, b.nginx), cores):
        subprocess.run(["taskset", "-pc", str(core), str(proc.pid)], check=True, stdout=subprocess.DEVNULL)


def measure(b, label, url, conns):
    res = {"brelk": [], "nginx": []}
    for i in range(ROUNDS):
        pin(b, i % 2 == 1)
        for which, port, proc in (("brelk", b.brelk_port, b.brelk), ("nginx", b.nginx_port, b.nginx)):
            b.log_tags(which)
            cpu0 = cpu_seconds(proc.pid)
            r = b.wrk(port, conns, b.urls_lua([url]))
            cpu1 = cpu_seconds(proc.pid)
            tags = b.log_tags(which)
            total = sum(tags.values())
            hits = sum(v for k, v in tags.items() if k in ("TCP_HIT", "TCP_MEM_HIT", "HIT"))
            if r["errors"]:
                compare.log("  warning: %s %s: %d wrk errors" % (which, label, r["errors"]))
            if total and hits < total * 0.99:
                compare.log("  warning: %s %s: only %d of %d logged requests were hits: %s" % (
                    which, label, hits, total, tags))
            mb = r["bytes"] / 1e6
            res[which].append({"rps": r["rps"], "mbs": mb / r["secs"], "cpu_ms_per_mb": (cpu1 - cpu0) * 1000 / mb,
                               "mem_hits": tags.get("TCP_MEM_HIT", 0) / total if total else 0})
    med = {w: {k: statistics.median(x[k] for x in v) for k in v[0]} for w, v in res.items()}
    bm, nm = med["brelk"], med["nginx"]
    compare.log("%-20s %9.0f %9.0f %6.2f %8.0f %8.0f %6.2f %8.2f %8.2f %6.2f %5.0f%%" % (
        label, bm["rps"], nm["rps"], bm["rps"] / nm["rps"], bm["mbs"], nm["mbs"], bm["mbs"] / nm["mbs"],
        bm["cpu_ms_per_mb"], nm["cpu_ms_per_mb"], bm["cpu_ms_per_mb"] / nm["cpu_ms_per_mb"],
        bm["mem_hits"] * 100))


def main():
    for tool in ("nginx", "wrk", "taskset"):
        if not compare.shutil.which(tool):
            sys.exit("hit_cost: %s is not installed" % tool)
    compare.build_brelk()
    b = compare.Bench()
    try:
        compare.log("load: %s" % open("/proc/loadavg").read().strip())
        b.start_origin()
        b.start_nginx_cache()
        b.write_brelk_conf()
        b.start_brelk()
        o = "http://127.0.0.1:%d" % b.origin_port
        for port in (b.brelk_port, b.nginx_port):
            for name in ("1k.bin", "100k.bin", "10m.bin"):
                for _ in range(2):
                    status, _ = compare.fetch(port, "%s/%s" % (o, name))
                    if status != 200:
                        sys.exit("hit_cost: %s gave %d through port %d" % (name, status, port))
        b.log_tags("brelk")
        b.log_tags("nginx")
        compare.log("%-20s %9s %9s %6s %8s %8s %6s %8s %8s %6s %6s" % (
            "figure", "brelk r/s", "nginx r/s", "ratio", "b MB/s", "n MB/s", "ratio", "b ms/MB", "n ms/MB",
            "ratio", "memhit"))
        for key in WANTED:
            label, name, conns = FIGURES[key]
            measure(b, label, "%s/%s" % (o, name), conns)
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
