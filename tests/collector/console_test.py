#!/usr/bin/env python3
"""The operators' console through netcheck-collector as built, against SQLite
and against a PostgreSQL server of the test's own: serve on a Unix socket in
a temporary directory, accounts made with `user add`, records uploaded as
the proxy passes them on, then the console driven over raw HTTP as a
browser would (the __Secure- cookies kept by hand; nothing here needs TLS).

    console_test.py BUILD/collector/netcheck-collector --limits BUILD/tests/limits.json

Nothing leaves the machine: the server listens on a Unix socket only, the
PostgreSQL server on a Unix socket of its own. The PostgreSQL cases skip
without its server programs, unless CI=true, where that is a failure.
"""

import csv
import html
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testbed"))
import postgres  # noqa: E402

PROGRAM = ""
# Every wait of the test is bounded by this (seconds).
WAIT = 10 * float(os.environ.get("NETCHECK_TEST_SLACK_SCALE", "1"))

HOST = "collector.school.example"
SESSION_COOKIE = "__Secure-netcheck-session"
LOGIN_COOKIE = "__Secure-netcheck-login"
SECURITY_HEADERS = {
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
    "x-frame-options": "DENY",
}
# Where the uploads come from.
UPLOAD_CALLER = "1.0.0.9"
# Records of some 15 KiB each uploaded beside the three named ones.
BULK_RECORDS = 40
# The server's limits, as the build wrote them (--limits FILE).
LIMITS = {}
# The throttle's free failures (collector/auth/throttle.hpp).
FREE_FAILURES = 5

ADMIN, ADMIN_PASSWORD = "admin", "admin password 1"
VIEWER, VIEWER_PASSWORD = "viewer", "viewer password 1"
# A school name a page must show as text: markup, both quotes, and a
# right-to-left override that would reorder what follows it.
HOSTILE_SCHOOL = "<script>alert(\"x\")</script>'\u202eevil"


def record(school, routes="default 192.168.1.1 UGScg en0\n"):
    return {
        "school": school,
        "local_ip": "192.168.1.20",
        "public_ip": "203.0.113.7",
        "configured_dns": "192.168.1.1",
        "interfaces_info": "en0|192.168.1.20|192.168.1.1",
        "routes": "Routing tables\n\nInternet:\n" + routes,
        "outbound_if": "en0 (192.168.1.20)",
        "c4_result": "221.0.0.130 (联通)",
    }


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=WAIT)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(self.path)


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()
        self.text = self.body.decode("utf-8", "replace")

    def cookie(self, name):
        """The value a Set-Cookie of `name` sets, or None."""
        for value in self.headers.get_all("Set-Cookie") or []:
            if value.startswith(name + "="):
                return value.split(";", 1)[0].split("=", 1)[1]
        return None


