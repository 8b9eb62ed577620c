# The packages a macOS build finds, staged per architecture in a prefix of their own, so that
# nothing of the Linux host (/usr/include, /usr/lib) reaches the cross build: googletest built
# from Debian's source with the cross compiler, and the header-only nlohmann-json and
# fast_float as links to Debian's headers beside copies of their CMake package files.
# Sourced, never run.
# shellcheck shell=bash

readonly GOOGLETEST_SOURCE=/usr/src/googletest

# stage_packages PREFIX BUILD_DIR CMAKE_ARGS...: fills PREFIX; googletest is built in
# BUILD_DIR. Skips what an earlier run staged.
stage_packages() {
  local prefix=$1 build=$2
  shift 2
  mkdir -p "$prefix/include" "$prefix/lib/cmake"
  local header
  for header in nlohmann fast_float; do
    [[ -d /usr/include/$header ]] || { echo "stage_packages: /usr/include/$header is missing (scripts/bootstrap.sh)" >&2; return 1; }
    ln -sfn "/usr/include/$header" "$prefix/include/$header"
  done
  # The package files find their headers relative to where they lie.
  mkdir -p "$prefix/share/cmake/nlohmann_json" "$prefix/lib/cmake/FastFloat"
  cp /usr/share/cmake/nlohmann_json/*.cmake "$prefix/share/cmake/nlohmann_json/"
  cp /usr/lib/cmake/FastFloat/*.cmake "$prefix/lib/cmake/FastFloat/"

  if [[ ! -f $prefix/lib/cmake/GTest/GTestConfig.cmake ]]; then
    cmake -S "$GOOGLETEST_SOURCE" -B "$build" -G Ninja "$@" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
    cmake --build "$build" --target install >/dev/null
  fi
}
