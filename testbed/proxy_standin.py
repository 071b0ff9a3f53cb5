#!/usr/bin/env python3
"""A proxy for tests: HTTP CONNECT tunnels, and SOCKS5 ones on the same
port; names looked up in its own table only.

    proxy_standin.py --listen IP:PORT --map NAME=IP [--map ...] --log FILE [--ready FILE]
                     [--tls-listen PORT:CERT:KEY ...]

Each CONNECT NAME:PORT is tunnelled to the mapped address, from the
proxy's own listening address; a name not in the
table gets 502, anything but CONNECT 405. A SOCKS5 client (no
authentication) may name the target or give one of the mapped addresses.
Every request is logged, one JSON object per line:
{"client": "10.10.1.2", "target": "NAME:PORT", "port": 3128}, `port` being
the proxy's port that took it.

--tls-listen adds a port on the same address that speaks TLS with the
certificate CERT (key KEY) before the CONNECT: an HTTPS proxy.

--ready FILE is written once every socket listens. SIGTERM and SIGINT end it.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import socketserver
import ssl
import sys
import threading

HEAD_LIMIT = 16 << 10
IDLE_TIMEOUT = 60


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed early")
        data += chunk
    return data


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(IDLE_TIMEOUT)
        if self.server.tls is not None:
            try:
                conn = self.server.tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return  # the client refused the certificate, or went away
        elif conn.recv(1, socket.MSG_PEEK) == b"\x05":
            try:
                self.socks5(conn)
            except (OSError, ConnectionError):
                pass
            return
        self.connect(conn)

    def upstream(self, name, port):
        """A connection to `name` (mapped, or one of the mapped addresses),
        from the proxy's own address; None when there is none."""
        address = self.server.names.get(name.lower())
        if address is None and name in self.server.names.values():
            address = name
        if address is None:
            return None
        try:
            # From the proxy's own address, which the server then sees.
            return socket.create_connection((address, port), timeout=10,
                                            source_address=(self.server.server_address[0], 0))
        except OSError:
            return None

    def socks5(self, conn):
        _, methods = recv_exact(conn, 2)
        recv_exact(conn, methods)
        conn.sendall(b"\x05\x00")  # no authentication
        _, command, _, kind = recv_exact(conn, 4)
        if kind == 1:
            name = socket.inet_ntop(socket.AF_INET, recv_exact(conn, 4))
        elif kind == 4:
            name = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
        elif kind == 3:
            name = recv_exact(conn, recv_exact(conn, 1)[0]).decode("latin-1")
        else:
            return
        port = int.from_bytes(recv_exact(conn, 2), "big")
        self.server.log_request(self.client_address[0], f"{name}:{port}")
        upstream = self.upstream(name, port) if command == 1 else None
        if upstream is None:
            conn.sendall(b"\x05\x04\x00\x01" + bytes(6))  # host unreachable
            return
        with upstream:
            conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
            relay(conn, upstream)

    def connect(self, conn):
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
        upstream = self.upstream(name, int(port)) if port.isdigit() else None
        if upstream is None:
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
                # TLS may hold decrypted bytes that select() cannot see.
                while isinstance(key.fileobj, ssl.SSLSocket) and key.fileobj.pending():
                    data += key.fileobj.recv(65536)
                key.data.sendall(data)
            except OSError:
                return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    tls = None  # the server-side TLS context of an HTTPS proxy port

    def log_request(self, client, target):
        entry = {"client": client, "target": target, "port": self.server_address[1]}
        with self.log_lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()


def main():
    parser = argparse.ArgumentParser(description="HTTP CONNECT proxy stand-in")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--map", action="append", default=[])
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--tls-listen", action="append", default=[])
    args = parser.parse_args()

    host, _, port = args.listen.rpartition(":")
    names = {}
    for entry in args.map:
        name, sep, address = entry.partition("=")
        if not sep:
            sys.exit(f"expected NAME=IP, got {entry!r}")
        names[name.lower()] = address
    log = open(args.log, "a", encoding="utf-8")
    log_lock = threading.Lock()
    servers = [Server((host, int(port)), Handler)]
    for entry in args.tls_listen:
        tls_port, cert, key = entry.split(":", 2)
        tls = Server((host, int(tls_port)), Handler)
        tls.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.tls.load_cert_chain(cert, key)
        servers.append(tls)
    for server in servers:
        server.names, server.log, server.log_lock = names, log, log_lock

    def stop(signum, frame):
        for server in servers:
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1})
               for server in servers]
    for thread in threads:
        thread.start()
    if args.ready:
        temp = args.ready + ".tmp"
        with open(temp, "w") as f:
            f.write(f"{host}:{servers[0].server_address[1]}\n")
        os.replace(temp, args.ready)
    try:
        for thread in threads:
            thread.join()
    finally:
        for server in servers:
            server.server_close()
        log.close()


if __name__ == "__main__":
    main()
