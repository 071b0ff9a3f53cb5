#!/usr/bin/env python3
"""netcheck-collector as built, end to end on one machine: migrate a SQLite
database in a temporary directory, serve on a Unix socket there, upload a
record with curl as a proxy would pass it on, stop with SIGTERM, then export
(CSV and JSON Lines) and purge.

    serve_export_test.py BUILD/collector/netcheck-collector

Nothing leaves the machine: the server listens on a Unix socket only.
Exits 77 (skipped) without curl, unless CI=true, where that is a failure.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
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

        lines = self.run_collector("export", "--format", "jsonl").stdout.splitlines()
        self.assertEqual(len(lines), 1)
        row = json.loads(lines[0])
        self.assertEqual(row["record"], RECORD)
        self.assertEqual(row["caller_address"], "198.51.100.4")
        self.assertEqual(row["host"], "collector.school.example")
        self.assertIn(b'"record":' + BODY + b"}", lines[0])

        csv = self.run_collector("export").stdout.decode()
        self.assertTrue(csv.startswith("\ufeffid,received_at,caller_address,host,school,"))
        self.assertIn(',"198.51.100.4","collector.school.example","北京市第一中学",', csv)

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
