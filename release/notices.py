#!/usr/bin/env python3
"""The notices of every library inside netcheck's release programs.

    release/notices.py write OUT [--debian-copyright DIR] --sources DIR --zig DIR
                             --zig-loongarch64 DIR --version VERSION
    release/notices.py check NOTICES
    release/notices.py spdx PROGRAM
    release/notices.py collector-copyright OUT [--doc DIR]

PROGRAM: linux-x86_64, linux-aarch64, linux-loongarch64 or macos.

write: OUT (dist/THIRD-PARTY-NOTICES.txt) gives, for each library compiled
into a release program, its name, version, source package, SPDX expression,
which programs carry it, and the full text of its own licence and copyright
files: the pinned Debian source packages unpacked in the release cache and
the pinned Zigs' copies of musl and LLVM's runtimes. Each Zig's runtime gets
its own entry, for the programs that Zig builds. --debian-copyright also
writes the same facts as a machine-readable debian/copyright file for the
.deb of each Linux program, DIR/linux-ARCH, naming what that program carries.
A missing or empty licence file stops it.

check: fails, naming each fault, when a library of release/sources.lock that
a release program uses (at the lock's version) or a part of the toolchain of
a program has no entry in NOTICES, or an entry has no licence text.

spdx: the licence of a whole program, netcheck's own with its libraries'.

collector-copyright: the copyright file of netcheck-collector's packages.
The program links the distribution's shared libraries, whose own packages
carry their notices; the header-only code compiled into it (COLLECTOR_HEADERS)
gets its copyright holders and licence text from the copyright file of the
Debian package it was compiled from (in DIR, by default /usr/share/doc).
"""

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import sources_lock
from sources_lock import LOCK

X86_64, AARCH64, LOONGARCH64 = "linux-x86_64", "linux-aarch64", "linux-loongarch64"
LINUX = (X86_64, AARCH64, LOONGARCH64)
MACOS = "macos"
PROGRAMS = {
    X86_64: "netcheck-{version}-linux-x86_64 and its .deb and .rpm packages",
    AARCH64: "netcheck-{version}-linux-aarch64 and its .deb and .rpm packages",
    LOONGARCH64: "netcheck-{version}-linux-loongarch64 and its .deb and .rpm packages",
    MACOS: "netcheck-{version}-macos",
}

# The pinned Zigs (scripts/install-zig.sh) and the programs each one builds,
# and so carries the runtime of.
TOOLCHAINS = {"zig": (X86_64, AARCH64, MACOS), "zig-loongarch64": (LOONGARCH64,)}

# Rows of release/sources.lock that no release program contains: the TLS
# libraries that bench/tls/compare.py sets against Mbed TLS.
BENCHMARK_ONLY = {"openssl", "wolfssl"}

# The toolchain's parts linked into a program; each must have an entry.
TOOLCHAIN_PARTS = ["musl", "libc++", "libc++abi", "libunwind", "compiler-rt"]

SEPARATOR = "-" * 79


@dataclass
class Library:
    name: str
    origin: str  # "lock" (a row of sources.lock) or "zig"
    package: str  # the lock row's name or a path in Zig's tree
    files: list  # licence and copyright files, relative to the source's root
    spdx: str
    dep5: str  # the same licence as debian/copyright names it
    programs: tuple
    note: str = ""


