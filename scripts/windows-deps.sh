#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows program, static, with
# mingw-w64 (posix threads), from Debian's own source packages:
# OpenSSL (libcrypto), bzip2, xz (liblzma), libarchive, curl (Schannel) and
# Qt qtbase; zlib comes from Debian's libz-mingw-w64-dev.
#
# Usage: scripts/windows-deps.sh [--no-build] [qt|libs]...   (default: both)
#          prints "qt=<prefix>" and "libs=<prefix>" lines at the end
#        scripts/windows-deps.sh --keys [qt|libs]...
#          prints each set's "<set>-<key>", the name of its prefix and seed file
#        scripts/windows-deps.sh --export DIR [qt|libs]...
#          writes DIR/<set>-<key>.tar.zst of each complete prefix (a seed)
#        scripts/windows-deps.sh --sources
#          prints the apt source lines that a build fetches from
#
# Each prefix is keyed by its recipe below, the pinned source versions and the
# toolchain versions, and is reused when present. Both live at fixed paths
# (static Qt records absolute paths) under $LUMVALE_WINDOWS_CACHE, by default
# /var/cache/lumvale-windows for root and ~/.cache/lumvale-windows otherwise.
#
# LUMVALE_WINDOWS_SEED=DIR: a prefix that is missing is unpacked from
# DIR/<set>-<key>.tar.zst when that file exists and was made for this cache
# root (the paths it records); any other file there is ignored. --no-build
# stops with exit 3 instead of building a set that neither holds.
#
# Sources are fetched with apt-get source through an apt configuration of our
# own (own sources file and lists folder); the system's lists are untouched.
# The archive and security addresses are those of the machine's own apt
# sources (LUMVALE_DEBIAN_MIRROR=URL overrides both: URL/debian and
# URL/debian-security).
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8

# Source versions: Debian's archive drops superseded versions, so a fresh
# machine may need these bumped (the script then says what Debian offers).
declare -A pins=(
  [openssl]=3.0.20-1~deb12u2
  [bzip2]=1.0.8-5
  [xz-utils]=5.4.1-1+deb12u2
  [libarchive]=3.6.2-1+deb12u5
  [curl]=7.88.1-10+deb12u15
  [qt6-base]=6.4.2+dfsg-10
)
declare -A source_of=([openssl]=openssl [bzip2]=bzip2 [xz]=xz-utils [libarchive]=libarchive
  [curl]=curl [qtbase]=qt6-base)
mirror=${LUMVALE_DEBIAN_MIRROR:-http://deb.debian.org}
host=x86_64-w64-mingw32
jobs=${LUMVALE_JOBS:-$(nproc)}
log() { echo "windows-deps: $*" >&2; }

for tool in $host-gcc-posix $host-g++-posix cmake ninja perl make dpkg-source flock; do
  command -v "$tool" >/dev/null || { log "missing $tool (run: LUMVALE_WITH_WINDOWS=1 bash scripts/deps.sh)"; exit 1; }
done
for pkg in libz-mingw-w64-dev qt6-base-dev qt6-base-dev-tools; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' ||
    { log "missing package $pkg (run: LUMVALE_WITH_WINDOWS=1 bash scripts/deps.sh)"; exit 1; }
done

if [ -n "${LUMVALE_WINDOWS_CACHE:-}" ]; then root=$LUMVALE_WINDOWS_CACHE
elif [ "$(id -u)" = 0 ]; then root=/var/cache/lumvale-windows
else root=${XDG_CACHE_HOME:-$HOME/.cache}/lumvale-windows
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)

