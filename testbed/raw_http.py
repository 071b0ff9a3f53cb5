"""HTTP/1.1 byte for byte, from the test's own process into a bed's
namespace: what a test writes is what the server reads (no HTTP library in
between to tidy it up), over TLS or plain TCP.

    with RawClient(bed.upstream, "10.43.0.1", 443, tls=context, host=name) as client:
        client.send(b"GET /api/ip HTTP/1.1\\r\\nHost: ...\\r\\n\\r\\n")
        answers = client.answers(1, timeout=5)

The socket is made inside the namespace (setns(2) on a thread of its own,
which ends with it) and then used from any thread; the test's process
never joins the namespace. Needs root and Linux.
"""

from __future__ import annotations

import ctypes
import dataclasses
import os
import socket
import ssl
import threading
import time

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(ns: str) -> socket.socket:
    """A TCP socket of the network namespace `ns` (as `ip netns` names it)."""
    made: dict = {}

    def make() -> None:
        try:
            fd = os.open(os.path.join("/run/netns", ns), os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    errno = ctypes.get_errno()
                    raise OSError(errno, f"setns {ns}: {os.strerror(errno)}")
            finally:
                os.close(fd)
            made["socket"] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except BaseException as e:  # handed to the caller's thread
            made["error"] = e

    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    return made["socket"]


@dataclasses.dataclass
class Answer:
    status: int
    head: bytes
    body: bytes

    def header(self, name: str) -> str | None:
        for line in self.head.split(b"\r\n")[1:]:
            key, _, value = line.partition(b":")
            if key.strip().lower() == name.lower().encode():
                return value.strip().decode("latin-1")
        return None


def _parse_one(data: bytes, closed: bool) -> tuple[Answer | None, bytes]:
    """The first whole answer in `data` and what follows it; (None, data)
    while it is not whole. Interim (1xx) answers are passed over."""
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return None, data
        head = data[:end]
        rest = data[end + 4:]
        try:
            status = int(head.split(b" ", 2)[1])
        except (IndexError, ValueError):
            raise ValueError(f"not an HTTP answer: {head[:200]!r}") from None
        if 100 <= status < 200:
            data = rest
            continue
        answer = Answer(status, head, b"")
        length = answer.header("Content-Length")
        if length is not None:
            if len(rest) < int(length):
                return None, data
            answer.body = rest[:int(length)]
            return answer, rest[int(length):]
        if (answer.header("Transfer-Encoding") or "").lower() == "chunked":
            body, position = b"", 0
            while True:
                line_end = rest.find(b"\r\n", position)
                if line_end < 0:
                    return None, data
                size = int(rest[position:line_end].split(b";")[0], 16)
                if len(rest) < line_end + 2 + size + 2:
                    return None, data
                body += rest[line_end + 2:line_end + 2 + size]
                position = line_end + 2 + size + 2
                if size == 0:
                    answer.body = body
                    return answer, rest[position:]
        # Neither: the body runs to the end of the connection.
        if not closed:
            return None, data
        answer.body = rest
        return answer, b""


class RawClient:
    """One connection to `address`:`port` in namespace `ns`; TLS when a
    context is given (HTTP/1.1 only: no ALPN is offered)."""

    def __init__(self, ns: str, address: str, port: int, *, tls: ssl.SSLContext | None = None,
                 host: str = "", timeout: float = 10.0) -> None:
        raw = socket_in(ns)
        try:
            raw.settimeout(timeout)
            raw.connect((address, port))
            self.sock = tls.wrap_socket(raw, server_hostname=host) if tls else raw
        except BaseException:
            raw.close()
            raise
        self.received = b""  # every byte the server sent
        self._unparsed = b""
        self.closed = False
        self._parsed: list[Answer] = []

    def __enter__(self) -> "RawClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.sock.close()

    def send(self, data: bytes) -> bool:
        """Writes `data`; False when the server no longer takes it."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def _read(self, deadline: float) -> bool:
        """Reads what comes before `deadline`; False once nothing more will."""
        if self.closed:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(1 << 16)
        except (socket.timeout, TimeoutError):
            return False
        except (ConnectionResetError, ssl.SSLError, OSError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.received += chunk
        self._unparsed += chunk
        return True

    def answers(self, count: int, timeout: float) -> list[Answer]:
        """Reads until `count` whole answers are in, the server closes, or
        `timeout` passes; the whole answers so far."""
        deadline = time.monotonic() + timeout
        while True:
            self._take_answers()
            if len(self._parsed) >= count or not self._read(deadline):
                self._take_answers()
                return list(self._parsed)

    def _take_answers(self) -> None:
        while True:
            answer, self._unparsed = _parse_one(self._unparsed, self.closed)
            if answer is None:
                break
            self._parsed.append(answer)

    def wait_closed(self, timeout: float) -> bool:
        """Reads (and keeps) whatever comes until the server closes; True
        when it did within `timeout`."""
        deadline = time.monotonic() + timeout
        while self._read(deadline):
            pass
        self._take_answers()
        return self.closed
