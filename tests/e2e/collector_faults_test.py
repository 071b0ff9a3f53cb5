#!/usr/bin/env python3
"""The real collection server under faults: the built netcheck-collector
behind the shipped nginx site, in the test bed, with a real store.

    collector_faults_test.py NETCHECK --collector NETCHECK-COLLECTOR --limits LIMITS.json
                             [--server-url URL] [--probe-domain NAME] [unittest options]

Each test checks the answers' statuses, what the store holds afterwards
(read back with `netcheck-collector export`), and that the server serves
again without a restart:

- bad requests, as a table, sent through nginx and straight to the
  collector's port: each answered with its status or cut within its
  deadline, none stored;
- the contract's own requests (testbed/test_collector_contract.py) through
  nginx: the ones it allows are stored, the ones it refuses are not;
- more connections than the collector's cap, and more uploads whose
  bodies never end than that, through nginx;
- kill -9 during a load of uploads: after a restart every upload answered
  200 is stored exactly once, and every stored one whole;
- a full disk (the SQLite database on a small tmpfs): 503, seen by curl and
  by netcheck, then 200 again once there is room;
- PostgreSQL stopped and started again during a load: 503s, then 200s.

Exits 77 (skipped) when it cannot build the bed and CI is not set; the
PostgreSQL test is skipped the same way without PostgreSQL's server
programs.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time
import unittest
from typing import Callable

import suite
from suite import SETTINGS, netbed, probeworld

import postgres  # noqa: E402 (testbed/, on the path once suite is imported)
import raw_http  # noqa: E402
import real_collector  # noqa: E402


def collector_limit(name: str) -> float:
    """A time limit of collector/base/limits.hpp, in seconds."""
    with open(os.path.join(suite.ROOT, "collector", "base", "limits.hpp"), encoding="utf-8") as f:
        found = re.search(rf"\b{name}(?:\{{(\d+)\}}| = (\w+);)", f.read())
    if not found:
        raise ValueError(f"{name} is not in collector/base/limits.hpp")
    if found.group(2) == "kUploadTimeout":
        return suite.limits().upload_seconds
    return int(found.group(1)) / 1000


def site_setting(name: str, location: str = "") -> str:
    """A setting of the shipped nginx site: the one in `location`, else the
    server's."""
    with open(real_collector.SITE, encoding="utf-8") as f:
        text = f.read()
    if location:
        text = text[text.index(f"location = {location} {{"):]
        text = text[:text.index("}")]
    return re.findall(rf"^\s*{name}\s+(\S+);", text, re.M)[-1]


def nginx_seconds(name: str) -> float:
    return float(site_setting(name).rstrip("s"))


# The collector's deadlines for a request's parts, and the shipped nginx
# site's (the collector's for the body is the program's whole upload).
COLLECTOR_HEADER_SECONDS = collector_limit("kHeaderTimeout")
COLLECTOR_BODY_SECONDS = collector_limit("kBodyTimeout")
NGINX_HEADER_SECONDS = nginx_seconds("client_header_timeout")
NGINX_BODY_SECONDS = nginx_seconds("client_body_timeout")
# The largest upload body taken, in bytes: nginx's cap, equal to the
# collector's (tests/deploy/nginx_site_test.py holds them equal).
BODY_CAP = int(site_setting("client_max_body_size", "/api/client_submit"))
# A trickling peer sends a byte this often.
TRICKLE_PAUSE = 1.0
# A load's sender waits this long after an upload that failed.
BACKOFF = 0.2

# The further collectors of the bed, beside the normal one: an address and
# a port on the upstream namespace's loopback each.
CAP = 8
EXTRA = {"small-cap": 20, "killed": 21, "disk": 22, "postgres": 23}


def record(school: str) -> dict:
    return {"school": school, "local_ip": "10.10.1.2", "public_ip": "10.10.1.2",
            "configured_dns": "10.53.0.1", "interfaces_info": "eth0|10.10.1.2|10.53.0.1",
            "routes": "Kernel IP routing table\ndefault 10.10.1.1 UG eth0\n",
            "outbound_if": "eth0 (10.10.1.2)", "c4_result": "112.0.0.139 (移动)"}


