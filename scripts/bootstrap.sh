#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the sandbox need, then fetches the
# pinned libfyaml source the build compiles (scripts/fetch_libfyaml.sh, outside the tree).
# Safe to run again: packages and source already present are left alone and nothing is
# downloaded then.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libyaml-dev nlohmann-json3-dev libplist-dev libssl-dev
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  debian-archive-keyring curl openssl psmisc util-linux iproute2 procps
)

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
