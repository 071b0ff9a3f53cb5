#!/usr/bin/env python3
"""The collection server under load, beside nginx's own limit, on loopback.

    collector.py COLLECTOR [--schools N] [--concurrency C] [--rounds R]
                           [--burst M] [--write]

Each simulated school is what one netcheck run does to the server: a new TLS
connection (no session resumption) with HTTP/2 chosen by ALPN, GET /api/ip,
then POST /api/client_submit of a record of about 5 KiB with a routing table,
on the same connection; its latency runs from the connection's start to the
answer of the upload. Every school comes from an address of its own
(127.x.y.z), as schools behind their own NAT addresses do, so the site's
per-address limits apply as they would.

Two nginx instances run the shipped site (deploy/nginx/netcheck-collector.conf,
templated by testbed/real_collector.py), with the same TLS settings and test
certificate:

- "collector": the site as shipped, in front of `COLLECTOR serve` on a fresh
  SQLite database (WAL, synchronous=FULL, group commit);
- "nginx alone": the same site with both locations answered by nginx itself
  (`return 200`), the limit of TLS and HTTP on this machine.

R rounds, interleaved: N schools against each, at most C at once. Then a
burst: M schools at once against a fresh collector and database (every TCP
connection at once; this side's TLS handshakes at most C at a time, oldest
first, see load()). After each collector phase the collector stops and its
database is read: every school answered 200 must be stored exactly once.
Peak resident set is the collector's VmHWM; CPU time per school is taken
from /proc for nginx (master and workers) and the collector, and from
os.times() for the load generator.

The load generator is this process (asyncio, OpenSSL through Python's ssl,
HTTP/2 by python3-h2) and shares the CPUs with nginx and the collector;
nothing is pinned. Needs root on Linux: the whole run lives in a network
namespace of its own (unshare --net), whose loopback alone it uses, and in a
temporary directory; both go away when it ends, whatever ends it.

--write puts the figures into bench/README.md, in the section "The collection
server under load".
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import ipaddress
import json
import os
import platform
import resource
import shutil
import signal
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(ROOT, "testbed"))
import real_collector  # noqa: E402
from report import commit, facts, load_average, write_section  # noqa: E402

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
except ImportError:  # reported in main(), after --help works
    h2 = None

SECTION = "## The collection server under load"
INNER = "NETCHECK_BENCH_COLLECTOR_NETNS"

HOST = "collector.example.org"
PORT = 443
COLLECTOR_ADDRESS = "127.0.0.1"
STATIC_ADDRESS = "127.0.0.2"
BACKEND = "127.0.0.1:7420"
# Schools' own addresses, one each, far from the servers'.
FIRST_SCHOOL = ipaddress.IPv4Address("127.16.0.1")

# Every wait is bounded: a process's start and stop, one school (the
# program's own limit for its upload), one phase.
READY_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0
SCHOOL_TIMEOUT = 30.0
PHASE_TIMEOUT = 600.0
READ_BYTES = 65536

NGINX_TEMP_KINDS = real_collector.NGINX_TEMP_KINDS

# The load generator shares the CPUs with the servers: h2's checks of the
# headers, which these fixed requests and nginx's answers do not need, cost
# more than the rest of its HTTP/2.
H2_SETTINGS = None if h2 is None else h2.config.H2Configuration(
    client_side=True, header_encoding="utf-8", validate_outbound_headers=False,
    normalize_outbound_headers=False, validate_inbound_headers=False,
    normalize_inbound_headers=False)

TARGET_RATIO = 0.5


class BenchError(RuntimeError):
    pass


# -- the record ------------------------------------------------------------------

def routing_table(routes: int = 60) -> str:
    """`netstat -rn -f inet` as net-tools prints it on a machine with a few
    VPN and container networks: about 4.5 KiB."""
    lines = ["Kernel IP routing table",
             "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface",
             "0.0.0.0         192.168.1.1     0.0.0.0         UG        0 0          0 eth0"]
    for n in range(routes - 1):
        destination = f"10.{n // 16}.{(n % 16) * 16}.0"
        lines.append(f"{destination:<16}{'192.168.1.254':<16}{'255.255.240.0':<16}"
                     f"{'UG':<8}{0:>3} {0:<10} {0:>2} {'eth0' if n % 3 else 'tun0'}")
    return "\n".join(lines) + "\n"


ROUTES = routing_table()


def record(school: int, public_ip: str) -> bytes:
    """The record as the program writes it: compact, raw UTF-8, members in
    order. Every school's name is its own, so the store can be counted."""
    value = {
        "school": f"压测第{school:05d}小学",
        "local_ip": "192.168.1.23",
        "public_ip": public_ip,
        "configured_dns": "211.136.192.6, 114.114.114.114",
        "interfaces_info": ("eth0|192.168.1.23|211.136.192.6,114.114.114.114;"
                            "tun0|10.8.0.6|211.136.192.6,114.114.114.114"),
        "routes": ROUTES,
        "outbound_if": "eth0 (192.168.1.23)",
        "c4_result": "120.196.165.24 (移动), 221.5.88.88 (电信)",
    }
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def school_name(school: int) -> str:
    return json.loads(record(school, ""))["school"]


