"""The probe zone as deploy/bind9/ serves it with BIND 9, inside a test bed.

Two named processes in the bed's upstream namespace, each chrooted into a
directory of the bed's scratch directory:

- the probe zone's authoritative server, installed as an operator would:
  deploy/bind9/install.py with the zone name, the server's address and the
  carriers' address lists as plain lists;
- the carriers' recursive resolvers: one named with a view per resolver
  address, which asks the authority from that same address and reaches the
  zone through a static-stub zone, as a carrier's resolver reaches a
  delegated zone.

    lines = [Line("mobile", "10.61.0.0/24\\n", "10.61.0.53")]
    procs = start(bed, domain, lines)      # returns once every resolver answers

Python 3 standard library only; needs root, iproute2 and BIND 9 (named, dig).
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

import netbed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIND_DIR = os.path.join(ROOT, "deploy", "bind9")
INSTALL = os.path.join(BIND_DIR, "install.py")

# The authoritative server's address in the bed.
AUTHORITY = "10.54.0.53"
READY_TIMEOUT = 20.0


@dataclasses.dataclass(frozen=True)
class Line:
    name: str             # the ACL's file name (acl/NAME.conf)
    ranges: str | None    # the operator's plain list for the line; None: in no list
    resolver: str         # the carrier's resolver, inside its range


def unknown_answer() -> str:
    """The default view's address, as the shipped zone file gives it."""
    with open(os.path.join(BIND_DIR, "zones", "probe.unknown.db"), encoding="utf-8") as f:
        return re.search(r"^@\s+IN\s+A\s+(\S+)", f.read(), re.MULTILINE).group(1)


def missing_prerequisites() -> list[str]:
    """What keeps BIND 9 from serving the zone here (empty when nothing)."""
    missing = [f"{tool} is not installed (bind9, bind9-dnsutils)" for tool in ("named", "dig")
               if shutil.which(tool, path=netbed.SEARCH_PATH) is None]
    return missing + confined_named()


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


def install_authority(root: str, domain: str, lines: list) -> None:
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
    for line in lines:
        if line.ranges is not None:
            with open(os.path.join(lists, f"{line.name}.txt"), "w", encoding="utf-8") as f:
                f.write(line.ranges)
    done = subprocess.run([sys.executable, INSTALL, "--domain", domain, "--ns-address",
                           AUTHORITY, "--ranges", lists, "--root", root],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise netbed.BedError("install.py: " + done.stderr)


def install_resolvers(root: str, domain: str, lines: list) -> None:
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
""" for line in lines)
    addresses = " ".join(f"{line.resolver};" for line in lines)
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


def wait_until_served(bed: netbed.Bed, procs: dict[str, subprocess.Popen], domain: str,
                      resolvers: list[str], timeout: float = READY_TIMEOUT) -> None:
    """Every resolver answers the probe name (whatever the address: the
    runs judge it), within `timeout`; otherwise the named logs say why."""
    deadline = time.monotonic() + timeout
    waiting = list(resolvers)
    while waiting:
        for name, proc in procs.items():
            if proc.poll() is not None:
                raise netbed.BedError(f"named ({name}) ended: {named_log(bed, name)}")
        waiting = [r for r in waiting if not dig_answer(bed, r, domain)]
        if waiting and time.monotonic() > deadline:
            raise netbed.BedError(f"resolvers {waiting} give no answer for {domain}\n"
                                  + "\n".join(named_log(bed, n) for n in procs))
        if waiting:
            time.sleep(0.2)


def named_log(bed: netbed.Bed, name: str) -> str:
    with open(os.path.join(bed.workdir, f"{name}.log"), encoding="utf-8",
              errors="replace") as f:
        return f"--- {name}\n" + f.read()[-4000:]


def start(bed: netbed.Bed, domain: str, lines: list,
          timeout: float = READY_TIMEOUT) -> dict[str, subprocess.Popen]:
    """The authority and the lines' resolvers, on the bed's upstream
    namespace; returns once every resolver answers for `domain`. The bed
    ends both processes when it closes."""
    bed.add_upstream_addresses(AUTHORITY, *(line.resolver for line in lines))
    authority_root = os.path.join(bed.workdir, "bind-authority")
    resolvers_root = os.path.join(bed.workdir, "bind-resolvers")
    install_authority(authority_root, domain, lines)
    install_resolvers(resolvers_root, domain, lines)
    procs = {"named-authority": start_named(bed, "named-authority", authority_root),
             "named-resolvers": start_named(bed, "named-resolvers", resolvers_root)}
    wait_until_served(bed, procs, domain, [line.resolver for line in lines], timeout)
    return procs


if __name__ == "__main__":
    sys.exit("a module of the test bed; see probeworld.py")
