#!/usr/bin/env python3
"""Turns a plain list of address ranges into one carrier line's BIND ACL.

    cidr_to_acl.py LINE -o acl/LINE.conf < ranges.txt
    cidr_to_acl.py LINE < ranges.txt        (the ACL on standard output)

LINE is mobile, telecom, unicom or education; the ACL is named
netcheck-LINE, as named.conf.netcheck expects. The list holds one range a
line in CIDR form (IPv4 or IPv6; a bare address counts as one host); blank
lines and everything after a "#" are ignored. A range with bits set below its
prefix length is refused, as is anything else that is not a range: the
message names the line, and nothing is written. A range listed twice is
written once. With -o the ACL is written to a temporary file beside FILE and
renamed over it, so FILE holds either the old ACL or the whole new one, never
an empty or partial one (a shell's "> FILE" empties FILE before the list is
even read). Python 3 standard library only.
"""

import ipaddress
import os
import sys
import tempfile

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
            f"// of ranges by: cidr_to_acl.py {line} -o acl/{line}.conf < ranges.txt\n"
            f"acl \"netcheck-{line}\" {{\n{body}}};\n")


def write_file(path: str, text: str, mode: int = 0o644) -> None:
    """Replaces `path` with `text` whole: a temporary file in the same
    directory, renamed over it. An existing file keeps its mode and, where
    the caller may set them, its owner and group."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        old = os.stat(path)
    except FileNotFoundError:
        old = None
    fd, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, old.st_mode & 0o7777 if old else mode)
        if old and os.geteuid() == 0:
            os.chown(temporary, old.st_uid, old.st_gid)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: list[str]) -> int:
    args = argv[1:]
    output = None
    if len(args) == 3 and args[1] in ("-o", "--output"):
        output = args[2]
        args = args[:1]
    if len(args) != 1 or args[0] not in LINES:
        print(f"usage: cidr_to_acl.py {{{','.join(LINES)}}} [-o acl/LINE.conf] < ranges.txt",
              file=sys.stderr)
        return 2
    try:
        ranges = parse(sys.stdin.read())
    except ValueError as e:
        print(f"cidr_to_acl.py: {e}", file=sys.stderr)
        return 1
    text = render(args[0], ranges)
    if output is None:
        sys.stdout.write(text)
        return 0
    try:
        write_file(output, text)
    except OSError as e:
        print(f"cidr_to_acl.py: {output}: {e.strerror or e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
