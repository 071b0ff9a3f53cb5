#!/usr/bin/env python3
"""An HTTPS proxy for tests: plain HTTP CONNECT tunnels, names looked up in
its own table only.

    proxy_standin.py --listen IP:PORT --map NAME=IP [--map ...] --log FILE [--ready FILE]

Each CONNECT NAME:PORT is tunnelled to the mapped address, from the
proxy's own listening address; a name not in the
table gets 502, anything but CONNECT 405. Every request line is logged, one
JSON object per line: {"client": "10.10.1.2", "target": "NAME:PORT"}.

--ready FILE is written once the socket listens. SIGTERM and SIGINT end it.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import socketserver
import sys
import threading

HEAD_LIMIT = 16 << 10
IDLE_TIMEOUT = 60


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(IDLE_TIMEOUT)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk or len(head) > HEAD_LIMIT:
                return
            head += chunk
        head, _, early = head.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        method, _, rest = request_line.partition(" ")
        target = rest.split(" ", 1)[0]
        self.server.log_request(self.client_address[0], target)
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        name, _, port = target.rpartition(":")
        address = self.server.names.get(name.lower())
        if address is None or not port.isdigit():
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            # From the proxy's own address, which the server then sees.
            upstream = socket.create_connection((address, int(port)), timeout=10,
                                                source_address=(self.server.server_address[0], 0))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
            relay(conn, upstream)


def relay(a, b):
    """Copies bytes both ways until either side closes or idles too long."""
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    while True:
        events = sel.select(IDLE_TIMEOUT)
        if not events:
            return
        for key, _ in events:
            try:
                data = key.fileobj.recv(65536)
                if not data:
                    return
                key.data.sendall(data)
            except OSError:
                return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def log_request(self, client, target):
        with self.log_lock:
            self.log.write(json.dumps({"client": client, "target": target}) + "\n")
            self.log.flush()


def main():
    parser = argparse.ArgumentParser(description="HTTP CONNECT proxy stand-in")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--map", action="append", default=[])
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()

    host, _, port = args.listen.rpartition(":")
    server = Server((host, int(port)), Handler)
    server.names = {}
    for entry in args.map:
        name, sep, address = entry.partition("=")
        if not sep:
            sys.exit(f"expected NAME=IP, got {entry!r}")
        server.names[name.lower()] = address
    server.log = open(args.log, "a", encoding="utf-8")
    server.log_lock = threading.Lock()

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.ready:
        temp = args.ready + ".tmp"
        with open(temp, "w") as f:
            f.write(f"{host}:{server.server_address[1]}\n")
        os.replace(temp, args.ready)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        server.log.close()


if __name__ == "__main__":
    main()
