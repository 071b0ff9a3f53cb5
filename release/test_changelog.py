#!/usr/bin/env python3
"""The packages' changelogs come out of CHANGELOG.md whole, in the forms
dpkg and rpm read, and a malformed CHANGELOG.md stops the packaging.

    release/test_changelog.py
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import changelog  # noqa: E402

SAMPLE = """# Changelog

All notable changes.

## [Unreleased]

### Added
- Not yet released: never in a package.

## [1.1.0] - 2027-01-05

### Added
- `netcheck --version` prints what the program is, with a long explanation that
  goes on over a second line of the file and past one changelog line.

### Fixed
- 100% of the [guide](docs/guide.md) is true.

## [1.0.0] - 2026-12-17

### Changed
- First release.

[1.1.0]: https://example.invalid/compare/1.0.0...1.1.0
"""

MAINTAINER = "netcheck project <netcheck@example.invalid>"


class ParseTest(unittest.TestCase):
    def test_versions_newest_first_without_unreleased(self):
        releases = changelog.parse(SAMPLE)
        self.assertEqual([r.version for r in releases], ["1.1.0", "1.0.0"])
        self.assertEqual(releases[0].changes[0][0], "Added")
        # Continuation lines joined, Markdown marks taken out.
        self.assertEqual(releases[0].changes[0][1].split()[:3], ["netcheck", "--version", "prints"])
        self.assertIn("second line of the file", releases[0].changes[0][1])
        self.assertEqual(releases[0].changes[1], ("Fixed", "100% of the guide is true."))

    def test_malformed_files_are_refused(self):
        cases = {
            "no version": "# Changelog\n\n## [Unreleased]\n### Added\n- x\n",
            "heading without a date": "## [1.0.0]\n### Added\n- x\n",
            "impossible date": "## [1.0.0] - 2026-02-30\n### Added\n- x\n",
            "entry outside a section": "## [1.0.0] - 2026-12-17\n- x\n",
            "version without entries": "## [1.0.0] - 2026-12-17\n### Added\n",
            "older above newer": ("## [1.0.0] - 2026-12-17\n### Added\n- x\n"
                                  "## [1.1.0] - 2027-01-05\n### Added\n- y\n"),
        }
        for name, text in cases.items():
            with self.subTest(name), self.assertRaises(changelog.ChangelogError):
                changelog.parse(text)


class FormsTest(unittest.TestCase):
    def setUp(self):
        self.releases = changelog.parse(SAMPLE)

    @unittest.skipUnless(shutil.which("dpkg-parsechangelog"), "needs dpkg-parsechangelog")
    def test_deb_changelog_reads_back_with_dpkg(self):
        text = changelog.deb(self.releases, MAINTAINER)
        for line in text.splitlines():
            self.assertLessEqual(len(line), 80, line)
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "changelog"
            path.write_text(text, encoding="utf-8")
            out = subprocess.run(["dpkg-parsechangelog", "-l", str(path), "--all"],
                                 check=True, capture_output=True, text=True).stdout
        self.assertIn("Version: 1.1.0\n", out)
        self.assertIn(f"Maintainer: {MAINTAINER}\n", out)
        self.assertIn("Date: Tue, 05 Jan 2027 00:00:00 +0000\n", out)
        self.assertIn("netcheck (1.0.0) unstable; urgency=medium", out)
        self.assertIn("Changed: First release.", out)

    @unittest.skipUnless(shutil.which("rpmspec"), "needs rpmspec")
    def test_rpm_changelog_reads_back_with_rpmspec(self):
        body = changelog.rpm(self.releases, MAINTAINER)
        recipe = ("Name: netcheck\nVersion: 1.1.0\nRelease: 1\nSummary: s\nLicense: Apache-2.0\n\n"
                  "%description\nd\n\n%files\n\n%changelog\n" + body)
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "netcheck-rpm.in"
            path.write_text(recipe, encoding="utf-8")
            out = subprocess.run(
                ["rpmspec", "-q", "--srpm", "--queryformat",
                 "[* %{CHANGELOGTIME:day} %{CHANGELOGNAME}\n%{CHANGELOGTEXT}\n\n]", str(path)],
                check=True, capture_output=True, text=True).stdout
        self.assertIn(f"* Tue Jan 05 2027 {MAINTAINER} - 1.1.0-1\n", out)
        self.assertIn("* Thu Dec 17 2026", out)
        # The per cent sign comes through as itself, not as a macro.
        self.assertIn("- Fixed: 100% of the guide is true.", out)
        self.assertNotIn("Not yet released", out)


class ProjectChangelogTest(unittest.TestCase):
    def test_newest_version_is_the_projects(self):
        root = HERE.parent
        version = subprocess.run(
            ["bash", "-c", ". release/common.sh && project_version"], cwd=root,
            check=True, capture_output=True, text=True).stdout.strip()
        releases = changelog.parse((root / "CHANGELOG.md").read_text(encoding="utf-8"))
        self.assertEqual(releases[0].version, version)


if __name__ == "__main__":
    unittest.main()
