#!/usr/bin/env python3
"""Where netcheck finds the system's trusted roots on Linux, run for real
inside isolated network namespaces.

    trust_store_test.py NETCHECK --limits LIMITS.json [--server-url URL]
                        [--probe-domain NAME] [unittest options]

Every Linux build finds the roots itself and hands libcurl only those (the
static release's libcurl has none built in). Each school sees an /etc of its own in a
private mount namespace: a read-only overlay on the machine's /etc in which
ssl/, pki/ and ca-certificates/ hold nothing but one standard trust-store
location with the bed's test CA, or nothing at all. With a location the
upload must succeed; with none it must fail on the certificate and the
server must get no request. A bundle whose CA is labelled "X509 CERTIFICATE"
or "TRUSTED CERTIFICATE" must serve as well.

Hashed directories that are hostile (huge sparse files beside the roots, a
bundle too large to take, a symbolic link that loops, tens of thousands of
files, a file whose certificate block holds none; and a bundle with such a
block before the CA) must cost the run neither time nor memory: each run's peak resident
memory is measured and compared with the plain directory's.

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import sys
import unittest

import suite
from suite import SETTINGS, netbed, probeworld

# A run whose directory is hostile ends within this and takes at most this
# much more memory than the plain directory's run; the faults these guard
# against took tens of seconds and gigabytes.
HOSTILE_RUN_BOUND = suite.LONG
HOSTILE_EXTRA_MEMORY_KB = 32 * 1024

UPLOADED = probeworld.UPLOADED
NOT_CONNECTED = f"{probeworld.NOT_CONNECTED} ("

# The top-level /etc directories that hold trust stores; in every school's
# overlay each of them shows only what the case puts there.
TRUST_ROOTS = ("ssl", "pki", "ca-certificates")


# What a hashed directory holds beside the test CA: a 2 GiB sparse file with
# a hashed name and a 1 GiB sparse bundle at the first bundle location (both
# over the caps); a symbolic link that loops; 40,000 files of the CA nobody
# trusts with hashed names, more than are looked at.
HUGE_FILES = "huge-files"
SYMLINK_LOOP = "symlink-loop"
MANY_FILES = "many-files"
# A block labelled as a certificate that holds none: a file of its own in a
# hashed directory (named to come first), or before the CA in a bundle. Only
# the certificates are handed over, so it costs nothing but itself.
BAD_BLOCK = "bad-block"
GARBAGE_CERTIFICATE = (b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                       b"-----END CERTIFICATE-----\n")


@dataclasses.dataclass(frozen=True)
class Case(suite.Case):
    location: str | None          # a path under /etc, None: no trust store
    directory: bool = False       # a hashed directory rather than a bundle file
    hostile: str | None = None    # HUGE_FILES, SYMLINK_LOOP, MANY_FILES beside the CA
    label: str = "CERTIFICATE"    # the label of the CA's block


CASES = suite.table(
    Case("debian", "ssl/certs/ca-certificates.crt"),
    Case("fedora", "pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
    Case("rhel6", "pki/tls/certs/ca-bundle.crt"),
    Case("opensuse", "ssl/ca-bundle.pem"),
    Case("alpine", "ssl/cert.pem"),
    Case("arch", "ca-certificates/extracted/tls-ca-bundle.pem"),
    Case("hashed-dir", "ssl/certs", directory=True),
    Case("pki-dir", "pki/tls/certs", directory=True),
    Case("none", None),
    *[Case(f"hashed-dir-{hostile}", "ssl/certs", directory=True, hostile=hostile)
      for hostile in (HUGE_FILES, SYMLINK_LOOP, MANY_FILES, BAD_BLOCK)],
    Case(f"debian-{BAD_BLOCK}", "ssl/certs/ca-certificates.crt", hostile=BAD_BLOCK),
    # The CA under the other labels of a certificate, which the TLS library's
    # parser reads as one; mbedTLS loads a bundle's "CERTIFICATE" blocks
    # alone, so the static program hands it over under that label.
    *[Case(f"debian-{label.split()[0].lower()}-label", "ssl/certs/ca-certificates.crt",
           label=label)
      for label in ("X509 CERTIFICATE", "TRUSTED CERTIFICATE")],
)
# The run every hostile directory's run is compared with.
PLAIN_DIRECTORY = "hashed-dir"

# Runs the program given after FILE as a child and writes its peak resident
# memory (KiB) to FILE; exits as the child did.
PEAK_MEMORY = """import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


@dataclasses.dataclass
class Evidence:
    results: dict[str, netbed.Result]
    peak_memory_kb: dict[str, int]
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
        if case.hostile:
            make_hostile(target, case.hostile, os.path.join(os.path.dirname(ca), "other-ca.pem"))
    else:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(ca, "rb") as f:
            pem = f.read().replace(b" CERTIFICATE-----", f" {case.label}-----".encode())
        with open(target, "wb") as f:
            f.write((GARBAGE_CERTIFICATE if case.hostile == BAD_BLOCK else b"") + pem)


def sparse(path: str, size: int) -> None:
    with open(path, "wb") as f:
        f.truncate(size)