# Unpacks the pinned source package into $work/src/<pkg> (patches applied) and
# gives every file one timestamp, so make never tries to rerun autotools over
# Debian's patched inputs (the shipped configure scripts are used).
fetch() {
  local pkg=$1 version=${pins[$1]}
  local dir="$work/src/$pkg"
  [ -f "$dir/.unpacked" ] && return 0
  local apt_dir="$work/apt" keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
  if [ ! -f "$apt_dir/.updated" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    printf 'deb-src [signed-by=%s] %s %s main\n' \
      "$keyring" "$mirror/debian" bookworm "$keyring" "$mirror/debian" bookworm-updates \
      "$keyring" "$mirror/debian-security" bookworm-security >"$apt_dir/sources.list"
    apt-get "${apt_opts[@]}" -qq update
    touch "$apt_dir/.updated"
  fi
  rm -rf "$work/src/$pkg-dl" "$dir"
  mkdir -p "$work/src/$pkg-dl"
  if ! (cd "$work/src/$pkg-dl" && apt-get "${apt_opts[@]}" -qq source "$pkg=$version" >/dev/null); then
    log "cannot fetch source package $pkg=$version; Debian offers:"
    apt-cache "${apt_opts[@]}" showsrc "$pkg" | grep '^Version:' >&2 || true
    log "update the pin at the top of $0"
    exit 1
  fi
  local unpacked
  unpacked=$(find "$work/src/$pkg-dl" -mindepth 1 -maxdepth 1 -type d | head -1)
  mv "$unpacked" "$dir"
  rm -rf "$work/src/$pkg-dl"
  find "$dir" -exec touch -h -d '2020-01-01 00:00:00' {} +
  touch "$dir/.unpacked"
}

autotools_build() {  # source dir, configure options...
  local dir=$1; shift
  mkdir -p "$dir/_build"
  # shellcheck disable=SC2015  # the || belongs to configure
  (cd "$dir/_build" &&
    ../configure --host=$host --prefix="$prefix" --enable-static --disable-shared "$@" \
      CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
      CPPFLAGS="-I$prefix/include" CFLAGS=-O2 LDFLAGS="-L$prefix/lib" \
      >configure.log 2>&1 || { tail -40 configure.log >&2; exit 1; })
}

# OpenSSL: libcrypto for the program; libssl only for the test suites' loopback
# HTTPS server. The prefix and configuration folder are a Windows folder users
# cannot write (libcrypto would look there for openssl.cnf); automatic loading
# of the configuration file is off as well.
build_openssl() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[openssl]}
  (cd "$work/src/openssl" &&
    ./Configure mingw64 --cross-compile-prefix=$host- \
      --prefix="C:/Program Files/Lumvale/OpenSSL" --openssldir="C:/Program Files/Lumvale/OpenSSL" \
      no-shared no-module no-tests no-autoload-config no-legacy \
      CC=gcc-posix CXX=g++-posix >/dev/null &&
    make -j"$jobs" build_generated >/dev/null && make -j"$jobs" libcrypto.a libssl.a >/dev/null)
  mkdir -p "$prefix/include/openssl"
  cp "$work/src/openssl"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$work/src/openssl/libcrypto.a" "$work/src/openssl/libssl.a" "$prefix/lib/"
}

