#!/usr/bin/env python3
"""Finds one of LLVM's tools (llvm-lipo, llvm-objdump, llvm-nm, ...) whatever
LLVM version the machine has.

    release/llvm_tool.py NAME     prints the path of llvm-NAME

Debian installs each LLVM version's tools as llvm-NAME-N on the PATH and as
llvm-NAME in /usr/lib/llvm-N/bin; its default version adds llvm-NAME on the
PATH for some tools only (not llvm-lipo). Taken in this order: llvm-NAME on
the PATH, then the newest llvm-NAME-N on the PATH, then the newest
/usr/lib/llvm-N/bin/llvm-NAME.
"""

import os
import re
import shutil
import sys
from pathlib import Path

DEBIAN_LLVM_ROOT = Path("/usr/lib")


def find(name, path=None, llvm_root=DEBIAN_LLVM_ROOT):
    """The path of llvm-NAME, or None."""
    plain = shutil.which(f"llvm-{name}", path=path)
    if plain:
        return plain
    versioned = re.compile(rf"llvm-{re.escape(name)}-(\d+)")
    found = []
    for directory in (path if path is not None else os.environ.get("PATH", "")).split(os.pathsep):
        try:
            entries = os.listdir(directory or ".")
        except OSError:
            continue
        for entry in entries:
            match = versioned.fullmatch(entry)
            candidate = os.path.join(directory, entry)
            if match and os.access(candidate, os.X_OK):
                found.append(((int(match[1]), 1), candidate))
    for tool in llvm_root.glob(f"llvm-*/bin/llvm-{name}"):
        match = re.fullmatch(r"llvm-(\d+)", tool.parent.parent.name)
        if match and os.access(tool, os.X_OK):
            # After the PATH's name of the same version.
            found.append(((int(match[1]), 0), str(tool)))
    return max(found)[1] if found else None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: release/llvm_tool.py NAME")
    tool = find(sys.argv[1])
    if tool is None:
        sys.exit(f"llvm-{sys.argv[1]} not found: install Debian's llvm package")
    print(tool)


if __name__ == "__main__":
    main()
