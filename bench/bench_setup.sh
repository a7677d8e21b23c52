# Shared set-up of the shell benchmarks, sourced by them after they set
# `bench` (their name, for messages). Everything runs on 127.0.0.1 in a
# temporary directory $work that goes away, with every process started here,
# when the script ends. Provides:
#   src, build                 the source tree and the build used
#                              (BRELK_BUILD_DIR, else build-bench)
#   bench_need TOOL...         fails unless every tool is installed
#   bench_build TARGET...      builds the targets (optimised, no sanitizers,
#                              no tests) in $build unless they are there
#   bench_workdir              makes $work and arranges its clean-up
#   bench_background PID       a process of the script, ended at the end
#   free_port KIND, wait_port PORT
#   bench_start_nginx EXTRA    nginx serving $work/nginx/www on $origin_port,
#                              with EXTRA lines in its server block
#   bench_start_brelk EXTRA    brelk on $proxy_port, its files under $b
#                              ($work/brelk, or $work/$brelk_name), with
#                              EXTRA configuration lines after the common ones
# shellcheck shell=bash

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BRELK_BUILD_DIR:-$src/build-bench}
work=
nginx_pid=
brelk_pid=
bench_pids=()

bench_need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$bench: $tool is not installed" >&2; exit 1; }
    done
}

bench_build() {
    local missing= target log
    for target in "$@"; do
        [ -x "$build/$target" ] || [ -x "$build/helpers/$target" ] || missing=1
    done
    [ -z "$missing" ] && return 0
    log=$(mktemp)
    if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TESTS=OFF &&
           cmake --build "$build" --target "$@"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
}

bench_cleanup() {
    local pid
    for pid in "${bench_pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    [ -n "$brelk_pid" ] && kill -INT "$brelk_pid" 2>/dev/null && wait "$brelk_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$work" ] && rm -rf "$work"
}

bench_workdir() {
    work=$(mktemp -d "/tmp/brelk-$bench.XXXXXX")
    chmod 755 "$work"
    trap bench_cleanup EXIT
}

bench_background() {
    bench_pids+=("$1")
}

free_port() {
    python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$bench: nothing listens on port $1" >&2
    return 1
}

bench_start_nginx() {
    origin_port=$(free_port 1)
    mkdir -p "$work/nginx/www" "$work/nginx/logs" "$work/nginx/tmp"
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
$1
    }
}
EOF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
    nginx_pid=$!
    wait_port "$origin_port"
}

# An origin whose every /obj/ URL is the same 1 KB file, 30 days old (so
# the proxies keep it), on core $1; sets origin to its base URL.
bench_start_object_origin() {
    bench_start_nginx "        location /obj/ { rewrite ^ /1k.bin break; }"
    head -c 1024 /dev/urandom >"$work/nginx/www/1k.bin"
    touch -d '30 days ago' "$work/nginx/www/1k.bin"
    taskset -pc "$1" "$nginx_pid" >/dev/null
    origin=http://127.0.0.1:$origin_port
}

bench_start_brelk() {
    proxy_port=$(free_port 1)
    local icp_port
    icp_port=$(free_port 2)
    b=$work/${brelk_name:-brelk}
    mkdir -p "$b/cache"
    cat >"$b/brelk.conf" <<EOF
http_port $proxy_port
icp_port $icp_port
htcp_port 0
cache_log $b/cache.log
cache_access_log $b/access.log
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
$1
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
}
