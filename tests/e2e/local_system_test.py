#!/usr/bin/env python3
"""The whole system run locally (testbed/local_system.py, `./dev run`
without settings), with a school name piped in place of a user typing it.

    local_system_test.py NETCHECK --collector PROGRAM --limits LIMITS.json
                         [--server-url URL] [--probe-domain NAME]
                         [unittest options]

The report must reach the driver's output, the record the collection
server's SQLite file, and nothing of the run may outlive it but that file:
no namespace, scratch directory or process (nginx, named, the collector)
of the driver's.

Exits 77 (skipped) when it cannot build the bed or BIND 9 or nginx is
missing and CI is not set.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import suite
from suite import SETTINGS, netbed, probeworld

import bind_zone  # testbed/, on the path through suite

DRIVER = os.path.join(suite.ROOT, "testbed", "local_system.py")
SCHOOL = "第一实验中学"


@dataclasses.dataclass
class Evidence:
    returncode: int
    stdout: str
    stderr: str
    driver_pid: int
    database: str


EVIDENCE: Evidence | None = None
SCRATCH = ""


def setUpModule() -> None:
    global EVIDENCE, SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="netcheck-local-")
    database = os.path.join(SCRATCH, "local", "records.db")
    proc = subprocess.Popen(
        [sys.executable, DRIVER, SETTINGS.netcheck, "--collector", SETTINGS.collector,
         "--database", database, "--server-url", SETTINGS.server_url,
         "--probe-domain", SETTINGS.probe_domain],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(f"{SCHOOL}\n".encode(),
                                    timeout=suite.run_timeout() + 2 * suite.MAX)
    except subprocess.TimeoutExpired:
        proc.terminate()  # the driver removes its bed on SIGTERM
        out, err = proc.communicate(timeout=suite.MAX)
        err += b"\n[killed: the driver did not end in time]"
    EVIDENCE = Evidence(proc.returncode, out.decode("utf-8", errors="replace"),
                        err.decode("utf-8", errors="replace"), proc.pid, database)


def tearDownModule() -> None:
    shutil.rmtree(SCRATCH, ignore_errors=True)


def exported() -> list[dict]:
    done = subprocess.run([SETTINGS.collector, "export", "--database", EVIDENCE.database,
                           "--format", "jsonl"], capture_output=True, timeout=suite.MAX)
    if done.returncode != 0:
        raise AssertionError("export: " + done.stderr.decode(errors="replace"))
    return [json.loads(line) for line in done.stdout.splitlines()]


def leftover_processes(tag: str) -> list[str]:
    """Command lines of the processes that still name the driver's bed
    (nginx's prefix, named's chroot and the collector's settings are all
    in its scratch directory)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if tag in cmdline:
            found.append(f"{pid}: {cmdline}")
    return found


class LocalSystemTest(unittest.TestCase):
    def test_the_typed_name_gets_its_report(self):
        self.assertEqual(EVIDENCE.returncode, 0, EVIDENCE.stderr)
        for text in (probeworld.PROMPT, f"{probeworld.REPORT_START}", SCHOOL,
                     f"DNS拨测多线域名{SETTINGS.probe_domain}结果:  {probeworld.MOBILE.answer}\n",
                     probeworld.UPLOADED):
            with self.subTest(text):
                self.assertIn(text, EVIDENCE.stdout)

    def test_the_record_is_in_the_kept_database_and_the_output_says_how_to_read_it(self):
        rows = exported()
        self.assertEqual([(r["school"], r["c4_result"]) for r in rows],
                         [(SCHOOL, probeworld.MOBILE.answer)])
        self.assertIn(f"1 record(s) stored in {EVIDENCE.database}", EVIDENCE.stdout)
        self.assertIn(f"export --database {EVIDENCE.database} --format jsonl", EVIDENCE.stdout)

    def test_nothing_of_the_run_is_left_behind(self):
        tag = f"{netbed.NAME_PREFIX}{EVIDENCE.driver_pid}-"
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                                    timeout=suite.MAX).stdout
        self.assertEqual([n for n in namespaces.split() if n.startswith(tag)], [])
        for place in (tempfile.gettempdir(), netbed.NETNS_ETC):
            with self.subTest(place):
                names = os.listdir(place) if os.path.isdir(place) else []
                self.assertEqual([n for n in names if n.startswith(tag)], [])
        self.assertEqual(leftover_processes(tag), [])


def main() -> int:
    return suite.main("the whole system run locally", bind_zone.missing_prerequisites())


if __name__ == "__main__":
    sys.exit(main())
