#!/usr/bin/env python3
"""The release checks must fail a program that a Mac would refuse.

    release/test_check_macos.py PROGRAM ZIG_LIB COMPILE_COMMANDS_ARM64 COMPILE_COMMANDS_X86_64

Takes a program that passes release/check_macos.py, breaks one property of a
copy at a time and expects exactly that property's rows to fail.
"""

import argparse
import shutil
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_macos  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
ARGS = None


class BrokenProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.program = self.tmp / "netcheck"
        shutil.copyfile(ARGS.program, self.program)
        self.stub = self.tmp / "libcurl.tbd"
        shutil.copyfile(ROOT / "release/macos/libcurl.tbd", self.stub)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def failed(self):
        args = argparse.Namespace(
            program=str(self.program), zig_lib=ARGS.zig_lib, libcurl_stub=str(self.stub),
            compile_commands=[f"arm64={ARGS.arm64}", f"x86_64={ARGS.x86_64}"],
            source_root=str(ROOT))
        table = check_macos.check(args)
        return sorted({(prop, arch) for prop, arch, _, _, verdict in table.rows if verdict != "ok"})

    def slice_of(self, arch):
        data = self.program.read_bytes()
        return check_macos.fat_slices(data)[arch]

    def test_the_release_program_passes(self):
        self.assertEqual(self.failed(), [])

    def test_a_changed_byte_of_code_breaks_that_slice_only(self):
        for arch in ("arm64", "x86_64"):
            with self.subTest(arch=arch):
                shutil.copyfile(ARGS.program, self.program)
                offset, _ = self.slice_of(arch)
                data = bytearray(self.program.read_bytes())
                data[offset + 0x2000] ^= 0x01
                self.program.write_bytes(bytes(data))
                self.assertEqual(self.failed(), [("code signature", arch)])

    def test_a_non_zero_byte_after_the_signature(self):
        # The padding after the SuperBlob is hashed nowhere: only the end row sees it.
        for arch in ("arm64", "x86_64"):
            with self.subTest(arch=arch):
                shutil.copyfile(ARGS.program, self.program)
                offset, size = self.slice_of(arch)
                data = bytearray(self.program.read_bytes())
                found, _ = check_macos.signature_end(bytes(data[offset:offset + size]), 1)
                if found.startswith("SuperBlob, 0 "):
                    self.skipTest(f"{arch}: the SuperBlob ends on a 16-byte boundary")
                data[offset + size - 1] = 0x01
                self.program.write_bytes(bytes(data))
                self.assertEqual(self.failed(), [("signature end", arch)])

    def test_a_symbol_missing_from_the_libcurl_stub(self):
        text = self.stub.read_text().replace("_curl_easy_perform,", "")
        self.stub.write_text(text)
        self.assertEqual(self.failed(), [("symbols from libcurl", "arm64"),
                                         ("symbols from libcurl", "x86_64")])

    def test_a_third_library(self):
        # Rename libcurl's load command to another library of the same length.
        data = self.program.read_bytes().replace(b"/usr/lib/libcurl.4.dylib",
                                                 b"/opt/lib/libcurl.4.dylib")
        self.program.write_bytes(data)
        failed = self.failed()
        for arch in ("arm64", "x86_64"):
            self.assertIn(("libraries", arch), failed)

    def test_a_lower_minimum_macos(self):
        # LC_BUILD_VERSION: platform 1 (macOS), then minos as 0xXXXXYYZZ.
        data = self.program.read_bytes()
        data = data.replace(struct.pack("<II", 1, 11 << 16),
                            struct.pack("<II", 1, (10 << 16) | (15 << 8)))
        self.program.write_bytes(data)
        failed = self.failed()
        for arch in ("arm64", "x86_64"):
            self.assertIn(("minimum macOS", arch), failed)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("program", "zig_lib", "arm64", "x86_64"):
        parser.add_argument(name)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
