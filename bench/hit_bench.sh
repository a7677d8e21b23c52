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

src=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELK_BUILD_DIR:-$src/build-bench}
duration=${DURATION:-5}
threads=${THREADS:-2}

for tool in nginx wrk python3; do
    command -v "$tool" >/dev/null || { echo "hit_bench: $tool is not installed" >&2; exit 1; }
done

if [ ! -x "$build/brelk" ]; then
    log=$(mktemp)
    if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TESTS=OFF &&
           cmake --build "$build" --target brelk tarnwick molvane; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
fi

work=$(mktemp -d /tmp/brelk-hit-bench.XXXXXX)
chmod 755 "$work"
nginx_pid=
brelk_pid=
cleanup() {
    [ -n "$brelk_pid" ] && kill -INT "$brelk_pid" 2>/dev/null && wait "$brelk_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "hit_bench: nothing listens on port $1" >&2
    return 1
}

# ---- the origin: nginx with one 1 KB file, modified long ago so that the
# cached copy stays fresh ----
origin_port=$(free_port 1)
mkdir -p "$work/nginx/www" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/nginx/www/hit.bin"
touch -d '30 days ago' "$work/nginx/www/hit.bin"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$origin_port;
        root $work/nginx/www;
    }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
wait_port "$origin_port"

# ---- the proxy ----
proxy_port=$(free_port 1)
icp_port=$(free_port 2)
b=$work/brelk
mkdir -p "$b/cache"
cat >"$b/brelk.conf" <<EOF
http_port $proxy_port
icp_port $icp_port
htcp_port 0
cache_dir $b/cache 64 4 4
cache_mem 8 MB
cache_log $b/cache.log
cache_access_log $b/access.log
cache_store_log $b/store.log
pid_filename $b/brelk.pid
mime_table $src/share/mime.conf
icon_directory $src/share/icons
error_directory $src/share/errors
cache_dns_program $build/helpers/tarnwick
dns_children 1
molvane_program $build/helpers/molvane
visible_hostname localhost
shutdown_lifetime 1 seconds
debug_options ALL,1
acl all src 0.0.0.0/0.0.0.0
http_access allow all
EOF
if [ "$(id -u)" = 0 ]; then
    printf 'cache_effective_user nobody\ncache_effective_group nogroup\n' >>"$b/brelk.conf"
    chown -R nobody:nogroup "$b"
fi
"$build/brelk" -z -f "$b/brelk.conf" >/dev/null 2>&1
[ "$(id -u)" = 0 ] && chown -R nobody:nogroup "$b"
"$build/brelk" -N -D -f "$b/brelk.conf" >"$b/stdout" 2>&1 &
brelk_pid=$!
wait_port "$proxy_port"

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