class Browser:
    """One browser: its own cookies, from its own address."""

    def __init__(self, socket_path, address):
        self.socket_path = socket_path
        self.address = address
        self.cookies = {}

    def request(self, method, target, form=None, body=None, content_type=None, headers=None):
        connection = UnixConnection(self.socket_path)
        try:
            sent = {"Host": HOST, "X-Real-IP": self.address}
            if self.cookies:
                sent["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
            if form is not None:
                body = urllib.parse.urlencode(form).encode()
                content_type = content_type or "application/x-www-form-urlencoded"
            if content_type:
                sent["Content-Type"] = content_type
            sent.update(headers or {})
            connection.request(method, target, body=body, headers=sent)
            answer = Answer(connection.getresponse())
        finally:
            connection.close()
        for name in (SESSION_COOKIE, LOGIN_COOKIE):
            value = answer.cookie(name)
            if value == "":
                self.cookies.pop(name, None)
            elif value is not None:
                self.cookies[name] = value
        return answer

    def get(self, target):
        return self.request("GET", target)

    def post(self, target, form):
        return self.request("POST", target, form=form)

    def login_form(self):
        """The login page's CSRF token (the login cookie set with it)."""
        page = self.get("/admin/login")
        assert page.status == 200, page.status
        return csrf_of(page)

    def login(self, name, password):
        return self.post("/admin/login",
                         {"csrf": self.login_form(), "name": name, "password": password})


def csrf_of(answer):
    found = re.search(r'name="csrf" value="([^"]*)"', answer.text)
    assert found, answer.text[:400]
    return html.unescape(found.group(1))


class CollectorFixture:
    """netcheck-collector serving on a database, with two accounts and a few
    records; the helpers of the cases."""

    @classmethod
    def start_collector(cls, database=None):
        """serve on `database`, else on a SQLite file of its own."""
        cls.dir = tempfile.mkdtemp(prefix="netcheck-console-")
        database = database or os.path.join(cls.dir, "records.db")
        cls.socket = os.path.join(cls.dir, "http.sock")
        cls.config = os.path.join(cls.dir, "collector.conf")
        # The uploads' caller is on the telecom line.
        cls.telecom_list = os.path.join(cls.dir, "telecom.txt")
        with open(cls.telecom_list, "w") as f:
            f.write(UPLOAD_CALLER.rsplit(".", 1)[0] + ".0/24\n")
        with open(cls.config, "w") as f:
            f.write(f'listen = "unix:{cls.socket}"\ndatabase = "{database}"\n'
                    f'exit_lists = {{ telecom = "{cls.telecom_list}" }}\n')
        cls.run_collector("migrate")
        for name, password, role in [(ADMIN, ADMIN_PASSWORD, "admin"),
                                     (VIEWER, VIEWER_PASSWORD, "viewer")]:
            cls.run_collector("user", "add", name, "--role", role, stdin=password + "\n")
        cls.stderr = open(os.path.join(cls.dir, "stderr"), "w+")
        cls.server = subprocess.Popen([PROGRAM, "--config", cls.config, "serve"],
                                      stderr=cls.stderr)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(cls.socket):
            if time.monotonic() > deadline or cls.server.poll() is not None:
                raise RuntimeError("the collector did not start")
            time.sleep(0.05)
        cls.upload(record("北京市第一中学"))
        cls.upload(record(HOSTILE_SCHOOL))
        cls.upload(record("上海中学"))
        # Enough to take an export several chunks.
        for i in range(BULK_RECORDS):
            cls.upload(record(f"批量学校 {i}", routes=f"default 10.0.{i}.1 UGS en0\n" * 500))
        cls.stored_records_at_start = cls.stored_records()

    @classmethod
    def stop_collector(cls):
        """Stops serve, which must end cleanly (a sanitizer's finding at exit
        fails the class), and removes what the class made."""
        problem = None
        if getattr(cls, "server", None) is not None:
            if cls.server.poll() is None:
                cls.server.terminate()
                try:
                    cls.server.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    cls.server.kill()
                    cls.server.wait()
            if cls.server.returncode != 0:
                cls.stderr.seek(0)
                problem = f"serve ended with {cls.server.returncode}:\n{cls.stderr.read()[-4000:]}"
            cls.stderr.close()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)
        if problem:
            raise RuntimeError(problem)

    @classmethod
    def run_collector(cls, *args, stdin=""):
        done = subprocess.run([PROGRAM, "--config", cls.config, *args], input=stdin.encode(),
                              capture_output=True, timeout=WAIT * 3)
        if done.returncode != 0:
            raise RuntimeError(f"{args}: {done.stderr.decode()}")
        return done.stdout

    @classmethod
    def upload(cls, fields):
        # The program's byte form: compact, members in order, non-ASCII raw,
        # < > & escaped.
        text = json.dumps(fields, ensure_ascii=False, separators=(",", ":"))
        for char in "<>&":
            text = text.replace(char, f"\\u{ord(char):04x}")
        body = text.encode()
        answer = Browser(cls.socket, UPLOAD_CALLER).request(
            "POST", "/api/client_submit", body=body, content_type="application/json")
        assert answer.status == 200, answer.text

    def browser(self):
        """A browser of a caller address of its own, so that failed logins
        of one case slow no other."""
        type(self).addresses = getattr(type(self), "addresses", 0) + 1
        return Browser(self.socket, f"192.0.2.{type(self).addresses}")

    def logged_in(self, name=ADMIN, password=ADMIN_PASSWORD):
        browser = self.browser()
        answer = browser.login(name, password)
        self.assertEqual(answer.status, 303, answer.text)
        self.assertEqual(answer.headers["Location"], "/admin/")
        return browser

    def assertSecure(self, answer):
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(answer.headers[name], value, name)
        self.assertIn("default-src 'none'", answer.headers["Content-Security-Policy"])

    def record_count(self):
        return len(self.stored_records_at_start)

    @classmethod
    def stored_records(cls):
        """Every record as the database holds it, through the export command."""
        lines = cls.run_collector("export", "--format", "raw").splitlines()
        return [json.loads(line) for line in lines]


