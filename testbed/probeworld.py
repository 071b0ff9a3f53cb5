"""The world every script runs netcheck in, and what netcheck says there.

The probe name is answered per carrier line: each line has a nameserver of
its own that gives the line's marker address for it, and three more
nameservers hear every query and answer none. Collection-server stand-ins
sit on addresses of their own, each under a name; one more address has no
listener, and packets to another vanish.

build() makes a test bed (netbed.Bed) holding that world, with whichever
collection servers a script names beside the normal one, and an HTTPS proxy
when asked. World.add_school then adds a school whose hosts file maps the
collection server's name to the server it should reach. The end-to-end
suites, memcheck, the demo and the benchmark all build their beds here.

Python 3 standard library only; needs root and iproute2 (see netbed).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sqlite3
import sys

import netbed
import real_collector


class ContractViolation(AssertionError):
    """A collection server received a request its contract does not allow."""


# The build settings of netcheck when nothing else is said.
DEFAULT_SERVER_URL = "https://collector.example.org/"
DEFAULT_PROBE_DOMAIN = "probe.example.org"


def add_program_arguments(parser: argparse.ArgumentParser) -> None:
    """NETCHECK [--server-url URL] [--probe-domain NAME]: the program to run
    and the settings it was built with."""
    parser.add_argument("netcheck")
    parser.add_argument("--server-url", default=DEFAULT_SERVER_URL)
    parser.add_argument("--probe-domain", default=DEFAULT_PROBE_DOMAIN)


def environment(path: str = netbed.SEARCH_PATH, **more: str) -> dict:
    """Exactly the environment netcheck runs with: a search path, `more`,
    and the sanitizers' settings when a sanitized build is being tested."""
    env = {"PATH": path, **more}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


# -- what netcheck says -------------------------------------------------------

PROMPT = "请输入您的学校名称 (按回车确认): "
COLLECTING = "正在收集网络信息，请稍候..."
REPORT_START = "学校名称:"
PUBLIC_IP_LABEL = "NAT出口 IP:       "
UPLOADING = "正在上报至服务器..."
UPLOADED = "上报成功！感谢您的配合。"
# Every failed upload's line starts with UPLOAD_FAILED; one that never got
# an answer goes on with NOT_CONNECTED's rest and " (libcurl's text)".
UPLOAD_FAILED = "上报失败"
NOT_CONNECTED = "上报失败: 连接服务器错误"
# The record's routes when netstat gave nothing usable.
NO_ROUTES = "无法获取路由表"


# -- carrier lines and nameservers --------------------------------------------

@dataclasses.dataclass(frozen=True)
class CarrierLine:
    nameserver: str   # the address that answers for this line
    marker: str       # what it answers for the probe name
    label: str        # the line's name in netcheck's report

    @property
    def answer(self) -> str:
        """The probe's result as netcheck reports it on this line."""
        return f"{self.marker} ({self.label})"


MOBILE = CarrierLine("10.53.0.1", "112.0.0.139", "移动")
TELECOM = CarrierLine("10.53.0.2", "218.0.0.189", "电信")
UNICOM = CarrierLine("10.53.0.3", "221.0.0.130", "联通")
EDUCATION = CarrierLine("10.53.0.4", "166.111.0.61", "教育网")
CARRIER_LINES = (MOBILE, TELECOM, UNICOM, EDUCATION)
# Beside its IPv4 marker the mobile line also answers AAAA with this.
MOBILE_AAAA = "2001:db8::1"
# Nameservers that hear every query and answer none.
SILENT_NAMESERVERS = ("10.53.0.99", "10.53.0.97", "10.53.0.98")
SILENT_NAMESERVER = SILENT_NAMESERVERS[0]


def resolv_conf(*nameservers: str) -> str:
    """A resolver file listing `nameservers` in order."""
    return "".join(f"nameserver {address}\n" for address in nameservers)


