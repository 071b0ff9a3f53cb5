#!/usr/bin/env python3
"""Which LLVM tool release/llvm_tool.py picks, on made-up PATHs and LLVM trees.

    release/test_llvm_tool.py
"""

import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import llvm_tool  # noqa: E402


def tool(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)


class FindTest(unittest.TestCase):
    # (what, files under the scratch folder, expected, relative to it)
    CASES = [
        ("the plain name on the PATH first",
         ["bin/llvm-lipo", "bin/llvm-lipo-16", "lib/llvm-17/bin/llvm-lipo"], "bin/llvm-lipo"),
        ("the newest versioned name, not the first found",
         ["bin/llvm-lipo-13", "bin/llvm-lipo-16", "bin/llvm-lipo-9"], "bin/llvm-lipo-16"),
        ("a newer LLVM tree beats an older versioned name",
         ["bin/llvm-lipo-14", "lib/llvm-15/bin/llvm-lipo"], "lib/llvm-15/bin/llvm-lipo"),
        ("the PATH's name of the same version first",
         ["bin/llvm-lipo-14", "lib/llvm-14/bin/llvm-lipo"], "bin/llvm-lipo-14"),
        ("only the LLVM tree", ["lib/llvm-14/bin/llvm-lipo"], "lib/llvm-14/bin/llvm-lipo"),
        ("other tools and names do not count",
         ["bin/llvm-lipo-x", "bin/llvm-lipo-14.bak", "bin/llvm-nm-18", "lib/llvm-x/bin/llvm-lipo"],
         None),
        ("a file that cannot run does not count", ["bin/llvm-lipo-15:noexec"], None),
    ]

    def test_cases(self):
        for what, files, expected in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                root = Path(scratch)
                for name in files:
                    name, _, mode = name.partition(":")
                    tool(root / name)
                    if mode == "noexec":
                        (root / name).chmod(0o644)
                path = os.pathsep.join([str(root / "bin"), str(root / "missing")])
                found = llvm_tool.find("lipo", path=path, llvm_root=root / "lib")
                self.assertEqual(found, str(root / expected) if expected else None)


if __name__ == "__main__":
    unittest.main()
