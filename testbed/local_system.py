#!/usr/bin/env python3
"""Runs the whole system on this machine, inside network namespaces of its
own: the collection server on an SQLite file behind nginx with the shipped
site and the test CA, the probe zone on BIND 9 with the shipped deploy/bind9
files, and one school on one carrier line whose resolver reaches the zone.
netcheck runs in the school with this process's standard input and output,
so the user types the school's name and reads the report; then this prints
where the records are.

Then the operators' console stays open for the user's browser: a forwarder
on this machine's loopback leads into the bed's nginx, and an admin account
"demo" is made afresh with a random password, printed once. The school's
traffic leaves from an address in another carrier line's exit list than the
line its DNS reaches, so the console shows the two lines disagreeing. The
console stays until Enter (or Ctrl-C, or the end of standard input), for
--console-seconds at most; by default an hour on a terminal, and not at all
when standard input is no terminal. Needs root on Linux.

    local_system.py NETCHECK --collector PROGRAM --database PATH
                    [--server-url URL] [--probe-domain NAME]
                    [--console-port PORT] [--console-seconds N]

The database is kept, and added to by every run; nothing else outlives the
run, Ctrl-C included (the bed removes itself on SIGINT, SIGTERM and SIGHUP).
"""

from __future__ import annotations

import argparse
import os
import secrets
import select
import shlex
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bind_zone  # noqa: E402
import loopback_forward  # noqa: E402
import netbed  # noqa: E402
import probeworld  # noqa: E402
import real_collector  # noqa: E402

# The school's carrier line: its resolver is in the line's list, so the
# probe is answered with the line's address.
LINE = bind_zone.Line("mobile", "10.61.0.0/24\n", "10.61.0.53")
# The collector's exit lists: a public /24 for each line, only ever routed
# inside the bed. The school's traffic leaves from EXIT_ADDRESS, on the
# unicom line, while its DNS reaches the mobile one.
EXIT_LISTS = {"mobile": "1.0.3.0/24\n", "telecom": "1.0.1.0/24\n", "unicom": "1.0.2.0/24\n",
              "education": "1.0.4.0/24\n"}
EXIT_ADDRESS = "1.0.2.10"
EXIT_LINE = probeworld.UNICOM
DNS_LINE = probeworld.MOBILE
# The user types at the prompt: the run may wait this long for them.
RUN_TIMEOUT = 600.0

# The console: the loopback port it is offered on (another free one when
# that is taken), the names its certificate is valid for besides the
# collector's, how long it stays on a terminal, and the account made for it.
CONSOLE_PORT = 8443
CONSOLE_NAMES = ("localhost", "127.0.0.1")
CONSOLE_SECONDS = 3600
ACCOUNT = "demo"
ACCOUNT_TIMEOUT = 30.0


def say(text: str) -> None:
    sys.stdout.write(text)
    sys.stdout.flush()


def export_command(collector: str, database: str) -> str:
    return shlex.join([collector, "export", "--database", database, "--format", "jsonl"])


