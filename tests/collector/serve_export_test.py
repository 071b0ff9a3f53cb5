#!/usr/bin/env python3
"""netcheck-collector as built, end to end on one machine: migrate a SQLite
database in a temporary directory, serve on a Unix socket there, upload a
record with curl as a proxy would pass it on, stop with SIGTERM, then export
(CSV, JSON Lines and raw) and purge; the exit lists read at start and again on
SIGHUP, a bad one refused.

    serve_export_test.py BUILD/collector/netcheck-collector

Nothing leaves the machine: the server listens on a Unix socket only.
Exits 77 (skipped) without curl, unless CI=true, where that is a failure.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = ""
# Every wait of the test is bounded by this (seconds).
WAIT = 10

RECORD = {
    "school": "北京市第一中学",
    "local_ip": "192.168.1.20",
    "public_ip": "203.0.113.7",
    "configured_dns": "192.168.1.1, 114.114.114.114",
    "interfaces_info": "en0|192.168.1.20|192.168.1.1,114.114.114.114",
    "routes": "Routing tables\n\nInternet:\ndefault 192.168.1.1 UGScg en0\n",
    "outbound_if": "en0 (192.168.1.20)",
    "c4_result": "221.0.0.130 (联通)",
}
# The program's byte form: compact, members in order, Chinese raw.
BODY = json.dumps(RECORD, ensure_ascii=False, separators=(",", ":")).encode()


class ServeExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-collector-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.socket = os.path.join(self.dir, "http.sock")
        self.config = os.path.join(self.dir, "collector.conf")
        with open(self.config, "w") as f:
            f.write(f'listen = "unix:{self.socket}"\n'
                    f'database = "{os.path.join(self.dir, "records.db")}"\n')

    def run_collector(self, *args):
        return subprocess.run([PROGRAM, "--config", self.config, *args],
                              capture_output=True, timeout=WAIT)

    def start_server(self, *args):
        """serve, its standard error read line by line into a queue."""
        server = subprocess.Popen([PROGRAM, "--config", self.config, "serve", *args],
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: server.poll() is None and server.kill() or server.wait())
        self.addCleanup(server.stderr.close)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line.rstrip("\n"))
                                                  for line in server.stderr], daemon=True)
        reader.start()
        return server, lines

    def wait_for_line(self, lines, needle):
        """The first line of standard error holding `needle`, within WAIT."""
        seen = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            if needle in line:
                return line
        self.fail(f"no line with {needle!r} in {seen}")

    def upload(self, caller):
        return subprocess.run(
            ["curl", "-sS", "--unix-socket", self.socket, "-o", "/dev/null", "-w",
             "%{http_code}", "-H", "Content-Type: application/json", "-H",
             f"X-Real-IP: {caller}", "-H", "Expect:", "--data-binary", "@-",
             "http://collector.school.example/api/client_submit"],
            input=BODY, capture_output=True, timeout=WAIT).stdout

    def test_exit_lists_are_read_at_start_and_on_sighup(self):
        telecom = os.path.join(self.dir, "telecom.txt")
        with open(self.config, "a") as f:
            f.write(f'exit_lists = {{ telecom = "{telecom}" }}\n')
        self.assertEqual(self.run_collector("migrate").returncode, 0)

        # A list that cannot be read or parsed stops serve before it listens.
        for text, message in [(None, f"{telecom}: cannot be read"),
                              ("1.0.0.0/24\n1.0.1.1/24\n", f"{telecom}:2:")]:
            with self.subTest(message):
                if text is not None:
                    with open(telecom, "w") as f:
                        f.write(text)
                done = self.run_collector("serve")
                self.assertEqual(done.returncode, 1)
                self.assertIn("exit lists: " + message, done.stderr.decode())
                self.assertFalse(os.path.exists(self.socket))

        with open(telecom, "w") as f:
            f.write("1.0.0.0/24\n")
        server, lines = self.start_server()
        first = self.wait_for_line(lines, "exit lists: generation ").split()[-1]
        self.assertRegex(first, "^[0-9a-f]{64}$")
        self.wait_for_line(lines, "serving on")
        self.assertEqual(self.upload("1.0.0.9"), b"200")

        # A broken list on SIGHUP: one line why, the lists before kept.
        with open(telecom, "w") as f:
            f.write("# ranges\n1.0.1.1/24\n")
        server.send_signal(signal.SIGHUP)
        line = self.wait_for_line(lines, "keeping the lists before")
        self.assertIn(f"{telecom}:2:", line)
        self.assertEqual(self.upload("1.0.1.9"), b"200")

        # A good one: a new generation, and both records relabelled to it.
        with open(telecom, "w") as f:
            f.write("1.0.1.0/24\n")
        server.send_signal(signal.SIGHUP)
        second = self.wait_for_line(lines, "exit lists: generation ").split()[-1]
        self.assertRegex(second, "^[0-9a-f]{64}$")
        self.assertNotEqual(second, first)
        self.wait_for_line(lines, "exit lists: relabelled 2 records")

        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=WAIT), 0)

        # export labels the exits with the same lists, as they are now.
        done = self.run_collector("export", "--format", "jsonl")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([(row["caller_address"], row["dns_line"], row["exit_line"])
                          for row in rows],
                         [("1.0.0.9", "unicom", "unknown"), ("1.0.1.9", "unicom", "telecom")])

    def test_upload_is_stored_exported_and_purged(self):
        self.assertEqual(self.run_collector("migrate").returncode, 0)
        server = subprocess.Popen([PROGRAM, "--config", self.config, "serve"],
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        answer = subprocess.run(
            ["curl", "-sS", "--unix-socket", self.socket, "-o", "-", "-w", "\n%{http_code}",
             "-H", "Content-Type: application/json", "-H", "X-Real-IP: 198.51.100.4",
             "-H", "Expect:", "--data-binary", "@-",
             "http://collector.school.example/api/client_submit"],
            input=BODY, capture_output=True, timeout=WAIT)
        self.assertEqual(answer.stdout.decode().splitlines(), ["ok", "200"], answer.stderr)

        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=WAIT), 0)
        server.stderr.close()
        self.assertFalse(os.path.exists(self.socket))

        # The console's JSON Lines: the members at the top, then the lines
        # (a documentation address is never an exit of a line).
        lines = self.run_collector("export", "--format", "jsonl").stdout.splitlines()
        self.assertEqual(len(lines), 1)
        row = json.loads(lines[0])
        self.assertEqual({key: row[key] for key in RECORD}, RECORD)
        self.assertEqual((row["caller_address"], row["host"], row["dns_line"], row["exit_line"]),
                         ("198.51.100.4", "collector.school.example", "unicom", "unknown"))

        # The raw form: the body byte for byte.
        lines = self.run_collector("export", "--format", "raw").stdout.splitlines()
        self.assertEqual(len(lines), 1)
        self.assertEqual(json.loads(lines[0])["record"], RECORD)
        self.assertIn(b'"record":' + BODY + b"}", lines[0])

        csv = self.run_collector("export").stdout.decode()
        self.assertTrue(csv.startswith("\ufeffid,received_at,caller_address,host,school,"))
        self.assertIn(",c4_result,dns_line,exit_line\r\n", csv)
        self.assertIn(',"198.51.100.4","collector.school.example","北京市第一中学",', csv)
        self.assertTrue(csv.endswith(',"联通","未知"\r\n'))

        purged = self.run_collector("purge", "--before", "2200-01-01")
        self.assertEqual(purged.stdout, b"deleted 1 uploads\n")
        self.assertEqual(self.run_collector("export", "--format", "jsonl").stdout, b"")


def main():
    global PROGRAM
    PROGRAM = sys.argv.pop(1)
    if shutil.which("curl") is None:
        if os.environ.get("CI") == "true":
            sys.exit("curl is missing")
        print("skipped: curl is missing")
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
