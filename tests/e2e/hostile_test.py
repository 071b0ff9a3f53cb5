#!/usr/bin/env python3
"""The built netcheck against a hostile system and network, run for real
inside isolated network namespaces.

    hostile_test.py NETCHECK --limits LIMITS.json [--server-url URL] [--probe-domain NAME]
                    [unittest options]

One table of cases: netstat misbehaving, a resolver file that never ends,
the collection server's name behind nameservers that never answer (with and
without an HTTPS proxy), a 200 whose body trickles in, a name service switch
file that never ends, SIGINT, SIGQUIT, SIGUSR1 and every other signal that
ends a process by default while netstat runs (the run
must end by that signal, with netstat's group gone), names that libcurl
looks up itself (a proxy's, a redirect's) while the resolver file never
ends, trust-store bundles that cannot be read at once or are too large,
proxies that speak TLS, a collection server's address that answers the
ClientHello with TLS records without end, start-up files of the TLS library
that never end, first bundles that are empty or hold too many roots, an
inventory of tens of thousands of nameservers and hundreds of interfaces
(its peak memory measured), and a server whose texts carry terminal
controls. Each case gets a
school namespace of its own, with its own resolver file, a fake netstat
first on the search path and the collection server the case names. Every
case runs once, all of them at the same time; one test per case then checks
that the run and each step it bounds ended in time, that nothing the run
started is still running in its namespace, which descriptors netstat was
started with, the run's outcome, and the record the server stored (or that
nothing reached the server).

Every fake netstat first writes the list of its own open descriptors to a
file beside it, so the descriptor check holds for each case that got as far
as running netstat.

Step times come from two clocks of the same machine: the moment each output
line appeared, and the DNS stand-in's arrival time of each query.
Collecting runs from the line that announces it to the report's first line.
The public-address step starts with the first query for the server's name
and ends before the first query for the probe name (the route table is read
in between). The upload runs from its progress line to the outcome line.

Exits 77 (skipped) when it cannot build the bed and CI is not set.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import re
import resource
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

import suite
from suite import SETTINGS, netbed, probeworld
from probeworld import MOBILE, NORMAL, SILENT_NAMESERVERS, resolv_conf
from probeworld import HTTPS_PROXY_PORT, PROXY_ADDRESS, PROXY_NAME, PROXY_PORT

# netcheck's own limits, in seconds, as the build wrote them.
LIMITS = suite.limits()
PUBLIC_IP_LIMIT = LIMITS.public_ip_seconds  # the public-address request, its lookup included
PROBE_LIMIT = LIMITS.probe_seconds  # the probe's lookup
UPLOAD_CONNECT_LIMIT = LIMITS.upload_connect_seconds  # the upload's connection, lookup included
NETSTAT_LIMIT = LIMITS.routes_seconds
# Every bound below is limits plus one of the suite's allowances (suite.STEP
# on top of one step's limit, suite.STEPS on top of the limits several steps
# add up), or an allowance alone for what waits for no limit.
SLACK = suite.STEP
STEPS_SLACK = suite.STEPS
# Whole runs: one that waits for the public address, the probe and the
# upload's connection in turn, and one where the probe alone waits. A whole
# run's start-up and inventory wait for no limit but take seconds on a loaded
# machine or in an instrumented build: every whole-run bound gives them a
# short run's allowance, while each step keeps its own tight bound.
WAITS_FOR_EVERY_LIMIT = PUBLIC_IP_LIMIT + PROBE_LIMIT + UPLOAD_CONNECT_LIMIT + suite.RUN
PROBE_WAITS = PROBE_LIMIT + suite.LONG
# A run where only the probe waits for its limit and the exchanges, through
# a proxy or to a name in the hosts file, wait for none: start-up, both TLS
# exchanges and the upload get the allowance of a short run between them.
PROBE_THEN_UPLOAD = PROBE_LIMIT + suite.RUN
# Steps that wait for no limit.
QUICK_PUBLIC_IP = suite.STEPS
QUICK_UPLOAD = suite.RUN
# A run that outlives its bound by this much is killed; the case then fails.
KILL_AFTER = suite.MAX
# After the run, what it started has this long to be gone from the namespace.
GONE_WITHIN = suite.STEPS
# When the resolver file is a FIFO, the inventory's read of it must not be
# what the program's main thread waits in this long after the start.
FIFO_SAMPLE_AT = 2.0
# A signal that ends the run ends it within this, netstat's group first.
SIGNAL_ENDS_WITHIN = suite.STEPS
# The process ends this soon after its last line, whatever a peer sends and
# whatever its workers still do (1 s on an ordinary machine).
EXIT_WITHIN = 2 * suite.STEP
# The probe's stub resolver at a silent nameserver: its first try, then a
# second of one to two times as long (see limits.hpp).
PROBE_TRY = LIMITS.probe_try_seconds

# The enormous inventory: a resolver file of one nameserver line after
# another up to its size limit, and this many interfaces that are up with
# an address, more than the inventory keeps. The run's peak memory stays
# under the bound for the static program, whose memory is all its own, and
# for every build within the growth of a run with a normal inventory (the
# ordinary build's resident set holds its shared libraries too). Not
# measured for a sanitized build, whose shadow memory alone is larger.
MANY_NAMESERVERS_FILE = resolv_conf(MOBILE.nameserver) + "nameserver ::\n" * (
    (LIMITS.resolv_conf_bytes - 100) // len("nameserver ::\n"))
MANY_INTERFACES = LIMITS.interface_entries + 44
STATIC_PEAK_MEMORY_MIB = 20
# Measured: the ordinary build 13 MiB for a normal run and 19 MiB for the
# enormous one (as much with the resolver file alone, which glibc's own
# resolver reads too); the static program about 2 MiB for either. Without
# the caps and the shared list the enormous run took about 1 GiB.
PEAK_MEMORY_GROWTH_MIB = 8
NORMAL_INVENTORY = "netstat-lists-descriptors"
GNU_TIME = "/usr/bin/time"


def many_interfaces_summary() -> re.Pattern:
    """The summary of the enormous inventory: eth0 and the idle interfaces
    up to the entry cap, each with the capped nameserver list."""
    servers = re.escape(MOBILE.nameserver) + "(,::){%d}" % (LIMITS.nameservers - 1)
    return re.compile(r"\Aeth0\|[0-9.]+\|%s(;idle\d+\|10\.99\.[0-9.]+\|%s){%d}\Z"
                      % (servers, servers, LIMITS.interface_entries - 1))


# Texts of a server that carry terminal controls: a screen clear, an 8-bit
# CSI and a forged report line in the public address (JSON escapes), and
# colours and stray carriage returns in the body of a refused upload.
HOSTILE_TEXT_IP = "\x1b[2J\u009b1;1H203.0.113.7\r\n学校名称: fake"
HOSTILE_TEXT_BODY = "\x1b[31mbusy\x1b[0m\r\nretry\rlater\u009b"
HOSTILE_TEXT_IP_SHOWN = "\\x1b[2J\\u009b1;1H203.0.113.7\\x0d\\x0a学校名称: fake"
# A refusal's body of two lines, the second the program's own success line.
BODY_COPIES_OUTCOME = "oops\n" + probeworld.UPLOADED
HOSTILE_TEXT_BODY_SHOWN = "\\x1b[31mbusy\\x1b[0m\n  | retry\\x0dlater\\u009b"

# Beside the normal server: one whose 200 to an upload trickles in at one
# byte a second (the record is stored before).
SERVERS = {"slow-body": probeworld.Server(
    respond=("submit=trickle:200:stored, thank you for taking part",)),
    # Its texts carry terminal controls; it refuses the upload.
    "hostile-text": probeworld.Server(
        respond=("ip=body:" + json.dumps({"ip": HOSTILE_TEXT_IP}),
                 "submit=status:500:" + HOSTILE_TEXT_BODY)),
    # The public-address request is sent on to a name no hosts file holds.
    "redirects-away": probeworld.Server(
        respond=("ip=redirect:https://elsewhere.netcheck.test/api/ip",)),
    # Its refusal's body copies the program's own success line.
    "body-copies-outcome-line": probeworld.Server(
        respond=("submit=status:500:" + BODY_COPIES_OUTCOME,)),
    # It refuses the upload on a connection it keeps, then sends TLS records
    # in the clear under the encrypted stream without end: the connection
    # stays in libcurl's pool, to be closed as the program ends.
    "floods-after-upload": probeworld.Server(
        respond=("submit=flood:500:140303000101",))}

# What a started netstat may hold: its standard input and error on the null
# device and its standard output on the program's pipe. Nothing else: not
# the connection to the server, not libcurl's socket pair.
STANDARD_DESCRIPTORS = ["0 /dev/null", "1 pipe", "2 /dev/null"]

# Bodies of the fake netstat, run by /bin/sh after the descriptor listing.
# Owners are listed as numbers: looking a user up reads nsswitch.conf, which
# some cases make a FIFO.
LISTS_DESCRIPTORS = "exec ls -ln /proc/self/fd"
BACKGROUND_CHILD_NEVER_EXITS = "sleep 1000 &\nexec sleep 1000"
ENDLESS_WRITER = "exec yes 'Destination        Gateway            Flags        Netif Expire'"

# The probe's result when its nameserver never answers.
PROBE_TIMED_OUT = "解析失败: Timeout while contacting DNS servers"

# Outcome lines, as patterns.
UPLOADED = re.escape(probeworld.UPLOADED + "\n")
NOT_RESOLVED = re.escape(probeworld.NOT_CONNECTED) + r" \([^\n]*(?i:resolv)[^\n]*\)\n"
NOT_CONNECTED = re.escape(probeworld.NOT_CONNECTED) + r" \([^\n]+\)\n"
REFUSED_WITH_STATUS = "上报失败, 服务端返回异常状态码: "

# How a school's trust store differs from the bed's (the test CA in the
# Debian bundle): the bundle is a FIFO, or 1 MiB over the largest bundle taken
# of a CA nobody trusts, or empty, or one root more than a bundle may hold (the
# CA nobody trusts, again and again), and the test CA is in the next standard
# place, Alpine's.
BUNDLE_FIFO = "bundle-fifo"
BUNDLE_OVER_CAP = "bundle-over-cap"
BUNDLE_EMPTY = "bundle-empty"
BUNDLE_TOO_MANY_ROOTS = "bundle-too-many-roots"
# One root of the CA nobody trusts under the usual label, then as many more
# as a bundle may hold under the old label OpenSSL loads as well.
BUNDLE_TOO_MANY_OLD_LABELS = "bundle-too-many-old-labels"

# Raw TLS records a peer may send without end in answer to the ClientHello,
# which a TLS library skips inside one handshake call: warning alerts,
# ChangeCipherSpec records, HelloRequest handshakes.
TLS_FLOODS = {"alerts": "1503030002015a", "ccs": "140303000101",
              "hello-requests": "16030300040000000000"}


@dataclasses.dataclass(frozen=True)
class Case(suite.Case):
    resolv_conf: str | None             # None: a FIFO no one writes to
    bound: float                        # the whole run ends within this many seconds
    server: str | None = NORMAL         # the server the hosts file names; None: not in it
    proxy: bool = False                 # requests go through the world's proxy
    # The proxy variables; empty: HTTPS_PROXY names the proxy, by address,
    # when `proxy` is set. "{host}" stands for the server's name.
    env: tuple[tuple[str, str], ...] = ()
    proxy_name: bool = False            # the hosts file names the proxy
    # What the proxy is asked to reach, on which of its ports. None: the
    # server's name and port.
    proxy_target: str | None = None
    proxy_port: int = PROXY_PORT
    trust: str | None = None            # one of the BUNDLE_ layouts; None: the bed's
    # The hosts file names, for the server, a peer that floods the
    # ClientHello with this TLS_FLOODS record.
    flood: str | None = None
    netstat: str = LISTS_DESCRIPTORS    # the fake netstat's body
    # Bounds of single steps, where the case has one to show.
    collect_bound: float | None = None
    public_ip_bound: float | None = None
    upload_bound: float | None = None
    upload: str = UPLOADED              # the run's outcome line, a pattern
    public_ip: bool = True              # the server reports the address it sees
    # Fields of the stored record: exact text, or a compiled pattern. None:
    # nothing reaches the server.
    record: dict | None = dataclasses.field(default_factory=dict)
    routes_list_descriptors: bool = False  # the record's routes are the listing
    fifos: tuple[str, ...] = ()         # files of the school's /etc made FIFOs no one writes to
    # Sent once netstat and its child run: to the run's process group, as a
    # terminal does, or to netcheck alone. The run must end by it.
    stop_signal: signal.Signals | None = None
    signal_group: bool = False
    idle_interfaces: int = 0            # interfaces up with an address, leading nowhere
    # The run's peak resident memory stays within STATIC_PEAK_MEMORY_MIB
    # (the static program) and within PEAK_MEMORY_GROWTH_MIB of this case's.
    memory_control: str | None = None
    # The report's public-address line shows this; None: the address the
    # server sees (or nothing).
    public_ip_shown: str | None = None
    # Fields of the upload's body, exact, where the server refuses to store it.
    posted: dict | None = None
    # Interfaces up with an address that the system lists before eth0.
    idle_first: int = 0
    # Files of the school's /etc made FIFOs that give each reader one line
    # without end, for as long as the run lasts.
    endless_fifos: tuple[str, ...] = ()
    # One of `fifos` that is given a short text as the outcome line appears:
    # a start-up worker blocked on it resumes while the program ends.
    fed_at_outcome: str | None = None


CASES = suite.table(
    # netstat inherits nothing but its standard descriptors; the listing it
    # prints is uploaded as the routing table.
    Case("netstat-lists-descriptors", resolv_conf(MOBILE.nameserver),
         bound=suite.LONG,
         record={"configured_dns": MOBILE.nameserver, "c4_result": MOBILE.answer},
         routes_list_descriptors=True),
    # netstat hangs and leaves a child behind: both end at netstat's limit.
    Case("netstat-background-child-never-exits", resolv_conf(MOBILE.nameserver),
         bound=NETSTAT_LIMIT + suite.RUN, netstat=BACKGROUND_CHILD_NEVER_EXITS,
         record={"routes": probeworld.NO_ROUTES, "c4_result": MOBILE.answer}),
    # netstat writes without end: given up at 1 MiB, long before its limit.
    Case("netstat-endless-writer", resolv_conf(MOBILE.nameserver), bound=suite.RUN,
         netstat=ENDLESS_WRITER,
         record={"routes": probeworld.NO_ROUTES, "c4_result": MOBILE.answer}),
    # The resolver file never reaches its end: the inventory counts it as
    # unreadable at once (checked apart below), so no nameserver is known and
    # the probe asks the system resolver. That reads the file too and blocks,
    # even for the server's name in the hosts file: the public address, the
    # probe and the upload each give up at their own limits.
    Case("resolver-file-fifo", None,
         bound=WAITS_FOR_EVERY_LIMIT,
         collect_bound=PUBLIC_IP_LIMIT + PROBE_LIMIT + STEPS_SLACK,
         upload_bound=UPLOAD_CONNECT_LIMIT + SLACK, upload=NOT_RESOLVED, public_ip=False,
         record=None),
    # The same behind a proxy named by its address, which needs no lookup:
    # only the probe waits for its limit, and the record gets through.
    Case("resolver-file-fifo-through-proxy", None, bound=PROBE_THEN_UPLOAD,
         server=None, proxy=True, collect_bound=PROBE_LIMIT + STEPS_SLACK,
         upload_bound=QUICK_UPLOAD,
         record={"configured_dns": "", "interfaces_info": re.compile(r"eth0\|[0-9.]+\|")},
         routes_list_descriptors=True),
    # The server's name is in no hosts file and every nameserver is silent:
    # both exchanges give up on the lookup at their own limits.
    Case("server-name-behind-one-silent-nameserver", resolv_conf(*SILENT_NAMESERVERS[:1]),
         bound=WAITS_FOR_EVERY_LIMIT, server=None, public_ip_bound=PUBLIC_IP_LIMIT + SLACK,
         upload_bound=UPLOAD_CONNECT_LIMIT + SLACK, upload=NOT_RESOLVED, public_ip=False,
         record=None),
    Case("server-name-behind-three-silent-nameservers", resolv_conf(*SILENT_NAMESERVERS),
         bound=WAITS_FOR_EVERY_LIMIT, server=None, public_ip_bound=PUBLIC_IP_LIMIT + SLACK,
         upload_bound=UPLOAD_CONNECT_LIMIT + SLACK, upload=NOT_RESOLVED, public_ip=False,
         record=None),
    # With a proxy the server's name is the proxy's to look up: nothing is
    # asked of the silent nameservers, and both exchanges go through.
    Case("server-name-through-proxy-behind-silent-nameservers",
         resolv_conf(*SILENT_NAMESERVERS), bound=PROBE_WAITS, server=None, proxy=True,
         public_ip_bound=QUICK_PUBLIC_IP, upload_bound=QUICK_UPLOAD),
    # The upload is answered 200 with a body of one byte a second: the status
    # decides at once.
    Case("upload-200-with-slow-body", resolv_conf(MOBILE.nameserver),
         bound=PUBLIC_IP_LIMIT + suite.LONG,
         server="slow-body", public_ip_bound=PUBLIC_IP_LIMIT, upload_bound=QUICK_UPLOAD),
    # -- the probe's set-up, and signals while netstat runs --------------------
    # The name service switch file never ends. The probe's resolver may read
    # it while it is being set up (c-ares 1.22 and later do, whatever the
    # options): the probe then gives up at its own limit. The proxy, named by
    # address, keeps the exchanges clear of the system's lookups (which
    # leave the file alone: see nsswitch-conf-endless-line).
    Case("nsswitch-conf-fifo", resolv_conf(MOBILE.nameserver), bound=PROBE_THEN_UPLOAD,
         fifos=("nsswitch.conf",), proxy=True, collect_bound=PROBE_LIMIT + STEPS_SLACK,
         upload_bound=QUICK_UPLOAD,
         record={"configured_dns": MOBILE.nameserver, "c4_result": MOBILE.answer},
         routes_list_descriptors=True),
    # SIGINT or SIGHUP from the terminal, SIGTERM to netcheck alone, while a
    # netstat that never ends and its child run in their own process group.
    # The run ends by the signal, before netstat's own limit could end it.
    *[Case(f"{sig.name.lower()}-{'to-group' if group else 'alone'}-while-netstat-runs",
           resolv_conf(MOBILE.nameserver), bound=NETSTAT_LIMIT,
           netstat=BACKGROUND_CHILD_NEVER_EXITS, stop_signal=sig, signal_group=group,
           record=None)
      for sig, group in ((signal.SIGINT, True), (signal.SIGHUP, True),
                         (signal.SIGTERM, False), (signal.SIGQUIT, True),
                         (signal.SIGUSR1, False), (signal.SIGUSR2, False),
                         (signal.SIGALRM, False), (signal.SIGXCPU, False),
                         (signal.SIGXFSZ, False), (signal.SIGVTALRM, False),
                         (signal.SIGPROF, False))],
    # -- an enormous inventory, a server's terminal controls --------------------
    # Every entry shares the capped nameserver list; the record holds the
    # capped entries.
    Case("inventory-full-resolver-file-many-interfaces", MANY_NAMESERVERS_FILE,
         bound=suite.LONG + suite.RUN, idle_interfaces=MANY_INTERFACES,
         memory_control=NORMAL_INVENTORY,
         record={"configured_dns": f"{MOBILE.nameserver}, ::", "c4_result": MOBILE.answer,
                 "interfaces_info": many_interfaces_summary()}),
    # The console shows the server's controls made visible, one line for the
    # address; the upload carries the address exactly as it came.
    Case("server-texts-with-terminal-controls", resolv_conf(MOBILE.nameserver),
         bound=suite.LONG, server="hostile-text", public_ip=False,
         public_ip_shown=HOSTILE_TEXT_IP_SHOWN,
         upload=re.escape(f"{REFUSED_WITH_STATUS}500, 信息: {HOSTILE_TEXT_BODY_SHOWN}\n"),
         record=None, posted={"public_ip": HOSTILE_TEXT_IP, "c4_result": MOBILE.answer}),
)

# -- names libcurl looks up, the trust store, HTTPS proxies ---------------------
# Each name libcurl looks up itself while the resolver file never ends: with
# glibc every lookup reads that file and blocks, so each exchange gives up at
# its own limit (for musl see for_musl).
FIFO_BLOCKS_EVERY_LOOKUP = dict(
    bound=WAITS_FOR_EVERY_LIMIT,
    collect_bound=PUBLIC_IP_LIMIT + PROBE_LIMIT + STEPS_SLACK,
    upload_bound=UPLOAD_CONNECT_LIMIT + SLACK, upload=NOT_RESOLVED, public_ip=False, record=None)
PROXY_BY_NAME = (("HTTPS_PROXY", f"http://{PROXY_NAME}:{PROXY_PORT}"),)
WITH_PROXY = (("HTTPS_PROXY", probeworld.PROXY_URL),)
SOCKS5_BY_NAME = (("ALL_PROXY", f"socks5://{PROXY_NAME}:{PROXY_PORT}"),)
HTTPS_PROXY_BY_ADDRESS = (("HTTPS_PROXY", f"https://{PROXY_ADDRESS}:{HTTPS_PROXY_PORT}"),)
HTTPS_PROXY_BY_NAME = (("HTTPS_PROXY", f"https://{PROXY_NAME}:{HTTPS_PROXY_PORT}"),)
UNTRUSTED_PROXY = (("HTTPS_PROXY",
                    f"https://{PROXY_ADDRESS}:{probeworld.UNTRUSTED_PROXY_PORT}"),)
TRUST_AND_LIBCURL_CASES = [
    # The proxy's name, from the hosts file; the proxy looks the server up.
    Case("fifo-resolver-proxy-by-name", None, server=None, proxy=True, env=PROXY_BY_NAME,
         proxy_name=True, **FIFO_BLOCKS_EVERY_LOOKUP),
    # NO_PROXY covers the server: libcurl looks its name up, not the proxy.
    Case("fifo-resolver-no-proxy-for-server", None,
         env=WITH_PROXY + (("NO_PROXY", "{host}"),), **FIFO_BLOCKS_EVERY_LOOKUP),
    Case("fifo-resolver-no-proxy-star", None, env=WITH_PROXY + (("no_proxy", "*"),),
         **FIFO_BLOCKS_EVERY_LOOKUP),
    # SOCKS5 without the "h": libcurl looks up the proxy's name and the
    # server's, and hands the proxy the address.
    Case("fifo-resolver-socks5", None, proxy=True, env=SOCKS5_BY_NAME, proxy_name=True,
         proxy_target="{server_address}:{port}", **FIFO_BLOCKS_EVERY_LOOKUP),
    # The public-address request is sent to a name no hosts file holds.
    Case("fifo-resolver-redirect-to-another-host", None, server="redirects-away",
         **FIFO_BLOCKS_EVERY_LOOKUP),
    # The bundle that comes first cannot be used: the next place holds the
    # roots, and the run goes as usual.
    Case("trust-bundle-fifo", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         trust=BUNDLE_FIFO,
         public_ip_bound=PUBLIC_IP_LIMIT, record={"c4_result": MOBILE.answer}),
    Case("trust-bundle-over-cap", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         trust=BUNDLE_OVER_CAP,
         public_ip_bound=PUBLIC_IP_LIMIT, record={"c4_result": MOBILE.answer}),
    # HTTPS proxies, their certificates from the test CA: checked against the
    # same roots as the server's.
    Case("https-proxy-by-address", resolv_conf(*SILENT_NAMESERVERS), bound=PROBE_WAITS, server=None,
         proxy=True, env=HTTPS_PROXY_BY_ADDRESS, proxy_port=HTTPS_PROXY_PORT,
         public_ip_bound=QUICK_PUBLIC_IP, upload_bound=QUICK_UPLOAD),
    Case("https-proxy-by-name", resolv_conf(*SILENT_NAMESERVERS), bound=PROBE_WAITS, server=None,
         proxy=True, env=HTTPS_PROXY_BY_NAME, proxy_name=True, proxy_port=HTTPS_PROXY_PORT,
         public_ip_bound=QUICK_PUBLIC_IP, upload_bound=QUICK_UPLOAD),
    # A proxy certificate from the CA nobody trusts: nothing goes through.
    Case("https-proxy-untrusted", resolv_conf(MOBILE.nameserver), bound=suite.LONG + suite.RUN,
         env=UNTRUSTED_PROXY, upload=NOT_CONNECTED, public_ip=False, record=None),
    # A first bundle that is empty, or holds more roots than are taken (all
    # from the CA nobody trusts): passed over for the next place.
    *[Case(f"trust-{layout}", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
           trust=layout, public_ip_bound=PUBLIC_IP_LIMIT, record={"c4_result": MOBILE.answer})
      for layout in (BUNDLE_EMPTY, BUNDLE_TOO_MANY_ROOTS, BUNDLE_TOO_MANY_OLD_LABELS)],
]
CASES.update(suite.table(*TRUST_AND_LIBCURL_CASES))

# -- TLS floods, and the TLS library's start-up files ---------------------------
UPLOAD_LIMIT = LIMITS.upload_seconds
# The start-up files: the configuration file a FIFO, or the environment
# naming one (FIFOs made under the school's /etc/ssl).
STARTUP_FIFO = dict(
    bound=PUBLIC_IP_LIMIT + suite.LONG, collect_bound=PUBLIC_IP_LIMIT + STEPS_SLACK,
    upload_bound=QUICK_UPLOAD, public_ip=False, record=None,
    upload=re.escape(probeworld.NOT_CONNECTED) + r" \([^\n]*TLS library[^\n]*\)\n")
STARTUP_CASES = [
    # The server's address answers with TLS records without end: each
    # exchange is cut at its own limit (the upload's, to connect), whatever
    # the TLS library does with them.
    *[Case(f"tls-flood-{name}", resolv_conf(MOBILE.nameserver), flood=name, server=None,
           bound=PUBLIC_IP_LIMIT + UPLOAD_CONNECT_LIMIT + suite.RUN,
           collect_bound=PUBLIC_IP_LIMIT + STEPS_SLACK, upload_bound=UPLOAD_CONNECT_LIMIT + SLACK,
           upload=NOT_CONNECTED, public_ip=False, record=None)
      for name in TLS_FLOODS],
    # The TLS library's start-up reads files that never end: the
    # public-address step gives up at its limit, the upload at once, both
    # saying why, and the report is printed all the same.
    Case("openssl-cnf-fifo", resolv_conf(MOBILE.nameserver), fifos=("ssl/openssl.cnf",),
         **STARTUP_FIFO),
    Case("openssl-conf-names-a-fifo", resolv_conf(MOBILE.nameserver), fifos=("ssl/conf",),
         env=(("OPENSSL_CONF", "/etc/ssl/conf"),), **STARTUP_FIFO),
    Case("sslkeylogfile-names-a-fifo", resolv_conf(MOBILE.nameserver), fifos=("ssl/keys",),
         env=(("SSLKEYLOGFILE", "/etc/ssl/keys"),), **STARTUP_FIFO),
    # The start-up worker left behind resumes as the program ends: the
    # program ends all the same, with status 0.
    Case("openssl-conf-fed-as-the-run-ends", resolv_conf(MOBILE.nameserver),
         fifos=("ssl/conf",), env=(("OPENSSL_CONF", "/etc/ssl/conf"),),
         fed_at_outcome="ssl/conf", **STARTUP_FIFO),
]
CASES.update(suite.table(*STARTUP_CASES))

# -- the end of a run, and files without end --------------------------------------
END_CASES = [
    # A refusal whose second line is the program's own success line: shown
    # marked, after the first.
    Case("upload-refusal-copies-outcome-line", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         server="body-copies-outcome-line",
         upload=re.escape(f"{REFUSED_WITH_STATUS}500, 信息: oops\n  | {probeworld.UPLOADED}\n"),
         record=None, posted={"c4_result": MOBILE.answer}),
    # The refused upload's connection stays open while the server floods it:
    # the program ends all the same (the exit is checked for every case).
    Case("upload-connection-flooded-after-refusal", resolv_conf(MOBILE.nameserver),
         bound=suite.LONG, server="floods-after-upload",
         upload=re.escape(f"{REFUSED_WITH_STATUS}500, 信息: busy\n"),
         record=None, posted={"c4_result": MOBILE.answer}),
    # More interfaces than the inventory keeps, all listed before the
    # outbound one: it keeps its entry, and the probe its nameserver.
    Case("outbound-interface-past-the-interface-cap", resolv_conf(MOBILE.nameserver),
         bound=suite.LONG + suite.RUN, idle_first=LIMITS.interface_entries + 1,
         record={"c4_result": MOBILE.answer,
                 "interfaces_info": re.compile(
                     r"\Afirst0\|10\.98\.0\.1\|[^;]*(;first\d+\|[^;]*){%d};eth0\|[0-9.]+\|%s\Z"
                     % (LIMITS.interface_entries - 2, re.escape(MOBILE.nameserver)))}),
    # Files read by the system's lookups and by the TLS library's start-up
    # that give one line without end. The memory stays bounded: the reading
    # fails once the program's data has grown by its limit, and the run goes
    # on without what the file would have said.
    Case("resolver-file-endless-line", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         endless_fifos=("resolv.conf",), memory_control=NORMAL_INVENTORY,
         record={"configured_dns": "", "c4_result": re.compile(r"\A解析失败: ")}),
    Case("openssl-conf-endless-line", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         endless_fifos=("ssl/conf",), env=(("OPENSSL_CONF", "/etc/ssl/conf"),),
         memory_control=NORMAL_INVENTORY, record={"c4_result": MOBILE.answer}),
    # glibc aborts when memory runs out while it reads the name service
    # switch file: the program's own lookups keep glibc clear of a file that
    # is no small regular file and answer from the hosts file and the
    # nameservers, so the memory stays bounded and the run goes as usual.
    Case("nsswitch-conf-endless-line", resolv_conf(MOBILE.nameserver), bound=suite.LONG,
         endless_fifos=("nsswitch.conf",), memory_control=NORMAL_INVENTORY,
         record={"c4_result": MOBILE.answer}),
    # The same with the resolver file endless too, which the lookups that
    # keep clear of the name service switch do read: the bound is set all
    # the same, the reads fail at it and the run goes on as with the
    # resolver file alone.
    Case("nsswitch-conf-and-resolver-file-endless-lines", resolv_conf(MOBILE.nameserver),
         bound=suite.LONG, endless_fifos=("nsswitch.conf", "resolv.conf"),
         memory_control=NORMAL_INVENTORY,
         record={"configured_dns": "", "c4_result": re.compile(r"\A解析失败: ")}),
]
CASES.update(suite.table(*END_CASES))


def for_musl_end() -> None:
    """The static program's C library reads no name service switch file;
    its c-ares may read it while the probe's resolver is set up, and then
    gives up or ends at the probe's limit: the rest goes as usual."""
    name = "nsswitch-conf-endless-line"
    CASES[name] = dataclasses.replace(
        CASES[name], bound=PROBE_THEN_UPLOAD, collect_bound=PROBE_LIMIT + STEPS_SLACK,
        upload_bound=QUICK_UPLOAD, upload=UPLOADED, public_ip=True,
        record={"c4_result": re.compile(r"\A(解析失败: .*|%s)\Z" % re.escape(MOBILE.answer))})


