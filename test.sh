#!/usr/bin/env bash
# Builds brelk with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: the unit tests through ctest, then the end-to-end tests.
# Installs what it needs with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")"

need=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libmd-dev
      libcrypt-dev curl nginx-light python3-pytest netcat-openbsd dnsmasq-base strace openssl wrk
      gophernicus tshark vsftpd iproute2 logrotate goaccess)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${BRELK_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELK_SANITIZE=ON -DBRELK_BENCH=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure

if ls tests/e2e/test_*.py >/dev/null 2>&1; then
  BRELK_BUILD_DIR="$PWD/$build" /usr/bin/python3 -m pytest -q tests/e2e
fi
