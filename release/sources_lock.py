#!/usr/bin/env python3
"""The one reader of release/sources.lock, the Debian source packages the
release builds compile.

    release/sources_lock.py [--lock FILE] NAME...

Prints, for each NAME in the order given, its row's five columns (name,
version, archive, suite, SHA-256 of the .dsc), then the upstream version and
the name of the directory release/fetch-source.sh unpacks it into, all on
one line, separated by spaces. Fails, naming it, on a NAME the lock lacks.
"""

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

LOCK = Path(__file__).resolve().parent / "sources.lock"


@dataclass(frozen=True)
class Row:
    name: str
    version: str  # Debian's: [epoch:]upstream-revision
    archive: str
    suite: str
    dsc_sha256: str

    @property
    def upstream(self):
        return self.version.split(":", 1)[-1].rsplit("-", 1)[0]

    @property
    def directory(self):
        """Where the unpacked source lives among the fetched ones: named after
        the upstream version and the start of the .dsc's SHA-256."""
        return f"{self.name}-{self.upstream}-{self.dsc_sha256[:12]}"


def rows(path=LOCK):
    """name -> Row, for each row of the lock file; comments and blank lines
    are skipped. ValueError on a row without its five columns."""
    found = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) != 5:
            raise ValueError(f"{path}:{number}: {len(fields)} columns, not 5")
        found[fields[0]] = Row(*fields)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lock", default=str(LOCK))
    parser.add_argument("names", nargs="+", metavar="NAME")
    args = parser.parse_args()
    try:
        lock = rows(args.lock)
    except ValueError as e:
        print(f"sources_lock: {e}", file=sys.stderr)
        return 1
    for name in args.names:
        if name not in lock:
            print(f"sources_lock: {name} is not in {args.lock}", file=sys.stderr)
            return 1
    for name in args.names:
        row = lock[name]
        print(row.name, row.version, row.archive, row.suite, row.dsc_sha256, row.upstream,
              row.directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
