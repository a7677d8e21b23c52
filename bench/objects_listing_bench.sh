#!/usr/bin/env bash
# Object-listing benchmark: does listing a large store stall the server? It
# fills brelk's store with distinct objects (100,000 by default), then times
# a cache hit over one kept-alive connection with wrk, first on an idle
# server and then while the "objects" page is read again and again by a fast
# reader. The listing walks one store bucket per turn of the main loop, so
# the hit's latency while it runs should stay that of a normal request.
# Everything runs on 127.0.0.1 in a temporary directory and ends with the
# script.
#
#   bench/objects_listing_bench.sh            builds brelk (optimised, no sanitizers) in build-bench
#   BRELK_BUILD_DIR=dir bench/objects_listing_bench.sh   uses the brelk built in dir
#   OBJECTS=20000 DURATION=10 ...             objects stored (100000), seconds per timed run (5)
#
# Needs nginx, wrk and curl (Debian packages nginx-light, wrk and curl).
set -euo pipefail

bench=objects_listing_bench
. "$(dirname "$0")/bench_setup.sh"
objects=${OBJECTS:-100000}
duration=${DURATION:-5}

bench_need nginx wrk curl python3
bench_build brelk tarnwick molvane client
bench_workdir

# ---- the origin: nginx answers every /o/ path with one small file,
# modified long ago so that every copy stays fresh ----
bench_start_nginx "        location /o/ { try_files /obj.bin =404; }"
head -c 200 /dev/urandom >"$work/nginx/www/obj.bin"
head -c 1024 /dev/urandom >"$work/nginx/www/hit.bin"
touch -d '30 days ago' "$work/nginx/www/obj.bin" "$work/nginx/www/hit.bin"

# ---- the proxy, with room for every object on disk ----
bench_start_brelk "cache_dir $work/brelk/cache 4000 16 256
cache_mem 64 MB
cache_store_log none"

seconds_since() {
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}
mgr() {
    "$build/client" -p "$proxy_port" "mgr:$1"
}
store_entries() {
    mgr info | awk '/ StoreEntries$/ { print $1 }'
}
max_rss() {
    mgr info | awk '/Maximum Resident Size:/ { print $4, $5 }'
}

# ---- filling: wrk asks for distinct URLs, one run after the other, until
# the store holds enough entries ----
cat >"$work/fill.lua" <<EOF
local threads = 0
function setup(thread)
    threads = threads + 1
    thread:set("id", threads)
end
function init(args)
    run = args[1]
    n = 0
end
function request()
    n = n + 1
    return wrk.format("GET", string.format("http://127.0.0.1:$origin_port/o/%s-%d-%d", run, id, n))
end
EOF
run=0
started=$(date +%s.%N)
while [ "$(store_entries)" -lt "$objects" ]; do
    run=$((run + 1))
    wrk -t 4 -c 32 -d 3s -s "$work/fill.lua" "http://127.0.0.1:$proxy_port/" -- "$run" >/dev/null
done
printf 'store filled: %d entries in %s s; largest resident size %s\n' "$(store_entries)" \
    "$(seconds_since "$started")" "$(max_rss)"

# ---- timing a hit ----
url=http://127.0.0.1:$origin_port/hit.bin
curl -s -o /dev/null -x "http://127.0.0.1:$proxy_port" "$url"
cat >"$work/hit.lua" <<EOF
wrk.path = "$url"
done = function(summary, latency, requests)
    io.write(string.format("RESULT %d %.0f %.3f %.3f %.3f %.3f\n", summary.requests,
        summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
        latency:percentile(99) / 1000, latency:percentile(99.9) / 1000, latency.max / 1000))
end
EOF
timed() { # label
    local out
    out=$(wrk -t 1 -c 1 -d "${duration}s" --timeout 10s -s "$work/hit.lua" "http://127.0.0.1:$proxy_port/" |
          grep '^RESULT')
    read -r _ n rps p50 p99 p999 max <<<"$out"
    printf '%-28s %9s %9s %9s %9s %9s %9s\n' "$1" "$n" "$rps" "$p50" "$p99" "$p999" "$max"
}

# one listing on its own: how long it takes and how much it writes
t0=$(date +%s.%N)
mgr objects >"$work/objects.txt"
took=$(seconds_since "$t0")
printf 'one "objects" listing: %d entries, %d bytes, %s s\n' "$(grep -c '^KEY ' "$work/objects.txt")" \
    "$(wc -c <"$work/objects.txt")" "$took"

printf '1 KB hit over one kept-alive connection, %s s per run; latency in ms\n' "$duration"
printf '%-28s %9s %9s %9s %9s %9s %9s\n' "while" "requests" "req/s" "p50" "p99" "p99.9" "max"
timed "the server is idle"
# listings back to back for the whole run
( while true; do mgr objects >/dev/null; done ) &
lister_pid=$!
bench_background "$lister_pid"
sleep 0.2
timed "\"objects\" is being listed"
kill "$lister_pid" 2>/dev/null && wait "$lister_pid" 2>/dev/null || true
timed "the server is idle again"
# the page is freed behind its reader: the listings leave the process no larger
printf 'largest resident size after the listings: %s\n' "$(max_rss)"