def for_sanitized_end() -> None:
    """The memory bound is not set in a sanitized build (its shadow memory
    counts as data): the readers of a file without end read on until their
    limits, as if the file never came."""
    CASES["resolver-file-endless-line"] = dataclasses.replace(
        CASES["resolver-file-endless-line"], **FIFO_BLOCKS_EVERY_LOOKUP)
    CASES["openssl-conf-endless-line"] = dataclasses.replace(
        CASES["openssl-conf-endless-line"], **STARTUP_FIFO)
    # Nor are the program's own lookups (the sanitizers hold getaddrinfo):
    # glibc's read the name service switch file until their limits.
    for name in ("nsswitch-conf-endless-line", "nsswitch-conf-and-resolver-file-endless-lines"):
        CASES[name] = dataclasses.replace(CASES[name], **FIFO_BLOCKS_EVERY_LOOKUP)


def for_musl_startup() -> None:
    """The static program's TLS library (mbedTLS) reads no configuration
    file and writes no key log: those runs go as usual."""
    for name in ("openssl-cnf-fifo", "openssl-conf-names-a-fifo", "sslkeylogfile-names-a-fifo",
                 "openssl-conf-fed-as-the-run-ends"):
        CASES[name] = dataclasses.replace(
            CASES[name], bound=suite.LONG, collect_bound=None, upload=UPLOADED,
            public_ip=True, record={"c4_result": MOBILE.answer})


