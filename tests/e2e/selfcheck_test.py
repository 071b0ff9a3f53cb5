#!/usr/bin/env python3
"""The built netcheck, run for real inside isolated network namespaces.

    selfcheck_test.py NETCHECK --limits LIMITS.json [--server-url URL] [--probe-domain NAME]
                      [--cases NAME,...] [--collector NETCHECK-COLLECTOR]
                      [unittest options]

One bed holds a DNS stand-in answering the probe name per carrier line, a
stand-in collection server and one stand-in per fault, and a school
namespace per situation. With --collector the normal server is the real one
(the built netcheck-collector behind the shipped nginx site, on SQLite),
and what it stored is read back with its export, byte for byte. Every case
runs once, all of them at the same time; the tests then check each run's
whole standard output, its empty standard error and exit status 0, what the
servers recorded, and where the DNS queries went.
`--cases` runs only the named cases (and the tests about them).

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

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
from suite import SETTINGS, netbed, probeworld
from probeworld import EDUCATION, MOBILE, NORMAL, TELECOM, UNICOM, resolv_conf

SILENT_NS = probeworld.SILENT_NAMESERVER

# Collection servers beside the normal one, one per fault.
SERVERS = {
    "500": probeworld.Server(respond=("ip=status:500:busy", "submit=status:500:busy")),
    "untrusted": probeworld.Server(untrusted=True),
    "slow-ip": probeworld.Server(respond=("ip=silent",)),
}


@dataclasses.dataclass(frozen=True)
class Free:
    """A part of the output whose text is the platform's: matched by pattern."""
    pattern: str
    shown: str


@dataclasses.dataclass(frozen=True)
class SchoolPlan:
    key: str
    resolv_conf: str
    nameservers: tuple[str, ...]      # what the resolver file lists, in order
    server: str = NORMAL              # the collection server it reaches
    links: tuple[netbed.Link, ...] = (netbed.Link("eth0"),)
    default_link: str | None = None
    source_on_loopback: bool = False
    probe_hosts: tuple[str, ...] = ()  # hosts-file addresses for the probe name


SCHOOLS = {s.key: s for s in [
    SchoolPlan("mobile", resolv_conf(MOBILE.nameserver), (MOBILE.nameserver,)),
    SchoolPlan("telecom", resolv_conf(TELECOM.nameserver), (TELECOM.nameserver,)),
    SchoolPlan("unicom", resolv_conf(UNICOM.nameserver), (UNICOM.nameserver,)),
    SchoolPlan("education", f"  nameserver {EDUCATION.nameserver}  \r\n",
               (EDUCATION.nameserver,)),
    # Two interfaces share the one list, which names a server twice; the
    # default route leaves through the second interface.
    SchoolPlan("two-interfaces",
               "# school router first\n"
               f"nameserver {TELECOM.nameserver}\n"
               f"nameserver {UNICOM.nameserver}\n"
               f"nameserver\t{MOBILE.nameserver}\n"
               f"nameserver {TELECOM.nameserver}\n",
               (TELECOM.nameserver, UNICOM.nameserver, TELECOM.nameserver),
               links=(netbed.Link("eth0"), netbed.Link("eth1", extra=1, ipv6=True)),
               default_link="eth1"),
    SchoolPlan("unlisted-outbound", resolv_conf(UNICOM.nameserver), (UNICOM.nameserver,),
               source_on_loopback=True),
    SchoolPlan("no-nameserver", "# nothing configured\n", (),
               probe_hosts=(EDUCATION.marker, "2001:db8::61")),
    SchoolPlan("server-down", resolv_conf(MOBILE.nameserver), (MOBILE.nameserver,),
               server=probeworld.NO_SERVER),
    SchoolPlan("server-500", resolv_conf(TELECOM.nameserver), (TELECOM.nameserver,),
               server="500"),
    SchoolPlan("untrusted-cert", resolv_conf(UNICOM.nameserver), (UNICOM.nameserver,),
               server="untrusted"),
    SchoolPlan("slow-ip", resolv_conf(EDUCATION.nameserver), (EDUCATION.nameserver,),
               server="slow-ip"),
    SchoolPlan("silent-nameserver", resolv_conf(SILENT_NS), (SILENT_NS,)),
    # Only asked for the version: no packet may leave it.
    SchoolPlan("version", resolv_conf(MOBILE.nameserver), (MOBILE.nameserver,)),
]}

