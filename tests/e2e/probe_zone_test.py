#!/usr/bin/env python3
"""netcheck against the probe zone as deploy/bind9/ serves it with BIND 9,
run for real inside isolated network namespaces.

    probe_zone_test.py NETCHECK --limits LIMITS.json [--server-url URL]
                       [--probe-domain NAME] [unittest options]

The bed's upstream namespace holds two named processes (testbed/bind_zone.py),
each chrooted into the bed's scratch directory:

- the probe zone's authoritative server, installed as an operator would:
  deploy/bind9/install.py with the zone name, the server's address and the
  carriers' address lists as plain lists;
- one recursive resolver per carrier line, each on an address in its
  carrier's list and asking the authority from that address, and one more in
  no list (one named, a view per resolver address, which reaches the zone
  through a static-stub zone, as a carrier's resolver reaches a delegated
  zone).

A school per resolver runs netcheck; each must print and upload its line's
label, and "未知" for the resolver in no list.

Exits 77 (skipped) when it cannot build the bed or BIND 9 is missing and CI
is not set.
"""

from __future__ import annotations

import dataclasses
import sys
import unittest

import suite
from suite import SETTINGS, netbed, probeworld

import bind_zone  # testbed/, on the path through suite

READY_TIMEOUT = suite.MAX


@dataclasses.dataclass(frozen=True)
class Line(suite.Case):
    # name: the ACL's file name (acl/NAME.conf); the school's name
    ranges: str | None    # the operator's plain list for the line; None: in no list
    resolver: str         # the carrier's resolver, inside its range
    answer: str           # what netcheck must report


LINES = suite.table(
    Line("mobile", "# the mobile line's resolvers\n10.61.0.0/24\n", "10.61.0.53",
         probeworld.MOBILE.answer),
    Line("telecom", "10.62.0.0/24\n2001:db8:62::/48\n", "10.62.0.53",
         probeworld.TELECOM.answer),
    Line("unicom", "\n10.63.0.0/25  # the first half only\n", "10.63.0.53",
         probeworld.UNICOM.answer),
    Line("education", "10.64.0.53\n", "10.64.0.53", probeworld.EDUCATION.answer),
    Line("nobody", None, "10.69.0.53", f"{bind_zone.unknown_answer()} (未知)"),
)


@dataclasses.dataclass
class Evidence:
    results: dict[str, netbed.Result]
    records: list[dict]


EVIDENCE: Evidence | None = None


def gather() -> Evidence:
    domain = SETTINGS.probe_domain
    with suite.build_world() as world:
        bed = world.bed
        bind_zone.start(bed, domain, list(LINES.values()), READY_TIMEOUT)

        schools = {line.name: world.add_school(probeworld.resolv_conf(line.resolver))
                   for line in LINES.values()}
        results = suite.run_all(LINES, lambda line: suite.run(
            bed, schools[line.name], f"{line.name} school\n".encode()))
        return Evidence(results=results,
                        records=world.collectors[probeworld.NORMAL].table("records"))


def setUpModule() -> None:
    global EVIDENCE
    suite.choose(LINES)
    EVIDENCE = gather()


class ProbeZoneTest(unittest.TestCase):
    def test_each_line_is_printed_and_uploaded_with_its_label(self):
        for line in LINES.values():
            with self.subTest(line.name):
                result = EVIDENCE.results[line.name]
                self.assertEqual(result.stderr.decode(errors="replace"), "")
                self.assertEqual(result.returncode, 0)
                self.assertIn(f"DNS拨测多线域名{SETTINGS.probe_domain}结果:  {line.answer}\n",
                              result.stdout.decode("utf-8"))
                rows = [r for r in EVIDENCE.records if r["school"] == f"{line.name} school"]
                self.assertEqual([r["c4_result"] for r in rows], [line.answer])


def main() -> int:
    return suite.main("the probe zone under BIND 9", bind_zone.missing_prerequisites())


if __name__ == "__main__":
    sys.exit(main())
