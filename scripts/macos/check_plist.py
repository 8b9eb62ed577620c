#!/usr/bin/env python3
"""Lints the LaunchDaemon property list template: it must parse as a property list once
@OWNER_UID@ is filled in, and carry exactly the launchd keys the service relies on, each with
its type and value. plutil -lint on a Mac checks only the syntax; a misspelt key or a string
where launchd wants a boolean would be ignored there, silently.

    scripts/macos/check_plist.py [TEMPLATE]   (default: macos/com.osmira.tun-service.plist.in)
"""
import pathlib
import plistlib
import sys

LABEL = "com.osmira.tun-service"
INSTALL_DIR = "/Library/PrivilegedHelperTools/com.osmira.tun-service"
SAMPLE_UID = "501"


def problems(plist: object) -> list[str]:
    if not isinstance(plist, dict):
        return ["the top level is not a dictionary"]
    expected = {
        "Label": LABEL,
        "ProgramArguments": [f"{INSTALL_DIR}/osmira-tun-service", "--owner-uid", SAMPLE_UID],
        "RunAtLoad": True,
        "KeepAlive": True,
        # The proxy core in the daemon's group must go when the daemon goes.
        "AbandonProcessGroup": False,
        "ProcessType": "Interactive",
    }
    found = []
    for key, value in expected.items():
        if key not in plist:
            found.append(f"{key} is missing")
        elif type(plist[key]) is not type(value) or plist[key] != value:
            found.append(f"{key} is {plist[key]!r} ({type(plist[key]).__name__}), "
                         f"not {value!r} ({type(value).__name__})")
    log = plist.get("StandardErrorPath")
    if not isinstance(log, str):
        found.append("StandardErrorPath is missing or not a string")
    elif not log.startswith("/Library/Logs/") or "/../" in log or not log.endswith(".log"):
        found.append(f"StandardErrorPath {log!r} is not a .log file under /Library/Logs/")
    for key in sorted(set(plist) - set(expected) - {"StandardErrorPath"}):
        found.append(f"unexpected key {key!r}")
    return found


def main() -> int:
    template = pathlib.Path(sys.argv[1] if len(sys.argv) > 1
                            else f"macos/{LABEL}.plist.in")
    text = template.read_text()
    if "@OWNER_UID@" not in text:
        print(f"{template}: no @OWNER_UID@ for the installer to fill in", file=sys.stderr)
        return 1
    try:
        plist = plistlib.loads(text.replace("@OWNER_UID@", SAMPLE_UID).encode())
    except Exception as error:  # plistlib raises several kinds for bad XML
        print(f"{template}: not a property list: {error}", file=sys.stderr)
        return 1
    found = problems(plist)
    for problem in found:
        print(f"{template}: {problem}", file=sys.stderr)
    if not found:
        print(f"{template}: the LaunchDaemon keys and types are as launchd needs them")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