RULE = "=" * 37
BANNER = f"{RULE}\n    网络环境连通性与 DNS 自检工具\n{RULE}\n"
PROMPT = probeworld.PROMPT
UPLOADED = probeworld.UPLOADED + "\n"


def connection_error(must_mention: str = "") -> Free:
    mention = f"(?=[^\n]*(?i:{must_mention}))" if must_mention else ""
    about = f" about {must_mention}" if must_mention else ""
    return Free(rf"{re.escape(probeworld.NOT_CONNECTED)} \({mention}[^\n]+\)\n",
                f"{probeworld.NOT_CONNECTED} (<transport error{about}>)\n")


@dataclasses.dataclass(frozen=True)
class Case(suite.Case):
    school: str
    typed: bytes | None           # None: end of input at once
    expect_school: str
    probe: str | Free
    upload: str | Free = UPLOADED
    public_ip: bool = True        # the server reports the school's address
    stored: bool = True           # the server keeps the record
    posted: bool = False          # the server got the record but refused it
    no_netstat: bool = False      # search path without netstat
    broken_pipe: bool = False     # the reader goes away after the prompt
    args: tuple[str, ...] = ()    # the command line after the program's name
    prints_version: bool = False  # the run only prints the version
    bound: float = suite.LONG     # the run ends within this many seconds


CASES = suite.table(
    # The mobile line answers AAAA too: the report must leave that out.
    Case("mobile", "mobile", "  北京市第一中学 \r\n".encode(), "北京市第一中学", MOBILE.answer),
    Case("telecom", "telecom", "电信路小学\n".encode(), "电信路小学", TELECOM.answer),
    Case("unicom", "unicom", "联通 实验中学".encode(), "联通 实验中学", UNICOM.answer),
    Case("education", "education", "<b>&\"师大附中\"\n".encode(), "<b>&\"师大附中\"",
         EDUCATION.answer),
    Case("two-interfaces", "two-interfaces", b"Two Interfaces High\n", "Two Interfaces High",
         TELECOM.answer),
    Case("unlisted-outbound", "unlisted-outbound", "无名网卡中学\n".encode(), "无名网卡中学",
         UNICOM.answer),
    Case("no-nameserver", "no-nameserver", "山区小学\n".encode(), "山区小学",
         EDUCATION.answer),
    Case("end-of-input", "mobile", None, "未知学校", MOBILE.answer),
    Case("no-netstat", "mobile", "无表中学\n".encode(), "无表中学", MOBILE.answer,
         no_netstat=True),
    Case("broken-pipe", "mobile", "断管中学\n".encode(), "断管中学", MOBILE.answer,
         broken_pipe=True),
    Case("server-down", "server-down", "断网中学\n".encode(), "断网中学", MOBILE.answer,
         upload=connection_error("connect"), public_ip=False, stored=False),
    Case("server-500", "server-500", "忙碌中学\n".encode(), "忙碌中学", TELECOM.answer,
         upload="上报失败, 服务端返回异常状态码: 500, 信息: busy\n", public_ip=False,
         stored=False, posted=True),
    Case("untrusted-cert", "untrusted-cert", "假证中学\n".encode(), "假证中学", UNICOM.answer,
         upload=connection_error("certificate"), public_ip=False, stored=False),
    # The address request gives up at its limit, the probe at its own.
    Case("slow-ip", "slow-ip", "慢速中学\n".encode(), "慢速中学", EDUCATION.answer,
         public_ip=False, bound=suite.limits().public_ip_seconds + suite.LONG),
    Case("silent-nameserver", "silent-nameserver", "静默中学\n".encode(), "静默中学",
         Free(r"解析失败: (?i:[^\n]*timeout[^\n]*)", "解析失败: <resolver timeout>"),
         bound=suite.limits().probe_seconds + suite.LONG),
    # Exactly one argument, --version, prints what the program is and stops;
    # any other command line is an ordinary run.
    Case("version", "version", None, "", "", args=("--version",),
         stored=False, prints_version=True, bound=suite.RUN),
    Case("extra-arguments", "mobile", "参数中学\n".encode(), "参数中学", MOBILE.answer,
         args=("--version", "--help")),
)


