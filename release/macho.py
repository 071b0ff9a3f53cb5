"""Mach-O and code-signing constants shared by the signer and the checker
(<mach-o/loader.h>, <mach-o/fat.h>, <Kernel/kern/cs_blobs.h>), and the one
walk over a thin program's load commands that both of them use."""

import struct
from collections import namedtuple

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 0x2
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2
CS_EXECSEG_MAIN_BINARY = 0x1
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

# struct mach_header_64; the load commands follow it.
HEADER = struct.Struct("<IiiIIIII")
Header = namedtuple("Header", "magic cputype cpusubtype filetype ncmds sizeofcmds flags reserved")
# Every load command starts with its type and its size in bytes.
LOAD_COMMAND = struct.Struct("<II")
LoadCommand = namedtuple("LoadCommand", "offset cmd size")


def header(macho):
    """The header of a thin 64-bit Mach-O file; ValueError for anything else."""
    if len(macho) < HEADER.size:
        raise ValueError("not a thin 64-bit Mach-O file")
    fields = Header(*HEADER.unpack_from(macho, 0))
    if fields.magic != MH_MAGIC_64:
        raise ValueError("not a thin 64-bit Mach-O file")
    return fields


def load_commands(macho):
    """Each load command of a thin 64-bit Mach-O file, in order: its offset
    in the file, its type and its size. ValueError when a command is shorter
    than its own type and size or runs past the sizeofcmds bytes the header
    gives them, or those bytes past the file."""
    head = header(macho)
    end = HEADER.size + head.sizeofcmds
    if end > len(macho):
        raise ValueError(f"the load commands end at {end}, past the file's {len(macho)} bytes")
    offset, found = HEADER.size, []
    for i in range(head.ncmds):
        if offset + LOAD_COMMAND.size > end:
            raise ValueError(f"load command {i} starts past the load commands' end")
        cmd, size = LOAD_COMMAND.unpack_from(macho, offset)
        if size < LOAD_COMMAND.size or offset + size > end:
            raise ValueError(f"load command {i} has size {size} at offset {offset}")
        found.append(LoadCommand(offset, cmd, size))
        offset += size
    return found
