#!/usr/bin/env bash
# The Windows program as players get it: a static 64-bit build of the whole
# program with mingw-w64, its third-party libraries cross-built from Debian's
# source packages (scripts/windows-deps.sh, cached), plus the stand-in patcher
# and every suite that builds for Windows. The executable depends on no DLL
# beyond Windows' own (checked here).
#
# Usage: scripts/build-windows.sh [build-dir]     (default: build-windows-full)
# LUMVALE_CMAKE_ARGS adds configure options as in scripts/test.sh (a release
# key set, say); LUMVALE_BUILD_TYPE defaults to Release.
# Prints the absolute path of lumvale-updater.exe as its last line.
# LUMVALE_WINDOWS_GUI=0 leaves Qt out: every Qt-free library and its suites,
# no executable (the last line is then the build folder).
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
root=$PWD

LUMVALE_WITH_WINDOWS=1 bash scripts/deps.sh

build=${1:-build-windows-full}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${LUMVALE_JOBS:-$(nproc)}

gui=${LUMVALE_WINDOWS_GUI:-1}
sets=(libs qt)
[ "$gui" = 1 ] || sets=(libs)
started=$(date +%s)
prefixes=$(bash scripts/windows-deps.sh "${sets[@]}")
qt=$(sed -n 's/^qt=//p' <<<"$prefixes")
libs=$(sed -n 's/^libs=//p' <<<"$prefixes")
echo "build-windows: libraries ready in $(( $(date +%s) - started )) s (${prefixes//$'\n'/, })" >&2
multiarch=$(gcc -print-multiarch)
gui_args=(-DLUMVALE_GUI=ON -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$multiarch/cmake")
[ "$gui" = 1 ] || gui_args=(-DLUMVALE_GUI=OFF)

gtest="$build/gtest-install"
bash scripts/windows-gtest.sh "$gtest" >&2

# shellcheck disable=SC2086  # LUMVALE_CMAKE_ARGS holds several options
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${LUMVALE_BUILD_TYPE:-Release}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake" \
  -DLUMVALE_MINGW_PREFIX="$libs;${qt:+$qt;}$gtest" -DLUMVALE_WINEPREFIX="$build/wineprefix" \
  -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror "${gui_args[@]}" ${LUMVALE_CMAKE_ARGS:-} >&2
started=$(date +%s)
cmake --build "$build" -j "$jobs" >&2
echo "build-windows: program and suites built in $(( $(date +%s) - started )) s" >&2

if [ "$gui" != 1 ]; then
  echo "$build"
  exit 0
fi
exe="$build/src/app/lumvale-updater.exe"
bash scripts/check-windows-imports.sh "$exe" "$build/tests/support/Datamend.exe" >&2
echo "$exe"
