#!/usr/bin/env python3
"""How fast and how lean netcheck is, measured in the network test bed.

    bench.py NETCHECK [--static PROGRAM] [--server-url URL] [--probe-domain NAME] [--runs N]

1. A school on a working network: netcheck (and the static release program,
   when given) and bench/baseline.sh (the same job done with curl, dig,
   netstat and ip) run interleaved, N times each; prints each one's median
   wall time, the ratio to the baseline, each program's peak resident set,
   its start-up-to-prompt time and its file size. Then the same with the
   system's full trust store.
2. The worst case, every peer silent: the collection server's packets vanish
   (a blackhole route) and the nameserver never answers; one wall time.
3. The same with a collection server that accepts connections but never
   answers a request.

Needs root on Linux; everything lives in namespaces the bed removes again.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import json
import os
import statistics
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "testbed"))
import netbed  # noqa: E402
import probeworld  # noqa: E402
from report import facts, load_average  # noqa: E402
from runs import ENV, TYPED  # noqa: E402

# Beside the normal server: one that accepts connections and answers nothing.
SERVERS = {"silent": probeworld.Server(respond=("ip=silent", "submit=silent"))}
UPLOAD_FAILED = probeworld.UPLOAD_FAILED.encode()

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

TARGET_WORST_S = 25.0


@dataclasses.dataclass(frozen=True)
class Targets:
    ratio: float
    rss_mib: float
    prompt_ms: float | None = None


# The ordinary build links the system's libcurl; the static release program
# carries its own libraries and so is held to tighter figures.
TARGETS = {"netcheck": Targets(ratio=0.25, rss_mib=8.0),
           "static": Targets(ratio=0.12, rss_mib=6.0, prompt_ms=3.0)}


def verdict(ok: bool) -> str:
    return "within target" if ok else "OVER TARGET"


def worst_case(bed: netbed.Bed, school: netbed.School, netcheck: str) -> netbed.Result:
    return bed.run(school, [netcheck], env=ENV, stdin=TYPED, timeout=120.0)


def machine() -> str:
    m = facts()
    when = time.strftime("%Y-%m-%d %H:%M %Z")
    return f"{when}; {m['cpus']} CPUs, {m['model']}; {m['system']}; {load()}"


def load() -> str:
    return "load average " + load_average()


def with_system_roots(school: netbed.School) -> None:
    bundle = os.path.join(school.etc_dir, "ssl", "certs", "ca-certificates.crt")
    with open(SYSTEM_ROOTS, "rb") as f:
        roots = f.read()
    with open(bundle, "ab") as f:
        f.write(b"\n" + roots)


def timed_runs(bed: netbed.Bed, school: netbed.School, programs: dict[str, str],
               args: argparse.Namespace) -> dict:
    """The interleaved runs, made by runs.py inside the school's namespace."""
    runs = bed.run(school, [sys.executable, os.path.join(BENCH_DIR, "runs.py"),
                            *[f"--program={name}={path}" for name, path in programs.items()],
                            "--baseline", os.path.join(BENCH_DIR, "baseline.sh"),
                            "--base-url", args.server_url,
                            "--probe-domain", args.probe_domain,
                            "--runs", str(args.runs)],
                   env=ENV, stdin=None,
                   timeout=60.0 * ((len(programs) + 1) * args.runs + 10))
    try:
        found = json.loads(runs.stdout.decode() or "{}")
    except ValueError:
        found = {}
    if runs.returncode != 0 or "wall" not in found:
        return {"error": found.get("error") or runs.stderr.decode(errors="replace")}
    return found