# bzip2: seven sources, one archive.
build_bzip2() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[bzip2]}
  (cd "$work/src/bzip2" && rm -f ./*.o libbz2.a &&
    for f in blocksort huffman crctable randtable compress decompress bzlib; do
      $host-gcc-posix -O2 -D_FILE_OFFSET_BITS=64 -c $f.c -o $f.o
    done && $host-ar rcs libbz2.a blocksort.o huffman.o crctable.o randtable.o \
      compress.o decompress.o bzlib.o)
  cp "$work/src/bzip2/bzlib.h" "$prefix/include/"
  cp "$work/src/bzip2/libbz2.a" "$prefix/lib/"
}

# xz: liblzma with Windows Vista threads (no winpthreads).
build_xz() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[xz]}
  autotools_build "$work/src/xz-utils" --disable-xz --disable-xzdec --disable-lzmadec \
    --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
    --enable-threads=vista
  make -C "$work/src/xz-utils/_build/src/liblzma" -j"$jobs" >/dev/null
  make -C "$work/src/xz-utils/_build/src/liblzma" install >/dev/null
}

# libarchive: zlib, bzip2 and lzma; nothing else.
build_libarchive() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[libarchive]}
  autotools_build "$work/src/libarchive" --disable-maintainer-mode --disable-bsdtar --disable-bsdcpio \
    --disable-bsdcat --disable-acl --disable-xattr --with-zlib --with-bz2lib --with-lzma \
    --without-openssl --without-nettle --without-mbedtls --without-xml2 --without-expat \
    --without-lz4 --without-zstd --without-lzo2 --without-libb2 --without-iconv --without-cng
  make -C "$work/src/libarchive/_build" -j"$jobs" libarchive.la >/dev/null
  make -C "$work/src/libarchive/_build" install-libLTLIBRARIES install-includeHEADERS \
    install-pkgconfigDATA >/dev/null
}

# curl: HTTP and HTTPS through Schannel (Windows' certificate store), native
# Win32 threads for the resolver.
build_curl() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[curl]}
  autotools_build "$work/src/curl" --with-schannel --without-openssl --without-gnutls \
    --without-wolfssl --without-mbedtls --without-rustls --without-bearssl \
    --disable-pthreads --enable-threaded-resolver --without-zlib --without-brotli --without-zstd \
    --without-libpsl --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
    --without-librtmp --without-libssh2 --without-libssh --without-libgsasl --without-winidn \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual --disable-unix-sockets
  make -C "$work/src/curl/_build/lib" -j"$jobs" >/dev/null
  make -C "$work/src/curl/_build/lib" install >/dev/null
  make -C "$work/src/curl/_build/include" install >/dev/null
  make -C "$work/src/curl/_build" install-pkgconfigDATA >/dev/null
}

# Qt qtbase: static release with Core, Gui, Widgets, Test, the Windows
# platform plugin and the ICO reader; host tools from Debian's qt6-base-dev.
# Direct2D stays on (6.4's Windows plugin does not link without it); dynamicgl
# must go with OpenGL (6.4 does not tie them and the plugin stops compiling).
build_qtbase() {
  # shellcheck disable=SC2086  # one word; quoted, the recipe and its key would change
  fetch ${source_of[qtbase]}
  cat >"$work/mingw-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  local off=(sql network xml dbus opengl vulkan printsupport concurrent openssl icu glib
    dynamicgl fontconfig jpeg gif tabletevent direct2d1_1 sessionmanager
    system_pcre2 system_png system_harfbuzz system_freetype system_jpeg system_doubleconversion)
  local flags=() f
  for f in "${off[@]}"; do flags+=("-DFEATURE_$f=OFF"); done
  rm -rf "$work/qt-build"
  cmake -S "$work/src/qt6-base" -B "$work/qt-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/mingw-toolchain.cmake" -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(gcc -print-multiarch)/cmake" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON -DFEATURE_ico=ON -DFEATURE_png=ON \
    -DFEATURE_direct2d=ON -DFEATURE_system_zlib=ON -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a "${flags[@]}" >"$work/qt-configure.log" 2>&1 ||
    { tail -60 "$work/qt-configure.log" >&2; exit 1; }
  cmake --build "$work/qt-build" -j"$jobs" >"$work/qt-build.log" 2>&1 ||
    { grep -B2 -A20 -m3 'FAILED\|error:' "$work/qt-build.log" >&2; exit 1; }
  cmake --install "$work/qt-build" >/dev/null
}

toolchain_versions() {
  $host-gcc-posix --version | head -1
  dpkg-query -W -f='${Package}=${Version}\n' binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev qt6-base-dev qt6-base-dev-tools cmake ninja-build
}

# The apt sources of the machine, as "deb-src" lines for bookworm, -updates
# and -security: the first address that serves each suite in
# /etc/apt/sources.list, sources.list.d/*.list (one-line form) and
# sources.list.d/*.sources (deb822). Whatever the address, Debian's archive
# key checks what is fetched.
system_sources() {
  local etc=${LUMVALE_APT_ETC:-/etc/apt} keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local files=() f
  [ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
  for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  local found
  found=$(for f in "${files[@]}"; do
    case $f in
      *.sources)  # deb822: paragraphs of fields, continuation lines start with a blank
        awk '
          function flush() {
            if (val["types"] ~ /(^| )deb(-src)?( |$)/ && tolower(val["enabled"]) != "no") {
              nu = split(val["uris"], uri, " "); ns = split(val["suites"], suite, " ")
              for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print suite[j], uri[i]
            }
            delete val; field = ""
          }
          /^#/ { next }
          /^[ \t]*$/ { flush(); next }
          /^[ \t]/ { if (field != "") val[field] = val[field] " " $0; next }
          {
            field = tolower(substr($0, 1, index($0, ":") - 1))
            val[field] = substr($0, index($0, ":") + 1)
          }
          END { flush() }' "$f" ;;
      *)  # deb [options] uri suite components...
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
          awk '($1 == "deb" || $1 == "deb-src") && NF >= 3 { print $3, $2 }' ;;
    esac
  done)
  local suite uri default
  for suite in bookworm bookworm-updates bookworm-security; do
    uri=$(awk -v s="$suite" '$1 == s { print $2; exit }' <<<"$found")
    case $suite in
      bookworm-security) default=http://deb.debian.org/debian-security ;;
      *) default=http://deb.debian.org/debian ;;
    esac
    if [ -n "${LUMVALE_DEBIAN_MIRROR:-}" ]; then
      uri=${LUMVALE_DEBIAN_MIRROR%/}/${default##*/}
    fi
    printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "${uri:-$default}" "$suite"
  done
}

