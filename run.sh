#!/usr/bin/env bash
# Builds brelk and runs it in the foreground with the default configuration,
# its cache, logs and pid file under ./out. Installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")"

need=(cmake ninja-build g++ libgtest-dev libgmock-dev libmd-dev libcrypt-dev libcap2-bin)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

prefix="$PWD/out"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build -j "$(nproc)"
cmake --install build >/dev/null
# As root the server gives up its privileges to cache_effective_user (nobody
# by default), which must then own its logs, cache and pid file.
if [ "$(id -u)" = 0 ]; then
  chown -R nobody:nogroup "$prefix/var"
  # The pinger then runs as that user too: where the system allows its group
  # no unprivileged ICMP socket, the pinger needs CAP_NET_RAW for a raw one.
  read -r lo hi < /proc/sys/net/ipv4/ping_group_range || { lo=1; hi=0; }
  gid=$(getent group nogroup | cut -d: -f3)
  if [ -z "$gid" ] || [ "$gid" -lt "$lo" ] || [ "$gid" -gt "$hi" ]; then
    setcap cap_net_raw+ep "$prefix/libexec/brelk/pinger"
  fi
fi
# The first start needs the cache directory tree.
if [ ! -d "$prefix/var/cache/brelk/00" ]; then
  "$prefix/sbin/brelk" -z
fi
exec "$prefix/sbin/brelk" "$@"
