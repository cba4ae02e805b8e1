#!/usr/bin/env bash
# The real lumvale-updater.exe end to end under Wine, on a virtual X display
# of its own: an update from a release server on 127.0.0.1 into a demo game
# folder (files checked byte by byte), the window's screens saved as
# pictures, --check, --selftest, the launcher wrapper as DELTARUNE.exe, the
# watch agent with its named mutex, --install-agent against Wine's Task
# Scheduler, and the uninstaller with its boxes answered.
#
# Usage: scripts/windows-e2e.sh WINDOWS-BUILD-DIR      (made by build-windows.sh)
# The pictures and logs stay in WINDOWS-BUILD-DIR/e2e.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
exe=$build/src/app/lumvale-updater.exe
# The demo build: the program with the development key set (the demo releases
# are signed with it) and the screen capture; it runs the updates.
demo=$build/tests/demo/lumvale-updater-demo.exe
patcher=$build/tests/support/Datamend.exe
game_stand_in=$build/tests/windows/game_stand_in.exe
probe=$build/tests/windows/win_child.exe
for f in "$exe" "$demo" "$patcher" "$game_stand_in" "$probe"; do
  [ -f "$f" ] || { echo "windows-e2e: missing $f (run scripts/build-windows.sh first)" >&2; exit 1; }
done

failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# The publisher's tool and the release server are the Linux ones.
linux=$build/linux-tools
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON -DLUMVALE_GUI=OFF >/dev/null
cmake --build "$linux" --target lumvale-release test_http_server -j "$(nproc)" >/dev/null

work=$build/e2e
rm -rf "$work"
mkdir -p "$work/screens"
# shellcheck disable=SC1003  # one backslash
winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }

xvfb_pid='' server_pid='' agent_pid=''
cleanup() {  # every step, whatever the one before it found
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A display of our own; Xvfb picks a free number.
exec 7<> <(:)
Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 300); do  # up to 30 s: a loaded machine starts it slowly
  read -r -t 0.1 display <&7 && break
