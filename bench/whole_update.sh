#!/usr/bin/env bash
# A whole update by the real program against the same work done by standard
# tools, run alternately; prints the medians and their ratio.
#
#   bench/whole_update.sh BUILD WORK RUNS
#   bench/whole_update.sh BUILD WORK once ours|tools
#
# BUILD (configured with -DLUMVALE_BENCH=ON) holds lumvale-updater-demo,
# lumvale-release, the bench's patcher and the loopback server; WORK keeps the
# release and the game between runs. LUMVALE_BENCH_SCALE shrinks every size
# (e.g. 0.1 for a quick run; default 1: a release of about 365 MiB, 500 MiB
# unpacked, over a 480 MiB game).
#
# The patcher costs CPU time as a real one does: lumvale_cpu_patcher hashes
# its inputs LUMVALE_BENCH_PATCHER_PASSES times (default 16) and writes what
# the tests' stand-in writes. The program patches the targets side by side,
# one patcher per core; the tool chain runs them one after another.
#
# The tool chain: curl for the signature and the archive, openssl dgst -sha256,
# bsdtar -xf, the same patcher per target, cp -p of each target to its
# backup, cp of each output and of the extra trees, one sync.
#
# "once ours" or "once tools" prepares the game and runs that one side once,
# for an outside timer that takes pairs (its figures then include the
# preparation: a copy of the game and a sync, the same for both sides).
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$2
runs=$3
scale=${LUMVALE_BENCH_SCALE:-1}

# The demo build: the program's own code with the development key set and
# the switch that closes the window when the update is done.
updater=$build/tests/demo/lumvale-updater-demo
release_tool=$build/tools/release/lumvale-release
patcher=$build/bench/lumvale_cpu_patcher
[ -x "$patcher" ] || { echo "bench: $patcher is missing: configure with -DLUMVALE_BENCH=ON" >&2; exit 1; }
server=$build/tests/support/test_http_server
targets=(ch_sel:data.win:data.orig.win ch1:chapter1_windows/data.win:chapter1_windows/data.orig.win
         ch3:chapter3_windows/data.win:chapter3_windows/data.orig.win ch4:chapter4_windows/data.win:chapter4_windows/data.orig.win)

mkdir -p "$work"
work=$(cd "$work" && pwd)
stamp=$work/whole-$scale.ready
site=$work/whole-$scale/site
pristine=$work/whole-$scale/game
if [ ! -f "$stamp" ]; then
  rm -rf "$work/whole-$scale"
  mkdir -p "$site/builds/1.1" "$pristine"
  # Game: four data files of 120 MiB. Release: a text description per target
  # (30 MiB each) and ru_data.json (80 MiB), deflated; 300 MiB of
  # incompressible assets in the extra trees, stored.
  python3 - "$scale" "$site/builds/1.1/patch.zip" "$pristine" <<'PY'
