#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest, its output passed on through
# files: a console host that Wine leaves behind a terminated grandchild (a
# patcher given a console of its own) then holds no pipe of ctest's open, and
# ctest does not wait for it.
#
# A test program prints its first line before any test runs. One that fails
# without a byte of output never reached its tests: Wine did not get it
# started (seen rarely on a loaded machine). It runs once more, and the
# restart is noted in $LUMVALE_WINE_RESTARTS when that names a file; a
# program that fails that way twice fails the test with its status.
# Wine maps non-ASCII file names only under a UTF-8 locale, whatever the caller's.
export LC_ALL=C.UTF-8
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
run() {
  status=0 SECONDS=0
  "$@" >"$out" 2>"$err" </dev/null || status=$?
}
run "$@"
if [ "$status" != 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  note="wine-run: ${*:2} ended with status $status after $SECONDS s before printing anything; started once more"
  echo "$note" >&2
  [ -n "${LUMVALE_WINE_RESTARTS:-}" ] && echo "$note" >>"$LUMVALE_WINE_RESTARTS"
  run "$@"
  if [ "$status" != 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
    echo "wine-run: ${*:2} ended with status $status again before printing anything" >&2
  fi
fi
cat "$out"
cat "$err" >&2
exit "$status"