class ConsoleCases(CollectorFixture):
    """The cases, run against each engine by the classes below."""

    def test_nothing_without_a_live_session(self):
        pages = ["/admin/", "/admin/records", "/admin/records?school=x", "/admin/records/1",
                 "/admin/export.csv", "/admin/export.jsonl", "/admin/accounts"]
        forms = ["/admin/logout", "/admin/accounts"]
        stale = self.logged_in()
        stale.post("/admin/logout", {"csrf": csrf_of(stale.get("/admin/"))})
        for cookie in [None, "garbage", "A" * 43, "dGVzdA", stale.cookies.get(SESSION_COOKIE)]:
            browser = self.browser()
            if cookie is not None:
                browser.cookies[SESSION_COOKIE] = cookie
            for target in pages:
                with self.subTest(cookie=cookie, target=target):
                    answer = browser.get(target)
                    self.assertEqual(answer.status, 303)
                    self.assertEqual(answer.headers["Location"], "/admin/login")
                    self.assertNotIn("学校", answer.text)
                    self.assertSecure(answer)
            for target in forms:
                with self.subTest(cookie=cookie, target=target):
                    answer = browser.post(target, {"csrf": "x", "action": "purge",
                                                   "before": "2200-01-01"})
                    self.assertEqual(answer.status, 401)
                    self.assertSecure(answer)
        self.assertEqual(len(self.stored_records()), self.record_count())

    def test_login_wrong_then_right(self):
        browser = self.browser()
        for name, password in [(ADMIN, "wrong password"), ("nobody", ADMIN_PASSWORD),
                               (ADMIN, ADMIN_PASSWORD + " "), (ADMIN, "")]:
            with self.subTest(name=name, password=password):
                answer = browser.login(name, password)
                self.assertEqual(answer.status, 403)
                self.assertIsNone(answer.cookie(SESSION_COOKIE))
                self.assertIn("用户名或密码错误", answer.text)
                self.assertSecure(answer)
        answer = browser.login(ADMIN, ADMIN_PASSWORD)
        self.assertEqual(answer.status, 303)
        set_cookie = [v for v in answer.headers.get_all("Set-Cookie")
                      if v.startswith(SESSION_COOKIE)]
        self.assertEqual(len(set_cookie), 1)
        for attribute in ["Secure", "HttpOnly", "SameSite=Strict", "Path=/admin/"]:
            self.assertIn(attribute, set_cookie[0].split("; "))
        overview = browser.get("/admin/")
        self.assertEqual(overview.status, 200)
        self.assertEqual(overview.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn("北京市第一中学", overview.text)
        self.assertSecure(overview)
        # /admin alone leads to the overview.
        self.assertEqual(browser.get("/admin").headers["Location"], "/admin/")

    def test_forms_need_their_own_csrf_token(self):
        browser = self.logged_in()
        other = self.logged_in()
        own = csrf_of(browser.get("/admin/accounts"))
        theirs = csrf_of(other.get("/admin/accounts"))
        self.assertNotEqual(own, theirs)
        add = {"action": "add", "name": "csrf-victim", "password": "a long password",
               "role": "admin"}
        for label, token in [("missing", None), ("wrong", "A" * 43), ("empty", ""),
                             ("another session's", theirs), ("altered", own[:-1] + "x")]:
            with self.subTest(label):
                form = dict(add)
                if token is not None:
                    form["csrf"] = token
                answer = browser.post("/admin/accounts", form)
                self.assertEqual(answer.status, 403)
                self.assertSecure(answer)
                answer = browser.post("/admin/logout", {} if token is None else {"csrf": token})
                self.assertEqual(answer.status, 403)
        # A field sent twice is no token.
        answer = browser.request("POST", "/admin/accounts",
                                 body=f"csrf={own}&csrf={own}&action=purge".encode(),
                                 content_type="application/x-www-form-urlencoded")
        self.assertEqual(answer.status, 403)
        self.assertNotIn("csrf-victim", browser.get("/admin/accounts").text)
        self.assertEqual(browser.get("/admin/").status, 200)  # still logged in

        # The login form's token is bound to the login cookie.
        first, second = self.browser(), self.browser()
        token = first.login_form()
        second.login_form()
        for label, browser_, form in [
                ("another browser's", second, {"csrf": token}),
                ("missing", first, {}),
                ("no login cookie", Browser(self.socket, first.address), {"csrf": token})]:
            with self.subTest(label):
                answer = browser_.post("/admin/login",
                                       {**form, "name": ADMIN, "password": ADMIN_PASSWORD})
                self.assertEqual(answer.status, 403)
                self.assertIsNone(answer.cookie(SESSION_COOKIE))

    def test_logout_ends_the_session(self):
        browser = self.logged_in()
        kept = dict(browser.cookies)
        answer = browser.post("/admin/logout", {"csrf": csrf_of(browser.get("/admin/"))})
        self.assertEqual(answer.status, 303)
        self.assertEqual(answer.headers["Location"], "/admin/login")
        self.assertEqual(answer.cookie(SESSION_COOKIE), "")
        # The cookie sent again (a copy kept elsewhere) opens nothing.
        browser.cookies = kept
        self.assertEqual(browser.get("/admin/").status, 303)
        self.assertEqual(browser.get("/admin/export.csv").status, 303)

    def test_viewer_sees_records_not_accounts(self):
        browser = self.logged_in(VIEWER, VIEWER_PASSWORD)
        for target in ["/admin/", "/admin/records", "/admin/export.csv"]:
            self.assertEqual(browser.get(target).status, 200, target)
        overview = browser.get("/admin/")
        self.assertNotIn('href="/admin/accounts"', overview.text)
        self.assertEqual(browser.get("/admin/accounts").status, 403)
        csrf = csrf_of(overview)
        for form in [{"action": "add", "name": "x", "password": "a long password",
                      "role": "admin"},
                     {"action": "purge", "before": "2200-01-01"},
                     {"action": "delete", "name": ADMIN}]:
            with self.subTest(form["action"]):
                self.assertEqual(browser.post("/admin/accounts", {"csrf": csrf, **form}).status,
                                 403)
        self.assertEqual(len(self.stored_records()), self.record_count())

    def test_school_names_are_shown_as_text(self):
        browser = self.logged_in()
        hostile = [r for r in self.stored_records() if r["record"]["school"] == HOSTILE_SCHOOL]
        self.assertEqual(len(hostile), 1)
        query = urllib.parse.urlencode({"school": "<script>"})
        for target in ["/admin/", "/admin/records", f"/admin/records?{query}",
                       f"/admin/records/{hostile[0]['id']}"]:
            with self.subTest(target):
                page = browser.get(target)
                self.assertEqual(page.status, 200)
                self.assertNotIn("<script", page.text)
                self.assertNotIn("\u202e", page.text)
                self.assertIn("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;"
                              "[U+202E]evil", page.text)

    def test_record_pages(self):
        browser = self.logged_in()
        stored = self.stored_records()
        page = browser.get(f"/admin/records/{stored[0]['id']}")
        self.assertEqual(page.status, 200)
        self.assertIn(html.escape(stored[0]["record"]["school"]), page.text)
        # Why its exit line is telecom: the caller's address, in that list.
        self.assertIn(f"出口地址 <bdi>{UPLOAD_CALLER}</bdi> 在电信线路的地址列表 "
                      f"<bdi>{html.escape(self.telecom_list)}</bdi>", page.text)
        for missing in ["/admin/records/999999", "/admin/records/0", "/admin/records/x",
                        "/admin/nowhere"]:
            with self.subTest(missing):
                answer = browser.get(missing)
                self.assertEqual(answer.status, 404)
                self.assertSecure(answer)
        # A bad filter is shown as an error, the rest of the view kept.
        listed = browser.get("/admin/records?from=2026-13-01&school=%E4%B8%8A%E6%B5%B7")
        self.assertEqual(listed.status, 200)
        self.assertIn('class="error"', listed.text)
        self.assertIn("上海中学", listed.text)
        self.assertNotIn("北京市第一中学", listed.text)

    def test_csv_export_is_the_filtered_records(self):
        browser = self.logged_in()
        stored = self.stored_records()
        for school in ["", "中学", "上海", "no such school"]:
            with self.subTest(school=school):
                answer = browser.get("/admin/export.csv?" +
                                     urllib.parse.urlencode({"school": school}))
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["Content-Type"], "text/csv; charset=utf-8")
                self.assertEqual(answer.headers["Transfer-Encoding"], "chunked")
                self.assertIn("attachment", answer.headers["Content-Disposition"])
                self.assertSecure(answer)
                self.assertTrue(answer.body.startswith(b"\xef\xbb\xbfid,"))
                rows = list(csv.DictReader(io.StringIO(answer.body.decode("utf-8-sig"))))
                expected = sorted((r for r in stored if school in r["record"]["school"]),
                                  key=lambda r: -r["id"])
                self.assertEqual([int(row["id"]) for row in rows],
                                 [r["id"] for r in expected])
                for row, want in zip(rows, expected):
                    self.assertEqual(row["school"].lstrip("'"), want["record"]["school"])
                    self.assertEqual(row["caller_address"], want["caller_address"])
        lines = browser.get("/admin/export.jsonl?school=%E4%B8%8A%E6%B5%B7").body.splitlines()
        self.assertEqual([json.loads(line)["school"] for line in lines], ["上海中学"])
        bad = browser.get("/admin/export.csv?from=yesterday")
        self.assertEqual(bad.status, 400)

    def test_accounts_added_deleted_and_purge(self):
        browser = self.logged_in()
        csrf = csrf_of(browser.get("/admin/accounts"))

        def post(**form):
            answer = browser.post("/admin/accounts", {"csrf": csrf, **form})
            self.assertEqual(answer.status, 200)
            return answer.text

        add = {"action": "add", "name": "temp-viewer", "password": "temporary password",
               "role": "viewer"}
        self.assertIn("已添加", post(**add))
        self.assertIn("已存在", post(**add))
        self.assertIn("密码须为", post(**{**add, "name": "short", "password": "short"}))
        for name in ["two words", "", "x" * 65, "tab\there"]:
            self.assertIn("用户名须为", post(**{**add, "name": name}))
        self.assertEqual(self.logged_in("temp-viewer", "temporary password")
                         .get("/admin/accounts").status, 403)
        self.assertIn("已删除账户", post(action="delete", name="temp-viewer"))
        self.assertEqual(self.browser().login("temp-viewer", "temporary password").status, 403)
        self.assertIn("不能删除自己", post(action="delete", name=ADMIN))
        self.assertEqual(self.browser().login(ADMIN, ADMIN_PASSWORD).status, 303)
        # A purge before the first record deletes none of them.
        self.assertIn("已删除 0 条记录", post(action="purge", before="2000-01-01"))
        self.assertIn("日期须为", post(action="purge", before="2000-02-30"))
        self.assertEqual(len(self.stored_records()), self.record_count())

    def test_failed_logins_are_slowed(self):
        # The account is slowed from any address.
        name = "throttled-" + type(self).__name__
        admin = self.logged_in()
        admin.post("/admin/accounts", {"csrf": csrf_of(admin.get("/admin/accounts")),
                                       "action": "add", "name": name,
                                       "password": "throttled password", "role": "viewer"})
        for _ in range(FREE_FAILURES):
            self.assertEqual(self.browser().login(name, "wrong password").status, 403)
        for password in ["wrong password", "throttled password"]:
            with self.subTest(password=password):
                answer = self.browser().login(name, password)
                self.assertEqual(answer.status, 429)
                self.assertGreaterEqual(int(answer.headers["Retry-After"]), 1)
                self.assertIsNone(answer.cookie(SESSION_COOKIE))
                self.assertSecure(answer)

        # The address is slowed for any account, the right one too.
        browser = self.browser()
        for i in range(FREE_FAILURES):
            self.assertEqual(browser.login(f"nobody-{i}", "wrong password").status, 403)
        answer = browser.login(ADMIN, ADMIN_PASSWORD)
        self.assertEqual(answer.status, 429)
        self.assertIn("登录失败次数过多", answer.text)
        self.assertEqual(self.browser().login(ADMIN, ADMIN_PASSWORD).status, 303)

    def test_bad_requests(self):
        browser = self.logged_in()
        csrf = csrf_of(browser.get("/admin/"))
        cases = [
            ("not a form", "POST", "/admin/accounts", b"csrf=" + csrf.encode(),
             "application/json", 415),
            ("multipart", "POST", "/admin/login", b"x", "multipart/form-data; boundary=x", 415),
            ("too large", "POST", "/admin/accounts",
             b"csrf=" + csrf.encode() + b"&x=" + b"a" * LIMITS["console_form_body_bytes"],
             "application/x-www-form-urlencoded", 413),
            ("bad escape", "POST", "/admin/accounts", b"csrf=%zz",
             "application/x-www-form-urlencoded", 400),
            ("a body on GET", "GET", "/admin/", b"x=1", "application/x-www-form-urlencoded", 400),
            ("another method", "PUT", "/admin/accounts", None, None, 405),
        ]
        for label, method, target, body, content_type, status in cases:
            with self.subTest(label):
                answer = browser.request(method, target, body=body, content_type=content_type)
                self.assertEqual(answer.status, status)
                self.assertSecure(answer)
        # The server's own refusals under /admin/ carry the same headers.
        connection = UnixConnection(self.socket)
        try:
            connection.request("GET", "/admin/", headers={"Host": HOST})  # no X-Real-IP
            answer = Answer(connection.getresponse())
        finally:
            connection.close()
        self.assertEqual(answer.status, 400)
        self.assertSecure(answer)
        self.assertEqual(browser.get("/admin/").status, 200)

    def test_exports_left_unread_free_their_workers(self):
        # More abandoned exports than the console has workers: each stops
        # when its reader goes, and the console keeps answering.
        browser = self.logged_in()
        for _ in range(8):
            connection = UnixConnection(self.socket)
            connection.request("GET", "/admin/export.jsonl", headers={
                "Host": HOST, "X-Real-IP": browser.address,
                "Cookie": f"{SESSION_COOKIE}={browser.cookies[SESSION_COOKIE]}"})
            connection.sock.recv(10)
            connection.close()
        started = time.monotonic()
        self.assertEqual(browser.get("/admin/").status, 200)
        self.assertLess(time.monotonic() - started, WAIT)

    def test_log_holds_no_secret(self):
        browser = self.browser()
        browser.login(ADMIN, "a wrong password that must not be logged")
        browser.post("/admin/accounts", {"csrf": "a-csrf-token-that-must-not-be-logged"})
        self.logged_in()
        time.sleep(0.2)
        self.stderr.seek(0)
        log = self.stderr.read()
        self.assertIn("refused", log)
        for secret in [ADMIN_PASSWORD, VIEWER_PASSWORD, "must not be logged", "netcheck-session",
                       "netcheck-login"]:
            self.assertNotIn(secret, log)
        for line in log.splitlines():
            if "refused" in line:
                self.assertNotRegex(line, r"[A-Za-z0-9_-]{43}")


