#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the sandbox need, then fetches the
# pinned libfyaml source the build compiles (scripts/fetch_libfyaml.sh, outside the tree).
# Safe to run again: packages and source already present are left alone and nothing is
# downloaded then.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libyaml-dev nlohmann-json3-dev libfast-float-dev libplist-dev libssl-dev
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  debian-archive-keyring curl openssl psmisc util-linux iproute2 procps
  # the macOS cross build: llvm-lipo, -nm, -otool and -ar; libc++ headers for the
  # availability pass; python3 for the property-list lint
  llvm-19 libc++-19-dev python3
)
# npm fetches Zig for the macOS cross build; a Node.js that brings its own npm is kept.
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "bootstrap: all packages present"
else
  if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fetch_libfyaml.sh" >/dev/null
