"""The collection server's console in a real browser, inside a test bed.

    with ConsoleBed(program, database="sqlite") as bed:   # or "postgres"
        bed.upload(Seed("北京市第一中学", dns="telecom", exit="unicom"))
        bed.add_account("admin", "password", "admin")
        with Browser(bed, downloads="/tmp/...") as browser:
            browser.open("/admin/login")
            browser.driver.find_element(...)

The built netcheck-collector behind the shipped nginx site (RealCollector)
in the bed's upstream namespace, with an exit list of public addresses for
each line; a record's caller is one of those addresses, put on the
namespace's loopback, so its exit line is the list's. Headless Chromium and
its WebDriver run in the same namespace, which has no route anywhere: the
server's name is mapped to the bed's address by the browser's own host
rules, every other name fails, and the browser trusts the bed's test CA
through a private NSS database in a temporary home, as a user's browser
trusts an added root.

Every wait is bounded; Browser's exit ends the browser and its driver and
removes the temporary home, ConsoleBed's the servers and the bed, also
after an exception.
"""

from __future__ import annotations

import ctypes
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import netbed
import postgres
import real_collector

SERVER_HOST = "collector.example.org"
SERVER_ADDRESS = "10.43.0.1"
SERVER_PORT = 443
BASE_URL = f"https://{SERVER_HOST}/"

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CERTUTIL = "/usr/bin/certutil"

# How long one upload, one page load, one WebDriver command and one
# download may take, in seconds, times NETCHECK_TEST_SLACK_SCALE (raised
# for loaded machines and instrumented builds).
_SCALE = float(os.environ.get("NETCHECK_TEST_SLACK_SCALE") or 1)
UPLOAD_TIMEOUT = 15.0 * _SCALE
PAGE_TIMEOUT = 30.0 * _SCALE
COMMAND_TIMEOUT = 60.0 * _SCALE
DOWNLOAD_TIMEOUT = 30.0 * _SCALE

# Each line's exit list: one /24 of public addresses (only ever put on the
# bed's loopback), in the exit_lists order of the collector's settings.
EXIT_RANGES = {"mobile": "1.0.3", "telecom": "1.0.1", "unicom": "1.0.2", "education": "1.0.4"}
# Callers in none of the lists.
UNLISTED_RANGE = "1.0.9"
# The probe's answer on each line, as the program writes it.
PROBE_ANSWERS = {"mobile": "112.0.0.139 (移动)", "telecom": "218.0.0.189 (电信)",
                 "unicom": "221.0.0.130 (联通)", "education": "166.111.0.61 (教育网)"}
PROBE_FAILED = "解析失败: 超时"


def missing_prerequisites() -> list[str]:
    """What keeps the browser from running here (empty when nothing)."""
    problems = []
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver"),
                          (CERTUTIL, "libnss3-tools")):
        if not os.access(path, os.X_OK):
            problems.append(f"{path} is not installed ({package})")
    try:
        import selenium  # noqa: F401
    except ImportError:
        problems.append("Python's selenium is not installed (python3-selenium)")
    return problems


@dataclasses.dataclass(frozen=True)
class Seed:
    """One record to upload: the school, the DNS line its probe shows (a
    line's name, None for 未知 answers, "failed" for a failed lookup) and
    the exit line of its caller (None: in no list). `host` tells apart the
    callers of one line."""
    school: str
    dns: str | None
    exit: str | None
    host: int = 10

    @property
    def caller(self) -> str:
        return f"{EXIT_RANGES[self.exit] if self.exit else UNLISTED_RANGE}.{self.host}"

    @property
    def probe_result(self) -> str:
        if self.dns == "failed":
            return PROBE_FAILED
        return PROBE_ANSWERS[self.dns] if self.dns else "192.0.2.1 (未知)"

    def record(self) -> dict:
        local = f"192.168.{self.host}.20"
        return {"school": self.school, "local_ip": local, "public_ip": self.caller,
                "configured_dns": "192.168.1.1, 114.114.114.114",
                "interfaces_info": f"eth0|{local}|192.168.1.1,114.114.114.114",
                "routes": "Kernel IP routing table\nDestination Gateway Genmask Flags Iface\n"
                          "0.0.0.0 192.168.1.1 0.0.0.0 UG eth0\n",
                "outbound_if": f"eth0 ({local})", "c4_result": self.probe_result}

    def body(self) -> bytes:
        """The record in the program's byte form, the only one the server
        takes: compact, members in order, UTF-8 raw but for <, >, & and the
        two JavaScript line ends (which only ever stand inside strings)."""
        text = json.dumps(self.record(), ensure_ascii=False, separators=(",", ":"))
        for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                             ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
            text = text.replace(raw, escaped)
        return text.encode()


