#!/usr/bin/env python3
"""The built netcheck under valgrind's memcheck, run for real inside
isolated network namespaces.

    memcheck_test.py NETCHECK --limits LIMITS.json [--server-url URL] [--probe-domain NAME]
                     [unittest options]

Each situation (a normal run, a collection server with nothing listening, a
nameserver that never answers, no netstat on the search path, NUL bytes in
the resolver file) runs once under
memcheck, all at the same time. Every run must end normally with no memcheck
error, no byte definitely or indirectly lost, and no file descriptor open at
exit beyond the standard three it inherited.

A static program (the musl release) keeps its own allocator, which valgrind
cannot replace there: memcheck then still finds uses of undefined values and
descriptors left open, but neither heap overruns nor leaks. Give it the
program with its symbols, which the suppressions for that allocator need.

Exits 77 (skipped) when it cannot build the bed or find valgrind and CI is
not set.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import sys
import unittest

import suite
from suite import SETTINGS, netbed, probeworld
from probeworld import EDUCATION, MOBILE, TELECOM, UNICOM

# Under memcheck the program's own work runs many times slower: a run is
# killed only after this many times the usual time.
MEMCHECK_SLOWDOWN = 4

# What memcheck gets wrong about a static musl program's own allocator.
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "valgrind-musl.supp")

NOT_CONNECTED = f"{probeworld.NOT_CONNECTED} ("


@dataclasses.dataclass(frozen=True)
class Case(suite.Case):
    nameserver: str
    server: str = probeworld.NORMAL
    no_netstat: bool = False
    outcome: str = probeworld.UPLOADED  # the upload's outcome line starts with this
    resolv_conf_tail: str = ""    # more of the resolver file, after the nameserver


CASES = suite.table(
    Case("normal", MOBILE.nameserver),
    Case("server-down", TELECOM.nameserver, server=probeworld.NO_SERVER,
         outcome=NOT_CONNECTED),
    Case("silent-nameserver", probeworld.SILENT_NAMESERVER),
    Case("no-netstat", UNICOM.nameserver, no_netstat=True),
    # Lines that start with a NUL byte: a resolver file parser that trusts
    # the line length reads before its buffer.
    Case("nul-lines-in-resolver-file", EDUCATION.nameserver,
         resolv_conf_tail=f"\0\n\0nameserver {TELECOM.nameserver}\n\0"),
)


@dataclasses.dataclass
class Outcome:
    result: netbed.Result
    log: str                      # memcheck's report
    log_path: str


OUTCOMES: dict[str, Outcome] = {}


def valgrind() -> str:
    return shutil.which("valgrind") or ""


def memcheck_argv(log: str) -> list[str]:
    return [valgrind(), "--tool=memcheck", f"--log-file={log}", "--leak-check=full",
            "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
            "--track-fds=yes", "--num-callers=40", f"--suppressions={SUPPRESSIONS}",
            # A spawned child that fails to exec reports nothing of its own.
            "--child-silent-after-fork=yes",
            SETTINGS.netcheck]


def run_case(bed: netbed.Bed, school: netbed.School, case: Case) -> Outcome:
    log = os.path.join(bed.workdir, f"{case.name}.memcheck")
    result = bed.run(school, memcheck_argv(log),
                     env={"PATH": suite.search_path(bed, netstat=not case.no_netstat)},
                     stdin=f"{case.name} school\n".encode(),
                     timeout=MEMCHECK_SLOWDOWN * suite.run_timeout())
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        text = f"[no memcheck report: {e}]"
    return Outcome(result, text, log)


def gather() -> dict[str, Outcome]:
    with suite.build_world() as world:
        schools = {
            name: world.add_school(probeworld.resolv_conf(case.nameserver)
                                   + case.resolv_conf_tail, server=case.server)
            for name, case in CASES.items()}
        return suite.run_all(CASES, lambda case: run_case(world.bed, schools[case.name], case))


def setUpModule() -> None:
    suite.choose(CASES)
    OUTCOMES.update(gather())


# -- reading memcheck's report -------------------------------------------------

def error_count(log: str) -> int | None:
    m = re.search(r"ERROR SUMMARY: ([\d,]+) errors", log)
    return int(m.group(1).replace(",", "")) if m else None


def lost_bytes(log: str, kind: str) -> int:
    """Bytes of a leak kind ("definitely", "indirectly"); 0 when all was freed."""
    m = re.search(rf"{kind} lost: ([\d,]+) bytes", log)
    return int(m.group(1).replace(",", "")) if m else 0


def open_descriptors(log: str) -> list[tuple[int, str]]:
    """The descriptors memcheck found open at exit, with what each refers to.

    Memcheck's own report file shows up among them, as inherited.
    """
    found = re.findall(r"Open [^\n]*?(?:descriptor|socket|pipe) (\d+):[ \t]*([^\n]*)", log)
    return [(int(fd), what.strip()) for fd, what in found]


class MemcheckReportTest(unittest.TestCase):
    """The report reader itself, on report excerpts."""

    def test_reads_counts_and_descriptors(self):
        log = ("==7== FILE DESCRIPTORS: 5 open at exit.\n"
               "==7== Open AF_INET socket 5: 10.11.1.2:4321 <-> 10.44.0.1:443\n"
               "==7== Open file descriptor 4: /etc/hosts\n"
               "==7== Open file descriptor 2:\n"
               "==7==    <inherited from parent>\n"
               "==7==    definitely lost: 1,024 bytes in 2 blocks\n"
               "==7==    indirectly lost: 0 bytes in 0 blocks\n"
               "==7== ERROR SUMMARY: 1,002 errors from 3 contexts (suppressed: 0 from 0)\n")
        self.assertEqual(open_descriptors(log), [
            (5, "10.11.1.2:4321 <-> 10.44.0.1:443"), (4, "/etc/hosts"), (2, "")])
        self.assertEqual(lost_bytes(log, "definitely"), 1024)
        self.assertEqual(lost_bytes(log, "indirectly"), 0)
        self.assertEqual(error_count(log), 1002)

    def test_a_report_without_a_summary_counts_as_unread(self):
        self.assertIsNone(error_count("==7== Memcheck, a memory error detector\n"))


class MemcheckTest(unittest.TestCase):
    maxDiff = None

    def test_runs_reach_their_end(self):
        for name, case in CASES.items():
            with self.subTest(name):
                result = OUTCOMES[name].result
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(result.stderr, b"")
                lines = result.stdout.decode("utf-8", errors="replace").splitlines()
                self.assertTrue(lines and lines[-1].startswith(case.outcome),
                                "\n".join(lines[-3:]))

    def test_no_memory_errors(self):
        for name, outcome in OUTCOMES.items():
            with self.subTest(name):
                self.assertEqual(error_count(outcome.log), 0, outcome.log)

    def test_nothing_lost(self):
        for name, outcome in OUTCOMES.items():
            with self.subTest(name):
                self.assertEqual(lost_bytes(outcome.log, "definitely"), 0, outcome.log)
                self.assertEqual(lost_bytes(outcome.log, "indirectly"), 0, outcome.log)

    def test_only_the_inherited_descriptors_stay_open(self):
        for name, outcome in OUTCOMES.items():
            with self.subTest(name):
                self.assertIn("FILE DESCRIPTORS:", outcome.log)
                left = [(fd, what) for fd, what in open_descriptors(outcome.log)
                        if fd > 2 and what != outcome.log_path]
                self.assertEqual(left, [], outcome.log)


def main() -> int:
    missing = [] if valgrind() else ["valgrind is not installed"]
    return suite.main("memcheck in the test bed", missing)


if __name__ == "__main__":
    sys.exit(main())
