#!/usr/bin/env python3
"""netcheck against the probe zone as deploy/bind9/ serves it with BIND 9,
run for real inside isolated network namespaces.

    probe_zone_test.py NETCHECK --limits LIMITS.json [--server-url URL]
                       [--probe-domain NAME] [unittest options]

The bed's upstream namespace holds two named processes, each chrooted into
the bed's scratch directory:

- the probe zone's authoritative server, installed as an operator would:
  deploy/bind9/install.py with the zone name, the server's address and the
  carriers' address lists as plain lists;
- one recursive resolver per carrier line, each on an address in its
  carrier's list and asking the authority from that address, and one more in
  no list (one named, a view per resolver address, which reaches the zone
  through a static-stub zone, as a carrier's resolver reaches a delegated
  zone).

A school per resolver runs netcheck; each must print and upload its line's
label, and "未知" for the resolver in no list.

Exits 77 (skipped) when it cannot build the bed or BIND 9 is missing and CI
is not set.
"""

from __future__ import annotations

import dataclasses
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

import suite
from suite import SETTINGS, netbed, probeworld

BIND_DIR = os.path.join(suite.ROOT, "deploy", "bind9")
INSTALL = os.path.join(BIND_DIR, "install.py")

AUTHORITY = "10.54.0.53"
READY_TIMEOUT = suite.MAX


def unknown_answer() -> str:
    """The default view's address, as the shipped zone file gives it."""
    with open(os.path.join(BIND_DIR, "zones", "probe.unknown.db"), encoding="utf-8") as f:
        return re.search(r"^@\s+IN\s+A\s+(\S+)", f.read(), re.MULTILINE).group(1)


@dataclasses.dataclass(frozen=True)
class Line(suite.Case):
    # name: the ACL's file name (acl/NAME.conf); the school's name
    ranges: str | None    # the operator's plain list for the line; None: in no list
    resolver: str         # the carrier's resolver, inside its range
    answer: str           # what netcheck must report


LINES = suite.table(
    Line("mobile", "# the mobile line's resolvers\n10.61.0.0/24\n", "10.61.0.53",
         probeworld.MOBILE.answer),
    Line("telecom", "10.62.0.0/24\n2001:db8:62::/48\n", "10.62.0.53",
         probeworld.TELECOM.answer),
    Line("unicom", "\n10.63.0.0/25  # the first half only\n", "10.63.0.53",
         probeworld.UNICOM.answer),
    Line("education", "10.64.0.53\n", "10.64.0.53", probeworld.EDUCATION.answer),
    Line("nobody", None, "10.69.0.53", f"{unknown_answer()} (未知)"),
)


