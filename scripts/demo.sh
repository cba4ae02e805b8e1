#!/usr/bin/env bash
# The updater window against a local release.
#
# Builds the program, publishes a demo release signed with the development
# key (tests/fixtures, never for real releases) into a temporary folder,
# serves it on 127.0.0.1, makes a demo game folder with the stand-in patcher,
# and runs the updater window on it.
#
#   scripts/demo.sh              with a display: the window as the player sees it
#   scripts/demo.sh --headless   (also without a display) under Xvfb: the
#                                update runs to the end by itself and every
#                                screen it passes is saved as a picture
#
# LUMVALE_DEMO_BUILD names the build folder (default build-demo).
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
root=$PWD

headless=0
[ "${1:-}" = "--headless" ] && headless=1
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=1

bash scripts/deps.sh
build=${LUMVALE_DEMO_BUILD:-build-demo}
echo "== building in $build"
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON >/dev/null
fi
cmake --build "$build" --target lumvale-updater-demo lumvale-release datamend test_http_server -- -j"$(nproc)" >/dev/null
updater=$root/$build/tests/demo/lumvale-updater-demo  # the program with the development key set and the capture
release_tool=$root/$build/tools/release/lumvale-release
patcher=$root/$build/tests/support/Datamend
server=$root/$build/tests/support/test_http_server

work=$(mktemp -d "${TMPDIR:-/tmp}/lumvale-demo.XXXXXX")
server_pid=
# shellcheck disable=SC2317  # called by the trap
cleanup() { if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

echo "== publishing a demo release in $work/server/builds"
bash scripts/publish-demo-release.sh "$release_tool" "$work/server/builds"

echo "== making the demo game folder $work/game"
game=$work/game
for file in data.win chapter1_windows/data.win chapter3_windows/data.win chapter4_windows/data.win; do
  mkdir -p "$game/$(dirname "$file")"
  printf 'DEMO GAME DATA %s\n' "$file" > "$game/$file"
done
mkdir -p "$game/lumvale_update/bin/win"
cp "$patcher" "$game/lumvale_update/bin/win/Datamend.exe"
# A stand-in for the game's launcher, for "Запустить игру".
cat > "$game/DELTARUNE.exe" <<'SH'
#!/bin/sh
date > "$(dirname "$0")/game-started.txt"
SH
chmod +x "$game/DELTARUNE.exe"

"$server" --root "$work/server" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
port=$(head -n1 "$work/server.out" | tr -dc 0-9)
[ -n "$port" ] || { echo "demo: the release server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port/builds/"
echo "== release server at $base"

export LUMVALE_INI_PATH=$work/lumvale_updater.ini
args=(--install-dir "$game" --base-url "$base" --versions-url "${base}versions")

if [ "$headless" = 0 ]; then
  echo "== the updater window (close it to end the demo)"
  "$updater" "${args[@]}" || true
  echo "== settings now:"; cat "$LUMVALE_INI_PATH" 2>/dev/null || true
  echo "   Try the recovery wizard too: LUMVALE_INI_PATH=$LUMVALE_INI_PATH $updater --recover ${args[*]}"
  exit 0
fi

# Without a display: Xvfb, and the demo build's capture switch that saves each
# screen and presses the primary button of the screens that wait for the user.
screens=$work/screens
run_pass() {  # name, extra arguments...
  local name=$1; shift
  echo "== pass: $name"
  local code=0
  LUMVALE_DEMO_CAPTURE=$screens/$name QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" "$updater" "${args[@]}" "$@" || code=$?
  echo "   exit code $code"
}
run_pass 1-update                 # check, update to 1.1, "Запустить игру"
run_pass 2-up-to-date             # nothing newer
# A game update as the store delivers it: a new build of the chapter-select
# and chapter 3 data files replaces the translated ones; chapters 1 and 4
# keep the translation.
echo "== a new game build replaces data.win and chapter3_windows/data.win"
for file in data.win chapter3_windows/data.win; do
  rm -f "$game/$file"
  printf 'DEMO GAME DATA NEW BUILD %s\n' "$file" > "$game/$file"
done
run_pass 3-recovery --recover     # the recovery wizard installs 1.1 on the new build

echo "== settings now:"; cat "$LUMVALE_INI_PATH"
echo "== game folder:"
status=0
for file in data.win chapter1_windows/data.win chapter3_windows/data.win chapter4_windows/data.win; do
  backup=${file%.win}.orig.win
  case "$file" in data.win|chapter3_windows/*) build="NEW BUILD " ;; *) build="" ;; esac
  expected_backup="DEMO GAME DATA ${build}$file"
  if grep -q lumvale_translation_version "$game/$file" && [ "$(head -n1 "$game/$backup")" = "$expected_backup" ] &&
     [ "$(head -n1 "$game/$file")" = "$expected_backup" ] && [ "$(grep -c lumvale_translation_version "$game/$file")" = 1 ]; then
    echo "   $file: translated once, from the game's file kept in $(basename "$backup") ($expected_backup)"
  else
    echo "   $file: NOT as expected" >&2; status=1
  fi
done
[ -f "$game/game-started.txt" ] && echo "   the game was started"
echo "== screens saved in $screens:"
find "$screens" -name '*.png' | sort | sed 's/^/   /'
exit $status