# -- one school ------------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    school: int
    status: int = 0          # the upload's; 0 when it never got one
    seconds: float = 0.0
    error: str = ""
    resumed: bool = False


async def exchange(conn, reader, writer, headers: list, body: bytes | None) -> tuple[int, bytes]:
    """One request on the connection; its status and body."""
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, headers, end_stream=body is None)
    if body is not None:
        if len(body) > conn.local_flow_control_window(stream):
            raise BenchError("the record is larger than the stream's window")
        frame = conn.max_outbound_frame_size
        for at in range(0, len(body), frame):
            conn.send_data(stream, body[at:at + frame], end_stream=at + frame >= len(body))
    status, answer = 0, bytearray()
    while True:
        writer.write(conn.data_to_send())
        await writer.drain()
        data = await reader.read(READ_BYTES)
        if not data:
            raise BenchError("connection closed")
        for event in conn.receive_data(data):
            if getattr(event, "stream_id", stream) != stream:
                continue
            if isinstance(event, h2.events.ResponseReceived):
                status = int(dict(event.headers)[":status"])
            elif isinstance(event, h2.events.DataReceived):
                answer += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, h2.events.StreamEnded):
                writer.write(conn.data_to_send())
                return status, bytes(answer)
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                code = getattr(event, "error_code", None)
                raise BenchError(f"{type(event).__name__} ({getattr(code, 'name', code)})")