class SqliteConsoleTest(ConsoleCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.start_collector()
        except BaseException:
            cls.stop_collector()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_collector()

    def test_busy_console_answers_503_and_a_stalled_reader_is_cut(self):
        # Exports whose readers read nothing hold every worker (each waits
        # for its piece to be written), requests fill the queue behind them,
        # and the next is refused at once. The stalled writes end at the
        # write timeout, and the console answers again.
        browser = self.logged_in()
        cookie = f"{SESSION_COOKIE}={browser.cookies[SESSION_COOKIE]}"
        held = []

        def send(target):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(self.socket)
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\n"
                         f"X-Real-IP: {browser.address}\r\nCookie: {cookie}\r\n\r\n".encode())
            held.append(sock)

        try:
            for _ in range(LIMITS["console_workers"]):
                send("/admin/export.jsonl")
            time.sleep(0.5)
            for _ in range(LIMITS["console_queued_requests"]):
                send("/admin/")
            time.sleep(0.5)
            busy = browser.get("/admin/")
            self.assertEqual(busy.status, 503)
            self.assertEqual(busy.headers["Retry-After"],
                             str(LIMITS["console_busy_retry_after_seconds"]))
            self.assertSecure(busy)
            started = time.monotonic()
            while browser.get("/admin/").status != 200:
                self.assertLess(time.monotonic() - started,
                                LIMITS["collector_write_seconds"] + WAIT)
                time.sleep(0.2)
        finally:
            for sock in held:
                sock.close()