def body(school: str) -> bytes:
    """The record in the program's byte form: compact, members in order,
    UTF-8 raw (nothing in it needs the program's other escapes)."""
    return json.dumps(record(school), ensure_ascii=False, separators=(",", ":")).encode()


def upload(payload: bytes, *, extra: bytes = b"", version: bytes = b"HTTP/1.1",
           host: bytes | None = None, length: bool = True) -> bytes:
    """A request as the program sends it, or changed as asked."""
    head = b"POST /api/client_submit " + version + b"\r\n"
    head += b"Host: " + (host if host is not None else SERVER_HOST.encode()) + b"\r\n"
    head += b"Accept: */*\r\nContent-Type: application/json\r\n" + extra
    if length:
        head += b"Content-Length: " + str(len(payload)).encode() + b"\r\n"
    return head + b"\r\n" + payload


def chunked(payload: bytes) -> bytes:
    return f"{len(payload):x}\r\n".encode() + payload + b"\r\n0\r\n\r\n"


def replaced(school: str, old: bytes, new: bytes) -> bytes:
    data = body(school)
    if old not in data:
        raise ValueError(f"{old!r} not in the record")
    return data.replace(old, new, 1)


SERVER_HOST = ""  # set from --server-url once it is read


# -- the table of bad requests ----------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Expect:
    """What one way in must do with a request: the answers' statuses in
    order (none: the connection is cut without one), which of the uploads
    sent are stored (by index), and within how long the answers come or the
    connection is cut."""
    statuses: tuple[int, ...]
    stored: tuple[int, ...] = ()
    within: float = suite.STEPS


@dataclasses.dataclass(frozen=True)
class Bad(suite.Case):
    # The request for a school name and a way in ("nginx" or "direct");
    # with `trickle`, its bytes from that offset on are sent a byte every
    # TRICKLE_PAUSE while the connection stays open; with `stall`, only the
    # bytes up to that offset are sent.
    make: Callable[[str, str], bytes]
    nginx: Expect | None    # through nginx (None: not sent that way)
    direct: Expect | None   # straight to the collector's port
    trickle: int | None = None
    stall: int | None = None
    uploads: int = 1        # the uploads in the request, named SCHOOL-0, SCHOOL-1, ...


def whole(make_body: Callable[[str], bytes], **kwargs) -> Callable[[str, str], bytes]:
    """An upload of `make_body`'s bytes, the same both ways."""
    return lambda school, way: upload(make_body(school), **kwargs)


def at_the_cap(school: str, way: str) -> bytes:
    # The record padded with spaces to the cap: read whole and judged on its
    # content (not the program's byte form), not refused for its size.
    return upload(body(school) + b" " * (BODY_CAP - len(body(school))))


def over_the_cap(school: str, way: str) -> bytes:
    # A byte above the cap: the head alone is refused, either way.
    size = BODY_CAP + 1
    return upload(b"x" * size)[:-size]


def pipelined(school: str, way: str) -> bytes:
    return b"".join(upload(body(f"{school}-{i}")) for i in range(2))


C4 = b'"c4_result":"112.0.0.139 (' + "移动".encode() + b')"'
HEAD_ONLY = b"POST /api/client_submit HTTP/1.1\r\n"

