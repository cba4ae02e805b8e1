#!/usr/bin/env bash
# Benchmarks against reference tools, measured side by side in one run and
# printed as ratios, one line each. Never part of ctest.
# Usage: scripts/bench.sh [build-dir]
#   LUMVALE_BENCH_DIR  folder for the large sample files (default: a new temporary folder)
#   LUMVALE_BENCH_RUNS runs per measurement; the best run counts (default 3)
#   LUMVALE_BENCH_ONLY=agent-idle  only the idle-agent benchmark
#   LUMVALE_BENCH_IDLE_SECONDS     how long the idle agent is watched (default 60)
#   LUMVALE_BENCH_IDLE_PROCESSES   idle processes of this user started beside it, so that
#                                  each pass lists as many processes as on a desktop (default 300)
#   LUMVALE_BENCH_PROGRAM          the built lumvale-updater to watch as well
#                                  (default: the one of this benchmark build)
#   LUMVALE_BENCH_WINDOWS_BUILD    a build folder of scripts/build-windows.sh: the idle agent of
#                                  the Windows program is measured as well, under Wine
#   LUMVALE_BENCH_WHOLE_RUNS alternated pairs of the whole update; the medians count (default 5)
#   LUMVALE_BENCH_SCALE  size factor of the whole update's release and game (default 1; 0.1 for a quick run)
#   LUMVALE_BENCH_ONLY=whole       only the whole update
#   LUMVALE_BENCH_ONLY=network     only the bad network (bench/bad_network.sh)
#   LUMVALE_BENCH_NETWORK_MIB      size of the bad network's archive (default 300)
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."

build=${1:-build-bench}
runs=${LUMVALE_BENCH_RUNS:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON -DLUMVALE_BENCH=ON -DLUMVALE_TESTS=ON >/dev/null
idle_targets=(lumvale_agent_idle_bench lumvale-updater lumvale_library_floor)
bench_targets=(lumvale_download_bench lumvale_sha256_bench test_http_server lumvale_extract_bench lumvale_marker_bench
  "${idle_targets[@]}" lumvale-updater-demo lumvale-release datamend lumvale_cpu_patcher lumvale_fault_net
  lumvale_unanswered_dns)
[ "${LUMVALE_BENCH_ONLY:-}" = agent-idle ] && bench_targets=("${idle_targets[@]}")
cmake --build "$build" --target "${bench_targets[@]}" >/dev/null

work=${LUMVALE_BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
server_pid=
crowd_pids=()
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ "${#crowd_pids[@]}" -gt 0 ] && kill "${crowd_pids[@]}" 2>/dev/null && wait "${crowd_pids[@]}" 2>/dev/null
  [ -z "${LUMVALE_BENCH_DIR:-}" ] && rm -rf "$work"
  return 0
}
trap cleanup EXIT

if [ "${LUMVALE_BENCH_ONLY:-}" = network ]; then
  bash bench/bad_network.sh "$build" "$work" "${LUMVALE_BENCH_NETWORK_MIB:-300}"
  exit 0
fi

if [ "${LUMVALE_BENCH_ONLY:-}" = whole ]; then
  bash bench/whole_update.sh "$build" "$work" "${LUMVALE_BENCH_WHOLE_RUNS:-5}"
  exit 0
fi