class PostgresEngine:
    """The collector on a PostgreSQL server of the class's own."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.postgres = postgres.PostgresServer().__enter__()
        except postgres.PostgresUnavailable as why:
            if os.environ.get("CI") == "true":
                raise
            raise unittest.SkipTest(str(why))
        try:
            cls.start_collector(cls.postgres.url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_collector()
        finally:
            cls.postgres.__exit__(None, None, None)


class PostgresConsoleTest(PostgresEngine, ConsoleCases, unittest.TestCase):
    pass


class PostgresStoppedTest(PostgresEngine, CollectorFixture, unittest.TestCase):
    """The database gone under the console: 503 with the console's headers;
    back once it is."""

    def test_store_down_and_back(self):
        browser = self.logged_in()
        csrf = csrf_of(browser.get("/admin/"))
        login_csrf = browser.login_form()
        self.assertTrue(self.postgres.stop())
        for method, target, form in [
                ("GET", "/admin/", None), ("GET", "/admin/records", None),
                ("GET", "/admin/records/1", None),
                ("POST", "/admin/login", {"csrf": login_csrf, "name": ADMIN,
                                          "password": ADMIN_PASSWORD}),
                ("POST", "/admin/accounts", {"csrf": csrf, "action": "purge",
                                             "before": "2200-01-01"})]:
            with self.subTest(target=target):
                answer = browser.request(method, target, form=form)
                self.assertEqual(answer.status, 503)
                self.assertSecure(answer)
        self.postgres.start()
        self.assertEqual(browser.get("/admin/").status, 200)
        self.assertEqual(len(self.stored_records()), self.record_count())


def main():
    global PROGRAM, LIMITS
    PROGRAM = sys.argv.pop(1)
    if sys.argv[1:2] == ["--limits"]:
        with open(sys.argv[2], encoding="utf-8") as f:
            LIMITS = json.load(f)
        del sys.argv[1:3]
    else:
        sys.exit("usage: console_test.py PROGRAM --limits LIMITS.json [unittest options]")
    unittest.main()


if __name__ == "__main__":
    main()
