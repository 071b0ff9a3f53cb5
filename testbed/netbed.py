"""Isolated networks for running netcheck for real.

A bed is one upstream network namespace that holds the stand-in servers, and
any number of school namespaces, each joined to the upstream one by veth
pairs. No namespace has a link to the host's own network, and the upstream
namespace has no default route, so nothing sent inside a bed can leave the
machine.

Every school gets its own /etc/netns/NAME directory, which `ip netns exec`
mounts over /etc: resolv.conf, hosts (mapping the collection server's name
to its stand-in), nsswitch.conf (files, then DNS) and an ssl directory whose
trust store holds only the bed's test CA, so TLS verification is real.

Names carry the PID of the process that made them. Everything a bed creates
(namespaces, /etc/netns directories, processes, its scratch directory) is
removed by close(), which runs on leaving the `with` block, at interpreter
exit, and on SIGINT, SIGTERM and SIGHUP. Leftovers of a process that was
killed outright are swept the next time a bed is made.

Python 3 standard library only; needs root and iproute2.
"""

from __future__ import annotations

import atexit
import dataclasses
import importlib.util
import ipaddress
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

TESTBED_DIR = os.path.dirname(os.path.abspath(__file__))
DNS_STANDIN = os.path.join(TESTBED_DIR, "dns_standin.py")
COLLECTOR_STANDIN = os.path.join(TESTBED_DIR, "collector_standin.py")
PROXY_STANDIN = os.path.join(TESTBED_DIR, "proxy_standin.py")
MAKE_CERTS = os.path.join(TESTBED_DIR, "make_certs.sh")

NETNS_ETC = "/etc/netns"
NAME_PREFIX = "ncb"
_NAME_RE = re.compile(rf"^{NAME_PREFIX}(\d+)-\d+-[a-z]\d*$")
_WORKDIR_RE = re.compile(rf"^{NAME_PREFIX}(\d+)-\d+-work")

# Wait limits for the bed's own work; a run's own limit is its caller's.
COMMAND_TIMEOUT = 30.0
READY_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0

# The search path of a program run in a school, when its caller sets none.
SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class BedError(RuntimeError):
    pass


def _tool(name: str) -> str:
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        path = os.path.join(d, name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(name) or name


IP = _tool("ip")
SETPRIV = _tool("setpriv")


def missing_prerequisites() -> list[str]:
    """What keeps a bed from being built on this machine (empty when nothing)."""
    problems = []
    if sys.platform != "linux":
        problems.append("network namespaces need Linux")
    elif os.geteuid() != 0:
        problems.append("network namespaces need root")
    for tool in ("ip", "openssl", "netstat"):
        if not os.access(_tool(tool), os.X_OK):
            problems.append(f"{tool} is not installed")
    for script in (DNS_STANDIN, COLLECTOR_STANDIN, PROXY_STANDIN, MAKE_CERTS):
        if not os.path.exists(script):
            problems.append(f"{script} is missing")
    # The collector stand-in holds every request to the contract with these.
    for module, package in (("yaml", "python3-yaml"), ("jsonschema", "python3-jsonschema")):
        if importlib.util.find_spec(module) is None:
            problems.append(f"Python's {module} is not installed ({package})")
    return problems


def _run(argv: list[str], *, check: bool = True, timeout: float = COMMAND_TIMEOUT,
         env: dict | None = None, input: bytes | None = None) -> subprocess.CompletedProcess:
    try:
        done = subprocess.run(argv, input=input, capture_output=True, timeout=timeout,
                              env=env, stdin=None if input is not None else subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        raise BedError(f"{' '.join(argv)}: no end after {timeout}s") from e
    if check and done.returncode != 0:
        raise BedError(f"{' '.join(argv)}: exit {done.returncode}: "
                       f"{done.stderr.decode(errors='replace').strip()}")
    return done


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return _run([IP, *args], check=check)


def _ip_batch(ns: str, commands: list[str]) -> None:
    """Runs `ip` commands inside `ns`, in order, through one process."""
    if commands:
        _run([IP, "-n", ns, "-batch", "-"], input="\n".join(commands).encode() + b"\n")


def _netns_names() -> list[str]:
    out = _ip("netns", "list", check=False).stdout.decode(errors="replace")
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_netns_processes(ns: str) -> None:
    # Whatever still runs in one of our namespaces was started by a bed.
    out = _ip("netns", "pids", ns, check=False).stdout.decode(errors="replace")
    for word in out.split():
        try:
            os.kill(int(word), signal.SIGKILL)
        except (ValueError, ProcessLookupError, PermissionError):
            pass


def _remove_netns(ns: str) -> None:
    _kill_netns_processes(ns)
    if ns in _netns_names():
        _ip("netns", "del", ns, check=False)
    shutil.rmtree(os.path.join(NETNS_ETC, ns), ignore_errors=True)


def sweep_stale() -> None:
    """Removes what beds of processes that are gone left behind."""
    names = set(_netns_names())
    if os.path.isdir(NETNS_ETC):
        names.update(os.listdir(NETNS_ETC))
    for name in sorted(names):
        m = _NAME_RE.match(name)
        if m and not _alive(int(m.group(1))):
            _remove_netns(name)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = _WORKDIR_RE.match(name)
        if m and not _alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


# Beds still open in this process, for the exit and signal handlers.
_open_beds: list["Bed"] = []
_open_lock = threading.Lock()
_handlers_installed = False
_bed_counter = 0


def _close_all() -> None:
    with _open_lock:
        beds = list(_open_beds)
    for bed in beds:
        bed.close()


def _on_signal(signum, _frame) -> None:
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers() -> None:
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all)
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, _on_signal)