done
[ -n "$display" ] || { echo "windows-e2e: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$display
screenshot() {  # name
  xwd -root -silent >"$work/screens/$1.xwd" && python3 tests/windows/xwd_to_png.py "$work/screens/$1.xwd" "$work/screens/$1.png"
  rm -f "$work/screens/$1.xwd"
}

export WINEPREFIX=$build/wineprefix-e2e WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A fresh prefix each run: an earlier run's uninstaller leaves a deletion
# pending for the next start of Windows, which Wine carries out at its next boot.
WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >"$work/wine-start.log" 2>&1 || { cat "$work/wine-start.log" >&2; exit 1; }
wine_run() { timeout "${WINE_TIMEOUT:-300}" wine "$@" </dev/null >>"$work/wine.log" 2>&1; }

echo "== demo release and game folder"
bash scripts/publish-demo-release.sh "$linux/tools/release/lumvale-release" "$work/server/builds" >/dev/null
game=$work/game
declare -A targets=([ch_sel]=data.win [ch1]=chapter1_windows/data.win [ch3]=chapter3_windows/data.win
  [ch4]=chapter4_windows/data.win)
for file in "${targets[@]}"; do
  mkdir -p "$game/$(dirname "$file")"
  printf 'DEMO GAME DATA %s\r\n' "$file" >"$game/$file"
  cp "$game/$file" "$work/original-$(echo "$file" | tr / _)"
done
mkdir -p "$game/lumvale_update/bin/win"
cp "$patcher" "$game/lumvale_update/bin/win/Datamend.exe"
cp "$game_stand_in" "$game/DELTARUNE.exe"
cp "$game/DELTARUNE.exe" "$work/original-launcher.exe"

# The archive's first transfer is cut half way, as a dropping home
# connection does: the update must continue it from the byte reached. The
# server serves whole archives only, as one without release indexes does
# (fetches by member have suites of their own).
release_zip=$work/server/builds/1.1/patch.zip
rm -f "$work"/server/builds/*/patch.index "$work"/server/builds/*/patch.index.sig
half=$(( $(stat -c %s "$release_zip") / 2 ))
"$linux/tests/support/test_http_server" --root "$work/server" --log "$work/requests.log" \
  --reset-once "/builds/1.1/patch.zip:$half" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
port=$(head -n1 "$work/server.out" | tr -dc 0-9)
[ -n "$port" ] || { echo "windows-e2e: the release server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port/builds/"
export LUMVALE_INI_PATH
LUMVALE_INI_PATH=$(winpath "$work/lumvale_updater.ini")
args=(--install-dir "$(winpath "$game")" --base-url "$base" --versions-url "${base}versions")
unzip_member() { python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' "$@"; }

echo "== --selftest and --check"
code=0; wine_run "$exe" --selftest || code=$?
check "--selftest exits 0 (got $code)" test "$code" = 0
code=0; wine_run "$demo" --check "${args[@]}" || code=$?
check "--check exits 0 (got $code)" test "$code" = 0
check "--check wrote the newest version into the settings file" grep -q '1\.1' "$work/lumvale_updater.ini"

echo "== update in the window (screens saved by the program)"
code=0
LUMVALE_DEMO_CAPTURE=$(winpath "$work/screens/window") wine_run "$demo" "${args[@]}" || code=$?
check "the window run ends with 0 (got $code)" test "$code" = 0
for name in "${!targets[@]}"; do
  file=${targets[$name]}
  expected=$work/expected-$(echo "$file" | tr / _)
  { cat "$work/original-$(echo "$file" | tr / _)"; unzip_member "$release_zip" "patch/$name/data.win.json"; } >"$expected"
  check "$file is the patched file, byte for byte" cmp -s "$expected" "$game/$file"
done
# Extra files: copy/chapter1 goes into chapter1_windows, ru_data.json to the top.
for pair in ru_data.json:ru_data.json chapter1/lang_ru.txt:chapter1_windows/lang_ru.txt; do
  member=${pair%%:*} installed=${pair#*:}
  check "copy/$member installed as $installed, byte for byte" \
    cmp -s <(unzip_member "$release_zip" "patch/copy/$member") "$game/$installed"
done
check "the game was started from the last screen" test -s "$game/game-started.txt"
check "the archive cut half way was continued from the byte reached ($(grep -c 'patch.zip ' "$work/requests.log") requests)" \
  grep -Eq '^GET /builds/1\.1/patch\.zip bytes=[1-9][0-9]*-$' "$work/requests.log"
ls "$work/screens/window" >"$work/window-screens.txt" 2>/dev/null || true
check "the window's screens were saved ($(tr '\n' ' ' <"$work/window-screens.txt"))" \
  test "$(grep -c '\.png$' "$work/window-screens.txt")" -ge 3
backups=$(find "$game" -name '*orig*' | sort)
echo "  backups: ${backups//$game\//}"

echo "== the program as DELTARUNE.exe (the launcher wrapper)"
if cmp -s "$game/DELTARUNE.exe" "$demo"; then
  launcher_copy=$game/deltarune_original.exe
else
  # The update did not take over the launcher: do it as the installer would.
  mv "$game/DELTARUNE.exe" "$game/deltarune_original.exe"
  cp "$demo" "$game/DELTARUNE.exe"
  launcher_copy=$game/deltarune_original.exe
fi
check "the game's launcher is kept as deltarune_original.exe" cmp -s "$work/original-launcher.exe" "$launcher_copy"
echo 7 >"$game/game-exit-code.txt"
before=$(wc -l <"$game/game-started.txt")
# The wrapper checks the loopback server (never the built-in address) and
# starts the moved launcher with no arguments.
code=0; wine_run "$game/DELTARUNE.exe" --versions-url "${base}versions" --base-url "$base" || code=$?
rm -f "$game/game-exit-code.txt"
check "the wrapper returns the game's exit code (7, got $code)" test "$code" = 7
check "the wrapper started the game once, with no arguments" \
  test "$(tail -n +$((before + 1)) "$game/game-started.txt" | tr -d '\r')" = "started"

echo "== the watch agent and its named mutex"
game_win=$(winpath "$game")
digest=$(python3 -c 'import hashlib, sys; print(hashlib.sha1(sys.argv[1].lower().encode()).hexdigest()[:8])' "$game_win")
timeout 120 wine "$exe" --watch --install-dir "$game_win" --interval 1 </dev/null >>"$work/wine.log" 2>&1 &
agent_pid=$!
agent_log=$(find "$game" -name agent.log 2>/dev/null | head -1)
for _ in $(seq 100); do
  agent_log=$(find "$game" -name agent.log 2>/dev/null | head -1)
  [ -n "$agent_log" ] && break
  sleep 0.2
done
check "the agent started and logs" test -n "$agent_log"
code=0; wine_run "$probe" mutex "Local\\LumvaleWatch_$digest" || code=$?
check "its mutex Local\\LumvaleWatch_$digest exists (a second creation gives 183, got $code)" test "$code" = 183
code=0; WINE_TIMEOUT=60 wine_run "$exe" --watch --install-dir "$game_win" --interval 1 || code=$?
check "a second agent for the same folder ends at once with 0 (got $code)" test "$code" = 0
kill "$agent_pid" 2>/dev/null; wine taskkill /f /im lumvale-updater.exe </dev/null >/dev/null 2>&1 || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=

echo "== --install-agent against Wine's Task Scheduler"
code=0; wine_run "$exe" --install-agent --install-dir "$game_win" || code=$?
echo "  --install-agent exit code: $code (0 = task created; Wine's schtasks supports /Create /XML only partly)"
home=$(find "$WINEPREFIX/drive_c/users" -ipath '*lumvale*' -name '*.exe' 2>/dev/null | head -1)
if [ -n "$home" ]; then
  check "the agent copy in the agent home is the program, byte for byte" cmp -s "$exe" "$home"
  check "the agent copy imports only Windows DLLs" bash scripts/check-windows-imports.sh "$home" >/dev/null
else
  echo "  no agent copy was deployed (see $work/wine.log)"
fi
code=0; wine_run "$exe" --remove-agent --install-dir "$game_win" || code=$?
echo "  --remove-agent exit code: $code"

echo "== the uninstaller, its boxes answered"
# As players have it: a copy in the game folder, named so that it is the
# uninstaller; it arranges its own deletion (at the next start of Windows).
cp "$exe" "$game/lumvale-uninstaller.exe"
wine "$game/lumvale-uninstaller.exe" </dev/null >>"$work/wine.log" 2>&1 &
uninstaller_pid=$!
answer_box() {  # picture name: waits for a box, saves the screen, presses Enter
  local window=
  for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name 'Lumvale' 2>/dev/null | tail -1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || return 1
  sleep 1
  screenshot "$1"
  xdotool windowactivate --sync "$window" key Return 2>/dev/null || xdotool key Return
}
check "the confirmation box came up (screens/uninstall-confirm.png)" answer_box uninstall-confirm
sleep 2
check "the result box came up (screens/uninstall-result.png)" answer_box uninstall-result
code=0
for _ in $(seq 150); do kill -0 "$uninstaller_pid" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$uninstaller_pid" 2>/dev/null; then kill "$uninstaller_pid"; code=timeout; else wait "$uninstaller_pid" || code=$?; fi
check "the uninstaller ends with 0 (got $code)" test "$code" = 0
for file in "${targets[@]}"; do
  check "$file is the game's own file again" cmp -s "$work/original-$(echo "$file" | tr / _)" "$game/$file"
done
check "DELTARUNE.exe is the game's launcher again" cmp -s "$work/original-launcher.exe" "$game/DELTARUNE.exe"
# With administrator rights, as Wine gives them, the agent home is held and
# emptied through its handle; holding only the agent copy, it goes with it.
if [ -n "$home" ]; then
  check "the agent home is gone with the agent copy" test ! -e "$(dirname "$home")"
fi
pending() {
  wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations \
    </dev/null 2>/dev/null | tr -d '\0' | grep -qi 'lumvale-uninstaller\.exe'
}
# Wine runs every program with administrator rights, and this game folder is
# the user's to write: a boot-time delete there could be turned by the user
# against another path, so an uninstaller not started as the elevated twin of
# a closed game folder queues nothing.
not_pending() { ! pending; }
check "an administrator's uninstaller queues no boot-time delete in a folder the user can write" not_pending

echo "== pictures in $work/screens:"
find "$work/screens" -name '*.png' | sort | sed "s|^$work/|   |"
if [ "$failures" -gt 0 ]; then
  echo "windows-e2e: $failures check(s) failed (Wine's output: $work/wine.log)"
  exit 1
fi
echo "windows-e2e: all checks passed"
