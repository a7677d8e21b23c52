#!/usr/bin/env bash
# Fails when a module includes a header from a layer above its own. The
# layers, lowest first: lib/, runtime/, the configuration record, http/,
# then the subsystems above (see docs/DEVELOPING.md). Unit tests, their
# set-up headers and benchmarks may reach across layers; the main program
# (runtime/main.cc) starts every module and may include them all.
#
#   tools/check_layers.sh [source-dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Where the design binds a lower module to a higher one, the binding stays at
# the edge: "file include" pairs allowed on top of the rules below.
edges=(
)

# dir: the directories its modules may include from.
declare -A allowed=(
  [lib]="lib"
  [runtime]="lib runtime config/cache_cf.h build_config.h"
  [http]="lib runtime config http build_config.h"
  [tools/client]="lib tools/client"
)

status=0
for dir in lib runtime http tools/client; do
  while IFS= read -r file; do
    case "$file" in
      *_test.cc | *_test_setup.h | *_bench.cc | runtime/main.cc) continue ;;
    esac
    while IFS= read -r inc; do
      ok=0
      for a in ${allowed[$dir]}; do
        case "$inc" in "$a" | "$a"/*) ok=1 ;; esac
      done
      for e in "${edges[@]}"; do
        [ "$e" = "$file $inc" ] && ok=1
      done
      if [ $ok = 0 ]; then
        echo "$file includes $inc from above its layer"
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done < <(find "$dir" -maxdepth 1 \( -name '*.h' -o -name '*.cc' \) | sort)
done
exit $status