LIBRARIES = [
    Library("libcurl", "lock", "curl", ["COPYING", "debian/copyright"], "curl", "curl", LINUX,
            "The macOS program links the libcurl of macOS itself and carries none of it."),
    Library("c-ares", "lock", "c-ares", ["LICENSE.md", "debian/copyright"], "MIT", "Expat",
            (*LINUX, MACOS)),
    Library("nghttp2", "lock", "nghttp2", ["COPYING", "debian/copyright"], "MIT", "Expat",
            LINUX),
    Library("Mbed TLS", "lock", "mbedtls", ["LICENSE", "debian/copyright"],
            "Apache-2.0 OR GPL-2.0-or-later", "Apache-2.0 or GPL-2+", LINUX),
    Library("nlohmann-json", "lock", "nlohmann-json3", ["LICENSE.MIT", "debian/copyright"],
            "MIT", "Expat",
            (*LINUX, MACOS), "Header-only: its code is compiled into the program."),
    Library("musl", "zig", "lib/libc/musl", ["COPYRIGHT"], "MIT", "Expat", LINUX,
            "The C library of the static Linux programs."),
    Library("libc++", "zig", "lib/libcxx", ["LICENSE.TXT"],
            "Apache-2.0 WITH LLVM-exception OR MIT OR NCSA",
            "Apache-2.0-with-LLVM-exception or Expat or NCSA", (*LINUX, MACOS)),
    Library("libc++abi", "zig", "lib/libcxxabi", ["LICENSE.TXT"],
            "Apache-2.0 WITH LLVM-exception OR MIT OR NCSA",
            "Apache-2.0-with-LLVM-exception or Expat or NCSA", (*LINUX, MACOS)),
    Library("libunwind", "zig", "lib/libunwind", ["LICENSE.TXT"],
            "Apache-2.0 WITH LLVM-exception OR MIT OR NCSA",
            "Apache-2.0-with-LLVM-exception or Expat or NCSA", LINUX,
            "The macOS program unwinds with the system's libunwind."),
    Library("compiler-rt", "zig", "lib/compiler_rt", ["../../LICENSE"], "MIT", "Expat",
            (*LINUX, MACOS),
            "The compiler's runtime: Zig's compiler_rt, its port of LLVM's, under Zig's licence."),
]


def zig_versions(zig):
    """What Zig's tree says of itself and of its copies of musl and libc++."""
    zig_version = re.search(r'"version":\s*"([^"]+)"', (zig / "package.json").read_text())[1]
    musl = re.search(r'VERSION "([^"]+)"',
                     (zig / "lib/libc/musl/src/internal/version.h").read_text())[1]
    cxx = int(re.search(r"define _LIBCPP_VERSION (\d+)",
                        (zig / "lib/libcxx/include/__config").read_text())[1])
    return zig_version, musl, f"{cxx // 10000}.{cxx // 100 % 100}.{cxx % 100}"


@dataclass
class Entry:
    library: Library
    version: str
    source: str  # the source package, as a reader finds it
    location: str  # its files among the release build's inputs, for debian/copyright
    programs: tuple  # the programs carrying this copy
    texts: list  # (file name, text)


def read_text(path):
    if not path.is_file():
        raise SystemExit(f"notices: no licence file {path}")
    text = path.read_text(encoding="utf-8", errors="replace").strip("\n")
    if not text.strip():
        raise SystemExit(f"notices: licence file {path} is empty")
    return text


def with_texts(entry, root):
    for name in entry.library.files:
        path = (root / name).resolve()
        entry.texts.append((path.name if name.startswith("..") else name, read_text(path)))
    return entry


def gather(sources, zigs, lock):
    """The entries of the notices. zigs: TOOLCHAINS' names -> the Zig's directory."""
    rows = sources_lock.rows(lock)
    entries = []
    for lib in LIBRARIES:
        if lib.origin == "lock":
            row = rows[lib.package]
            entries.append(with_texts(Entry(
                lib, row.upstream,
                f"{lib.package} {row.version} (Debian source package, {row.archive} {row.suite})",
                f"sources/{lib.package}-{row.upstream}/*", lib.programs, []),
                Path(sources) / row.directory))
            continue
        for toolchain, built in TOOLCHAINS.items():
            programs = tuple(p for p in lib.programs if p in built)
            if not programs:
                continue
            zig = Path(zigs[toolchain])
            zig_version, musl_version, cxx_version = zig_versions(zig)
            version = {"musl": musl_version, "compiler-rt": zig_version}.get(lib.name,
                                                                             cxx_version)
            entries.append(with_texts(Entry(lib, version, f"Zig {zig_version}, {lib.package}",
                                            f"zig-{zig_version}/{lib.package}/*", programs, []),
                                      zig / lib.package))
    return entries


