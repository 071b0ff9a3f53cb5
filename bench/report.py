"""What every benchmark's report says the same way: the machine it ran on
(its CPUs, kernel and load), the tree it measured, and its own section of
bench/README.md, rewritten in place. Python 3 standard library only."""

from __future__ import annotations

import os
import platform
import subprocess

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
README = os.path.join(BENCH_DIR, "README.md")
# A new section goes before this one, beside the other measurements.
NEW_SECTION_BEFORE = "## The loongarch64 program's toolchain"
GIT_TIMEOUT = 15.0


def cpu_model() -> str:
    """The first "model name" of /proc/cpuinfo, or "unknown CPU"."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next((line.split(":", 1)[1].strip() for line in f
                          if line.startswith("model name")), model)
    except OSError:
        pass
    return model


def facts() -> dict:
    """{"cpus": 2, "model": "AMD EPYC", "system": "Linux 6.1.0-18-amd64"}"""
    return {"cpus": os.cpu_count(), "model": cpu_model(),
            "system": f"{platform.system()} {platform.release()}"}


def load_average() -> str:
    """The 1, 5 and 15 minute load averages: "0.52, 0.61, 0.70"."""
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def commit() -> str:
    """The tree measured: "1a2b3c4", or "1a2b3c4 with changes"."""
    def git(*argv: str) -> str:
        done = subprocess.run(["git", "-C", ROOT, *argv], capture_output=True, text=True,
                              timeout=GIT_TIMEOUT)
        return done.stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + (" with changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def write_section(heading: str, text: str) -> None:
    """Puts `text` (starting with `heading`) in place of the README's section
    of that heading, or before NEW_SECTION_BEFORE when it has none yet."""
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    head, found, tail = readme.partition(heading + "\n")
    if found:
        rest = tail[tail.find("\n## ") + 1:] if "\n## " in tail else ""
        readme = head + text + ("\n" + rest if rest else "")
    else:
        if NEW_SECTION_BEFORE not in readme:
            raise RuntimeError(f"bench/README.md has no {NEW_SECTION_BEFORE!r}")
        readme = readme.replace(NEW_SECTION_BEFORE, text + "\n" + NEW_SECTION_BEFORE, 1)
    with open(README + ".new", "w", encoding="utf-8") as f:
        f.write(readme)
    os.replace(README + ".new", README)
