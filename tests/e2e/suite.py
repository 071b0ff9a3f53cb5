"""What every end-to-end suite shares: the test bed and its probe world on
the import path, the settings of the program under test, its limits, and the
entry point that checks the prerequisites before handing over to unittest."""

from __future__ import annotations

import argparse
import json
import os
import sys
import unittest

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


# Filled from the command line by main(): the program under test and the build
# settings it was made with.
SETTINGS = argparse.Namespace(netcheck="", server_url=probeworld.DEFAULT_SERVER_URL,
                              probe_domain=probeworld.DEFAULT_PROBE_DOMAIN, cases=[],
                              libc="glibc", sanitized=False)


def build_world(servers: dict[str, probeworld.Server] | None = None, *,
                proxy: bool = False) -> probeworld.World:
    """The probe world for the program under test (see probeworld.build)."""
    return probeworld.build(SETTINGS.server_url, SETTINGS.probe_domain, servers, proxy=proxy)


def main(what: str, extra_problems: list[str] | None = None) -> int:
    """Runs the unittest cases of the calling script against the program named
    on the command line. Without root or a tool the bed needs the suite is
    skipped, unless CI=true, where that is a failure. `what` names the suite
    in that message."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("netcheck")
    parser.add_argument("--server-url", default=SETTINGS.server_url)
    parser.add_argument("--probe-domain", default=SETTINGS.probe_domain)
    # A suite that runs a table of cases may run only these (comma-separated).
    parser.add_argument("--cases", default="")
    # The C library the program was linked with, where the two behave apart.
    parser.add_argument("--libc", choices=("glibc", "musl"), default="glibc")
    parser.add_argument("--limits", default="")  # read by limits()
    # The program is built with sanitizers: its memory is not measured.
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    SETTINGS.netcheck = os.path.abspath(args.netcheck)
    SETTINGS.server_url = args.server_url
    SETTINGS.probe_domain = args.probe_domain
    SETTINGS.cases = [name for name in args.cases.split(",") if name]
    SETTINGS.libc = args.libc
    SETTINGS.sanitized = args.sanitized

    problems = netbed.missing_prerequisites() + (extra_problems or [])
    if problems:
        print(f"cannot run {what}: " + "; ".join(problems), file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    if not os.access(SETTINGS.netcheck, os.X_OK):
        print(f"{SETTINGS.netcheck} is not an executable program; build it first",
              file=sys.stderr)
        return 1
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1
