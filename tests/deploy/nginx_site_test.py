#!/usr/bin/env python3
"""The collection server's nginx site, deploy/nginx/netcheck-collector.conf,
as shipped: its cap on an upload's body is the collector's, nginx's own
check passes on it, and the real nginx serving it on loopback, in front of
a stand-in collector, does what the site promises.

    nginx_site_test.py --limits BUILD/tests/limits.json [unittest options]

The site is used as shipped except for what must differ on a test machine:
the certificate (a fresh self-signed one for collector.school.example, made
with openssl), the listening ports (free loopback ports instead of 80 and
443, no IPv6) and the collector's address (the stand-in's). nginx runs in
the foreground in one process under a scratch prefix, as the calling user,
so no root is needed; requests are made with curl.

The collector's cap comes from the limits the build writes (the
collector_record_body_bytes member). Without nginx, openssl or curl only the
cap is checked and the test then exits 77 (skipped), unless CI=true, where
the missing tools are a failure.
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = os.path.join(ROOT, "deploy", "nginx", "netcheck-collector.conf")
HOST = "collector.school.example"

SKIPPED = 77
TOOLS = ("nginx", "openssl", "curl")
SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
WAIT = 10.0

# Filled from --limits by main().
LIMITS = argparse.Namespace()


def tool(name: str) -> str:
    return shutil.which(name, path=SEARCH_PATH) or name


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site_setting(name: str, location: str) -> str:
    """The value of `name` inside the site's `location = LOCATION` block."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    block = text[text.index(f"location = {location} {{"):]
    block = block[:block.index("}")]
    values = re.findall(rf"^\s*{name}\s+(\S+);", block, re.M)
    if len(values) != 1:
        raise AssertionError(f"{location} should set {name} once, not {len(values)} times")
    return values[0]


def upload_cap() -> int:
    """The site's client_max_body_size for uploads, as a byte count."""
    value = site_setting("client_max_body_size", "/api/client_submit")
    if not value.isdigit():
        raise AssertionError(f"the upload cap should be a plain byte count, not {value!r}")
    return int(value)


class UploadCapTest(unittest.TestCase):
    def test_upload_cap_is_the_collectors(self):
        # A body above the collector's cap but within nginx's would reach the
        # collector, which answers 413 and stops reading while nginx still
        # sends: nginx then answers 502. Below it, nginx would refuse bodies
        # the collector takes.
        self.assertEqual(upload_cap(), LIMITS.collector_record_body_bytes)


def replace_once(text: str, old: str, new: str, times: int = 1) -> str:
    if text.count(old) != times:
        raise AssertionError(f"the site should hold {old!r} {times} time(s)")
    return text.replace(old, new)


def test_site(prefix: str, http_port: int, https_port: int, upstream: str) -> str:
    """The shipped site with the test machine's certificate, ports and
    collector."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    text = replace_once(text, "/etc/ssl/netcheck-collector/fullchain.pem",
                        os.path.join(prefix, "cert.pem"))
    text = replace_once(text, "/etc/ssl/netcheck-collector/privkey.pem",
                        os.path.join(prefix, "key.pem"))
    text = replace_once(text, "listen 80;", f"listen 127.0.0.1:{http_port};")
    text = replace_once(text, "listen 443 ssl http2;", f"listen 127.0.0.1:{https_port} ssl http2;")
    text = replace_once(text, "    listen [::]:80;\n", "")
    text = replace_once(text, "    listen [::]:443 ssl http2;\n", "")
    return replace_once(text, "server 127.0.0.1:7420;", f"server {upstream};")


def main_conf(prefix: str) -> str:
    """A minimal nginx.conf that includes the site in its http block, as
    Debian's does."""
    temp = "".join(f"  {kind}_temp_path {os.path.join(prefix, kind)};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"daemon off;\nmaster_process off;\npid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/error.log;\nevents {{ worker_connections 512; }}\n"
            f"http {{\n  access_log off;\n{temp}  include {prefix}/site.conf;\n}}\n")


