#!/usr/bin/python3
"""Two builds of brelk side by side: is a change faster?

Runs the set-up of bench/compare.py (the same origin, load, checks of every
logged reply and probes of the server core) with two brelk builds, A and B,
taking turns on the servers' core, and with nginx beside them unless AB_NGINX=0.
Each figure is measured ROUNDS times per server, alternating, and printed
as the medians with B / A for every round and its median: a change pays
when B / A stays above 1 (below 1 for latency) round after round.

    bench/ab.py BUILD_A BUILD_B
    FIGURES=1k5000,1k100 ROUNDS=6 DURATION=3 AB_NGINX=0 bench/ab.py build-rel build-exp

Figures: 1k10, 1k100, 1k1000, 1k5000 (1 KB hits at that many connections),
100k10, 100k100 (100 KB hits), 10m10 (10 MB hits, loaded by bulkload),
miss10, miss100 (1 KB misses), 1k100full (1 KB hits at c100 over the
FULL_OBJECTS objects, 8000 by default, that hold a cache directory over its
high water mark, each used within the replacement age: run it alone or
last, as it leaves the directory full).

    FIGURES=1k100full ROUNDS=6 DURATION=3 AB_NGINX=0 bench/ab.py build-old build-new

With TURNS=1 every run also records the turns of each server's event loop
(bench/loop_turns.py), and the longest turn is compared as the figures are.
"""

import os
import re
import signal
import statistics
import sys
import time

_WANTED = os.environ.pop("FIGURES", "1k100,1k5000")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

WITH_NGINX = os.environ.get("AB_NGINX", "1") not in ("", "0")
FIGURES = {
    "1k10": ("1 KB hit, c10", "1k.bin", 10, "hit"),
    "1k100": ("1 KB hit, c100", "1k.bin", 100, "hit"),
    "1k1000": ("1 KB hit, c1000", "1k.bin", 1000, "hit"),
    "1k5000": ("1 KB hit, c5000", "1k.bin", 5000, "hit"),
    "100k10": ("100 KB hit, c10", "100k.bin", 10, "hit"),
    "100k100": ("100 KB hit, c100", "100k.bin", 100, "hit"),
    "10m10": ("10 MB hit, c10", "10m.bin", 10, "bulk"),
    "miss10": ("1 KB miss, c10", None, 10, "miss"),
    "miss100": ("1 KB miss, c100", None, 100, "miss"),
    "1k100full": ("1 KB hit, c100, full dir", None, 100, "full"),
}
# The full directory: FULL_OBJECTS objects of 1 KB are cached, then a
# reconfiguration makes the directory the whole number of megabytes that
# puts them between its high water mark and its size (filling it with new
# objects stops below the mark, where the replacement age refuses them);
# that number exists once they hold some 20 MB.
FULL_OBJECTS = int(os.environ.get("FULL_OBJECTS", "8000"))


class BrelkAt(compare.Brelk):
    """A brelk of a given build, under its own name and directory."""

    def __init__(self, bench, name, build):
        self.name = name
        self.build = os.path.abspath(build)
        compare.SERVER_CORES[name] = compare.SERVER_CORES["brelk"]
        super().__init__(bench)


def summary(b, label, names):
    """The medians of each figure, B / A for every round and its median,
    and where nginx ran, A and B beside it: over nginx for throughput,
    nginx over them where lower is better, so that above 1 is ahead."""
    rows = b.results[label]
    names = [n for n in names if n in rows]
    key = "mbps" if label.startswith("10 MB") else "rps"
    a, bb = rows["A"], rows["B"]
    traced = [n for n in names if all(r.get("turns") for r in rows[n])]
    figures = [(key, lambda r: r[key], False, names), ("p99 ms", lambda r: r["p99"], True, names),
               ("us/request", lambda r: r["cpu_req"], True, names)]
    if "A" in traced and "B" in traced:
        figures.append(("longest turn ms", lambda r: r["turns"]["longest"], True, traced))
        if compare.TURNS_FUNCTION:
            figures.append(("most in %s in a turn, ms" % compare.TURNS_FUNCTION,
                            lambda r: r["turns"]["call_turn_max"], True, ["A", "B"]))
    for what, get, lower, shown in figures:
        ratios = [get(y) / get(x) for x, y in zip(a, bb) if get(x)]
        meds = "  ".join("%s %.1f" % (n, statistics.median(get(r) for r in rows[n])) for n in shown)
        compare.log("  %-22s %-15s %s; B/A per round %s (median %.3f%s)" % (
            label, what, meds, " ".join("%.2f" % r for r in ratios), statistics.median(ratios),
            ", lower is better" if lower else ""))
        if "nginx" not in shown:
            continue
        for n in ("A", "B"):
            beside = [(get(p) / get(x) if lower else get(x) / get(p)) for x, p in zip(rows[n], rows["nginx"])
                      if get(x) and get(p)]
            compare.log("  %-22s %-15s %s beside nginx per round %s (median %.3f, above 1 is ahead)" % (
                label, what, n, " ".join("%.2f" % r for r in beside), statistics.median(beside)))