# Writes the apt configuration that fetch uses (fetch, part of the key,
# writes a fixed one only where none is ready: where the sources come from
# does not change what is built).
prepare_apt() {
  local apt_dir="$work/apt"
  [ -f "$apt_dir/.updated" ] && return 0
  local apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  system_sources >"$apt_dir/sources.list"
  log "fetching sources from: $(awk '{ printf "%s%s", sep, $3; sep = ", " }' "$apt_dir/sources.list")"
  apt-get "${apt_opts[@]}" -qq update
  touch "$apt_dir/.updated"
}

set_key() {  # parts...
  local part
  {
    for part in "$@"; do declare -f "build_$part"; done
    declare -f fetch autotools_build
    for part in "$@"; do echo "$part=${pins[${source_of[$part]}]}"; done
    toolchain_versions
  } | sha256sum | cut -c1-16
}

# Unpacks $LUMVALE_WINDOWS_SEED/<name>-<key>.tar.zst as $prefix when it holds
# exactly that prefix, complete, made for this cache root. Nothing else there
# is looked at.
unpack_seed() {  # name, key
  local name=$1 key=$2 seed=${LUMVALE_WINDOWS_SEED:-}
  [ -n "$seed" ] || return 1
  local file="$seed/$name-$key.tar.zst"
  if [ ! -f "$file" ]; then
    log "no seed $name-$key.tar.zst in $seed"
    return 1
  fi
  # Without zstd nothing tells a good seed from a bad one: no guess, and no
  # hour of building from sources in its place.
  if ! command -v zstd >/dev/null; then
    log "cannot unpack seed $file: zstd is not installed (run: LUMVALE_WITH_WINDOWS=1 bash scripts/deps.sh)"
    exit 1
  fi
  local members errors="$root/.seed-$name-$key.$$.err"
  if ! members=$(tar -I zstd -tf "$file" 2>"$errors"); then
    log "ignoring seed $file: not a zstd tar archive ($(tr -s '\n' ' ' <"$errors"))"
    rm -f "$errors"
    return 1
  fi
  if grep -qvE "^$name-$key(/|\$)" <<<"$members" || grep -qE '(^|/)\.\.(/|$)' <<<"$members"; then
    rm -f "$errors"
    log "ignoring seed $file: not an archive of $name-$key alone"
    return 1
  fi
  local tmp="$root/.seed-$name-$key.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  if ! tar -I zstd -xf "$file" -C "$tmp" --no-same-owner --no-same-permissions 2>"$errors"; then
    rm -rf "$tmp"
    log "ignoring seed $file: damaged ($(tr -s '\n' ' ' <"$errors"))"
    rm -f "$errors"
    return 1
  fi
  rm -f "$errors"
  if [ ! -f "$tmp/$name-$key/.complete" ]; then
    rm -rf "$tmp"
    log "ignoring seed $file: damaged or incomplete"
    return 1
  fi
  # Static Qt and libtool files record the prefix's absolute path: a seed
  # made under another cache root would point the build elsewhere.
  local recorded
  recorded=$(grep -rIhoE "[^[:space:]'\"=;:(]*/$name-$key([/'\"[:space:]]|\$)" "$tmp/$name-$key" 2>/dev/null |
    sed -E "s#(/$name-$key).*#\\1#" | grep '^/' | sort -u)
  if [ -n "$recorded" ] && [ "$recorded" != "$root/$name-$key" ]; then
    rm -rf "$tmp"
    log "ignoring seed $file: made for $(head -1 <<<"$recorded"), not $root/$name-$key"
    return 1
  fi
  rm -rf "$prefix"
  mv "$tmp/$name-$key" "$prefix"
  rmdir "$tmp"
  log "$name unpacked from seed $file"
}

