#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a number of
# seconds. Usage: scripts/fuzz.sh [seconds-per-target] [target...]
# The growing corpus and any crash inputs stay in the build folder
# (LUMVALE_FUZZ_BUILD, default build-fuzz); fuzz/corpus/<target> holds seeds.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
LUMVALE_WITH_FUZZ=1 bash scripts/deps.sh

build=${LUMVALE_FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMVALE_FUZZ=ON -DLUMVALE_TESTS=OFF -DLUMVALE_GUI=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
ninja -C "$build" -j "${LUMVALE_JOBS:-2}" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "${seeds[@]}" \
      >"$build/fuzz-artifacts/$target.log" 2>&1; then
    echo "!! $target failed; see $build/fuzz-artifacts/$target.log and $artifacts" >&2
    tail -40 "$build/fuzz-artifacts/$target.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$build/fuzz-artifacts/$target.log" | tail -2
  fi
done
exit $status
