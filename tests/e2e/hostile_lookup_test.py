#!/usr/bin/env python3
"""The installed netcheck against a hostile network: nameservers that never
answer (with and without an HTTPS proxy) and a server that answers but never
finishes its body.

    hostile_lookup_test.py NETCHECK [--server-url URL] [--probe-domain NAME] [unittest options]

One table of cases, each a school of the test bed. Every case runs once, all
at the same time; the tests then check the time each step took (with slack),
that nothing of the run is left in its namespace, the console outcome and
what the stand-in server stored.

Step times come from two clocks of the same machine: the moment each output
line appeared, and the DNS stand-in's arrival time of each query. The public
address step starts with the first query for the server's name and ends
before the first query for the probe name (the route table is read in
between).

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import json
import os
import re
import select
import subprocess
import sys
import time
import unittest

import suite
from suite import SETTINGS, netbed

RUN_TIMEOUT = 90.0
# Allowance for scheduling on a loaded machine, on top of each limit.
SLACK = 0.5

PUBLIC_IP_LIMIT = 5.0
UPLOAD_CONNECT_LIMIT = 10.0

SERVER = "10.43.0.1"
SERVER_SLOW_BODY = "10.43.0.5"
PROXY = "10.43.0.8"
PROXY_PORT = 3128
# Nameservers that hear every query and answer none.
SILENT = (netbed.SILENT_NAMESERVER, "10.53.0.97", "10.53.0.98")

UPLOADED = "上报成功！感谢您的配合。\n"
REPORT_START = "学校名称:"
UPLOAD_START = "正在上报至服务器...\n"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    resolv_conf: str
    server: str | None            # what the hosts file maps the server's name to
    upload: str                   # pattern of the outcome line
    public_ip: bool               # the server reports the school's address
    stored: bool                  # the server keeps the record
    public_ip_bound: float        # the public-address step ends within this
    upload_bound: float           # the upload step ends within this
    run_bound: float              # the whole run ends within this
    proxy: bool = False           # HTTPS_PROXY names the bed's proxy


def silent_conf(count: int) -> str:
    return "".join(f"nameserver {address}\n" for address in SILENT[:count])


CASES = {c.name: c for c in [
    # The server's name is in no hosts file and every nameserver is silent:
    # both exchanges give up on the lookup at their own limits.
    Case("server-name-behind-one-silent-nameserver", silent_conf(1), None,
         r"上报失败: 连接服务器错误 \([^\n]*(?i:resolv)[^\n]*\)\n", False, False,
         PUBLIC_IP_LIMIT + SLACK, UPLOAD_CONNECT_LIMIT + SLACK, 25.0),
    Case("server-name-behind-three-silent-nameservers", silent_conf(3), None,
         r"上报失败: 连接服务器错误 \([^\n]*(?i:resolv)[^\n]*\)\n", False, False,
         PUBLIC_IP_LIMIT + SLACK, UPLOAD_CONNECT_LIMIT + SLACK, 25.0),
    # With a proxy the server's name is the proxy's to look up: nothing is
    # asked of the silent nameservers, and both exchanges go through.
    Case("server-name-through-proxy-behind-silent-nameservers", silent_conf(3), None,
         re.escape(UPLOADED), True, True, 1.0, 3.0, 15.0, proxy=True),
    # The upload is answered 200 with a body of one byte a second: the status
    # decides at once.
    Case("upload-200-with-slow-body", f"nameserver {netbed.CARRIER_LINES['mobile'][0]}\n",
         SERVER_SLOW_BODY, re.escape(UPLOADED), True, True,
         PUBLIC_IP_LIMIT, 3.0, 15.0),
]}


@dataclasses.dataclass
class Run:
    returncode: int
    lines: list[tuple[float, str]]  # (wall-clock time, line) as they appeared
    stderr: str
    elapsed: float
    left_running: list[str]         # PIDs still in the school's namespace


@dataclasses.dataclass
class Evidence:
    schools: dict[str, netbed.School]
    runs: dict[str, Run]
    records: dict[str, list[tuple]]     # server address -> (school, public_ip)
    requests: dict[str, list[tuple]]    # server address -> (peer, path)
    queries: list[dict]
    proxied: list[dict]                 # the proxy's requests


EVIDENCE: Evidence | None = None


def namespace_pids(ns: str) -> list[str]:
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True,
                         timeout=10, check=False).stdout
    return out.split()


def run_timed(bed: netbed.Bed, school: netbed.School, name: str) -> Run:
    """Runs netcheck, stamping each output line with the time it appeared."""
    began = time.monotonic()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    if CASES[name].proxy:
        env["HTTPS_PROXY"] = f"http://{PROXY}:{PROXY_PORT}"
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
        if variable in os.environ:
            env[variable] = os.environ[variable]
    proc = bed.start(school, [SETTINGS.netcheck], env=env, stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(f"{name}\n".encode())
    proc.stdin.close()
    proc.stdin = None
    lines: list[tuple[float, str]] = []
    pending = b""
    deadline = began + RUN_TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        now = time.time()
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append((now, line.decode("utf-8", errors="replace") + "\n"))
    if pending:
        lines.append((time.time(), pending.decode("utf-8", errors="replace")))
    try:
        _, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    elapsed = time.monotonic() - began
    return Run(proc.returncode, lines, err.decode(errors="replace"), elapsed,
               namespace_pids(school.ns))


def read_log(path: str) -> list[dict]:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def gather() -> Evidence:
    host, port = netbed.split_base_url(SETTINGS.server_url)
    with netbed.Bed() as bed:
        certs = bed.make_certs(host)
        dns_addresses = netbed.probe_zone_addresses() + list(SILENT[1:])
        servers = [SERVER, SERVER_SLOW_BODY, PROXY]
        bed.add_upstream_addresses(*dns_addresses, *servers)
        config = netbed.probe_zone_config(SETTINGS.probe_domain)
        config["silent_servers"] = list(SILENT)
        dns = bed.start_dns(dns_addresses, config)
        collectors = {
            SERVER: bed.start_collector(SERVER, port, certs),
            SERVER_SLOW_BODY: bed.start_collector(
                SERVER_SLOW_BODY, port, certs,
                respond=("submit=trickle:200:stored, thank you for taking part",)),
        }
        proxy_log = bed.start_proxy(PROXY, PROXY_PORT, {host: SERVER})
        bed.wait_ready()
        schools = {}
        for case in CASES.values():
            hosts = {host: [case.server]} if case.server else {}
            schools[case.name] = bed.add_school([netbed.Link("eth0")],
                                                resolv_conf=case.resolv_conf, hosts=hosts,
                                                certs=certs)
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {name: pool.submit(run_timed, bed, schools[name], name)
                       for name in CASES}
            runs = {name: f.result() for name, f in futures.items()}
        return Evidence(
            schools=schools, runs=runs,
            records={a: c.rows("SELECT school, public_ip FROM records") for a, c in
                     collectors.items()},
            requests={a: c.rows("SELECT c.peer, r.path FROM requests r JOIN connections c"
                                " ON r.connection_id = c.id") for a, c in collectors.items()},
            queries=dns.queries(), proxied=read_log(proxy_log))


def setUpModule() -> None:
    global EVIDENCE
    EVIDENCE = gather()


def line_time(run: Run, text: str) -> float:
    return next(at for at, line in run.lines if line.startswith(text))


def public_ip_step(case_name: str) -> float:
    """From the first query for the server's name (or the report's start,
    when there was none) back to the first query for the probe name."""
    school = EVIDENCE.schools[case_name]
    host, _ = netbed.split_base_url(SETTINGS.server_url)
    mine = [q for q in EVIDENCE.queries if q["client"] == school.outbound_ip]
    server_queries = [q["at"] for q in mine if (q["qname"] or "").rstrip(".") == host]
    probe_queries = [q["at"] for q in mine
                     if (q["qname"] or "").rstrip(".") == SETTINGS.probe_domain]
    if not server_queries:
        return 0.0  # the hosts file answered
    return min(probe_queries) - min(server_queries)


def seen_from(case: Case, school: netbed.School) -> str:
    """The address the collection server sees the school's requests from."""
    return PROXY if case.proxy else school.outbound_ip


