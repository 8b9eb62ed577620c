#!/usr/bin/env bash
# Configures and builds one variant: scripts/build.sh [plain|asan|tsan|portable]
#   plain     build/           the daemon, tools, sandbox, tests and benchmarks
#   asan      build-asan/      everything under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      build-tsan/      everything under ThreadSanitizer
#   portable  build-portable/  everything with the portable POSIX fallbacks in place of the
#                              Linux calls (the code paths other systems, macOS among them, take)
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-plain}
case "$variant" in
  plain) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DOSMIRA_SANITIZE=address,undefined -DOSMIRA_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DOSMIRA_SANITIZE=thread -DOSMIRA_BUILD_BENCH=OFF) ;;
  portable) dir=build-portable; flags=(-DCMAKE_BUILD_TYPE=Debug -DOSMIRA_PORTABLE_FALLBACKS=ON -DOSMIRA_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|asan|tsan|portable]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
