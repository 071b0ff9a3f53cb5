#!/usr/bin/env python3
"""Scripted DNS responder for tests.

    dns_standin.py --listen IP[:PORT] [--listen ...] --config FILE --log FILE [--ready FILE]

Answers A and AAAA questions from a JSON config over UDP and TCP on every
--listen address (port 53 unless given; IPv6 as [addr]:port or a bare
address) and logs every query it receives, one JSON object per line:

    {"server": "127.0.0.53", "port": 53, "client": "127.0.0.1", "proto": "udp",
     "qname": "probe.example.org", "qtype": "A", "edns": 1232, "at": 1767225600.125}

("at" is the arrival time, seconds since the epoch.)

Config:

    {"zones": {"*": {"probe.example.org": {"A": ["112.0.0.139"], "AAAA": ["2001:db8::1"]}},
               "127.0.0.54": {"probe.example.org": {"A": ["218.0.0.189"]}}},
     "silent_servers": ["127.0.0.55"],
     "silent_types": {"noaaaa.example.org": ["AAAA"]}}

The zone keyed by the address a query arrived on is used, else "*". A name in
the zone without records of the asked type gets NOERROR with no answers, a
name not in it NXDOMAIN. Nothing arriving on a silent server is answered, nor
a silent type of a name. Answers keep the config's order. Over UDP an answer
larger than 512 bytes (or the query's EDNS payload size) is truncated to the
records that fit and has TC set; over TCP it goes whole.

--ready FILE is written once every socket is bound. SIGTERM and SIGINT end it.
"""

import argparse
import ipaddress
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

TYPE_NAMES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT",
              28: "AAAA", 33: "SRV", 41: "OPT", 64: "SVCB", 65: "HTTPS", 255: "ANY"}
TYPE_CODES = {name: code for code, name in TYPE_NAMES.items()}
ANSWER_TYPES = {"A": (socket.AF_INET, 4), "AAAA": (socket.AF_INET6, 16)}

RCODE_NOERROR, RCODE_FORMERR, RCODE_NXDOMAIN, RCODE_NOTIMP = 0, 1, 3, 4
FLAG_QR, FLAG_AA, FLAG_TC, FLAG_RD, FLAG_RA = 0x8000, 0x0400, 0x0200, 0x0100, 0x0080
UDP_DEFAULT_LIMIT = 512
OUR_EDNS_PAYLOAD = 1232
ANSWER_TTL = 60


class Stop(Exception):
    pass


class BadMessage(Exception):
    pass


def parse_listen(text):
    """IP[:PORT] -> (address text, port, family)."""
    port = 53
    if text.startswith("["):
        host, sep, rest = text[1:].partition("]")
        if not sep:
            raise ValueError(f"unclosed bracket in {text!r}")
        if rest:
            if not rest.startswith(":"):
                raise ValueError(f"bad --listen {text!r}")
            port = int(rest[1:])
    elif text.count(":") == 1:
        host, port_text = text.split(":")
        port = int(port_text)
    else:
        host = text
    address = ipaddress.ip_address(host)
    if not 0 < port < 65536:
        raise ValueError(f"bad port in {text!r}")
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    return str(address), port, family


def name_key(name):
    return name.rstrip(".").lower()


def server_key(text):
    return text if text == "*" else str(ipaddress.ip_address(text))


def load_config(path):
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    zones = {}
    for server, zone in raw.get("zones", {}).items():
        names = {}
        for name, records in zone.items():
            typed = {}
            for rtype, values in records.items():
                rtype = rtype.upper()
                if rtype not in ANSWER_TYPES:
                    raise ValueError(f"unsupported record type {rtype} for {name}")
                family, _ = ANSWER_TYPES[rtype]
                typed[rtype] = [socket.inet_pton(family, v) for v in values]
            names[name_key(name)] = typed
        zones[server_key(server)] = names
    silent_servers = {server_key(s) for s in raw.get("silent_servers", [])}
    silent_types = {name_key(n): {t.upper() for t in types}
                    for n, types in raw.get("silent_types", {}).items()}
    return zones, silent_servers, silent_types


def name_text(labels):
    out = []
    for label in labels:
        text = ""
        for b in label:
            c = chr(b)
            if c in ".\\":
                text += "\\" + c
            elif 0x21 <= b <= 0x7e:
                text += c
            else:
                text += f"\\{b:03d}"
        out.append(text)
    return ".".join(out)