def probe_zone_config(domain: str) -> dict:
    """DNS stand-in configuration answering `domain` per carrier line."""
    zones: dict = {"*": {}}
    for line in CARRIER_LINES:
        zones[line.nameserver] = {domain: {"A": [line.marker]}}
    zones[MOBILE.nameserver][domain]["AAAA"] = [MOBILE_AAAA]
    return {"zones": zones, "silent_servers": list(SILENT_NAMESERVERS)}


def nameserver_addresses() -> list[str]:
    return [line.nameserver for line in CARRIER_LINES] + list(SILENT_NAMESERVERS)


# -- collection servers and the proxy ------------------------------------------

@dataclasses.dataclass(frozen=True)
class Server:
    """A collection-server stand-in: `respond` holds its ENDPOINT=ANSWER
    faults (see collector_standin.py); `untrusted` gives it a certificate
    from a CA nobody trusts."""
    respond: tuple[str, ...] = ()
    untrusted: bool = False


# The server every world has, answering as the real one does.
NORMAL = "normal"
# Names of the two addresses without a server: nothing listens on the
# first (connections are refused), and packets to the second vanish.
NO_SERVER = "nothing-listens"
VANISHING = "vanishing"

SERVER_NET = "10.43.0"
NO_SERVER_ADDRESS = f"{SERVER_NET}.254"
VANISHING_ADDRESS = f"{SERVER_NET}.253"
PROXY_ADDRESS = f"{SERVER_NET}.252"
PROXY_PORT = 3128
PROXY_URL = f"http://{PROXY_ADDRESS}:{PROXY_PORT}"
# The proxy's name, which a school's hosts file may give; its certificate
# names it and its address.
PROXY_NAME = "proxy.netcheck.test"
# The proxy's HTTPS ports: TLS with a certificate from the test CA, and with
# one from the CA nobody trusts.
HTTPS_PROXY_PORT = 3129
UNTRUSTED_PROXY_PORT = 3130