# The cases whose run's peak memory is measured.
MEASURED = {n for c in CASES.values() if c.memory_control for n in (c.name, c.memory_control)}


def for_musl_trust_and_libcurl() -> None:
    """musl finds the names in the hosts file without reading the resolver
    file: only the probe's lookup and a name no hosts file holds wait for
    their limits, and the record gets through."""
    fifo_record = {"configured_dns": "", "interfaces_info": re.compile(r"eth0\|[0-9.]+\|")}
    probe_only = dict(bound=PROBE_THEN_UPLOAD, collect_bound=PROBE_LIMIT + STEPS_SLACK,
                      upload_bound=QUICK_UPLOAD, upload=UPLOADED, public_ip=True,
                      record=fifo_record)
    for name in ("fifo-resolver-proxy-by-name", "fifo-resolver-no-proxy-for-server",
                 "fifo-resolver-no-proxy-star", "fifo-resolver-socks5"):
        CASES[name] = dataclasses.replace(CASES[name], **probe_only)
    # The redirect's name is in no hosts file: that lookup reads the FIFO
    # and is left behind at the public address's limit.
    redirect = "fifo-resolver-redirect-to-another-host"
    CASES[redirect] = dataclasses.replace(
        CASES[redirect], **{**probe_only, "public_ip": False,
                            "bound": PUBLIC_IP_LIMIT + PROBE_LIMIT + suite.RUN,
                            "collect_bound": PUBLIC_IP_LIMIT + PROBE_LIMIT + STEPS_SLACK})


