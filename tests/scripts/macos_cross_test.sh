#!/usr/bin/env bash
# Proves that the macOS cross build's checks can fail; scripts/macos_cross.sh runs it for each
# architecture right after the build, and the cross build fails with it.
#
#   tests/scripts/macos_cross_test.sh BUILD_DIR ARCH
#
# BUILD_DIR is a configured and built cross build (its compiler wrappers and the daemon's
# link command are used); ARCH is its architecture (arm64 or x86_64).
#   1. The daemon's own link, with one object more that calls a glibc-only function
#      (malloc_trim) or a CoreFoundation function the kit does not declare, must fail and
#      name the symbol; the same link without it must succeed, so the failure is the plant's.
#   2. Each binary check must refuse a small binary made to break it: an unbound symbol, a
#      dylib from /opt/homebrew, a run-path search list, another minimum macOS, another
#      architecture; and pass the same binary made right.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/macos_cross/binary_checks.sh

(($# == 2)) || { echo "usage: $0 BUILD_DIR ARCH" >&2; exit 2; }
build=$(cd "$1" && pwd)
arch=$2
wrappers=$(sed -n 's/^OSMIRA_MACOS_WRAPPER_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
cxx=$wrappers/c++
cc=$wrappers/cc
[[ -x $cxx && -x $cc ]] || { echo "$0: $build has no compiler wrappers; build it first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "macos_cross_test ($arch): $*" >&2
  failures=$((failures + 1))
}

# --- 1. plants in the daemon's link -----------------------------------------------------
daemon=src/tun_service/osmira-tun-service
link=$(ninja -C "$build" -t commands "$daemon" | tail -n 1)
[[ $link == *" -o $daemon "* ]] || { echo "$0: no link command for $daemon in $build" >&2; exit 2; }
# link_daemon OUTPUT [OBJECT]: the daemon's link command with OUTPUT and one object more.
link_daemon() {
  (cd "$build" && eval "${link/ -o $daemon / ${2:-} -o $1 }") >"$work/link.log" 2>&1
}
if ! link_daemon "$work/daemon"; then
  cat "$work/link.log" >&2
  fail "the daemon's link command, rewritten for the test, does not link"
fi

cat >"$work/malloc_trim.cpp" <<'CPP'
#include <cstddef>
// glibc's; macOS has no such call.
extern "C" int malloc_trim(std::size_t pad);
int planted_trim() { return malloc_trim(0); }
CPP
cat >"$work/undeclared_cf.cpp" <<'CPP'
// A real CoreFoundation call that the kit, and so its link stub, does not declare.
extern "C" const void* CFBundleGetMainBundle(void);
const void* planted_bundle() { return CFBundleGetMainBundle(); }
CPP
for plant in malloc_trim:_malloc_trim undeclared_cf:_CFBundleGetMainBundle; do
  name=${plant%%:*}
  symbol=${plant#*:}
  "$cxx" -c "$work/$name.cpp" -o "$work/$name.o"
  if link_daemon "$work/daemon-$name" "$work/$name.o"; then
    fail "the daemon linked with a planted call of $symbol"
  elif ! grep -q "$symbol" "$work/link.log"; then
    cat "$work/link.log" >&2
    fail "the link with a planted $symbol failed without naming it"
  fi
done

# --- 2. the binary checks -----------------------------------------------------------------
zig_arch=$([[ $arch == arm64 ]] && echo aarch64 || echo x86_64)
other_arch=$([[ $arch == arm64 ]] && echo x86_64 || echo aarch64)
zig=$(sed -n 's/^exec "\([^"]*\)" cc .*/\1/p' "$cc")
printf 'int main(void) { return 0; }\n' >"$work/main.c"
printf 'const char* fy_library_version(void);\nint main(void) { return fy_library_version()[0]; }\n' \
  >"$work/brew.c"
mkdir "$work/brew"
cat >"$work/brew/libfyaml.tbd" <<'TBD'
--- !tapi-tbd
tbd-version:     4
targets:         [ arm64-macos, x86_64-macos ]
install-name:    '/opt/homebrew/opt/libfyaml/lib/libfyaml.0.dylib'
exports:
  - targets:         [ arm64-macos, x86_64-macos ]
    symbols:         [ _fy_library_version ]
...
TBD

"$cc" "$work/main.c" -o "$work/good"
"$cc" "$work/brew.c" -L"$work/brew" -lfyaml -o "$work/homebrew"
"$cc" "$work/main.c" -Wl,-rpath,/opt/homebrew/lib -o "$work/rpath"
"$zig" cc -target "$zig_arch-macos.14.0" "$work/main.c" -o "$work/macos14"
"$zig" cc -target "$zig_arch-macos.12.0" "$work/main.c" -o "$work/macos12"
"$zig" cc -target "$other_arch-macos.13.0" "$work/main.c" -o "$work/other_arch"
# Zig's linker refuses every unbound symbol, so no linked fixture can have one; an object
# file's undefined symbols are bound to nothing, as a lazily looked-up one would be.
"$cc" -c -x c - -o "$work/unbound.o" <<<'int malloc_trim(unsigned long); int f(void) { return malloc_trim(0); }'

if ! out=$(check_macho "$work/good" "$arch" 13.0); then
  fail "check_macho refused a good binary: $out"
fi
# Each flaw is refused with its own finding by the check the cross build runs.
while IFS='|' read -r fixture expected; do
  if out=$(check_macho "$work/$fixture" "$arch" 13.0); then
    fail "check_macho accepted $fixture"
  elif [[ $out != *"$expected"* ]]; then
    fail "check_macho refused $fixture without saying '$expected': $out"
  fi
done <<CASES
unbound.o|unresolved symbol: (undefined) external _malloc_trim
homebrew|loads /opt/homebrew/opt/libfyaml/lib/libfyaml.0.dylib
rpath|carries a run-path search list
macos14|minimum macOS 14.0, not 13.0
macos12|minimum macOS 12.0, not 13.0
other_arch|not '$arch'
CASES

if ((failures > 0)); then
  echo "macos_cross_test ($arch): $failures failure(s)" >&2
  exit 1
fi
echo "macos_cross_test ($arch): planted calls and broken binaries were refused as they must be"