@dataclasses.dataclass
class World:
    """A bed with the probe world in it; closing it removes everything."""
    bed: netbed.Bed
    host: str                               # the collection server's name
    port: int
    probe_domain: str
    certs: netbed.Certs
    dns: netbed.Dns
    # The stand-ins by name; with a real collection server, NORMAL is it.
    collectors: dict[str, netbed.Collector | real_collector.RealCollector]
    addresses: dict[str, str]               # server name -> address
    proxy_log: str = ""                     # the proxy's request log, if it runs

    def __enter__(self) -> "World":
        return self

    def __exit__(self, exc_type, *exc) -> None:
        self.close(raise_on_violations=exc_type is None)

    def close(self, *, raise_on_violations: bool = True) -> None:
        """Removes the bed. Every request the collection servers received
        must be one the contract (docs/collector-api.yaml) allows: otherwise
        raises ContractViolation, after the bed is gone (with an exception
        already on its way, the violations are printed to stderr instead)."""
        try:
            violations = self.contract_violations()
        finally:
            self.bed.close()
        if not violations:
            return
        text = "requests the collection server's contract does not allow:\n  " + \
            "\n  ".join(violations)
        if raise_on_violations:
            raise ContractViolation(text)
        print(text, file=sys.stderr)

    def contract_violations(self) -> list[str]:
        """Every collection server's violations so far, "NAME: problem"."""
        found = []
        for name, collector in self.collectors.items():
            try:
                found += [f"{name}: {problem}" for problem in collector.violations()]
            except (sqlite3.Error, netbed.BedError) as e:
                found.append(f"{name}: its record of requests cannot be read ({e})")
        return found

    def add_school(self, resolv_conf: str | None, *, server: str | None = NORMAL,
                   links: tuple[netbed.Link, ...] = (netbed.Link("eth0"),),
                   default_link: str | None = None, source_on_loopback: bool = False,
                   exit_address: str = "", probe_hosts: tuple[str, ...] = (),
                   proxy_name: bool = False, idle_first: int = 0) -> netbed.School:
        """A school whose hosts file maps the collection server's name to
        the server named `server` (None: the name is not in it), the probe
        name to `probe_hosts` and, with `proxy_name`, PROXY_NAME to the
        proxy. `resolv_conf` None makes the resolver file a FIFO that never
        ends; the rest is as netbed's add_school."""
        hosts = {self.host: [self.addresses[server]]} if server else {}
        if proxy_name:
            hosts[PROXY_NAME] = [PROXY_ADDRESS]
        if probe_hosts:
            hosts[self.probe_domain] = list(probe_hosts)
        return self.bed.add_school([dataclasses.replace(link) for link in links],
                                   resolv_conf=resolv_conf, hosts=hosts, certs=self.certs,
                                   default_link=default_link,
                                   source_on_loopback=source_on_loopback,
                                   exit_address=exit_address, idle_first=idle_first)

    def proxied(self) -> list[dict]:
        """The proxy's requests: {"client": ADDRESS, "target": "NAME:PORT"}."""
        with open(self.proxy_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


@dataclasses.dataclass(frozen=True)
class RealServer:
    """The real collection server in place of the normal stand-in: the
    built netcheck-collector at `program` behind the shipped nginx site, on
    SQLite in the bed, or on `database` (a PostgreSQL URL or an SQLite
    file's path), with `exit_lists` (see RealCollector)."""
    program: str
    database: str = ""
    exit_lists: dict[str, str] = dataclasses.field(default_factory=dict)


def build(server_url: str, probe_domain: str, servers: dict[str, Server] | None = None, *,
          proxy: bool = False, real: RealServer | None = None,
          cert_names: tuple[str, ...] = ()) -> World:
    """Makes a bed holding the probe world for netcheck built with
    `server_url` and `probe_domain`: the nameservers, the normal collection
    server (a stand-in, or `real`) and stand-ins for `servers` by name, the
    proxy (tunnelling to the normal server) with `proxy`. The servers'
    certificate also names `cert_names`. Returns once every server
    listens."""
    host, port = netbed.split_base_url(server_url)
    plans = {NORMAL: Server(), **(servers or {})}
    addresses = {name: f"{SERVER_NET}.{i + 1}" for i, name in enumerate(plans)}
    bed = netbed.Bed()
    try:
        certs = bed.make_certs(host, PROXY_NAME, PROXY_ADDRESS, *cert_names)
        bed.add_upstream_addresses(*nameserver_addresses(), *addresses.values(),
                                   NO_SERVER_ADDRESS, PROXY_ADDRESS)
        bed.add_vanishing_addresses(VANISHING_ADDRESS)
        dns = bed.start_dns(nameserver_addresses(), probe_zone_config(probe_domain))
        collectors = {name: bed.start_collector(addresses[name], port, certs,
                                                untrusted=plan.untrusted, respond=plan.respond)
                      for name, plan in plans.items() if not (real and name == NORMAL)}
        tls_ports = {HTTPS_PROXY_PORT: (certs.path("server.pem"), certs.path("server.key")),
                     UNTRUSTED_PROXY_PORT: (certs.path("untrusted.pem"),
                                            certs.path("untrusted.key"))}
        proxy_log = (bed.start_proxy(PROXY_ADDRESS, PROXY_PORT, {host: addresses[NORMAL]},
                                     tls_ports)
                     if proxy else "")
        bed.wait_ready()
        if real:
            collectors[NORMAL] = real_collector.RealCollector(
                bed, real.program, addresses[NORMAL], port, host, certs,
                database=real.database, exit_lists=real.exit_lists).start()
    except BaseException:
        bed.close()
        raise
    addresses.update({NO_SERVER: NO_SERVER_ADDRESS, VANISHING: VANISHING_ADDRESS})
    return World(bed=bed, host=host, port=port, probe_domain=probe_domain, certs=certs,
                 dns=dns, collectors=collectors, addresses=addresses, proxy_log=proxy_log)