@dataclasses.dataclass
class Run:
    returncode: int
    lines: list[tuple[float, str]]      # (wall-clock time, line) as they appeared
    stderr: str
    elapsed: float
    peak_memory_kib: int = 0            # the largest resident set, where measured
    ended: float = 0.0                  # wall-clock time the process was seen to end


@dataclasses.dataclass
class Outcome:
    school: netbed.School
    run: Run
    left_running: list[str]             # "PID COMMAND" still in the namespace
    descriptors: list[str] | None       # what netstat was started with, if it ran
    main_thread_waits_on: str = ""      # kernel wait of the main thread, FIFO cases
    signal_sent: float | None = None    # seconds after the start, signal cases


@dataclasses.dataclass
class Evidence:
    outcomes: dict[str, Outcome]
    records: list[dict]                 # what every server stored
    requests: list[tuple[str, str]]     # (peer, path) of every request any server got
    posted: list[tuple[str, bytes]]     # (peer, body) of every upload any server got
    queries: list[dict]
    proxied: list[dict]                 # the proxy's requests
    addresses: dict[str, str]           # server name -> address


EVIDENCE: Evidence | None = None


def fake_netstat(directory: str, body: str) -> str:
    """Writes a fake netstat into `directory`; returns the file its
    descriptor listing goes to."""
    os.makedirs(directory, exist_ok=True)
    listing = os.path.join(directory, "descriptors")
    script = os.path.join(directory, "netstat")
    with open(script, "w", encoding="utf-8") as f:
        # The listing is written from a subshell: a redirection in the shell
        # itself would show up in the shell's own descriptors.
        f.write(f"#!/bin/sh\n(exec ls -ln /proc/$$/fd >'{listing}')\n{body}\n")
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
        if re.fullmatch(r"/proc/\d+/fd", target) or (
                own_script and target.endswith("/netstat")):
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


