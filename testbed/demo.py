#!/usr/bin/env python3
"""Shows a whole self-check in a test bed: two schools on different carrier
lines each run netcheck with a school name typed in, then the records the
stand-in collection server stored are printed. Needs root on Linux.

    demo.py NETCHECK [--server-url URL] [--probe-domain NAME]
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

COLLECTOR = "10.43.0.1"
PROMPT = "请输入您的学校名称 (按回车确认): ".encode()
RUN_TIMEOUT = 60.0
SCHOOLS = [("mobile", "第一实验中学"), ("unicom", "城南小学")]
FIELDS = ("school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
          "outbound_if", "c4_result")


def say(text: str) -> None:
    sys.stdout.buffer.write(text.encode())
    sys.stdout.buffer.flush()


def run_typed(bed: netbed.Bed, school: netbed.School, netcheck: str, typed: str) -> int:
    """Runs netcheck, passing its output through and typing the name at the prompt."""
    proc = bed.start(school, [netcheck], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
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
    for field in FIELDS:
        lines = (record.get(field) or "").splitlines() or [""]
        say(f"  {field + ':':17}{lines[0]}\n")
        for more in lines[1:]:
            say(f"  {'':17}{more}\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("netcheck")
    parser.add_argument("--server-url", default="https://collector.example.org/")
    parser.add_argument("--probe-domain", default="probe.example.org")
    args = parser.parse_args()
    netcheck = os.path.abspath(args.netcheck)

    problems = netbed.missing_prerequisites()
    if problems:
        print("demo: " + "; ".join(problems), file=sys.stderr)
        return 1
    host, port = netbed.split_base_url(args.server_url)
    with netbed.Bed() as bed:
        certs = bed.make_certs(host)
        bed.add_upstream_addresses(*netbed.probe_zone_addresses(), COLLECTOR)
        bed.start_dns(netbed.probe_zone_addresses(),
                      netbed.probe_zone_config(args.probe_domain))
        collector = bed.start_collector(COLLECTOR, port, certs)
        bed.wait_ready()
        for line, name in SCHOOLS:
            nameserver, _, label = netbed.CARRIER_LINES[line]
            school = bed.add_school([netbed.Link("eth0")],
                                    resolv_conf=f"nameserver {nameserver}\n",
                                    hosts={host: [COLLECTOR]}, certs=certs)
            say(f"\n## {name}: {label} line, nameserver {nameserver}, "
                f"address {school.outbound_ip}\n\n")
            run_typed(bed, school, netcheck, name)
        records = collector.rows(f"SELECT {', '.join(FIELDS)} FROM records ORDER BY id")
        say(f"\n## records stored by the stand-in collection server ({len(records)})\n\n")
        for number, row in enumerate(records, 1):
            show_record(number, dict(zip(FIELDS, row)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