def skip_name(msg, pos):
    """Position after the (possibly compressed) name at pos."""
    while True:
        if pos >= len(msg):
            raise BadMessage("name runs past the end")
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            return pos + 2
        if length & 0xC0:
            raise BadMessage("bad label type")
        pos += 1 + length
        if length == 0:
            return pos


class Query:
    """The parts of a query message the responder needs."""

    def __init__(self, msg):
        if len(msg) < 12:
            raise BadMessage("short header")
        (self.id, self.flags, qdcount, ancount, nscount,
         arcount) = struct.unpack_from(">HHHHHH", msg, 0)
        self.is_response = bool(self.flags & FLAG_QR)
        self.opcode = (self.flags >> 11) & 0xF
        self.labels = None
        self.qtype = None
        self.question = b""
        self.edns = None
        if qdcount != 1:
            return
        pos = 12
        labels = []
        while True:
            if pos >= len(msg):
                raise BadMessage("question runs past the end")
            length = msg[pos]
            if length & 0xC0:
                raise BadMessage("compressed question name")
            pos += 1
            if length == 0:
                break
            labels.append(msg[pos:pos + length])
            pos += length
        if pos + 4 > len(msg):
            raise BadMessage("question runs past the end")
        self.qtype, _qclass = struct.unpack_from(">HH", msg, pos)
        pos += 4
        self.labels = labels
        self.question = msg[12:pos]
        self.edns = self._find_edns(msg, pos, ancount + nscount, arcount)

    @staticmethod
    def _find_edns(msg, pos, skipped, arcount):
        try:
            for index in range(skipped + arcount):
                start = pos
                pos = skip_name(msg, pos)
                if pos + 10 > len(msg):
                    return None
                rtype, rclass, _ttl, rdlength = struct.unpack_from(">HHIH", msg, pos)
                pos += 10 + rdlength
                if index >= skipped and rtype == 41 and msg[start] == 0:
                    return rclass
        except BadMessage:
            pass
        return None

    @property
    def qname(self):
        return None if self.labels is None else name_text(self.labels)

    @property
    def qtype_name(self):
        if self.qtype is None:
            return None
        return TYPE_NAMES.get(self.qtype, f"TYPE{self.qtype}")


def header(query, flags_extra, rcode, qdcount, ancount, arcount):
    flags = FLAG_QR | (query.opcode << 11) | (query.flags & FLAG_RD) | FLAG_RA | flags_extra | rcode
    return struct.pack(">HHHHHH", query.id, flags, qdcount, ancount, 0, arcount)


def answer_record(rtype, rdata):
    # The owner name points back at the question's name at offset 12.
    return struct.pack(">HHHIH", 0xC00C, TYPE_CODES[rtype], 1, ANSWER_TTL, len(rdata)) + rdata


def opt_record():
    return b"\x00" + struct.pack(">HHIH", 41, OUR_EDNS_PAYLOAD, 0, 0)


def build_response(query, zone, proto):
    """The wire answer to a parsed query, or None to stay silent."""
    if query.labels is None:
        return header(query, 0, RCODE_FORMERR, 0, 0, 0)
    if query.opcode != 0:
        return header(query, 0, RCODE_NOTIMP, 1, 0, 0) + query.question
    records = zone.get(name_key(query.qname))
    if records is None:
        rcode, answers = RCODE_NXDOMAIN, []
    else:
        rcode = RCODE_NOERROR
        rtype = query.qtype_name
        answers = [answer_record(rtype, rdata) for rdata in records.get(rtype, [])]
    extra = [opt_record()] if query.edns is not None else []
    flags = FLAG_AA
    if proto == "udp":
        limit = max(UDP_DEFAULT_LIMIT, query.edns or 0)
        fixed = 12 + len(query.question) + sum(len(r) for r in extra)
        while answers and fixed + sum(len(a) for a in answers) > limit:
            answers.pop()
            flags |= FLAG_TC
    return (header(query, flags, rcode, 1, len(answers), len(extra)) + query.question +
            b"".join(answers) + b"".join(extra))


