#!/usr/bin/env python3
"""The probe zone's BIND 9 configuration, deploy/bind9/, as shipped: BIND's
own checks pass on it, and cidr_to_acl.py turns lists into ACLs.

    bind9_config_test.py [unittest options]

named-checkconf loads the configuration with every zone, installed in a
scratch root as /etc/bind/netcheck/ (it follows the absolute paths there
through -t, a chroot, so that part needs root); named-checkzone checks each
zone file under the shipped zone name and another. Whether the zone answers
each line as netcheck expects is tests/e2e/probe_zone_test.py's.

Exits 77 (skipped) when BIND's tools or root are missing, unless CI=true,
where that is a failure.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIND_DIR = os.path.join(ROOT, "deploy", "bind9")
sys.path.insert(0, BIND_DIR)
import cidr_to_acl  # noqa: E402

SKIPPED = 77
TOOLS = ("named-checkconf", "named-checkzone")
SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def tool(name: str) -> str:
    return shutil.which(name, path=SEARCH_PATH) or name


def check(argv: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


class ShippedConfigTest(unittest.TestCase):
    def test_named_checkconf_loads_every_zone(self):
        if os.geteuid() != 0:
            self.skipTest("named-checkconf -t needs root")
        with tempfile.TemporaryDirectory(prefix="netcheck-bind9-") as root:
            target = os.path.join(root, "etc", "bind", "netcheck")
            shutil.copytree(BIND_DIR, target)
            for acl in ("as shipped", "filled"):
                with self.subTest(acl):
                    if acl == "filled":
                        # Ranges of both families, as the script writes them.
                        with open(os.path.join(target, "acl", "mobile.conf"), "w") as f:
                            f.write(cidr_to_acl.render("mobile", ["10.0.0.0/8",
                                                                  "2001:db8::/32"]))
                    done = check([tool("named-checkconf"), "-z", "-t", root,
                                  "/etc/bind/netcheck/named.conf.netcheck"])
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    # Every view's zone was loaded.
                    self.assertEqual(done.stdout.count("loaded serial"), 5, done.stdout)

    def test_named_checkzone_passes_every_zone_file(self):
        files = sorted(glob.glob(os.path.join(BIND_DIR, "zones", "*.db")))
        self.assertEqual(len(files), 5)
        for path in files:
            for zone in ("probe.example.org", "probe.school.example"):
                with self.subTest(file=os.path.basename(path), zone=zone):
                    done = check([tool("named-checkzone"), "-k", "fail", "-n", "fail",
                                  "-i", "full", zone, path])
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class CidrToAclTest(unittest.TestCase):
    def test_lists(self):
        for name, text, want in [
            ("comments and blank lines", "# mobile\n\n10.0.0.0/8  # core\n  \n", ["10.0.0.0/8"]),
            ("both families, listed once", "2001:DB8::/32\n10.1.0.0/16\n2001:db8::/32\n",
             ["2001:db8::/32", "10.1.0.0/16"]),
            ("a bare address is one host", "192.0.2.7\n2001:db8::1\n",
             ["192.0.2.7/32", "2001:db8::1/128"]),
            ("empty", "", []),
        ]:
            with self.subTest(name):
                self.assertEqual(cidr_to_acl.parse(text), want)

    def test_refuses_what_is_not_a_range(self):
        for name, text, line in [
            ("host bits below the prefix", "10.0.0.0/8\n10.0.0.1/8\n", 2),
            ("prefix too long", "10.0.0.0/33\n", 1),
            ("a name", "\n\nresolver.example\n", 3),
            ("two ranges on a line", "10.0.0.0/8 11.0.0.0/8\n", 1),
        ]:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, rf"^line {line}: "):
                    cidr_to_acl.parse(text)

    def test_script_writes_nothing_on_a_bad_list(self):
        script = os.path.join(BIND_DIR, "cidr_to_acl.py")
        for argv, text, code in [([script, "unicom"], "10.0.0.1/8\n", 1),
                                 ([script, "carrier"], "10.0.0.0/8\n", 2),
                                 ([script], "", 2)]:
            with self.subTest(argv=argv[1:]):
                done = subprocess.run([sys.executable, *argv], input=text, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (code, ""))
                self.assertNotEqual(done.stderr, "")

    def test_output_file_is_replaced_only_by_a_whole_acl(self):
        # The live ACL keeps its ranges when a new list is refused.
        script = os.path.join(BIND_DIR, "cidr_to_acl.py")
        with tempfile.TemporaryDirectory(prefix="netcheck-acl-") as scratch:
            path = os.path.join(scratch, "unicom.conf")
            live = cidr_to_acl.render("unicom", ["10.0.0.0/8"])
            for name, text, code, want in [
                ("refused", "10.0.0.0/8\n10.0.0.1/8\n", 1, live),
                ("accepted", "192.0.2.0/24\n", 0, cidr_to_acl.render("unicom", ["192.0.2.0/24"])),
            ]:
                with self.subTest(name):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(live)
                    done = subprocess.run([sys.executable, script, "unicom", "-o", path],
                                          input=text, capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, code, done.stderr)
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), want)
                    # No temporary file is left beside it.
                    self.assertEqual(os.listdir(scratch), ["unicom.conf"])


def main() -> int:
    missing = [name for name in TOOLS if shutil.which(name, path=SEARCH_PATH) is None]
    if os.geteuid() != 0:
        missing.append("root (for named-checkconf -t)")
    if missing:
        print("cannot check the BIND 9 configuration: missing " + ", ".join(missing)
              + " (Debian: bind9-utils)", file=sys.stderr)
        if os.environ.get("CI") == "true":
            return 1
        if any(name in missing for name in TOOLS):
            return SKIPPED
    program = unittest.main(exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
