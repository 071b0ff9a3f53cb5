#!/usr/bin/env python3
"""netcheck-collector(8) against the program it describes: every command
and option that `netcheck-collector --help` lists has its entry in the man
page and the page has none the program lacks; every setting of the shipped
deploy/collector.conf has its entry, with the shipped value as its default;
and groff reads the page without a warning.

    manpage_test.py PROGRAM [unittest options]
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tomllib
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "release", "packaging", "netcheck-collector.8")
CONF = os.path.join(ROOT, "deploy", "collector.conf")
PROGRAM = ""
# An option as --help and the page's tags write it.
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z-]*|-h)\b")


def plain(roff: str) -> str:
    """A line of the page as it reads: escapes resolved, font macros gone."""
    text = re.sub(r"^\.(B|I|BR|RB|BI|IB|IR|RI)\s+", "", roff)
    text = text.replace("\\-", "-").replace("\\(dq", "\x00").replace("\\ ", " ")
    # Quotes group a macro's arguments; \(dq is a quote in the text.
    text = text.replace('"', "").replace("\x00", '"')
    return re.sub(r"\\f[BIRP]", "", text)


def sections() -> dict[str, list[str]]:
    """The page's sections, each as its source lines."""
    found: dict[str, list[str]] = {}
    current = ""
    with open(PAGE, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith(".SH "):
                current = line[4:].strip('"')
                found[current] = []
            elif current:
                found[current].append(line)
    return found


def entries(lines: list[str]) -> list[str]:
    """The tags of a section's .TP entries, as they read."""
    return [plain(lines[i + 1]) for i, line in enumerate(lines)
            if line == ".TP" and i + 1 < len(lines)]


def help_text() -> str:
    done = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True, timeout=10,
                          check=True)
    return done.stdout


class ManPageTest(unittest.TestCase):
    def test_commands_and_options_match_the_help(self) -> None:
        usage = help_text()
        block = usage.split("commands:", 1)[1].split("\n\n", 1)[0]
        help_commands = {line.split()[0] for line in block.splitlines() if line.strip()}
        help_options = set(OPTION.findall(usage))
        page = sections()
        page_commands = {tag.split()[0] for tag in entries(page["COMMANDS"])}
        page_options = {option for tag in entries(page["OPTIONS"])
                        for option in OPTION.findall(tag)}
        for what, in_help, in_page in [("command", help_commands, page_commands),
                                       ("option", help_options, page_options)]:
            with self.subTest(what):
                self.assertTrue(in_help, f"no {what} found in --help:\n{usage}")
                self.assertEqual(in_help - in_page, set(),
                                 f"each {what} of --help needs its entry in the man page")
                # The page may name a short form --help leaves out: the
                # program must then take it for the same thing.
                for extra in in_page - in_help:
                    done = subprocess.run([PROGRAM, extra], capture_output=True, text=True,
                                          timeout=10)
                    self.assertEqual((done.returncode, done.stdout), (0, usage),
                                     f"the man page has the {what} {extra}, which the program"
                                     " does not take")

    def test_each_shipped_setting_has_its_default(self) -> None:
        with open(CONF, "rb") as f:
            shipped = tomllib.load(f)
        lines = sections()["CONFIGURATION"]
        tags = entries(lines)
        self.assertTrue(shipped)
        for key, value in shipped.items():
            with self.subTest(key):
                self.assertIn(key, tags, f"{key} of collector.conf has no entry in CONFIGURATION")
                text = " ".join(plain(line) for line in self._entry_lines(lines, key))
                if isinstance(value, list):
                    default = "[" + ", ".join(f'"{item}"' for item in value) + "]"
                elif isinstance(value, str):
                    default = f'"{value}"'
                else:
                    default = str(value)
                self.assertIn(f"Default: {default}", text,
                              f"{key}: the page's default is not the shipped one")

    @staticmethod
    def _entry_lines(lines: list[str], key: str) -> list[str]:
        start = next(i for i, line in enumerate(lines)
                     if line == ".TP" and plain(lines[i + 1]) == key) + 2
        end = next((i for i in range(start, len(lines)) if lines[i] == ".TP"), len(lines))
        return lines[start:end]

    def test_groff_reads_it_without_warnings(self) -> None:
        if not shutil.which("groff"):
            self.skipTest("no groff")
        done = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, ""))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: manpage_test.py PROGRAM [unittest options]")
    PROGRAM = sys.argv.pop(1)
    unittest.main()