def storedir_sizes(server):
    """(Maximum Size, Current Size) in KB of the server's directory."""
    status, _, body, _ = compare.fetch(server.port, "cache_object://localhost/storedir")
    text = body.decode(errors="replace")
    m = re.search(r"Maximum Size: (\d+) KB", text)
    c = re.search(r"Current Size: (\d+) KB", text)
    if status != 200 or not m or not c:
        sys.exit("ab: %s: no storedir page (status %d)" % (server.name, status))
    return int(m.group(1)), int(c.group(1))


def make_full(b, server):
    """Caches FULL_OBJECTS objects and shrinks the directory under them to
    between its high water mark and its size."""
    b.fill(server, 1, FULL_OBJECTS)
    held = storedir_sizes(server)[1]
    mb = int(held / 1024 / 0.95)
    if mb * 1024 <= held:
        sys.exit("ab: %s: %d KB of objects fit no directory size; raise FULL_OBJECTS" % (server.name, held))
    with open(server.conf) as f:
        conf = f.read()
    conf = re.sub(r"^cache_dir (\S+) \d+ ", lambda m: "cache_dir %s %d " % (m.group(1), mb), conf, flags=re.M)
    # cache_mem may not exceed the directory
    conf = re.sub(r"^cache_mem .*$", "cache_mem %d MB" % (mb // 2), conf, flags=re.M)
    with open(server.conf, "w") as f:
        f.write(conf)
    os.kill(server.pid, signal.SIGHUP)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(0.2)
        try:  # the port is opened again by the reconfiguration
            if storedir_sizes(server)[0] == mb * 1024:
                break
        except OSError:
            pass
    most, cur = storedir_sizes(server)
    high = most * 95 // 100
    compare.log("  %-6s directory %d KB holding %d KB (high water mark %d KB)" % (server.name, most, cur, high))
    if most != mb * 1024 or cur < high or cur >= most:
        sys.exit("ab: %s: the directory is not between its high water mark and its size" % server.name)


def one_brelk_at_a_time(b, brelks):
    """Makes every run of wrk stop the other brelk servers meanwhile: a full
    cache's server may keep its core busy even without a client, and they
    share one core."""
    wrk = b.wrk

    def run(server, *args, **kw):
        for s in brelks:
            os.kill(s.pid, signal.SIGCONT if s is server else signal.SIGSTOP)
        try:
            return wrk(server, *args, **kw)
        finally:
            for s in brelks:
                os.kill(s.pid, signal.SIGCONT)

    b.wrk = run


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench/ab.py BUILD_A BUILD_B")
    for tool in ("nginx", "wrk"):
        if not compare.shutil.which(tool):
            sys.exit("ab: %s is not installed" % tool)
    compare.raise_nofile()
    os.sched_setaffinity(0, set(compare.WRK_CORES))
    b = compare.Bench()
    b.servers = [BrelkAt(b, "A", sys.argv[1]), BrelkAt(b, "B", sys.argv[2])] + ([b.nginx] if WITH_NGINX else [])
    names = [s.name for s in b.servers]
    status = 0
    try:
        compare.log("ab: A %s, B %s; load %s; server core %d, wrk on %s" % (
            sys.argv[1], sys.argv[2], open("/proc/loadavg").read().strip(), compare.SERVER_CORES["brelk"],
            ",".join(map(str, compare.WRK_CORES))))
        b.start_origin()
        for s in b.servers:
            s.configure()
            s.start()
            b.warm(s)
        for key in _WANTED.split(","):
            label, name, conns, kind = FIGURES[key]
            if kind == "bulk":
                b.measure(b.servers, label, conns, None, unit="MB/s", bulk_urls=[b.url("/" + name)])
            elif kind == "miss":
                b.measure(b.servers, label, conns, b.miss_lua(), kind="miss")
            elif kind == "full":
                brelks = [s for s in b.servers if isinstance(s, BrelkAt)]
                for s in brelks:
                    make_full(b, s)
                one_brelk_at_a_time(b, brelks)
                b.measure(brelks, label, conns, b.hit_lua(prefix=b.url("/obj/"), count=FULL_OBJECTS))
            else:
                b.measure(b.servers, label, conns, b.hit_lua(urls=[b.url("/" + name)]))
            for runs in b.results[label].values():
                for r in runs:
                    r["cpu_req"] = r["cpu"] * 1e6 / r["requests"] if r["requests"] else 0
            summary(b, label, names)
        if b.report_failures():
            status = 1
    finally:
        b.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
