#!/usr/bin/env bash
# Cache-hit benchmark: requests per second and latency percentiles of a 1 KB
# object served as a hit by brelk over kept-alive connections, at 10 and at
# 100 connections, beside nginx serving the same file directly. Everything
# runs on 127.0.0.1 in a temporary directory and ends with the script.
#
#   bench/hit_bench.sh            builds brelk (optimised, no sanitizers) in build-bench
#   BRELK_BUILD_DIR=dir bench/hit_bench.sh   uses the brelk built in dir
#   DURATION=10 THREADS=4 ...     seconds per run (default 5), wrk threads (2)
#
# Needs nginx and wrk (Debian packages nginx-light and wrk).
set -euo pipefail

bench=hit_bench
. "$(dirname "$0")/bench_setup.sh"
duration=${DURATION:-5}
threads=${THREADS:-2}

bench_need nginx wrk curl python3
bench_build brelk tarnwick molvane
bench_workdir

# ---- the origin: nginx with one 1 KB file, modified long ago so that the
# cached copy stays fresh ----
bench_start_nginx ""
head -c 1024 /dev/urandom >"$work/nginx/www/hit.bin"
touch -d '30 days ago' "$work/nginx/www/hit.bin"

# ---- the proxy ----
bench_start_brelk "cache_dir $work/brelk/cache 64 4 4
cache_mem 8 MB
cache_store_log $work/brelk/store.log"

url=http://127.0.0.1:$origin_port/hit.bin
# the first request fills the cache; the second must already be a hit
for _ in 1 2; do
    curl -s -o /dev/null -x "http://127.0.0.1:$proxy_port" "$url"
done
grep -qE 'TCP_(MEM_)?HIT/200' "$b/access.log" || {
    echo "hit_bench: the object is not served as a hit:" >&2
    cat "$b/access.log" >&2
    exit 1
}

# wrk sends the URL as it stands in wrk.path: an absolute URL, as a browser
# does to a proxy. done() prints one machine-readable line per run.
cat >"$work/proxy.lua" <<EOF
wrk.path = "$url"
EOF
cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %.0f %.3f %.3f %.3f %.3f %d\n", summary.requests,
        summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
        latency:percentile(90) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
        e.connect + e.read + e.write + e.status + e.timeout))
end
EOF
cat "$work/report.lua" >>"$work/proxy.lua"

run() { # label connections target script
    local out
    out=$(wrk -t "$threads" -c "$2" -d "${duration}s" --timeout 5s -s "$4" "$3" | grep '^RESULT')
    read -r _ n rps p50 p90 p99 max errors <<<"$out"
    printf '%-22s %5d %10s %10s %9s %9s %9s %9s %7s\n' "$1" "$2" "$n" "$rps" "$p50" "$p90" "$p99" "$max" "$errors"
}

before=$(wc -l <"$b/access.log")
printf '1 KB object, keep-alive, %s s per run, %s wrk threads; latency in ms\n' "$duration" "$threads"
printf '%-22s %5s %10s %10s %9s %9s %9s %9s %7s\n' "server" "conns" "requests" "req/s" "p50" "p90" "p99" "max" "errors"
for c in 10 100; do
    run "brelk (cache hit)" "$c" "http://127.0.0.1:$proxy_port/" "$work/proxy.lua"
    run "nginx (direct)" "$c" "$url" "$work/report.lua"
done

# every request of the proxy runs must have been a hit
sleep 1
tail -n +"$((before + 1))" "$b/access.log" | awk '
    { n++; split($4, t, "/"); if (t[1] == "TCP_HIT" || t[1] == "TCP_MEM_HIT") h++ }
    END { printf "proxy requests logged: %d, hits: %d\n", n, h; exit (n == h ? 0 : 1) }'
