#!/usr/bin/env python3
"""The installed netcheck against a hostile system and network, run for real
inside isolated network namespaces.

    hostile_test.py NETCHECK [--server-url URL] [--probe-domain NAME] [unittest options]

One table of cases. Each case gets a school namespace of its own, with its
own resolver file, a fake netstat first on the search path and, where the
case says so, a collection server that misbehaves. Every case runs once, all
of them at the same time; one test per case then checks that the run ended
within its bound, that nothing it started is still running in its
namespace, which descriptors netstat was started with, and the record the
server stored.

Every fake netstat first writes the list of its own open descriptors to a
file beside it, so the descriptor check holds for each case that got as far
as running netstat.

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import suite
from suite import SETTINGS, netbed

SERVER = "10.45.0.1"

FAILED_ROUTES = "无法获取路由表"
UPLOADED = "上报成功！感谢您的配合。\n"
# What a started netstat may hold: its standard input and error on the null
# device and its standard output on the program's pipe. Nothing else: not
# the connection to the server, not libcurl's socket pair.
STANDARD_DESCRIPTORS = ["0 /dev/null", "1 pipe", "2 /dev/null"]


def mobile_line() -> str:
    return netbed.CARRIER_LINES["mobile"][0]


def mobile_answer() -> str:
    _, marker, label = netbed.CARRIER_LINES["mobile"]
    return f"{marker} ({label})"


# Bodies of the fake netstat, run by /bin/sh after the descriptor listing.
LISTS_DESCRIPTORS = "exec ls -l /proc/self/fd"
BACKGROUND_CHILD_NEVER_EXITS = "sleep 1000 &\nexec sleep 1000"
ENDLESS_WRITER = "exec yes 'Destination        Gateway            Flags        Netif Expire'"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    bound: float                        # the run ends within this many seconds
    netstat: str = LISTS_DESCRIPTORS    # the fake netstat's body
    resolv_conf: str | None = None      # None: a FIFO no one writes to
    collector_in_hosts: bool = True     # the server's name is in the hosts file
    respond: tuple[str, ...] = ()       # the server's faults, ENDPOINT=ANSWER
    # Fields of the stored record: exact text, or a compiled pattern.
    record: dict = dataclasses.field(default_factory=dict)
    routes_list_descriptors: bool = False  # the record's routes are the listing
    upload: str = UPLOADED              # the run's last output line
    # Set while a bound this case needs is still missing elsewhere in the
    # program: the case is then an expected failure, and says why.
    pending: str = ""


def nameserver(address: str) -> str:
    return f"nameserver {address}\n"


CASES = {c.name: c for c in [
    # netstat inherits nothing but its standard descriptors; the listing it
    # prints is uploaded as the routing table.
    Case("netstat-lists-descriptors", bound=10.0, resolv_conf=nameserver(mobile_line()),
         record={"configured_dns": mobile_line(), "c4_result": mobile_answer()},
         routes_list_descriptors=True),
    # netstat hangs and leaves a child behind: both end at netstat's 10 s.
    Case("netstat-background-child-never-exits", bound=15.0,
         netstat=BACKGROUND_CHILD_NEVER_EXITS, resolv_conf=nameserver(mobile_line()),
         record={"routes": FAILED_ROUTES, "c4_result": mobile_answer()}),
    # netstat writes without end: given up at 1 MiB, long before its 10 s.
    Case("netstat-endless-writer", bound=5.0, netstat=ENDLESS_WRITER,
         resolv_conf=nameserver(mobile_line()),
         record={"routes": FAILED_ROUTES, "c4_result": mobile_answer()}),
    # The resolver file never reaches its end: the inventory counts it as
    # unreadable at once (checked apart below), so no nameserver is known and
    # the probe asks the system resolver.
    Case("resolver-file-fifo", bound=20.0, resolv_conf=None,
         record={"configured_dns": "", "interfaces_info": re.compile(r"eth0\|[0-9.]+\|")},
         routes_list_descriptors=True,
         pending="glibc's getaddrinfo blocks on the FIFO too, and neither the collection "
                 "server's name lookup nor the probe's system-resolver path has a "
                 "deadline of its own yet"),
]}

# A run that outlives its bound by this much is killed; the case then fails.
RUN_SLACK = 20.0
# After the run, what it started has this long to be gone from the namespace.
GONE_WITHIN = 2.0
# When the resolver file is a FIFO, the inventory's read of it must not be
# what the program's main thread waits in this long after the start.
FIFO_SAMPLE_AT = 2.0


@dataclasses.dataclass
class Outcome:
    result: netbed.Result
    left_running: list[str]             # "PID COMMAND" still in the namespace
    descriptors: list[str] | None       # what netstat was started with, if it ran
    records: list[dict]                 # stored records named for this case
    main_thread_waits_on: str = ""      # kernel wait of the main thread, FIFO cases


OUTCOMES: dict[str, Outcome] = {}


def fake_netstat(directory: str, body: str) -> str:
    """Writes a fake netstat into `directory`; returns the file its
    descriptor listing goes to."""
    os.makedirs(directory, exist_ok=True)
    listing = os.path.join(directory, "descriptors")
    script = os.path.join(directory, "netstat")
    with open(script, "w", encoding="utf-8") as f:
        # The listing is written from a subshell: a redirection in the shell
        # itself would show up in the shell's own descriptors.
        f.write(f"#!/bin/sh\n(exec ls -l /proc/$$/fd >'{listing}')\n{body}\n")
    os.chmod(script, 0o755)
    return listing


def listed_descriptors(listing: str, *, own_script: bool) -> list[str]:
    """"FD TARGET" for each line of `ls -l /proc/PID/fd` output, a pipe's or
    socket's inode left out. Skipped: the directory ls reads and, with
    `own_script`, the shell's descriptor on the script it runs."""
    seen = []
    for line in listing.splitlines():
        m = re.search(r" (\d+) -> (.*)$", line)
        if not m:
            continue
        fd, target = m.groups()
        if re.fullmatch(r"/proc/\d+/fd", target) or (own_script and
                                                      target.endswith("/netstat")):
            continue
        seen.append(f"{fd} {target.split(':')[0]}")
    return sorted(seen, key=lambda entry: int(entry.split()[0]))


