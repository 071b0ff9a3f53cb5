#!/usr/bin/env python3
"""Signs a 64-bit Mach-O program ad hoc, in place, as Zig's linker does.

    release/adhoc_sign.py PROGRAM IDENTIFIER

Zig 0.11 signs the arm64 programs it links (macOS runs no unsigned arm64
code) but not the x86_64 ones. This gives an x86_64 program the same kind of
signature: an embedded signature holding one CodeDirectory (version 0x20400,
SHA-256 hashes of 4 KiB pages up to the signature, the identifier, the
executable segment), added as LC_CODE_SIGNATURE at the end of __LINKEDIT.
As Apple's linker lays it out, the SuperBlob is followed by zero bytes up to
a 16-byte boundary, and the load command's size counts them.
It is the last step of the build: nothing may change the file afterwards.
A program that already has a signature is left as it is.
"""

import hashlib
import struct
import sys

import macho
from macho import (CS_ADHOC, CS_EXECSEG_MAIN_BINARY, CS_HASHTYPE_SHA256,
                   CSMAGIC_CODEDIRECTORY, CSMAGIC_EMBEDDED_SIGNATURE, CSSLOT_CODEDIRECTORY,
                   LC_CODE_SIGNATURE, LC_SEGMENT_64, MH_EXECUTE)

CD_VERSION = 0x20400
CD_HEADER = struct.Struct(">IIIIIIIIIBBBBIIIIQQQQ")  # through execSegFlags: 88 bytes
PAGE_LOG2 = 12
HASH_SIZE = 32
SIGNATURE_ALIGN = 16


def align(value, to):
    return (value + to - 1) // to * to


def segments(data, commands):
    """(offset of the load command, name, fileoff, filesize) of each segment,
    and the file offset of the first section (where the load commands must end)."""
    found, first_section = [], len(data)
    for offset, cmd, _ in commands:
        if cmd != LC_SEGMENT_64:
            continue
        name = data[offset + 8:offset + 24].rstrip(b"\0").decode()
        _, _, fileoff, filesize = struct.unpack_from("<QQQQ", data, offset + 24)
        nsects = struct.unpack_from("<I", data, offset + 64)[0]
        for k in range(nsects):
            sect_offset = struct.unpack_from("<I", data, offset + 72 + 80 * k + 48)[0]
            if sect_offset:
                first_section = min(first_section, sect_offset)
        found.append((offset, name, fileoff, filesize))
    return found, first_section


def sign(data, identifier):
    head = macho.header(data)
    commands = macho.load_commands(data)
    if any(c.cmd == LC_CODE_SIGNATURE for c in commands):
        return None
    segs, first_section = segments(data, commands)
    cmds_end = macho.HEADER.size + head.sizeofcmds
    if cmds_end + 16 > first_section:
        raise ValueError("no room for LC_CODE_SIGNATURE (link with -headerpad_max_install_names)")
    linkedit = next(s for s in segs if s[1] == "__LINKEDIT")
    text = next(s for s in segs if s[1] == "__TEXT")
    if linkedit[2] + linkedit[3] != len(data):
        raise ValueError("__LINKEDIT does not end the file")

    dataoff = align(len(data), 16)
    ident = identifier.encode() + b"\0"
    n_code = (dataoff + (1 << PAGE_LOG2) - 1) >> PAGE_LOG2
    hash_offset = CD_HEADER.size + len(ident)
    cd_length = hash_offset + n_code * HASH_SIZE
    blob_length = 12 + 8 + cd_length
    datasize = align(blob_length, SIGNATURE_ALIGN)

    out = bytearray(data) + bytes(dataoff - len(data))
    struct.pack_into("<II", out, 16, head.ncmds + 1, head.sizeofcmds + 16)
    struct.pack_into("<IIII", out, cmds_end, LC_CODE_SIGNATURE, 16, dataoff, datasize)
    le_offset, _, le_fileoff, _ = linkedit
    le_filesize = dataoff + datasize - le_fileoff
    le_vmsize = struct.unpack_from("<Q", out, le_offset + 32)[0]
    le_vmsize = max(le_vmsize, align(le_filesize, 1 << PAGE_LOG2))
    struct.pack_into("<QQQ", out, le_offset + 32, le_vmsize, le_fileoff, le_filesize)

    exec_flags = CS_EXECSEG_MAIN_BINARY if head.filetype == MH_EXECUTE else 0
    cd = bytearray(CD_HEADER.pack(
        CSMAGIC_CODEDIRECTORY, cd_length, CD_VERSION, CS_ADHOC, hash_offset, CD_HEADER.size,
        0, n_code, dataoff, HASH_SIZE, CS_HASHTYPE_SHA256, 0, PAGE_LOG2, 0, 0, 0, 0, 0,
        text[2], text[3], exec_flags))
    cd += ident
    page = 1 << PAGE_LOG2
    for i in range(n_code):
        cd += hashlib.sha256(out[i * page:min((i + 1) * page, dataoff)]).digest()
    blob = struct.pack(">IIIII", CSMAGIC_EMBEDDED_SIGNATURE, blob_length, 1,
                       CSSLOT_CODEDIRECTORY, 20)
    return bytes(out) + blob + bytes(cd) + bytes(datasize - blob_length)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, identifier = sys.argv[1:]
    with open(path, "rb") as f:
        data = f.read()
    signed = sign(data, identifier)
    if signed is not None:
        with open(path, "wb") as f:
            f.write(signed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
