"""The machine a benchmark runs on, described the same way in every report:
its CPUs, kernel and load. Python 3 standard library only."""

from __future__ import annotations

import os
import platform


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
