"""The collection server as it is deployed, inside a test bed: the shipped
nginx site (deploy/nginx/netcheck-collector.conf) in front of the built
`netcheck-collector serve`, both in the bed's upstream namespace.

    collector = RealCollector(bed, program, "10.43.0.1", 443, "collector.example.org",
                              certs)
    collector.start()           # migrate, serve, nginx; returns once both listen
    collector.uploads()         # what the store holds, read back with export
    collector.kill(); collector.start_serve()   # kill -9 and a fresh start

The site is used as shipped except for what a test bed must change: the
paths (certificate and key from the bed's test CA, nginx's own files in the
bed's scratch directory), the server name, the listening address (the
world's address for the server, no IPv6) and the upstream (the collector on
the namespace's loopback). The collector's store is an SQLite database in
the scratch directory, or a PostgreSQL URL (testbed/postgres.py), or, with
`tmpfs_bytes`, an SQLite database on a tmpfs of that size mounted in a
mount namespace of the collector's own, so that the mount goes away with
the process, whatever ends it. `exit_lists` (line -> the list's text, one
range a line) are written beside its settings and named in them; without
them the collector reads the probe zone's ACLs where it would on a server.

nginx writes an access log of JSON lines, one per request, which stands in
for the stand-in's request and connection tables. bed.close() ends every
process; nothing here outlives the bed.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import netbed

TESTBED_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTBED_DIR)
SITE = os.path.join(ROOT, "deploy", "nginx", "netcheck-collector.conf")

# The collector's own place on the namespace's loopback, nginx's upstream
# (another port for each further collector in one bed).
BACKEND_ADDRESS = "127.0.0.1"
BACKEND_PORT = 7420
READY_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0
NGINX_TEMP_KINDS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")

# One line per request nginx handled: who, what, and the answer.
ACCESS_LOG_FORMAT = ('{"peer":"$remote_addr","connection":$connection,'
                     '"method":"$request_method","path":"$request_uri",'
                     '"content_type":"$content_type","status":$status,'
                     '"upstream_status":"$upstream_status"}')


def missing_prerequisites() -> list[str]:
    """What keeps the real collector from running here (empty when nothing)."""
    problems = []
    for tool in ("nginx", "unshare", "nsenter", "mount", "ss"):
        if shutil.which(tool, path=netbed.SEARCH_PATH) is None:
            problems.append(f"{tool} is not installed")
    return problems


def _replace(text: str, old: str, new: str, times: int = 1) -> str:
    if text.count(old) != times:
        raise netbed.BedError(f"the shipped nginx site should hold {old!r} {times} time(s)")
    return text.replace(old, new)


def site(address: str, port: int, host: str, cert: str, key: str, upstream: str) -> str:
    """The shipped site with the bed's address, name, certificate and
    collector substituted, and nothing else changed."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    text = _replace(text, "/etc/ssl/netcheck-collector/fullchain.pem", cert)
    text = _replace(text, "/etc/ssl/netcheck-collector/privkey.pem", key)
    text = _replace(text, "server_name collector.school.example;", f"server_name {host};", 2)
    text = _replace(text, "listen 80;", f"listen {address}:80;")
    text = _replace(text, "listen 443 ssl http2;", f"listen {address}:{port} ssl http2;")
    text = _replace(text, "    listen [::]:80;\n", "")
    text = _replace(text, "    listen [::]:443 ssl http2;\n", "")
    return _replace(text, "server 127.0.0.1:7420;", f"server {upstream};")


def main_conf(prefix: str) -> str:
    """nginx.conf for one process in the foreground that includes the site
    in its http block, as Debian's does."""
    temp = "".join(f"  {kind}_temp_path {os.path.join(prefix, kind)};\n"
                   for kind in NGINX_TEMP_KINDS)
    return (f"daemon off;\nmaster_process off;\npid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/error.log;\n"
            # More than the site's own per-address cap, so that cap is the
            # one a test meets.
            "worker_rlimit_nofile 4096;\nevents { worker_connections 2048; }\n"
            f"http {{\n  log_format netcheck escape=json '{ACCESS_LOG_FORMAT}';\n"
            f"  access_log {prefix}/access.log netcheck;\n{temp}"
            f"  include {prefix}/site.conf;\n}}\n")