def upload_step(run: Run) -> float:
    return run.lines[-1][0] - line_time(run, UPLOAD_START)


class HostileLookupTest(unittest.TestCase):
    maxDiff = None

    def test_proxy_looks_the_server_name_up(self):
        host, port = netbed.split_base_url(SETTINGS.server_url)
        for name, case in CASES.items():
            if not case.proxy:
                continue
            school = EVIDENCE.schools[name]
            with self.subTest(name):
                asked = [q for q in EVIDENCE.queries if q["client"] == school.outbound_ip
                         and (q["qname"] or "").rstrip(".") == host]
                self.assertEqual(asked, [])
                tunnels = [p["target"] for p in EVIDENCE.proxied
                           if p["client"] == school.outbound_ip]
                self.assertTrue(tunnels)
                self.assertEqual(set(tunnels), {f"{host}:{port}"})

    def test_runs_end_cleanly_within_bounds(self):
        for name, case in CASES.items():
            run = EVIDENCE.runs[name]
            with self.subTest(name):
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.returncode, 0)
                self.assertLess(run.elapsed, case.run_bound)
                self.assertEqual(run.left_running, [])

    def test_each_step_ends_within_its_limit(self):
        for name, case in CASES.items():
            run = EVIDENCE.runs[name]
            with self.subTest(name):
                get, upload = public_ip_step(name), upload_step(run)
                print(f"\n{name}: public address {get:.3f} s, upload {upload:.3f} s, "
                      f"run {run.elapsed:.3f} s", file=sys.stderr)
                self.assertLess(get, case.public_ip_bound)
                self.assertLess(upload, case.upload_bound)

    def test_silent_nameservers_heard_the_server_name(self):
        host, _ = netbed.split_base_url(SETTINGS.server_url)
        for name, case in CASES.items():
            if case.server or case.proxy:
                continue
            school = EVIDENCE.schools[name]
            with self.subTest(name):
                asked = {q["server"] for q in EVIDENCE.queries
                         if q["client"] == school.outbound_ip
                         and (q["qname"] or "").rstrip(".") == host}
                self.assertTrue(asked)
                self.assertLessEqual(asked, set(SILENT))

    def test_outcome_and_public_address(self):
        for name, case in CASES.items():
            run = EVIDENCE.runs[name]
            school = EVIDENCE.schools[name]
            with self.subTest(name):
                out = "".join(line for _, line in run.lines)
                address = seen_from(case, school) if case.public_ip else ""
                self.assertIn(f"NAT出口 IP:       {address}\n", out)
                self.assertRegex(out, re.escape(UPLOAD_START) + case.upload + r"\Z")

    def test_server_stores_only_what_reached_it(self):
        for name, case in CASES.items():
            school = EVIDENCE.schools[name]
            with self.subTest(name):
                stored = [r for rows in EVIDENCE.records.values() for r in rows
                          if r[0] == name]
                seen = [r for rows in EVIDENCE.requests.values() for r in rows
                        if r[0] == seen_from(case, school)]
                if case.stored:
                    self.assertEqual(stored, [(name, seen_from(case, school))])
                    self.assertEqual(sorted(path for _, path in seen),
                                     ["/api/client_submit", "/api/ip"])
                else:
                    self.assertEqual(stored, [])
                    self.assertEqual(seen, [])


if __name__ == "__main__":
    sys.exit(suite.main("the hostile lookup tests"))