@dataclasses.dataclass
class Link:
    """One interface of a school, joined to the upstream namespace.

    The school end gets .2 of its /24 and the upstream end .1; `extra`
    further IPv4 addresses (.3, .4, ...) and, with `ipv6`, a global IPv6
    address are added to the school end.
    """
    name: str
    extra: int = 0
    ipv6: bool = False
    # Filled in by the bed.
    subnet: str = ""
    ips: list[str] = dataclasses.field(default_factory=list)
    gateway: str = ""
    peer: str = ""


@dataclasses.dataclass
class School:
    ns: str
    index: int
    links: list[Link]
    default_link: str
    outbound_ip: str          # the source address of the default route
    resolv_conf: str
    hosts: dict[str, list[str]]
    etc_dir: str

    def link(self, name: str) -> Link:
        return next(link for link in self.links if link.name == name)


@dataclasses.dataclass
class Certs:
    dir: str

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)


@dataclasses.dataclass
class Collector:
    address: str
    port: int
    db: str
    proc: subprocess.Popen

    def rows(self, sql: str, args: tuple = ()) -> list[tuple]:
        """Reads the stand-in's database (it writes as it goes)."""
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def table(self, name: str) -> list[dict]:
        """Every row of one of the stand-in's tables, in the order stored,
        as column name -> value."""
        columns = [c[1] for c in self.rows(f"PRAGMA table_info({name})")]
        return [dict(zip(columns, row)) for row in self.rows(f"SELECT * FROM {name} ORDER BY id")]

    def violations(self) -> list[str]:
        """What the collection server's contract did not allow in the
        requests received so far, one line each: "METHOD PATH: problem"."""
        return [problem for (problem,) in self.rows("SELECT problem FROM violations ORDER BY id")]


@dataclasses.dataclass
class Dns:
    addresses: list[str]
    log: str
    proc: subprocess.Popen

    def queries(self) -> list[dict]:
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


@dataclasses.dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: bytes
    elapsed: float


def _idle_commands(names: list[str], net: str) -> list[str]:
    """`ip -batch` lines making each of `names` a veth that is up with one
    address (NET.x.y/32) and whose peer stays down."""
    commands = []
    for i, name in enumerate(names):
        commands += [f"link add {name} type veth peer name {name}p",
                     f"addr add {net}.{i // 250}.{i % 250 + 1}/32 dev {name}",
                     f"link set {name} up"]
    return commands


