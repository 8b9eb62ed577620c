# Checks of a linked macOS (Mach-O) binary, read with Debian's LLVM tools. Each prints what is
# wrong, one line per finding, and fails when it finds anything. Sourced, never run.
# shellcheck shell=bash

LLVM_NM=${LLVM_NM:-llvm-nm-19}
LLVM_OTOOL=${LLVM_OTOOL:-llvm-otool-19}
LLVM_LIPO=${LLVM_LIPO:-llvm-lipo-19}

# macho_arch FILE ARCH: FILE is a thin binary of ARCH (arm64, x86_64).
macho_arch() {
  local archs
  archs=$("$LLVM_LIPO" -archs "$1" 2>/dev/null) || { echo "$1: not a Mach-O binary"; return 1; }
  archs=$(echo $archs)  # one space between names, none around
  [[ $archs == "$2" ]] || { echo "$1: architectures '$archs', not '$2'"; return 1; }
}

# macho_symbols_resolved FILE: every undefined symbol is bound, two-level, to the dylib that
# exports it. A symbol left to be looked up at run time (-undefined dynamic_lookup, a flat
# namespace) is a call that no macOS library may have: it would fail only when first reached.
macho_symbols_resolved() {
  local file=$1 status=0
  if ! "$LLVM_OTOOL" -hv "$file" | grep -qw TWOLEVEL; then
    echo "$file: not linked with a two-level namespace"
    status=1
  fi
  local unbound
  unbound=$("$LLVM_NM" -m -u "$file" | grep -Ev '\(from [^)]+\)$' || true)
  if [[ -n $unbound ]]; then
    sed "s|^ *|$file: unresolved symbol: |" <<<"$unbound"
    status=1
  fi
  return $status
}

# macho_system_dylibs FILE: every dylib it loads is the system's (/usr/lib or /System). A root
# daemon that loads one from anywhere else (/opt/homebrew, @rpath) runs whatever code the
# owner of that place puts there.
macho_system_dylibs() {
  local file=$1 status=0 dylib
  while read -r dylib; do
    case $dylib in
      /usr/lib/* | /System/Library/*) ;;
      *) echo "$file: loads $dylib"; status=1 ;;
    esac
  done < <("$LLVM_OTOOL" -L "$file" | tail -n +2 | sed -E 's/^[[:space:]]+//; s/ \(compatibility version.*$//')
  if "$LLVM_OTOOL" -l "$file" | grep -q 'cmd LC_RPATH'; then
    echo "$file: carries a run-path search list (LC_RPATH)"
    status=1
  fi
  return $status
}

# macho_min_macos FILE VERSION: the minimum macOS recorded in the binary is exactly VERSION.
macho_min_macos() {
  local file=$1 want=$2 found
  # LC_BUILD_VERSION (platform 1 is macOS) or, in older binaries, LC_VERSION_MIN_MACOSX.
  found=$("$LLVM_OTOOL" -l "$file" | awk '
    /cmd LC_BUILD_VERSION/ { build = 1; version_min = 0; next }
    /cmd LC_VERSION_MIN_MACOSX/ { version_min = 1; build = 0; next }
    /cmd / { build = 0; version_min = 0 }
    build && $1 == "platform" { platform = $2 }
    build && $1 == "minos" && platform == 1 { print $2 }
    version_min && $1 == "version" { print $2 }')
  if [[ -z $found ]]; then
    echo "$file: records no minimum macOS version"
    return 1
  fi
  [[ $found == "$want" ]] || { echo "$file: minimum macOS $(echo $found), not $want"; return 1; }
}

# check_macho FILE ARCH VERSION: all of the above.
check_macho() {
  local status=0
  macho_arch "$1" "$2" || status=1
  macho_symbols_resolved "$1" || status=1
  macho_system_dylibs "$1" || status=1
  macho_min_macos "$1" "$3" || status=1
  return $status
}