BAD = suite.table(
    Bad("invalid-json", whole(lambda s: body(s)[:-1]), Expect((400,)), Expect((400,))),
    Bad("extra-member", whole(lambda s: replaced(s, b"}", b',"extra":""}')),
        Expect((400,)), Expect((400,))),
    Bad("missing-member", whole(lambda s: replaced(s, b"," + C4, b"")),
        Expect((400,)), Expect((400,))),
    Bad("duplicate-member", whole(lambda s: replaced(s, b"}", b',"school":"x"}')),
        Expect((400,)), Expect((400,))),
    Bad("wrong-type", whole(lambda s: replaced(s, b'"local_ip":"10.10.1.2"', b'"local_ip":7')),
        Expect((400,)), Expect((400,))),
    Bad("invalid-utf8", whole(lambda s: replaced(s, "移动".encode(), "移".encode()[:2])),
        Expect((400,)), Expect((400,))),
    Bad("nul-in-body", whole(lambda s: replaced(s, b"eth0 (", b"eth0\x00(")),
        Expect((400,)), Expect((400,))),
    Bad("nul-in-header", whole(body, extra=b"X-Note: a\x00b\r\n"),
        Expect((400,)), Expect((400,))),
    Bad("at-the-cap", at_the_cap, Expect((400,), within=suite.RUN),
        Expect((400,), within=suite.RUN)),
    Bad("over-the-cap", over_the_cap, Expect((413,)), Expect((413,))),
    # nginx reads a chunked body whole and passes it on with its length,
    # as the collector asks of every upload.
    Bad("chunked", lambda s, way: upload(chunked(body(s)), length=False,
                                         extra=b"Transfer-Encoding: chunked\r\n"),
        Expect((200,), stored=(0,)), Expect((411,))),
    Bad("no-content-length", whole(body, length=False), Expect((411,)), Expect((411,))),
    Bad("no-host", lambda s, way: upload(body(s)).replace(
        b"Host: " + SERVER_HOST.encode() + b"\r\n", b""), Expect((400,)), Expect((400,))),
    Bad("pipelined", pipelined, Expect((200, 200), stored=(0, 1)),
        Expect((200, 200), stored=(0, 1)), uploads=2),
    # nginx speaks HTTP/1.1 to the collector whatever the client spoke.
    Bad("http-1.0", whole(body, version=b"HTTP/1.0"), Expect((200,), stored=(0,)),
        Expect((505,))),
    Bad("absurd-header", whole(body, extra=b"X-Big: " + b"a" * (64 << 10) + b"\r\n"),
        Expect((400,)), Expect((431,))),
    # A head that never ends, a byte at a time: cut at the head's deadline.
    Bad("slow-headers", lambda s, way: HEAD_ONLY + b"X-Slow: " + b"a" * 600,
        Expect((), within=NGINX_HEADER_SECONDS + suite.STEPS),
        Expect((), within=COLLECTOR_HEADER_SECONDS + suite.STEPS), trickle=len(HEAD_ONLY)),
    # The collector's deadline is for the whole body; nginx's is between
    # two reads (a trickle holds an nginx connection, never a collector's),
    # so nginx is shown a body that stops.
    Bad("slow-body", whole(body), None,
        Expect((), within=COLLECTOR_BODY_SECONDS + suite.STEPS), trickle=-40),
    Bad("stalled-body", whole(body), Expect((), within=NGINX_BODY_SECONDS + suite.STEPS), None,
        stall=-40),
)


def schools_of(case: Bad, way: str) -> list[str]:
    school = f"bad-{case.name}-{way}"
    return [school] if case.uploads == 1 else [f"{school}-{i}" for i in range(case.uploads)]


# -- the bed -------------------------------------------------------------------------

@dataclasses.dataclass
class Bed:
    world: probeworld.World
    collectors: dict[str, real_collector.RealCollector]
    tls: ssl.SSLContext
    postgres: postgres.PostgresServer | None
    postgres_missing: str  # why it cannot run here
    postgres_broken: str   # why it did not start


BED: Bed | None = None