def make_certificate(prefix: str) -> None:
    done = subprocess.run(
        [tool("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", f"/CN={HOST}",
         "-addext", f"subjectAltName=DNS:{HOST}", "-keyout", os.path.join(prefix, "key.pem"),
         "-out", os.path.join(prefix, "cert.pem")],
        capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr)


class StandIn(http.server.BaseHTTPRequestHandler):
    """The collector as nginx sees it: records each request's line, headers
    and body length, answers /api/ip with the address it was told."""

    protocol_version = "HTTP/1.1"
    seen: list[dict] = []

    def log_message(self, *args) -> None:
        pass

    def answer(self, body: bytes) -> None:
        length = int(self.headers.get("Content-Length", "0"))
        received = len(self.rfile.read(length)) if length else 0
        StandIn.seen.append({"method": self.command, "path": self.path,
                             "version": self.request_version,
                             "x-real-ip": self.headers.get_all("X-Real-IP"),
                             "x-forwarded-for": self.headers.get_all("X-Forwarded-For"),
                             "chunked": self.headers.get("Transfer-Encoding"),
                             "length": received})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        self.answer(json.dumps({"ip": self.headers.get("X-Real-IP")}).encode())

    def do_POST(self) -> None:
        self.answer(b"ok")


class ShippedSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory(prefix="netcheck-nginx-")
        cls.addClassCleanup(scratch.cleanup)
        cls.prefix = scratch.name
        make_certificate(cls.prefix)
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.mkdir(os.path.join(cls.prefix, kind))
        cls.collector = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        cls.addClassCleanup(cls.collector.server_close)
        threading.Thread(target=cls.collector.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.collector.shutdown)
        cls.http_port, cls.https_port = free_port(), free_port()
        with open(os.path.join(cls.prefix, "site.conf"), "w", encoding="utf-8") as f:
            f.write(test_site(cls.prefix, cls.http_port, cls.https_port,
                              f"127.0.0.1:{cls.collector.server_address[1]}"))
        cls.conf = os.path.join(cls.prefix, "nginx.conf")
        with open(cls.conf, "w", encoding="utf-8") as f:
            f.write(main_conf(cls.prefix))

    def nginx(self, *args: str, **kwargs) -> list[str]:
        return [tool("nginx"), "-p", self.prefix, "-e", os.path.join(self.prefix, "error.log"),
                "-c", self.conf, *args]

    def test_nginx_accepts_the_site(self):
        done = subprocess.run(self.nginx("-t"), capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def start(self) -> None:
        server = subprocess.Popen(self.nginx(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

        def stop():
            server.terminate()
            try:
                server.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.addCleanup(stop)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.https_port), timeout=1).close()
                return
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(self.prefix, "error.log"), encoding="utf-8") as f:
                        self.fail("nginx did not start: " + f.read())
                time.sleep(0.05)

    def curl(self, path: str, *args: str, port: int | None = None,
             scheme: str = "https") -> tuple[str, str, str, str]:
        """(status, HTTP version, Server header, body) of one request."""
        port = port or self.https_port
        with tempfile.NamedTemporaryFile(dir=self.prefix) as head:
            done = subprocess.run(
                [tool("curl"), "-sS", "--max-time", str(WAIT), "--cacert",
                 os.path.join(self.prefix, "cert.pem"), "--resolve", f"{HOST}:{port}:127.0.0.1",
                 "-D", head.name, "-w", "\n%{http_code} %{http_version}", *args,
                 f"{scheme}://{HOST}:{port}{path}"],
                capture_output=True, text=True, timeout=WAIT * 2)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(head.name, encoding="utf-8") as f:
                server = [line.split(":", 1)[1].strip() for line in f.read().splitlines()
                          if line.lower().startswith("server:")]
        body, _, status = done.stdout.rpartition("\n")
        code, version = status.split()
        return code, version, ",".join(server), body

    def test_serving(self):
        self.start()
        record = os.path.join(self.prefix, "record.json")
        big = os.path.join(self.prefix, "big.json")
        cap = upload_cap()
        with open(record, "wb") as f:
            f.write(b"x" * cap)  # the largest body the collector takes
        with open(big, "wb") as f:
            f.write(b"x" * (cap + 1))
        post = ["-H", "Content-Type: application/json", "-H", "Expect:"]
        # name, path, curl's arguments, the answer's status, what the
        # collector saw (None: nothing reached it)
        for name, path, args, status, seen in [
            ("the caller's own address, whatever it claims", "/api/ip",
             ["-H", "X-Real-IP: 203.0.113.9", "-H", "X-Forwarded-For: 203.0.113.10"], "200",
             {"method": "GET", "path": "/api/ip", "x-real-ip": ["127.0.0.1"],
              "x-forwarded-for": None}),
            ("an upload at the cap, read whole and passed on with its length",
             "/api/client_submit",
             [*post, "--data-binary", f"@{record}", "-H", "Content-Length:"], "200",
             {"method": "POST", "path": "/api/client_submit", "length": cap,
              "chunked": None}),
            ("an upload a byte above the cap", "/api/client_submit",
             [*post, "--data-binary", f"@{big}"], "413", None),
            ("a body where none belongs", "/api/ip",
             [*post, "--data-binary", f"@{record}"], "413", None),
            ("the operator console", "/admin/records?page=2", [], "200",
             {"method": "GET", "path": "/admin/records?page=2"}),
            ("anything else", "/api/other", [], "404", None),
            ("anything else, above the console", "/administrator", [], "404", None),
        ]:
            with self.subTest(name):
                StandIn.seen.clear()
                code, version, server, _ = self.curl(path, "--http2", *args)
                self.assertEqual((code, version, server), (status, "2", "nginx"))
                if seen is None:
                    self.assertEqual(StandIn.seen, [])
                else:
                    self.assertEqual(len(StandIn.seen), 1)
                    got = StandIn.seen[0]
                    self.assertEqual(got["version"], "HTTP/1.1")
                    self.assertEqual({k: got[k] for k in seen}, seen)

        with self.subTest("TLS 1.2 over HTTP/1.1"):
            code, version, _, body = self.curl("/api/ip", "--http1.1", "--tls-max", "1.2")
            self.assertEqual((code, version, json.loads(body)), ("200", "1.1",
                                                                 {"ip": "127.0.0.1"}))
        with self.subTest("plain HTTP goes to HTTPS"):
            StandIn.seen.clear()
            code, _, server, _ = self.curl("/api/ip", port=self.http_port, scheme="http")
            self.assertEqual((code, server, StandIn.seen), ("301", "nginx", []))


def main() -> int:
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--limits", required=True)
    options, rest = parser.parse_known_args()
    with open(options.limits, encoding="utf-8") as f:
        LIMITS.__dict__.update(json.load(f))
    argv = [sys.argv[0], *rest]
    missing = [name for name in TOOLS if shutil.which(name, path=SEARCH_PATH) is None]
    if missing:
        program = unittest.main(argv=argv, defaultTest="UploadCapTest", exit=False)
        if not program.result.wasSuccessful():
            return 1
        print("cannot serve the nginx site: missing " + ", ".join(missing)
              + " (Debian: nginx, openssl, curl)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    program = unittest.main(argv=argv, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
