#!/usr/bin/env python3
"""The one reader of release/sources.lock: the rows, the upstream versions and
unpacked directories derived from them, and the command line the shell
scripts read.

    release/test_sources_lock.py
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import sources_lock  # noqa: E402

LOCK = """# name version archive suite dsc-sha256

curl 8.14.1-2+deb13u5 debian trixie 9a9a2c95cdc8b5d76892c70858f25eaf2dc0b0a4
  # an indented comment
epoched 1:2.0.1-3 debian forky 0123456789abcdef0123
dashed 1.0-rc1-0.1 debian-security trixie-security fedcba9876543210fedc
"""


class SourcesLock(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.lock = Path(self.tmp.name) / "sources.lock"
        self.lock.write_text(LOCK)

    def tearDown(self):
        self.tmp.cleanup()

    def run_reader(self, *names):
        return subprocess.run([sys.executable, str(HERE / "sources_lock.py"), "--lock",
                               str(self.lock), *names], capture_output=True, text=True)

    def test_rows_and_what_is_derived_from_them(self):
        rows = sources_lock.rows(self.lock)
        self.assertEqual(sorted(rows), ["curl", "dashed", "epoched"])
        for name, upstream, directory in [
            ("curl", "8.14.1", "curl-8.14.1-9a9a2c95cdc8"),
            ("epoched", "2.0.1", "epoched-2.0.1-0123456789ab"),
            ("dashed", "1.0-rc1", "dashed-1.0-rc1-fedcba987654"),
        ]:
            with self.subTest(name):
                self.assertEqual(rows[name].upstream, upstream)
                self.assertEqual(rows[name].directory, directory)
        self.assertEqual((rows["dashed"].archive, rows["dashed"].suite),
                         ("debian-security", "trixie-security"))

    def test_a_row_without_its_five_columns_is_refused(self):
        self.lock.write_text(LOCK + "short 1.0-1 debian trixie\n")
        with self.assertRaisesRegex(ValueError, "sources.lock:7: 4 columns"):
            sources_lock.rows(self.lock)
        self.assertEqual(self.run_reader("curl").returncode, 1)

    def test_the_command_line_prints_the_rows_asked_for_in_order(self):
        done = self.run_reader("epoched", "curl")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "epoched 1:2.0.1-3 debian forky 0123456789abcdef0123 2.0.1 epoched-2.0.1-0123456789ab",
            "curl 8.14.1-2+deb13u5 debian trixie 9a9a2c95cdc8b5d76892c70858f25eaf2dc0b0a4 8.14.1 "
            "curl-8.14.1-9a9a2c95cdc8",
        ])
        # A name the lock lacks: nothing on standard output for any name,
        # and the name in the message. A comment is not a row.
        for missing in ("zlib", "#"):
            with self.subTest(missing):
                done = self.run_reader("curl", missing)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(f"{missing} is not in", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