async def connect(address: str, source: str, tls: ssl.SSLContext,
                  handshakes: asyncio.Semaphore | None):
    """TCP, then TLS; with `handshakes`, TCP at once and then TLS when a
    place is free."""
    if handshakes is None:
        return await asyncio.open_connection(address, PORT, ssl=tls, server_hostname=HOST,
                                             local_addr=(source, 0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        sock.bind((source, 0))
        await asyncio.get_running_loop().sock_connect(sock, (address, PORT))
        async with handshakes:
            return await asyncio.open_connection(sock=sock, ssl=tls, server_hostname=HOST)
    except BaseException:
        sock.close()
        raise


async def school(number: int, address: str, tls: ssl.SSLContext,
                 handshakes: asyncio.Semaphore | None = None) -> Outcome:
    outcome = Outcome(number)
    source = str(FIRST_SCHOOL + number)
    start = time.monotonic()
    writer = None
    try:
        async with asyncio.timeout(SCHOOL_TIMEOUT):
            reader, writer = await connect(address, source, tls, handshakes)
            tls_object = writer.get_extra_info("ssl_object")
            outcome.resumed = tls_object.session_reused
            if tls_object.selected_alpn_protocol() != "h2":
                raise BenchError("no HTTP/2")
            conn = h2.connection.H2Connection(H2_SETTINGS)
            conn.initiate_connection()
            base = [(":scheme", "https"), (":authority", HOST), ("accept", "*/*")]
            status, answer = await exchange(conn, reader, writer,
                                            [(":method", "GET"), (":path", "/api/ip"), *base],
                                            None)
            public_ip = json.loads(answer).get("ip", "") if status == 200 else ""
            body = record(number, public_ip)
            outcome.status, _ = await exchange(
                conn, reader, writer,
                [(":method", "POST"), (":path", "/api/client_submit"), *base,
                 ("content-type", "application/json"), ("content-length", str(len(body)))],
                body)
    except (OSError, TimeoutError, ValueError, BenchError, h2.exceptions.ProtocolError) as e:
        outcome.error = type(e).__name__ + (f": {e}" if str(e) else "")
    finally:
        if writer is not None:
            writer.close()
    outcome.seconds = time.monotonic() - start
    return outcome


@dataclasses.dataclass
class Phase:
    outcomes: list[Outcome]
    wall: float
    cpu_seconds: float          # the load generator's own, user and system
    server_cpu_seconds: float   # the servers', their children's included

    def ok(self) -> list[Outcome]:
        return [o for o in self.outcomes if o.status == 200]


async def load(address: str, tls: ssl.SSLContext, first: int, count: int,
               concurrency: int, servers: list[int], burst: bool = False) -> Phase:
    """`count` schools numbered from `first` against the processes
    `servers` (and their children): at most `concurrency` at once; or, in a
    burst, every school's TCP connection at once and at most `concurrency`
    TLS handshakes under way on this side, oldest first. One process cannot
    drive thousands of handshakes at once the way thousands of computers do:
    all of them would advance together and finish together, late, each
    after the server's timeout; schools' own CPUs finish theirs in the order
    the server answers."""
    gate = asyncio.Semaphore(concurrency)

    async def gated(number: int) -> Outcome:
        if burst:
            return await school(number, address, tls, gate)
        async with gate:
            return await school(number, address, tls)

    start, cpu, server_cpu = time.monotonic(), os.times(), cpu_seconds(servers)
    async with asyncio.timeout(PHASE_TIMEOUT):
        outcomes = await asyncio.gather(*(gated(n) for n in range(first, first + count)))
    wall = time.monotonic() - start
    used = os.times()
    # Let the closed connections' last packets go before the next phase.
    await asyncio.sleep(0.2)
    return Phase(list(outcomes), wall, used.user + used.system - cpu.user - cpu.system,
                 cpu_seconds(servers) - server_cpu)


def cpu_seconds(roots: list[int]) -> float:
    """User and system time of these processes and their children so far
    (nginx's workers are the master's children)."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                    # pid (comm) state ppid ... utime stime: after the last ")".
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            stats[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    ticks = sum(t for pid, (ppid, t) in stats.items() if pid in roots or ppid in roots)
    return ticks / os.sysconf("SC_CLK_TCK")


# -- the servers -----------------------------------------------------------------

class Processes:
    """The processes this run started, each in a process group of its own
    (so Ctrl-C reaches only this process, which stops them in order); every
    stop is bounded and ends with the whole group killed."""

    def __init__(self) -> None:
        self.running: list[subprocess.Popen] = []

    def start(self, argv: list[str], log: str) -> subprocess.Popen:
        with open(log, "ab") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    start_new_session=True)
        self.running.append(proc)
        return proc

    def stop(self, proc: subprocess.Popen) -> int:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)   # nginx's workers, should any be left
        except ProcessLookupError:
            pass
        code = proc.wait(timeout=STOP_TIMEOUT)
        self.running.remove(proc)
        return code

    def stop_all(self) -> None:
        for proc in reversed(list(self.running)):
            self.stop(proc)


def wait_until(ready, proc: subprocess.Popen, what: str, log: str) -> None:
    deadline = time.monotonic() + READY_TIMEOUT
    while not ready():
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(log, encoding="utf-8", errors="replace") as f:
                raise BenchError(f"{what} did not start: {f.read().strip()}")
        time.sleep(0.05)


def listens(address: str, port: int) -> bool:
    try:
        with socket.create_connection((address, port), timeout=1.0):
            return True
    except OSError:
        return False


def static_site(text: str) -> str:
    """The site with nginx answering both of the program's requests itself."""
    answers = {
        "location = /api/ip {":
            "default_type application/json;\n        return 200 '{\"ip\":\"$remote_addr\"}';",
        "location = /api/client_submit {":
            "default_type \"text/plain; charset=utf-8\";\n        return 200 ok;",
    }
    for location, answer in answers.items():
        head, found, tail = text.partition(location)
        block, end, rest = tail.partition("\n    }\n")
        if not found or block.count("proxy_pass http://netcheck_collector;") != 1:
            raise BenchError(f"the shipped site has no {location!r} block that proxies")
        text = head + found + block.replace("proxy_pass http://netcheck_collector;",
                                            answer) + end + rest
    return text


def main_conf(prefix: str) -> str:
    """nginx.conf as Debian's lays it out where it matters here: a worker
    per CPU, an access log, the site included in the http block."""
    temp = "".join(f"  {kind}_temp_path {os.path.join(prefix, kind)};\n"
                   for kind in NGINX_TEMP_KINDS)
    return (f"daemon off;\nworker_processes auto;\npid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/error.log;\n"
            "worker_rlimit_nofile 16384;\nevents { worker_connections 8192; }\n"
            f"http {{\n  access_log {prefix}/access.log;\n{temp}"
            f"  include {prefix}/site.conf;\n}}\n")


class Servers:
    def __init__(self, workdir: str, collector: str, procs: Processes) -> None:
        self.workdir = workdir
        self.collector = collector
        self.procs = procs
        self.certs = os.path.join(workdir, "certs")
        subprocess.run([os.path.join(ROOT, "testbed", "make_certs.sh"), self.certs, HOST],
                       check=True, capture_output=True, timeout=READY_TIMEOUT)
        self.starts = 0

    def nginx(self, name: str, address: str, static: bool) -> subprocess.Popen:
        prefix = os.path.join(self.workdir, name)
        os.makedirs(prefix)
        for kind in NGINX_TEMP_KINDS:
            # nginx's workers run as nobody.
            os.mkdir(os.path.join(prefix, kind))
            os.chmod(os.path.join(prefix, kind), 0o777)
        text = real_collector.site(address, PORT, HOST, os.path.join(self.certs, "server.pem"),
                                   os.path.join(self.certs, "server.key"), BACKEND)
        with open(os.path.join(prefix, "site.conf"), "w", encoding="utf-8") as f:
            f.write(static_site(text) if static else text)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(main_conf(prefix))
        log = os.path.join(prefix, "error.log")
        proc = self.procs.start(["nginx", "-p", prefix, "-e", log, "-c", conf], log)
        wait_until(lambda: listens(address, PORT), proc, f"nginx ({name})", log)
        return proc

    def serve(self) -> tuple[subprocess.Popen, str]:
        """A fresh database and `serve` on it; the process and the database."""
        self.starts += 1
        store = os.path.join(self.workdir, f"store-{self.starts}")
        os.makedirs(store)
        database = os.path.join(store, "records.db")
        config = os.path.join(store, "collector.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'listen = "{BACKEND}"\ndatabase = "{database}"\n'
                    'trusted_proxies = ["127.0.0.1"]\n')
        done = subprocess.run([self.collector, "--config", config, "migrate"],
                              capture_output=True, timeout=READY_TIMEOUT)
        if done.returncode != 0:
            raise BenchError(f"{self.collector} migrate failed ({done.returncode}): "
                             f"{done.stderr.decode(errors='replace').strip()}")
        log = os.path.join(store, "serve.log")
        proc = self.procs.start([self.collector, "--config", config, "serve"], log)

        def serving() -> bool:
            with open(log, encoding="utf-8", errors="replace") as f:
                return "serving on" in f.read()
        wait_until(serving, proc, "netcheck-collector serve", log)
        return proc, database


def peak_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise BenchError("no VmHWM")


@dataclasses.dataclass
class Stored:
    rows: int
    lost: int          # answered 200, not stored
    duplicated: int    # stored more than once
    unanswered: int    # stored without a 200 (the answer did not arrive)


def count_stored(database: str, phases: list[Phase]) -> Stored:
    con = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10)
    try:
        counts = dict(con.execute("SELECT school, COUNT(*) FROM uploads GROUP BY school"))
    finally:
        con.close()
    answered = {school_name(o.school) for phase in phases for o in phase.ok()}
    return Stored(rows=sum(counts.values()), lost=len(answered - counts.keys()),
                  duplicated=sum(1 for n in counts.values() if n > 1),
                  unanswered=len(counts.keys() - answered))


# -- figures ---------------------------------------------------------------------

@dataclasses.dataclass
class Figures:
    ok: int
    failed: int
    rate: float
    p50_ms: float
    p99_ms: float
    client_cpu_ms: float   # the load generator's CPU time per school
    server_cpu_ms: float   # nginx's and the collector's
    errors: list[str]

    @staticmethod
    def of(phases: list[Phase]) -> "Figures":
        outcomes = [o for p in phases for o in p.outcomes]
        ok = [o for p in phases for o in p.ok()]
        latencies = sorted(o.seconds for o in ok) or [0.0]
        rates = [len(p.ok()) / p.wall for p in phases]
        failed: dict[str, list[float]] = {}
        for o in outcomes:
            if o.status != 200:
                failed.setdefault(o.error or f"HTTP {o.status}", []).append(o.seconds)
        # What ended them, how many, and when.
        errors = [f"{error} ×{len(times)}, after {min(times):.1f}–{max(times):.1f} s"
                  for error, times in sorted(failed.items())]
        return Figures(ok=len(ok), failed=len(outcomes) - len(ok), rate=statistics.median(rates),
                       p50_ms=1000 * percentile(latencies, 0.50),
                       p99_ms=1000 * percentile(latencies, 0.99),
                       client_cpu_ms=1000 * sum(p.cpu_seconds for p in phases) / len(outcomes),
                       server_cpu_ms=(1000 * sum(p.server_cpu_seconds for p in phases)
                                      / len(outcomes)),
                       errors=errors)


def percentile(ordered: list[float], fraction: float) -> float:
    """Nearest rank."""
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]


