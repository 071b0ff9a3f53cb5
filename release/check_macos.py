#!/usr/bin/env python3
"""Checks a macOS release program against the properties every school Mac needs.

    release/check_macos.py PROGRAM --zig-lib DIR --libcurl-stub FILE \\
        --compile-commands arm64=FILE --compile-commands x86_64=FILE

Reads the program with Debian's LLVM tools (llvm-lipo, llvm-objdump, llvm-nm)
and parses its code signature itself. Prints one row per property and
architecture, and exits 1 if any row fails.
"""

import argparse
import hashlib
import json
import re
import shlex
import struct
import subprocess
import sys
from pathlib import Path

import llvm_tool
from macho import (CPU_TYPES, CS_ADHOC, CS_HASHTYPE_SHA256, CSMAGIC_CODEDIRECTORY,
                   CSMAGIC_EMBEDDED_SIGNATURE, CSSLOT_CODEDIRECTORY, FAT_MAGIC,
                   LC_CODE_SIGNATURE)
from macho import load_commands as thin_load_commands

# What the program must be, for every architecture it carries. A Mac runs it
# only if all of these hold; the libraries are the two every macOS has.
EXPECTED = {
    "architectures": ["arm64", "x86_64"],
    "platform": "macos",
    "minimum macOS": "11.0",
    "libraries": {
        "/usr/lib/libSystem.B.dylib": "1.0.0",
        "/usr/lib/libcurl.4.dylib": "7.0.0",
    },
    "run paths": [],
    "signature": "ad hoc, SHA-256 page hashes",
    # After the SuperBlob, zero bytes up to this boundary, where the file
    # ends: 16 bytes as Apple's linker pads it (release/adhoc_sign.py signs
    # the x86_64 program so); Zig's linker, which signs the arm64 one, pads
    # to 8.
    "signature end": {"arm64": 8, "x86_64": 16},
    "identifier": "netcheck",
    "warning flags": ["-Wall", "-Wextra", "-Werror"],
}


def llvm(tool, *args):
    path = llvm_tool.find(tool)
    if path is None:
        sys.exit(f"llvm-{tool} not found: install Debian's llvm package")
    return subprocess.run([path, *args], check=True, capture_output=True, text=True).stdout


# ---- facts read from the program -------------------------------------------

def load_commands(program, arch):
    """Load commands as a list of {field: value} dicts, from llvm-objdump."""
    out = llvm("objdump", "--macho", "--private-headers", f"--arch={arch}", program)
    commands, current = [], None
    for line in out.splitlines():
        if line.startswith("Load command"):
            current = {}
            commands.append(current)
            continue
        if current is None:
            continue
        m = re.match(r"\s*(cmd|name|platform|minos|sdk|path|compatibility version)\s+(\S+)", line)
        if m and m.group(1) not in current:
            current[m.group(1)] = m.group(2)
    return commands


def build_version(commands):
    for c in commands:
        if c.get("cmd") == "LC_BUILD_VERSION":
            return c.get("platform"), c.get("minos")
    return None, None


def libraries(commands):
    """Every library the loader will bind: name -> compatibility version."""
    kinds = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB",
             "LC_LAZY_LOAD_DYLIB", "LC_LOAD_UPWARD_DYLIB"}
    return {c["name"]: c.get("compatibility version") for c in commands if c.get("cmd") in kinds}


def run_paths(commands):
    return [c.get("path") for c in commands if c.get("cmd") == "LC_RPATH"]


def undefined_symbols(program, arch):
    """(symbol, library short name) for every symbol the loader must bind."""
    out = llvm("nm", "-m", "-u", f"--arch={arch}", program)
    found = []
    for line in out.splitlines():
        m = re.search(r"external (\S+) \(from (\S+)\)", line)
        if not m:
            raise ValueError(f"undefined symbol without a library: {line.strip()}")
        found.append((m.group(1), m.group(2)))
    return found


def fat_slices(data):
    """Architecture name -> (offset, size) of each slice of a universal file."""
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != FAT_MAGIC:
        raise ValueError("not a universal Mach-O file")
    slices = {}
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        slices[CPU_TYPES.get(cputype & 0xFFFFFFFF, hex(cputype))] = (offset, size)
    return slices


def signature_slot(macho):
    """(dataoff, datasize) of one thin Mach-O's LC_CODE_SIGNATURE."""
    sig = None
    for offset, cmd, _ in thin_load_commands(macho):
        if cmd == LC_CODE_SIGNATURE:
            sig = struct.unpack_from("<II", macho, offset + 8)
    if sig is None:
        raise ValueError("no LC_CODE_SIGNATURE")
    return sig


def expected_end(boundary):
    return f"SuperBlob, zero bytes up to a multiple of {boundary}, end of file"


