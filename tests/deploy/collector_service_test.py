#!/usr/bin/env python3
"""The collection server's systemd unit and shipped settings, as shipped:
deploy/systemd/netcheck-collector.service passes systemd-analyze verify and
gives up nothing beyond what a network server needs; deploy/collector.conf
is TOML whose places agree with the unit's directories and nginx's site.

    collector_service_test.py [unittest options]

systemd-analyze needs no running systemd, only the machine's unit files; it
checks that the program it starts exists, so the unit is verified with
that path pointed at a stand-in script. Where systemd-analyze is missing, or
cannot verify even a trivial unit (a container without systemd's units),
those checks skip themselves; under CI=true a missing systemd-analyze is a
failure.
"""

from __future__ import annotations

import configparser
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "deploy", "systemd", "netcheck-collector.service")
CONF = os.path.join(ROOT, "deploy", "collector.conf")
SITE = os.path.join(ROOT, "deploy", "nginx", "netcheck-collector.conf")
PROGRAM = "/usr/bin/netcheck-collector"
SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# What systemd-analyze security may find exposed, each for its reason; any
# other exposure means a hardening setting was lost.
ACCEPTED_EXPOSURES = {
    # A network server, which may talk to PostgreSQL on another machine.
    "RestrictAddressFamilies=~AF_UNIX", "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=", "IPAddressDeny=",
    # Peer login to a local PostgreSQL goes by the service's real user.
    "PrivateUsers=",
    # The files of /usr and /etc, read-only (ProtectSystem=strict).
    "RootDirectory=/RootImage=",
    # The clock device, read-only; time stamps need no more.
    "DeviceAllow=",
    # setrlimit and the like, for the descriptors max_connections needs.
    "SystemCallFilter=~@resources",
}


def systemd_analyze() -> str | None:
    return shutil.which("systemd-analyze", path=SEARCH_PATH)


def unit_settings() -> configparser.ConfigParser:
    # Keys repeat in units (SystemCallFilter=): the last one is enough here.
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(UNIT, encoding="utf-8")
    return parser


class UnitTest(unittest.TestCase):
    def setUp(self):
        tool = systemd_analyze()
        if tool is None:
            self.skipTest("no systemd-analyze")
        scratch = tempfile.TemporaryDirectory(prefix="netcheck-unit-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.tool = tool
        trivial = self.write("trivial.service", "[Service]\nExecStart=/bin/true\n")
        done = self.analyze("verify", "--man=no", trivial)
        if done.returncode != 0:
            self.skipTest("systemd-analyze cannot verify units here: " + done.stderr.strip())
        stand_in = os.path.join(self.dir, "netcheck-collector")
        with open(stand_in, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
        os.chmod(stand_in, 0o755)
        with open(UNIT, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count(f"={PROGRAM} "), 2)  # ExecStartPre= and ExecStart=
        self.unit = self.write("netcheck-collector.service",
                               text.replace(f"={PROGRAM} ", f"={stand_in} "))

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def analyze(self, *args: str) -> subprocess.CompletedProcess:
        # From the scratch directory: verify also loads units from the
        # working directory.
        return subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=60,
                              cwd=self.dir)

    def test_verify(self):
        done = self.analyze("verify", "--man=no", self.unit)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")

    def test_exposes_only_what_a_network_server_needs(self):
        done = self.analyze("security", "--offline=yes", "--no-pager", self.unit)
        self.assertEqual(done.returncode, 0, done.stderr)
        exposed = set(re.findall(r"^✗ (\S+)", done.stdout, re.MULTILINE))
        self.assertLessEqual(exposed, ACCEPTED_EXPOSURES, done.stdout)


class SettingsTest(unittest.TestCase):
    """The shipped settings name the places the unit and the site provide."""

    def setUp(self):
        with open(CONF, "rb") as f:
            self.conf = tomllib.load(f)
        self.service = unit_settings()["Service"]

    def test_the_shipped_settings(self):
        self.assertEqual(set(self.conf),
                         {"listen", "database", "trusted_proxies", "max_connections"})
        self.assertIsInstance(self.conf["max_connections"], int)
        # The SQLite database lies where the service may write.
        state = "/var/lib/" + self.service["StateDirectory"]
        self.assertEqual(os.path.dirname(self.conf["database"]), state)
        # The descriptors cover every connection, with room for the rest.
        self.assertGreater(int(self.service["LimitNOFILE"]), self.conf["max_connections"] + 64)

    def test_the_socket_alternative_lies_in_the_runtime_directory(self):
        with open(CONF, encoding="utf-8") as f:
            sockets = re.findall(r'listen = "unix:([^"]+)"', f.read())
        self.assertEqual(len(sockets), 1)
        self.assertEqual(os.path.dirname(sockets[0]),
                         "/run/" + self.service["RuntimeDirectory"])

    def test_nginx_reaches_the_collector_and_is_trusted(self):
        with open(SITE, encoding="utf-8") as f:
            site = f.read()
        upstream = re.search(r"upstream netcheck_collector \{(.*?)\}", site, re.DOTALL).group(1)
        servers = re.findall(r"^\s*server (\S+);", upstream, re.MULTILINE)
        self.assertEqual(servers, [self.conf["listen"]])
        # nginx connects to a loopback address from that same address, which
        # must be trusted for its X-Real-IP to count.
        host = ipaddress.ip_address(self.conf["listen"].rsplit(":", 1)[0].strip("[]"))
        self.assertTrue(host.is_loopback)
        self.assertIn(host, {ipaddress.ip_address(a) for a in self.conf["trusted_proxies"]})


def main() -> int:
    if systemd_analyze() is None:
        print("cannot verify the systemd unit: missing systemd-analyze (Debian: systemd)",
              file=sys.stderr)
        if os.environ.get("CI") == "true":
            return 1
    program = unittest.main(exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
