#!/usr/bin/env python3
"""CHANGELOG.md (Keep a Changelog) in the forms the packages carry.

    release/changelog.py version CHANGELOG.md
    release/changelog.py deb CHANGELOG.md --maintainer 'Name <address>'
    release/changelog.py rpm CHANGELOG.md --maintainer 'Name <address>'

version prints the newest released version; deb writes a Debian changelog
(newest first, one stanza per version) and rpm the body of a %changelog
section, both to standard output. A version's entry is dated at midnight
UTC of its date. The "Unreleased" section, if any, is left out.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import re
import sys
import textwrap

VERSION = re.compile(
    r"^## \[(?P<version>[0-9][0-9A-Za-z.+~-]*)\] - (?P<date>\d{4}-\d{2}-\d{2})\s*$")
UNRELEASED = re.compile(r"^## \[?Unreleased\]?\s*$", re.IGNORECASE)
SECTION = re.compile(r"^### (?P<name>\S.*?)\s*$")
ITEM = re.compile(r"^[-*] (?P<text>.*)$")
LINK = re.compile(r"\[([^\]]+)\]\([^)]*\)")


class ChangelogError(Exception):
    pass


@dataclasses.dataclass
class Release:
    version: str
    date: datetime.date
    changes: list[tuple[str, str]]  # (section, text), in the file's order


def plain(text: str) -> str:
    """Markdown's inline marks taken out: code quotes, link targets."""
    return " ".join(LINK.sub(r"\1", text).replace("`", "").split())


def parse(text: str) -> list[Release]:
    releases: list[Release] = []
    current: Release | None = None
    section = ""
    item: list[str] | None = None

    def close_item() -> None:
        nonlocal item
        if item is not None and current is not None:
            current.changes.append((section, plain(" ".join(item))))
        item = None

    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("## "):
            close_item()
            match = VERSION.match(line)
            if match:
                try:
                    date = datetime.date.fromisoformat(match["date"])
                except ValueError as e:
                    raise ChangelogError(f"line {number}: {e}") from None
                current = Release(match["version"], date, [])
                releases.append(current)
            elif UNRELEASED.match(line):
                current = None
            else:
                raise ChangelogError(f"line {number}: not '## [VERSION] - YYYY-MM-DD': {line}")
            section = ""
            continue
        if current is None:
            continue
        if (match := SECTION.match(line)):
            close_item()
            section = match["name"]
        elif (match := ITEM.match(line)):
            close_item()
            if not section:
                raise ChangelogError(f"line {number}: an entry outside Added/Changed/Fixed/...")
            item = [match["text"]]
        elif line.startswith("  ") and item is not None:
            item.append(line.strip())
        elif line.strip():
            close_item()
    close_item()
    if not releases:
        raise ChangelogError("no released version")
    for release in releases:
        if not release.changes:
            raise ChangelogError(f"{release.version}: no entries")
    for newer, older in zip(releases, releases[1:]):
        if newer.date < older.date:
            raise ChangelogError(f"{newer.version} is listed above {older.version} but older")
    return releases


def midnight(date: datetime.date) -> datetime.datetime:
    return datetime.datetime.combine(date, datetime.time(), datetime.timezone.utc)


def deb(releases: list[Release], maintainer: str, package: str = "netcheck") -> str:
    stanzas = []
    for release in releases:
        lines = [f"{package} ({release.version}) unstable; urgency=medium", ""]
        for section, text in release.changes:
            lines += textwrap.wrap(f"{section}: {text}", 78, initial_indent="  * ",
                                   subsequent_indent="    ", break_on_hyphens=False)
        when = midnight(release.date).strftime("%a, %d %b %Y %H:%M:%S +0000")
        lines += ["", f" -- {maintainer}  {when}"]
        stanzas.append("\n".join(lines) + "\n")
    return "\n".join(stanzas)


def rpm(releases: list[Release], maintainer: str, rpm_release: str = "1") -> str:
    stanzas = []
    for release in releases:
        when = midnight(release.date).strftime("%a %b %d %Y")
        lines = [f"* {when} {maintainer} - {release.version}-{rpm_release}"]
        for section, text in release.changes:
            # A line starting with % or * would be read as a macro or a new entry.
            text = text.replace("%", "%%")
            lines += textwrap.wrap(f"{section}: {text}", 78, initial_indent="- ",
                                   subsequent_indent="  ", break_on_hyphens=False)
        stanzas.append("\n".join(lines) + "\n")
    return "\n".join(stanzas)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("form", choices=("version", "deb", "rpm"))
    parser.add_argument("changelog")
    parser.add_argument("--maintainer", default="")
    args = parser.parse_args()
    try:
        with open(args.changelog, encoding="utf-8") as f:
            releases = parse(f.read())
    except (OSError, ChangelogError) as e:
        print(f"changelog: {args.changelog}: {e}", file=sys.stderr)
        return 1
    if args.form == "version":
        print(releases[0].version)
        return 0
    if not args.maintainer:
        print("changelog: --maintainer is needed", file=sys.stderr)
        return 2
    sys.stdout.write(deb(releases, args.maintainer) if args.form == "deb"
                     else rpm(releases, args.maintainer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