def signature_end(macho, boundary):
    """How the signature ends: (description, whether it ends as
    expected_end(boundary) says). The bytes between the SuperBlob's own
    length and the load command's size are padding."""
    dataoff, datasize = signature_slot(macho)
    length = struct.unpack_from(">I", macho, dataoff + 4)[0]
    end = dataoff + datasize
    padding = macho[dataoff + length:end]
    zeros = not padding.strip(bytes(1))
    found = (f"SuperBlob, {len(padding)} {'zero' if zeros else 'padding'} bytes to offset {end}"
             f" (mod 16 = {end % 16}), {len(macho) - end} bytes after")
    ok = (length <= datasize and zeros and end == len(macho)
          and (boundary == 1 or (end % boundary == 0 and len(padding) < boundary)))
    return found, ok


def code_signature(macho):
    """Checks one thin Mach-O's embedded signature; returns (kind, identifier).

    Recomputes every code page hash of the CodeDirectory and the hash of every
    special slot whose blob is in the signature. Raises ValueError on any
    mismatch."""
    dataoff, datasize = signature_slot(macho)
    if dataoff + datasize > len(macho):
        raise ValueError("signature runs past the end of the slice")
    blob = macho[dataoff:dataoff + datasize]
    magic, length, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > datasize:
        raise ValueError("not an embedded signature super blob")
    index = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    if CSSLOT_CODEDIRECTORY not in index:
        raise ValueError("no CodeDirectory")
    cd_at = index[CSSLOT_CODEDIRECTORY]
    fields = struct.unpack_from(">IIIIIIIIIBBBB", blob, cd_at)
    (cd_magic, cd_length, _, flags, hash_offset, ident_offset, n_special, n_code,
     code_limit, hash_size, hash_type, _, page_log2) = fields
    if cd_magic != CSMAGIC_CODEDIRECTORY:
        raise ValueError("bad CodeDirectory magic")
    if not flags & CS_ADHOC:
        raise ValueError("CodeDirectory is not ad hoc")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        raise ValueError(f"hash type {hash_type} size {hash_size}, not SHA-256")
    if code_limit != dataoff:
        raise ValueError(f"code limit {code_limit} does not reach the signature at {dataoff}")
    cd = blob[cd_at:cd_at + cd_length]
    page = 1 << page_log2 if page_log2 else code_limit
    if n_code != (code_limit + page - 1) // page:
        raise ValueError(f"{n_code} page hashes for {code_limit} bytes of {page}-byte pages")
    for i in range(n_code):
        start = i * page
        want = cd[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        got = hashlib.sha256(macho[start:min(start + page, code_limit)]).digest()
        if got != want:
            raise ValueError(f"page {i} (bytes {start}..) does not match its hash")
    for slot, at in index.items():
        if slot == CSSLOT_CODEDIRECTORY or slot > n_special:
            continue  # only slots 1..n_special are hashed in the directory
        _, blen = struct.unpack_from(">II", blob, at)
        want = cd[hash_offset - slot * hash_size:hash_offset - (slot - 1) * hash_size]
        if hashlib.sha256(blob[at:at + blen]).digest() != want:
            raise ValueError(f"special slot {slot} does not match its hash")
    ident = cd[ident_offset:cd.index(b"\0", ident_offset)].decode()
    return EXPECTED["signature"], ident


# ---- what the two libraries export ----------------------------------------

def tbd_logical_lines(text):
    """Lines of a text stub with each list's continuation lines joined on."""
    current = None
    for raw in text.splitlines():
        line = raw.rstrip()
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line.startswith(("---", "...")) or re.match(r"^\s*(- )?\s*[A-Za-z-]+:", line):
            if current is not None:
                yield current
            current = line
        else:
            current = (current or "") + " " + line.strip()
    if current is not None:
        yield current


def tbd_exports(path, arch):
    """Symbols a text stub (TAPI v4, as Zig and the repository keep them)
    exports for ARCH-macos, over all of its documents (a library and the
    libraries it re-exports)."""
    target = f"{arch}-macos"
    symbols, section, targets = set(), None, []
    for line in tbd_logical_lines(Path(path).read_text()):
        if line.startswith(("---", "...")):
            section, targets = None, []
            continue
        top = re.match(r"^([A-Za-z-]+):", line)
        if top:
            section = top.group(1)
            continue
        m = re.match(r"^\s*(- )?\s*([a-z-]+):\s*(.*)$", line)
        key = m.group(2)
        names = [n.strip().strip("'\"") for n in m.group(3).strip("[] ").split(",")]
        names = [n for n in names if n]
        if key == "targets":
            targets = names
        elif section not in ("exports", "reexports") or target not in targets:
            continue
        elif key in ("symbols", "weak-symbols", "thread-local-symbols"):
            symbols.update(names)
        elif key == "objc-classes":
            symbols.update(f"_OBJC_{kind}_$_{n}" for n in names for kind in ("CLASS", "METACLASS"))
        elif key == "objc-eh-types":
            symbols.update(f"_OBJC_EHTYPE_$_{n}" for n in names)
        elif key == "objc-ivars":
            symbols.update(f"_OBJC_IVAR_$_{n}" for n in names)
    return symbols


def warning_flags_missing(compile_commands, source_root):
    """The program's own sources (agent/ and common/) that were not compiled
    with all the warning flags."""
    missing = []
    entries = json.loads(Path(compile_commands).read_text())
    root = str(Path(source_root)) + "/"
    for entry in entries:
        if not entry["file"].startswith((root + "agent/", root + "common/")):
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        lacking = [f for f in EXPECTED["warning flags"] if f not in args]
        if lacking:
            missing.append(f"{entry['file'][len(root):]} lacks {' '.join(lacking)}")
    return missing, len(entries)


# ---- the table --------------------------------------------------------------

class Table:
    """Rows of (property, arch, expected, found, "ok" or "FAIL")."""

    def __init__(self):
        self.rows, self.failed = [], 0

    def row(self, prop, arch, expected, found, ok):
        self.rows.append((prop, arch, expected, found, "ok" if ok else "FAIL"))
        self.failed += 0 if ok else 1

    def print(self):
        widths = [max(len(str(r[i])) for r in self.rows + [self.header()]) for i in range(5)]
        for r in [self.header()] + self.rows:
            print("  ".join(str(c).ljust(min(w, 60)) for c, w in zip(r, widths)).rstrip())

    @staticmethod
    def header():
        return ("property", "arch", "expected", "found", "")


def check(args):
    table = Table()
    program = args.program
    archs = llvm("lipo", "-archs", program).split()
    table.row("architectures", "all", " ".join(EXPECTED["architectures"]), " ".join(sorted(archs)),
              sorted(archs) == EXPECTED["architectures"])
    data = Path(program).read_bytes()
    slices = fat_slices(data)
    curl_exports = {a: tbd_exports(args.libcurl_stub, a) for a in EXPECTED["architectures"]}
    system_stub = Path(args.zig_lib, "libc", "darwin",
                       f"libSystem.{EXPECTED['minimum macOS'].split('.')[0]}.tbd")
    exporters = {"libSystem": lambda a: tbd_exports(system_stub, a),
                 "libcurl": lambda a: curl_exports[a]}
    compile_commands = dict(c.split("=", 1) for c in args.compile_commands)

    for arch in EXPECTED["architectures"]:
        if arch not in archs:
            continue
        commands = load_commands(program, arch)
        platform, minos = build_version(commands)
        table.row("platform", arch, EXPECTED["platform"], platform,
                  platform == EXPECTED["platform"])
        table.row("minimum macOS", arch, EXPECTED["minimum macOS"], minos,
                  minos == EXPECTED["minimum macOS"])
        libs = libraries(commands)
        table.row("libraries", arch, ", ".join(sorted(EXPECTED["libraries"])),
                  ", ".join(sorted(libs)), set(libs) == set(EXPECTED["libraries"]))
        for name, compat in EXPECTED["libraries"].items():
            if name in libs:
                table.row("compatibility version", arch, f"{name} {compat}", libs[name],
                          libs[name] == compat)
        paths = run_paths(commands)
        table.row("run paths", arch, "none", ", ".join(paths) or "none",
                  paths == EXPECTED["run paths"])

        symbols = undefined_symbols(program, arch)
        by_lib = {}
        for sym, lib in symbols:
            by_lib.setdefault(lib, []).append(sym)
        for lib, syms in sorted(by_lib.items()):
            exported = exporters[lib](arch) if lib in exporters else set()
            unknown = sorted(s for s in syms if s not in exported)
            table.row(f"symbols from {lib}", arch, f"all {len(syms)} exported by the stub",
                      "all" if not unknown else "missing: " + " ".join(unknown[:8]),
                      lib in exporters and not unknown)

        offset, size = slices[arch]
        try:
            kind, ident = code_signature(data[offset:offset + size])
            table.row("code signature", arch, EXPECTED["signature"], kind, True)
            table.row("signing identifier", arch, EXPECTED["identifier"], ident,
                      ident == EXPECTED["identifier"])
            boundary = EXPECTED["signature end"][arch]
            found, ok = signature_end(data[offset:offset + size], boundary)
            table.row("signature end", arch, expected_end(boundary), found, ok)
        except ValueError as e:
            table.row("code signature", arch, EXPECTED["signature"], str(e), False)

        if arch in compile_commands:
            missing, count = warning_flags_missing(compile_commands[arch], args.source_root)
            table.row("own sources' warning flags", arch, " ".join(EXPECTED["warning flags"]),
                      "all sources" if not missing else "; ".join(missing[:3]),
                      count > 0 and not missing)
        else:
            table.row("own sources' warning flags", arch, " ".join(EXPECTED["warning flags"]),
                      "no compile commands given", False)
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--zig-lib", required=True,
                        help="Zig's lib directory (its libSystem stubs)")
    parser.add_argument("--libcurl-stub", required=True)
    parser.add_argument("--compile-commands", action="append", default=[],
                        metavar="ARCH=FILE", help="compile_commands.json of ARCH's build")
    parser.add_argument("--source-root", default=str(Path(__file__).resolve().parent.parent))
    args = parser.parse_args()
    table = check(args)
    table.print()
    failed = table.failed
    if failed:
        noun = "property" if failed == 1 else "properties"
        print(f"{args.program}: {failed} {noun} failed", file=sys.stderr)
        return 1
    print(f"{args.program}: every property holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
