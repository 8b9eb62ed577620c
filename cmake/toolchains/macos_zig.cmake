# Cross-compiles for macOS on Linux with Zig's clang (`zig cc`, `zig c++`), which brings
# Darwin's libc headers, libc++ and libSystem's link stubs, but no frameworks: those come
# from the declaration kit's .tbd stubs, so a call the kit does not declare fails the link.
#
# Settings (cache variables; scripts/macos_cross.sh passes them):
#   OSMIRA_ZIG                   the zig executable
#   OSMIRA_MACOS_ARCH            arm64 or x86_64
#   OSMIRA_MACOS_KIT             the kit: include/ (CoreFoundation, SystemConfiguration) and
#                                Frameworks/ (their .tbd stubs)
#   OSMIRA_MACOS_PREFIX          the staging prefix with the cross-built googletest and the
#                                header-only packages; the only place packages are found
#   CMAKE_OSX_DEPLOYMENT_TARGET  the minimum macOS (13.0 unless given)
#   OSMIRA_MACOS_WRAPPER_DIR     where the compiler wrappers go (default: the build directory)
#
# The compilers are two small wrapper scripts, because CMake takes a compiler as one program
# while Zig wants `zig cc -target ...`.

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)  # Darwin 22 is macOS 13

set(OSMIRA_ZIG "" CACHE FILEPATH "The zig executable")
set(OSMIRA_MACOS_ARCH "arm64" CACHE STRING "arm64 or x86_64")
set(OSMIRA_MACOS_KIT "" CACHE PATH "The macOS declaration kit (include/, Frameworks/)")
set(OSMIRA_MACOS_PREFIX "" CACHE PATH "Staging prefix of the cross-built packages")
set(CMAKE_OSX_DEPLOYMENT_TARGET "13.0" CACHE STRING "Minimum macOS version")
# try_compile projects read this file again and must see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  OSMIRA_ZIG OSMIRA_MACOS_ARCH OSMIRA_MACOS_KIT OSMIRA_MACOS_PREFIX OSMIRA_MACOS_WRAPPER_DIR)

foreach(setting OSMIRA_ZIG OSMIRA_MACOS_KIT OSMIRA_MACOS_PREFIX)
  if(NOT ${setting})
    message(FATAL_ERROR "macos_zig toolchain: ${setting} is not set")
  endif()
endforeach()
if(OSMIRA_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(OSMIRA_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "macos_zig toolchain: OSMIRA_MACOS_ARCH must be arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${OSMIRA_MACOS_ARCH})
# Zig wants the version with its minor part: aarch64-macos.13 is refused, .13.0 is not.
set(zig_target ${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})

set(OSMIRA_MACOS_WRAPPER_DIR "${CMAKE_BINARY_DIR}/macos-zig" CACHE PATH
  "Where the compiler wrappers are written")
foreach(language cc c++)
  set(wrapper ${OSMIRA_MACOS_WRAPPER_DIR}/${language})
  # Zig keeps its caches where it is told; never inside the source tree.
  string(CONCAT script "#!/bin/sh\n"
    "export ZIG_GLOBAL_CACHE_DIR=\"\${ZIG_GLOBAL_CACHE_DIR:-${OSMIRA_MACOS_WRAPPER_DIR}/cache}\"\n"
    "export ZIG_LOCAL_CACHE_DIR=\"\$ZIG_GLOBAL_CACHE_DIR\"\n"
    "exec \"${OSMIRA_ZIG}\" ${language} -target ${zig_target} \"\$@\"\n")
  set(written "")
  if(EXISTS ${wrapper})
    file(READ ${wrapper} written)
  endif()
  if(NOT written STREQUAL script)
    # Written aside and renamed, so a parallel configure never runs half a script.
    string(RANDOM LENGTH 8 suffix)
    file(WRITE ${wrapper}.${suffix} "${script}")
    file(CHMOD ${wrapper}.${suffix} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME ${wrapper}.${suffix} ${wrapper})
  endif()
endforeach()
set(CMAKE_C_COMPILER ${OSMIRA_MACOS_WRAPPER_DIR}/cc)
set(CMAKE_CXX_COMPILER ${OSMIRA_MACOS_WRAPPER_DIR}/c++)
# Zig's clang targets one architecture; CMake must not add -arch flags of its own.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

find_program(OSMIRA_LLVM_AR NAMES llvm-ar-19 llvm-ar REQUIRED)
find_program(OSMIRA_LLVM_RANLIB NAMES llvm-ranlib-19 llvm-ranlib REQUIRED)
set(CMAKE_AR ${OSMIRA_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${OSMIRA_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
# CMake wants one for every Darwin build, though nothing here is installed with it.
find_program(OSMIRA_LLVM_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-19
  llvm-install-name-tool REQUIRED)
set(CMAKE_INSTALL_NAME_TOOL ${OSMIRA_LLVM_INSTALL_NAME_TOOL} CACHE FILEPATH "" FORCE)

# Zig builds its libc++ for each target in two kinds, unoptimised (no -O, -O0) and optimised
# (-O1 and up), a few minutes each on a small machine. Every compile and link here is
# optimised, CMake's compiler identification and configure's probes included, so that one
# libc++ per target serves them all: -O2 unless the build type says more (a Debug build is
# -O2 -g; -DCMAKE_CXX_FLAGS=-O0 makes one unoptimised).
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
# The frameworks: declarations from the kit, link stubs from its Frameworks/ folder.
set(CMAKE_C_FLAGS_INIT "-O2 -isystem ${OSMIRA_MACOS_KIT}/include")
set(CMAKE_CXX_FLAGS_INIT "-O2 -isystem ${OSMIRA_MACOS_KIT}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${OSMIRA_MACOS_KIT}/Frameworks")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-F${OSMIRA_MACOS_KIT}/Frameworks")

# Packages, libraries and headers of the host are Linux's: find only the staging prefix's.
set(CMAKE_FIND_ROOT_PATH ${OSMIRA_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config too: a Linux .pc file must never hand its -I/usr/include to this build.
set(ENV{PKG_CONFIG_LIBDIR} ${OSMIRA_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The test binaries cannot run here: list their cases when ctest runs them on a Mac, not
# after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