def ratios(result: dict) -> tuple[float, float]:
    """The collector's rate over nginx's alone, measured; and the same
    reckoned from the servers' CPU time per school, which is what the rates
    would be on a machine whose CPUs serve nothing else."""
    s, c = result["static"], result["collector"]
    measured = c.rate / s.rate if s.rate else 0.0
    by_cpu = s.server_cpu_ms / c.server_cpu_ms if c.server_cpu_ms else 0.0
    return measured, by_cpu


def verdict(ratio: float) -> str:
    return f"{'within target' if ratio >= TARGET_RATIO else 'UNDER TARGET'}: ≥ {TARGET_RATIO}"


def table(result: dict) -> list[str]:
    s, c, b = result["static"], result["collector"], result["burst"]
    stored, burst_stored = result["stored"], result["burst_stored"]
    ratio, by_cpu = ratios(result)
    return [
        "| | nginx alone (`return 200`) | collector behind nginx | burst: collector |",
        "|---|---|---|---|",
        f"| schools | {s.ok + s.failed} ({result['rounds']} × {result['schools']}, "
        f"{result['concurrency']} at once) | {c.ok + c.failed} (the same) "
        f"| {b.ok + b.failed}, all at once ({result['concurrency']} handshakes at a time) |",
        f"| answered 200 | {s.ok} | {c.ok} | {b.ok} |",
        f"| uploads/s (median of the rounds) | {s.rate:.0f} | {c.rate:.0f} | {b.rate:.0f} |",
        f"| latency p50 / p99 (connect to the upload's answer) | {s.p50_ms:.0f} / "
        f"{s.p99_ms:.0f} ms | {c.p50_ms:.0f} / {c.p99_ms:.0f} ms "
        f"| {b.p50_ms:.0f} / {b.p99_ms:.0f} ms |",
        f"| the load generator's CPU time per school | {s.client_cpu_ms:.1f} ms "
        f"| {c.client_cpu_ms:.1f} ms | {b.client_cpu_ms:.1f} ms |",
        "| the servers' CPU time per school (nginx; nginx and the collector) "
        f"| {s.server_cpu_ms:.1f} ms "
        f"| {c.server_cpu_ms:.1f} ms | {b.server_cpu_ms:.1f} ms |",
        f"| collector's peak resident set (VmHWM) | | {result['rss_kib'] / 1024:.1f} MiB "
        f"| {result['burst_rss_kib'] / 1024:.1f} MiB |",
        f"| rows stored; lost, duplicated, stored without a 200 | | {stored.rows}; "
        f"{stored.lost}, {stored.duplicated}, {stored.unanswered} | {burst_stored.rows}; "
        f"{burst_stored.lost}, {burst_stored.duplicated}, {burst_stored.unanswered} |",
        f"| rate ratio, collector / nginx alone, measured | | **{ratio:.2f}** "
        f"({verdict(ratio)}) | |",
        f"| the same from the servers' CPU time per school | | **{by_cpu:.2f}** "
        f"({verdict(by_cpu)}) | |",
    ]


