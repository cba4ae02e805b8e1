#!/usr/bin/env bash
# scripts/windows-deps.sh: only a seed file named by the exact key of a set,
# holding that prefix alone, complete and made for this cache root, is
# unpacked; --export writes what a later run unpacks unchanged; sources come
# from the machine's own apt configuration.
# Exit 77 (skipped) where the mingw-w64 toolchain that the keys name is missing.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/windows-deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! keys=$(LUMVALE_WINDOWS_CACHE="$tmp/cache" bash "$script" --keys 2>"$tmp/keys.err"); then
  if grep -q 'missing' "$tmp/keys.err"; then
    echo "SKIPPED: the Windows toolchain is not installed ($(head -1 "$tmp/keys.err"))"
    exit 77
  fi
  cat "$tmp/keys.err"
  exit 1
fi
# The toolchain comes with the Windows set of scripts/deps.sh, and so does zstd.
command -v zstd >/dev/null || { echo "FAIL: zstd is not installed beside the Windows toolchain (scripts/deps.sh)"; exit 1; }
libs=$(grep '^libs-' <<<"$keys")
qt=$(grep '^qt-' <<<"$keys")
[[ $libs =~ ^libs-[0-9a-f]{16}$ && $qt =~ ^qt-[0-9a-f]{16}$ ]] || { echo "FAIL: keys: $keys"; exit 1; }

# A fake prefix named $1 under $2 whose libtool file records root $3.
make_prefix() {
  local name=$1 dir=$2 recorded_root=$3
  mkdir -p "$dir/$name/lib"
  echo "libdir='$recorded_root/$name/lib'" >"$dir/$name/lib/libfake.la"
  echo fake >"$dir/$name/lib/libfake.a"
  touch "$dir/$name/.complete"
}
# Packs folder $1's entries $3... into seed file $2.
pack() { local from=$1 to=$2; shift 2; mkdir -p "$(dirname "$to")"; tar -C "$from" -I zstd -cf "$to" "$@"; }
# Runs the script with cache root $1 and seed folder $2: --no-build set.
run() { LUMVALE_WINDOWS_CACHE=$1 LUMVALE_WINDOWS_SEED=$2 bash "$script" --no-build "${@:3}" 2>"$tmp/run.err"; }

cache="$tmp/cache"
seed="$tmp/seed"
make_prefix "$libs" "$tmp/good" "$cache"
pack "$tmp/good" "$seed/$libs.tar.zst" "$libs"
# A Qt seed of another key, and the right key under another file name.
make_prefix qt-0000000000000000 "$tmp/other" "$cache"
pack "$tmp/other" "$seed/qt-0000000000000000.tar.zst" qt-0000000000000000
make_prefix "$qt" "$tmp/good" "$cache"
pack "$tmp/good" "$seed/$qt.tar.zst.old" "$qt"
pack "$tmp/good" "$seed/$qt.tar.gz" "$qt"

out=$(run "$cache" "$seed" libs) || fail "libs from its seed: exit $? ($(cat "$tmp/run.err"))"
[ "$out" = "libs=$cache/$libs" ] || fail "libs from its seed printed '$out'"
cmp -s "$cache/$libs/lib/libfake.a" "$tmp/good/$libs/lib/libfake.a" || fail "libs prefix not unpacked"

run "$cache" "$seed" qt >/dev/null; status=$?
[ $status = 3 ] || fail "qt without a seed of its key: exit $status, expected 3"
[ ! -e "$cache/$qt" ] || fail "qt prefix made from a file of another name or key"
ls "$cache"/qt-* >/dev/null 2>&1 && fail "a seed of another key was unpacked"

# Seeds of the right name that must be refused, each into a fresh cache.
bad_seed() {  # case name; builds $tmp/bad/<case>/$qt.tar.zst from $tmp/src-<case>
  local case=$1 why=$2
  local dir="$tmp/bad/$case" cache2="$tmp/cache-$case"
  run "$cache2" "$dir" qt >/dev/null; status=$?
  [ $status = 3 ] || fail "$case: exit $status, expected 3"
  [ ! -e "$cache2/$qt" ] || fail "$case: prefix made"
  compgen -G "$cache2/.seed-*" >/dev/null && fail "$case: unpack folder left behind"
  grep -q "$why" "$tmp/run.err" || fail "$case: message '$(cat "$tmp/run.err")' lacks '$why'"
}
make_prefix "$qt" "$tmp/src-elsewhere" /elsewhere/cache
pack "$tmp/src-elsewhere" "$tmp/bad/elsewhere/$qt.tar.zst" "$qt"
bad_seed elsewhere "made for /elsewhere/cache/$qt"

