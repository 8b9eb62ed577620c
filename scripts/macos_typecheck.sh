#!/usr/bin/env bash
# Type-checks the macOS-only sources (every file under src/ and tools/ that includes
# CoreFoundation or SystemConfiguration) against the header kit in ../shared/macos-sdk: once
# with g++ and once with clang++-19, which also checks nullability (a null passed where the
# headers say non-null is an error here). Nothing is compiled to code or linked.
#
# Before the sources, it proves the check can fail at all: a call with an argument of the
# wrong type must be refused by both compilers, and a null passed to a non-null parameter by
# clang. If either gets through, the run fails.
#
# Exits 0 with a message when the kit is absent; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

kit=../shared/macos-sdk
if [[ ! -x $kit/typecheck ]]; then
  echo "macos_typecheck: $kit/typecheck not found; skipped"
  exit 0
fi
clang=${CLANG_CXX:-clang++-19}
if ! command -v "$clang" >/dev/null; then
  echo "macos_typecheck: $clang is not installed" >&2
  exit 1
fi

mapfile -t files < <(grep -rlE '^#include <(CoreFoundation|SystemConfiguration)/' src tools --include='*.cpp' | sort)
if ((${#files[@]} == 0)); then
  echo "macos_typecheck: no macOS-only sources found" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# typecheck gives clang its nullability options when the compiler's name says clang; this
# wrapper turns those findings into errors.
strict_clang=$work/clang++-strict
printf '#!/bin/sh\nexec %q -Werror=nonnull -Werror=nullability -Werror=nullability-completeness "$@"\n' "$clang" >"$strict_clang"
chmod +x "$strict_clang"

cat >"$work/wrong_type.cpp" <<'CPP'
#include <SystemConfiguration/SystemConfiguration.h>
// A C string where the call takes a CFStringRef.
CFPropertyListRef wrong(SCDynamicStoreRef store) { return SCDynamicStoreCopyValue(store, "State:/Network/Global/DNS"); }
CPP
cat >"$work/null_argument.cpp" <<'CPP'
#include <SystemConfiguration/SystemConfiguration.h>
// A null where the headers say the session must not be null.
Boolean wrong() { return SCPreferencesLock(nullptr, false); }
CPP

# Succeeds when typecheck refuses the file.
refused() { ! CXX=$1 "$kit/typecheck" "$2" >/dev/null 2>&1; }

status=0
for cxx in g++ "$strict_clang"; do
  if ! refused "$cxx" "$work/wrong_type.cpp"; then
    echo "macos_typecheck: $cxx accepted a call with a wrong argument type" >&2
    status=1
  fi
done
if ! refused "$strict_clang" "$work/null_argument.cpp"; then
  echo "macos_typecheck: $clang accepted a null for a non-null parameter" >&2
  status=1
fi
((status == 0)) || exit $status
echo "macos_typecheck: the negative checks were refused as they must be"

for cxx in g++ "$strict_clang"; do
  echo "macos_typecheck: ${cxx##*/}"
  CXX=$cxx "$kit/typecheck" -I src "${files[@]}" || status=1
done
exit $status
