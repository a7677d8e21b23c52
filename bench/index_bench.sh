#!/usr/bin/env bash
# Many-objects benchmark: 1 KB hits from a brelk that holds 100 objects
# beside hits from one that holds OBJECTS (a million by default), over all
# of them and over 100 of them; both with a cache_dir large enough for
# OBJECTS and every other value at its default (EXTRA adds lines), so that
# what differs is the size of the index. The objects are made by a warm-up
# pass through each proxy (one miss per URL), which also gives the longest
# request while the index grows. The two proxies take turns on one core;
# "cpu %" is the share of it the measured proxy used (below 100 when it
# waited, for the disk for instance).
# Everything runs on 127.0.0.1 in a temporary directory and ends with the
# script.
#
#   bench/index_bench.sh                      builds brelk (optimised) in build-bench
#   BRELK_BUILD_DIR=dir bench/index_bench.sh  uses the brelk built in dir
#   OBJECTS=200000 DURATION=10 ROUNDS=3 CORES=1,2,3,4 ...
#   EXTRA="cache_mem 2048 MB"                 more brelk.conf lines (hits from
#                                             memory rather than from disk)
#   PERF=/tmp/p                               perf profiles of the first round:
#                                             /tmp/p.small, /tmp/p.large
#
# CORES lists the cores of the origin, brelk and wrk (the rest). Needs nginx,
# wrk and taskset (and perf for PERF); about 4 KB of disk per object.
set -euo pipefail

bench=index_bench
. "$(dirname "$0")/bench_setup.sh"
objects=${OBJECTS:-1000000}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
IFS=, read -r origin_core brelk_core wrk_cores <<<"${CORES:-1,2,3,4}"
threads=$(($(tr -cd , <<<"$wrk_cores" | wc -c) + 1))

bench_need nginx wrk taskset python3
bench_build brelk tarnwick molvane
bench_workdir

bench_start_object_origin "$origin_core"

# two proxies alike but for the objects they hold; 13 KB per object
# (store_avg_object_size) estimates the cache at OBJECTS
declare -A port dir pid
for name in small large; do
    brelk_name=$name
    bench_start_brelk "cache_dir $work/$name/cache $((objects * 13 / 1024 + 1)) 16 256
${EXTRA:-}"
    taskset -apc "$brelk_core" "$brelk_pid" >/dev/null
    port[$name]=$proxy_port dir[$name]=$b pid[$name]=$brelk_pid
    [ $name = small ] && bench_background "$brelk_pid"
done

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %.0f %.3f %.3f %d\n", summary.requests,
        summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
        latency.max / 1000, e.connect + e.read + e.write + e.status + e.timeout))
end
EOF
fill_lua() { # count: each thread asks for its share of /obj/1 .. /obj/count once,
    # then for its last URL again (hits) until the script sees every miss logged
    cat <<EOF
local step, pos = $threads, 0
local n = 0
setup = function(thread) thread:set("id", n); n = n + 1 end
init = function(args) pos = 1 + id end
request = function()
    local p = pos
    if pos + step <= $1 then pos = pos + step end
    return wrk.format(nil, "$origin/obj/" .. p)
end
EOF
    cat "$work/report.lua"
}
sample_lua() { # count: a random one of /obj/1 .. /obj/count per request
    cat <<EOF
local reqs = {}
init = function(args)
    math.randomseed(os.time() + tonumber(tostring(reqs):sub(8), 16) % 100000)
end
request = function()
    return wrk.format(nil, "$origin/obj/" .. math.random($1))
end
EOF
    cat "$work/report.lua"
}