def report_timed(found: dict, programs: dict[str, str]) -> None:
    theirs = statistics.median(found["wall"]["baseline"])
    for name in [*programs, "baseline"]:
        times = found["wall"][name]
        label = "baseline script" if name == "baseline" else name
        print(f"median wall time, {label + ':':20}{statistics.median(times) * 1000:8.1f} ms "
              f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})")
    for name in programs:
        target = TARGETS[name]
        ratio = statistics.median(found["wall"][name]) / theirs
        rss_mib = max(found["rss_kib"][name]) / 1024
        prompt_ms = statistics.median(found["prompt"][name]) * 1000
        print(f"{name + ': ratio to the baseline:':38}{ratio:8.3f}    "
              f"{verdict(ratio <= target.ratio)} (<= {target.ratio})")
        print(f"{name + ': peak resident set:':38}{rss_mib:8.2f} MiB "
              f"{verdict(rss_mib <= target.rss_mib)} (<= {target.rss_mib:g} MiB)")
        note = ""
        if target.prompt_ms is not None:
            note = f"{verdict(prompt_ms <= target.prompt_ms)} (<= {target.prompt_ms:g} ms) "
        print(f"{name + ': start-up to prompt, median:':38}{prompt_ms:8.2f} ms  {note}"
              f"(max {max(found['prompt'][name]) * 1000:.2f})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("netcheck")
    parser.add_argument("--static", help="the static release program, measured beside NETCHECK")
    parser.add_argument("--server-url", default="https://collector.example.org/")
    parser.add_argument("--probe-domain", default="probe.example.org")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    netcheck = os.path.abspath(args.netcheck)
    programs = {"netcheck": netcheck}
    if args.static:
        programs["static"] = os.path.abspath(args.static)

    problems = netbed.missing_prerequisites()
    for tool in ("/usr/bin/curl", "/usr/bin/dig", "/usr/bin/time"):
        if not os.access(tool, os.X_OK):
            problems.append(f"{tool} is not installed")
    if problems:
        print("bench: " + "; ".join(problems), file=sys.stderr)
        return 1

    with probeworld.build(args.server_url, args.probe_domain, SERVERS) as world:
        bed = world.bed

        def school(nameserver: str, server: str) -> netbed.School:
            return world.add_school(probeworld.resolv_conf(nameserver), server=server)

        happy = school(probeworld.MOBILE.nameserver, probeworld.NORMAL)
        vanishing = school(probeworld.SILENT_NAMESERVER, probeworld.VANISHING)
        silent = school(probeworld.SILENT_NAMESERVER, "silent")

        # A real machine trusts the system's roots, and loading them is part
        # of every TLS client's start; this school trusts them and the test CA.
        roots = school(probeworld.MOBILE.nameserver, probeworld.NORMAL)
        with_system_roots(roots)

        for name, path in programs.items():
            print(f"{name}: {path}, {os.path.getsize(path) / 1024 / 1024:.2f} MiB file")
        print(machine())
        timed = {}
        for label, place in (("the bed's trust store (the test CA alone)", happy),
                             ("the system's roots and the test CA trusted", roots)):
            print(f"{args.runs} runs each, interleaved, {label} ...", flush=True)
            timed[label] = timed_runs(bed, place, programs, args)
            if "error" in timed[label]:
                print(f"bench: the timed runs failed: {timed[label]['error']}", file=sys.stderr)
                return 1

        print("worst cases, every peer silent ...", flush=True)
        with concurrent.futures.ThreadPoolExecutor(2 * len(programs)) as pool:
            futures = {(name, kind): pool.submit(worst_case, bed, place, path)
                       for name, path in programs.items()
                       for kind, place in (("vanish", vanishing), ("silent", silent))}
            worst = {key: f.result() for key, f in futures.items()}

    print()
    for label, found in timed.items():
        print(f"-- {label}")
        report_timed(found, programs)
    print("-- worst cases")
    worst_load = load()
    for name in programs:
        for kind, label, target in (
                ("vanish", "worst case, packets vanish:  ", TARGET_WORST_S),
                ("silent", "server accepts, never answers:", None)):
            result = worst[(name, kind)]
            ended = result.returncode == 0 and UPLOAD_FAILED in result.stdout
            note = verdict(result.elapsed <= target) + f" (<= {target:g} s)" if target else ""
            if not ended:
                note = "DID NOT END AS EXPECTED"
            print(f"{name + ': ' + label:38}{result.elapsed:8.2f} s   {note}")
    print(f"at the end: {worst_load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