# Builds the named parts into one prefix keyed by their recipes, pins and the
# toolchain, unless it is complete already or a seed holds it; sets $prefix.
build_set() {  # name, parts...
  local name=$1; shift
  local key part t
  key=$(set_key "$@")
  prefix="$root/$name-$key"
  [ -f "$prefix/.complete" ] && return 0
  exec 9>"$root/.lock-$name"
  flock 9
  if [ ! -f "$prefix/.complete" ] && ! unpack_seed "$name" "$key"; then
    if [ "$no_build" = 1 ]; then
      log "$name-$key is neither cached in $root nor in a seed; not building (--no-build)"
      exit 3
    fi
    work="$root/work-$name-$key"
    mkdir -p "$prefix/lib" "$prefix/include" "$work"
    log "building $* into $prefix"
    prepare_apt
    for part in "$@"; do
      [ -f "$prefix/.done-$part" ] && continue
      t=$(date +%s)
      "build_$part"
      touch "$prefix/.done-$part"
      log "$part built in $(( $(date +%s) - t )) s"
    done
    # The work trees are gigabytes; only the prefix is kept.
    [ "${LUMVALE_WINDOWS_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
    touch "$prefix/.complete"
    log "$name ready: $(du -sh "$prefix" | cut -f1)"
  fi
  exec 9>&-
}

parts_of() {
  case $1 in
    qt) echo qtbase ;;
    libs) echo openssl bzip2 xz libarchive curl ;;
    *) log "unknown set $1 (qt or libs)"; exit 2 ;;
  esac
}

action=build no_build=0 export_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --keys) action=keys; shift ;;
    --export) [ $# -ge 2 ] || { log "--export needs a folder"; exit 2; }
      action=export export_dir=$2; shift 2 ;;
    --no-build) no_build=1; shift ;;
    --sources) system_sources; exit 0 ;;
    -*) log "unknown option $1"; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || set -- qt libs

# Cross builds must not see the host's pkg-config files.
export PKG_CONFIG_LIBDIR="$root/no-pkgconfig" PKG_CONFIG_PATH=
for set_name in "$@"; do
  parts=$(parts_of "$set_name")
  # shellcheck disable=SC2086  # the parts are words
  case $action in
    keys) echo "$set_name-$(set_key $parts)" ;;
    export)
      key=$(set_key $parts)
      if [ ! -f "$root/$set_name-$key/.complete" ]; then
        log "$root/$set_name-$key is not complete; build it first"
        exit 1
      fi
      mkdir -p "$export_dir"
      tar -C "$root" -I 'zstd -19 -T0' -cf "$export_dir/.$set_name-$key.tar.zst.tmp" "$set_name-$key"
      mv "$export_dir/.$set_name-$key.tar.zst.tmp" "$export_dir/$set_name-$key.tar.zst"
      log "wrote $export_dir/$set_name-$key.tar.zst"
      ;;
    build)
      # shellcheck disable=SC2086
      build_set "$set_name" $parts
      echo "$set_name=$prefix"
      ;;
  esac
done
