#!/usr/bin/env python3
"""Where netcheck finds the system's trusted roots on Linux, run for real
inside isolated network namespaces.

    trust_store_test.py NETCHECK [--limits LIMITS.json] [--server-url URL]
                        [--probe-domain NAME] [unittest options]

Every Linux build finds the roots itself and hands libcurl only those (the
static release's libcurl has none built in). Each school sees an /etc of its own in a
private mount namespace: a read-only overlay on the machine's /etc in which
ssl/, pki/ and ca-certificates/ hold nothing but one standard trust-store
location with the bed's test CA, or nothing at all. With a location the
upload must succeed; with none it must fail on the certificate and the
server must get no request.

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import shutil
import subprocess
import sys
import unittest

import suite
from suite import SETTINGS, netbed, probeworld

RUN_TIMEOUT = 60.0

UPLOADED = probeworld.UPLOADED
NOT_CONNECTED = f"{probeworld.NOT_CONNECTED} ("

# The top-level /etc directories that hold trust stores; in every school's
# overlay each of them shows only what the case puts there.
TRUST_ROOTS = ("ssl", "pki", "ca-certificates")


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    location: str | None          # a path under /etc, None: no trust store
    directory: bool = False       # a hashed directory rather than a bundle file


CASES = {c.name: c for c in [
    Case("debian", "ssl/certs/ca-certificates.crt"),
    Case("fedora", "pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
    Case("rhel6", "pki/tls/certs/ca-bundle.crt"),
    Case("opensuse", "ssl/ca-bundle.pem"),
    Case("alpine", "ssl/cert.pem"),
    Case("arch", "ca-certificates/extracted/tls-ca-bundle.pem"),
    Case("hashed-dir", "ssl/certs", directory=True),
    Case("pki-dir", "pki/tls/certs", directory=True),
    Case("none", None),
]}


@dataclasses.dataclass
class Evidence:
    results: dict[str, netbed.Result]
    requests: list[dict]
    outbound: dict[str, str]      # case -> the school's address


EVIDENCE: Evidence | None = None


def subject_hash(ca: str) -> str:
    done = subprocess.run(["openssl", "x509", "-noout", "-hash", "-in", ca], check=True,
                          capture_output=True, text=True, timeout=30)
    return done.stdout.strip()


def make_layer(layer: str, school: netbed.School, case: Case, ca: str) -> None:
    """The upper layer of the school's /etc: its bed files, and the trust-store
    directories holding only the case's location."""
    for name in os.listdir(school.etc_dir):
        source = os.path.join(school.etc_dir, name)
        if os.path.isfile(source):
            shutil.copyfile(source, os.path.join(layer, name))
    for name in TRUST_ROOTS:
        path = os.path.join(layer, name)
        os.makedirs(path)
        # Opaque: the machine's own directory of that name is hidden.
        os.setxattr(path, "trusted.overlay.opaque", b"y")
    if case.location is None:
        return
    target = os.path.join(layer, case.location)
    if case.directory:
        os.makedirs(target, exist_ok=True)
        shutil.copyfile(ca, os.path.join(target, f"{subject_hash(ca)}.0"))
    else:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(ca, target)


def run_case(bed: netbed.Bed, school: netbed.School, layer: str) -> netbed.Result:
    # `ip netns exec` gives the run a mount namespace of its own; the overlay
    # lives and dies with it.
    script = (f'mount -t overlay overlay -o "lowerdir={layer}:/etc" /etc || exit 99\n'
              'exec "$0"')
    return bed.run(school, ["/bin/sh", "-c", script, SETTINGS.netcheck],
                   env=probeworld.environment(),
                   stdin=b"trust school\n", timeout=RUN_TIMEOUT)


def gather() -> Evidence:
    with suite.build_world() as world:
        schools, layers = {}, {}
        for name, case in CASES.items():
            school = world.add_school(probeworld.resolv_conf(probeworld.MOBILE.nameserver))
            layer = os.path.join(world.bed.workdir, f"etc-{name}")
            os.makedirs(layer)
            make_layer(layer, school, case, world.certs.path("ca.pem"))
            schools[name], layers[name] = school, layer
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {name: pool.submit(run_case, world.bed, schools[name], layers[name])
                       for name in CASES}
            results = {name: f.result() for name, f in futures.items()}
        requests = world.collectors[probeworld.NORMAL].rows(
            "SELECT c.peer FROM requests r JOIN connections c ON r.connection_id = c.id")
        return Evidence(results=results, requests=[{"peer": r[0]} for r in requests],
                        outbound={name: s.outbound_ip for name, s in schools.items()})


def setUpModule() -> None:
    global EVIDENCE
    EVIDENCE = gather()


class TrustStoreTest(unittest.TestCase):
    maxDiff = None

    def test_each_standard_location_is_found(self):
        for name, case in CASES.items():
            if case.location is None:
                continue
            with self.subTest(f"{name}: /etc/{case.location}"):
                result = EVIDENCE.results[name]
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(result.stderr, b"")
                lines = result.stdout.decode("utf-8").splitlines()
                self.assertEqual(lines[-1:], [UPLOADED])

    def test_without_a_trust_store_the_certificate_is_refused(self):
        result = EVIDENCE.results["none"]
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stderr, b"")
        last = result.stdout.decode("utf-8").splitlines()[-1]
        self.assertTrue(last.startswith(NOT_CONNECTED), last)
        self.assertRegex(last, r"(?i)cert")
        self.assertNotIn(EVIDENCE.outbound["none"], [r["peer"] for r in EVIDENCE.requests])


def main() -> int:
    return suite.main("the trust-store runs in the test bed")


if __name__ == "__main__":
    sys.exit(main())
