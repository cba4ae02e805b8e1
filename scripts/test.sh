#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [build-dir]   (LUMVALE_CMAKE_ARGS adds configure options)
# LUMVALE_TEST_STEP=build or =test does only that half (CI overlaps them);
# LUMVALE_TEST_JOBS sets how many suites run at once (default: one per core).
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=${1:-build}
step=${LUMVALE_TEST_STEP:-all}
case $step in all | build | test) ;; *) echo "test.sh: LUMVALE_TEST_STEP is build or test, not $step" >&2; exit 2 ;; esac
if [ "$step" != test ]; then
  # shellcheck disable=SC2086  # LUMVALE_CMAKE_ARGS: several options
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${LUMVALE_BUILD_TYPE:-Debug}" -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON ${LUMVALE_CMAKE_ARGS:-}
  cmake --build "$build"
fi
[ "$step" = build ] && exit 0
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir "$build" --output-on-failure -j "${LUMVALE_TEST_JOBS:-$(nproc)}" --timeout 600
