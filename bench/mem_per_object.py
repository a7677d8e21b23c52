#!/usr/bin/python3
"""Memory per cached 1 KB object in brelk, alone and quickly.

The method of bench/compare.py's memory figures, without nginx and the other
figures: the same origin and brelk set-up, 10,000 distinct 1 KB objects
fetched through brelk, then the Pss of brelk and its children
(/proc/PID/smaps_rollup), OBJECTS - 10,000 more objects, the Pss again, and
the growth divided by the number of objects added. Every fetch is checked in
brelk's access log as compare.py checks it. Both of compare.py's figures:
with the default cache_mem (the bodies on disk) and with the cache_mem of
compare.py's other figures (every body in memory); CACHE_MEM=default or
CACHE_MEM=bodies measures one of them alone.

It also prints where the growth went as brelk's own pages show it: the
pooled records in use (page "mem", by pool, in bytes of their records) and
the object memory held (page "info"), each per object added.

    bench/mem_per_object.py                      builds brelk (optimised) in build-rel
    BRELK_BUILD_DIR=dir OBJECTS=100000 bench/mem_per_object.py
    CACHE_MEM=default OBJECTS=1000000 bench/mem_per_object.py
    ROUNDS=3 bench/mem_per_object.py              a fresh brelk for each of 3 rounds
"""

import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "1"))
VARIANTS = {"default": compare.BrelkDefaultMem, "bodies": compare.Brelk}
WANTED = [os.environ["CACHE_MEM"]] if os.environ.get("CACHE_MEM") else list(VARIANTS)


def page(b, name):
    _, _, body, _ = compare.fetch(b.brelk.port, "cache_object://127.0.0.1/%s" % name)
    return body.decode("latin-1")


def pools_in_use(text):
    """Pool label -> (records in use, their bytes), from the page "mem"."""
    out = {}
    for line in text.splitlines():
        cols = [c.strip() for c in line.split("\t")]
        # label, record size, allocated (count, KB, high KB, high hrs, %total), in use (count, ...)
        if len(cols) > 8 and cols[1].isdigit() and cols[7].isdigit():
            out[cols[0]] = (int(cols[7]), int(cols[7]) * int(cols[1]))
    return out


def info_mem(text):
    m = re.search(r"Storage Mem size:\s*(\d+)", text)
    return int(m.group(1)) if m else 0


def one_round(n, variant):
    b = compare.Bench()
    try:
        b.start_origin()
        s = b.brelk = VARIANTS[variant](b)
        b.servers = [s]
        s.configure()
        s.start()
        b.fill(s, 1, compare.SMALL_SET)
        pss0 = compare.tree_pss_kb(s.pid)
        mem0, info0 = page(b, "mem"), page(b, "info")
        b.fill(s, compare.SMALL_SET + 1, compare.OBJECTS)
        pss1 = compare.tree_pss_kb(s.pid)
        mem1, info1 = page(b, "mem"), page(b, "info")
        added = compare.OBJECTS - compare.SMALL_SET
        per = (pss1 - pss0) / added
        compare.log("round %d, %s: memory per cached 1 KB object: %.3f KB (Pss %d KB -> %d KB over %d objects)" % (
            n, variant, per, pss0, pss1, added))
        p0, p1 = pools_in_use(mem0), pools_in_use(mem1)
        rows = sorted(((p1[k][1] - p0.get(k, (0, 0))[1]) / added, (p1[k][0] - p0.get(k, (0, 0))[0]) / added, k)
                      for k in p1)
        for bytes_per, count_per, label in reversed(rows):
            if abs(bytes_per) >= 1:
                compare.log("  %-28s %7.1f bytes per object in use (%.2f records)" % (label, bytes_per, count_per))
        compare.log("  %-28s %7.1f bytes per object" % (
            "object data (info page)", (info_mem(info1) - info_mem(info0)) / added * 1024))
        if b.failures:
            sys.exit("mem_per_object: %s" % "; ".join(b.failures))
        return per
    finally:
        b.cleanup()


def main():
    compare.build_brelk()
    compare.raise_nofile()
    os.sched_setaffinity(0, set(compare.WRK_CORES))
    for v in WANTED:
        if v not in VARIANTS:
            sys.exit("mem_per_object: CACHE_MEM is %s or %s" % tuple(VARIANTS))
    pers = {v: [] for v in WANTED}
    for i in range(ROUNDS):
        for v in WANTED:
            pers[v].append(one_round(i + 1, v))
    for v in WANTED:
        compare.log("memory per cached 1 KB object, %s: %s KB (min/median/max of %d), median %.3f" % (
            "default cache_mem" if v == "default" else "bodies in memory", compare.triple(pers[v], "%.3f"),
            len(pers[v]), statistics.median(pers[v])))


if __name__ == "__main__":
    main()