@dataclasses.dataclass
class Evidence:
    schools: dict[str, netbed.School]
    interface_order: dict[str, list[str]]
    netstat: dict[str, str]
    results: dict[str, netbed.Result]
    records: dict[str, list[dict]]       # server name -> stored records
    requests: dict[str, list[dict]]      # server name -> requests seen
    connections: dict[str, list[dict]]   # server name -> connections accepted
    queries: list[dict]
    uploads: list[dict]                  # the real collector's export, if it runs


EVIDENCE: Evidence | None = None


def run_env(bed: netbed.Bed, case: Case) -> dict:
    return probeworld.environment(suite.search_path(bed, netstat=not case.no_netstat))


def run_with_early_close(bed: netbed.Bed, school: netbed.School, case: Case) -> netbed.Result:
    """Reads up to the prompt, closes standard output, then types the name."""
    began = time.monotonic()
    proc = bed.start(school, [SETTINGS.netcheck, *case.args], env=run_env(bed, case),
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    deadline = began + suite.run_timeout()
    while PROMPT.encode() not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    proc.stdout.close()
    proc.stdout = None
    try:
        proc.stdin.write(case.typed)
        proc.stdin.close()
    except BrokenPipeError:
        pass
    proc.stdin = None
    try:
        _, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return netbed.Result(proc.returncode, seen, err, time.monotonic() - began)


def run_case(bed: netbed.Bed, school: netbed.School, case: Case) -> netbed.Result:
    if case.broken_pipe:
        return run_with_early_close(bed, school, case)
    return suite.run(bed, school, case.typed, argv=[SETTINGS.netcheck, *case.args],
                     env=run_env(bed, case))


def gather() -> Evidence:
    with suite.build_world(SERVERS) as world:
        bed = world.bed
        schools = {
            plan.key: world.add_school(plan.resolv_conf, server=plan.server, links=plan.links,
                                       default_link=plan.default_link,
                                       source_on_loopback=plan.source_on_loopback,
                                       probe_hosts=plan.probe_hosts)
            for plan in SCHOOLS.values()}
        netstat = {key: bed.capture(s, ["netstat", "-rn", "-f", "inet"]).stdout.decode()
                   for key, s in schools.items()}
        order = {key: [n for n in bed.interface_order(s) if n != "lo"]
                 for key, s in schools.items()}

        results = suite.run_all(CASES, lambda case: run_case(bed, schools[case.school], case))

        return Evidence(
            schools=schools, interface_order=order, netstat=netstat, results=results,
            records={n: c.table("records") for n, c in world.collectors.items()},
            requests={n: c.table("requests") for n, c in world.collectors.items()},
            connections={n: c.table("connections") for n, c in world.collectors.items()},
            queries=world.dns.queries(),
            uploads=world.collectors[NORMAL].uploads() if suite.real_collector() else [])


def needs(*names: str):
    return suite.needs(CASES, *names)


def setUpModule() -> None:
    global EVIDENCE
    suite.choose(CASES)
    # Only the schools the chosen cases run in.
    for key in set(SCHOOLS) - {case.school for case in CASES.values()}:
        del SCHOOLS[key]
    EVIDENCE = gather()


# -- what each case must show --------------------------------------------------

def outbound_if(plan: SchoolPlan, school: netbed.School) -> str:
    name = "未知" if plan.source_on_loopback else school.default_link
    return f"{name} ({school.outbound_ip})"


def listed(plan: SchoolPlan) -> list[tuple[str, list[str]]]:
    school = EVIDENCE.schools[plan.key]
    return [(name, school.link(name).ips) for name in EVIDENCE.interface_order[plan.key]]


def expected_record(case: Case) -> dict:
    plan = SCHOOLS[case.school]
    school = EVIDENCE.schools[plan.key]
    unique = list(dict.fromkeys(plan.nameservers))
    return {
        "school": case.expect_school,
        "local_ip": school.outbound_ip,
        "public_ip": school.outbound_ip if case.public_ip else "",
        "configured_dns": ", ".join(unique),
        "interfaces_info": ";".join(f"{name}|{','.join(ips)}|{','.join(plan.nameservers)}"
                                    for name, ips in listed(plan)),
        "routes": "无法获取路由表" if case.no_netstat else EVIDENCE.netstat[plan.key],
        "outbound_if": outbound_if(plan, school),
        "c4_result": case.probe,
    }


def expected_stdout(case: Case) -> list[str | Free]:
    plan = SCHOOLS[case.school]
    record = expected_record(case)
    parts: list[str | Free] = [
        BANNER,
        PROMPT,
        probeworld.COLLECTING + "\n",
        "\n",
        f"{probeworld.REPORT_START}      {record['school']}\n",
        f"本地配置 IP:      {record['outbound_if']}\n",
        f"{probeworld.PUBLIC_IP_LABEL}{record['public_ip']}\n",
        f"DNS拨测多线域名{SETTINGS.probe_domain}结果:  ", case.probe, "\n",
        "DNS配置信息:\n",
    ]
    for name, ips in listed(plan):
        parts.append(f"  > {name}\n    IP:  {', '.join(ips)}\n"
                     f"    DNS: {', '.join(plan.nameservers)}\n")
    parts += ["\n", "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n", probeworld.UPLOADING + "\n",
              case.upload]
    return parts


def project_version() -> str:
    with open(os.path.join(suite.ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(netcheck VERSION ([0-9.]+)", f.read(), re.M).group(1)


def version_stdout() -> list[str | Free]:
    """What --version prints: the build's settings, then the libraries' own
    versions, which are the platform's."""
    def free(label: str) -> Free:
        return Free(rf"{label}: [^\s][^\n]*\n", f"{label}: <running version>\n")
    return [f"netcheck {project_version()}\n",
            f"server: {SETTINGS.server_url}\n",
            f"probe domain: {SETTINGS.probe_domain}\n",
            Free(r"platform: linux-(x86_64|aarch64|loongarch64)\n", "platform: linux-<machine>\n"),
            free("libcurl"), free("TLS"), free("c-ares")]


def matches(parts: list[str | Free], text: str) -> bool:
    pattern = "".join(p.pattern if isinstance(p, Free) else re.escape(p) for p in parts)
    return re.fullmatch(pattern, text, re.DOTALL) is not None


def shown(parts: list[str | Free]) -> str:
    return "".join(p.shown if isinstance(p, Free) else p for p in parts)


class SelfCheckTest(unittest.TestCase):
    maxDiff = None

    def assert_matches(self, parts: list[str | Free], text: str) -> None:
        if not matches(parts, text):
            self.assertEqual(text, shown(parts))

    def assert_record(self, expected: dict, got: dict) -> None:
        for key, want in expected.items():
            with self.subTest(field=key):
                text = got.get(key)
                if not isinstance(text, str):
                    self.fail(f"{key}: {text!r}")
                self.assert_matches([want], text)

    def test_runs_end_cleanly_within_bounds(self):
        for name, case in CASES.items():
            with self.subTest(name):
                result = EVIDENCE.results[name]
                self.assertEqual(result.stderr.decode(errors="replace"), "")
                self.assertEqual(result.returncode, 0)
                self.assertLess(result.elapsed, case.bound)

    def test_console_output_byte_for_byte(self):
        for name, case in CASES.items():
            if case.broken_pipe:
                continue
            with self.subTest(name):
                out = EVIDENCE.results[name].stdout.decode("utf-8")  # strict
                want = version_stdout() if case.prints_version else expected_stdout(case)
                self.assert_matches(want, out)

    def test_real_collector_stores_the_bytes_sent(self):
        # The contract allows exactly one byte form for a record, so a stored
        # body in that form that reads as the expected record holds exactly
        # the bytes the program sent.
        if not suite.real_collector():
            self.skipTest("the stand-in collection server runs")
        import collector_contract
        contract = collector_contract.Contract.load()
        stored = [case for case in CASES.values()
                  if case.stored and SCHOOLS[case.school].server == NORMAL]
        self.assertEqual(len(EVIDENCE.uploads), len(stored))
        for case in stored:
            with self.subTest(case.name):
                school = EVIDENCE.schools[case.school]
                rows = [row for row in EVIDENCE.uploads
                        if row["record"]["school"] == case.expect_school]
                self.assertEqual(len(rows), 1)
                row = rows[0]
                self.assertEqual(contract.body_problems("POST", "/api/client_submit",
                                                        "application/json", row["body"]), [])
                self.assertEqual(json.loads(row["body"]), row["record"])
                self.assert_record(expected_record(case), row["record"])
                self.assertEqual((row["caller_address"], row["host"]),
                                 (school.outbound_ip,
                                  netbed.split_base_url(SETTINGS.server_url)[0]))

    @needs("broken-pipe")
    def test_prompt_shows_before_any_input(self):
        # Its record, uploaded after the reader went away, is checked with the others.
        out = EVIDENCE.results["broken-pipe"].stdout.decode("utf-8")
        self.assertEqual(out, BANNER + PROMPT)

    def test_server_stores_each_record(self):
        for name, case in CASES.items():
            if not case.stored:
                continue
            with self.subTest(name):
                server = SCHOOLS[case.school].server
                rows = [r for r in EVIDENCE.records[server] if r["school"] == case.expect_school]
                self.assertEqual(len(rows), 1, f"records named {case.expect_school}")
                self.assert_record(expected_record(case), rows[0])

    def test_uploads_are_json_posts(self):
        for server, requests in EVIDENCE.requests.items():
            for i, request in enumerate(requests):
                if request["path"] != "/api/client_submit":
                    continue
                with self.subTest(server=server, request=i):
                    self.assertEqual(request["method"], "POST")
                    self.assertEqual(request["content_type"], "application/json")

    @needs("server-500")
    def test_refused_upload_carried_the_record(self):
        case = CASES["server-500"]
        requests = EVIDENCE.requests["500"]
        self.assertEqual([(r["method"], r["path"], r["status"]) for r in requests],
                         [("GET", "/api/ip", 500), ("POST", "/api/client_submit", 500)])
        self.assert_record(expected_record(case), json.loads(requests[1]["body"]))
        self.assertEqual(EVIDENCE.records["500"], [])

    @needs("untrusted-cert")
    def test_untrusted_certificate_gets_no_request(self):
        school = EVIDENCE.schools["untrusted-cert"]
        self.assertIn(school.outbound_ip,
                      [c["peer"] for c in EVIDENCE.connections["untrusted"]])
        self.assertEqual(EVIDENCE.requests["untrusted"], [])

    @needs("version")
    def test_version_sends_nothing(self):
        school = EVIDENCE.schools["version"]
        self.assertEqual([q for q in EVIDENCE.queries if q["client"] == school.outbound_ip], [])
        for server, connections in EVIDENCE.connections.items():
            with self.subTest(server):
                self.assertNotIn(school.outbound_ip, [c["peer"] for c in connections])

    def test_probe_queries_go_to_the_outbound_nameserver_over_udp(self):
        for key, plan in SCHOOLS.items():
            if all(c.prints_version for c in CASES.values() if c.school == key):
                continue  # test_version_sends_nothing
            school = EVIDENCE.schools[key]
            mine = [q for q in EVIDENCE.queries if q["client"] == school.outbound_ip]
            with self.subTest(key):
                if not plan.nameservers:
                    self.assertEqual(mine, [])
                    continue
                self.assertNotEqual(mine, [])
                for q in mine:
                    self.assertEqual(q["qname"].rstrip(".").lower(),
                                     SETTINGS.probe_domain.rstrip(".").lower())
                    self.assertEqual((q["server"], q["port"]), (plan.nameservers[0], 53))
                if plan.source_on_loopback:
                    continue  # the system resolver asked, in its own way
                self.assertEqual({q["proto"] for q in mine}, {"udp"})
                self.assertLessEqual({"A", "AAAA"}, {q["qtype"] for q in mine})


def main() -> int:
    return suite.main("the end-to-end runs in the test bed")


if __name__ == "__main__":
    sys.exit(main())