fill() { # name count: every object once through that proxy
    local name=$1 count=$2 start fill_pid t last_urls=() n p99 max errors
    fill_lua "$count" >"$work/fill.lua"
    start=$(date +%s)
    taskset -c "$wrk_cores" wrk -t "$threads" -c 50 -d 3600s --timeout 10s -s "$work/fill.lua" \
        "http://127.0.0.1:${port[$name]}/" >"$work/fill.out" &
    fill_pid=$!
    for t in $(seq 0 $((threads - 1))); do
        last_urls+=(-e "/obj/$((count - (count - 1 - t) % threads)) ")
    done
    while [ "$(grep -F "${last_urls[@]}" "${dir[$name]}/access.log" 2>/dev/null | awk '{ print $7 }' |
        sort -u | wc -l)" -lt "$threads" ]; do
        kill -0 "$fill_pid" 2>/dev/null || { echo "$bench: the warm-up ended early" >&2; exit 1; }
        sleep 1
    done
    sleep 2
    kill -INT "$fill_pid"
    wait "$fill_pid" || true
    read -r n _ p99 max errors <<<"$(awk '/^RESULT/ { print $2, $3, $4, $5, $6 }' "$work/fill.out")"
    printf '%s warm-up: %d objects, %d requests in %d s, p99 %s ms, longest %s ms, %d errors, %s\n' "$name" \
        "$(grep -c TCP_MISS "${dir[$name]}/access.log")" "$n" "$(($(date +%s) - start))" "$p99" "$max" "$errors" \
        "$(grep VmRSS "/proc/${pid[$name]}/status" | tr -s ' \t' ' ')"
}

hits_since() { # log first-line -> "requests hits memory-hits"
    tail -n +"$2" "$1" | awk '
        { n++; split($4, t, "/"); if (t[1] == "TCP_HIT" || t[1] == "TCP_MEM_HIT") h++; if (t[1] == "TCP_MEM_HIT") m++ }
        END { printf "%d %d %d\n", n, h, m }'
}

cpu_ticks() { # pid: the process's user and system time so far, in clock ticks
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

measure() { # name count label: hits over /obj/1 .. /obj/count; prints req/s
    local name=$1 count=$2 label=$3 log first n rps p99 max errors logged hits mem ticks
    log=${dir[$name]}/access.log
    first=$(($(wc -l <"$log") + 1))
    sample_lua "$count" >"$work/sample.lua"
    if [ -n "${PERF:-}" ] && [ ! -e "$PERF.$name" ]; then
        perf record -q -F 999 -g -p "${pid[$name]}" -o "$PERF.$name" -- sleep "$duration" 2>/dev/null &
    fi
    ticks=$(cpu_ticks "${pid[$name]}")
    read -r n rps p99 max errors <<<"$(taskset -c "$wrk_cores" wrk -t "$threads" -c 100 -d "${duration}s" \
        --timeout 10s -s "$work/sample.lua" "http://127.0.0.1:${port[$name]}/" |
        awk '/^RESULT/ { print $2, $3, $4, $5, $6 }')"
    ticks=$(($(cpu_ticks "${pid[$name]}") - ticks))
    sleep 1.5
    read -r logged hits mem <<<"$(hits_since "$log" "$first")"
    printf '%-40s %10s %10s %10s %8s %8s %6s\n' "$label" "$rps" "$p99" "$max" \
        "$(awk -v h="$hits" -v n="$logged" 'BEGIN { printf "%.1f", n ? 100 * h / n : 0 }')" \
        "$(awk -v h="$mem" -v n="$logged" 'BEGIN { printf "%.1f", n ? 100 * h / n : 0 }')" \
        "$((ticks * 100 / duration / $(getconf CLK_TCK)))" >&2
    [ "$errors" = 0 ] || echo "  warning: $errors wrk errors" >&2
    echo "$rps"
}

echo "load: $(cat /proc/loadavg)"
echo "brelk $build/brelk on core $brelk_core, origin on $origin_core, wrk on $wrk_cores"
fill small 100
fill large "$objects"
sleep 3
printf '%-40s %10s %10s %10s %8s %8s %6s\n' "figure" "req/s" "p99 ms" "max ms" "hits %" "in mem %" "cpu %"
sum_small=0 sum_large=0 sum_hot=0
for _ in $(seq "$rounds"); do
    sum_small=$((sum_small + $(measure small 100 "100 cached, hits over them, c100")))
    sum_large=$((sum_large + $(measure large "$objects" "$objects cached, hits over all, c100")))
    sum_hot=$((sum_hot + $(measure large 100 "$objects cached, hits over 100, c100")))
done
awk -v s="$sum_small" -v l="$sum_large" -v h="$sum_hot" -v o="$objects" 'BEGIN {
    printf "hits with %d cached / hits with 100 cached: %.2f over all, %.2f over 100\n", o, l / s, h / s }'
grep -E "Using [0-9]+ Store buckets" "${dir[large]}/cache.log" | sed 's/^.*| //'
