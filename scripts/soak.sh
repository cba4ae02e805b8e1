#!/usr/bin/env bash
# Runs random field sequences of the built program until the count asked for
# is done, and tells how many ran clean; every failing seed prints the steps
# that reproduce it.
#
#   bash scripts/soak.sh [COUNT] [FIRST_SEED] [STEPS]    (defaults: 50, 1000, 12)
#   LUMVALE_FIELD_SOAK=SEED:1:STEPS bash scripts/soak.sh  (one seed again)
#
# LUMVALE_BUILD_DIR names the build folder (default: build); it is built first.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
build="${LUMVALE_BUILD_DIR:-build}"
count="${1:-50}"
first="${2:-1000}"
steps="${3:-12}"
soak="${LUMVALE_FIELD_SOAK:-$first:$count:$steps}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug
fi
cmake --build "$build" -j2 --target app_field_random_test lumvale-updater-demo datamend

log="$(mktemp -t lumvale-soak.XXXXXX)"
echo "soak: seeds $soak (FIRST:COUNT:STEPS), log $log"
status=0
QT_QPA_PLATFORM=offscreen LUMVALE_FIELD_SOAK="$soak" \
  "$build/tests/app/app_field_random_test" --gtest_filter='FieldSoak.*' 2>&1 | tee "$log" || status=$?
grep '^soak: ' "$log" | tail -n 1 || echo "soak: no summary (the run was cut off)"
exit "$status"
