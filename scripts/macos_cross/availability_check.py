#!/usr/bin/env python3
"""Compile-only pass of every source of a macOS cross build with clang-19 against Debian's
libc++ 19 headers, with Apple's availability annotations on, so that a library facility newer
than the deployment target fails here as it fails in Xcode.

Zig's libc++ (the cross build's) has those annotations off, and so accepts, say,
to_chars(double) at macOS 13.0, which Apple's libc++ only offers from 13.4. Debian's libc++
turns them off in its __config_site; a copy without that line, first on the include path,
turns them back on. The C library's own annotations (a libSystem call newer than the target)
are made errors as well.

    availability_check.py BUILD_DIR ZIG_LIB_DIR WORK_DIR [JOBS]

BUILD_DIR is an arm64 cross build (its compile_commands.json is read), ZIG_LIB_DIR Zig's lib/
(for Darwin's libc headers). First proves that the pass can fail: a to_chars(double, fixed,
3) at 13.0 must be refused as unavailable. Exits non-zero on any failure.
"""
import concurrent.futures
import json
import os
import pathlib
import shlex
import subprocess
import sys

CLANG = os.environ.get("CLANG_CXX", "clang++-19")
CLANG_C = os.environ.get("CLANG_C", "clang-19")
LIBCXX = pathlib.Path("/usr/lib/llvm-19/include/c++/v1")
TARGET = "arm64-apple-macos13.0"
OFF_SWITCH = "#define _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS"
# Flags of the cross build's compile lines that name outputs or Zig-only behaviour.
DROP_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROP = {"-c", "-MD", "-MMD", "-g"}


def system_includes(work: pathlib.Path, zig_lib: pathlib.Path, cxx: bool) -> list[str]:
    resource = subprocess.run([CLANG, "-print-resource-dir"], check=True,
                              capture_output=True, text=True).stdout.strip()
    libc = zig_lib / "libc" / "include"
    dirs = []
    if cxx:
        dirs += [work / "libcxx-site", LIBCXX]
    dirs += [pathlib.Path(resource) / "include", libc / "aarch64-macos.13-none",
             libc / "any-macos.13-any", libc / "any-macos-any"]
    flags = ["-nostdinc", "-nostdinc++"] if cxx else ["-nostdinc"]
    for d in dirs:
        flags += ["-isystem", str(d)]
    return flags


def write_config_site(work: pathlib.Path) -> None:
    text = (LIBCXX / "__config_site").read_text()
    if OFF_SWITCH not in text:
        sys.exit(f"availability_check: {LIBCXX}/__config_site no longer has '{OFF_SWITCH}'")
    site = work / "libcxx-site"
    site.mkdir(parents=True, exist_ok=True)
    lines = [line for line in text.splitlines() if line.strip() != OFF_SWITCH]
    (site / "__config_site").write_text("\n".join(lines) + "\n")


def check_line(entry: dict, work: pathlib.Path, zig_lib: pathlib.Path) -> list[str]:
    args = shlex.split(entry["command"])
    cxx = not entry["file"].endswith(".c")
    out = [CLANG if cxx else CLANG_C, "-target", TARGET, "-fsyntax-only",
           "-Werror=unguarded-availability", "-Werror=unguarded-availability-new"]
    out += system_includes(work, zig_lib, cxx)
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROP_WITH_VALUE:
            skip = True
        elif arg not in DROP:
            out.append(arg)
    return out


def run(entry: dict, work: pathlib.Path, zig_lib: pathlib.Path) -> tuple[str, int, str]:
    done = subprocess.run(check_line(entry, work, zig_lib), cwd=entry["directory"],
                          capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


def main() -> int:
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    build, zig_lib, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    jobs = int(sys.argv[4]) if len(sys.argv) == 5 else os.cpu_count() or 1
    entries = json.loads((build / "compile_commands.json").read_text())
    if not entries:
        print("availability_check: no compile commands", file=sys.stderr)
        return 1
    write_config_site(work)

    # The proof that the pass can fail, compiled as the first source is.
    probe = work / "to_chars_double.cpp"
    probe.write_text('#include <charconv>\n'
                     'char* f(char* b, char* e, double v) {\n'
                     '    return std::to_chars(b, e, v, std::chars_format::fixed, 3).ptr;\n'
                     '}\n')
    model = next(e for e in entries if not e["file"].endswith(".c"))
    _, status, errors = run(dict(model, file=str(probe),
                                 command=model["command"].replace(model["file"], str(probe))),
                            work, zig_lib)
    if status == 0 or "unavailable" not in errors:
        print("availability_check: to_chars(double, fixed, 3) at macOS 13.0 was not refused as "
              "unavailable\n" + errors, file=sys.stderr)
        return 1
    print("availability_check: to_chars(double) at macOS 13.0 was refused as it must be")

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, status, errors in pool.map(lambda e: run(e, work, zig_lib), entries):
            if status != 0:
                failed += 1
                print(f"availability_check: {file}\n{errors}", file=sys.stderr)
    if failed:
        print(f"availability_check: {failed} of {len(entries)} sources use what macOS 13.0 "
              "lacks", file=sys.stderr)
        return 1
    print(f"availability_check: {len(entries)} sources are available at macOS 13.0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
