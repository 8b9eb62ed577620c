#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in build-fuzz/ and runs each for a while:
#   scripts/fuzz.sh [SECONDS]     SECONDS per target, 25 by default (the whole under 6 minutes)
# Targets are built with -fsanitize=fuzzer,address,undefined, the libraries they link with
# -fsanitize=fuzzer-no-link,address,undefined (libfyaml's C sources among them, so faults inside
# the parser are seen too). Each run starts from fuzz/corpus/<target>/ and
# fuzz/regressions/<target>/ (read only: new inputs go to a scratch corpus in build-fuzz/) with
# the target's dictionary and input bound. A finding leaves its input in
# build-fuzz/findings/<target>/ and fails the script once every target has run.
# Without clang++-19 it says so and exits 0. FUZZ_BUILD_JOBS caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
if ! command -v clang++-19 >/dev/null 2>&1; then
  echo "fuzz: clang++-19 not found, skipping the fuzz targets"
  exit 0
fi

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DOSMIRA_SANITIZE=address,undefined \
  -DOSMIRA_FUZZ=ON -DBUILD_TESTING=OFF -DOSMIRA_BUILD_BENCH=OFF >/dev/null

# -max_len: inputs long enough for the target's own structure; the targets themselves bound
# inputs at our limits plus one byte, which only a replay of a large file reaches.
declare -A max_len=(
  [prepare_configs]=16384
  [yaml_loader]=8192
  [decode_request]=8192
  [legacy_dns_plan]=8192
  [plist_bytes]=4096
  [configd_frames]=8192
  [tool_output]=8192
  [core_output]=8192
  [strict_json_reader]=4096
)
targets=(prepare_configs yaml_loader decode_request legacy_dns_plan plist_bytes configd_frames tool_output core_output
  strict_json_reader)

cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzzer}"

failed=()
for target in "${targets[@]}"; do
  scratch="$dir/corpus/$target"
  findings="$dir/findings/$target"
  rm -rf "$scratch" "$findings"
  mkdir -p "$scratch" "$findings"
  seeds=(fuzz/corpus/"$target")
  [ -d fuzz/regressions/"$target" ] && seeds+=(fuzz/regressions/"$target")
  echo "== fuzz $target (${seconds}s) =="
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
      "$dir/fuzz/${target}_fuzzer" "$scratch" "${seeds[@]}" \
      -dict=fuzz/dict/"$target".dict -max_len="${max_len[$target]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 \
      >"$dir/$target.log" 2>&1; then
    tail -n 12 "$dir/$target.log" | grep -E '^stat::(number_of_executed_units|peak_rss_mb)' || true
  else
    echo "fuzz: $target found something; input in $findings/, log in $dir/$target.log"
    grep -E -m 3 'ERROR|fuzz property failed|runtime error|Assertion' "$dir/$target.log" || true
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