class RealCollector:
    """nginx and netcheck-collector in a bed's upstream namespace, serving
    https://HOST:PORT/ on `address`."""

    def __init__(self, bed: netbed.Bed, program: str, address: str, port: int, host: str,
                 certs: netbed.Certs, *, database: str = "", tmpfs_bytes: int = 0,
                 max_connections: int = 0, backend_port: int = BACKEND_PORT,
                 exit_lists: dict[str, str] | None = None, name: str = "") -> None:
        self.bed = bed
        self.program = program
        self.address = address
        self.port = port
        self.host = host
        self.certs = certs
        self.tmpfs_bytes = tmpfs_bytes
        self.max_connections = max_connections
        self.backend_port = backend_port
        self.exit_lists = dict(exit_lists or {})
        self.name = name or f"real-{address}-{port}"
        self.dir = os.path.join(bed.workdir, self.name)
        self.nginx_dir = os.path.join(self.dir, "nginx")
        # On a tmpfs the store lives in this directory of the collector's
        # own mount namespace; seen from outside through /proc/PID/root.
        self.store_dir = os.path.join(self.dir, "store")
        os.makedirs(self.store_dir)
        self.database = database or os.path.join(self.store_dir, "records.db")
        self.serve_proc: subprocess.Popen | None = None
        self.nginx_proc: subprocess.Popen | None = None
        self._serve_count = 0

    # -- settings -----------------------------------------------------------

    def config_text(self) -> str:
        lines = [f'listen = "{BACKEND_ADDRESS}:{self.backend_port}"',
                 f'database = "{self.database}"',
                 'trusted_proxies = ["127.0.0.1"]']
        if self.max_connections:
            lines.append(f"max_connections = {self.max_connections}")
        if self.exit_lists:
            lists = ", ".join(f'{line} = "{self.exit_list_path(line)}"'
                              for line in self.exit_lists)
            lines.append(f"exit_lists = {{ {lists} }}")
        return "\n".join(lines) + "\n"

    def exit_list_path(self, line: str) -> str:
        return os.path.join(self.dir, f"exit-{line}.txt")

    @property
    def config(self) -> str:
        return os.path.join(self.dir, "collector.conf")

    @property
    def access_log(self) -> str:
        return os.path.join(self.nginx_dir, "access.log")

    @property
    def log(self) -> str:
        """The collector's standard error, of every start so far."""
        return os.path.join(self.dir, "serve.log")

    # -- processes ------------------------------------------------------------

    def start(self) -> "RealCollector":
        for line, text in self.exit_lists.items():
            with open(self.exit_list_path(line), "w", encoding="utf-8") as f:
                f.write(text)
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(self.config_text())
        if not self.tmpfs_bytes:
            done = subprocess.run([self.program, "--config", self.config, "migrate"],
                                  capture_output=True, timeout=READY_TIMEOUT)
            if done.returncode != 0:
                raise netbed.BedError(f"{self.name}: migrate failed: "
                                      f"{done.stderr.decode(errors='replace')}")
        self.start_serve()
        self._start_nginx()
        return self

    def start_serve(self) -> None:
        """Starts `serve` (again) and waits until it listens."""
        if self.serve_proc is not None and self.serve_proc.poll() is None:
            raise netbed.BedError(f"{self.name}: serve already runs")
        self._serve_count += 1
        mark = f"--- start {self._serve_count}\n"
        with open(self.log, "a", encoding="utf-8") as log:
            log.write(mark)
        if self.tmpfs_bytes:
            # A mount namespace of the process's own: the tmpfs is gone with
            # it. migrate first, on the fresh tmpfs.
            script = ('mount -t tmpfs -o size="$1",mode=0700 netcheck-store "$2" && '
                      '"$3" --config "$4" migrate && exec "$3" --config "$4" serve')
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                    "sh", str(self.tmpfs_bytes), self.store_dir, self.program, self.config]
        else:
            argv = [self.program, "--config", self.config, "serve"]
        with open(self.log, "ab") as log:
            self.serve_proc = self.bed._popen(self.bed.upstream, argv,
                                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self._wait(lambda: self._log_since(mark).find("serving on") >= 0, self.serve_proc,
                   "netcheck-collector serve")

    def _start_nginx(self) -> None:
        os.makedirs(self.nginx_dir)
        for kind in NGINX_TEMP_KINDS:
            os.mkdir(os.path.join(self.nginx_dir, kind))
        with open(os.path.join(self.nginx_dir, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site(self.address, self.port, self.host, self.certs.path("server.pem"),
                         self.certs.path("server.key"), f"{BACKEND_ADDRESS}:{self.backend_port}"))
        conf = os.path.join(self.nginx_dir, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(main_conf(self.nginx_dir))
        error_log = os.path.join(self.nginx_dir, "error.log")
        self.nginx_proc = self.bed._popen(
            self.bed.upstream, ["nginx", "-p", self.nginx_dir, "-e", error_log, "-c", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": netbed.SEARCH_PATH})
        self._wait(lambda: self._listens(self.address, self.port), self.nginx_proc, "nginx",
                   error_log)

    def _listens(self, address: str, port: int) -> bool:
        out = self.bed.capture_upstream(["ss", "-Hltn", f"src {address}:{port}"])
        return bool(out.stdout.strip())

    def _log_since(self, mark: str) -> str:
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().rpartition(mark)[2]

    def _wait(self, ready, proc: subprocess.Popen, what: str, log: str = "") -> None:
        deadline = time.monotonic() + READY_TIMEOUT
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                with open(log or self.log, encoding="utf-8", errors="replace") as f:
                    detail = f.read().strip()
                raise netbed.BedError(f"{self.name}: {what} did not start: {detail}")
            time.sleep(0.05)

    def kill(self) -> None:
        """kill -9 of `serve` (and, on a tmpfs, the mount with it)."""
        self.serve_proc.send_signal(signal.SIGKILL)
        self.serve_proc.wait(timeout=STOP_TIMEOUT)

    def pid(self) -> int:
        """The collector's process: setpriv, ip netns exec, unshare and sh
        each exec the next, so the one Popen started."""
        return self.serve_proc.pid

    def store_path(self, name: str = "") -> str:
        """A file of the store's directory as this process sees it."""
        path = os.path.join(self.store_dir, name)
        return f"/proc/{self.pid()}/root{path}" if self.tmpfs_bytes else path

    # -- what it stored ---------------------------------------------------------

    def export(self) -> bytes:
        """`export --format raw` of the store, as it is now: each upload with
        its body as received."""
        argv = [self.program, "--config", self.config, "export", "--format", "raw"]
        if self.tmpfs_bytes:
            # In the collector's mount namespace, where its tmpfs is: SQLite
            # resolves the links of a path, /proc/PID/root's too.
            argv = ["nsenter", f"--target={self.pid()}", "--mount", "--", *argv]
        done = subprocess.run(argv, capture_output=True, timeout=READY_TIMEOUT)
        if done.returncode != 0:
            raise netbed.BedError(f"{self.name}: export failed: "
                                  f"{done.stderr.decode(errors='replace')}")
        return done.stdout

    def uploads(self) -> list[dict]:
        """Every stored upload, in order: export's members, with "body" the
        record's bytes exactly as stored."""
        found = []
        for line in self.export().splitlines():
            row = json.loads(line)
            # A structural ,"record": can only be export's own: inside a
            # JSON string every quote is escaped.
            marker = b',"record":'
            row["body"] = line[line.index(marker) + len(marker):-1]
            found.append(row)
        return found

    def requests(self) -> list[dict]:
        """The requests nginx handled so far, one dict each (see
        ACCESS_LOG_FORMAT)."""
        try:
            with open(self.access_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # -- the stand-in's face, for the suites that read both ----------------------

    def table(self, name: str) -> list[dict]:
        """Rows as the stand-in's tables give them: "records" (the stored
        records' members), "requests" and "connections" (from nginx's log)."""
        if name == "records":
            return [row["record"] for row in self.uploads()]
        if name == "requests":
            return self.requests()
        if name == "connections":
            seen = {}
            for request in self.requests():
                seen.setdefault(request["connection"], {"peer": request["peer"]})
            return list(seen.values())
        raise KeyError(name)

    def violations(self) -> list[str]:
        """What the contract does not allow in the stored bodies: a stored
        body holds exactly the bytes the client sent, so this is the check
        the stand-in makes on every body it receives."""
        import collector_contract
        contract = collector_contract.Contract.load()
        return [problem for row in self.uploads()
                for problem in contract.body_problems("POST", "/api/client_submit",
                                                      "application/json", row["body"])]


if __name__ == "__main__":
    sys.exit("a module of the test bed; see probeworld.py")
