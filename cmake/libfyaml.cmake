# libfyaml, the YAML loader's parser, built from the pinned source (cmake/libfyaml.pin) as a
# static library with the project's own compiler and flags: so the sanitizer and fuzz builds
# instrument it, the portable and macOS builds compile it for their target, and the daemon
# needs no libfyaml installed beside it. The source is fetched outside the tree by
# scripts/fetch_libfyaml.sh; OSMIRA_LIBFYAML_SOURCE_DIR points at it. Defines `osmira_fyaml`:
# link it to use <libfyaml.h> (a system include, so our warnings never judge its headers).

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/libfyaml.pin" osmira_libfyaml_pin REGEX "^LIBFYAML_[A-Z0-9_]+=")
foreach(line IN LISTS osmira_libfyaml_pin)
  string(REGEX MATCH "^([A-Z0-9_]+)=(.*)$" _ "${line}")
  set(OSMIRA_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

if(DEFINED ENV{OSMIRA_DEPS_DIR})
  set(osmira_deps_default "$ENV{OSMIRA_DEPS_DIR}")
else()
  set(osmira_deps_default "/var/cache/osmira-tun-service")
endif()
set(OSMIRA_LIBFYAML_SOURCE_DIR "${osmira_deps_default}/libfyaml-${OSMIRA_LIBFYAML_VERSION}"
  CACHE PATH "The unpacked libfyaml ${OSMIRA_LIBFYAML_VERSION} source (scripts/fetch_libfyaml.sh)")

set(fy "${OSMIRA_LIBFYAML_SOURCE_DIR}")
if(NOT EXISTS "${fy}/include/libfyaml.h" OR NOT EXISTS "${fy}/src/lib/fy-parse.c")
  message(FATAL_ERROR "libfyaml ${OSMIRA_LIBFYAML_VERSION} source not found in "
    "OSMIRA_LIBFYAML_SOURCE_DIR=${fy}. Run scripts/fetch_libfyaml.sh (scripts/bootstrap.sh runs "
    "it; OSMIRA_DEPS_DIR moves it) or point OSMIRA_LIBFYAML_SOURCE_DIR at an unpacked copy.")
endif()
file(STRINGS "${fy}/.tarball-version" fy_tarball_version LIMIT_COUNT 1)
if(NOT fy_tarball_version STREQUAL OSMIRA_LIBFYAML_VERSION)
  message(FATAL_ERROR "${fy} holds libfyaml ${fy_tarball_version}, not the pinned "
    "${OSMIRA_LIBFYAML_VERSION}: run scripts/fetch_libfyaml.sh")
endif()

# The library's own configuration for the target being built: only the few facts its sources
# test; its SIMD hash back ends stay off (the parser never hashes), so every target builds the
# same portable code.
include(CheckCSourceCompiles)
include(CheckIncludeFile)
include(CheckSymbolExists)
check_include_file(alloca.h HAVE_ALLOCA_H)
check_include_file(byteswap.h HAVE_BYTESWAP_H)
check_c_source_compiles("int main(void) { return (int)__builtin_bswap16(1) + (int)__builtin_bswap32(1) + (int)__builtin_bswap64(1); }"
  OSMIRA_FY_HAVE_BSWAP)
set(HAVE___BUILTIN_BSWAP16 ${OSMIRA_FY_HAVE_BSWAP})
set(HAVE___BUILTIN_BSWAP32 ${OSMIRA_FY_HAVE_BSWAP})
set(HAVE___BUILTIN_BSWAP64 ${OSMIRA_FY_HAVE_BSWAP})
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(qsort_r stdlib.h HAVE_QSORT_R)
check_symbol_exists(mremap sys/mman.h HAVE_MREMAP)
unset(CMAKE_REQUIRED_DEFINITIONS)
set(HAVE_DECL_ENVIRON 1)
set(HAVE_STATIC 1)
foreach(off TARGET_HAS_SSE2 TARGET_HAS_SSE41 TARGET_HAS_AVX2 TARGET_HAS_AVX512 TARGET_HAS_NEON
    HAVE_LIBCLANG HAVE_HEAP_TRAMPOLINES)
  set(${off} 0)
endforeach()
set(PROJECT_VERSION_SAVED "${PROJECT_VERSION}")
set(PROJECT_VERSION "${OSMIRA_LIBFYAML_VERSION}")
configure_file("${fy}/cmake/config.h.in" "${CMAKE_BINARY_DIR}/libfyaml/config.h")
set(PROJECT_VERSION "${PROJECT_VERSION_SAVED}")

set(fy_sources
  lib/fy-accel.c lib/fy-atom.c lib/fy-composer.c lib/fy-diag.c lib/fy-doc.c lib/fy-docbuilder.c
  lib/fy-docstate.c lib/fy-dump.c lib/fy-emit.c lib/fy-event.c lib/fy-input.c lib/fy-parse.c
  lib/fy-path.c lib/fy-token.c lib/fy-types.c lib/fy-walk.c
  lib/fy-composer-diag.c lib/fy-doc-diag.c lib/fy-docbuilder-diag.c lib/fy-input-diag.c
  lib/fy-parse-diag.c
  util/fy-blob.c util/fy-ctype.c util/fy-utf8.c util/fy-utils.c
  xxhash/xxhash.c thread/fy-thread.c
  allocator/fy-allocator.c allocator/fy-allocator-linear.c allocator/fy-allocator-malloc.c
  allocator/fy-allocator-mremap.c allocator/fy-allocator-dedup.c allocator/fy-allocator-auto.c
  blake3/blake3_host_state.c blake3/blake3_backend.c blake3/blake3_be_cpusimd.c
  blake3/fy-blake3.c blake3/blake3_portable.c blake3/blake3.c)
list(TRANSFORM fy_sources PREPEND "${fy}/src/")

add_library(osmira_fyaml STATIC ${fy_sources})
set_source_files_properties("${fy}/src/blake3/blake3_portable.c" "${fy}/src/blake3/blake3.c"
  PROPERTIES COMPILE_DEFINITIONS "HASHER_SUFFIX=portable;SIMD_DEGREE=1")
set_target_properties(osmira_fyaml PROPERTIES
  C_STANDARD 23 C_STANDARD_REQUIRED ON C_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(osmira_fyaml PRIVATE _GNU_SOURCE HAVE_CONFIG_H
  VERSION="${OSMIRA_LIBFYAML_VERSION}")
# Third-party code: its warnings are its authors' business, not this build's.
target_compile_options(osmira_fyaml PRIVATE -w)
target_include_directories(osmira_fyaml PRIVATE
  "${CMAKE_BINARY_DIR}/libfyaml" "${fy}/src/lib" "${fy}/src/util" "${fy}/src/xxhash"
  "${fy}/src/thread" "${fy}/src/allocator" "${fy}/src/blake3")
target_include_directories(osmira_fyaml SYSTEM PUBLIC "${fy}/include")
target_link_libraries(osmira_fyaml PUBLIC Threads::Threads)
message(STATUS "libfyaml ${OSMIRA_LIBFYAML_VERSION} from ${fy}")