class Bed:
    """One upstream namespace with stand-ins and the schools joined to it."""

    def __init__(self) -> None:
        global _bed_counter
        problems = missing_prerequisites()
        if problems:
            raise BedError("; ".join(problems))
        _install_handlers()
        sweep_stale()
        self._closed = False
        self._namespaces: list[str] = []
        self._procs: list[subprocess.Popen] = []
        self._schools: list[School] = []
        self._pending: list[tuple] = []
        with _open_lock:
            _bed_counter += 1
            self._tag = f"{NAME_PREFIX}{os.getpid()}-{_bed_counter}"
            self.workdir = tempfile.mkdtemp(prefix=f"{self._tag}-work")
            _open_beds.append(self)
        try:
            self.upstream = self._add_netns("u")
            _ip("-n", self.upstream, "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Bed":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- topology -------------------------------------------------------

    def _add_netns(self, suffix: str) -> str:
        name = f"{self._tag}-{suffix}"
        self._namespaces.append(name)
        _ip("netns", "add", name)
        return name

    def add_upstream_addresses(self, *addresses: str) -> None:
        """Puts service addresses on the upstream namespace's loopback."""
        _ip_batch(self.upstream, [f"addr add {a}/32 dev lo" for a in addresses])

    def add_vanishing_addresses(self, *addresses: str) -> None:
        """Makes the upstream namespace drop every packet to `addresses`
        without a word, as a host that is gone would."""
        _ip_batch(self.upstream, [f"route add blackhole {a}/32" for a in addresses])

    def add_school(self, links: list[Link], *, resolv_conf: str | None,
                   hosts: dict[str, list[str]], certs: Certs,
                   default_link: str | None = None,
                   source_on_loopback: bool = False, exit_address: str = "",
                   idle_first: int = 0) -> School:
        """Makes a school namespace.

        The default route goes through `default_link` (the first link when
        None). With `source_on_loopback` the route's source address lives on
        the school's loopback, so it belongs to no listed interface. An
        `exit_address` (a public one, say) is added to the default link and
        made the route's source, so the servers see the school's traffic
        come from it, as from a school's NAT address; the upstream namespace
        routes it back to the school.
        `hosts` maps names to addresses for the school's hosts file.
        `resolv_conf` None makes the school's resolver file a FIFO that no
        one ever writes to: reading it blocks for ever. `idle_first`
        interfaces as add_idle_interfaces makes them (named "first0", ...)
        come before the links, so the system lists them first.
        """
        index = len(self._schools) + 1
        if index > 250 or len(links) > 8:
            raise BedError("too many schools or links")
        ns = self._add_netns(f"s{index}")
        school_side, upstream_side = ["link set lo up"], []
        school_side += _idle_commands([f"first{i}" for i in range(idle_first)], "10.98")
        for j, link in enumerate(links):
            self._plan_link(index, j, link, school_side, upstream_side)
        default = next(link for link in links
                       if link.name == (default_link or links[0].name))
        route = f"route add default via {default.gateway} dev {default.name}"
        outbound_ip = default.ips[0]
        if source_on_loopback or exit_address:
            outbound_ip = exit_address or f"10.77.{index}.2"
            device = default.name if exit_address else "lo"
            school_side.append(f"addr add {outbound_ip}/32 dev {device}")
            route += f" src {outbound_ip}"
            upstream_side.append(f"route add {outbound_ip}/32 via {default.ips[0]} "
                                 f"dev {default.peer}")
        # Only the veth end brought up first reports carrier: the school's,
        # so the school's side is done before the upstream one.
        _ip_batch(ns, school_side)
        _ip_batch(self.upstream, upstream_side)
        _ip_batch(ns, [route])
        etc_dir = self._write_etc(ns, resolv_conf, hosts, certs)
        school = School(ns=ns, index=index, links=links, default_link=default.name,
                        outbound_ip=outbound_ip, resolv_conf=resolv_conf or "", hosts=hosts,
                        etc_dir=etc_dir)
        self._schools.append(school)
        return school

    def add_idle_interfaces(self, school: School, count: int, net: str = "10.99") -> list[str]:
        """Adds `count` interfaces to a school that are up with one IPv4
        address each (NET.x.y/32) and lead nowhere: veth pairs inside the
        school whose other ends stay down. Returns their names in order."""
        names = [f"idle{i}" for i in range(count)]
        _ip_batch(school.ns, _idle_commands(names, net))
        return names

    def _plan_link(self, index: int, j: int, link: Link, school_side: list[str],
                   upstream_side: list[str]) -> None:
        link.subnet = f"10.{10 + j}.{index}.0/24"
        link.gateway = f"10.{10 + j}.{index}.1"
        link.ips = [f"10.{10 + j}.{index}.{2 + k}" for k in range(1 + link.extra)]
        link.peer = f"s{index}l{j}"
        # Made inside the school namespace with its peer straight in the
        # upstream one: neither end ever exists in the host's namespace.
        school_side.append(f"link add {link.name} type veth peer name {link.peer} "
                           f"netns {self.upstream}")
        school_side += [f"addr add {ip}/24 dev {link.name}" for ip in link.ips]
        if link.ipv6:
            school_side.append(f"addr add 2001:db8:{index}:{j}::2/64 dev {link.name} nodad")
        school_side.append(f"link set {link.name} up")
        upstream_side += [f"addr add {link.gateway}/24 dev {link.peer}",
                          f"link set {link.peer} up"]

    def _write_etc(self, ns: str, resolv_conf: str | None, hosts: dict[str, list[str]],
                   certs: Certs) -> str:
        etc_dir = os.path.join(NETNS_ETC, ns)
        os.makedirs(os.path.join(etc_dir, "ssl", "certs"))
        if resolv_conf is None:
            os.mkfifo(os.path.join(etc_dir, "resolv.conf"), 0o644)
        else:
            with open(os.path.join(etc_dir, "resolv.conf"), "w", encoding="utf-8") as f:
                f.write(resolv_conf)
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost"]
        for name, addresses in hosts.items():
            lines += [f"{address}\t{name}" for address in addresses]
        with open(os.path.join(etc_dir, "hosts"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(etc_dir, "nsswitch.conf"), "w", encoding="utf-8") as f:
            f.write(_nsswitch_conf())
        # The default trust store, holding the test CA alone.
        bundle = os.path.join(etc_dir, "ssl", "certs", "ca-certificates.crt")
        shutil.copyfile(certs.path("ca.pem"), bundle)
        return etc_dir

    def interface_order(self, school: School) -> list[str]:
        """The school's interface names in the order the system lists them."""
        out = _run([IP, "-n", school.ns, "-o", "link", "show"]).stdout.decode()
        found = []
        for line in out.splitlines():
            m = re.match(r"^(\d+):\s+([^:@\s]+)", line)
            if m:
                found.append((int(m.group(1)), m.group(2)))
        return [name for _, name in sorted(found)]

    # -- processes ------------------------------------------------------

    def _popen(self, ns: str, argv: list[str], **kwargs) -> subprocess.Popen:
        prefix = [IP, "netns", "exec", ns]
        if os.access(SETPRIV, os.X_OK):
            # Ends the child with the thread that made it, even after SIGKILL.
            prefix = [SETPRIV, "--pdeathsig", "KILL", *prefix]
        proc = subprocess.Popen(prefix + argv, **kwargs)
        self._procs.append(proc)
        return proc

    def _start_service(self, name: str, argv: list[str], ready: str) -> subprocess.Popen:
        err_path = os.path.join(self.workdir, f"{name}.stderr")
        with open(err_path, "wb") as err:
            proc = self._popen(self.upstream, argv, stdin=subprocess.DEVNULL,
                               stdout=err, stderr=err)
        self._pending.append((name, proc, ready, err_path))
        return proc

    def wait_ready(self) -> None:
        """Waits until every stand-in started so far listens."""
        deadline = time.monotonic() + READY_TIMEOUT
        for name, proc, ready, err_path in self._pending:
            while not os.path.exists(ready):
                if proc.poll() is not None or time.monotonic() > deadline:
                    with open(err_path, encoding="utf-8", errors="replace") as f:
                        detail = f.read().strip()
                    raise BedError(f"{name} did not start: {detail}")
                time.sleep(0.02)
        self._pending.clear()

    def make_certs(self, *names: str) -> Certs:
        out = os.path.join(self.workdir, "certs")
        os.makedirs(out, exist_ok=True)
        _run(["bash", MAKE_CERTS, out, *names], timeout=60)
        return Certs(out)

    def start_dns(self, addresses: list[str], config: dict) -> Dns:
        """Starts the DNS stand-in on port 53 of each (upstream) address.

        Like every stand-in it is usable once wait_ready() returned.
        """
        config_path = os.path.join(self.workdir, "dns.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        log = os.path.join(self.workdir, "dns.log")
        ready = os.path.join(self.workdir, "dns.ready")
        argv = [sys.executable, DNS_STANDIN, "--config", config_path, "--log", log,
                "--ready", ready]
        for address in addresses:
            argv += ["--listen", address]
        proc = self._start_service("dns", argv, ready)
        return Dns(addresses=addresses, log=log, proc=proc)

    def start_collector(self, address: str, port: int, certs: Certs, *,
                        untrusted: bool = False, respond: tuple[str, ...] = ()) -> Collector:
        """Starts a collection-server stand-in on an (upstream) address.

        `untrusted` presents a certificate from a CA nobody trusts;
        `respond` holds ENDPOINT=ANSWER faults.
        """
        name = f"collector-{address}-{port}"
        db = os.path.join(self.workdir, f"{name}.sqlite")
        ready = os.path.join(self.workdir, f"{name}.ready")
        cert, key = ("untrusted.pem", "untrusted.key") if untrusted else ("server.pem",
                                                                          "server.key")
        argv = [sys.executable, COLLECTOR_STANDIN, "--listen", f"{address}:{port}",
                "--cert", certs.path(cert), "--key", certs.path(key), "--db", db,
                "--ready", ready]
        for answer in respond:
            argv += ["--respond", answer]
        proc = self._start_service(name, argv, ready)
        return Collector(address=address, port=port, db=db, proc=proc)

    def start_proxy(self, address: str, port: int, names: dict[str, str],
                    tls_ports: dict[int, tuple[str, str]] | None = None) -> str:
        """Starts an HTTP CONNECT (and SOCKS5) proxy on an (upstream) address
        that tunnels to `names` (name -> address), with HTTPS proxy ports
        `tls_ports` (port -> certificate and key paths) beside; returns its
        query log's path."""
        name = f"proxy-{address}-{port}"
        log = os.path.join(self.workdir, f"{name}.log")
        ready = os.path.join(self.workdir, f"{name}.ready")
        argv = [sys.executable, PROXY_STANDIN, "--listen", f"{address}:{port}", "--log", log,
                "--ready", ready]
        for tls_port, (cert, key) in (tls_ports or {}).items():
            argv += ["--tls-listen", f"{tls_port}:{cert}:{key}"]
        for host, target in names.items():
            argv += ["--map", f"{host}={target}"]
        self._start_service(name, argv, ready)
        return log

    def start_upstream(self, name: str, argv: list[str]) -> subprocess.Popen:
        """Starts a server of the caller's own in the upstream namespace,
        its output in WORKDIR/NAME.log; the caller waits until it serves.
        close() ends it like every stand-in."""
        with open(os.path.join(self.workdir, f"{name}.log"), "wb") as log:
            return self._popen(self.upstream, argv, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log)

    def capture_upstream(self, argv: list[str], *,
                         timeout: float = COMMAND_TIMEOUT) -> subprocess.CompletedProcess:
        """Runs a short command in the upstream namespace."""
        return _run([IP, "netns", "exec", self.upstream, *argv], check=False, timeout=timeout,
                    env={"PATH": SEARCH_PATH})

    def start(self, school: School, argv: list[str], *, env: dict,
              **kwargs) -> subprocess.Popen:
        """Starts a program inside a school namespace with exactly `env`."""
        return self._popen(school.ns, argv, env=env, **kwargs)

    def run(self, school: School, argv: list[str], *, env: dict, stdin: bytes | None,
            timeout: float) -> Result:
        """Runs a program in a school; `stdin` None means the null device."""
        began = time.monotonic()
        proc = self.start(school, argv, env=env,
                          stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            err += f"\n[bed: killed after {timeout}s]".encode()
        return Result(proc.returncode, out, err, time.monotonic() - began)

    def pids(self, school: School) -> list[int]:
        """The processes running in a school's namespace."""
        out = _ip("netns", "pids", school.ns, check=False).stdout.decode(errors="replace")
        return [int(word) for word in out.split() if word.isdigit()]

    def capture(self, school: School, argv: list[str]) -> subprocess.CompletedProcess:
        """Runs a short command in a school with a plain environment."""
        return _run([IP, "netns", "exec", school.ns, *argv], check=False,
                    env={"PATH": SEARCH_PATH})

    # -- teardown -------------------------------------------------------

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        for proc in self._procs:
            if proc.poll() is None:
                proc.terminate()
        deadline = time.monotonic() + STOP_TIMEOUT
        for proc in self._procs:
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for ns in reversed(self._namespaces):
            _remove_netns(ns)
        shutil.rmtree(self.workdir, ignore_errors=True)
        with _open_lock:
            if self in _open_beds:
                _open_beds.remove(self)


def _nsswitch_conf() -> str:
    """The host's nsswitch.conf with host names looked up in files, then DNS."""
    try:
        with open("/etc/nsswitch.conf", encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    lines = [line for line in lines if not re.match(r"^\s*hosts\s*:", line)]
    return "\n".join(lines + ["hosts: files dns"]) + "\n"


def split_base_url(url: str) -> tuple[str, int]:
    """Host name and port of an https:// base URL."""
    m = re.fullmatch(r"https://([^/:\[\]]+)(?::(\d+))?/*", url)
    if not m:
        raise BedError(f"cannot place a stand-in for {url}")
    host = m.group(1)
    try:
        ipaddress.ip_address(host)
        raise BedError(f"the collection server must be named by host name: {url}")
    except ValueError:
        pass
    return host, int(m.group(2) or 443)
