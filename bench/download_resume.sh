#!/usr/bin/env bash
# Bytes on the wire for a 300 MiB release archive whose connection drops twice
# (reset at a third and at two thirds): each retry continues from the byte
# reached, so the archive crosses the wire about once. Goal: <= 1.05x its size.
# Usage: bench/download_resume.sh [build-dir] [MiB]
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
build=${1:-build-bench}
mib=${2:-300}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON -DLUMVALE_BENCH=ON -DLUMVALE_TESTS=ON >/dev/null
cmake --build "$build" --target lumvale_resume_bench >/dev/null
read -r size sent ratio requests < <("$build/bench/lumvale_resume_bench" "$mib")
awk -v s="$size" -v b="$sent" -v r="$ratio" -v n="$requests" 'BEGIN {
  printf "download with two drops, %d MiB archive: %.1f MiB on the wire in %d requests = %.3fx its size  (goal <= 1.05; starting over at each drop: 1.67x)\n",
    s / 1048576, b / 1048576, n, r }'
