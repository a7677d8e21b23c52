#!/usr/bin/env bash
# Restart benchmark: how soon after a restart brelk answers a hit for an
# object cached before it. The cache holds OBJECTS objects of 1 KB (a
# million by default), written here as swap files and a swap log, as a
# clean shutdown leaves them; each round starts brelk on it while wrk asks
# for random ones of them at once, and reports, counted from the start of
# the process: the first hit for an object cached before the restart (a
# hit for a URL not asked for before in the round), the end of the log's
# reading and of the validation (cache.log, whole seconds), and the
# replies of the first DURATION seconds by kind. Each round ends with a clean shutdown, whose
# log the next round reads.
# Everything runs on 127.0.0.1 in a temporary directory and ends with the
# script.
#
#   bench/restart_bench.sh                      builds brelk (optimised) in build-bench
#   BRELK_BUILD_DIR=dir bench/restart_bench.sh  uses the brelk built in dir
#   OBJECTS=200000 ROUNDS=5 DURATION=5 CONNECTIONS=20 CORES=1,2,3 ...
#
# CORES lists the cores of the origin, brelk and wrk. Needs nginx, wrk,
# taskset and python3; about 4 KB of disk per object.
set -euo pipefail

bench=restart_bench
. "$(dirname "$0")/bench_setup.sh"
objects=${OBJECTS:-1000000}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-20}
IFS=, read -r origin_core brelk_core wrk_core <<<"${CORES:-1,2,3}"

bench_need nginx wrk taskset python3
bench_build brelk tarnwick molvane
bench_workdir

bench_start_object_origin "$origin_core"

# 13 KB per object (store_avg_object_size) sizes the directory's map for
# twice OBJECTS; the index is as large as a full cache of OBJECTS makes it
bench_start_brelk "cache_dir $work/brelk/cache $((objects * 13 / 1024 + 1)) 16 256"
kill -INT "$brelk_pid"
wait "$brelk_pid" || true
brelk_pid=
rm -f "$b"/cache/swap.state*

echo "load: $(cat /proc/loadavg)"
echo "brelk $build/brelk on core $brelk_core, origin on $origin_core, wrk on $wrk_core"
start=$(date +%s)
python3 - "$b/cache" "$objects" "$origin" "$work/nginx/www/1k.bin" <<'EOF'
# The swap files of /obj/1 .. /obj/OBJECTS (numbers 0 ..) with their header
# (key, entry block, URL) and the reply nginx gives, and the log naming them.
import hashlib, os, struct, sys, time
root, count, origin, body_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
l1, l2 = 16, 256
now = int(time.time())
body = open(body_path, "rb").read()
mtime = int(os.stat(body_path).st_mtime)
reply = (b"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: application/octet-stream\r\n"
         b"Content-Length: %d\r\nLast-Modified: %s\r\n\r\n" %
         (len(body), time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime)).encode())) + body
cachable = 1 << 5
blk = struct.pack("<iiiiIHH", now, now, -1, mtime, 0, 1, cachable)
with open(os.path.join(root, "swap.state"), "wb") as log:
    for n in range(count):
        url = ("%s/obj/%d" % (origin, n + 1)).encode()
        key = hashlib.md5(b"\x01" + url).digest()
        tlvs = (struct.pack("<Bi", 3, 16) + key + struct.pack("<Bi", 5, 24) + blk +
                struct.pack("<Bi", 4, len(url) + 1) + url + b"\0")
        data = struct.pack("<Bi", 3, len(tlvs) + 6) + tlvs + b"\x08" + reply
        path = "%s/%02X/%02X/%08X" % (root, ((n // l2) // l2) % l1, (n // l2) % l2, n)
        with open(path, "wb") as f:
            f.write(data)
        log.write(struct.pack("<B3xiiiiiIHH", 1, n, now, now, -1, mtime, len(data), 1, cachable) + key)
EOF
[ "$(id -u)" = 0 ] && chown -R nobody:nogroup "$b"
# on disk before the rounds: writing back gigabytes meanwhile would slow
# down every file the rounds create
sync
echo "$objects objects written in $(($(date +%s) - start)) s"

cat >"$work/sample.lua" <<EOF
init = function(args)
    math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
end
request = function()
    return wrk.format(nil, "$origin/obj/" .. math.random($objects))
end
EOF

printf '%-6s %12s %12s %12s %10s %10s %10s %8s\n' round "first hit s" "read s" "validated s" replies hits swapfail misses
for round in $(seq 1 "$rounds"); do
    : >"$b/access.log"
    : >"$b/cache.log"
    t0=$(date +%s.%N)
    taskset -c "$brelk_core" "$build/brelk" -N -D -f "$b/brelk.conf" >>"$b/stdout" 2>&1 &
    brelk_pid=$!
    wait_port "$proxy_port"
    taskset -c "$wrk_core" wrk -t 1 -c "$connections" -d "${duration}s" --timeout 10s -s "$work/sample.lua" \
        "http://127.0.0.1:$proxy_port/" >"$work/wrk.out" 2>&1 || true
    for _ in $(seq 600); do
        grep -q "Completed Validation Procedure" "$b/cache.log" && break
        sleep 0.1
    done
    sleep 1
    python3 - "$t0" "$b/access.log" "$b/cache.log" "$round" "$duration" <<'EOF'
import re, sys, time
t0, access, cache, rnd, duration = float(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
first = None
kinds = {"hits": 0, "swapfail": 0, "misses": 0}
others = {}
seen = set()
n = 0
for line in open(access):
    f = line.split()
    if len(f) < 7:
        continue
    t, tag, url = float(f[0]), f[3].split("/")[0], f[6]
    if t - t0 > duration:
        continue
    n += 1
    if tag in ("TCP_HIT", "TCP_MEM_HIT"):
        kinds["hits"] += 1
        # a hit for an object not asked for before in this round: cached
        # before the restart
        if url not in seen:
            first = t if first is None else min(first, t)
    seen.add(url)
    if tag in ("TCP_HIT", "TCP_MEM_HIT"):
        pass
    elif tag == "TCP_SWAPFAIL_MISS":
        kinds["swapfail"] += 1
    else:
        kinds["misses"] += 1
        others[tag] = others.get(tag, 0) + 1
def logged(text):
    """Seconds from t0 to the cache.log line holding text (whole seconds)."""
    for line in open(cache):
        if text in line:
            stamp = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
            return "%.0f" % (stamp - int(t0))
    return "-"
print("%-6s %12s %12s %12s %10d %10d %10d %8d" % (rnd, "%.3f" % (first - t0) if first else "none",
      logged("Done reading Cache Dir"), logged("Completed Validation Procedure"), n, kinds["hits"],
      kinds["swapfail"], kinds["misses"]) + ("  " + " ".join("%s %d" % o for o in sorted(others.items())) if others else ""))
EOF
    kill -INT "$brelk_pid"
    wait "$brelk_pid" || true
    brelk_pid=
done