def signal_during_netstat(bed: netbed.Bed, school: netbed.School, case: Case,
                          proc: subprocess.Popen, began: float, sent: list[float]) -> None:
    """Sends the case's signal from a thread once netstat and its child
    (two sleeps) run; the seconds after `began` it was sent land in `sent`."""
    def send() -> None:
        deadline = time.monotonic() + case.bound + KILL_AFTER
        while proc.poll() is None and time.monotonic() < deadline:
            if sum(1 for pid in bed.pids(school)
                   if read_text(f"/proc/{pid}/comm") == "sleep\n") >= 2:
                sent.append(time.monotonic() - began)
                (os.killpg if case.signal_group else os.kill)(proc.pid, case.stop_signal)
                return
            time.sleep(0.02)

    threading.Thread(target=send, daemon=True).start()


def run_timed(bed: netbed.Bed, school: netbed.School, case: Case, bin_dir: str,
              signal_sent: list[float]) -> Run:
    """Runs netcheck with the case's name typed ahead, stamping each output
    line with the time it appeared. A signal case runs it as the leader of a
    process group, as a shell does; when the signal went, lands in
    `signal_sent`."""
    began = time.monotonic()
    host, _ = netbed.split_base_url(SETTINGS.server_url)
    if case.env:
        more = {name: value.format(host=host) for name, value in case.env}
    else:
        more = {"HTTPS_PROXY": probeworld.PROXY_URL} if case.proxy else {}
    env = probeworld.environment(f"{bin_dir}:{netbed.SEARCH_PATH}", **more)
    group = {"process_group": 0} if case.stop_signal else {}
    argv = [SETTINGS.netcheck]
    peak_file = ""
    if case.name in MEASURED:
        # GNU time starts netcheck from a small process of its own, so the
        # peak it reports is netcheck's (wait4 on a child of this Python
        # process would count this process's memory as well).
        peak_file = os.path.join(bin_dir, "peak-kib")
        argv = [GNU_TIME, "-f", "%M", "-o", peak_file, *argv]
    proc = bed.start(school, argv, env=env, stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **group)
    if case.stop_signal:
        signal_during_netstat(bed, school, case, proc, began, signal_sent)
    proc.stdin.write(f"{case.name}\n".encode())
    proc.stdin.close()
    proc.stdin = None
    lines: list[tuple[float, str]] = []
    pending = b""
    deadline = began + case.bound + KILL_AFTER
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
            if case.fed_at_outcome and lines[-1][1].startswith(OUTCOME_START):
                feed_fifo(os.path.join(school.etc_dir, case.fed_at_outcome), LATE_CONFIG)
    if pending:
        lines.append((time.time(), pending.decode("utf-8", errors="replace")))
    try:
        _, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    ended = time.time()
    peak = read_text(peak_file) if peak_file else None
    return Run(proc.returncode, lines, err.decode(errors="replace"), time.monotonic() - began,
               int(peak) if peak and peak.strip().isdigit() else 0, ended)


