#!/usr/bin/env python3
"""A peer that answers every TLS ClientHello with one raw TLS record, sent
again and again for as long as the client reads: records a TLS library
skips inside one handshake call. No handshake is ever made.

    tls_flood_peer.py --listen ADDRESS:PORT --record HEX --ready FILE

Writes FILE once it listens; runs until it is ended by a signal.
"""

from __future__ import annotations

import argparse
import socket
import threading


def flood(conn: socket.socket, burst: bytes) -> None:
    with conn:
        try:
            conn.settimeout(30)
            if not conn.recv(4096):
                return
            while True:
                conn.sendall(burst)
        except OSError:
            pass  # the client is gone


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--record", required=True, type=bytes.fromhex)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    address, port = args.listen.rsplit(":", 1)
    # Bursts that keep the client's socket from ever running dry.
    burst = args.record * (65536 // len(args.record))
    listener = socket.create_server((address, int(port)))
    open(args.ready, "w").close()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=flood, args=(conn, burst), daemon=True).start()


if __name__ == "__main__":
    main()
