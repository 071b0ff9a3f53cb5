#!/usr/bin/env python3
"""A PostgreSQL server of a test's own, for the end-to-end suites.

    with PostgresServer() as server:
        run_collector("--database", server.url)
        server.stop()    # the database goes away mid-run
        server.start()   # and comes back
        server.freeze()  # takes connections, answers nothing
        server.thaw()

A fresh cluster in a temporary directory, listening on a Unix socket there
and on no network address (or also on 127.0.0.1:PORT with tcp_port=PORT).
When the suite runs as root the server runs as the postgres account (else
nobody), since it refuses root. Leaving the block stops the server and
removes the directory, also after an exception. Every step is bounded.

    python3 testbed/postgres.py     starts one, prints its URL, and stops it
                                    again on Enter or Ctrl-C
"""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

# How long initdb, a start and a stop may each take, in seconds.
STEP_TIMEOUT = 60


class PostgresUnavailable(Exception):
    """The machine lacks PostgreSQL's server programs or an account to run
    them as; a suite skips (outside CI) on it."""


def server_programs():
    """The folder of the newest installed server programs (Debian keeps each
    major version apart), else "" to find them on PATH."""
    found = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = initdb.split("/")[4]
        if version.isdigit():
            found.append((int(version), os.path.dirname(initdb)))
    if found:
        return max(found)[1]
    if shutil.which("initdb"):
        return ""
    raise PostgresUnavailable("PostgreSQL's server programs (initdb, pg_ctl) are not installed")


class PostgresServer:
    def __init__(self, tcp_port=None, prefix=()):
        """`prefix` is put before each server program's command line: with
        ["ip", "netns", "exec", NS] the server lives in that network
        namespace, and is ended with whatever is left in it when the
        namespace is removed."""
        self.bin = server_programs()
        self.tcp_port = tcp_port
        self.prefix = list(prefix)
        self.dir = None
        self.running = False
        self.frozen = False
        self.user = None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    self.user = pwd.getpwnam(name)
                    break
                except KeyError:
                    continue
            if self.user is None:
                raise PostgresUnavailable("running as root, with no account to run the server as")

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    @property
    def log(self):
        return os.path.join(self.dir, "server.log")

    @property
    def url(self):
        """The store location of the database "postgres", over the socket."""
        return f"postgresql:///postgres?host={self.dir}&port={self.port}&user=postgres"

    @property
    def port(self):
        return self.tcp_port or 5432

    def _run(self, program, *args):
        argv = [os.path.join(self.bin, program) if self.bin else program, *args]
        if self.user is not None:
            argv = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                    "--clear-groups", *argv]
        argv = [*self.prefix, *argv]
        with open(os.path.join(self.dir, "commands.log"), "ab") as log:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                  timeout=STEP_TIMEOUT).returncode == 0

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-pg-")
        try:
            if self.user is not None:
                os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
            # No sync: a test's cluster need not outlive a power cut.
            if not self._run("initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                             "-E", "UTF8", "--locale=C", "--no-sync"):
                raise RuntimeError(f"initdb failed; see {self.dir}/commands.log")
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self):
        listen = "127.0.0.1" if self.tcp_port else "''"
        options = f"-c listen_addresses={listen} -k {self.dir} -p {self.port}"
        self.running = True  # a start that timed out may leave a server behind
        if not self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "30",
                         "-o", options, "start"):
            with open(self.log, errors="replace") as log:
                raise RuntimeError("the PostgreSQL server did not start:\n" + log.read())

    def stop(self, mode="fast"):
        """Stops the server: "fast" ends open connections; "immediate" is a
        crash, recovered on the next start."""
        if self.running and self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "30",
                                      "stop"):
            self.running = False
        return not self.running

    def _processes(self):
        """The postmaster, then its children (each backend is a process group
        of its own, so no group holds them all)."""
        with open(os.path.join(self.data, "postmaster.pid")) as pidfile:
            server = int(pidfile.readline())
        children = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if entry.isdigit() and int(fields[1]) == server:
                children.append(int(entry))
        return [server, *children]

    def freeze(self):
        """Halts every process of the server: connections are taken by the
        kernel and never answered."""
        for pid in self._processes():
            os.kill(pid, signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        for pid in reversed(self._processes()):
            os.kill(pid, signal.SIGCONT)
        self.frozen = False

    def __exit__(self, *exc):
        try:
            if self.frozen:
                self.thaw()
            if self.running and not self.stop():
                self.stop("immediate")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


def main():
    try:
        with PostgresServer() as server:
            print(server.url, flush=True)
            try:
                input()
            except (EOFError, KeyboardInterrupt):
                pass
    except PostgresUnavailable as why:
        print(why, file=sys.stderr)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
