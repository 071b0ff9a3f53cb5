#!/usr/bin/env python3
"""A collection server for tests: HTTPS on one address, everything it sees
recorded in SQLite.

    collector_standin.py --listen IP:PORT --cert server.pem --key server.key
        --db FILE.sqlite [--ready FILE] [--respond ENDPOINT=ANSWER ...]

GET /api/ip answers 200 {"ip": "<the client's address>"}.
POST /api/client_submit takes a JSON object of exactly the eight string
members of a record (else 400); the record is stored and the answer is 200
"ok". A request body is read by its Content-Length, which netcheck always
sends.

--respond replaces an endpoint's answer. ENDPOINT is `ip` or `submit`; ANSWER:
  status:CODE[:BODY]  that status with that body (text/plain)
  body:RAW            status 200 with that raw body
  redirect:TARGET     302 to TARGET: a path on this server, or a whole URL
  trickle:CODE[:BODY] handle the request as normally (a valid upload is
                      stored), then answer CODE with BODY sent one byte a second
  silent              read the request, never answer
  flood:CODE:HEX      answer CODE with the body "busy", keeping the connection,
                      then send the raw bytes HEX (a TLS record in the
                      clear) under the TLS layer again and again, for at
                      most FLOOD_SECONDS or until the peer goes away
  close               close the connection without answering
The replacement applies only to requests without a query string, so a
redirect to "/api/ip?moved" reaches the normal answer.

Every request is held against the collection server's contract,
docs/collector-api.yaml (see collector_contract.py); what the contract does
not allow is written to the violations table, and the request is answered as
it would be otherwise. A redirect's own target may carry a query string.

PORT 0 picks a free port. --ready FILE is written (atomically) once the socket
listens and holds the bound address as "IP:PORT" (IPv6 as "[IP]:PORT").
SIGTERM and SIGINT end the server.

Tables:
  connections(id, peer, opened_at)           one row per TCP connection accepted
  requests(id, connection_id, method, path, content_type, body, status, headers)
                                             status is NULL when nothing was sent;
                                             headers: a JSON list of [name, value]
  violations(id, request_id, problem)        what the contract does not allow
  records(id, school, local_ip, ..., c4_result)  every accepted upload
"""

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import sqlite3
import ssl
import sys
import threading
import time

import collector_contract

ENDPOINTS = {"ip": "/api/ip", "submit": "/api/client_submit"}
RECORD_FIELDS = ("school", "local_ip", "public_ip", "configured_dns",
                 "interfaces_info", "routes", "outbound_if", "c4_result")
