#!/usr/bin/env python3
"""The notices come from the sources' own files, each toolchain's runtime
is named for the programs that toolchain builds, and their check finds each
library without an entry or without text.

    release/test_notices.py

Runs on a small tree of fake sources, two fake toolchains and a fake lock file.
"""

import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import notices  # noqa: E402

APACHE = """
                                 Apache License
                           Version 2.0, January 2004
                        http://www.apache.org/licenses/

   TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION

   1. Definitions. (the rest of the licence)

   END OF TERMS AND CONDITIONS
"""

LOCK = """# name version archive suite dsc-sha256
curl 8.14.1-2+deb13u5 debian trixie 00
mbedtls 3.6.6-0.1~deb13u1 debian trixie 00
nghttp2 1.64.0-1.1+deb13u1 debian-security trixie-security 00
openssl 3.5.7-1~deb13u2 debian trixie 00
c-ares 1.34.8-1 debian forky 00
nlohmann-json3 3.11.2-2 debian bookworm 00
"""


def debian_copyright(holder, licence):
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
            f"Files: *\nCopyright: {holder}\nLicense: {licence}\n\n"
            f"License: {licence}\n Permission is hereby granted, by {holder}.\n")


class Notices(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.sources = self.tmp / "sources"
        self.zigs = {"zig": self.tmp / "zig", "zig-loongarch64": self.tmp / "zig-la"}
        files = {
            "sources/curl-8.14.1-00/COPYING":
                "Copyright (c) 1996 - 2025, Daniel Stenberg\ncurl terms",
            "sources/curl-8.14.1-00/debian/copyright":
                debian_copyright("1996-2025 Daniel Stenberg", "curl"),
            "sources/c-ares-1.34.8-00/LICENSE.md":
                "Copyright (c) 2007 Daniel Stenberg\nMIT terms",
            "sources/c-ares-1.34.8-00/debian/copyright":
                debian_copyright("c-ares project", "Expat"),
            "sources/nghttp2-1.64.0-00/COPYING": "Copyright (c) 2012 Tatsuhiro Tsujikawa\nMIT",
            "sources/nghttp2-1.64.0-00/debian/copyright": debian_copyright("Tsujikawa", "Expat"),
            "sources/mbedtls-3.6.6-00/LICENSE": "Apache-2.0 OR GPL-2.0-or-later\n" + APACHE,
            "sources/mbedtls-3.6.6-00/debian/copyright": debian_copyright(
                "The Mbed TLS Contributors", "Apache-2.0 or GPL-2+"),
            "sources/nlohmann-json3-3.11.2-00/LICENSE.MIT":
                "Copyright (c) 2013-2022 Niels Lohmann\nMIT terms",
            "sources/nlohmann-json3-3.11.2-00/debian/copyright":
                debian_copyright("2013-2022 Niels Lohmann", "Expat"),
            "sources.lock": LOCK,
        }
        for zig, version, musl, cxx in (("zig", "0.11.0", "1.2.4", "160001"),
                                        ("zig-la", "0.14.0-dev.2456+a68119f8f", "1.2.5",
                                         "190100")):
            files |= {
                f"{zig}/package.json": f'{{"version": "{version}"}}',
                f"{zig}/LICENSE": "The MIT License (Expat)\n\nCopyright (c) Zig contributors\n",
                f"{zig}/lib/libc/musl/COPYRIGHT": "Copyright © 2005-2020 Rich Felker, et al.\nMIT",
                f"{zig}/lib/libc/musl/src/internal/version.h": f'#define VERSION "{musl}"\n',
                f"{zig}/lib/libcxx/include/__config": f"#  define _LIBCPP_VERSION {cxx}\n",
                f"{zig}/lib/libcxx/LICENSE.TXT":
                    "LLVM\n" + APACHE + "Copyright (c) 2009-2019 LLVM\n",
                f"{zig}/lib/libcxxabi/LICENSE.TXT": "LLVM abi\nCopyright (c) 2009-2019 LLVM\n",
                f"{zig}/lib/libunwind/LICENSE.TXT": "LLVM unwind\nCopyright (c) 2009-2019 LLVM\n",
            }
        for name, text in files.items():
            (self.tmp / name).parent.mkdir(parents=True, exist_ok=True)
            (self.tmp / name).write_text(text)
        self.lock = self.tmp / "sources.lock"

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def gather(self):
        return notices.gather(self.sources, self.zigs, self.lock)

    def test_each_library_with_its_own_texts_and_programs(self):
        text = notices.render(self.gather(), "1.2.3")
        self.assertEqual(notices.faults(text, self.lock), [])
        entries = notices.parse(text)
        libraries = {e["Library"]: e for e in entries}
        self.assertEqual(sorted(libraries), sorted(lib.name for lib in notices.LIBRARIES))
        self.assertIn("curl terms", libraries["libcurl"]["text"])
        self.assertIn("Niels Lohmann", libraries["nlohmann-json"]["text"])
        self.assertEqual(libraries["nlohmann-json"]["Source package"],
                         "nlohmann-json3 3.11.2-2 (Debian source package, debian bookworm)")
        self.assertIn("Zig contributors", libraries["compiler-rt"]["text"])
        self.assertEqual(libraries["libcurl"]["Source package"],
                         "curl 8.14.1-2+deb13u5 (Debian source package, debian trixie)")
        # Each toolchain's runtime at its own version, in the programs it builds.
        first = ("netcheck-1.2.3-linux-x86_64 and its .deb and .rpm packages; "
                 "netcheck-1.2.3-linux-aarch64 and its .deb and .rpm packages")
        loongarch = "netcheck-1.2.3-linux-loongarch64 and its .deb and .rpm packages"
        runtime = [(e["Library"], e["Version"], e["In"]) for e in entries
                   if e["Library"] in ("musl", "libc++", "compiler-rt")]
        self.assertEqual(runtime, [
            ("musl", "1.2.4", first), ("musl", "1.2.5", loongarch),
            ("libc++", "16.0.1", first + "; netcheck-1.2.3-macos"), ("libc++", "19.1.0", loongarch),
            ("compiler-rt", "0.11.0", first + "; netcheck-1.2.3-macos"),
            ("compiler-rt", "0.14.0-dev.2456+a68119f8f", loongarch)])
        self.assertEqual(libraries["libcurl"]["In"], first + "; " + loongarch)
        # The Mac program's list names no libcurl, musl or libunwind.
        mac = text.split("- netcheck-1.2.3-macos:\n", 1)[1].splitlines()[0]
        self.assertEqual(mac.strip(), "c-ares, nlohmann-json, libc++, libc++abi, compiler-rt")

    def test_the_check_names_each_fault(self):
        good = notices.render(self.gather(), "1.2.3")
        musl = good[good.index("Library: musl"):good.index("Library: libc++\n")]
        musl_loongarch = musl[musl.index("Library: musl", 1):]
        nghttp2 = good[good.index("Library: nghttp2"):good.index("Library: Mbed TLS")]
        nghttp2_empty = (nghttp2.split("\n\n")[0] + "\n\n--- COPYING ---\n\n"
                         + notices.SEPARATOR + "\n")
        cases = [
            ("a new pinned library", good, LOCK + "zlib 1.3-1 debian trixie 00\n",
             ["zlib 1.3-1 (release/sources.lock) has no entry"]),
            ("a new pin of a library", good, LOCK.replace("1.64.0-1.1+deb13u1", "1.65.0-1"),
             ["nghttp2: the entry is for 1.64.0-1.1+deb13u1, the lock pins 1.65.0-1"]),
            ("a toolchain part left out", good.replace(musl, ""), LOCK,
             [f"musl (toolchain) has no entry for linux-{arch}"
              for arch in ("x86_64", "aarch64", "loongarch64")]),
            ("one toolchain's part left out", good.replace(musl_loongarch, ""), LOCK,
             ["musl (toolchain) has no entry for linux-loongarch64"]),
            ("an entry without text", good.replace(nghttp2, nghttp2_empty), LOCK,
             ["nghttp2: no licence and copyright text"]),
            ("a benchmark-only library needs none", good,
             LOCK + "wolfssl 5.7.2-0.1+deb13u2 debian trixie 00\n", []),
        ]
        for name, text, lock, want in cases:
            with self.subTest(name):
                self.lock.write_text(lock)
                self.assertEqual(notices.faults(text, self.lock), want)

    def test_a_missing_licence_file_stops_the_notices(self):
        (self.sources / "nghttp2-1.64.0-00/COPYING").unlink()
        with self.assertRaisesRegex(SystemExit, "no licence file .*nghttp2-1.64.0-00/COPYING"):
            self.gather()

    def test_debian_copyright_points_to_common_licences(self):
        for program, zig in (("linux-x86_64", "zig-0.11.0"),
                             ("linux-loongarch64", "zig-0.14.0-dev.2456+a68119f8f")):
            with self.subTest(program):
                text = notices.render_debian_copyright(self.gather(), program)
                self.assertNotIn("TERMS AND CONDITIONS FOR USE", text)
                self.assertIn("/usr/share/common-licenses/Apache-2.0", text)
                paragraphs = text.split("\n\n")
                files = [p for p in paragraphs if p.startswith("Files: ")]
                self.assertEqual(len(files), 1 + len(notices.LIBRARIES))
                curl = next(p for p in files if "curl-8.14.1" in p)
                self.assertIn("Copyright: 1996-2025 Daniel Stenberg\nLicense: curl\n", curl)
                libcxx = next(p for p in files if "libcxx" in p)
                self.assertIn("Copyright: 2009-2019 LLVM\n", libcxx)
                # Only the runtime of the Zig that built this program.
                self.assertEqual({p.split("/")[0] for p in files if "/lib/" in p},
                                 {"Files: " + zig})


# A header library's copyright file as Debian writes them: the whole tree,
# a header with a second holder, and files that are never compiled in.
HEADERS_COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fake

Files:     *
Copyright: 2020 Main Author
License:   Expat

Files: include/fake/detail/decoder.h
 include/fake/detail/other.h
Copyright: 2009 Header Author
License: Expat
Comment: a header of its own

Files: tests/thirdparty/*
Copyright: Test Tool Author
License: BSD-3-clause

License: Expat
 Permission is hereby granted.
 .
 THE SOFTWARE IS PROVIDED "AS IS".

License: BSD-3-clause
 Redistribution and use are permitted.
"""

BOOST_COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: *
Copyright: Boost project contributors
License: BSL-1.0
Comment:
 Most files carry the licence.

Files:
 boost/asio/detail/impl.hpp
Copyright: 2003-2022 Asio Author
License: BSL-1.0

License: BSL-1.0
 Boost Software License - Version 1.0 - August 17th, 2003
"""


class CollectorCopyright(unittest.TestCase):
    def setUp(self):
        self.doc = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.doc)
        for lib in notices.COLLECTOR_HEADERS:
            (self.doc / lib.package).mkdir()
            text = BOOST_COPYRIGHT if lib.dep5 == "BSL-1.0" else HEADERS_COPYRIGHT
            (self.doc / lib.package / "copyright").write_text(text)

    def paragraph(self, text, files):
        return next(p for p in text.split("\n\n") if p.startswith(f"Files: {files}"))

    def test_holders_and_licences_of_what_is_compiled_in(self):
        text = notices.render_collector_copyright(self.doc)
        toml = self.paragraph(text, "usr/include/toml++/*")
        self.assertIn("Copyright: 2020 Main Author\n 2009 Header Author\nLicense: Expat\n", toml)
        self.assertNotIn("Test Tool Author", text)
        # Boost's licence asks for no notice in object code: its Files: *
        # holder stands for the thousands of per-file ones.
        boost = self.paragraph(text, "usr/include/boost/*")
        self.assertIn("Copyright: Boost project contributors\nLicense: BSL-1.0\n", boost)
        self.assertNotIn("Asio Author", text)
        # Each licence's text once, as a stand-alone paragraph; none unused.
        self.assertEqual(text.count("\nLicense: Expat\n Permission is hereby granted."), 1)
        self.assertEqual(text.count("\nLicense: BSL-1.0\n Boost Software License"), 1)
        self.assertNotIn("BSD-3-clause", text)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", text)

    def test_a_missing_holder_or_licence_text_stops_it(self):
        package = self.doc / notices.COLLECTOR_HEADERS[1].package / "copyright"
        for name, text, message in [
                ("no Files: * paragraph", HEADERS_COPYRIGHT.replace("Files:     *", "Files: src/*"),
                 "no Files: \\* paragraph"),
                ("no licence text", HEADERS_COPYRIGHT.split("License: Expat\n Permission")[0],
                 "no text of the licence Expat")]:
            with self.subTest(name):
                package.write_text(text)
                with self.assertRaisesRegex(SystemExit, message):
                    notices.render_collector_copyright(self.doc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
