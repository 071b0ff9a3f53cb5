#!/usr/bin/env python3
"""The whole system run locally (testbed/local_system.py, `./dev run`
without settings), with a school name piped in place of a user typing it.

    local_system_test.py NETCHECK --collector PROGRAM --limits LIMITS.json
                         [--server-url URL] [--probe-domain NAME]
                         [unittest options]

The report must reach the driver's output, the record the collection
server's SQLite file, and nothing of the run may outlive it but that file:
no namespace, scratch directory or process (nginx, named, the collector)
of the driver's, no listening port. After the run the driver keeps the
operators' console open (asked to, since its input is no terminal): the
test signs in through the loopback forwarder over HTTPS with the printed
password and reads the overview, then ends the input, which ends the
console.

Exits 77 (skipped) when it cannot build the bed or BIND 9 or nginx is
missing and CI is not set.
"""

from __future__ import annotations

import dataclasses
import http.cookiejar
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

import suite
from suite import SETTINGS, netbed, probeworld

import bind_zone  # testbed/, on the path through suite

DRIVER = os.path.join(suite.ROOT, "testbed", "local_system.py")
SCHOOL = "第一实验中学"


# The console's line the test waits for, and what it reads from the lines
# before it.
CONSOLE_READY = "## the console stops when standard input ends"
CONSOLE_URL = re.compile(r"## the operators' console: (https://127\.0\.0\.1:(\d+)/admin/)\n")
CONSOLE_PASSWORD = re.compile(r"sign in as (\S+), password (\S+) ")
CONSOLE_CA = re.compile(r"curl --cacert (\S+) ")


@dataclasses.dataclass
class Console:
    """What the test met while the console was open."""
    port: int = 0
    listening: str = ""        # ss's lines for the port
    login_page: int = 0        # the status of /admin/login
    overview_path: str = ""    # where signing in led
    overview: str = ""         # that page
    error: str = ""            # why the session failed, if it did


@dataclasses.dataclass
class Evidence:
    returncode: int
    stdout: str
    stderr: str
    driver_pid: int
    database: str
    console: Console


EVIDENCE: Evidence | None = None
SCRATCH = ""


class Output(threading.Thread):
    """Reads a pipe to its end; `seen` is set once `marker` has come."""

    def __init__(self, pipe, marker: str = "") -> None:
        super().__init__(daemon=True)
        self.pipe = pipe
        self.marker = marker.encode()
        self.data = b""
        self.seen = threading.Event()

    def run(self) -> None:
        while chunk := self.pipe.read1(65536):
            self.data += chunk
            if self.marker and self.marker in self.data:
                self.seen.set()

    def text(self) -> str:
        return self.data.decode("utf-8", errors="replace")


def use_console(stdout: str) -> Console:
    """Signs in as the printed account through the printed address, the
    printed CA trusted, and reads the overview."""
    console = Console()
    url, password, ca = (CONSOLE_URL.search(stdout), CONSOLE_PASSWORD.search(stdout),
                         CONSOLE_CA.search(stdout))
    if not (url and password and ca):
        console.error = "the console's address, account or CA is not in the output"
        return console
    console.port = int(url.group(2))
    console.listening = subprocess.run(["ss", "-Hltn", f"sport = :{console.port}"],
                                       capture_output=True, text=True,
                                       timeout=suite.MAX).stdout
    opener = urllib.request.build_opener(
        urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca.group(1))),
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    try:
        with opener.open(url.group(1) + "login", timeout=suite.MAX) as answer:
            console.login_page = answer.status
            token = re.search(r'name="csrf" value="([^"]*)"', answer.read().decode()).group(1)
        form = urllib.parse.urlencode({"csrf": token, "name": password.group(1),
                                       "password": password.group(2)}).encode()
        with opener.open(url.group(1) + "login", data=form, timeout=suite.MAX) as answer:
            console.overview_path = urllib.parse.urlsplit(answer.url).path
            console.overview = answer.read().decode()
    except (OSError, AttributeError) as e:
        console.error = f"{type(e).__name__}: {e}"
    return console