class Responder:
    def __init__(self, config, log_path):
        self.zones, self.silent_servers, self.silent_types = config
        self.log = open(log_path, "a", encoding="utf-8")

    def handle(self, msg, server, port, client, proto):
        """Logs one incoming message and returns the answer, or None."""
        try:
            query = Query(msg)
        except BadMessage:
            self.write_log(server, port, client, proto, None, None, None)
            return None
        if query.is_response:
            return None
        self.write_log(server, port, client, proto, query.qname, query.qtype_name, query.edns)
        if server in self.silent_servers:
            return None
        if query.qname is not None and \
                query.qtype_name in self.silent_types.get(name_key(query.qname), ()):
            return None
        zone = self.zones.get(server, self.zones.get("*", {}))
        return build_response(query, zone, proto)

    def write_log(self, server, port, client, proto, qname, qtype, edns):
        entry = {"server": server, "port": port, "client": client, "proto": proto,
                 "qname": qname, "qtype": qtype, "edns": edns, "at": round(time.time(), 3)}
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()


class TcpConnection:
    def __init__(self, sock, server, port, client):
        self.sock, self.server, self.port, self.client = sock, server, port, client
        self.buffer = b""


def serve(listens, responder, ready_path):
    selector = selectors.DefaultSelector()
    sockets = []
    try:
        for address, port, family in listens:
            udp = socket.socket(family, socket.SOCK_DGRAM)
            sockets.append(udp)
            tcp = socket.socket(family, socket.SOCK_STREAM)
            sockets.append(tcp)
            if family == socket.AF_INET6:
                udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                tcp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            udp.bind((address, port))
            tcp.bind((address, port))
            tcp.listen(16)
            udp.setblocking(False)
            tcp.setblocking(False)
            selector.register(udp, selectors.EVENT_READ, ("udp", address, port))
            selector.register(tcp, selectors.EVENT_READ, ("listen", address, port))

        if ready_path:
            tmp = ready_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(f"{os.getpid()}\n")
            os.replace(tmp, ready_path)

        while True:
            for key, _ in selector.select():
                data = key.data
                if isinstance(data, TcpConnection):
                    read_tcp(selector, data, responder)
                elif data[0] == "udp":
                    read_udp(key.fileobj, data[1], data[2], responder)
                else:
                    accept_tcp(selector, key.fileobj, data[1], data[2])
    finally:
        for key in list(selector.get_map().values()):
            if isinstance(key.data, TcpConnection):
                key.fileobj.close()
        selector.close()
        for s in sockets:
            s.close()


def read_udp(sock, server, port, responder):
    try:
        msg, peer = sock.recvfrom(65535)
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        return
    reply = responder.handle(msg, server, port, peer[0], "udp")
    if reply is not None:
        try:
            sock.sendto(reply, peer)
        except OSError:
            pass


def accept_tcp(selector, listener, server, port):
    try:
        conn, peer = listener.accept()
    except (BlockingIOError, InterruptedError):
        return
    conn.setblocking(False)
    selector.register(conn, selectors.EVENT_READ, TcpConnection(conn, server, port, peer[0]))


def read_tcp(selector, conn, responder):
    try:
        chunk = conn.sock.recv(65535)
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        chunk = b""
    if not chunk:
        selector.unregister(conn.sock)
        conn.sock.close()
        return
    conn.buffer += chunk
    while len(conn.buffer) >= 2:
        (length,) = struct.unpack_from(">H", conn.buffer, 0)
        if len(conn.buffer) < 2 + length:
            break
        msg, conn.buffer = conn.buffer[2:2 + length], conn.buffer[2 + length:]
        reply = responder.handle(msg, conn.server, conn.port, conn.client, "tcp")
        if reply is not None:
            try:
                conn.sock.settimeout(5)
                conn.sock.sendall(struct.pack(">H", len(reply)) + reply)
                conn.sock.setblocking(False)
            except OSError:
                selector.unregister(conn.sock)
                conn.sock.close()
                return


def main():
    parser = argparse.ArgumentParser(description="Scripted DNS responder for tests.")
    parser.add_argument("--listen", action="append", required=True, metavar="IP[:PORT]")
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()

    try:
        listens = [parse_listen(text) for text in args.listen]
        config = load_config(args.config)
    except (ValueError, OSError) as e:
        print(f"dns_standin: {e}", file=sys.stderr)
        return 2

    def stop(_signum, _frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    responder = Responder(config, args.log)
    try:
        serve(listens, responder, args.ready)
    except Stop:
        pass
    except OSError as e:
        print(f"dns_standin: {e}", file=sys.stderr)
        return 1
    finally:
        responder.log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
