#!/usr/bin/env bash
# Fails when a file includes a header from a floor above its own, or when a
# directory holding sources is not known here. The floors, lowest first (see
# docs/DEVELOPING.md):
#
#   lib < config < runtime < http < store < lookup < peering < pages < forward
#       < origins < client < manager < configure < main
#
# A floor's files may include their own floor and those below; so may its
# unit tests (*_test.cc) and their fixtures (*_test_setup.h), which link only
# that floor's library and those below. tests/unit/ (the tests that drive
# modules of several floors, with their fixtures) and bench/ may include
# every floor, as the main program does.
# The programs outside the server link lib/ alone: tools/client/ and
# tools/dravel/ include only lib/ and themselves, helpers/ also the message
# formats it shares with the server (headers only).
#
#   tools/check_layers.sh [source-dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

floors=(lib config runtime http store lookup peering pages forward origins client manager configure main)
every_floor="${floors[*]}"

# dir: what its files may include (directories, or single headers).
declare -A allowed=(
  [tools/client]="lib tools/client"
  [tools/dravel]="lib tools/dravel"
  [helpers]="lib helpers build_config.h runtime/ipc.h peering/icmp.h"
  [tests/unit]="$every_floor tests/unit"
  [bench]="$every_floor"
)
below=""
for f in "${floors[@]}"; do
  below="$below $f"
  allowed[$f]="$below"
done
# Generated into the build tree: the build settings (from
# runtime/build_config.h.in) and the directive parser (from
# configure/directives).
declare -A generated=([build_config.h]=runtime [cf_parser]=configure)

status=0

# Every directory with sources is checked.
while IFS= read -r dir; do
  if [ -z "${allowed[$dir]+set}" ]; then
    echo "$dir holds sources but has no floor in tools/check_layers.sh"
    status=1
  fi
done < <(find . -mindepth 1 \( -name '.*' -o -name 'build*' \) -prune -o \( -name '*.h' -o -name '*.cc' \) -print |
         sed 's#^\./##; s#/[^/]*$##' | sort -u)

for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r file; do
    may="${allowed[$dir]}"
    while IFS= read -r inc; do
      what="$inc"
      [ -n "${generated[$inc]+set}" ] && what="${generated[$inc]}/$inc"
      ok=0
      for a in $may; do
        case "$inc" in "$a" | "$a"/*) ok=1 ;; esac
        case "$what" in "$a"/*) ok=1 ;; esac
      done
      if [ $ok = 0 ]; then
        echo "$file includes $inc from above its floor"
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$dir" -maxdepth 1 \( -name '*.h' -o -name '*.cc' \) | sort)
done
exit $status
