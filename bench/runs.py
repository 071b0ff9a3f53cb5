#!/usr/bin/env python3
"""The timed runs, made from inside a school namespace of the test bed so that
no namespace switch is counted; bench.py starts it and prints its findings.

    runs.py --program NAME=PATH... --baseline PATH --base-url URL --probe-domain NAME --runs N

Prints one JSON object: every wall time of each netcheck program and of the
baseline (interleaved, one warm-up each first), and each program's peak
resident set sizes and start-up-to-prompt times, by NAME.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "testbed"))
import netbed  # noqa: E402
import probeworld  # noqa: E402

PROMPT = probeworld.PROMPT.encode()
UPLOADED = f"{probeworld.UPLOADED}\n".encode()
TYPED = "基准测试中学\n".encode()
RUN_TIMEOUT = 60.0
ENV = {"PATH": netbed.SEARCH_PATH}
GNU_TIME = "/usr/bin/time"


class RunFailed(RuntimeError):
    pass


def timed(argv: list[str]) -> float:
    """Wall time of one whole run with the name typed ahead; it must upload."""
    began = time.perf_counter()
    done = subprocess.run(argv, input=TYPED, capture_output=True, env=ENV, timeout=RUN_TIMEOUT)
    elapsed = time.perf_counter() - began
    if not done.stdout.endswith(UPLOADED):
        raise RunFailed(f"{argv[0]} did not upload:\n"
                        f"{done.stdout.decode(errors='replace')[-600:]}\n"
                        f"{done.stderr.decode(errors='replace')[-600:]}")
    return elapsed


def peak_rss_kib(netcheck: str) -> int:
    """netcheck's peak resident set as GNU time, its parent, sees it."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name, netcheck], input=TYPED,
                       capture_output=True, env=ENV, timeout=RUN_TIMEOUT, check=True)
        return int(out.read().split()[-1])


def time_to_prompt(netcheck: str) -> float:
    """From starting netcheck to its prompt being readable; then it runs on."""
    began = time.perf_counter()
    proc = subprocess.Popen([netcheck], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=ENV)
    seen = b""
    while PROMPT not in seen:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    elapsed = time.perf_counter() - began
    try:
        rest, _ = proc.communicate(TYPED, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise RunFailed("netcheck did not end after the prompt")
    if PROMPT not in seen or not rest.endswith(UPLOADED):
        raise RunFailed("netcheck did not show its prompt or did not upload")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--probe-domain", required=True)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    programs = dict(item.split("=", 1) for item in args.program)
    argvs = {name: [path] for name, path in programs.items()}
    argvs["baseline"] = ["bash", args.baseline, args.base_url, args.probe_domain]

    try:
        for argv in argvs.values():
            timed(argv)  # warm-up: caches, the stand-ins' first connections
        wall: dict[str, list[float]] = {name: [] for name in argvs}
        order = list(argvs.items())
        for i in range(args.runs):
            # Each program goes first as often as the others.
            shift = i % len(order)
            for name, argv in order[shift:] + order[:shift]:
                wall[name].append(timed(argv))
        rss = {name: [peak_rss_kib(path) for _ in range(5)] for name, path in programs.items()}
        prompt = {name: [time_to_prompt(path) for _ in range(args.runs)]
                  for name, path in programs.items()}
    except (RunFailed, subprocess.SubprocessError) as e:
        print(json.dumps({"error": str(e)}, ensure_ascii=False))
        return 1
    print(json.dumps({"wall": wall, "rss_kib": rss, "prompt": prompt}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