def setUpModule() -> None:
    global EVIDENCE, SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="netcheck-local-")
    database = os.path.join(SCRATCH, "local", "records.db")
    wait = suite.run_timeout() + 2 * suite.MAX
    proc = subprocess.Popen(
        [sys.executable, DRIVER, SETTINGS.netcheck, "--collector", SETTINGS.collector,
         "--database", database, "--server-url", SETTINGS.server_url,
         "--probe-domain", SETTINGS.probe_domain, "--console-port", "0",
         "--console-seconds", str(wait)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Output(proc.stdout, CONSOLE_READY), Output(proc.stderr)
    out.start()
    err.start()
    console = Console(error="the console did not open")
    try:
        proc.stdin.write(f"{SCHOOL}\n".encode())
        proc.stdin.flush()
        if out.seen.wait(wait):
            console = use_console(out.text())
        proc.stdin.close()  # ends the console
        proc.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        proc.terminate()  # the driver removes its bed on SIGTERM
        proc.wait(timeout=suite.MAX)
        err.data += b"\n[killed: the driver did not end in time]"
    for output in (out, err):
        output.join(suite.MAX)
        output.pipe.close()
    EVIDENCE = Evidence(proc.returncode, out.text(), err.text(), proc.pid, database, console)


def tearDownModule() -> None:
    shutil.rmtree(SCRATCH, ignore_errors=True)


def exported() -> list[dict]:
    done = subprocess.run([SETTINGS.collector, "export", "--database", EVIDENCE.database,
                           "--format", "jsonl"], capture_output=True, timeout=suite.MAX)
    if done.returncode != 0:
        raise AssertionError("export: " + done.stderr.decode(errors="replace"))
    return [json.loads(line) for line in done.stdout.splitlines()]


def leftover_processes(tag: str) -> list[str]:
    """Command lines of the processes that still name the driver's bed
    (nginx's prefix, named's chroot and the collector's settings are all
    in its scratch directory)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if tag in cmdline:
            found.append(f"{pid}: {cmdline}")
    return found


class LocalSystemTest(unittest.TestCase):
    def test_the_typed_name_gets_its_report(self):
        self.assertEqual(EVIDENCE.returncode, 0, EVIDENCE.stderr)
        for text in (probeworld.PROMPT, f"{probeworld.REPORT_START}", SCHOOL,
                     f"DNS拨测多线域名{SETTINGS.probe_domain}结果:  {probeworld.MOBILE.answer}\n",
                     probeworld.UPLOADED):
            with self.subTest(text):
                self.assertIn(text, EVIDENCE.stdout)

    def test_the_record_is_in_the_kept_database_and_the_output_says_how_to_read_it(self):
        rows = exported()
        self.assertEqual([(r["school"], r["c4_result"]) for r in rows],
                         [(SCHOOL, probeworld.MOBILE.answer)])
        self.assertIn(f"1 record(s) stored in {EVIDENCE.database}", EVIDENCE.stdout)
        self.assertIn(f"export --database {EVIDENCE.database} --format jsonl", EVIDENCE.stdout)

    def test_the_console_shows_the_school_with_both_lines(self):
        console = EVIDENCE.console
        self.assertEqual(console.error, "", EVIDENCE.stdout + EVIDENCE.stderr)
        self.assertEqual(console.login_page, 200)
        self.assertEqual(console.overview_path, "/admin/")
        # The school's latest record: DNS on the mobile line, traffic out
        # through the unicom one, marked as a mismatch.
        row = re.search(r'<tr class="mismatch"><td><bdi>([^<]*)</bdi></td><td><a [^>]*>[^<]*</a>'
                        r'</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td></tr>',
                        console.overview)
        self.assertIsNotNone(row, console.overview)
        self.assertEqual(row.groups(), (SCHOOL, probeworld.MOBILE.label,
                                        probeworld.UNICOM.label, "不一致"))
        self.assertIn(f"{SCHOOL} with DNS line 移动 (mobile) and exit line 联通 (unicom)",
                      EVIDENCE.stdout)

    def test_the_console_listens_on_loopback_only(self):
        listening = EVIDENCE.console.listening.split()
        self.assertTrue(listening, "nothing listened on the console's port")
        local = [word for word in listening if word.endswith(f":{EVIDENCE.console.port}")]
        self.assertEqual(local, [f"127.0.0.1:{EVIDENCE.console.port}"])

    def test_nothing_of_the_run_is_left_behind(self):
        tag = f"{netbed.NAME_PREFIX}{EVIDENCE.driver_pid}-"
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                                    timeout=suite.MAX).stdout
        self.assertEqual([n for n in namespaces.split() if n.startswith(tag)], [])
        for place in (tempfile.gettempdir(), netbed.NETNS_ETC):
            with self.subTest(place):
                names = os.listdir(place) if os.path.isdir(place) else []
                self.assertEqual([n for n in names if n.startswith(tag)], [])
        self.assertEqual(leftover_processes(tag), [])
        if EVIDENCE.console.port:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", EVIDENCE.console.port),
                                         timeout=suite.MAX).close()


def main() -> int:
    return suite.main("the whole system run locally", bind_zone.missing_prerequisites())


if __name__ == "__main__":
    sys.exit(main())
