#!/usr/bin/env python3
"""Installs the probe zone's BIND 9 configuration (this directory) into
Debian's layout, or brings an installed one up to date. Running it again with
the same arguments changes nothing.

    install.py --domain NAME --ns-address ADDRESS [--ranges DIR] [--root DIR]

Under ROOT (default /), it:
- writes named.conf.netcheck with NAME in the five zone statements,
  zones/*.db with ADDRESS for ns1, and cidr_to_acl.py into
  /etc/bind/netcheck/, replacing what an earlier run wrote;
- writes acl/LINE.conf from DIR/LINE.txt for each line with a list there
  (LINE: mobile, telecom, unicom, education); a line without one keeps its
  installed ACL, or gets the shipped empty one;
- installs shared-zones.conf, the zones every view serves, only where there
  is none yet: once installed it is the operator's;
- in /etc/bind/named.conf, moves Debian's include of named.conf.default-zones
  into a view of its own for this machine's loopback queries, ahead of the
  include of named.conf.local (with views, every zone must be in one);
- includes named.conf.netcheck from /etc/bind/named.conf.local.

Every list is read and checked, and every file composed, before anything is
written; each file is then written whole beside its place and renamed over
it. It runs no BIND tool: check with named-checkzone and named-checkconf -z
afterwards and load with rndc reload (docs/operators.md, "The probe zone").
Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import re
import sys

import cidr_to_acl

HERE = os.path.dirname(os.path.abspath(__file__))
# What the shipped files carry in place of the operator's values.
SHIPPED_ZONE = 'zone "probe.example.org"'
SHIPPED_NS = re.compile(r"^(ns1\s+IN\s+A\s+)192\.0\.2\.53$", re.MULTILINE)
ZONE_FILES = [f"probe.{line}.db" for line in (*cidr_to_acl.LINES, "unknown")]

DEFAULT_ZONES = 'include "/etc/bind/named.conf.default-zones";'
LOCAL = 'include "/etc/bind/named.conf.local";'
NETCHECK = 'include "/etc/bind/netcheck/named.conf.netcheck";'
LOCAL_VIEW = """\
// Moved here for the probe zone's views (/etc/bind/netcheck/): with views,
// every zone must be in one. This machine's own queries see the default
// zones and recurse as before; every other client goes on to the views of
// named.conf.local. This view must stay first and keyed on loopback only.
view "local" {
  match-clients { 127.0.0.0/8; ::1; };
  include "/etc/bind/named.conf.default-zones";
};
"""
DEFAULT_ZONES_MOVED = f'// {DEFAULT_ZONES}  (moved into view "local" above)'

LABEL = re.compile(r"^(?!-)[a-z0-9-]{1,63}(?<!-)$")


class Refused(Exception):
    pass


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def domain_name(text: str) -> str:
    name = text.lower().rstrip(".")
    labels = name.split(".")
    if len(name) > 253 or len(labels) < 2 or not all(LABEL.match(label) for label in labels):
        raise Refused(f"--domain {text!r} is no domain name (a Chinese name in its xn-- form)")
    return name


def ns_address(text: str) -> str:
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError:
        raise Refused(f"--ns-address {text!r} is no IPv4 address") from None


def lines_of(text: str) -> list[str]:
    return [line.strip() for line in text.splitlines()]


def named_conf(text: str) -> str:
    """Debian's named.conf with the default zones in a loopback view ahead of
    named.conf.local; as it is when that was done already."""
    if LOCAL_VIEW in text or DEFAULT_ZONES not in lines_of(text):
        return text
    if LOCAL not in lines_of(text):
        raise Refused("named.conf includes the default zones but not named.conf.local: "
                      "put the default zones into a view ahead of the probe zone's by hand")
    out = []
    for line in text.splitlines(keepends=True):
        if line.strip() == LOCAL:
            out.append(LOCAL_VIEW)
        out.append(DEFAULT_ZONES_MOVED + "\n" if line.strip() == DEFAULT_ZONES else line)
    return "".join(out)


def named_conf_local(text: str) -> str:
    if NETCHECK in lines_of(text):
        return text
    return text + ("" if text.endswith("\n") or not text else "\n") + NETCHECK + "\n"


def plan(args: argparse.Namespace) -> list[tuple[str, str, int]]:
    """Every file to write as (path, text, mode), composed and checked."""
    domain = domain_name(args.domain)
    address = ns_address(args.ns_address)
    etc = os.path.join(args.root, "etc", "bind")
    target = os.path.join(etc, "netcheck")
    if not os.path.isfile(os.path.join(etc, "named.conf")):
        raise Refused(f"{etc}/named.conf is missing: install the bind9 package first")
    if os.path.realpath(target) == HERE:
        raise Refused("run the copy from the netcheck source, not the installed one")
    files = []

    conf = read(os.path.join(HERE, "named.conf.netcheck"))
    if conf.count(SHIPPED_ZONE) != 5:
        raise Refused(f"named.conf.netcheck: expected {SHIPPED_ZONE} in each of five views")
    files.append((os.path.join(target, "named.conf.netcheck"),
                  conf.replace(SHIPPED_ZONE, f'zone "{domain}"'), 0o644))
    for name in ZONE_FILES:
        text, count = SHIPPED_NS.subn(rf"\g<1>{address}", read(os.path.join(HERE, "zones", name)))
        if count != 1:
            raise Refused(f"zones/{name}: expected one placeholder address for ns1")
        files.append((os.path.join(target, "zones", name), text, 0o644))
    files.append((os.path.join(target, "cidr_to_acl.py"),
                  read(os.path.join(HERE, "cidr_to_acl.py")), 0o755))

    for line in cidr_to_acl.LINES:
        path = os.path.join(target, "acl", f"{line}.conf")
        listed = os.path.join(args.ranges, f"{line}.txt") if args.ranges else None
        if listed and os.path.exists(listed):
            try:
                ranges = cidr_to_acl.parse(read(listed))
            except ValueError as e:
                raise Refused(f"{listed}: {e}") from None
            files.append((path, cidr_to_acl.render(line, ranges), 0o644))
        elif not os.path.exists(path):
            files.append((path, read(os.path.join(HERE, "acl", f"{line}.conf")), 0o644))
    shared = os.path.join(target, "shared-zones.conf")
    if not os.path.exists(shared):
        files.append((shared, read(os.path.join(HERE, "shared-zones.conf")), 0o644))

    for name, edit in (("named.conf", named_conf), ("named.conf.local", named_conf_local)):
        path = os.path.join(etc, name)
        old = read(path) if os.path.exists(path) else ""
        new = edit(old)
        if new != old:
            files.append((path, new, 0o644))
    return files


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="install.py", description="Installs the probe zone into BIND 9 (Debian's layout).")
    parser.add_argument("--domain", required=True,
                        help="the probe domain, e.g. probe.school.example")
    parser.add_argument("--ns-address", required=True, help="this server's IPv4 address, for ns1")
    parser.add_argument("--ranges", metavar="DIR",
                        help="holds LINE.txt, each carrier line's resolver ranges")
    parser.add_argument("--root", default="/", help="the system's root (default /)")
    args = parser.parse_args(argv[1:])
    try:
        files = plan(args)
        for path, text, mode in files:
            if os.path.exists(path) and read(path) == text:
                continue
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            cidr_to_acl.write_file(path, text, mode)
            print(f"wrote {path}")
    except Refused as e:
        print(f"install.py: {e}; nothing was changed", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"install.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
