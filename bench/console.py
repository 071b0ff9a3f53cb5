#!/usr/bin/env python3
"""The console's queries over a million records, on SQLite and PostgreSQL.

    console.py PROGRAM [--records N] [--repetitions R] [--engine sqlite|postgresql]...
                       [--cache DIR] [--write]

PROGRAM is netcheck-console-bench (bench/console_bench.cpp, whose comment
says what the records are and which queries it times). For each engine it
fills a database with N records through the store's own path, once: the
database is kept in the cache folder (build/bench-cache/console by default)
under a name holding N and the records' version (DATA_VERSION), so that the
next run measures it without filling it again; one kept from an older schema
is upgraded by the measurement, as `netcheck-collector migrate` would. Then
it times the overview (the store's query, then the page) and a list page per
filter, R times each after one untimed run, and prints the median and the
slowest of each.

PostgreSQL runs as a server of this run's own (testbed/postgres.py's, as the
tests start it) whose cluster lives in the cache folder, listening on a Unix
socket there and on no network address; it is stopped when the run ends,
whatever ends it. Delete the cache folder to reclaim the disk (a million
records take about 1.1 GiB on SQLite, 2.3 GiB on PostgreSQL).

--write puts the figures into bench/README.md, in the section "The console's
queries".
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import textwrap
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(ROOT, "testbed"))
sys.path.insert(0, BENCH_DIR)
import postgres  # noqa: E402
from report import commit, facts, load_average, write_section  # noqa: E402

SECTION = "## The console's queries"
DEFAULT_CACHE = os.path.join(ROOT, "build", "bench-cache", "console")
ENGINES = ("sqlite", "postgresql")
TARGET_MS = 200.0
# The records console_bench.cpp makes: a new version when they change, so
# that a kept database of other records is made anew.
DATA_VERSION = "d2"

# Every wait is bounded: filling a million records takes minutes, a
# measurement well under one.
GENERATE_TIMEOUT = 3600
MEASURE_TIMEOUT = 900


class BenchError(RuntimeError):
    pass


def run_program(argv: list[str], timeout: float) -> dict | list:
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv[:2])} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


class CachedPostgres(postgres.PostgresServer):
    """testbed/postgres.py's server, on a cluster kept in `directory`: made
    on the first run, started and stopped on every run, never removed."""

    def __init__(self, directory: str):
        super().__init__()
        self.kept = directory

    def __enter__(self):
        self.dir = self.kept
        os.makedirs(self.dir, exist_ok=True)
        if self.user is not None:
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        try:
            if not os.path.exists(os.path.join(self.data, "PG_VERSION")):
                shutil.rmtree(self.data, ignore_errors=True)
                if not self._run("initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                                 "-E", "UTF8", "--locale=C", "--no-sync"):
                    raise BenchError(f"initdb failed; see {self.dir}/commands.log")
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.running and not self.stop():
            self.stop("immediate")
        return False


def filled(program: str, location: str, records: int, marker: str) -> float | None:
    """Fills the store at `location` unless `marker` says it was; the
    seconds it took, or None when it was there already."""
    if os.path.exists(marker):
        return None
    print(f"filling {location} with {records} records (once; kept for the next run) ...",
          flush=True)
    result = run_program([program, "generate", location, str(records)], GENERATE_TIMEOUT)
    with open(marker, "w", encoding="utf-8") as f:
        json.dump(result, f)
    return float(result["seconds"])


def measure_sqlite(args: argparse.Namespace) -> dict:
    name = f"sqlite-{args.records}-{DATA_VERSION}"
    database = os.path.join(args.cache, name + ".db")
    marker = os.path.join(args.cache, name + ".filled")
    if not os.path.exists(marker):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(database + suffix):
                os.remove(database + suffix)
    fill = filled(args.program, database, args.records, marker)
    print(f"measuring SQLite ({name}) ...", flush=True)
    queries = run_program([args.program, "measure", database, str(args.repetitions)],
                          MEASURE_TIMEOUT)
    return {"fill_seconds": fill, "marker": marker, "queries": queries,
            "size": os.path.getsize(database)}


def measure_postgresql(args: argparse.Namespace) -> dict:
    name = f"postgresql-{args.records}-{DATA_VERSION}"
    directory = os.path.join(args.cache, name)
    marker = os.path.join(args.cache, name + ".filled")
    if not os.path.exists(marker):
        shutil.rmtree(directory, ignore_errors=True)
    with CachedPostgres(directory) as server:
        fill = filled(args.program, server.url, args.records, marker)
        print(f"measuring PostgreSQL ({name}) ...", flush=True)
        queries = run_program([args.program, "measure", server.url, str(args.repetitions)],
                              MEASURE_TIMEOUT)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(directory)
               for f in files)
    return {"fill_seconds": fill, "marker": marker, "queries": queries, "size": size}


def figures(query: dict) -> dict:
    total = [s + r for s, r in zip(query["store_ms"], query["render_ms"])]
    return {"name": query["name"], "rows": query["rows"],
            "store_p50": statistics.median(query["store_ms"]),
            "store_max": max(query["store_ms"]),
            "p50": statistics.median(total), "max": max(total)}


def fill_text(result: dict) -> str:
    if result["fill_seconds"] is not None:
        return f"filled in {result['fill_seconds']:.0f} s by this run"
    with open(result["marker"], encoding="utf-8") as f:
        return f"filled in {json.load(f)['seconds']:.0f} s by an earlier run, kept in the cache"


def print_figures(results: dict) -> None:
    for engine, result in results.items():
        print()
        print(f"{engine}: {result['size'] / 2**30:.2f} GiB, {fill_text(result)}")
        print(f"{'':50}{'rows':>6}{'store p50':>11}{'max':>9}{'total p50':>11}{'max':>9}  (ms)")
        for f in map(figures, result["queries"]):
            flag = "" if f["max"] <= TARGET_MS else "  OVER"
            print(f"{f['name']:50}{f['rows']:6}{f['store_p50']:11.1f}{f['store_max']:9.1f}"
                  f"{f['p50']:11.1f}{f['max']:9.1f}{flag}")


def section(args: argparse.Namespace, results: dict, when: str, load_before: str,
            load_after: str, busy: bool) -> str:
    m = facts()
    engines = list(results)
    command = (f"./dev bench console --write --records {args.records} "
               f"--repetitions {args.repetitions}")
    lines = [
        SECTION,
        "",
        "`./dev bench console` (`bench/console.py`, `bench/console_bench.cpp`): the",
        "console's overview and one list page (50 records) per filter, each timed",
        "as the store's query, then the page rendered from it, on a store of",
        f"{args.records:,} records: 300,000 schools uploading unevenly over a year, every",
        "exit line and addresses in no list, DNS lines of the four lines and",
        "unknown, mixed and failed, about 6% of them mismatches. One connection,",
        "the collector's own reader, on a warm cache: every query once untimed,",
        f"then {args.repetitions} times. Target: every page within {TARGET_MS:.0f} ms.",
        "",
        "What serves each query (schema version 3): the overview reads",
        "`line_pairs` (a row per pair of lines), counts `schools` and reads the",
        "200 that uploaded last by `schools_newest` (each row its latest",
        "record's time, DNS line and caller address), no record. A",
        "list page walks an index newest first and stops after 51 rows:",
        "`uploads_newest` unfiltered or by days, `uploads_dns_newest`,",
        "`uploads_exit_newest` and `uploads_lines` by line, the partial indexes",
        "of the mismatches (alone, per DNS line, per exit line) with the",
        "mismatch filter, so that one nothing can match (a failed DNS line, an",
        "unknown exit) ends at once. A school filter finds its names in",
        "`schools`, counts their records up to 10,000 (`kSchoolWalkRecords`),",
        "and below that reads each school's records by `uploads_school_newest`",
        "and sorts them; above, it walks `uploads_newest` checking each record's",
        "school, which finds a page after about 51 × all records / its records.",
        "What schema version 2 took on the same records (up to 0.7 s) is in the",
        "message of the commit that made version 3 (`git log -- collector/store`).",
        "",
        f"Measured {when} on the tree of commit `{commit()}`:",
        "",
        "```sh",
        command,
        "```",
        "",
        *textwrap.wrap(
            f"{m['cpus']} CPUs, {m['model']}, {m['system']}; load average {load_before} "
            f"before, {load_after} after" + (
                ": **the CPUs were shared** with other work, and a slowest time is mostly a "
                "wait for a CPU" if busy else "") + ". Times in ms, the page's rendering "
            "included (the store's part alone in parentheses), median / slowest:", 74),
        "",
        "| query | " + " | ".join(f"{e} rows | {e} p50 / max" for e in engines) + " |",
        "|---|" + "---|---|" * len(engines),
    ]
    by_engine = {e: [figures(q) for q in results[e]["queries"]] for e in engines}
    for i, first in enumerate(by_engine[engines[0]]):
        cells = []
        for e in engines:
            f = by_engine[e][i]
            over = " **over**" if f["max"] > TARGET_MS else ""
            cells.append(f"{f['rows']} | {f['p50']:.1f} / {f['max']:.1f} "
                         f"({f['store_p50']:.1f} / {f['store_max']:.1f}){over}")
        lines.append(f"| {first['name']} | " + " | ".join(cells) + " |")
    lines += [""]
    for e in engines:
        lines.append(f"- {e}: {results[e]['size'] / 2**30:.2f} GiB on disk, "
                     f"{fill_text(results[e])}")
    lines += ["", "Each database was filled through the store's own path (Store::submit,",
              "up to 4,000 uploads a commit), on the same shared CPUs."]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="netcheck-console-bench")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--engine", action="append", choices=ENGINES,
                        help="measure this engine (repeatable; default both)")
    parser.add_argument("--cache", default=DEFAULT_CACHE, help="where the databases are kept")
    parser.add_argument("--write", action="store_true", help="record the figures in README")
    args = parser.parse_args()
    if min(args.records, args.repetitions) < 1:
        parser.error("every count must be at least 1")
    args.program = os.path.abspath(args.program)
    args.cache = os.path.abspath(args.cache)
    os.makedirs(args.cache, exist_ok=True)
    # PostgreSQL's server runs as its own account, which must reach the cache.
    os.chmod(args.cache, 0o755)
    engines = args.engine or list(ENGINES)

    # The other endings raise what Ctrl-C does, so that every path out stops
    # the server.
    def interrupted(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    print(f"{facts()['cpus']} CPUs, {facts()['model']}; load average {load_average()}",
          flush=True)
    load_before = load_average()
    # Other work on the machine: more runnable than CPUs before this starts.
    busy = os.getloadavg()[0] > (os.cpu_count() or 1)
    results = {}
    try:
        for engine in engines:
            measure = measure_sqlite if engine == "sqlite" else measure_postgresql
            results[engine] = measure(args)
    except (BenchError, postgres.PostgresUnavailable, subprocess.SubprocessError, OSError,
            RuntimeError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    print_figures(results)
    if args.write:
        write_section(SECTION, section(args, results, time.strftime("%Y-%m-%d %H:%M %Z"),
                                       load_before, load_average(), busy))
        print("figures written to bench/README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