def run_school(world: probeworld.World, netcheck: str) -> int:
    """netcheck in the school, on this process's terminal (or pipes)."""
    school = world.add_school(probeworld.resolv_conf(LINE.resolver), exit_address=EXIT_ADDRESS)
    say(f"## the school: nameserver {LINE.resolver} ({LINE.name} line), "
        f"address {school.outbound_ip} (in the unicom line's exit list), "
        f"collection server https://{world.host}/\n\n")
    proc = world.bed.start(school, [netcheck], env=probeworld.environment())
    try:
        return proc.wait(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        say(f"\n[netcheck did not end within {RUN_TIMEOUT:.0f}s]\n")
        return proc.wait()


def user_command(collector: real_collector.RealCollector, *args: str,
                 password: str = "") -> str:
    """`netcheck-collector user ...` on the run's database; its output."""
    done = subprocess.run([collector.program, "--config", collector.config, "user", *args],
                          input=f"{password}\n".encode() if password else None,
                          stdin=None if password else subprocess.DEVNULL,
                          capture_output=True, timeout=ACCOUNT_TIMEOUT)
    if done.returncode != 0:
        raise netbed.BedError(f"user {' '.join(args)}: "
                              f"{done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode(errors="replace")


def make_account(collector: real_collector.RealCollector) -> str:
    """The demo admin account, made afresh (an earlier run's is removed with
    its sessions); returns its new random password."""
    listed = user_command(collector, "list").splitlines()[1:]
    if ACCOUNT in (line.split("\t")[0] for line in listed):
        user_command(collector, "remove", ACCOUNT)
    password = secrets.token_urlsafe(18)
    user_command(collector, "add", ACCOUNT, "--role", "admin", password=password)
    return password


def wait_for_enter(seconds: float) -> None:
    """Until a line or the end of standard input, for `seconds` at most.
    What was typed ahead during the run is dropped first."""
    try:
        fd = sys.stdin.fileno()
    except (AttributeError, ValueError, OSError):
        time.sleep(seconds)
        return
    if os.isatty(fd):
        termios.tcflush(fd, termios.TCIFLUSH)
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            data = os.read(fd, 4096)
            if not data or b"\n" in data:
                return
    say("## the console's time is up\n")


def show_console(world: probeworld.World, school: str, port: int, seconds: float) -> None:
    """The console on this machine's loopback until Enter, for `seconds` at
    most."""
    collector = world.collectors[probeworld.NORMAL]
    password = make_account(collector)
    target = (world.addresses[probeworld.NORMAL], world.port)
    with loopback_forward.Forwarder(world.bed.upstream, target, port=port) as forward:
        url = f"https://127.0.0.1:{forward.port}/admin/"
        moved = "" if forward.port == port or not port else f" ({port} is taken)"
        expect = (f"{school} with DNS line {DNS_LINE.label} (mobile) and exit line "
                  f"{EXIT_LINE.label} (unicom), marked 不一致: the two lines disagree"
                  if school else "the earlier records: this run stored none")
        say(f"\n## the operators' console: {url}{moved}\n"
            f"   sign in as {ACCOUNT}, password {password} (new on every run)\n"
            f"   it should show {expect}\n"
            f"   its certificate is from this run's own test CA, {world.certs.path('ca.pem')},\n"
            "   which your browser does not trust: it warns, and you go on past the warning\n"
            f"   (or: curl --cacert {world.certs.path('ca.pem')} {url}login)\n")
        if sys.stdin is not None and sys.stdin.isatty():
            say(f"## press Enter (or Ctrl-C) to stop the console and clean up "
                f"(it stops by itself after {seconds / 60:g} minutes)\n")
        else:
            say(f"## the console stops when standard input ends, after {seconds:g}s at most\n")
        wait_for_enter(seconds)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    probeworld.add_program_arguments(parser)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--console-port", type=int, default=CONSOLE_PORT,
                        help=f"the console's port on 127.0.0.1 (default {CONSOLE_PORT}; "
                             "another free one when taken; 0: any free one)")
    parser.add_argument("--console-seconds", type=float,
                        help=f"how long the console stays at most (default {CONSOLE_SECONDS} "
                             "on a terminal, 0 otherwise: no console)")
    args = parser.parse_args()
    netcheck = os.path.abspath(args.netcheck)
    collector = os.path.abspath(args.collector)
    database = os.path.abspath(args.database)
    seconds = args.console_seconds
    if seconds is None:
        seconds = CONSOLE_SECONDS if sys.stdin is not None and sys.stdin.isatty() else 0

    problems = (netbed.missing_prerequisites() + real_collector.missing_prerequisites()
                + bind_zone.missing_prerequisites())
    if problems:
        print("local system: " + "; ".join(problems), file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(database), exist_ok=True)
    say("## starting the collection server, nginx and BIND 9 in network namespaces\n")
    real = probeworld.RealServer(collector, database, exit_lists=EXIT_LISTS)
    with probeworld.build(args.server_url, args.probe_domain, real=real,
                          cert_names=CONSOLE_NAMES) as world:
        bind_zone.start(world.bed, args.probe_domain, [LINE])
        server = world.collectors[probeworld.NORMAL]
        before = len(server.uploads())
        code = run_school(world, netcheck)
        uploads = server.uploads()
        say(f"\n## {len(uploads)} record(s) stored in {database}; read them with\n"
            f"   {export_command(collector, database)}\n")
        if seconds > 0:
            school = uploads[-1]["record"]["school"] if len(uploads) > before else ""
            show_console(world, school, args.console_port, seconds)
    return code


if __name__ == "__main__":
    sys.exit(main())