def install_authority(root: str, domain: str) -> None:
    """deploy/bind9 installed under ROOT by its install.py, as an operator
    installs it: the zone name, this server's address and the lists, into
    a named.conf that holds the server's options and includes
    named.conf.local."""
    write_named_conf(root, f"""
options {{
  directory "/var/cache/bind";
  pid-file none;
  listen-on {{ {AUTHORITY}; }};
  listen-on-v6 {{ none; }};
  dnssec-validation no;
}};
include "/etc/bind/named.conf.local";
""")
    open(os.path.join(root, "etc", "bind", "named.conf.local"), "w").close()
    lists = os.path.join(root, "ranges")
    os.makedirs(lists)
    for line in LINES.values():
        if line.ranges is not None:
            with open(os.path.join(lists, f"{line.name}.txt"), "w", encoding="utf-8") as f:
                f.write(line.ranges)
    done = subprocess.run([sys.executable, INSTALL, "--domain", domain, "--ns-address",
                           AUTHORITY, "--ranges", lists, "--root", root],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("install.py: " + done.stderr)


def install_resolvers(root: str, domain: str) -> None:
    """One recursive resolver per line: a view per listening address, which
    asks the authority from that same address."""
    views = "".join(f"""
view "{line.name}" {{
  match-destinations {{ {line.resolver}; }};
  query-source address {line.resolver};
  recursion yes;
  zone "{domain}" {{
    type static-stub;
    server-addresses {{ {AUTHORITY}; }};
  }};
}};
""" for line in LINES.values())
    addresses = " ".join(f"{line.resolver};" for line in LINES.values())
    write_named_conf(root, f"""
options {{
  directory "/var/cache/bind";
  pid-file none;
  listen-on {{ {addresses} }};
  listen-on-v6 {{ none; }};
  allow-query {{ any; }};
  allow-recursion {{ any; }};
  dnssec-validation no;
}};
{views}""")


def named_user() -> pwd.struct_passwd | None:
    """The account Debian's bind9 package makes for named, if there is one."""
    try:
        return pwd.getpwnam("bind")
    except KeyError:
        return None


def write_named_conf(root: str, text: str) -> None:
    for path in ("etc/bind", "var/cache/bind", "run/named"):
        os.makedirs(os.path.join(root, path), exist_ok=True)
    with open(os.path.join(root, "etc", "bind", "named.conf"), "w", encoding="utf-8") as f:
        f.write(text)
    user = named_user()
    if user is not None:
        # named writes only here once it has given up root.
        for path in ("var/cache/bind", "run/named"):
            os.chown(os.path.join(root, path), user.pw_uid, user.pw_gid)


def start_named(bed: netbed.Bed, name: str, root: str) -> subprocess.Popen:
    # Foreground, logging to the bed's log file; chrooted, so the shipped
    # paths under /etc/bind/netcheck/ lead into the bed's scratch directory
    # and nothing else of the machine is in reach; and, as Debian runs it,
    # as the bind user once port 53 is open.
    named = shutil.which("named", path=netbed.SEARCH_PATH)
    user = ["-u", "bind"] if named_user() is not None else []
    return bed.start_upstream(name, [named, "-g", "-4", "-n", "1", "-t", root, *user,
                                     "-c", "/etc/bind/named.conf"])


def dig_answer(bed: netbed.Bed, server: str, domain: str) -> str:
    done = bed.capture_upstream(["dig", "+time=1", "+tries=1", "+short", f"@{server}", domain,
                                 "A"], timeout=10)
    return done.stdout.decode(errors="replace").strip()


def wait_until_served(bed: netbed.Bed, procs: dict[str, subprocess.Popen], domain: str) -> None:
    """Every resolver answers the probe name (whatever the address: the
    runs judge it), within READY_TIMEOUT; otherwise the named logs say why."""
    deadline = time.monotonic() + READY_TIMEOUT
    waiting = [line.resolver for line in LINES.values()]
    while waiting:
        for name, proc in procs.items():
            if proc.poll() is not None:
                raise AssertionError(f"named ({name}) ended: {named_log(bed, name)}")
        waiting = [r for r in waiting if not dig_answer(bed, r, domain)]
        if waiting and time.monotonic() > deadline:
            raise AssertionError(f"resolvers {waiting} give no answer for {domain}\n"
                                 + "\n".join(named_log(bed, n) for n in procs))
        if waiting:
            time.sleep(0.2)


def named_log(bed: netbed.Bed, name: str) -> str:
    with open(os.path.join(bed.workdir, f"{name}.log"), encoding="utf-8",
              errors="replace") as f:
        return f"--- {name}\n" + f.read()[-4000:]


@dataclasses.dataclass
class Evidence:
    results: dict[str, netbed.Result]
    records: list[dict]


EVIDENCE: Evidence | None = None


def gather() -> Evidence:
    domain = SETTINGS.probe_domain
    with suite.build_world() as world:
        bed = world.bed
        bed.add_upstream_addresses(AUTHORITY, *(line.resolver for line in LINES.values()))
        authority_root = os.path.join(bed.workdir, "bind-authority")
        resolvers_root = os.path.join(bed.workdir, "bind-resolvers")
        install_authority(authority_root, domain)
        install_resolvers(resolvers_root, domain)
        procs = {"named-authority": start_named(bed, "named-authority", authority_root),
                 "named-resolvers": start_named(bed, "named-resolvers", resolvers_root)}
        wait_until_served(bed, procs, domain)

        schools = {line.name: world.add_school(probeworld.resolv_conf(line.resolver))
                   for line in LINES.values()}
        results = suite.run_all(LINES, lambda line: suite.run(
            bed, schools[line.name], f"{line.name} school\n".encode()))
        return Evidence(results=results,
                        records=world.collectors[probeworld.NORMAL].table("records"))


def setUpModule() -> None:
    global EVIDENCE
    suite.choose(LINES)
    EVIDENCE = gather()


class ProbeZoneTest(unittest.TestCase):
    def test_each_line_is_printed_and_uploaded_with_its_label(self):
        for line in LINES.values():
            with self.subTest(line.name):
                result = EVIDENCE.results[line.name]
                self.assertEqual(result.stderr.decode(errors="replace"), "")
                self.assertEqual(result.returncode, 0)
                self.assertIn(f"DNS拨测多线域名{SETTINGS.probe_domain}结果:  {line.answer}\n",
                              result.stdout.decode("utf-8"))
                rows = [r for r in EVIDENCE.records if r["school"] == f"{line.name} school"]
                self.assertEqual([r["c4_result"] for r in rows], [line.answer])


def confined_named() -> list[str]:
    """An AppArmor profile that confines named keeps it out of the bed's
    scratch directory (Debian's allows /etc/bind and /var/cache/bind)."""
    try:
        with open("/sys/kernel/security/apparmor/profiles", encoding="utf-8") as f:
            profiles = f.read()
    except OSError:
        return []
    if re.search(r"named \(enforce\)", profiles):
        return ["AppArmor confines named (aa-complain /usr/sbin/named lets it run here)"]
    return []


def main() -> int:
    missing = [f"{tool} is not installed (bind9, bind9-dnsutils)" for tool in ("named", "dig")
               if shutil.which(tool, path=netbed.SEARCH_PATH) is None]
    return suite.main("the probe zone under BIND 9", missing + confined_named())


if __name__ == "__main__":
    sys.exit(main())