def section(result: dict) -> str:
    m = result["machine"]
    failures = [f"- {name}: {error}"
                for name, figures in (("nginx alone", result["static"]),
                                      ("collector", result["collector"]),
                                      ("burst", result["burst"])) for error in figures.errors]
    lines = [
        SECTION,
        "",
        "`./dev bench collector` (`bench/collector.py`, whose docstring says what",
        "a school does). Every school opens a new TLS connection (no resumption),",
        "asks `GET /api/ip` and uploads a 5 KiB record with `POST",
        "/api/client_submit` over HTTP/2, from an address of its own, through the",
        "shipped nginx site with a worker per CPU; \"nginx alone\" is that site",
        "answering both requests itself. The collector stores on SQLite (WAL,",
        "synchronous=FULL, its group commit): every 200 is a durable record.",
        "",
        f"Measured {result['when']} on the tree of commit `{result['commit']}`:",
        "",
        "```sh",
        f"{result['command']}",
        "```",
        "",
        f"{m['cpus']} CPUs, {m['model']}, {m['system']}. **The CPUs were shared**: the",
        "load generator (Python, one process) runs on the same CPUs as nginx and",
        "the collector, nothing pinned" + (
            ", and other work kept the machine busy" if result["busy"] else "") + ";",
        f"load average {result['load_before']} before, {result['load_after']} after.",
        "",
        *table(result),
        "",
        "Two ratios. The first divides the measured upload rates; but the load",
        "generator shares the CPUs and spends more CPU time per school than the",
        "servers do, so both rates are largely its own and the machine's other",
        "work's. The second divides the servers' CPU time per school (nginx's",
        "alone; nginx's and the collector's together): the ratio of the",
        "rates on a machine whose CPUs serve nothing else, while the CPUs are",
        "what limits them (the commits wait for the disk, shared by the uploads",
        "of one batch). In the burst every school connects at once and the load",
        "generator, one process, makes at most C TLS handshakes at a time, oldest",
        "first; its latencies hold that queue.",
    ]
    if failures:
        lines += ["", "Schools without a 200, by what ended them, how many and after how",
                  "long from their start (nginx closes a connection whose handshake or",
                  "request is not in within its `client_header_timeout` of 10 s):", "",
                  *failures]
    return "\n".join(lines) + "\n"


