#!/usr/bin/env bash
# Bytes on the wire of updates by member, beside today's whole archive, in one
# run of the real update (no window) against the loopback server:
#   a minor release (one of four descriptions changed, the copy trees the same)
#   goal: <= 1.1 x (that member's compressed size + the index);
#   a recovery after the store replaced one chapter's data file
#   goal: <= 1.1 x that chapter's description.
# Usage: bench/member_update.sh [build-dir] [MiB per description]
set -euo pipefail
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
build=${1:-build-bench}
mib=${2:-16}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON -DLUMVALE_BENCH=ON -DLUMVALE_TESTS=ON >/dev/null
cmake --build "$build" --target lumvale_member_bench datamend >/dev/null
patcher=$(find "$build/tests/support" -maxdepth 1 -iname datamend -type f | head -n 1)
status=0
output=$("$build/bench/lumvale_member_bench" "$patcher" "$mib") || status=$?
whole=$(awk '$1 == "whole-archive" { print $2 }' <<<"$output")
awk -v whole="$whole" '$1 != "whole-archive" {
  printf "%s: %.2f MiB on the wire, goal <= %.2f MiB (%.3f of the goal; the whole archive: %.2f MiB)\n",
    $1, $2 / 1048576, $3 / 1048576, $2 / $3, whole / 1048576 }' <<<"$output"
exit "$status"
