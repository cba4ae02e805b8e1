#!/usr/bin/env bash
# GoogleTest from Debian's sources (package googletest), built once into
# <prefix> with the MinGW toolchain; rebuilt when the package changes.
# Usage: scripts/windows-gtest.sh <prefix>
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
prefix=$1
version=$(dpkg-query -W -f='${Version}' googletest)
[ "$(cat "$prefix/.version" 2>/dev/null || true)" = "$version" ] && exit 0
echo "windows-gtest: building GoogleTest $version for Windows"
rm -rf "$prefix.build" "$prefix"
cmake -S /usr/src/googletest -B "$prefix.build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$prefix.build" --target install -j "${LUMVALE_JOBS:-$(nproc)}" >/dev/null
rm -rf "$prefix.build"
echo "$version" >"$prefix/.version"