def wait_channel(bed: netbed.Bed, school: netbed.School) -> str:
    """Where the kernel holds the main thread of the program in `school`."""
    for pid in bed.pids(school):
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                if f.read().strip() != "netcheck":
                    continue
            with open(f"/proc/{pid}/task/{pid}/wchan", encoding="utf-8") as f:
                return f.read().strip() or "running"
        except OSError:
            continue
    return "ended"


def still_running(bed: netbed.Bed, school: netbed.School) -> list[str]:
    deadline = time.monotonic() + GONE_WITHIN
    while True:
        found = []
        for pid in bed.pids(school):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
                found.append(f"{pid} {command.strip()}")
            except OSError:
                pass
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def run_case(bed: netbed.Bed, school: netbed.School, case: Case,
             bin_dir: str) -> netbed.Result:
    env = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    return bed.run(school, [SETTINGS.netcheck], env=env, stdin=f"{case.name}\n".encode(),
                   timeout=case.bound + RUN_SLACK)


def read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def report(outcomes: dict[str, Outcome]) -> None:
    """Prints what each run measured."""
    for name, o in outcomes.items():
        routes = o.records[0]["routes"] if o.records else None
        print(f"{name}: {o.result.elapsed:.2f} s, "
              f"netstat started with {o.descriptors}, routes "
              f"{'not stored' if routes is None else f'{len(routes)} characters'}"
              + (f", main thread at {FIFO_SAMPLE_AT:.0f} s: {o.main_thread_waits_on}"
                 if o.main_thread_waits_on else ""), file=sys.stderr)


def sample_later(fn, delay: float) -> list:
    """Calls `fn` once after `delay` seconds on a thread; its value lands in
    the returned list."""
    box: list = []
    timer = threading.Timer(delay, lambda: box.append(fn()))
    timer.daemon = True
    timer.start()
    return box


