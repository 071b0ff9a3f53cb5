"""What every end-to-end suite shares: the test bed and its probe world on
the import path, the settings of the program under test, its limits and the
allowances on top of them, the table of cases and the runner that runs them
all at once, and the entry point that checks the prerequisites before
handing over to unittest. A suite holds its table of cases and its checks."""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import functools
import json
import os
import sys
import unittest
from typing import Callable, Iterable, TypeVar

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed"))
import netbed  # noqa: E402
import probeworld  # noqa: E402

# CTest's SKIP_RETURN_CODE for these suites.
SKIPPED = 77

# One factor for every allowance the suites give on top of the program's own
# limits: NETCHECK_TEST_SLACK_SCALE (default 1), raised for slow or loaded
# machines and for instrumented builds.
SLACK_SCALE = float(os.environ.get("NETCHECK_TEST_SLACK_SCALE") or 1)


def slack(seconds: float) -> float:
    """An allowance of `seconds` on an ordinary machine, scaled."""
    return seconds * SLACK_SCALE


# The allowances, in a few tiers from tight to loose; every bound a suite
# sets is one of the program's limits (or a sum of them) plus one tier, or a
# tier alone for what waits for no limit. Each tier stays below the limit it
# must tell apart from: a step that waited for a limit it should not have
# fails the bound.
# One step past its limit: scheduling and the program's own work.
STEP = slack(0.5)
# Several steps' limits added up; a step that waits for no limit; the test
# bed's own waits (a signal handled, what the run started gone).
STEPS = slack(2.0)
# A whole step or short run that waits for no limit, TLS handshakes and all.
RUN = slack(5.0)
# A whole run that waits for no limit, or that works through files and
# interfaces at their caps, while every other case runs beside it.
LONG = slack(10.0)
# The longest anything is waited for beyond its bound: a run still going
# this long after its bound is killed, a server of the bed not serving by
# then is a failure.
MAX = slack(20.0)


def _limits_file() -> str:
    """The --limits option: the program's limits as the build wrote them
    (BUILD/tests/limits.json, from agent/base/limits.hpp). Read before main()
    parses the rest, since the suites build their tables from it."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--limits", default="")
    return parser.parse_known_args()[0].limits


_limits: argparse.Namespace | None = None


def limits() -> argparse.Namespace:
    """The limits of the program under test, times in seconds and sizes in
    bytes, by the names the build gives them (public_ip_seconds,
    probe_seconds, ...): the suites hold no number of their own. Ends the
    suite when the file is missing."""
    global _limits
    if _limits is None:
        path = _limits_file()
        try:
            with open(path, encoding="utf-8") as f:
                _limits = argparse.Namespace(**json.load(f))
        except (OSError, ValueError, TypeError) as e:
            sys.exit(f"the program's limits: {path or 'no --limits FILE given'}: {e}; "
                     "the build writes them to BUILD/tests/limits.json")
    return _limits


def run_timeout() -> float:
    """How long a run may take before it is killed: the worst case of the
    program's limits, and the loosest allowance."""
    return limits().run_worst_case_seconds + MAX


# Filled from the command line by main(): the program under test and the build
# settings it was made with.
SETTINGS = argparse.Namespace(netcheck="", server_url=probeworld.DEFAULT_SERVER_URL,
                              probe_domain=probeworld.DEFAULT_PROBE_DOMAIN, cases=[],
                              libc="glibc", sanitized=False, collector="")


def real_collector() -> bool:
    """Whether the normal collection server is the real one (--collector)."""
    return bool(SETTINGS.collector)


def build_world(servers: dict[str, probeworld.Server] | None = None, *,
                proxy: bool = False) -> probeworld.World:
    """The probe world for the program under test (see probeworld.build),
    with the real collection server when --collector names it."""
    real = probeworld.RealServer(SETTINGS.collector) if SETTINGS.collector else None
    return probeworld.build(SETTINGS.server_url, SETTINGS.probe_domain, servers, proxy=proxy,
                            real=real)


def search_path(bed: netbed.Bed, *, netstat: bool = True) -> str:
    """The search path of a run: the bed's, or (without netstat) one empty
    directory of the bed, made on first use."""
    if netstat:
        return netbed.SEARCH_PATH
    path = os.path.join(bed.workdir, "no-netstat")
    os.makedirs(path, exist_ok=True)
    return path