# -- the run ---------------------------------------------------------------------

def client_tls(certs: str) -> ssl.SSLContext:
    """As the program connects: the server's certificate verified against the
    (test) CA, HTTP/2 offered. A new context per phase; Python resumes a
    session only when handed one, which nothing here does."""
    tls = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
    tls.set_alpn_protocols(["h2", "http/1.1"])
    return tls


def run(args: argparse.Namespace, workdir: str) -> dict:
    procs = Processes()
    try:
        servers = Servers(workdir, args.collector, procs)
        load_before = load_average()
        # Other work on the machine: more runnable than CPUs before this starts.
        busy = os.getloadavg()[0] > (os.cpu_count() or 1)
        static = servers.nginx("nginx-static", STATIC_ADDRESS, static=True)
        front = servers.nginx("nginx-collector", COLLECTOR_ADDRESS, static=False)
        serve, database = servers.serve()
        pids = {"static": [static.pid], "collector": [front.pid, serve.pid]}
        number = 0
        phases: dict[str, list[Phase]] = {"static": [], "collector": []}
        for round_no in range(1, args.rounds + 1):
            for name, address in (("static", STATIC_ADDRESS), ("collector", COLLECTOR_ADDRESS)):
                print(f"round {round_no}/{args.rounds}: {args.schools} schools, "
                      f"{args.concurrency} at once, {name} ...", flush=True)
                phases[name].append(asyncio.run(load(
                    address, client_tls(servers.certs), number, args.schools,
                    args.concurrency, pids[name])))
                number += args.schools
        rss = peak_rss_kib(serve.pid)
        procs.stop(serve)
        stored = count_stored(database, phases["collector"])
        procs.stop(static)

        # The burst meets a fresh collector and database behind a fresh nginx.
        procs.stop(front)
        shutil.rmtree(os.path.join(workdir, "nginx-collector"))
        front = servers.nginx("nginx-collector", COLLECTOR_ADDRESS, static=False)
        serve, database = servers.serve()
        print(f"burst: {args.burst} schools at once, collector ...", flush=True)
        burst = asyncio.run(load(COLLECTOR_ADDRESS, client_tls(servers.certs), number,
                                 args.burst, args.concurrency, [front.pid, serve.pid],
                                 burst=True))
        burst_rss = peak_rss_kib(serve.pid)
        procs.stop(serve)
        burst_stored = count_stored(database, [burst])
        resumed = sum(o.resumed for p in [*phases["static"], *phases["collector"], burst]
                      for o in p.outcomes)
        if resumed:
            raise BenchError(f"{resumed} TLS sessions were resumed")
        return {"static": Figures.of(phases["static"]),
                "collector": Figures.of(phases["collector"]),
                "burst": Figures.of([burst]), "stored": stored, "burst_stored": burst_stored,
                "rss_kib": rss, "burst_rss_kib": burst_rss,
                "load_before": load_before, "load_after": load_average(), "busy": busy}
    finally:
        procs.stop_all()