class Collector(real_collector.RealCollector):
    """RealCollector with exit list files of the bed's own, named as given
    (relative ones from the bed's scratch directory, so that a record's page
    shows the same name on every run)."""

    def __init__(self, *args, list_files: dict[str, str], **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.list_files = list_files

    def config_text(self) -> str:
        lists = ", ".join(f'{line} = "{path}"' for line, path in self.list_files.items())
        return super().config_text() + f"exit_lists = {{ {lists} }}\n"


class ConsoleBed:
    """The collector on SQLite or PostgreSQL behind nginx, in a bed."""

    def __init__(self, program: str, database: str = "sqlite", *,
                 relative_lists: bool = False) -> None:
        """`relative_lists` names the exit list files relative to the
        scratch directory (exit-lists/LINE.txt): the same on every run."""
        if database not in ("sqlite", "postgres"):
            raise ValueError(f"no such store: {database}")
        self.program = program
        self.relative_lists = relative_lists
        self.database = database
        self.bed: netbed.Bed | None = None
        self.pg: postgres.PostgresServer | None = None
        self.collector: Collector | None = None
        self._callers: set[str] = set()
        # The browser open on the bed, closed first: its thread, this
        # process's main one, is in the bed's namespace until then, where
        # removing the bed would kill it.
        self.browser: Browser | None = None

    def __enter__(self) -> "ConsoleBed":
        try:
            self.bed = netbed.Bed()
            self._close_on_signals()
            self.certs = self.bed.make_certs(SERVER_HOST)
            self.bed.add_upstream_addresses(SERVER_ADDRESS)
            url = ""
            if self.database == "postgres":
                # In the bed's namespace: removing the bed ends it whatever
                # ends this process.
                self.pg = postgres.PostgresServer(prefix=[netbed.IP, "netns", "exec",
                                                          self.bed.upstream])
                self.pg.__enter__()
                url = self.pg.url
            lists = {}
            os.mkdir(os.path.join(self.bed.workdir, "exit-lists"))
            for line, prefix in EXIT_RANGES.items():
                lists[line] = os.path.join("exit-lists", f"{line}.txt")
                with open(os.path.join(self.bed.workdir, lists[line]), "w",
                          encoding="utf-8") as f:
                    f.write(f"{prefix}.0/24\n")
                if not self.relative_lists:
                    lists[line] = os.path.join(self.bed.workdir, lists[line])
            self.collector = Collector(self.bed, self.program, SERVER_ADDRESS, SERVER_PORT,
                                       SERVER_HOST, self.certs, database=url,
                                       list_files=lists, name="console")
            # The collector's programs start in the bed's scratch directory,
            # where relative list names are found.
            here = os.getcwd()
            os.chdir(self.bed.workdir)
            try:
                self.collector.start()
            finally:
                os.chdir(here)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        try:
            if self.browser is not None:
                self.browser.close()
            if self.pg is not None:
                self.pg.__exit__(None, None, None)
                self.pg = None
        finally:
            if self.bed is not None:
                self.bed.close()

    def _close_on_signals(self) -> None:
        """Closes the browser, stops PostgreSQL and removes its directory
        (outside the bed's) on the signals on which the bed removes itself,
        before it does."""
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            then = signal.getsignal(signum)

            def close(number, frame, then=then):
                self.close()
                if callable(then):
                    then(number, frame)
                else:
                    signal.signal(number, signal.SIG_DFL)
                    os.kill(os.getpid(), number)
            signal.signal(signum, close)

    @property
    def namespace(self) -> str:
        return self.bed.upstream

    def run_collector(self, *args: str, stdin: bytes | None = None) -> subprocess.CompletedProcess:
        """netcheck-collector with the bed's settings (its store is reached
        from here: an SQLite file or PostgreSQL's socket)."""
        return subprocess.run([self.program, "--config", self.collector.config, *args],
                              input=stdin, capture_output=True, timeout=UPLOAD_TIMEOUT,
                              stdin=None if stdin is not None else subprocess.DEVNULL)

    def add_account(self, name: str, password: str, role: str = "admin") -> None:
        done = self.run_collector("user", "add", name, "--role", role,
                                  stdin=password.encode() + b"\n")
        if done.returncode != 0:
            raise netbed.BedError(f"user add {name}: {done.stderr.decode(errors='replace')}")

    def upload(self, seed: Seed) -> None:
        """Uploads the seed's record through nginx from its caller's
        address, as the program does; fails unless it is stored (200)."""
        if seed.caller not in self._callers:
            self.bed.add_upstream_addresses(seed.caller)
            self._callers.add(seed.caller)
        body = os.path.join(self.bed.workdir, "upload.json")
        with open(body, "wb") as f:
            f.write(seed.body())
        done = self.bed.capture_upstream(
            ["curl", "-sS", "--max-time", str(UPLOAD_TIMEOUT), "--interface", seed.caller,
             "--cacert", self.certs.path("ca.pem"),
             "--resolve", f"{SERVER_HOST}:{SERVER_PORT}:{SERVER_ADDRESS}",
             "-H", "Content-Type: application/json", "-H", "Expect:",
             "--data-binary", f"@{body}", "-o", "/dev/null", "-w", "%{http_code}",
             f"{BASE_URL}api/client_submit"], timeout=UPLOAD_TIMEOUT + 5)
        if done.stdout != b"200":
            raise netbed.BedError(f"upload of {seed.school}: {done.stdout!r} "
                                  f"{done.stderr.decode(errors='replace')}")

    def export(self, fmt: str = "csv") -> bytes:
        done = self.run_collector("export", "--format", fmt)
        if done.returncode != 0:
            raise netbed.BedError(f"export: {done.stderr.decode(errors='replace')}")
        return done.stdout


# setns(2) on the calling thread: the browser's driver is started from, and
# spoken to by, this thread inside the bed's namespace.
_CLONE_NEWNET = 0x40000000


def _setns(path: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            errno = ctypes.get_errno()
            raise OSError(errno, f"setns {path}: {os.strerror(errno)}")
    finally:
        os.close(fd)


class Browser:
    """Headless Chromium through chromedriver, in the bed's namespace.
    Enter it on the thread that will use it."""

    def __init__(self, bed: ConsoleBed, *, downloads: str = "",
                 window: tuple[int, int] = (1280, 900)) -> None:
        self.bed = bed
        self.downloads = downloads
        self.window = window
        self.home = ""
        self.driver = None
        self._own_ns = ""

    def _flags(self) -> list[str]:
        width, height = self.window
        return [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            f"--user-data-dir={os.path.join(self.home, 'profile')}",
            f"--window-size={width},{height}", "--force-device-scale-factor=1",
            "--hide-scrollbars", "--lang=zh-CN", "--font-render-hinting=none",
            # The server's name to the bed's address; every other name fails.
            f"--host-resolver-rules=MAP {SERVER_HOST} {SERVER_ADDRESS}, MAP * ~NOTFOUND",
            # Nothing of the browser's own: no updates, sync, safe browsing,
            # metrics, translation, first-run pages or extensions.
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-default-apps", "--disable-extensions",
            "--disable-client-side-phishing-detection", "--no-first-run",
            "--no-default-browser-check", "--metrics-recording-only",
            "--disable-domain-reliability", "--disable-breakpad",
            "--disable-features=Translate,OptimizationHints,MediaRouter,"
            "DialMediaRouteProvider,AutofillServerCommunication,"
            "CertificateTransparencyComponentUpdater",
        ]

    def _trust_test_ca(self) -> None:
        """A private NSS database in the home, trusting the bed's CA for
        servers, as Chromium reads it on Linux."""
        nssdb = "sql:" + os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(nssdb[4:])
        for argv in (["-N", "--empty-password"],
                     ["-A", "-n", "netcheck test CA", "-t", "C,,",
                      "-i", self.bed.certs.path("ca.pem")]):
            done = subprocess.run([CERTUTIL, "-d", nssdb, *argv], capture_output=True,
                                  timeout=UPLOAD_TIMEOUT, stdin=subprocess.DEVNULL)
            if done.returncode != 0:
                raise netbed.BedError(f"certutil {' '.join(argv)}: "
                                      f"{done.stderr.decode(errors='replace')}")

    def __enter__(self) -> "Browser":
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.remote.remote_connection import RemoteConnection

        # Inside the bed's scratch directory, which goes with the bed
        # whatever ends this process.
        self.home = tempfile.mkdtemp(prefix="browser-", dir=self.bed.bed.workdir)
        self.bed.browser = self
        try:
            self._trust_test_ca()
            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for flag in self._flags():
                options.add_argument(flag)
            if self.downloads:
                options.add_experimental_option("prefs", {
                    "download.default_directory": self.downloads,
                    "download.prompt_for_download": False,
                    "download.directory_upgrade": True,
                    "safebrowsing.enabled": False})
            options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
            RemoteConnection.set_timeout(COMMAND_TIMEOUT)
            env = {"PATH": netbed.SEARCH_PATH, "HOME": self.home, "LANG": "zh_CN.UTF-8",
                   "TZ": "UTC"}
            service = Service(CHROMEDRIVER, log_path=os.path.join(self.home, "chromedriver.log"),
                              env=env)
            self._own_ns = f"/proc/self/fd/{os.open('/proc/thread-self/ns/net', os.O_RDONLY)}"
            _setns(f"/run/netns/{self.bed.namespace}")
            self.driver = webdriver.Chrome(service=service, options=options)
            self.driver.set_page_load_timeout(PAGE_TIMEOUT)
            self.driver.set_script_timeout(PAGE_TIMEOUT)
            if self.downloads:
                self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                            {"behavior": "allow", "downloadPath": self.downloads})
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        try:
            if self.driver is not None:
                try:
                    self.driver.quit()
                except Exception:  # noqa: BLE001 (the processes are ended below)
                    pass
                self.driver = None
        finally:
            self._end_leftovers()
            if self._own_ns:
                _setns(self._own_ns)
                os.close(int(self._own_ns.rsplit("/", 1)[1]))
                self._own_ns = ""
            shutil.rmtree(self.home, ignore_errors=True)
            if self.bed.browser is self:
                self.bed.browser = None

    def _end_leftovers(self) -> None:
        """Kills whatever of chromium and chromedriver still runs in the
        namespace (quit ends them when the driver answers)."""
        listed = subprocess.run([netbed.IP, "netns", "pids", self.bed.namespace],
                                capture_output=True, timeout=UPLOAD_TIMEOUT)
        for word in listed.stdout.split():
            try:
                with open(f"/proc/{int(word)}/comm", encoding="utf-8") as f:
                    name = f.read().strip()
                if name.startswith("chrom"):
                    os.kill(int(word), signal.SIGKILL)
            except (OSError, ValueError):
                pass

    # -- pages ------------------------------------------------------------------

    def open(self, path: str) -> None:
        self.driver.get(BASE_URL + path.lstrip("/"))

    def follow(self, element) -> None:
        """Clicks a link or a form's button and waits, bounded, until the
        page it leads to has replaced this one and loaded: a new document
        comes with a new window object, without this one's mark."""
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.support.wait import WebDriverWait
        self.driver.execute_script("window.netcheckLeft = true")
        element.click()
        # While the documents change hands the driver may answer with errors.
        WebDriverWait(self.driver, PAGE_TIMEOUT, ignored_exceptions=(WebDriverException,)).until(
            lambda driver: driver.execute_script(
                "return !window.netcheckLeft && document.readyState === 'complete'"))

    def path(self) -> str:
        """The current page's path and query."""
        url = self.driver.current_url
        return url[len(BASE_URL) - 1:] if url.startswith(BASE_URL) else url

    def log(self) -> list[dict]:
        """The console log since the last call."""
        return self.driver.get_log("browser")

    def wait_for_download(self, name: str) -> bytes:
        """The bytes of a finished download in the downloads folder."""
        path = os.path.join(self.downloads, name)
        deadline = time.monotonic() + DOWNLOAD_TIMEOUT
        while time.monotonic() < deadline:
            partial = [n for n in os.listdir(self.downloads) if n.endswith(".crdownload")]
            if os.path.exists(path) and not partial:
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.1)
        raise netbed.BedError(f"no download {name} within {DOWNLOAD_TIMEOUT}s: "
                              f"{os.listdir(self.downloads)}")