def make_hostile(directory: str, hostile: str, other_ca: str) -> None:
    """Adds to a hashed directory what `hostile` names."""
    if hostile == HUGE_FILES:
        sparse(os.path.join(directory, "ffffffff.0"), 2 << 30)
        sparse(os.path.join(directory, "ca-certificates.crt"), 1 << 30)
    elif hostile == SYMLINK_LOOP:
        os.symlink("00000000.0", os.path.join(directory, "00000000.0"))
        os.symlink("loop-b.pem", os.path.join(directory, "loop-a.pem"))
        os.symlink("loop-a.pem", os.path.join(directory, "loop-b.pem"))
    elif hostile == BAD_BLOCK:
        with open(os.path.join(directory, "00000000.0"), "wb") as f:
            f.write(GARBAGE_CERTIFICATE)
    elif hostile == MANY_FILES:
        with open(other_ca, "rb") as f:
            pem = f.read()
        for i in range(40000):
            with open(os.path.join(directory, f"{0x10000000 + i:08x}.0"), "wb") as f:
                f.write(pem)


def run_case(bed: netbed.Bed, school: netbed.School, layer: str,
             memory_file: str) -> netbed.Result:
    # `ip netns exec` gives the run a mount namespace of its own; the overlay
    # lives and dies with it.
    script = (f'mount -t overlay overlay -o "lowerdir={layer}:/etc" /etc || exit 99\n'
              'exec "$@"')
    env = probeworld.environment()
    if "ASAN_OPTIONS" in env:
        # What the sanitizer holds back of freed memory is not the program's.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    return suite.run(bed, school, b"trust school\n", env=env,
                     argv=["/bin/sh", "-c", script, "sh", sys.executable, "-c", PEAK_MEMORY,
                           memory_file, SETTINGS.netcheck])


def read_peak(path: str) -> int:
    try:
        with open(path, encoding="utf-8") as f:
            return int(f.read())
    except (OSError, ValueError):
        return -1


def gather() -> Evidence:
    with suite.build_world() as world:
        schools, layers = {}, {}
        for name, case in CASES.items():
            school = world.add_school(probeworld.resolv_conf(probeworld.MOBILE.nameserver))
            layer = os.path.join(world.bed.workdir, f"etc-{name}")
            os.makedirs(layer)
            make_layer(layer, school, case, world.certs.path("ca.pem"))
            schools[name], layers[name] = school, layer
        memory = {name: os.path.join(world.bed.workdir, f"peak-{name}") for name in CASES}
        results = suite.run_all(CASES, lambda case: run_case(
            world.bed, schools[case.name], layers[case.name], memory[case.name]))
        peaks = {name: read_peak(path) for name, path in memory.items()}
        requests = world.collectors[probeworld.NORMAL].rows(
            "SELECT c.peer FROM requests r JOIN connections c ON r.connection_id = c.id")
        return Evidence(results=results, peak_memory_kb=peaks,
                        requests=[{"peer": r[0]} for r in requests],
                        outbound={name: s.outbound_ip for name, s in schools.items()})


def setUpModule() -> None:
    global EVIDENCE
    # Every hostile directory's run is compared with the plain one's.
    suite.choose(CASES, lambda case: [PLAIN_DIRECTORY] if case.hostile else [])
    EVIDENCE = gather()


class TrustStoreTest(unittest.TestCase):
    maxDiff = None

    def test_each_standard_location_is_found(self):
        for name, case in CASES.items():
            if case.location is None or case.hostile == MANY_FILES:
                continue
            with self.subTest(f"{name}: /etc/{case.location}"):
                result = EVIDENCE.results[name]
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(result.stderr, b"")
                lines = result.stdout.decode("utf-8").splitlines()
                self.assertEqual(lines[-1:], [UPLOADED])

    @suite.needs(CASES, "none")
    def test_without_a_trust_store_the_certificate_is_refused(self):
        result = EVIDENCE.results["none"]
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stderr, b"")
        last = result.stdout.decode("utf-8").splitlines()[-1]
        self.assertTrue(last.startswith(NOT_CONNECTED), last)
        self.assertRegex(last, r"(?i)cert")
        self.assertNotIn(EVIDENCE.outbound["none"], [r["peer"] for r in EVIDENCE.requests])


class HostileDirectoryTest(unittest.TestCase):
    def test_hostile_directories_cost_neither_time_nor_memory(self):
        plain = EVIDENCE.peak_memory_kb[PLAIN_DIRECTORY]
        self.assertGreater(plain, 0)
        for name, case in CASES.items():
            if not case.hostile:
                continue
            with self.subTest(name):
                result = EVIDENCE.results[name]
                print(f"{name}: run {result.elapsed:.3f} s, peak memory "
                      f"{EVIDENCE.peak_memory_kb[name]} KiB (plain directory {plain} KiB)",
                      file=sys.stderr)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(result.stderr, b"")
                self.assertLess(result.elapsed, HOSTILE_RUN_BOUND)
                self.assertLess(EVIDENCE.peak_memory_kb[name], plain + HOSTILE_EXTRA_MEMORY_KB)
                last = result.stdout.decode("utf-8").splitlines()[-1]
                if case.hostile == MANY_FILES:
                    # Which roots are read past the caps depends on the
                    # directory's order: either outcome, in time.
                    self.assertTrue(last == UPLOADED or last.startswith(NOT_CONNECTED), last)


def main() -> int:
    return suite.main("the trust-store runs in the test bed")


if __name__ == "__main__":
    sys.exit(main())
