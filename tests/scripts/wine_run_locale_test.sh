#!/usr/bin/env bash
# cmake/wine-run.sh, through which ctest starts every Windows test program,
# runs it under a UTF-8 locale whatever the caller's: Wine maps non-ASCII
# file names only under one.
set -uo pipefail
runner="$(cd "$(dirname "$0")/../.." && pwd)/cmake/wine-run.sh"
failures=0
for caller in "LANG= LC_ALL=" "LANG= LC_ALL=POSIX" "LANG=C LC_ALL=" "LANG=C.UTF-8 LC_ALL=C" "LANG=C LC_ALL= LC_CTYPE=C"; do
  # shellcheck disable=SC2086  # the caller's variables are words
  charmap=$(env -u LANG -u LC_ALL -u LC_CTYPE $caller bash "$runner" locale charmap)
  if [ "$charmap" != UTF-8 ]; then
    echo "FAIL: with $caller the program ran under $charmap"
    failures=$((failures + 1))
  fi
done
[ $failures = 0 ] && echo "wine-run locale: UTF-8 under every caller's locale"
exit $((failures > 0))