now() { date +%s.%N; }
# timed CMD...: wall time of one run in seconds, dirty pages flushed first so
# no run pays for the one before it.
timed() {
  local start end
  sync
  start=$(now); "$@" >/dev/null; end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
# best_of CMD...: the shortest wall time of $runs runs.
best_of() {
  local best=
  for _ in $(seq "$runs"); do best=$(min "$best" "$(timed "$@")"); done
  echo "$best"
}
# side_by_side "CMD A" "CMD B": runs A and B alternately $runs times; prints
# the best time of each.
side_by_side() {
  local best_a='' best_b=''
  for _ in $(seq "$runs"); do
    best_a=$(min "$best_a" "$(timed bash -c "$1")")
    best_b=$(min "$best_b" "$(timed bash -c "$2")")
  done
  echo "$best_a $best_b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.2f s", a }'; }

# --- the idle watch agent ----------------------------------------------------------
# The agent watching a present game for LUMVALE_BENCH_IDLE_SECONDS, once with the
# game not running and once with a stand-in game process running from the game
# folder (translated: every pass lists the processes and asks the marker cache),
# with LUMVALE_BENCH_IDLE_PROCESSES other processes of this user running, since
# the cost of a pass grows with the processes it lists.
# CPU is the process's user + system time as a share of one core, over the
# watched time after a 5 s start (steady), and over the whole run with the
# start-up (whole).
# Memory: the peak resident set (VmHWM), and its private part, the peak of the
# process's anonymous pages (heap, stacks, the data the loader relocates):
# RssAnon sampled every half second, and at least the peak resident set less
# the file pages resident at the end (file pages only grow during a run), which
# catches a short peak that made the resident set's. The rest of the resident
# set is clean pages of the executable and the shared libraries, read from
# their files, shared with every process that maps them and dropped by the
# kernel without a write. The library floor, a program linked like
# lumvale-updater that runs none of it, shows what loading this build's shared
# libraries costs any process.
# The goal's 16 MiB is the peak resident set of the program as it ships: on
# Windows one static executable that maps no shared library. Here the agent
# loop alone (the agent's code and its few libraries) stands for it with its
# peak RSS; for the real program built against shared Qt, curl and their
# dependencies the goal applies to the private part, as its resident set
# cannot fall below the library floor whatever the agent does. The Windows
# program itself is measured under Wine with LUMVALE_BENCH_WINDOWS_BUILD
# (bench/agent_idle_wine.sh says how its figures split).
idle_seconds=${LUMVALE_BENCH_IDLE_SECONDS:-60}
for ((i = 0; i < ${LUMVALE_BENCH_IDLE_PROCESSES:-300}; i++)); do
  sleep 86400 &
  crowd_pids+=($!)
done
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# status_kib PID FIELD: a /proc/PID/status figure in KiB (0 when unreadable), in
# the caller's variable $kib, without starting a process.
status_kib() {
  local key value rest
  kib=0
  while read -r key value rest; do
    [ "$key" = "$2:" ] && { kib=$value; return 0; }
  done 2>/dev/null <"/proc/$1/status" || true
}
shared_objects() { awk '$6 ~ /\.so/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l; }
# watch_memory PID SECONDS: watches PID for SECONDS, sampling its anonymous
# pages into $peak_anon (KiB, kept from earlier calls).
watch_memory() {
  local kib until
  until=$(awk -v a="$(now)" -v s="$2" 'BEGIN { printf "%.3f", a + s }')
  while :; do
    status_kib "$1" RssAnon
    if [ "$kib" -gt "$peak_anon" ]; then peak_anon=$kib; fi
    awk -v a="$(now)" -v b="$until" 'BEGIN { exit !(a < b) }' || return 0
    sleep 0.5
  done
}
# idle_run PROGRAM ARGS...: prints "<steady cpu %> <whole cpu %> <peak MiB> <private MiB> <shared objects>".
idle_run() {
  local pid began start end t0 t1 hwm file shmem kib objects peak_anon=0
  HOME=$work/idle-home "$@" >/dev/null 2>&1 &
  pid=$!
  began=$(now)
  watch_memory "$pid" 5
  t0=$(cpu_ticks "$pid"); start=$(now)
  watch_memory "$pid" "$idle_seconds"
  t1=$(cpu_ticks "$pid"); end=$(now)
  status_kib "$pid" VmHWM; hwm=$kib
  status_kib "$pid" RssFile; file=$kib
  status_kib "$pid" RssShmem; shmem=$kib
  if [ $((hwm - file - shmem)) -gt "$peak_anon" ]; then peak_anon=$((hwm - file - shmem)); fi
  objects=$(shared_objects "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v w="$began" -v a="$start" -v b="$end" -v k="$hwm" -v p="$peak_anon" -v o="$objects" \
    'BEGIN { printf "%.3f %.3f %.1f %.1f %d\n", 100 * (t1 - t0) / hz / (b - a), 100 * t1 / hz / (b - w), k / 1024, p / 1024, o }'
}
floor_mib=
# idle_line LABEL STATE GOAL PROGRAM [ARGS...]: one run on $work/idle-game, one line.
idle_line() {
  local label=$1 state=$2 goal=$3 cpu whole mib private objects above=
  shift 3
  read -r cpu whole mib private objects < <(idle_run "$@" "$work/idle-game")
  if [ -n "$floor_mib" ]; then
    above=", $(awk -v a="$mib" -v f="$floor_mib" 'BEGIN { printf "%.1f", a - f }') MiB above the library floor"
  fi
  local processes=(/proc/[0-9]*)
  echo "idle agent ($label), game $state, ${idle_seconds} s, ${#processes[@]} processes: CPU $cpu % of a core" \
    "(with start-up $whole %), peak RSS $mib MiB, private $private MiB ($objects shared libraries$above)" \
    " (goal < 0.1 %, $goal < 16 MiB)"
}
# idle_report LABEL GOAL PROGRAM [ARGS...]: the game present and not running, then running.
idle_report() {
  local game=$work/idle-game game_pid
  rm -rf "$game" "$work/idle-home"; mkdir -p "$game" "$work/idle-home"
  printf 'GEN8 data lumvale_translation_version 1.0' >"$game/data.win"
  idle_line "$1" "present, not running" "${@:2}"
  cp /bin/sleep "$game/DELTARUNE.exe"
  "$game/DELTARUNE.exe" $((idle_seconds + 60)) &
  game_pid=$!
  idle_line "$1" "running translated" "${@:2}"
  kill "$game_pid"; wait "$game_pid" 2>/dev/null || true
}
idle_report "agent loop alone" "peak RSS" "$build/bench/lumvale_agent_idle_bench"
program=${LUMVALE_BENCH_PROGRAM:-$build/src/app/lumvale-updater}
if [ -x "$program" ]; then
  if [ -x "$build/bench/lumvale_library_floor" ]; then
    read -r _ _ floor_mib floor_private floor_objects < <(idle_seconds=1 idle_run "$build/bench/lumvale_library_floor")
    echo "library floor (linked like lumvale-updater, runs none of it): peak RSS $floor_mib MiB, private $floor_private MiB ($floor_objects shared libraries)"
  fi
  idle_report "$program --watch" "private" "$program" --watch --install-dir
else
  echo "idle agent (whole program): skipped, no built lumvale-updater (set LUMVALE_BENCH_PROGRAM)"
fi
if [ -n "${LUMVALE_BENCH_WINDOWS_BUILD:-}" ]; then
  cmake -S . -B "$LUMVALE_BENCH_WINDOWS_BUILD" -DLUMVALE_BENCH=ON -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON >/dev/null
  cmake --build "$LUMVALE_BENCH_WINDOWS_BUILD" --target lumvale_updater_paged lumvale_library_floor >/dev/null
  bash bench/agent_idle_wine.sh "$LUMVALE_BENCH_WINDOWS_BUILD" "$work" "$idle_seconds"
fi
kill "${crowd_pids[@]}" 2>/dev/null; wait "${crowd_pids[@]}" 2>/dev/null || true
crowd_pids=()
[ "${LUMVALE_BENCH_ONLY:-}" = agent-idle ] && exit 0

# --- samples --------------------------------------------------------------------
mkdir -p "$work/site"
gib=$work/site/sample-1g.bin
if [ ! -f "$gib" ] || [ "$(stat -c %s "$gib")" != 1073741824 ]; then
  head -c 1073741824 /dev/urandom >"$gib"
fi
cat "$gib" >/dev/null  # into the page cache for every contender alike

# --- loopback server ------------------------------------------------------------
"$build/tests/support/test_http_server" --root "$work/site" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$work/port")/sample-1g.bin"

# --- download_file vs curl -o ---------------------------------------------------
read -r dl_ours dl_curl < <(side_by_side \
  "'$build/bench/lumvale_download_bench' '$url' '$work/ours.bin' 2>/dev/null; rm -f '$work/ours.bin'" \
  "curl -s -o '$work/curl.bin' '$url'; rm -f '$work/curl.bin'")
"$build/bench/lumvale_download_bench" "$url" "$work/ours.bin" >/dev/null 2>&1
cmp -s "$gib" "$work/ours.bin" || { echo "bench: download_file wrote a different file" >&2; exit 1; }
peak_kib=$("$build/bench/lumvale_download_bench" "$url" "$work/ours.bin" 2>/dev/null | awk '{print $2}')
rm -f "$work/ours.bin"
echo "download_file 1 GiB vs curl -o:            $(ratio "$dl_ours" "$dl_curl")  (ours $(secs "$dl_ours"), curl $(secs "$dl_curl"); goal <= 1.10)"

# --- file_sha256 vs openssl dgst -sha256 -----------------------------------------
read -r sha_ours sha_openssl < <(side_by_side \
  "'$build/bench/lumvale_sha256_bench' '$gib'" \
  "openssl dgst -sha256 '$gib'")
ours_hex=$("$build/bench/lumvale_sha256_bench" "$gib" | awk '{print $2}')
openssl_hex=$(openssl dgst -sha256 -r "$gib" | awk '{print $1}')
[ "$ours_hex" = "$openssl_hex" ] || { echo "bench: file_sha256 disagrees with openssl" >&2; exit 1; }
echo "file_sha256 1 GiB vs openssl dgst -sha256: $(ratio "$sha_ours" "$sha_openssl")  (ours $(secs "$sha_ours"), openssl $(secs "$sha_openssl"); goal <= 1.05)"

# --- peak memory of the download --------------------------------------------------
echo "download_file 1 GiB peak memory:           $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB  (goal < 32 MiB)"

# --- safe_extract vs bsdtar -xf ----------------------------------------------------
# A release archive of about 1 GiB: two incompressible data files and two
# text files that Deflate shrinks, 1 GiB unpacked.
zip=$work/release-1g.zip
if [ ! -f "$zip" ]; then
  rm -rf "$work/release-src"
  mkdir -p "$work/release-src/patch/ch_sel" "$work/release-src/patch/ch1" "$work/release-src/patch/copy"
  head -c 268435456 /dev/urandom >"$work/release-src/patch/ch_sel/data.bin"
  head -c 268435456 /dev/urandom >"$work/release-src/patch/ch1/data.bin"
  head -c 201326592 /dev/urandom | base64 >"$work/release-src/patch/ch_sel/data.win.json"
  head -c 201326592 /dev/urandom | base64 >"$work/release-src/patch/copy/ru_data.json"
  (cd "$work/release-src" && bsdtar -a -cf "$zip" patch)
  rm -rf "$work/release-src"
fi
cat "$zip" >/dev/null
extract_ours() { rm -rf "$work/x-ours"; "$build/bench/lumvale_extract_bench" "$zip" "$work/x-ours"; }
extract_bsdtar() { rm -rf "$work/x-bsdtar"; mkdir -p "$work/x-bsdtar"; bsdtar -xf "$zip" -C "$work/x-bsdtar"; }
ex_bsdtar=$(best_of extract_bsdtar)
ex_ours=$(best_of extract_ours)
diff -r -q "$work/x-ours" "$work/x-bsdtar" >/dev/null || { echo "bench: safe_extract and bsdtar disagree" >&2; exit 1; }
ex_peak_kib=$("$build/bench/lumvale_extract_bench" "$zip" "$work/x-ours" | awk '{print $2}')
rm -rf "$work/x-ours" "$work/x-bsdtar"
echo "safe_extract $(du -m "$zip" | cut -f1) MiB ZIP vs bsdtar -xf:     $(ratio "$ex_ours" "$ex_bsdtar")  (ours $(secs "$ex_ours"), bsdtar $(secs "$ex_bsdtar"); goal <= 1.20; peak $(awk -v k="$ex_peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB)"

# --- root_is_translated vs grep -c -F ---------------------------------------------
# The 1 GiB sample as a game's data.win without the marker: both read it whole.
mkdir -p "$work/game"
ln -sf "$gib" "$work/game/data.win"
grep_count() { grep -c -F lumvale_translation_version "$1" || true; }
mk_grep=$(best_of grep_count "$gib")
mk_ours=$(best_of "$build/bench/lumvale_marker_bench" "$work/game")
read -r _ mk_peak_kib mk_answer < <("$build/bench/lumvale_marker_bench" "$work/game")
[ "$mk_answer" = "$( [ "$(grep_count "$gib")" -gt 0 ] && echo 1 || echo 0)" ] ||
  { echo "bench: root_is_translated disagrees with grep" >&2; exit 1; }
echo "root_is_translated 1 GiB vs grep -c -F:    $(ratio "$mk_ours" "$mk_grep")  (ours $(secs "$mk_ours"), grep $(secs "$mk_grep"); goal <= 1.50)"
echo "root_is_translated 1 GiB peak memory:      $(awk -v k="$mk_peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB  (goal < 32 MiB)"

# --- a bad network, side by side with wget ------------------------------------------
bash bench/bad_network.sh "$build" "$work" "${LUMVALE_BENCH_NETWORK_MIB:-300}"

# --- whole update vs the tool chain ----------------------------------------------
bash bench/whole_update.sh "$build" "$work" "${LUMVALE_BENCH_WHOLE_RUNS:-5}"
