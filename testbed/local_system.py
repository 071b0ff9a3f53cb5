#!/usr/bin/env python3
"""Runs the whole system on this machine, inside network namespaces of its
own: the collection server on an SQLite file behind nginx with the shipped
site and the test CA, the probe zone on BIND 9 with the shipped deploy/bind9
files, and one school on one carrier line whose resolver reaches the zone.
netcheck runs in the school with this process's standard input and output,
so the user types the school's name and reads the report; then this prints
where the records are and removes everything but the database. Needs root
on Linux.

    local_system.py NETCHECK --collector PROGRAM --database PATH
                    [--server-url URL] [--probe-domain NAME]

The database is kept, and added to by every run; nothing else outlives the
run, Ctrl-C included (the bed removes itself on SIGINT, SIGTERM and SIGHUP).
"""

from __future__ import annotations

import argparse
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bind_zone  # noqa: E402
import netbed  # noqa: E402
import probeworld  # noqa: E402
import real_collector  # noqa: E402

# The school's carrier line: its resolver is in the line's list, so the
# probe is answered with the line's address.
LINE = bind_zone.Line("mobile", "10.61.0.0/24\n", "10.61.0.53")
# The user types at the prompt: the run may wait this long for them.
RUN_TIMEOUT = 600.0


def say(text: str) -> None:
    sys.stdout.write(text)
    sys.stdout.flush()


def export_command(collector: str, database: str) -> str:
    return shlex.join([collector, "export", "--database", database, "--format", "jsonl"])


def run_school(world: probeworld.World, netcheck: str) -> int:
    """netcheck in the school, on this process's terminal (or pipes)."""
    school = world.add_school(probeworld.resolv_conf(LINE.resolver))
    say(f"## the school: nameserver {LINE.resolver} ({LINE.name} line), "
        f"address {school.outbound_ip}, collection server https://{world.host}/\n\n")
    proc = world.bed.start(school, [netcheck], env=probeworld.environment())
    try:
        return proc.wait(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        say(f"\n[netcheck did not end within {RUN_TIMEOUT:.0f}s]\n")
        return proc.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    probeworld.add_program_arguments(parser)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--database", required=True)
    args = parser.parse_args()
    netcheck = os.path.abspath(args.netcheck)
    collector = os.path.abspath(args.collector)
    database = os.path.abspath(args.database)

    problems = (netbed.missing_prerequisites() + real_collector.missing_prerequisites()
                + bind_zone.missing_prerequisites())
    if problems:
        print("local system: " + "; ".join(problems), file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(database), exist_ok=True)
    say("## starting the collection server, nginx and BIND 9 in network namespaces\n")
    real = probeworld.RealServer(collector, database)
    with probeworld.build(args.server_url, args.probe_domain, real=real) as world:
        bind_zone.start(world.bed, args.probe_domain, [LINE])
        code = run_school(world, netcheck)
        stored = len(world.collectors[probeworld.NORMAL].uploads())
    say(f"\n## {stored} record(s) stored in {database}; read them with\n"
        f"   {export_command(collector, database)}\n")
    return code


if __name__ == "__main__":
    sys.exit(main())