def render(entries, version):
    def carrying(program):
        return ", ".join(e.library.name for e in entries if program in e.programs)

    out = [f"netcheck {version}: third-party notices", "=" * 79, "",
           "netcheck's own code is under the Apache License 2.0 (the file LICENSE).",
           "The release programs also carry the libraries below, each under its own",
           "licence, whose full text follows together with its copyright notices.", "",
           "Which program carries which library:"]
    for program, files in PROGRAMS.items():
        out += [f"- {files.format(version=version)}:", f"  {carrying(program)}"]
    out += ["  The macOS program links /usr/lib/libcurl.4.dylib, the libcurl every Mac",
            "  has, and carries no libcurl of its own.", ""]
    for e in entries:
        lib = e.library
        out += [SEPARATOR, f"Library: {lib.name}", f"Version: {e.version}",
                f"Source package: {e.source}", f"SPDX-License-Identifier: {lib.spdx}",
                "In: " + "; ".join(PROGRAMS[p].format(version=version) for p in e.programs)]
        if lib.note:
            out.append(f"Note: {lib.note}")
        for name, text in e.texts:
            out += ["", f"--- {name} ---", "", text]
        out.append("")
    return "\n".join(out) + "\n"


def copyright_lines(entry):
    """The copyright holders of an entry: the Files: * paragraph of its
    debian/copyright, or the Copyright lines of its licence file."""
    for name, text in entry.texts:
        if name.endswith("copyright"):
            m = re.search(r"^Files: \*\n(?:.*\n)*?Copyright:(.*\n(?:[ \t].*\n)*)", text + "\n",
                          re.M)
            if m:
                return [line.strip() for line in m[1].splitlines() if line.strip()]
    lines = []
    for _, text in entry.texts:
        lines += [m[1] for m in re.finditer(r"^\s*Copyright (?:\(c\) |© )?(\d.*|Zig.*)$",
                                            text, re.M)]
    return list(dict.fromkeys(lines))


def licence_text(entry):
    """The licence's own text: the first file that is not a debian/copyright,
    or else the stand-alone License paragraph of that name in the latter."""
    for name, text in entry.texts:
        if not name.endswith("copyright"):
            return text
    for _, text in entry.texts:
        m = re.search(rf"^License: {re.escape(entry.library.dep5)}\n((?:[ \t].*\n?)+)",
                      text, re.M)
        if m:
            return "\n".join(line[1:] if line[1:] != "." else "" for line in m[1].splitlines())
    raise SystemExit(f"notices: no text of {entry.library.dep5} for {entry.library.name}")


# Licences Debian ships in /usr/share/common-licenses: its copyright files
# point there in place of quoting them.
COMMON_LICENSES = [
    (r"^[ \t]*Apache License[ \t]*\n[ \t]*Version 2\.0, January 2004.*?END OF TERMS AND CONDITIONS",
     "Apache-2.0"),
    (r"^[ \t]*GNU GENERAL PUBLIC LICENSE[ \t]*\n[ \t]*Version 2, June 1991.*?"
     r"END OF TERMS AND CONDITIONS", "GPL-2"),
]


def without_common_licenses(text):
    for pattern, name in COMMON_LICENSES:
        text = re.sub(pattern, f"[The full text of this licence is in /usr/share/common-licenses/"
                      f"{name} on Debian systems.]", text, flags=re.M | re.S)
    return text


def dep5_text(text):
    return "\n".join(" " + line if line.strip() else " ." for line in text.splitlines())


def render_debian_copyright(entries, program):
    """debian/copyright of the package of one Linux program."""
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: netcheck",
           "Comment: /usr/bin/netcheck carries the libraries below: the pinned Debian",
           " source packages (sources/) and the Zig toolchain's runtime (zig-VERSION/).",
           " The full text of their licence and copyright files is in",
           " /usr/share/doc/netcheck/THIRD-PARTY-NOTICES.txt.", "",
           "Files: *", "Copyright: netcheck's authors", "License: Apache-2.0",
           " On Debian systems the full text of the Apache License 2.0 is in",
           " /usr/share/common-licenses/Apache-2.0."]
    for e in (e for e in entries if program in e.programs):
        lib = e.library
        holders = copyright_lines(e) or [f"the authors of {lib.name}"]
        out += ["", f"Files: {e.location}", "Copyright: " + holders[0]]
        out += [" " + h for h in holders[1:]]
        out += [f"License: {lib.dep5}"]
        out.append(dep5_text(without_common_licenses(licence_text(e))))
        out.append(f"Comment: {lib.name} {e.version}, from {e.source}.")
    return "\n".join(out) + "\n"


