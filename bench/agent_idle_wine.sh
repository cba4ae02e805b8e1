#!/usr/bin/env bash
# The idle watch agent of the Windows program, run under Wine: the nearest
# this machine comes to the figures of the program as it ships.
#
#   bench/agent_idle_wine.sh WINDOWS-BUILD WORK SECONDS
#
# WINDOWS-BUILD is a build of scripts/build-windows.sh configured with
# -DLUMVALE_BENCH=ON (scripts/bench.sh does that); it holds
# lumvale_updater_paged.exe (the program linked so that Wine maps its image
# page by page, as Windows does) and lumvale_library_floor.exe.
#
# Wine's own libraries stand in for Windows' and cost what they cost under
# Wine, so the line splits the figure: the whole process; Wine with the same
# system DLLs loaded and nothing run (the floor); the difference, which is
# the program's own part (its image pages and its private memory), and of it
# the image's resident pages. On Windows the system DLLs' pages come on top of
# the program's own part. CPU is the agent process's and, beside it, Wine's
# server's over the same time and with no agent running. Wine lists processes
# by reading /proc for each of its threads in the listing process, which
# Windows does not; the Linux processes around it are not listed at all.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
build=$(cd "$1" && pwd)
work=$2
seconds=$3
exe=$build/bench/lumvale_updater_paged.exe
floor=$build/bench/lumvale_library_floor.exe
for program in "$exe" "$floor"; do
  [ -f "$program" ] || { echo "idle agent (Windows program under Wine): skipped, $program is not built"; exit 0; }
done
command -v wine >/dev/null || { echo "idle agent (Windows program under Wine): skipped, no wine"; exit 0; }

export WINEPREFIX=$work/wineprefix-idle WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
agent_pid='' game_pid='' floor_pid=''
cleanup() {
  for pid in $agent_pid $game_pid $floor_pid; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
rm -rf "$WINEPREFIX"
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1

ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status"; }
# The Linux process of a Windows program started under Wine, by its command line.
wine_pid() {
  local pid
  for _ in $(seq 300); do
    pid=$(pgrep -f -- "$1" | head -1 || true)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  echo "agent_idle_wine: $1 did not start" >&2
  return 1
}
# This prefix's Wine server: its working folder is named after the prefix's device and inode.
server_pid() {
  local suffix pid
  suffix=$(printf '%x-%x' "0x$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  for pid in $(pgrep -x wineserver64 || pgrep wineserver || true); do
    case $(readlink "/proc/$pid/cwd" 2>/dev/null) in *"server-$suffix") echo "$pid"; return 0 ;; esac
  done
  echo ""
}
image_kib() { awk -v name="$2" '/^[0-9a-f]+-[0-9a-f]+ / { mine = index($0, name) > 0 } mine && /^Rss:/ { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps"; }

# The floor: Wine with the DLLs the program imports loaded, nothing else run.
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u)
wine "$floor" "${dlls[@]}" </dev/null >/dev/null 2>&1 &
floor_pid=$(wine_pid "lumvale_library_floor.exe ${dlls[0]}")
sleep 5
# Wine's own processes keep its server busy with no program of ours running.
server=$(server_pid)
s0=$([ -n "$server" ] && cpu_ticks "$server" || echo 0); start=$(now)
sleep "$(( seconds < 30 ? seconds : 30 ))"
s1=$([ -n "$server" ] && cpu_ticks "$server" || echo 0); end=$(now)
server_idle=$(awk -v s0="$s0" -v s1="$s1" -v hz="$ticks" -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", 100 * (s1 - s0) / hz / (b - a) }')
floor_kib=$(status_kib "$floor_pid" VmHWM)
floor_anon=$(status_kib "$floor_pid" RssAnon)
kill "$floor_pid"; floor_pid=

game=$work/idle-game-windows
game_win="Z:${game//\//\\}"
# state_line STATE: one run of the agent on the game folder as it is now.
state_line() {
  local start end t0 t1 s0 s1 server hwm anon peak_anon=0 image
  wine "$exe" --watch --install-dir "$game_win" </dev/null >/dev/null 2>&1 &
  agent_pid=$(wine_pid "lumvale_updater_paged.exe --watch")
  sleep 5
  server=$(server_pid)
  t0=$(cpu_ticks "$agent_pid"); s0=$([ -n "$server" ] && cpu_ticks "$server" || echo 0); start=$(now)
  local until
  until=$(awk -v a="$start" -v s="$seconds" 'BEGIN { printf "%.3f", a + s }')
  while awk -v a="$(now)" -v b="$until" 'BEGIN { exit !(a < b) }'; do
    anon=$(status_kib "$agent_pid" RssAnon)
    [ "$anon" -gt "$peak_anon" ] && peak_anon=$anon
    sleep 0.5
  done
  t1=$(cpu_ticks "$agent_pid"); s1=$([ -n "$server" ] && cpu_ticks "$server" || echo 0); end=$(now)
  hwm=$(status_kib "$agent_pid" VmHWM)
  image=$(image_kib "$agent_pid" lumvale_updater_paged.exe)
  kill "$agent_pid"; agent_pid=
  awk -v state="$1" -v s="$seconds" -v t0="$t0" -v t1="$t1" -v s0="$s0" -v s1="$s1" -v hz="$ticks" -v a="$start" -v b="$end" \
    -v idle="$server_idle" -v k="$hwm" -v f="$floor_kib" -v pa="$peak_anon" -v fa="$floor_anon" -v img="$image" -v size="$(stat -c %s "$exe")" \
    'BEGIN {
       printf "idle agent (Windows program under Wine), game %s, %d s: CPU %.3f %% of a core (Wine server %.3f %%, %s %% without the agent),", state, s,
         100 * (t1 - t0) / hz / (b - a), 100 * (s1 - s0) / hz / (b - a), idle
       printf " peak RSS %.1f MiB; Wine with its DLLs and nothing run %.1f MiB; the program'\''s own %.1f MiB", k / 1024, f / 1024, (k - f) / 1024
       printf " (image %.1f of %.1f MiB resident, private %.1f MiB above the floor'\''s) (goal < 0.1 %%, own part + Windows'\'' DLLs < 16 MiB)\n",
         img / 1024, size / 1048576, (pa > fa ? pa - fa : 0) / 1024
     }'
}

rm -rf "$game"; mkdir -p "$game"
printf 'GEN8 data lumvale_translation_version 1.0' >"$game/data.win"
state_line "present, not running"
# Translated and running: the program in DELTARUNE.exe, the game's launcher
# moved aside and running.
cp "$exe" "$game/DELTARUNE.exe"
cp "$floor" "$game/deltarune_original.exe"
wine "$game/deltarune_original.exe" </dev/null >/dev/null 2>&1 &
game_pid=$(wine_pid "deltarune_original.exe")
state_line "running translated"
