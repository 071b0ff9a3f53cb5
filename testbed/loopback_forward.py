"""A TCP forwarder from this machine's loopback into a bed's namespace, so
that a browser on the machine reaches a server of the bed.

    with Forwarder(bed.upstream, ("10.43.0.1", 443), port=8443) as forward:
        forward.port        # 127.0.0.1:PORT leads to 10.43.0.1:443 in the bed

It listens on 127.0.0.1 only, in this process's own namespace, and opens
each connection's other end from threads inside the bed's namespace (a
socket belongs to the namespace of the thread that made it), so nothing of
the bed is joined to the machine's network and only this machine's own
programs can connect. Bytes pass through untouched: TLS ends at the bed's
server. It listens on `port`, or on a free port the kernel picks when that
one is taken (or 0).

Every wait is bounded: a connection into the bed gets CONNECT_TIMEOUT, an
idle connection is closed after IDLE_TIMEOUT, at most MAX_CONNECTIONS are
open at once. Leaving the `with` block closes the listener and every
connection and waits for the threads, so none of them keeps the bed's
namespace alive once the bed is removed.

Python 3 standard library only; needs root on Linux (setns).
"""

from __future__ import annotations

import ctypes
import errno
import os
import select
import socket
import threading

CONNECT_TIMEOUT = 5.0
IDLE_TIMEOUT = 120.0
MAX_CONNECTIONS = 64
# How often the listening thread looks whether it should stop.
POLL_INTERVAL = 0.2
START_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0
CHUNK = 64 * 1024
_CLONE_NEWNET = 0x40000000


def enter_namespace(name: str) -> None:
    """Moves the calling thread into the network namespace `name` (as `ip
    netns` names it); the threads it starts afterwards are in it too."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            number = ctypes.get_errno()
            raise OSError(number, f"setns {name}: {os.strerror(number)}")
    finally:
        os.close(fd)


class Forwarder:
    def __init__(self, namespace: str, target: tuple[str, int], *, port: int = 0) -> None:
        self.namespace = namespace
        self.target = target
        self.wanted = port
        self.port = 0
        self._listener: socket.socket | None = None
        self._thread: threading.Thread | None = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._open: set[socket.socket] = set()
        self._workers: set[threading.Thread] = set()

    def __enter__(self) -> "Forwarder":
        self._listener = self._listen()
        self.port = self._listener.getsockname()[1]
        started = threading.Event()
        failure: list[BaseException] = []
        self._thread = threading.Thread(target=self._serve, args=(started, failure),
                                        name="forward-listen", daemon=True)
        self._thread.start()
        if not started.wait(START_TIMEOUT) or failure:
            self.close()
            raise OSError(f"the forwarder into {self.namespace} did not start: "
                          f"{failure[0] if failure else 'no answer'}")
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _listen(self) -> socket.socket:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            try:
                listener.bind(("127.0.0.1", self.wanted))
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            listener.settimeout(POLL_INTERVAL)
        except BaseException:
            listener.close()
            raise
        return listener

    def _serve(self, started: threading.Event, failure: list) -> None:
        # The listener was made before this thread moved: it stays on this
        # machine's loopback, while what the thread makes from here on is in
        # the bed.
        try:
            enter_namespace(self.namespace)
        except OSError as e:
            failure.append(e)
            started.set()
            return
        started.set()
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                if len(self._workers) >= MAX_CONNECTIONS or self._stop.is_set():
                    client.close()
                    continue
                worker = threading.Thread(target=self._carry, args=(client,),
                                          name="forward-carry", daemon=True)
                self._workers.add(worker)
                self._open.add(client)
            worker.start()

    def _carry(self, client: socket.socket) -> None:
        upstream = None
        try:
            upstream = socket.create_connection(self.target, timeout=CONNECT_TIMEOUT)
            with self._lock:
                self._open.add(upstream)
                stopping = self._stop.is_set()
            if not stopping:
                self._pump(client, upstream)
        except OSError:
            pass
        finally:
            with self._lock:
                for sock in (client, upstream):
                    if sock is not None:
                        self._open.discard(sock)
                        sock.close()
                self._workers.discard(threading.current_thread())

    @staticmethod
    def _pump(client: socket.socket, upstream: socket.socket) -> None:
        """Both directions until both have ended, or nothing moved for
        IDLE_TIMEOUT; an end of one direction is passed on as a half close."""
        client.settimeout(None)
        upstream.settimeout(None)
        other = {client: upstream, upstream: client}
        reading = [client, upstream]
        while reading:
            ready, _, _ = select.select(reading, [], [], IDLE_TIMEOUT)
            if not ready:
                return
            for sock in ready:
                data = sock.recv(CHUNK)
                if data:
                    other[sock].sendall(data)
                    continue
                reading.remove(sock)
                try:
                    other[sock].shutdown(socket.SHUT_WR)
                except OSError:
                    return

    def close(self) -> None:
        """Stops listening, ends every connection and waits (bounded) for
        the threads."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(STOP_TIMEOUT)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        with self._lock:
            for sock in self._open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            workers = list(self._workers)
        for worker in workers:
            worker.join(STOP_TIMEOUT)
