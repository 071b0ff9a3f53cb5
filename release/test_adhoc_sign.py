#!/usr/bin/env python3
"""The ad-hoc signer's output passes the release checks' signature rows.

    release/test_adhoc_sign.py

Signs small hand-made thin Mach-O programs (no toolchain needed) and reads
the result back with release/check_macos.py's own parsers.
"""

import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import adhoc_sign  # noqa: E402
import check_macos  # noqa: E402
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