# Every outcome line starts so; a text a start-up worker waits for.
OUTCOME_START = "上报"
LATE_CONFIG = b"# given as the run ends\n"


def feed_fifo(path: str, text: bytes) -> None:
    """Gives `text` to whoever has the FIFO at `path` open for reading, from
    a thread; nothing when no one has."""
    def feed() -> None:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return
        try:
            os.write(fd, text)
        except OSError:
            pass
        finally:
            os.close(fd)

    threading.Thread(target=feed, daemon=True).start()


class EndlessFeeder:
    """Gives every reader of each FIFO one line without end, from a thread
    each, until stop(): 64 KiB every `pause` seconds at most. Every 10 ms
    passes the memory bound within two seconds and takes little of the
    machine beside the other runs; a sanitized build, which has no bound,
    is fed a tenth as fast, so that its readers' heap stays small enough
    for its leak check at the exit to take no longer than the exit may."""

    CHUNK = b"a" * 65536

    def __init__(self, paths: list[str], pause: float) -> None:
        self._pause = pause
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._feed, args=(path,), daemon=True)
                         for path in paths]
        for thread in self._threads:
            thread.start()

    def _feed(self, path: str) -> None:
        while not self._stop.is_set():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                self._stop.wait(0.01)
                continue
            try:
                while not self._stop.is_set():
                    _, writable, _ = select.select([], [fd], [], 0.1)
                    if writable:
                        os.write(fd, self.CHUNK)
                        self._stop.wait(self._pause)
            except OSError:  # the reader went away
                pass
            finally:
                os.close(fd)

    def stop(self) -> None:
        self._stop.set()
        for thread in self._threads:
            thread.join()


def read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def sample_later(fn, delay: float) -> list:
    """Calls `fn` once after `delay` seconds on a thread; its value lands in
    the returned list."""
    box: list = []
    timer = threading.Timer(delay, lambda: box.append(fn()))
    timer.daemon = True
    timer.start()
    return box


def run_case(bed: netbed.Bed, school: netbed.School, case: Case) -> Outcome:
    bin_dir = os.path.join(bed.workdir, case.name, "bin")
    listing = fake_netstat(bin_dir, case.netstat)
    sample = (sample_later(lambda: wait_channel(bed, school), FIFO_SAMPLE_AT)
              if case.resolv_conf is None else [])
    signal_sent: list[float] = []
    run = run_timed(bed, school, case, bin_dir, signal_sent)
    left = still_running(bed, school)
    listed = read_text(listing)
    return Outcome(school, run, left,
                   None if listed is None else listed_descriptors(listed, own_script=True),
                   sample[0] if sample else "", signal_sent[0] if signal_sent else None)


def make_fifos(school: netbed.School, names: tuple[str, ...]) -> None:
    """Replaces each of `names` in the school's /etc with a FIFO no one
    writes to (`ip netns exec` mounts it over the host's file)."""
    for name in names:
        path = os.path.join(school.etc_dir, name)
        if os.path.lexists(path):
            os.remove(path)
        os.mkfifo(path, 0o644)


def lay_out_trust(school: netbed.School, layout: str, certs: netbed.Certs) -> None:
    """Makes the school's first bundle unusable as `layout` says, with the
    test CA in the next standard place."""
    ssl = os.path.join(school.etc_dir, "ssl")
    bundle = os.path.join(ssl, "certs", "ca-certificates.crt")
    os.remove(bundle)
    with open(certs.path("other-ca.pem"), "rb") as f:
        pem = f.read()
    if layout == BUNDLE_FIFO:
        os.mkfifo(bundle, 0o644)
    elif layout == BUNDLE_TOO_MANY_OLD_LABELS:
        with open(bundle, "wb") as f:
            f.write(pem + pem.replace(b"CERTIFICATE-----", b"X509 CERTIFICATE-----")
                    * LIMITS.trust_certificates)
    else:
        copies = {BUNDLE_OVER_CAP: (LIMITS.trust_bundle_bytes + (1 << 20)) // len(pem) + 1,
                  BUNDLE_EMPTY: 0, BUNDLE_TOO_MANY_ROOTS: LIMITS.trust_certificates + 1}[layout]
        with open(bundle, "wb") as f:
            f.write(pem * copies)
    shutil.copyfile(certs.path("ca.pem"), os.path.join(ssl, "cert.pem"))


def flood_server(flood: str) -> str:
    return f"tls-flood-{flood}"


def start_floods(world: probeworld.World) -> None:
    """Starts a flooding peer for each TLS_FLOODS record on an address of
    its own, at the server's port, named flood_server(record) in `world`."""
    peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_flood_peer.py")
    for i, (name, record) in enumerate(TLS_FLOODS.items()):
        address = f"{probeworld.SERVER_NET}.{200 + i}"
        world.bed.add_upstream_addresses(address)
        ready = os.path.join(world.bed.workdir, f"flood-{name}.ready")
        world.bed._start_service(f"flood-{name}", [sys.executable, peer, "--listen",
                                                   f"{address}:{world.port}", "--record", record,
                                                   "--ready", ready], ready)
        world.addresses[flood_server(name)] = address
    world.bed.wait_ready()


