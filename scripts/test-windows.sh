#!/usr/bin/env bash
# Windows builds tested under Wine.
#
#   scripts/test-windows.sh [build-dir]           the dependency-free libraries
#       and their suites (warnings are errors), plus a check that every other
#       source compiles for Windows against the Linux headers. Quick.
#   scripts/test-windows.sh --no-gui [build-dir]  every Qt-free library and its
#       suites, linked against the static third-party libraries that
#       scripts/windows-deps.sh builds (about 11 minutes once, then cached).
#   scripts/test-windows.sh --full [build-dir]    the whole program as players
#       get it (scripts/build-windows.sh, Qt included: 40-50 minutes once),
#       every suite, then the real executable end to end (scripts/windows-e2e.sh).
#
# LUMVALE_WINDOWS_BUILD_ONLY=1 stops after the build (no Wine needed).
# LUMVALE_DEADLINE=<epoch seconds> (CI's budget): a run not finished by then
# is stopped, everything it started with it, and reported as skipped.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
root=$PWD

if [ -n "${LUMVALE_DEADLINE:-}" ] && [ -z "${LUMVALE_UNDER_DEADLINE:-}" ]; then
  left=$((LUMVALE_DEADLINE - $(date +%s)))
  if [ "$left" -le 60 ]; then
    echo "test-windows: skipped ${*}: no time left in the budget"
    exit 0
  fi
  echo "test-windows: running ${*} with $((left / 60)) minutes left in the budget"
  # A session of its own, so the whole tree (compilers, Wine, Xvfb) can be stopped.
  LUMVALE_UNDER_DEADLINE=1 setsid bash "$0" "$@" &
  child=$!
  while kill -0 "$child" 2>/dev/null && [ "$(date +%s)" -lt "$LUMVALE_DEADLINE" ]; do sleep 5; done
  if kill -0 "$child" 2>/dev/null; then
    kill -TERM -- "-$child" 2>/dev/null || true
    sleep 5
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    # Wine's servers leave the session; stop those of this run's prefixes.
    for prefix in "$root"/build*/wineprefix*; do
      if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; fi
    done
    echo "test-windows: skipped ${*}: not finished within the budget (stopped at the deadline)"
    exit 0
  fi
  status=0
  wait "$child" || status=$?
  exit "$status"
fi

mode=core
case ${1:-} in
  --no-gui) mode=no-gui; shift ;;
  --full) mode=full; shift ;;
  --core) shift ;;
esac

LUMVALE_WITH_WINDOWS=1 bash scripts/deps.sh

build=${1:-build-windows$([ "$mode" = core ] || echo "-$mode")}
mkdir -p "$build"
build=$(cd "$build" && pwd)
toolchain="$root/cmake/toolchain-mingw.cmake"
jobs=$(nproc)
wineprefix="$build/wineprefix"

if [ "$mode" != core ]; then
  started=$(date +%s)
  # A Release build for the tests: the development key set must be allowed.
  if ! LUMVALE_WINDOWS_GUI=$([ "$mode" = full ] && echo 1 || echo 0) \
      LUMVALE_CMAKE_ARGS="-DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON ${LUMVALE_CMAKE_ARGS:-}" \
      bash scripts/build-windows.sh "$build" 2> >(tee "$build/build-windows.log" >&2) >/dev/null; then
    # Debian's archive drops superseded source versions; where the caller
    # allows it (CI), a pin that can no longer be fetched skips the run.
    if [ "${LUMVALE_WINDOWS_DEPS_OPTIONAL:-0}" = 1 ] && grep -q 'cannot fetch source package' "$build/build-windows.log"; then
      echo "test-windows: skipped: a pinned Debian source package is gone (see above); bump the pins in scripts/windows-deps.sh"
      exit 0
    fi
    exit 1
  fi
  echo "test-windows: built in $(( $(date +%s) - started )) s"