def program_licence(program):
    """The SPDX expression of a whole program: netcheck's own licence and
    that of each library it carries."""
    found = ["Apache-2.0"]
    for lib in LIBRARIES:
        if program in lib.programs:
            found.append(f"({lib.spdx})" if " " in lib.spdx else lib.spdx)
    return " AND ".join(dict.fromkeys(found))


@dataclass
class HeaderLibrary:
    name: str
    package: str  # the Debian package of its headers
    files: str  # where they are, as a copyright file's Files: pattern
    dep5: str  # the licence's name in that package's copyright file
    within: tuple  # the paragraphs of that file whose files are compiled in (dep5_holders)


# Compiled into netcheck-collector from the headers of the build machine's
# Debian packages. toml++'s shared library is linked too, but its templates
# and inline functions are compiled in all the same.
COLLECTOR_HEADERS = [
    HeaderLibrary("Boost (Beast, Asio and what they include)", "libboost1.81-dev",
                  "usr/include/boost/*", "BSL-1.0", ("*",)),
    HeaderLibrary("toml++", "libtomlplusplus-dev", "usr/include/toml++/*", "Expat",
                  ("*", "include/")),
    HeaderLibrary("nlohmann-json", "nlohmann-json3-dev", "usr/include/nlohmann/*", "Expat",
                  ("*", "include/")),
]


def dep5_holders(text, name, within):
    """The Copyright lines of a machine-readable copyright file's Files:
    paragraphs that name a pattern of WITHIN: "*" itself, or a path that
    starts with another of them. The Files: * paragraph must be there."""
    holders = []
    whole = False
    for m in re.finditer(r"^Files:(.*\n(?:[ \t].*\n)*)((?:\S.*\n(?:[ \t].*\n)*)*?)"
                         r"Copyright:(.*\n(?:[ \t].*\n)*)", text + "\n", re.M):
        patterns = m[1].split()
        whole = whole or patterns == ["*"]
        if any(p == "*" if w == "*" else p.startswith(w) for p in patterns for w in within):
            holders += [line.strip() for line in m[3].splitlines() if line.strip()]
    if not whole:
        raise SystemExit(f"notices: {name}: no Files: * paragraph with its Copyright")
    return list(dict.fromkeys(holders))


def dep5_licence(text, licence, name):
    """The stand-alone License paragraph's text, still indented."""
    m = re.search(rf"^License:[ \t]*{re.escape(licence)}[ \t]*\n((?:[ \t].*\n?)+)", text, re.M)
    if not m:
        raise SystemExit(f"notices: {name}: no text of the licence {licence}")
    return m[1].rstrip("\n")


def render_collector_copyright(doc):
    """The copyright file of netcheck-collector's packages."""
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: netcheck",
           "Comment: /usr/bin/netcheck-collector links the distribution's shared",
           " libraries (SQLite, libpq, toml++, the C and C++ libraries), which their",
           " own packages' copyright files cover. It also carries the header-only",
           " code below, compiled in from the Debian packages named, whose",
           " copyright files give these notices.", "",
           "Files: *", "Copyright: netcheck's authors", "License: Apache-2.0",
           " On Debian systems the full text of the Apache License 2.0 is in",
           " /usr/share/common-licenses/Apache-2.0."]
    licences = {}
    for lib in COLLECTOR_HEADERS:
        path = Path(doc) / lib.package / "copyright"
        text = read_text(path)
        holders = dep5_holders(text, path, lib.within)
        out += ["", f"Files: {lib.files}", "Copyright: " + holders[0]]
        out += [" " + h for h in holders[1:]]
        out += [f"License: {lib.dep5}",
                f"Comment: {lib.name}, from the Debian package {lib.package}."]
        licences.setdefault(lib.dep5, dep5_licence(text, lib.dep5, path))
    for licence, text in licences.items():
        out += ["", f"License: {licence}", text]
    return "\n".join(out) + "\n"