def gather() -> Evidence:
    with suite.build_world(SERVERS, proxy=True) as world:
        start_floods(world)
        schools = {name: world.add_school(case.resolv_conf,
                                          server=flood_server(case.flood) if case.flood
                                          else case.server,
                                          proxy_name=case.proxy_name, idle_first=case.idle_first)
                   for name, case in CASES.items()}
        for name, case in CASES.items():
            if case.trust:
                lay_out_trust(schools[name], case.trust, world.certs)
            make_fifos(schools[name], case.fifos + case.endless_fifos)
            world.bed.add_idle_interfaces(schools[name], case.idle_interfaces)
        feeder = EndlessFeeder([os.path.join(schools[name].etc_dir, fifo)
                                for name, case in CASES.items() for fifo in case.endless_fifos],
                               0.1 if SETTINGS.sanitized else 0.01)
        try:
            outcomes = suite.run_all(CASES,
                                     lambda case: run_case(world.bed, schools[case.name], case))
        finally:
            feeder.stop()
        return Evidence(
            outcomes=outcomes,
            records=[r for c in world.collectors.values() for r in c.table("records")],
            requests=[r for c in world.collectors.values() for r in c.rows(
                "SELECT c.peer, r.path FROM requests r JOIN connections c"
                " ON r.connection_id = c.id")],
            posted=[r for c in world.collectors.values() for r in c.rows(
                "SELECT c.peer, r.body FROM requests r JOIN connections c"
                " ON r.connection_id = c.id WHERE r.method = 'POST'")],
            queries=world.dns.queries(), proxied=world.proxied(),
            addresses=dict(world.addresses))


def for_musl() -> None:
    """musl reads the hosts file before the resolver file, so a resolver
    file that never ends stops only the probe's system lookup: the server's
    name in the hosts file is found and the record gets through."""
    CASES["resolver-file-fifo"] = Case(
        "resolver-file-fifo", None, bound=PROBE_THEN_UPLOAD,
        collect_bound=PROBE_LIMIT + STEPS_SLACK, upload_bound=QUICK_UPLOAD,
        record={"configured_dns": "", "interfaces_info": re.compile(r"eth0\|[0-9.]+\|")},
        routes_list_descriptors=True)
    # The static program's c-ares reads nsswitch.conf while the probe's
    # resolver is set up: the probe ends at its limit, as with a silent
    # nameserver.
    nsswitch = CASES["nsswitch-conf-fifo"]
    CASES[nsswitch.name] = dataclasses.replace(
        nsswitch, record={**nsswitch.record, "c4_result": PROBE_TIMED_OUT})


def setUpModule() -> None:
    global EVIDENCE
    # The signals that dump core by default leave no core file behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    if SETTINGS.libc == "musl":
        for_musl()
        for_musl_trust_and_libcurl()
        for_musl_startup()
        for_musl_end()
    elif SETTINGS.sanitized:
        for_sanitized_end()
    # A measured case brings the case its memory is compared with.
    suite.choose(CASES, lambda case: [case.memory_control] if case.memory_control else [])
    EVIDENCE = gather()
    report()


# -- reading the evidence ------------------------------------------------------

def line_time(run: Run, text: str) -> float | None:
    return next((at for at, line in run.lines if text in line), None)


def collect_step(run: Run) -> float | None:
    began, reported = line_time(run, probeworld.COLLECTING), line_time(
        run, probeworld.REPORT_START)
    return None if began is None or reported is None else reported - began


def public_ip_step(name: str) -> float:
    """From the first query for the server's name back to the first query for
    the probe name; 0 when the server's name was not asked for."""
    school = EVIDENCE.outcomes[name].school
    host, _ = netbed.split_base_url(SETTINGS.server_url)
    mine = [q for q in EVIDENCE.queries if q["client"] == school.outbound_ip]
    server_queries = [q["at"] for q in mine if (q["qname"] or "").rstrip(".") == host]
    probe_queries = [q["at"] for q in mine
                     if (q["qname"] or "").rstrip(".") == SETTINGS.probe_domain]
    if not server_queries:
        return 0.0
    return min(probe_queries) - min(server_queries)


def probe_step(name: str) -> tuple[list[float], float | None]:
    """The probe's tries and how long it took: the arrival of each try's
    first query for the probe name, in seconds after the first, and the
    seconds from the first to the report's first line (None without one)."""
    outcome = EVIDENCE.outcomes[name]
    arrivals = sorted(q["at"] for q in EVIDENCE.queries
                      if q["client"] == outcome.school.outbound_ip
                      and (q["qname"] or "").rstrip(".") == SETTINGS.probe_domain)
    if not arrivals:
        return [], None
    # A try asks for both families at once: queries close together are one try.
    tries = [0.0]
    for at in arrivals:
        if at - arrivals[0] - tries[-1] > PROBE_TRY / 2:
            tries.append(at - arrivals[0])
    reported = line_time(outcome.run, probeworld.REPORT_START)
    return tries, None if reported is None else reported - arrivals[0]


def upload_step(run: Run) -> float | None:
    began = line_time(run, probeworld.UPLOADING)
    return None if began is None else run.lines[-1][0] - began


def seen_from(case: Case, school: netbed.School) -> str:
    """The address the collection server sees the school's requests from."""
    return probeworld.PROXY_ADDRESS if case.proxy else school.outbound_ip


def seconds(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f} s"


def report() -> None:
    """Prints what each run measured."""
    for name, o in EVIDENCE.outcomes.items():
        waits = (f", main thread at {FIFO_SAMPLE_AT:.0f} s: {o.main_thread_waits_on}"
                 if o.main_thread_waits_on else "")
        if o.signal_sent is not None:
            waits += f", ended {seconds(o.run.elapsed - o.signal_sent)} after the signal"
        if name in MEASURED:
            waits += f", peak memory {o.run.peak_memory_kib / 1024:.1f} MiB"
        if o.run.lines and o.signal_sent is None:
            waits += f", ended {seconds(o.run.ended - o.run.lines[-1][0])} after its last line"
        tries, probe = probe_step(name)
        if len(tries) > 1:
            waits += (f", probe tries at {', '.join(seconds(t) for t in tries)}, "
                      f"probe {seconds(probe)}")
        print(f"{name}: run {seconds(o.run.elapsed)}, collecting {seconds(collect_step(o.run))}, "
              f"public address {seconds(public_ip_step(name))}, "
              f"upload {seconds(upload_step(o.run))}; "
              f"netstat started with {o.descriptors}{waits}", file=sys.stderr)


