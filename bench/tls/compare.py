#!/usr/bin/env python3
"""Compares the TLS libraries libcurl can be built with for the static
program: start-up cost, TLS set-up time (trust store load and handshake)
against a local server, the same with the full system trust store, and the
size of a static program holding libcurl and the library.

    bench/tls/compare.py [--runs N] TLS=PREFIX...

Each PREFIX is an x86_64-linux-musl install tree holding c-ares (as
release/build.sh linux leaves it in build/cross/x86_64-linux-musl/deps; copy it
once per library) to which release/linux/build-deps.sh added nghttp2, libcurl
and the TLS library:

    release/linux/build-deps.sh x86_64-linux-musl wolfssl /tmp/wolfssl-prefix The server is
`openssl s_server` on 127.0.0.1 with a certificate from the test bed's CA;
nothing leaves loopback."""

from __future__ import annotations

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TLS_LIBS = {
    "mbedtls": ["-lmbedtls", "-lmbedx509", "-lmbedcrypto"],
    "wolfssl": ["-lwolfssl"],
    "openssl": ["-lssl", "-lcrypto"],
}


def build_probe(tls: str, prefix: str, out: str) -> str:
    zig = subprocess.run([os.path.join(ROOT, "scripts", "install-zig.sh")], check=True,
                         capture_output=True, text=True).stdout.strip()
    program = os.path.join(out, f"tls_probe-{tls}")
    subprocess.run([zig, "cc", "-target", "x86_64-linux-musl", "-O2", "-static", "-s",
                    "-Wl,--gc-sections", "-DCURL_STATICLIB", f"-I{prefix}/include",
                    os.path.join(HERE, "tls_probe.c"), f"-L{prefix}/lib", "-lcurl",
                    "-lnghttp2", "-lcares", *TLS_LIBS[tls], "-o", program],
                   check=True, timeout=600)
    return program


def timed(argv: list[str]) -> tuple[float, str]:
    """Wall time in ms and standard output of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    elapsed = (time.perf_counter() - start) * 1000
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.decode(errors='replace')}")
    return elapsed, out.decode()


def peak_rss(argv: list[str]) -> int:
    """Peak RSS in KiB of one run, as GNU time, its parent, sees it."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *argv],
                       capture_output=True, timeout=30, check=True)
        return int(out.read().split()[-1])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(certs: str, port: int) -> subprocess.Popen:
    server = subprocess.Popen(
        ["openssl", "s_server", "-quiet", "-www", "-accept", f"127.0.0.1:{port}",
         "-cert", os.path.join(certs, "server.pem"), "-key", os.path.join(certs, "server.key")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise RuntimeError("openssl s_server did not start")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("libraries", nargs="+", metavar="TLS=PREFIX")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tls-compare-")
    server = None
    try:
        subprocess.run(["bash", os.path.join(ROOT, "testbed", "make_certs.sh"), work,
                        "127.0.0.1"], check=True, timeout=60)
        ca = os.path.join(work, "ca.pem")
        full = os.path.join(work, "full.pem")
        with open(full, "wb") as out:
            for path in (SYSTEM_BUNDLE, ca):
                with open(path, "rb") as f:
                    out.write(f.read())
        port = free_port()
        server = start_server(work, port)
        url = f"https://127.0.0.1:{port}/"

        probes = {}
        for item in args.libraries:
            tls, prefix = item.split("=", 1)
            probes[tls] = build_probe(tls, prefix, work)
        # Round-robin, so that a busy machine slows every library alike.
        samples = {tls: {"start": [], "ca": [], "full": []} for tls in probes}
        for _ in range(args.runs):
            for tls, probe in probes.items():
                samples[tls]["start"].append(timed([probe])[0])
                for key, bundle in (("ca", ca), ("full", full)):
                    samples[tls][key].append(timed([probe, url, bundle, "1"])[1].split())

        print(f"{'library':8} {'size KiB':>8} {'start ms':>8} {'start RSS':>9} "
              f"{'TLS ms':>7} {'req ms':>7} {'RSS KiB':>7} {'TLS full':>8} {'req full':>8} "
              f"{'RSS full':>8} {'warm TLS':>8} {'warm full':>9}")
        for tls, probe in probes.items():
            got = samples[tls]
            row = [f"{tls:8} {os.path.getsize(probe) // 1024:8} "
                   f"{statistics.median(got['start']):8.2f} {peak_rss([probe]):9}"]
            for key, bundle in (("ca", ca), ("full", full)):
                tls_ms = statistics.median(int(c[0]) for c in got[key]) / 1000
                req_ms = statistics.median(int(c[1]) for c in got[key]) / 1000
                rss = peak_rss([probe, url, bundle, "1"])
                width = 7 if key == "ca" else 8
                row.append(f"{tls_ms:{width}.2f} {req_ms:{width}.2f} {rss:{width}}")
            warm = [int(timed([probe, url, b, str(args.runs)])[1].split()[0]) / 1000
                    for b in (ca, full)]
            row.append(f"{warm[0]:8.2f} {warm[1]:9.2f}")
            print(" ".join(row), flush=True)
        print(f"load average at the end: {os.getloadavg()}")
        print(f"system trust store: {SYSTEM_BUNDLE}, "
              f"{sum(1 for l in open(SYSTEM_BUNDLE) if 'BEGIN CERT' in l)} roots")
        return 0
    finally:
        if server is not None:
            server.kill()
            server.wait(timeout=5)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
