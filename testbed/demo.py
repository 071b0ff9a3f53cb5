#!/usr/bin/env python3
"""Shows a whole self-check in a test bed: two schools on different carrier
lines each run netcheck with a school name typed in, then the records the
collection server stored are printed: the built netcheck-collector behind
nginx with the shipped site, on an SQLite file in the bed. Needs root on
Linux.

    demo.py NETCHECK --collector PROGRAM [--server-url URL] [--probe-domain NAME]
"""

from __future__ import annotations

import argparse
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netbed  # noqa: E402
import probeworld  # noqa: E402
import real_collector  # noqa: E402

PROMPT = probeworld.PROMPT.encode()
RUN_TIMEOUT = 60.0
SCHOOLS = [(probeworld.MOBILE, "第一实验中学"), (probeworld.UNICOM, "城南小学")]


def say(text: str) -> None:
    sys.stdout.buffer.write(text.encode())
    sys.stdout.buffer.flush()


def run_typed(bed: netbed.Bed, school: netbed.School, netcheck: str, typed: str) -> int:
    """Runs netcheck, passing its output through and typing the name at the prompt."""
    proc = bed.start(school, [netcheck], env=probeworld.environment(),
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    deadline = time.monotonic() + RUN_TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
        sys.stdout.buffer.flush()
        if proc.stdin and PROMPT in seen + chunk:
            say(typed + "\n")  # what the user would see on a terminal
            proc.stdin.write(typed.encode() + b"\n")
            proc.stdin.close()
            proc.stdin = None
        seen = (seen + chunk)[-len(PROMPT):]
    try:
        return proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        say(f"\n[netcheck did not end within {RUN_TIMEOUT:.0f}s]\n")
        return proc.wait()


def show_record(number: int, record: dict) -> None:
    say(f"-- record {number}\n")
    for field, value in record.items():
        if field == "id":
            continue
        lines = (value or "").splitlines() or [""]
        say(f"  {field + ':':17}{lines[0]}\n")
        for more in lines[1:]:
            say(f"  {'':17}{more}\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    probeworld.add_program_arguments(parser)
    parser.add_argument("--collector", required=True)
    args = parser.parse_args()
    netcheck = os.path.abspath(args.netcheck)

    problems = netbed.missing_prerequisites() + real_collector.missing_prerequisites()
    if problems:
        print("demo: " + "; ".join(problems), file=sys.stderr)
        return 1
    real = probeworld.RealServer(os.path.abspath(args.collector))
    with probeworld.build(args.server_url, args.probe_domain, real=real) as world:
        for line, name in SCHOOLS:
            school = world.add_school(probeworld.resolv_conf(line.nameserver))
            say(f"\n## {name}: {line.label} line, nameserver {line.nameserver}, "
                f"address {school.outbound_ip}\n\n")
            run_typed(world.bed, school, netcheck, name)
        records = world.collectors[probeworld.NORMAL].table("records")
        say(f"\n## records stored by the collection server ({len(records)}), "
            "read back with netcheck-collector export\n\n")
        for number, record in enumerate(records, 1):
            show_record(number, record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