class HostileTest(unittest.TestCase):
    maxDiff = None

    def check_case(self, case: Case) -> None:
        """What every case must show; one test per case calls this."""
        outcome = EVIDENCE.outcomes[case.name]
        run = outcome.run
        stdout = "".join(line for _, line in run.lines)
        with self.subTest("time bounds"):
            self.assertLess(run.elapsed, case.bound, stdout[-300:])
            for bound, step in ((case.collect_bound, collect_step(run)),
                                (case.public_ip_bound, public_ip_step(case.name)),
                                (case.upload_bound, upload_step(run))):
                if bound is not None:
                    self.assertIsNotNone(step, stdout[-300:])
                    self.assertLess(step, bound)
        if case.memory_control is not None and not SETTINGS.sanitized:
            with self.subTest("peak memory"):
                control = EVIDENCE.outcomes[case.memory_control].run.peak_memory_kib
                self.assertGreater(control, 0, "not measured")
                self.assertLess(run.peak_memory_kib, control + PEAK_MEMORY_GROWTH_MIB * 1024)
                if SETTINGS.libc == "musl":
                    self.assertLess(run.peak_memory_kib, STATIC_PEAK_MEMORY_MIB * 1024)
        with self.subTest("ends soon after its last line"):
            self.assertTrue(run.lines)
            self.assertLess(run.ended - run.lines[-1][0], EXIT_WITHIN)
        with self.subTest("nothing left running"):
            self.assertEqual(outcome.left_running, [])
        with self.subTest("netstat's descriptors"):
            self.assertEqual(outcome.descriptors, STANDARD_DESCRIPTORS)
        with self.subTest("outcome"):
            self.assertEqual(run.stderr, "")
            self.assertEqual(run.returncode, 0)
            address = seen_from(case, outcome.school) if case.public_ip else ""
            if case.public_ip_shown is not None:
                address = case.public_ip_shown
            self.assertIn(f"{probeworld.PUBLIC_IP_LABEL}{address}\n", stdout)
            self.assertRegex(stdout, re.escape(probeworld.UPLOADING + "\n") + case.upload
                             + r"\Z")
            # Nothing a server sent reaches the terminal as a control.
            self.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", stdout),
                              stdout[-300:])
        with self.subTest("stored record"):
            self.check_record(case, outcome)

    def check_signalled(self, case: Case) -> None:
        """What a case whose run a signal ends must show."""
        outcome = EVIDENCE.outcomes[case.name]
        run = outcome.run
        stdout = "".join(line for _, line in run.lines)
        with self.subTest("time bounds"):
            self.assertIsNotNone(outcome.signal_sent, "netstat never ran with its child")
            self.assertLess(run.elapsed, case.bound)
            self.assertLess(run.elapsed - outcome.signal_sent, SIGNAL_ENDS_WITHIN)
        with self.subTest("nothing left running"):
            self.assertEqual(outcome.left_running, [])
        with self.subTest("netstat's descriptors"):
            self.assertEqual(outcome.descriptors, STANDARD_DESCRIPTORS)
        with self.subTest("outcome"):
            self.assertEqual(run.stderr, "")
            self.assertEqual(run.returncode, -case.stop_signal)
            # Nothing after the line netstat runs under.
            self.assertTrue(stdout.endswith(probeworld.COLLECTING + "\n"), stdout[-300:])
        with self.subTest("stored record"):
            self.assertEqual([r for r in EVIDENCE.records if r["school"] == case.name], [])
            self.assertEqual([path for peer, path in EVIDENCE.requests
                              if peer == outcome.school.outbound_ip], ["/api/ip"])

    def check_record(self, case: Case, outcome: Outcome) -> None:
        stored = [r for r in EVIDENCE.records if r["school"] == case.name]
        address = seen_from(case, outcome.school)
        # Requests through the proxy all come from its address: they are
        # counted together in test_proxy_looks_the_server_name_up.
        seen = sorted(path for peer, path in EVIDENCE.requests if peer == address)
        if case.posted is not None:
            self.assertEqual(stored, [])
            self.assertEqual(seen, ["/api/client_submit", "/api/ip"])
            bodies = [json.loads(body) for peer, body in EVIDENCE.posted if peer == address]
            self.assertEqual(len(bodies), 1)
            self.assertEqual(bodies[0]["school"], case.name)
            for key, want in case.posted.items():
                self.assertEqual(bodies[0][key], want, key)
            return
        if case.record is None:
            self.assertEqual(stored, [])
            if not case.proxy:
                self.assertEqual(seen, [])
            return
        self.assertEqual(len(stored), 1)
        record = stored[0]
        self.assertEqual(record["public_ip"], address if case.public_ip else "")
        for key, want in case.record.items():
            if isinstance(want, re.Pattern):
                self.assertRegex(record[key], want, key)
            else:
                self.assertEqual(record[key], want, key)
        if case.routes_list_descriptors:
            self.assertEqual(listed_descriptors(record["routes"], own_script=False),
                             STANDARD_DESCRIPTORS, record["routes"])
        if not case.proxy:
            self.assertEqual(seen, ["/api/client_submit", "/api/ip"])

    def test_fifo_resolver_file_is_given_up_at_once(self):
        # The main thread must be past the inventory: whatever still waits on
        # the FIFO then is a lookup, on a thread of its own.
        for name, case in CASES.items():
            if case.resolv_conf is None:
                with self.subTest(name):
                    self.assertNotEqual(EVIDENCE.outcomes[name].main_thread_waits_on,
                                        "wait_for_partner")

    def test_probe_tries_at_a_silent_nameserver(self):
        # A second try starts after the first try's time and lasts one to two
        # times as long, as the c-ares versions of both builds do; no third.
        for name, case in CASES.items():
            if (case.resolv_conf is None or case.stop_signal
                    or not case.resolv_conf.startswith(resolv_conf(*SILENT_NAMESERVERS[:1]))):
                continue
            tries, probe = probe_step(name)
            with self.subTest(name):
                self.assertEqual(len(tries), 2, tries)
                self.assertAlmostEqual(tries[1], PROBE_TRY, delta=SLACK)
                self.assertIsNotNone(probe)
                self.assertGreater(probe, 2 * PROBE_TRY - SLACK)
                self.assertLess(probe, 3 * PROBE_TRY + SLACK)

    def test_proxy_looks_the_server_name_up(self):
        host, port = netbed.split_base_url(SETTINGS.server_url)
        for name, case in CASES.items():
            if not case.proxy:
                continue
            school = EVIDENCE.outcomes[name].school
            with self.subTest(name):
                asked = [q for q in EVIDENCE.queries if q["client"] == school.outbound_ip
                         and (q["qname"] or "").rstrip(".") == host]
                self.assertEqual(asked, [])
                tunnels = {(p["target"], p["port"]) for p in EVIDENCE.proxied
                           if p["client"] == school.outbound_ip}
                target = (case.proxy_target or "{host}:{port}").format(
                    host=host, port=port, server_address=EVIDENCE.addresses[NORMAL])
                if case.record is None and not case.public_ip:
                    # The proxy was never reached (its name was not found).
                    self.assertLessEqual(tunnels, {(target, case.proxy_port)})
                else:
                    self.assertEqual(tunnels, {(target, case.proxy_port)})
        with self.subTest("the requests of the cases through the proxy"):
            through = sorted(path for peer, path in EVIDENCE.requests
                             if peer == probeworld.PROXY_ADDRESS)
            expected = []
            for case in CASES.values():
                if case.proxy:
                    expected += ["/api/ip"] if case.public_ip else []
                    expected += ["/api/client_submit"] if case.record is not None else []
            self.assertEqual(through, sorted(expected))

    def test_proxy_hears_only_the_cases_through_it(self):
        # NO_PROXY kept the request away from it, or its certificate was
        # refused before anything was sent.
        for name, case in CASES.items():
            if case.proxy:
                continue
            school = EVIDENCE.outcomes[name].school
            with self.subTest(name):
                self.assertEqual([p for p in EVIDENCE.proxied
                                  if p["client"] == school.outbound_ip], [])

    def test_silent_nameservers_heard_the_server_name(self):
        host, _ = netbed.split_base_url(SETTINGS.server_url)
        for name, case in CASES.items():
            if case.server or case.proxy or case.resolv_conf is None or case.flood:
                continue
            school = EVIDENCE.outcomes[name].school
            with self.subTest(name):
                asked = {q["server"] for q in EVIDENCE.queries
                         if q["client"] == school.outbound_ip
                         and (q["qname"] or "").rstrip(".") == host}
                self.assertTrue(asked)
                self.assertLessEqual(asked, set(SILENT_NAMESERVERS))


def make_test(name: str):
    def test(self):
        if name not in CASES:
            self.skipTest("not among --cases")
        case = CASES[name]  # as the command line left it
        if case.stop_signal:
            self.check_signalled(case)
        else:
            self.check_case(case)
    return test


for _case in CASES.values():
    setattr(HostileTest, "test_" + _case.name.replace("-", "_"), make_test(_case.name))


def main() -> int:
    return suite.main("the hostile runs in the test bed")


if __name__ == "__main__":
    sys.exit(main())
