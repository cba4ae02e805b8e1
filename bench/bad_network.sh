#!/usr/bin/env bash
# A bad network on 127.0.0.1 (bench/fault_net.cpp), side by side with wget:
#  - a release archive whose connection drops ten times on the way (the
#    link stalls, then the connection is reset, as when a network comes
#    back after a drop): download_file ends in one run with at most 1.03x
#    its bytes on the wire;
#  - the game started through the wrapper (DELTARUNE.exe) while its check
#    meets a name server that never answers, a server that says nothing, and
#    one that sends 1 B/s: the game starts within the check's deadline (6 s).
#    wget fetches the same URL beside it with -T 3 -t 2, the closest it has
#    to two attempts of 3 s (stopped after 60 s).
# Usage: bench/bad_network.sh BUILD-DIR WORK-DIR [MiB]   (scripts/bench.sh runs it)
set -euo pipefail
build=$1
work=$2/bad-network
mib=${3:-300}
rm -rf "$work"
mkdir -p "$work/site/builds" "$work/game"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 0
}
trap cleanup EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
origin='' dns='' silent='' trickle=''  # the servers' ports, set by started
# started VAR PROGRAM ARGS...: starts a server that prints its port first; the port goes to VAR.
started() {
  local var=$1 out
  out=$(mktemp -p "$work")
  shift
  "$@" >"$out" 2>/dev/null </dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  printf -v "$var" '%s' "$(head -1 "$out")"
}

# --- ten drops over the archive -------------------------------------------------
size=$((mib * 1048576))
head -c "$size" /dev/urandom >"$work/site/archive.bin"
started origin "$build/tests/support/test_http_server" --root "$work/site"
# through_proxy NAME COMMAND...: the command against a fresh proxy that resets the
# connection every size/11 bytes, ten times; writes "<exit> <seconds> <bytes> <connections> <drops>"
# to $work/NAME.result.
through_proxy() {
  local name=$1 proxy t0 code=0
  shift
  started proxy "$build/bench/lumvale_fault_net" proxy "$origin" $((size / 11)) 10 "$work/$name.stats"
  t0=$(now)
  URL="http://127.0.0.1:$proxy/archive.bin" OUT="$work/$name.bin" "$@" >/dev/null 2>"$work/$name.err" || code=$?
  local seconds
  seconds=$(since "$t0")
  if [ "$code" = 0 ] && ! cmp -s "$work/site/archive.bin" "$work/$name.bin"; then code="cmp"; fi
  rm -f "$work/$name.bin"
  echo "$code $seconds $(cat "$work/$name.stats")" >"$work/$name.result"
}
# shellcheck disable=SC2016  # expanded by the inner shell
through_proxy ours bash -c '"$0" "$URL" "$OUT"' "$build/bench/lumvale_download_bench"
# shellcheck disable=SC2016
through_proxy wget bash -c 'wget -q -O "$OUT" "$URL"'
read -r ours_code ours_s ours_bytes ours_conn ours_drops <"$work/ours.result"
read -r wget_code wget_s wget_bytes wget_conn wget_drops <"$work/wget.result"
describe() { # code seconds bytes connections drops
  local outcome="done in one run"
  [ "$1" = 0 ] || outcome="FAILED ($1)"
  awk -v o="$outcome" -v s="$2" -v b="$3" -v n="$4" -v d="$5" -v z="$size" \
    'BEGIN { printf "%s, %.4fx its bytes, %d connections, %d drops, %.1f s", o, b / z, n, d, s }'
}
echo "ten drops over a $mib MiB archive: ours $(describe "$ours_code" "$ours_s" "$ours_bytes" "$ours_conn" "$ours_drops");" \
  "wget $(describe "$wget_code" "$wget_s" "$wget_bytes" "$wget_conn" "$wget_drops")  (goal: one run, <= 1.03x)"
[ "$ours_code" = 0 ] || sed 's/^/  ours: /' "$work/ours.err"

# --- the game's start while the check meets a bad network ----------------------------
started dns "$build/bench/lumvale_fault_net" dns
started silent "$build/bench/lumvale_fault_net" silent
started trickle "$build/bench/lumvale_fault_net" trickle 1000
preload=$build/tests/support/liblumvale_unanswered_dns.so
ln -f "$build/src/app/lumvale-updater" "$work/game/DELTARUNE.exe" 2>/dev/null ||
  cp "$build/src/app/lumvale-updater" "$work/game/DELTARUNE.exe"
# shellcheck disable=SC2016  # expanded by the stand-in game
printf '#!/bin/sh\ndate +%%s.%%N > "$BENCH_GAME_STARTED"\n' >"$work/game/deltarune_original.exe"
chmod 755 "$work/game/deltarune_original.exe"
# game_start URL: seconds from the wrapper's start to the game's.
game_start() {
  local t0
  rm -f "$work/game-started"
  t0=$(now)
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    LD_PRELOAD="$preload" LUMVALE_TEST_UNANSWERED_DNS="$dns" LUMVALE_INI_PATH="$work/lumvale_updater.ini" \
    BENCH_GAME_STARTED="$work/game-started" QT_QPA_PLATFORM=offscreen \
    "$work/game/DELTARUNE.exe" --versions-url "$1" >/dev/null 2>&1 || true
  [ -s "$work/game-started" ] || { echo "never"; return 0; }
  awk -v a="$t0" -v b="$(cat "$work/game-started")" 'BEGIN { printf "%.2f", b - a }'
}
wget_time() {
  local t0 code=0
  t0=$(now)
  LD_PRELOAD="$preload" LUMVALE_TEST_UNANSWERED_DNS="$dns" timeout 60 wget -q -T 3 -t 2 -O /dev/null "$1" \
    >/dev/null 2>&1 || code=$?
  if [ "$code" = 124 ]; then echo "> 60 (stopped)"; else since "$t0"; fi
}
for fault in "name server that never answers|http://release.unanswered.test:$origin/builds/versions" \
             "server that says nothing|http://127.0.0.1:$silent/builds/versions" \
             "server sending 1 B/s|http://127.0.0.1:$trickle/builds/versions"; do
  label=${fault%%|*}
  url=${fault#*|}
  echo "game start, check meets a $label: the game starts $(game_start "$url") s after the wrapper; wget $(wget_time "$url") s  (goal: the check's deadline, 6 s)"
done