def setUpModule() -> None:
    global BED, SERVER_HOST
    SERVER_HOST = netbed.split_base_url(SETTINGS.server_url)[0]
    world = suite.build_world()
    unittest.addModuleCleanup(world.close)
    bed = world.bed
    # PostgreSQL missing skips its test, a server that does not start fails
    # it; neither keeps the other tests from running. The server lives in
    # the bed's upstream namespace: whatever ends the suite, removing the
    # bed (or a later bed's sweep) ends the server too.
    pg, missing, broken = None, "", ""
    try:
        pg = postgres.PostgresServer(prefix=[netbed.IP, "netns", "exec", bed.upstream])
        pg.__enter__()
    except postgres.PostgresUnavailable as why:
        pg, missing = None, str(why)
    except (RuntimeError, OSError, subprocess.SubprocessError) as why:
        pg, broken = None, f"the PostgreSQL server did not start: {why}"
    if pg is not None:
        unittest.addModuleCleanup(pg.__exit__, None, None, None)
        stop_on_signals(pg)
    collectors = {probeworld.NORMAL: world.collectors[probeworld.NORMAL]}
    for name, last in EXTRA.items():
        if name == "postgres" and pg is None:
            continue
        address = f"{probeworld.SERVER_NET}.{last}"
        bed.add_upstream_addresses(address)
        world.addresses[name] = address
        collectors[name] = real_collector.RealCollector(
            bed, SETTINGS.collector, address, world.port, world.host, world.certs,
            backend_port=real_collector.BACKEND_PORT + last, name=name,
            max_connections=CAP if name == "small-cap" else 0,
            tmpfs_bytes=(2 << 20) if name == "disk" else 0,
            database=pg.url if name == "postgres" else "").start()
    tls = ssl.create_default_context(cafile=world.certs.path("ca.pem"))
    BED = Bed(world, collectors, tls, pg, missing, broken)