def print_figures(result: dict) -> None:
    s, c, b = result["static"], result["collector"], result["burst"]
    print()
    print(f"{'':34}{'uploads/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'200s':>7}{'other':>7}"
          f"{'CPU ms/school: servers':>24}{'client':>8}")
    for label, f in (("nginx alone (return 200)", s), ("collector behind nginx", c),
                     (f"burst, {b.ok + b.failed} at once", b)):
        print(f"{label:34}{f.rate:10.0f}{f.p50_ms:9.0f}{f.p99_ms:9.0f}{f.ok:7}{f.failed:7}"
              f"{f.server_cpu_ms:24.1f}{f.client_cpu_ms:8.1f}")
        for error in f.errors:
            print(f"{'':36}{error}")
    ratio, by_cpu = ratios(result)
    print(f"rate ratio collector / nginx alone: {ratio:.2f} measured ({verdict(ratio)}), "
          f"{by_cpu:.2f} from the servers' CPU time per school ({verdict(by_cpu)})")
    print(f"collector peak resident set: {result['rss_kib'] / 1024:.1f} MiB steady, "
          f"{result['burst_rss_kib'] / 1024:.1f} MiB in the burst")
    for label, stored in (("steady", result["stored"]), ("burst", result["burst_stored"])):
        print(f"stored, {label}: {stored.rows} rows; lost {stored.lost}, duplicated "
              f"{stored.duplicated}, stored without a 200 {stored.unanswered}")
    print(f"load average {result['load_before']} before, {result['load_after']} after")


def enter_namespace() -> None:
    """Runs this script again in a network namespace of its own: unshare
    execs it in place, so the namespace ends with this process."""
    if os.environ.get(INNER) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=READY_TIMEOUT)
        return
    if platform.system() != "Linux" or os.geteuid() != 0:
        sys.exit("bench: needs root on Linux (a network namespace of its own)")
    os.environ[INNER] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                          *sys.argv[1:]])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("collector", help="the netcheck-collector program")
    parser.add_argument("--schools", type=int, default=2000, help="schools per round (N)")
    parser.add_argument("--concurrency", type=int, default=64, help="schools at once (C)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--burst", type=int, default=2000, help="schools of the burst (M)")
    parser.add_argument("--write", action="store_true", help="record the figures in README")
    args = parser.parse_args()
    if min(args.schools, args.concurrency, args.rounds, args.burst) < 1:
        parser.error("every count must be at least 1")
    if h2 is None:
        print("bench: python3-h2 is needed (scripts/install-deps.sh bench installs it)",
              file=sys.stderr)
        return 1
    for tool in ("nginx", "unshare", "ip", "openssl"):
        if shutil.which(tool) is None:
            print(f"bench: {tool} is not installed", file=sys.stderr)
            return 1
    args.collector = os.path.abspath(args.collector)
    enter_namespace()

    # Ctrl-C raises KeyboardInterrupt; the other endings do the same, so that
    # every path out goes through the clean-ups below.
    def interrupted(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    # One descriptor per school of the burst, and room.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    m = facts()
    print(f"{m['cpus']} CPUs, {m['model']}; load average {load_average()}", flush=True)
    workdir = tempfile.mkdtemp(prefix="netcheck-bench-collector-")
    try:
        os.chmod(workdir, 0o755)
        report(args, run(args, workdir))
    except (BenchError, subprocess.SubprocessError, OSError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def report(args: argparse.Namespace, result: dict) -> None:
    result.update(rounds=args.rounds, schools=args.schools, concurrency=args.concurrency,
                  machine=facts(), when=time.strftime("%Y-%m-%d %H:%M %Z"), commit=commit(),
                  command=(f"./dev bench collector --write --schools {args.schools} "
                           f"--concurrency {args.concurrency} --rounds {args.rounds} "
                           f"--burst {args.burst}"))
    print_figures(result)
    if args.write:
        write_section(SECTION, section(result))
        print("figures written to bench/README.md")


if __name__ == "__main__":
    sys.exit(main())