else
  gtest_prefix="$build/gtest-install"
  bash scripts/windows-gtest.sh "$gtest_prefix"

  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${LUMVALE_BUILD_TYPE:-Debug}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLUMVALE_CORE_ONLY=ON -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON \
    -DLUMVALE_MINGW_PREFIX="$gtest_prefix" -DLUMVALE_WINEPREFIX="$wineprefix" \
    -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror >/dev/null
  cmake --build "$build" -j "$jobs"

  # The rest of the program needs Qt, OpenSSL, libcurl and libarchive, which
  # Debian has for Linux only. Their headers are enough to check that every
  # source compiles for Windows, warnings as errors (LUMVALE_WINDOWS_SYNTAX_CHECK=0 skips).
  if [ "${LUMVALE_WINDOWS_SYNTAX_CHECK:-1}" = 1 ]; then
    multiarch=$(gcc -print-multiarch)
    headers="$build/host-headers"
    rm -rf "$headers"
    mkdir -p "$headers/openssl"
    cp -r /usr/include/openssl/. "/usr/include/$multiarch/openssl/." "$headers/openssl/"
    ln -s "/usr/include/$multiarch/curl" "$headers/curl"
    ln -s /usr/include/nlohmann "$headers/nlohmann"
    ln -s /usr/include/archive.h /usr/include/archive_entry.h "$headers/"
    qt="/usr/include/$multiarch/qt6"
    echo "test-windows: checking that every source compiles for Windows"
    find src -name '*.cpp' ! -name '*posix*' -print0 | sort -z |
      xargs -0 -P "$jobs" -n 1 x86_64-w64-mingw32-g++-posix -fsyntax-only -std=c++20 -Wall -Wextra -Werror \
        -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 \
        -Isrc -I"$build/generated" -isystem "$headers" \
        -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtGui" -isystem "$qt/QtWidgets"
  fi
fi
[ "${LUMVALE_WINDOWS_BUILD_ONLY:-0}" = 1 ] && exit 0

# A private, quiet, non-interactive Wine: no ~/.wine, no Mono or Gecko
# download prompts. Windows are shown on a virtual X display of their own
# (message boxes, consoles), never on the user's.
export WINEPREFIX="$wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One persistent server for the whole run: each test program then starts in
# about a second instead of setting Wine up again. Its helpers are started
# here, away from the pipes ctest reads, or ctest would wait for them.
# shellcheck disable=SC2016  # expanded by the shell that runs it
wine_tests='
  wineserver -p </dev/null >/dev/null 2>&1 || true  # one may already serve this prefix
  trap "wineserver -k >/dev/null 2>&1 || true" EXIT
  if ! wine cmd /c exit </dev/null >"$0/wine-start.log" 2>&1; then
    echo "test-windows: Wine cannot run programs here:" >&2
    cat "$0/wine-start.log" >&2
    exit 1
  fi
  started=$(date +%s)
  status=0
  export LUMVALE_WINE_RESTARTS="$0/wine-restarts.log"
  rm -f "$LUMVALE_WINE_RESTARTS"
  ctest --test-dir "$0" --output-on-failure -j "$1" --timeout 600 -E "$2" || status=$?
  echo "test-windows: suites ran in $(( $(date +%s) - started )) s under Wine"
  if [ -s "$LUMVALE_WINE_RESTARTS" ]; then
    echo "test-windows: programs that Wine did not start at the first try:"
    cat "$LUMVALE_WINE_RESTARTS"
  fi
  exit $status
'
# Cases of the portable suites that Wine cannot stand for Windows, each
# with its reason (printed, so a skip is never silent).
wine_limits=(
  "HttpsTest.CertificateIsVerifiedAgainstTheTrustedRoots|Wine 8's Schannel accepts a server certificate from an unknown CA when no bundle is given, and curl 7.88's Schannel check of a CA bundle cannot match the certificate's IP address name (127.0.0.1)"
  "HttpTest.HeadSentAByteAtATimeNeverTimesOut|Wine does not report a socket's received bytes (SIO_TCP_INFO), so the inactivity clock falls back to whole header lines there, as on Windows before 10 1703"
  "HttpTest.WindowsProxyLoginWithoutAUserIsTheUsersOwn|Wine's NTLM answers a challenge for the logged-in user only with the password that winbindd of a joined Windows domain caches; the negotiate message for that user is sent, the answer cannot be made here"
  "VersionCheckTest.RecordsTheLastEntryAsTheNewestVersion|expects the Linux settings file (\\n line ends; Windows writes \\r\\n, covered by win_settings_test)"
)
skip='^$'
for entry in "${wine_limits[@]}"; do
  echo "test-windows: skipped under Wine: ${entry%%|*}: ${entry#*|}"
  skip+="|^${entry%%|*}\$"
done
if command -v xvfb-run >/dev/null; then
  xvfb-run -a bash -c "$wine_tests" "$build" "$jobs" "$skip"
else
  unset DISPLAY WAYLAND_DISPLAY
  bash -c "$wine_tests" "$build" "$jobs" "$skip"
fi

if [ "$mode" = full ]; then
  bash scripts/windows-e2e.sh "$build"
fi