def stop_on_signals(pg: postgres.PostgresServer) -> None:
    """Stops the server and removes its directory on the signals on which
    the bed removes itself, before it does."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        then = signal.getsignal(signum)

        def stop(number, frame, then=then):
            pg.__exit__(None, None, None)
            if callable(then):
                then(number, frame)
            else:
                signal.signal(number, signal.SIG_DFL)
                os.kill(os.getpid(), number)
        signal.signal(signum, stop)


def nginx_client(name: str, timeout: float = suite.RUN) -> raw_http.RawClient:
    collector = BED.collectors[name]
    return raw_http.RawClient(BED.world.bed.upstream, collector.address, collector.port,
                              tls=BED.tls, host=SERVER_HOST, timeout=timeout)


def direct_client(name: str, timeout: float = suite.RUN) -> raw_http.RawClient:
    return raw_http.RawClient(BED.world.bed.upstream, real_collector.BACKEND_ADDRESS,
                              BED.collectors[name].backend_port, timeout=timeout)


def send_upload(client: raw_http.RawClient, school: str) -> int | None:
    """One upload over `client`; its status, None when none came."""
    if not client.send(upload(body(school))):
        return None
    before = len(client.answers(0, 0))
    got = client.answers(before + 1, suite.RUN)
    return got[before].status if len(got) > before else None


def serves(name: str) -> list[tuple[str, int | None]]:
    """One upload through nginx and one straight to the collector, each on
    a connection of its own, by school name: their statuses."""
    found = []
    for way, connect in (("nginx", nginx_client), ("direct", direct_client)):
        school = f"serving-{way}-{time.monotonic_ns()}"
        with connect(name) as client:
            found.append((school, send_upload(client, school)))
    return found


def stored_schools(name: str) -> list[str]:
    return [row["record"]["school"] for row in BED.collectors[name].uploads()]


class Load:
    """Uploads of `count` records named PREFIX-N through nginx, `threads` at a
    time, each thread over a connection it keeps while it can; every
    upload is sent once. `fault(load)` runs beside it, once `after` of them
    have been answered 200."""

    def __init__(self, name: str, prefix: str, count: int, *, threads: int = 6) -> None:
        self.name = name
        self.schools = [f"{prefix}-{i}" for i in range(count)]
        self.threads = threads
        self.status: dict[str, int | None] = {}
        self.lock = threading.Lock()
        self.ok = threading.Condition(self.lock)

    def oks(self) -> int:
        return sum(1 for status in self.status.values() if status == 200)

    def _worker(self, schools: list[str]) -> None:
        client = None
        for school in schools:
            status = None
            try:
                if client is None:
                    client = nginx_client(self.name)
                status = send_upload(client, school)
            except OSError:
                pass
            if status != 200 and client is not None:
                client.close()
                client = None
            with self.ok:
                self.status[school] = status
                self.ok.notify_all()
            if status != 200:
                # As a client would before its next try: refusals come
                # fast, and the load should outlast the fault.
                time.sleep(BACKOFF)
        if client is not None:
            client.close()

    def wait_for(self, answered: Callable[[], bool], timeout: float = suite.MAX) -> bool:
        """Waits until `answered()` holds (called under the lock), or every
        upload has been sent."""
        with self.ok:
            return self.ok.wait_for(lambda: answered() or len(self.status) == len(self.schools),
                                    timeout)

    def run(self, after: int, fault) -> None:
        shares = [self.schools[i::self.threads] for i in range(self.threads)]
        with concurrent.futures.ThreadPoolExecutor(self.threads + 1) as pool:
            workers = [pool.submit(self._worker, share) for share in shares]
            self.wait_for(lambda: self.oks() >= after)
            fault(self)
            for worker in workers:
                worker.result(timeout=suite.MAX * 3)


# -- the tests -------------------------------------------------------------------------

def send_bad(case: Bad, way: str) -> tuple[list[raw_http.Answer], bool, float]:
    """Sends a row's request one way: the answers, whether the server cut
    the connection, and when the answers were in or it was cut."""
    request = case.make(f"bad-{case.name}-{way}", way)
    connect = nginx_client if way == "nginx" else direct_client
    expect: Expect = getattr(case, way)
    began = time.monotonic()
    deadline = began + expect.within + suite.STEPS
    with connect(probeworld.NORMAL, timeout=expect.within + suite.STEPS) as client:
        if case.trickle is not None:
            client.send(request[:case.trickle])
            for byte in request[case.trickle:]:
                if client.wait_closed(TRICKLE_PAUSE) or time.monotonic() > deadline or \
                        not client.send(bytes([byte])):
                    break
        else:
            client.send(request[:case.stall])
        if expect.statuses:
            answers = client.answers(len(expect.statuses), deadline - time.monotonic())
            return answers, client.closed, time.monotonic() - began
        closed = client.wait_closed(max(0.0, deadline - time.monotonic()))
        return client.answers(0, 0), closed, time.monotonic() - began


class CollectorFaultsTest(unittest.TestCase):
    maxDiff = None

    def assert_serving(self, name: str) -> None:
        for school, status in serves(name):
            with self.subTest(serving=school):
                self.assertEqual(status, 200)
                self.assertEqual(stored_schools(name).count(school), 1)

    def test_bad_requests_store_nothing(self):
        runs = [(case, way) for case in BAD.values() for way in ("nginx", "direct")
                if getattr(case, way) is not None]
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            done = {(case.name, way): pool.submit(send_bad, case, way) for case, way in runs}
            results = {key: future.result() for key, future in done.items()}
        uploads = {row["record"]["school"]: row
                   for row in BED.collectors[probeworld.NORMAL].uploads()
                   if row["record"]["school"].startswith("bad-")}
        want_stored = set()
        for case, way in runs:
            expect: Expect = getattr(case, way)
            answers, closed, elapsed = results[(case.name, way)]
            schools = schools_of(case, way)
            want_stored |= {schools[i] for i in expect.stored}
            with self.subTest(case.name, way=way):
                self.assertEqual(tuple(a.status for a in answers), expect.statuses,
                                 [a.body[:200] for a in answers])
                self.assertLess(elapsed, expect.within)
                if not expect.statuses:
                    self.assertTrue(closed, "the connection was left open")
                for i in expect.stored:
                    self.assertEqual(uploads.get(schools[i], {}).get("body"), body(schools[i]))
        self.assertEqual(sorted(uploads), sorted(want_stored))
        self.assert_serving(probeworld.NORMAL)

    def test_contract_requests_through_nginx(self):
        # The contract's table of requests, as a client sends them: what it
        # allows is stored; what it refuses in the body or the operation is
        # refused and not stored. The headers it asks of the program are the
        # program's duty: the server takes them either way.
        import test_collector_contract as contract
        name = probeworld.NORMAL
        for case in contract.REQUESTS:
            with self.subTest(case.name):
                before = len(BED.collectors[name].uploads())
                headers = [(key, SERVER_HOST if key == "Host" else value)
                           for key, value in case.headers]
                head = f"{case.method} {case.target} HTTP/1.1\r\n" + \
                    "".join(f"{key}: {value}\r\n" for key, value in headers)
                with nginx_client(name) as client:
                    client.send(head.encode() + b"\r\n" + case.body)
                    answers = client.answers(1, suite.STEPS)
                self.assertEqual(len(answers), 1)
                status = answers[0].status
                stored = BED.collectors[name].uploads()[before:]
                if case.problem is None or case.name in CONTRACT_TAKEN:
                    self.assertEqual(status, 200, answers[0].body)
                    want = [case.body] if case.method == "POST" else []
                    self.assertEqual([row["body"] for row in stored], want)
                else:
                    self.assertIn(status, CONTRACT_REFUSED.get(case.name, (400,)),
                                  answers[0].body)
                    self.assertEqual(stored, [])
        self.assert_serving(name)

    def test_connections_past_the_cap(self):
        name = "small-cap"
        # Well within the collector's deadline for a first request, which
        # would free the places.
        held = [direct_client(name) for _ in range(CAP)]
        try:
            with direct_client(name) as past:
                self.assertTrue(past.wait_closed(suite.STEPS), "a connection past the cap")
                self.assertEqual(past.received, b"")
            # Each of the cap's connections is taken: none was cut.
            for client in held:
                self.assertFalse(client.wait_closed(0.01))
            # nginx's own connection to the collector is one past the cap.
            with nginx_client(name) as client:
                self.assertEqual(send_upload(client, "past-the-cap"), 502)
        finally:
            for client in held:
                client.close()
        # The places are free once the collector notices the closes.
        deadline = time.monotonic() + suite.STEPS
        while True:
            statuses = [status for _, status in serves(name)]
            if statuses == [200, 200] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(statuses, [200, 200])
        self.assertNotIn("past-the-cap", stored_schools(name))
        self.assert_serving(name)

        # Uploads whose bodies never end, more than the collector's cap: nginx
        # reads a body whole before it passes the request on, so they hold
        # nginx's connections and none of the collector's.
        slow = [nginx_client(name) for _ in range(CAP + 2)]
        try:
            for i, client in enumerate(slow):
                self.assertTrue(client.send(upload(body(f"slow-{i}"))[:-40]))
            self.assertEqual([status for _, status in serves(name)], [200, 200])
        finally:
            for client in slow:
                client.close()
        self.assertEqual([s for s in stored_schools(name) if s.startswith("slow-")], [])

    def check_load(self, load: Load, name: str) -> dict[str, dict]:
        """Every upload answered 200 stored exactly once, every stored one
        whole and one of the load's; the stored uploads by school."""
        rows = [row for row in BED.collectors[name].uploads()
                if row["record"]["school"] in load.status]
        schools = [row["record"]["school"] for row in rows]
        self.assertEqual(len(schools), len(set(schools)), "an upload stored twice")
        for row in rows:
            self.assertEqual(row["body"], body(row["record"]["school"]))
        ok = {school for school, status in load.status.items() if status == 200}
        self.assertEqual(ok - set(schools), set(), "answered 200, not stored")
        self.assertEqual(len(load.status), len(load.schools))
        return {row["record"]["school"]: row for row in rows}

    def test_kill_9_during_a_load(self):
        name = "killed"
        collector = BED.collectors[name]
        load = Load(name, "load", 240)
        seen = {}

        def fault(load: Load) -> None:
            collector.kill()
            with load.lock:
                seen["at-kill"] = load.oks()
            collector.start_serve()

        load.run(80, fault)
        stored = self.check_load(load, name)
        self.assertGreaterEqual(seen["at-kill"], 80)
        self.assertGreater(load.oks(), seen["at-kill"], "no upload taken after the restart")
        # Refused ones may have been committed just before the kill; any
        # other refusal stored is a fault.
        refused = {school for school, status in load.status.items() if status != 200}
        self.assertLessEqual(len(refused & set(stored)), load.threads)
        self.assert_serving(name)

    def test_disk_full(self):
        name = "disk"
        collector = BED.collectors[name]
        pid = collector.pid()
        world = BED.world

        def curl(school: str) -> str:
            path = os.path.join(collector.dir, f"{school}.json")
            with open(path, "wb") as f:
                f.write(body(school))
            done = world.bed.capture_upstream(
                ["curl", "-sS", "--max-time", str(suite.RUN), "--cacert",
                 world.certs.path("ca.pem"), "--resolve",
                 f"{SERVER_HOST}:{collector.port}:{collector.address}",
                 "-H", "Content-Type: application/json", "-H", "Expect:",
                 "--data-binary", f"@{path}", "-o", "/dev/null", "-w", "%{http_code}",
                 f"https://{SERVER_HOST}:{collector.port}/api/client_submit"])
            return done.stdout.decode()

        self.assertEqual(curl("disk-before"), "200")
        filler = collector.store_path("filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (64 << 10))
                    f.flush()
            except OSError:
                pass
        full = [curl(f"disk-full-{i}") for i in range(3)]
        self.assertEqual(full, ["503"] * 3)

        school = world.add_school(probeworld.resolv_conf(probeworld.MOBILE.nameserver),
                                  server=name)
        result = suite.run(world.bed, school, "满盘中学\n".encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[-1],
                         "上报失败, 服务端返回异常状态码: 503, 信息: "
                         "the server cannot store records now")

        os.remove(filler)
        self.assertEqual(curl("disk-after"), "200")
        self.assertEqual(collector.pid(), pid)
        self.assertEqual(stored_schools(name), ["disk-before", "disk-after"])
        self.assert_serving(name)

    def test_postgres_stopped_and_started_during_a_load(self):
        if BED.postgres is None:
            if BED.postgres_broken or os.environ.get("CI") == "true":
                self.fail(BED.postgres_broken or BED.postgres_missing)
            self.skipTest(BED.postgres_missing)
        name = "postgres"
        collector = BED.collectors[name]
        pid = collector.pid()
        load = Load(name, "pg", 200, threads=4)
        seen = {}

        def fault(load: Load) -> None:
            BED.postgres.stop()
            with load.lock:
                seen["at-stop"] = len(load.status)
            # Uploads go on while it is down, and are refused.
            self.assertTrue(load.wait_for(
                lambda: len(load.status) >= seen["at-stop"] + 2 * load.threads))
            BED.postgres.start()
            with load.lock:
                seen["at-start"] = load.oks()

        load.run(40, fault)
        stored = self.check_load(load, name)
        statuses = list(load.status.values())
        self.assertIn(503, statuses)
        self.assertEqual(set(statuses) - {200, 503}, set())
        self.assertGreater(load.oks(), seen["at-start"], "no upload taken after the start")
        refused = {school for school, status in load.status.items() if status != 200}
        self.assertLessEqual(len(refused & set(stored)), load.threads)
        self.assertEqual(collector.pid(), pid)
        self.assert_serving(name)


# The contract's refused requests that the server takes all the same (the
# contract holds the program to the headers it sends; the server does not),
# and the statuses of the ones it refuses, where not 400.
CONTRACT_TAKEN = {"User-Agent", "no Accept", "Expect"}
CONTRACT_REFUSED = {"unknown path": (404,), "redirected upload": (405,), "query string": (404,),
                    "plain text": (415,)}


def main() -> int:
    if not any(arg.startswith("--collector") for arg in sys.argv):
        print("collector_faults_test.py needs --collector NETCHECK-COLLECTOR", file=sys.stderr)
        return 2
    curl = [] if shutil.which("curl", path=netbed.SEARCH_PATH) else ["curl is not installed"]
    return suite.main("the collection server's fault suite", curl)


if __name__ == "__main__":
    sys.exit(main())
