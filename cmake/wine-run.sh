#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest, its output passed on through
# files: a console host that Wine leaves behind a terminated grandchild (a
# patcher given a console of its own) then holds no pipe of ctest's open, and
# ctest does not wait for it.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
