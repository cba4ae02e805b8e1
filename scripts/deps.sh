#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent, and quick when everything is already there.
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev
  libssl-dev openssl libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  xvfb xauth curl python3 zip libarchive-tools
  shellcheck
)
[ "${LUMVALE_WITH_FUZZ:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev)
# winbind: Samba's ntlm_auth, through which Wine's NTLM and Negotiate logins run.
# zstd unpacks the libraries' seeds (tar -I zstd); dpkg-dev, perl and the
# archive keyring fetch and build Debian's sources; procps: pgrep (benchmarks).
[ "${LUMVALE_WITH_WINDOWS:-0}" = 1 ] && packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest libz-mingw-w64-dev
  xdotool x11-apps winbind zstd dpkg-dev perl debian-archive-keyring procps)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "deps.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
