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
import re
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
# What install.py is run on: the bind9 package's configuration.
DEBIAN_DEFAULT_ZONES = "/etc/bind/named.conf.default-zones"
ROOT_HINTS = "/usr/share/dns/root.hints"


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


def snapshot(root: str) -> dict[str, tuple[int, bytes]]:
    """Every file under ROOT: its mode and bytes."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = (os.stat(path).st_mode, f.read())
    return files


class InstallTest(unittest.TestCase):
    """install.py on a scratch copy of Debian's stock /etc/bind (the bind9
    package's), checked by named-checkconf as named would load it."""

    DOMAIN = "probe.school.example"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("named-checkconf -t needs root")
        if not os.path.isfile(DEBIAN_DEFAULT_ZONES):
            self.skipTest(f"no {DEBIAN_DEFAULT_ZONES}: not Debian's bind9 package")
        scratch = tempfile.TemporaryDirectory(prefix="netcheck-bind9-install-")
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        shutil.copytree("/etc/bind", os.path.join(self.root, "etc", "bind"), symlinks=True)
        os.makedirs(os.path.join(self.root, "var", "cache", "bind"))
        os.makedirs(os.path.join(self.root, "usr", "share", "dns"))
        shutil.copy(ROOT_HINTS, os.path.join(self.root, "usr", "share", "dns"))
        self.ranges = os.path.join(self.root, "ranges")
        os.makedirs(self.ranges)
        for line, text in (("mobile", "10.0.0.0/8\n2001:db8::/32\n"), ("unicom", "192.0.2.0/24\n")):
            with open(os.path.join(self.ranges, f"{line}.txt"), "w", encoding="utf-8") as f:
                f.write(text)

    def install(self, *extra: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, os.path.join(BIND_DIR, "install.py"),
                               "--domain", self.DOMAIN, "--ns-address", "198.51.100.53",
                               "--ranges", self.ranges, "--root", self.root, *extra],
                              capture_output=True, text=True, timeout=60)

    def loaded_zones(self) -> list[str]:
        done = check([tool("named-checkconf"), "-z", "-t", self.root, "/etc/bind/named.conf"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return sorted(re.findall(r"^zone (\S+)/IN: loaded serial", done.stdout, re.MULTILINE))

    def etc(self) -> dict[str, tuple[int, bytes]]:
        return snapshot(os.path.join(self.root, "etc"))

    def test_installs_on_stock_debian_and_again_changes_nothing(self):
        # The stock configuration, with no views, loads as it is.
        self.assertEqual(len(self.loaded_zones()), 4)
        done = self.install()
        self.assertEqual(done.returncode, 0, done.stderr)
        # Debian's default zones in the loopback view, the probe zone in each
        # of the five.
        default_zones = ["0.in-addr.arpa", "127.in-addr.arpa", "255.in-addr.arpa", "localhost"]
        self.assertEqual(self.loaded_zones(), sorted(default_zones + [self.DOMAIN] * 5))
        once = self.etc()
        acl = once[os.path.join("bind", "netcheck", "acl", "mobile.conf")][1].decode()
        self.assertIn("2001:db8::/32;", acl)
        for run in ("second", "third"):
            with self.subTest(run):
                done = self.install()
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                self.assertEqual(self.etc(), once)
                self.assertEqual(len(self.loaded_zones()), 9)

    def test_shared_zones_are_in_every_view_and_kept(self):
        self.assertEqual(self.install().returncode, 0)
        netcheck = os.path.join(self.root, "etc", "bind", "netcheck")
        with open(os.path.join(netcheck, "zones", "school.db"), "w", encoding="utf-8") as f:
            f.write("$TTL 60\n@ IN SOA ns1 hostmaster 1 3600 600 86400 60\n@ IN NS ns1\n"
                    "ns1 IN A 198.51.100.53\n")
        shared = ('zone "school.example" { type primary; '
                  'file "/etc/bind/netcheck/zones/school.db"; };\n')
        with open(os.path.join(netcheck, "shared-zones.conf"), "w", encoding="utf-8") as f:
            f.write(shared)
        done = self.install()
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        with open(os.path.join(netcheck, "shared-zones.conf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), shared)
        self.assertEqual(self.loaded_zones().count("school.example"), 5)

    def test_refusals_change_nothing(self):
        self.assertEqual(self.install().returncode, 0)
        before = self.etc()
        for name, extra, list_text in [
            ("a list with a bad range", [], "10.0.0.0/8\n10.0.0.1/8\n"),
            ("no domain name", ["--domain", "probe school"], None),
            ("no IPv4 address", ["--ns-address", "2001:db8::53"], None),
        ]:
            with self.subTest(name):
                listed = os.path.join(self.ranges, "telecom.txt")
                if list_text is not None:
                    with open(listed, "w", encoding="utf-8") as f:
                        f.write(list_text)
                done = self.install(*extra)
                if list_text is not None:
                    os.unlink(listed)
                self.assertEqual(done.returncode, 1)
                self.assertIn("nothing was changed", done.stderr)
                self.assertEqual(self.etc(), before)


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