def run(bed: netbed.Bed, school: netbed.School, typed: bytes | None, *,
        argv: list[str] | None = None, env: dict | None = None) -> netbed.Result:
    """Runs the program under test in `school` with `typed` as its whole
    standard input (None: none at all), killed after run_timeout(). `argv`
    starts it otherwise (a wrapper, arguments); `env` is the bed's
    environment unless given."""
    return bed.run(school, argv or [SETTINGS.netcheck],
                   env=probeworld.environment() if env is None else env,
                   stdin=typed, timeout=run_timeout())


@dataclasses.dataclass(frozen=True)
class Case:
    """A row of a suite's table: one run of the program. A suite's own Case
    adds what its runs differ in."""
    name: str


C = TypeVar("C", bound=Case)
R = TypeVar("R")


def table(*cases: C) -> dict[str, C]:
    """A suite's cases by name; a name given twice is a mistake."""
    named: dict[str, C] = {}
    for case in cases:
        if case.name in named:
            raise ValueError(f"case {case.name} given twice")
        named[case.name] = case
    return named


def choose(cases: dict[str, C], along: Callable[[C], Iterable[str]] = lambda case: ()) -> None:
    """Keeps in `cases` only those --cases names, and those each of them
    brings `along`; all of them when --cases names none."""
    if not SETTINGS.cases:
        return
    unknown = set(SETTINGS.cases) - set(cases)
    if unknown:
        raise ValueError(f"no such cases: {', '.join(sorted(unknown))}")
    wanted = set(SETTINGS.cases)
    wanted |= {n for name in SETTINGS.cases for n in along(cases[name])}
    for name in set(cases) - wanted:
        del cases[name]


def run_all(cases: dict[str, C], run_one: Callable[[C], R]) -> dict[str, R]:
    """Runs every case at the same time, a thread each; what each run gave,
    by case name."""
    with concurrent.futures.ThreadPoolExecutor(max(1, len(cases))) as pool:
        futures = {name: pool.submit(run_one, case) for name, case in cases.items()}
        return {name: future.result() for name, future in futures.items()}


def needs(cases: dict[str, Case], *names: str):
    """Skips a test about particular cases when --cases left them out (known
    only once the command line is read, so checked as the test starts)."""
    def wrap(test):
        @functools.wraps(test)
        def checked(self, *args, **kwargs):
            missing = [name for name in names if name not in cases]
            if missing:
                self.skipTest(f"runs without {', '.join(missing)}")
            return test(self, *args, **kwargs)
        return checked
    return wrap


def main(what: str, extra_problems: list[str] | None = None) -> int:
    """Runs the unittest cases of the calling script against the program named
    on the command line. Without root or a tool the bed needs the suite is
    skipped, unless CI=true, where that is a failure. `what` names the suite
    in that message."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("netcheck")
    parser.add_argument("--server-url", default=SETTINGS.server_url)
    parser.add_argument("--probe-domain", default=SETTINGS.probe_domain)
    # Only these cases of the suite's table (comma-separated).
    parser.add_argument("--cases", default="")
    # The C library the program was linked with, where the two behave apart.
    parser.add_argument("--libc", choices=("glibc", "musl"), default="glibc")
    parser.add_argument("--limits", default="")  # read by limits()
    # The program is built with sanitizers: its memory is not measured.
    parser.add_argument("--sanitized", action="store_true")
    # The built netcheck-collector: the normal collection server is then the
    # real one, behind the shipped nginx site, in place of the stand-in.
    parser.add_argument("--collector", default="")
    args, rest = parser.parse_known_args()
    SETTINGS.netcheck = os.path.abspath(args.netcheck)
    SETTINGS.server_url = args.server_url
    SETTINGS.probe_domain = args.probe_domain
    SETTINGS.cases = [name for name in args.cases.split(",") if name]
    SETTINGS.libc = args.libc
    SETTINGS.sanitized = args.sanitized
    SETTINGS.collector = os.path.abspath(args.collector) if args.collector else ""

    problems = netbed.missing_prerequisites() + (extra_problems or [])
    if SETTINGS.collector:
        problems += probeworld.real_collector.missing_prerequisites()
    if problems:
        print(f"cannot run {what}: " + "; ".join(problems), file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    if not os.access(SETTINGS.netcheck, os.X_OK):
        print(f"{SETTINGS.netcheck} is not an executable program; build it first",
              file=sys.stderr)
        return 1
    if SETTINGS.collector and not os.access(SETTINGS.collector, os.X_OK):
        print(f"{SETTINGS.collector} is not an executable program; build it first",
              file=sys.stderr)
        return 1
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1
