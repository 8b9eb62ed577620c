#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite four times:
#   1. the plain build (unit and end-to-end tests),
#   2. every unit test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the suites that use threads under ThreadSanitizer,
#   4. every unit test with the portable POSIX fallbacks in place of the Linux calls.
# Exits non-zero when any run fails, and when a run finds no tests to run (a label that no
# longer matches must not pass as an empty success).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
jobs=$(nproc)

echo "== plain build =="
scripts/build.sh plain
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs" -L "^unit")

echo "== ThreadSanitizer =="
scripts/build.sh tsan
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --no-tests=error -j "$jobs" -L "^unit-threads$")

echo "== portable POSIX fallbacks =="
scripts/build.sh portable
(cd build-portable && ctest --output-on-failure --no-tests=error -j "$jobs" -L "^unit")
