#!/usr/bin/env python3
"""The property-list lint refuses what launchd would silently ignore or misread, and passes
the template as it is. Run: python3 tests/scripts/check_plist_test.py"""
import pathlib
import plistlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEMPLATE = ROOT / "macos" / "com.osmira.tun-service.plist.in"
LINT = ROOT / "scripts" / "macos" / "check_plist.py"


def lint(text: str) -> subprocess.CompletedProcess:
    with tempfile.NamedTemporaryFile("w", suffix=".plist.in") as file:
        file.write(text)
        file.flush()
        return subprocess.run([sys.executable, str(LINT), file.name],
                              capture_output=True, text=True)


class CheckPlist(unittest.TestCase):
    def test_the_template_passes(self):
        done = lint(TEMPLATE.read_text())
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_flaw_is_refused_and_named(self):
        template = plistlib.loads(TEMPLATE.read_text().replace("@OWNER_UID@", "501").encode())
        cases = {
            "KeepAlive is 'true' (str)": {"KeepAlive": "true"},
            "ProcessType is missing": {"ProcessType": None},
            "ProcessType is 'Background'": {"ProcessType": "Background"},
            "AbandonProcessGroup is True": {"AbandonProcessGroup": True},
            "StandardErrorPath is missing": {"StandardErrorPath": None},
            "is not a .log file under /Library/Logs/": {"StandardErrorPath": "/tmp/tun.log"},
            "unexpected key 'KeepAlve'": {"KeepAlve": True},
        }
        for expected, change in cases.items():
            with self.subTest(expected):
                plist = dict(template)
                for key, value in change.items():
                    if value is None:
                        del plist[key]
                    else:
                        plist[key] = value
                text = plistlib.dumps(plist).decode().replace(
                    "<string>501</string>", "<string>@OWNER_UID@</string>")
                done = lint(text)
                self.assertEqual(done.returncode, 1)
                self.assertIn(expected, done.stderr)

    def test_text_that_is_no_property_list_is_refused(self):
        done = lint("<plist><dict><key>Label</key>@OWNER_UID@</dict>")
        self.assertEqual(done.returncode, 1)
        self.assertIn("not a property list", done.stderr)


if __name__ == "__main__":
    unittest.main()
