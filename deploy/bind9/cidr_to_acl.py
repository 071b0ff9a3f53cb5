#!/usr/bin/env python3
"""Turns a plain list of address ranges into one carrier line's BIND ACL.

    cidr_to_acl.py LINE < ranges.txt > acl/LINE.conf

LINE is mobile, telecom, unicom or education; the ACL is named
netcheck-LINE, as named.conf.netcheck expects. The list holds one range a
line in CIDR form (IPv4 or IPv6; a bare address counts as one host); blank
lines and everything after a "#" are ignored. A range with bits set below its
prefix length is refused, as is anything else that is not a range: the
message names the line, and nothing is written. A range listed twice is
written once. Python 3 standard library only.
"""

import ipaddress
import sys

LINES = {"mobile": "移动", "telecom": "电信", "unicom": "联通", "education": "教育网"}


def parse(text: str) -> list[str]:
    """The ranges of `text` in order, each once; ValueError names the first
    bad line."""
    ranges = []
    for number, line in enumerate(text.splitlines(), 1):
        entry = line.split("#", 1)[0].strip()
        if not entry:
            continue
        try:
            network = ipaddress.ip_network(entry, strict=True)
        except ValueError as e:
            raise ValueError(f"line {number}: {entry!r} is not a range ({e})") from None
        if str(network) not in ranges:
            ranges.append(str(network))
    return ranges


def render(line: str, ranges: list[str]) -> str:
    body = "".join(f"  {r};\n" for r in ranges)
    return (f"// Resolvers on the {LINES[line]} line: {len(ranges)} range(s). Written from a list\n"
            f"// of ranges by: cidr_to_acl.py {line} < ranges.txt > acl/{line}.conf\n"
            f"acl \"netcheck-{line}\" {{\n{body}}};\n")


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[1] not in LINES:
        print(f"usage: cidr_to_acl.py {{{','.join(LINES)}}} < ranges.txt > acl/LINE.conf",
              file=sys.stderr)
        return 2
    try:
        ranges = parse(sys.stdin.read())
    except ValueError as e:
        print(f"cidr_to_acl.py: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(render(argv[1], ranges))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