def parse(text):
    """The entries of a notices file, in order: {field: value, "text": licence
    text}. A library may have several, one per toolchain."""
    entries = []
    for block in text.split(SEPARATOR + "\n")[1:]:
        head, _, body = block.partition("\n\n")
        fields = dict(line.split(": ", 1) for line in head.splitlines() if ": " in line)
        fields["text"] = "\n".join(line for line in body.splitlines()
                                   if not re.match(r"--- .* ---$", line)).strip()
        entries.append(fields)
    return entries


def carried_by(fields, program, version):
    return PROGRAMS[program].format(version=version) in fields.get("In", "").split("; ")


def faults(notices_text, lock):
    """What is wrong with a notices file, one line per fault."""
    entries = parse(notices_text)
    title = re.match(r"netcheck (\S+): third-party notices\n", notices_text)
    release = title[1] if title else ""
    by_source = {f.get("Source package", "").split(" ")[0]: f for f in entries}
    found = []
    for name, row in sources_lock.rows(lock).items():
        version = row.version
        if name in BENCHMARK_ONLY:
            continue
        if name not in by_source:
            found.append(f"{name} {version} (release/sources.lock) has no entry")
            continue
        fields = by_source[name]
        pinned = fields["Source package"].split(" ")[1:2]
        if pinned != [version]:
            found.append(f"{name}: the entry is for {' '.join(pinned)}, the lock pins {version}")
    for lib in LIBRARIES:
        if lib.name not in TOOLCHAIN_PARTS:
            continue
        for program in lib.programs:
            if not any(f.get("Library") == lib.name and carried_by(f, program, release)
                       for f in entries):
                found.append(f"{lib.name} (toolchain) has no entry for {program}")
    for fields in entries:
        name = fields.get("Library", "")
        for field in ("Version", "Source package", "SPDX-License-Identifier", "In"):
            if not fields.get(field, "").strip():
                found.append(f"{name}: no {field}")
        if not re.search(r"copyright(:| ?\(c\)| ?©| \d)", fields["text"], re.I):
            found.append(f"{name}: no licence and copyright text")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    write = sub.add_parser("write")
    write.add_argument("out")
    write.add_argument("--debian-copyright", metavar="DIR",
                       help="where to write each Linux program's debian/copyright")
    write.add_argument("--sources", required=True,
                       help="where release/fetch-source.sh unpacked the sources")
    write.add_argument("--zig", required=True, help="the first pinned Zig's directory")
    write.add_argument("--zig-loongarch64", required=True,
                       help="the directory of the Zig that builds for loongarch64")
    write.add_argument("--version", required=True)
    spdx = sub.add_parser("spdx", help="the SPDX expression of a whole program")
    spdx.add_argument("program", choices=sorted(PROGRAMS))
    collector = sub.add_parser("collector-copyright",
                               help="the copyright file of netcheck-collector's packages")
    collector.add_argument("out")
    collector.add_argument("--doc", default="/usr/share/doc",
                           help="where the Debian packages' copyright files are")
    check = sub.add_parser("check")
    check.add_argument("notices")
    check.add_argument("--lock", default=str(LOCK))
    args = parser.parse_args()

    if args.command == "write":
        zigs = {"zig": args.zig, "zig-loongarch64": args.zig_loongarch64}
        entries = gather(Path(args.sources), zigs, LOCK)
        Path(args.out).write_text(render(entries, args.version))
        if args.debian_copyright:
            for program in LINUX:
                path = Path(args.debian_copyright) / program
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(render_debian_copyright(entries, program))
        return 0
    if args.command == "collector-copyright":
        Path(args.out).write_text(render_collector_copyright(args.doc))
        return 0
    if args.command == "spdx":
        print(program_licence(args.program))
        return 0
    found = faults(Path(args.notices).read_text(), args.lock)
    for fault in found:
        print(f"notices: {args.notices}: {fault}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