import os, random, sys, zipfile
scale, archive, game = float(sys.argv[1]), sys.argv[2], sys.argv[3]
MiB = 1 << 20
size = lambda mib: max(4096, int(mib * MiB * scale))
rng = random.Random(15)
words = ["".join(rng.choice("абвгдежзиклмнопрстуфхцчшыэюя") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
block = " ".join(rng.choice(words) for _ in range(120000)).encode()[:MiB]
def text(mib, head):
    n = size(mib)
    out = bytearray(head.encode())
    i = 0
    while len(out) < n:
        out += b"%d " % i + block  # 1 MiB apart: nothing for Deflate to share between blocks
        i += 1
    return bytes(out[:n])
for name in ("data.win", "chapter1_windows/data.win", "chapter3_windows/data.win", "chapter4_windows/data.win"):
    os.makedirs(os.path.join(game, os.path.dirname(name)), exist_ok=True)
    with open(os.path.join(game, name), "wb") as f:
        f.write(os.urandom(size(120)))
with zipfile.ZipFile(archive, "w") as z:
    for name in ("ch_sel", "ch1", "ch3", "ch4"):
        z.writestr(f"patch/{name}/data.win.json", text(30, '{"lumvale_translation_version": "1.1", "text": "'),
                   zipfile.ZIP_DEFLATED)
    z.writestr("patch/copy/ru_data.json", text(80, '{"ru": "'), zipfile.ZIP_DEFLATED)
    for chapter in ("chapter1", "chapter3", "chapter4"):
        for i in range(4):
            z.writestr(f"patch/copy/{chapter}/assets/sprites{i}.bin", os.urandom(size(25)), zipfile.ZIP_STORED)
PY
  printf '1.1\n' >"$site/builds/versions"
  "$release_tool" publish --key "$root/tests/fixtures/dev-release-key.pem" --domain-tag LUMVALE-RELEASE-1 "$site/builds" >/dev/null
  mkdir -p "$pristine/lumvale_update/bin/win"
  cp "$patcher" "$pristine/lumvale_update/bin/win/Datamend.exe"
  printf '#!/bin/sh\n' >"$pristine/DELTARUNE.exe"
  chmod +x "$pristine/DELTARUNE.exe"
  touch "$stamp"
fi

server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; return 0; }
trap cleanup EXIT
"$server" --root "$site" >"$work/whole-port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/whole-port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(head -1 "$work/whole-port" | tr -dc 0-9)/builds/"
zip_url=${base}1.1/patch.zip

game=$work/whole-game
tmp=$work/whole-tmp
ini=$work/whole-settings.ini
# Every run starts from the untouched game, flushed, with the archive cached.
prepare() {
  rm -rf "$game" "$tmp" "$ini"
  cp -a "$pristine" "$game"
  cp "$patcher" "$game/lumvale_update/bin/win/Datamend.exe"
  mkdir -p "$tmp"
  cat "$site/builds/1.1/patch.zip" >/dev/null
  sync
}

ours() {
  LUMVALE_INI_PATH=$ini TMPDIR=$tmp QT_QPA_PLATFORM=offscreen LUMVALE_DEMO_CLOSE_AT="done" \
    "$updater" --patch --install-dir "$game" --base-url "$base" --versions-url "${base}versions" >/dev/null 2>&1
}

tools() {
  local s=$tmp/ref
  mkdir -p "$s/x" "$s/out"
  curl -s -f -o "$s/patch.zip.sig" "$zip_url.sig"
  curl -s -f -o "$s/patch.zip" "$zip_url"
  openssl dgst -sha256 "$s/patch.zip" >/dev/null
  bsdtar -xf "$s/patch.zip" -C "$s/x"
  local row name target backup
  for row in "${targets[@]}"; do
    IFS=: read -r name target backup <<<"$row"
    "$game/lumvale_update/bin/win/Datamend.exe" --data-path "$game/$target" \
      --patcher-file "$s/x/patch/$name/data.win.json" --output "$s/out/$name.win" >/dev/null
  done
  for row in "${targets[@]}"; do
    IFS=: read -r name target backup <<<"$row"
    cp -p "$game/$target" "$game/$backup"
    cp "$s/out/$name.win" "$game/$target"
  done
  cp -r "$s/x/patch/copy/chapter1/." "$game/chapter1_windows/"
  cp -r "$s/x/patch/copy/chapter3/." "$game/chapter3_windows/"
  cp -r "$s/x/patch/copy/chapter4/." "$game/chapter4_windows/"
  cp "$s/x/patch/copy/ru_data.json" "$game/ru_data.json"
  sync
  rm -rf "$s"
}

now() { date +%s.%N; }
timed() {  # CMD: wall seconds
  local start end
  start=$(now); "$@"; end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ "$runs" = once ]; then
  prepare
  case ${4:-} in
    ours) ours ;;
    tools) tools ;;
    *) echo "bench: once ours|tools" >&2; exit 2 ;;
  esac
  rm -rf "$game" "$tmp" "$ini"
  exit 0
fi

# The two must leave the same game folder.
prepare; tools
mv "$game" "$work/whole-by-tools"
prepare; ours
diff -r -q -x lumvale_update "$work/whole-by-tools" "$game" >/dev/null ||
  { echo "bench: the update and the tool chain leave different game folders" >&2; exit 1; }
rm -rf "$work/whole-by-tools"

list_ours='' list_tools='' list_ratio=''
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then
    prepare; a=$(timed ours); prepare; b=$(timed tools)
  else
    prepare; b=$(timed tools); prepare; a=$(timed ours)
  fi
  list_ours+=" $a"; list_tools+=" $b"
  list_ratio+=" $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')"
done
rm -rf "$game" "$tmp" "$ini"
m_ours=$(median <<<"$list_ours"); m_tools=$(median <<<"$list_tools"); m_ratio=$(median <<<"$list_ratio")
archive_mib=$(( $(stat -c %s "$site/builds/1.1/patch.zip") / 1048576 ))
printf 'whole update %s MiB release vs tool chain:  %.2f  (median of %s alternated pairs; ours %.2f s, tools %.2f s; %s cores; goal <= 0.70 on two)\n' \
  "$archive_mib" "$m_ratio" "$runs" "$m_ours" "$m_tools" "$(nproc)"
printf '  runs ours:%s\n  runs tools:%s\n' "$list_ours" "$list_tools"