def gather() -> dict[str, Outcome]:
    host, port = netbed.split_base_url(SETTINGS.server_url)
    outcomes = {}
    with netbed.Bed() as bed:
        certs = bed.make_certs(host)
        dns_addresses = netbed.probe_zone_addresses()
        bed.add_upstream_addresses(*dns_addresses)
        bed.start_dns(dns_addresses, netbed.probe_zone_config(SETTINGS.probe_domain))
        # One server per set of faults, each on an address of its own.
        answers = sorted({c.respond for c in CASES.values()})
        servers = {respond: f"10.45.0.{i + 1}" for i, respond in enumerate(answers)}
        bed.add_upstream_addresses(*servers.values())
        collectors = {respond: bed.start_collector(address, port, certs, respond=respond)
                      for respond, address in servers.items()}
        bed.wait_ready()

        plans = {}
        for case in CASES.values():
            hosts = {host: [servers[case.respond]]} if case.collector_in_hosts else {}
            school = bed.add_school([netbed.Link("eth0")], resolv_conf=case.resolv_conf,
                                    hosts=hosts, certs=certs)
            bin_dir = os.path.join(bed.workdir, case.name, "bin")
            plans[case.name] = (school, bin_dir, fake_netstat(bin_dir, case.netstat))

        samples = {name: sample_later(lambda s=plans[name][0]: wait_channel(bed, s),
                                      FIFO_SAMPLE_AT)
                   for name, case in CASES.items() if case.resolv_conf is None}
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {name: pool.submit(run_case, bed, plans[name][0], case, plans[name][1])
                       for name, case in CASES.items()}
            for name, future in futures.items():
                school, _, listing = plans[name]
                result = future.result()
                left = still_running(bed, school)
                listed = read_text(listing)
                records = [r for r in table(collectors[CASES[name].respond])
                           if r["school"] == name]
                sample = samples.get(name)
                outcomes[name] = Outcome(
                    result, left,
                    None if listed is None else listed_descriptors(listed, own_script=True),
                    records, sample[0] if sample else "")
    report(outcomes)
    return outcomes


def table(collector: netbed.Collector) -> list[dict]:
    rows = collector.rows("SELECT * FROM records ORDER BY id")
    columns = [c[1] for c in collector.rows("PRAGMA table_info(records)")]
    return [dict(zip(columns, row)) for row in rows]


def setUpModule() -> None:
    OUTCOMES.update(gather())


class HostileTest(unittest.TestCase):
    maxDiff = None

    def check_case(self, case: Case) -> None:
        """What every case must show; one test per case calls this."""
        outcome = OUTCOMES[case.name]
        result = outcome.result
        stdout = result.stdout.decode("utf-8", errors="replace")
        with self.subTest("time bound"):
            self.assertLess(result.elapsed, case.bound, stdout[-300:])
        with self.subTest("nothing left running"):
            self.assertEqual(outcome.left_running, [])
        with self.subTest("netstat's descriptors"):
            self.assertEqual(outcome.descriptors, STANDARD_DESCRIPTORS)
        with self.subTest("exit"):
            self.assertEqual(result.stderr.decode(errors="replace"), "")
            self.assertEqual(result.returncode, 0)
            self.assertTrue(stdout.endswith(case.upload), stdout[-300:])
        with self.subTest("stored record"):
            self.assertEqual(len(outcome.records), 1)
            record = outcome.records[0]
            for key, want in case.record.items():
                if isinstance(want, re.Pattern):
                    self.assertRegex(record[key], want, key)
                else:
                    self.assertEqual(record[key], want, key)
            if case.routes_list_descriptors:
                self.assertEqual(listed_descriptors(record["routes"], own_script=False),
                                 STANDARD_DESCRIPTORS, record["routes"])

    def test_fifo_resolver_file_is_given_up_at_once(self):
        # The main thread must be past the inventory: whatever still waits on
        # the FIFO then is the system resolver, on a thread of its own.
        for name, case in CASES.items():
            if case.resolv_conf is None:
                with self.subTest(name):
                    self.assertNotEqual(OUTCOMES[name].main_thread_waits_on,
                                        "wait_for_partner")


def make_test(case: Case):
    """The test of one case; a pending case is an expected failure."""
    def test(self):
        self.check_case(case)
    test.__doc__ = case.pending or None
    return unittest.expectedFailure(test) if case.pending else test


for _case in CASES.values():
    setattr(HostileTest, "test_" + _case.name.replace("-", "_"), make_test(_case))


def main() -> int:
    return suite.main("the hostile runs in the test bed")


if __name__ == "__main__":
    sys.exit(main())
