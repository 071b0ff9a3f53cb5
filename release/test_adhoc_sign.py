#!/usr/bin/env python3
"""The ad-hoc signer's output passes the release checks' signature rows.

    release/test_adhoc_sign.py

Signs small hand-made thin Mach-O programs (no toolchain needed) and reads
the result back with release/check_macos.py's own parsers; both walk the load
commands with release/macho.py, which must refuse a malformed table.
"""

import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import adhoc_sign  # noqa: E402
import check_macos  # noqa: E402
import macho  # noqa: E402
from macho import LC_CODE_SIGNATURE, LC_SEGMENT_64, MH_EXECUTE, MH_MAGIC_64  # noqa: E402

SEGMENT = struct.Struct("<II16sQQQQiiII")
SECTION = struct.Struct("<16s16sQQIIIIIIII")


def program(text_size=8192, linkedit_size=1000):
    """A thin x86_64 executable: __TEXT with one section, then __LINKEDIT,
    which ends the file, and room for one more load command."""
    text = SEGMENT.pack(LC_SEGMENT_64, SEGMENT.size + SECTION.size, b"__TEXT", 0x100000000,
                        text_size, 0, text_size, 5, 5, 1, 0)
    text += SECTION.pack(b"__text", b"__TEXT", 0x100000400, 16, 1024, 4, 0, 0, 0, 0, 0, 0)
    linkedit = SEGMENT.pack(LC_SEGMENT_64, SEGMENT.size, b"__LINKEDIT", 0x100000000 + text_size,
                            4096, text_size, linkedit_size, 1, 1, 0, 0)
    commands = text + linkedit
    header = struct.pack("<IiiIIIII", MH_MAGIC_64, 0x01000007, 3, MH_EXECUTE, 2, len(commands),
                         0, 0)
    data = bytearray(text_size + linkedit_size)
    data[:len(header) + len(commands)] = header + commands
    data[1024:1040] = b"\x55\x48\x89\xe5" * 4
    return bytes(data)


class AdhocSign(unittest.TestCase):
    def test_signature_padded_to_16_bytes_as_apple_links(self):
        # Identifier and file lengths move the SuperBlob's end through
        # several remainders modulo 16.
        for identifier in ("netcheck", "a", "netcheck-longer-name"):
            for linkedit_size in (1000, 1008, 4093):
                with self.subTest(identifier=identifier, linkedit_size=linkedit_size):
                    signed = adhoc_sign.sign(program(linkedit_size=linkedit_size), identifier)
                    self.assertEqual(check_macos.code_signature(signed)[1], identifier)
                    found, ok = check_macos.signature_end(signed, 16)
                    self.assertTrue(ok, found)
                    self.assertEqual(len(signed) % 16, 0)

    def test_the_check_refuses_an_unpadded_signature(self):
        # The layout before padding: the load command's size is the
        # SuperBlob's own length and the file ends there.
        signed = bytearray(adhoc_sign.sign(program(), "netcheck"))
        dataoff, datasize = check_macos.signature_slot(bytes(signed))
        length = struct.unpack_from(">I", signed, dataoff + 4)[0]
        self.assertLess(length, datasize)
        at = bytes(signed).index(struct.pack("<IIII", LC_CODE_SIGNATURE, 16, dataoff, datasize))
        struct.pack_into("<I", signed, at + 12, length)
        found, ok = check_macos.signature_end(bytes(signed[:dataoff + length]), 16)
        self.assertFalse(ok, found)

    def test_a_signed_program_is_left_as_it_is(self):
        signed = adhoc_sign.sign(program(), "netcheck")
        self.assertIsNone(adhoc_sign.sign(signed, "netcheck"))


def changed(data, offset, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


class LoadCommands(unittest.TestCase):
    def test_the_walk_finds_each_command_where_it_is(self):
        signed = adhoc_sign.sign(program(), "netcheck")
        commands = macho.load_commands(signed)
        self.assertEqual([c.cmd for c in commands],
                         [LC_SEGMENT_64, LC_SEGMENT_64, LC_CODE_SIGNATURE])
        second = 32 + SEGMENT.size + SECTION.size
        self.assertEqual([c.offset for c in commands], [32, second, second + SEGMENT.size])
        self.assertEqual(commands[-1].offset + commands[-1].size,
                         32 + macho.header(signed).sizeofcmds)

    def test_a_malformed_table_is_refused_by_the_signer_and_the_checker(self):
        # Fields changed: the header's ncmds (offset 16) and sizeofcmds (20),
        # the first command's size (36), the second command's size.
        second = 32 + SEGMENT.size + SECTION.size
        cases = [
            ("a command of size 0", 36, 0),
            ("a command running past sizeofcmds", second + 4, 4096),
            ("more commands than sizeofcmds holds", 16, 5),
            ("sizeofcmds past the file", 20, 1 << 24),
        ]
        unsigned, signed = program(), adhoc_sign.sign(program(), "netcheck")
        for what, offset, value in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    adhoc_sign.sign(changed(unsigned, offset, "<I", value), "netcheck")
                with self.assertRaises(ValueError):
                    check_macos.signature_slot(changed(signed, offset, "<I", value))
        for what, data in [("not a Mach-O file", b"\x7fELF" + bytes(60)),
                           ("shorter than a header", struct.pack("<I", MH_MAGIC_64))]:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    adhoc_sign.sign(data, "netcheck")
                with self.assertRaises(ValueError):
                    check_macos.signature_slot(data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