make_prefix "$qt" "$tmp/src-incomplete" "$tmp/cache-incomplete"
rm "$tmp/src-incomplete/$qt/.complete"
pack "$tmp/src-incomplete" "$tmp/bad/incomplete/$qt.tar.zst" "$qt"
bad_seed incomplete "damaged or incomplete"

make_prefix "$qt" "$tmp/src-extra" "$tmp/cache-extra"
echo planted >"$tmp/src-extra/planted"
pack "$tmp/src-extra" "$tmp/bad/extra/$qt.tar.zst" "$qt" planted
bad_seed extra "not an archive of $qt alone"

mkdir -p "$tmp/bad/garbage"
echo "not zstd" >"$tmp/bad/garbage/$qt.tar.zst"
bad_seed garbage "not a zstd tar archive (.*zstd"

# A machine without zstd: the good seed is not taken for a bad one, the
# message names what is missing, and nothing is built in its place.
mkdir -p "$tmp/no-zstd"
for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    case $name in zstd | unzstd | zstdcat | zstdmt) continue ;; esac
    [ -e "$tmp/no-zstd/$name" ] || ln -s "$tool" "$tmp/no-zstd/$name"
  done
done
PATH="$tmp/no-zstd" run "$tmp/cache-no-zstd" "$seed" libs >/dev/null; status=$?
[ $status = 1 ] || fail "no zstd: exit $status, expected 1"
grep -q "zstd is not installed" "$tmp/run.err" || fail "no zstd: message '$(cat "$tmp/run.err")' lacks the reason"
grep -q "not an archive" "$tmp/run.err" && fail "no zstd: the seed called no archive"
[ ! -e "$tmp/cache-no-zstd/$libs" ] || fail "no zstd: prefix made"

# --export writes the seed of the cached prefix; a fresh cache unpacks it unchanged.
LUMVALE_WINDOWS_CACHE=$cache bash "$script" --export "$tmp/exported" libs 2>"$tmp/run.err" ||
  fail "export: $(cat "$tmp/run.err")"
[ -f "$tmp/exported/$libs.tar.zst" ] || fail "export wrote no $libs.tar.zst"
LUMVALE_WINDOWS_CACHE=$cache bash "$script" --export "$tmp/exported" qt 2>"$tmp/run.err" &&
  fail "export of a set that is not built succeeded"
mkdir -p "$tmp/copy"
cp -a "$cache/$libs" "$tmp/copy/"
rm -rf "${cache:?}/$libs"
run "$cache" "$tmp/exported" libs >/dev/null || fail "exported seed not taken: $(cat "$tmp/run.err")"
diff -r "$tmp/copy/$libs" "$cache/$libs" >/dev/null || fail "exported seed unpacked differently"

# Where sources are fetched from: the machine's own apt sources, both forms.
etc="$tmp/apt"
mkdir -p "$etc/sources.list.d"
cat >"$etc/sources.list" <<'LIST'
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/x.gpg] http://mirror.example/debian bookworm main contrib
deb-src http://security.example/debian-security bookworm-security main
LIST
cat >"$etc/sources.list.d/proxy.sources" <<'DEB822'
Types: deb deb-src
URIs:
 http://proxy.example:3142/debian
Suites: bookworm
 bookworm-updates
Components: main

Enabled: no
Types: deb
URIs: http://disabled.example/debian-security
Suites: bookworm-security
Components: main
DEB822
echo "deb http://ignored.example/debian bookworm main" >"$etc/sources.list.d/other.list.disabled"
sources() { env LUMVALE_APT_ETC="$etc" "$@" bash "$script" --sources | awk '{ print $4, $3 }'; }
expected="bookworm http://mirror.example/debian
bookworm-updates http://proxy.example:3142/debian
bookworm-security http://security.example/debian-security"
[ "$(sources)" = "$expected" ] || fail "sources from apt: $(sources)"
expected="bookworm http://local.example/debian
bookworm-updates http://local.example/debian
bookworm-security http://local.example/debian-security"
[ "$(sources LUMVALE_DEBIAN_MIRROR=http://local.example/)" = "$expected" ] || fail "mirror override: $(sources LUMVALE_DEBIAN_MIRROR=http://local.example/)"
rm -rf "$etc"/sources.list "$etc"/sources.list.d/*
expected="bookworm http://deb.debian.org/debian
bookworm-updates http://deb.debian.org/debian
bookworm-security http://deb.debian.org/debian-security"
[ "$(sources)" = "$expected" ] || fail "no apt sources: $(sources)"
LUMVALE_APT_ETC="$etc" bash "$script" --sources | grep -qv 'signed-by=/usr/share/keyrings/debian-archive-keyring.gpg' &&
  fail "a source not checked against Debian's archive key"

[ $failures = 0 ] && echo "windows-deps seed: all cases pass"
exit $((failures > 0))
