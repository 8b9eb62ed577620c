#!/usr/bin/env bash
# Fetches the pinned libfyaml source (cmake/libfyaml.pin), checks the upstream tarball against
# the pinned checksum and unpacks it outside the tree, where CMake builds it:
#   scripts/fetch_libfyaml.sh        prints the unpacked directory on its last line
# OSMIRA_DEPS_DIR names the directory it unpacks under (/var/cache/osmira-tun-service by
# default); the source lands in $OSMIRA_DEPS_DIR/libfyaml-<version>. Safe to run again: an
# unpacked copy whose stamp holds the pinned checksum is kept and nothing is downloaded.
# With apt-get (Debian) the source package comes through a private apt directory that trusts
# only the Debian archive key and leaves the system's apt configuration alone; elsewhere
# (macOS) curl takes the same tarball from the Debian archive, falling back to its snapshot.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../cmake/libfyaml.pin
source "$here/cmake/libfyaml.pin"

deps=${OSMIRA_DEPS_DIR:-/var/cache/osmira-tun-service}
target="$deps/libfyaml-$LIBFYAML_VERSION"
stamp="$target/.osmira-sha256"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$LIBFYAML_ORIG_SHA256" ]]; then
  echo "fetch_libfyaml: $LIBFYAML_VERSION present"
  echo "$target"
  exit 0
fi

if ! mkdir -p "$deps" 2>/dev/null || [[ ! -w "$deps" ]]; then
  sudo mkdir -p "$deps"
  sudo chown "$(id -u):$(id -g)" "$deps"
fi

work=$(mktemp -d "$deps/.libfyaml-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as its own unprivileged user where it can; that user must reach the directory.
chmod 755 "$work"

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  else
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}

tarball="$work/$LIBFYAML_ORIG_TARBALL"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if command -v apt-get >/dev/null 2>&1 && [[ -r "$keyring" ]]; then
  apt_dir="$work/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/etc/sources.list.d" "$apt_dir/cache/archives/partial" \
    "$work/download"
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chown _apt "$work/download"
  fi
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $LIBFYAML_DEBIAN_SUITE main" \
    >"$apt_dir/etc/sources.list"
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
  )
  echo "fetch_libfyaml: apt-get source libfyaml=$LIBFYAML_DEBIAN_VERSION"
  apt-get "${apt_options[@]}" -qq update
  (cd "$work/download" && apt-get "${apt_options[@]}" -qq source --download-only \
    "libfyaml=$LIBFYAML_DEBIAN_VERSION")
  mv "$work/download/$LIBFYAML_ORIG_TARBALL" "$tarball"
else
  # The snapshot serves every file Debian ever shipped by its SHA-1; the SHA-256 check below
  # is what the tarball is trusted by.
  urls=(
    "https://deb.debian.org/debian/pool/main/libf/libfyaml/$LIBFYAML_ORIG_TARBALL"
    "https://snapshot.debian.org/file/$LIBFYAML_ORIG_SNAPSHOT_SHA1"
  )
  for url in "${urls[@]}"; do
    echo "fetch_libfyaml: curl $url"
    if curl -fsSL --retry 2 -o "$tarball" "$url"; then
      break
    fi
    rm -f "$tarball"
  done
fi

if [[ ! -f "$tarball" ]]; then
  echo "fetch_libfyaml: could not download $LIBFYAML_ORIG_TARBALL" >&2
  exit 1
fi
actual=$(sha256_of "$tarball")
if [[ "$actual" != "$LIBFYAML_ORIG_SHA256" ]]; then
  echo "fetch_libfyaml: $LIBFYAML_ORIG_TARBALL has sha256 $actual, expected $LIBFYAML_ORIG_SHA256" >&2
  exit 1
fi

# Unpacked beside the target and renamed into place, so a concurrent build never sees half a tree.
tar -xzf "$tarball" -C "$work"
unpacked="$work/$LIBFYAML_ORIG_TOP_DIR"
[[ -f "$unpacked/CMakeLists.txt" ]] || { echo "fetch_libfyaml: unexpected tarball layout" >&2; exit 1; }
echo "$LIBFYAML_ORIG_SHA256" >"$unpacked/.osmira-sha256"
rm -rf "$target.old"
[[ -e "$target" ]] && mv "$target" "$target.old"
mv "$unpacked" "$target"
rm -rf "$target.old"
echo "fetch_libfyaml: $LIBFYAML_VERSION unpacked"
echo "$target"