HANDSHAKE_TIMEOUT = 10
# The longest a flood answer goes on: far longer than any run waits.
FLOOD_SECONDS = 120


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected IP:PORT, got {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        socket.inet_pton(family, host)
    except OSError:
        raise argparse.ArgumentTypeError(f"not an IP address: {host!r}") from None
    return family, host, int(port)


def parse_respond(text):
    endpoint, sep, answer = text.partition("=")
    if not sep or endpoint not in ENDPOINTS:
        raise argparse.ArgumentTypeError(f"expected ip=ANSWER or submit=ANSWER, got {text!r}")
    kind, _, arg = answer.partition(":")
    if kind == "status":
        code, _, body = arg.partition(":")
        if not code.isdigit() or not 100 <= int(code) <= 999:
            raise argparse.ArgumentTypeError(f"bad status in {text!r}")
        return endpoint, ("status", int(code), body.encode())
    if kind == "trickle":
        code, _, body = arg.partition(":")
        if not code.isdigit() or not 200 <= int(code) <= 999:
            raise argparse.ArgumentTypeError(f"bad status in {text!r}")
        return endpoint, ("trickle", int(code), body.encode())
    if kind == "body":
        return endpoint, ("body", arg.encode())
    if kind == "flood":
        code, _, record = arg.partition(":")
        try:
            raw = bytes.fromhex(record)
        except ValueError:
            raw = b""
        if not code.isdigit() or not 100 <= int(code) <= 999 or not raw:
            raise argparse.ArgumentTypeError(f"bad flood in {text!r}")
        return endpoint, ("flood", int(code), raw)
    if kind == "redirect" and arg:
        return endpoint, ("redirect", arg)
    if answer in ("silent", "close"):
        return endpoint, (answer,)
    raise argparse.ArgumentTypeError(f"unknown ANSWER in {text!r}")


class Store:
    """The SQLite file, shared by the connection threads."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        # Nothing here needs to survive a crash of the machine: without a
        # journal file and fsync, a row costs microseconds instead of
        # milliseconds, which would otherwise be counted in every client's
        # timings. Readers in other processes still see each row once written.
        self._db.execute("PRAGMA journal_mode=MEMORY")
        self._db.execute("PRAGMA synchronous=OFF")
        self._db.executescript("""
            CREATE TABLE IF NOT EXISTS connections(
                id INTEGER PRIMARY KEY, peer TEXT, opened_at REAL);
            CREATE TABLE IF NOT EXISTS requests(
                id INTEGER PRIMARY KEY, connection_id INTEGER, method TEXT, path TEXT,
                content_type TEXT, body BLOB, status INTEGER, headers TEXT);
            CREATE TABLE IF NOT EXISTS violations(
                id INTEGER PRIMARY KEY, request_id INTEGER, problem TEXT);
            CREATE TABLE IF NOT EXISTS records(
                id INTEGER PRIMARY KEY, school TEXT, local_ip TEXT, public_ip TEXT,
                configured_dns TEXT, interfaces_info TEXT, routes TEXT, outbound_if TEXT,
                c4_result TEXT);
        """)

    def _insert(self, sql, values):
        with self._lock:
            return self._db.execute(sql, values).lastrowid

    def connection(self, peer):
        return self._insert("INSERT INTO connections(peer, opened_at) VALUES(?, ?)",
                            (peer, time.time()))

    def request(self, connection_id, method, path, content_type, body, headers):
        return self._insert(
            "INSERT INTO requests(connection_id, method, path, content_type, body, headers)"
            " VALUES(?, ?, ?, ?, ?, ?)",
            (connection_id, method, path, content_type, body,
             json.dumps(headers, ensure_ascii=False)))

    def violation(self, request_id, problem):
        self._insert("INSERT INTO violations(request_id, problem) VALUES(?, ?)",
                     (request_id, problem))

    def answered(self, request_id, status):
        with self._lock:
            self._db.execute("UPDATE requests SET status = ? WHERE id = ?", (status, request_id))

    def record(self, fields):
        self._insert(f"INSERT INTO records({', '.join(RECORD_FIELDS)})"
                     f" VALUES({', '.join('?' * len(RECORD_FIELDS))})",
                     tuple(fields[name] for name in RECORD_FIELDS))

    def close(self):
        with self._lock:
            self._db.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "collector-standin"
    sys_version = ""

    def setup(self):
        # TCP_NODELAY, and every answer goes out in one write (see _send).
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_id = self.server.store.connection(self.client_address[0])
        self.request.settimeout(HANDSHAKE_TIMEOUT)
        # The handshake runs here, in the connection's own thread.
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        self.request.settimeout(None)
        super().setup()

    def finish(self):
        super().finish()
        self.request.close()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self._request_id = self._record_request(body)
        self._hold_to_contract(body)

        route, _, query = self.path.partition("?")
        endpoint = next((name for name, path in ENDPOINTS.items() if path == route), None)
        answer = self.server.respond.get(endpoint) if endpoint and not query else None
        if answer is None:
            self._normal(endpoint, body)
        elif answer[0] == "status":
            self._send(answer[1], answer[2], content_type="text/plain; charset=utf-8")
        elif answer[0] == "body":
            self._send(200, answer[1])
        elif answer[0] == "redirect":
            self._send(302, b"", extra=[("Location", answer[1])])
        elif answer[0] == "trickle":
            if endpoint == "submit" and self.command == "POST":
                fields = parse_record(body)
                if fields is not None:
                    self.server.store.record(fields)
            self._trickle(answer[1], answer[2])
        elif answer[0] == "silent":
            self._wait_for_close()
        elif answer[0] == "flood":
            self._send(answer[1], b"busy", content_type="text/plain; charset=utf-8")
            self._flood(answer[2])
        else:  # close
            self.close_connection = True

    def _normal(self, endpoint, body):
        if endpoint == "ip" and self.command == "GET":
            answer = json.dumps({"ip": self.client_address[0]}).encode()
            self._send(200, answer)
        elif endpoint == "submit" and self.command == "POST":
            fields = parse_record(body)
            if fields is None:
                self._send(400, b"bad record\n", content_type="text/plain; charset=utf-8")
            else:
                self.server.store.record(fields)
                self._send(200, b"ok", content_type="text/plain; charset=utf-8")
        elif endpoint is not None:
            self._send(405, b"method not allowed\n", content_type="text/plain; charset=utf-8")
        else:
            self._send(404, b"not found\n", content_type="text/plain; charset=utf-8")

    def _wait_for_close(self):
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def _flood(self, record):
        # Under the TLS layer: the records reach the peer's TLS library as
        # they are, in the same stream as the encrypted ones.
        raw = socket.socket.send
        chunk = record * max(1, 4096 // len(record))
        end = time.monotonic() + FLOOD_SECONDS
        self.request.settimeout(HANDSHAKE_TIMEOUT)  # a peer that stops reading
        try:
            while time.monotonic() < end:
                raw(self.request, chunk)
        except OSError:
            pass
        self.close_connection = True

    def _trickle(self, status, body):
        reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Status",))[0]
        head = [f"HTTP/1.1 {status} {reason}", f"Content-Length: {len(body)}",
                "Content-Type: text/plain; charset=utf-8"]
        try:
            self.wfile.write("\r\n".join(head).encode("latin-1") + b"\r\n\r\n")
            self.wfile.flush()
            self.server.store.answered(self._request_id, status)
            for i in range(len(body)):
                time.sleep(1)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
        except OSError:
            self.close_connection = True

    def _record_request(self, body):
        return self.server.store.request(self.connection_id, self.command, self.path,
                                         self.headers.get("Content-Type"), body,
                                         self.headers.items())

    def _hold_to_contract(self, body):
        problems = self.server.contract.problems(
            self.command, self.path, self.headers.items(), body,
            redirect_targets=self.server.redirect_targets)
        for problem in problems:
            self.server.store.violation(self._request_id, problem)

    def _send(self, status, body, content_type="application/json", extra=()):
        reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Status",))[0]
        head = [f"HTTP/1.1 {status} {reason}", f"Content-Length: {len(body)}"]
        if body or status >= 300:
            head.append(f"Content-Type: {content_type}")
        head += [f"{name}: {value}" for name, value in extra]
        self.wfile.write("\r\n".join(head).encode("latin-1") + b"\r\n\r\n" + body)
        self.server.store.answered(self._request_id, status)


def parse_record(body):
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if (not isinstance(value, dict) or set(value) != set(RECORD_FIELDS)
            or not all(isinstance(v, str) for v in value.values())):
        return None
    return value


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer would look up the host's name here: no resolver traffic.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # A failed handshake or a client that went away is part of testing.
        pass


def main():
    parser = argparse.ArgumentParser(description="HTTPS collection server stand-in")
    parser.add_argument("--listen", required=True, type=parse_listen)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--db", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--respond", action="append", type=parse_respond, default=[])
    args = parser.parse_args()

    family, host, port = args.listen
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["http/1.1"])

    Server.address_family = family
    server = Server((host, port), Handler)
    server.tls = tls
    server.store = Store(args.db)
    server.respond = dict(args.respond)
    server.contract = collector_contract.Contract.load()
    # Targets on this server that its redirects name.
    server.redirect_targets = frozenset(
        answer[1] for answer in server.respond.values()
        if answer[0] == "redirect" and answer[1].startswith("/"))

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.ready:
        bound_host, bound_port = server.server_address[:2]
        shown = f"[{bound_host}]" if family == socket.AF_INET6 else bound_host
        temp = args.ready + ".tmp"
        with open(temp, "w") as f:
            f.write(f"{shown}:{bound_port}\n")
        os.replace(temp, args.ready)

    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        server.store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
