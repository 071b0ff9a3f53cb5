#!/usr/bin/env python3
"""The operators' console in a real browser: headless Chromium in the test
bed, against the built netcheck-collector behind the shipped nginx site,
TLS from the bed's test CA (testbed/console_bed.py).

    console_browser_test.py NETCHECK-COLLECTOR [--database sqlite|postgres]
                            [unittest options]

A few records are uploaded through nginx from callers in the lines' exit
lists, some whose DNS line and exit line differ, one from a school whose
name is markup; then, as an admin account made with `user add`: the login
(a wrong password refused), the overview's pairs of lines and schools, the
list's filters, a record's page, the CSV export downloaded and compared
with the store's, the markup shown as text and run nowhere, the logout and
every page refused after it. No page may log a Content-Security-Policy
violation.

Exits 77 (skipped) when Chromium, its driver or the bed's tools are
missing, or it does not run as root on Linux; with CI=true those fail.
"""

from __future__ import annotations

import argparse
import collections
import csv
import io
import os
import sys
import tempfile
import unittest
import urllib.parse

if __name__ == "__main__":
    try:
        import selenium  # noqa: F401
    except ImportError:
        # Debian's selenium is a package of Debian's own Python.
        if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
                and os.access("/usr/bin/python3", os.X_OK):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])

import suite
from suite import netbed

import console_bed  # noqa: E402 (testbed/, on the path once suite is imported)
from console_bed import Seed  # noqa: E402

ACCOUNT = "管理员甲"
PASSWORD = "correct horse battery staple"
# Markup in a school's name: shown as text it runs nothing; run, it would
# change the title or mark the body.
HOSTILE = ("<script>document.title='pwned'</script>"
           "<img src=x onerror=\"document.body.dataset.pwned='1'\">'\"&amp; 学校")

# In upload order: the list shows them newest first.
SEEDS = [
    Seed("北京市第一中学", dns="telecom", exit="telecom", host=10),
    Seed("上海市第一中学", dns="telecom", exit="unicom", host=11),
    Seed("广州市第一中学", dns="telecom", exit="unicom", host=12),
    Seed("成都七中", dns="unicom", exit="unicom", host=13),
    Seed("西安交大附中", dns="education", exit=None, host=14),
    Seed("南京一中", dns="failed", exit="mobile", host=15),
    Seed(HOSTILE, dns="mobile", exit="telecom", host=16),
    # The same school again: its latest record, with an earlier one.
    Seed("北京市第一中学", dns="telecom", exit="mobile", host=17),
]

LABELS = {"mobile": "移动", "telecom": "电信", "unicom": "联通", "education": "教育网",
          None: "未知", "failed": "解析失败"}


def mismatched(seed: Seed) -> bool:
    """Both lines known, and different."""
    return seed.dns in console_bed.EXIT_RANGES and seed.exit is not None \
        and seed.dns != seed.exit


def pair(seed: Seed) -> tuple[str, str]:
    return LABELS[seed.dns], LABELS[seed.exit]


BED: console_bed.ConsoleBed | None = None
BROWSER: console_bed.Browser | None = None
DOWNLOADS = ""


def setUpModule() -> None:
    global BED, BROWSER, DOWNLOADS
    BED = console_bed.ConsoleBed(ARGS.collector, ARGS.database).__enter__()
    unittest.addModuleCleanup(BED.close)
    for seed in SEEDS:
        BED.upload(seed)
    BED.add_account(ACCOUNT, PASSWORD, "admin")
    DOWNLOADS = tempfile.mkdtemp(prefix="downloads-", dir=BED.bed.workdir)
    BROWSER = console_bed.Browser(BED, downloads=DOWNLOADS).__enter__()
    unittest.addModuleCleanup(BROWSER.close)


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.driver = BROWSER.driver
        self.logged_in()
        BROWSER.log()  # what earlier tests left

    def tearDown(self):
        violations = [entry["message"] for entry in BROWSER.log()
                      if "Content Security Policy" in entry["message"]]
        self.assertEqual(violations, [])

    # -- helpers --------------------------------------------------------------

    def by_css(self, selector: str, within=None):
        return (within or self.driver).find_elements("css selector", selector)

    def by_xpath(self, xpath: str):
        return self.driver.find_elements("xpath", xpath)

    def submit_login(self, name: str, password: str) -> None:
        form = self.by_css("form[action='/admin/login']")[0]
        for field, value in (("name", name), ("password", password)):
            box = self.by_css(f"input[name='{field}']", form)[0]
            box.clear()
            box.send_keys(value)
        BROWSER.follow(self.by_css("button[type='submit']", form)[0])

    def logged_in(self) -> None:
        """On the overview, signed in."""
        BROWSER.open("/admin/")
        if BROWSER.path().startswith("/admin/login"):
            self.submit_login(ACCOUNT, PASSWORD)
            BROWSER.open("/admin/")
        self.assertEqual(BROWSER.path(), "/admin/")

    def table_rows(self, heading: str = "") -> list[list[str]]:
        """The cells' texts of the data rows of the table after the h2
        `heading` (the page's first table without one)."""
        table = (f"//h2[.='{heading}']/following-sibling::table[1]" if heading
                 else "(//main//table)[1]")
        return [[cell.text for cell in row.find_elements("xpath", "td")]
                for row in self.by_xpath(f"{table}//tr[td]")]

    def listed_schools(self) -> list[str]:
        """The record list's schools, top to bottom."""
        return [row[1] for row in self.table_rows()]

    def assert_untouched(self) -> None:
        """Nothing of the hostile name ran or became markup."""
        self.assertNotEqual(self.driver.title, "pwned")
        self.assertIsNone(self.driver.execute_script("return document.body.dataset.pwned"))
        self.assertEqual(self.by_css("main img, main script"), [])
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('script').length"), 0)

    # -- the tests ------------------------------------------------------------

    def test_login_refuses_a_wrong_password_then_lets_the_account_in(self):
        # Signed out: the cookies of the server's name gone.
        BROWSER.open("/admin/login")
        self.driver.delete_all_cookies()
        BROWSER.open("/admin/")
        self.assertTrue(BROWSER.path().startswith("/admin/login"), BROWSER.path())
        self.submit_login(ACCOUNT, PASSWORD + "x")
        self.assertTrue(BROWSER.path().startswith("/admin/login"), BROWSER.path())
        self.assertNotEqual(self.by_css("p.error"), [])
        self.assertEqual(self.by_css("nav"), [])

        self.submit_login(ACCOUNT, PASSWORD)
        self.assertFalse(BROWSER.path().startswith("/admin/login"), BROWSER.path())
        self.assertIn(ACCOUNT, self.by_css("nav")[0].text)

    def test_overview_counts_each_pair_of_lines_and_puts_mismatches_first(self):
        want = collections.Counter(pair(seed) for seed in SEEDS)
        rows = self.table_rows("DNS 线路与出口线路")
        self.assertEqual({(dns, exit): int(count) for dns, exit, count in rows}, dict(want))
        marked = {(row.find_elements("xpath", "td")[0].text,
                   row.find_elements("xpath", "td")[1].text)
                  for row in self.by_xpath("//h2[.='DNS 线路与出口线路']"
                                           "/following-sibling::table[1]//tr[@class='mismatch']")}
        self.assertEqual(marked, {pair(seed) for seed in SEEDS if mismatched(seed)})
        self.assertIn(("电信", "联通"), marked)

        # Each school once, by its latest record; the disagreeing ones first.
        latest = {seed.school: seed for seed in SEEDS}
        schools = self.table_rows("各学校最近一次记录 (线路不一致的在前)")
        self.assertEqual(sorted(row[0] for row in schools), sorted(latest))
        flags = [row[4] == "不一致" for row in schools]
        self.assertEqual(flags, sorted(flags, reverse=True))
        self.assertEqual({row[0] for row in schools if row[4] == "不一致"},
                         {school for school, seed in latest.items() if mismatched(seed)})
        self.assert_untouched()

    def test_overview_count_links_to_the_pairs_records(self):
        link = self.by_xpath("//h2[.='DNS 线路与出口线路']/following-sibling::table[1]"
                             "//tr[td[1]='电信' and td[2]='联通']//a")[0]
        BROWSER.follow(link)
        self.assertTrue(BROWSER.path().startswith("/admin/records?"), BROWSER.path())
        self.assertEqual(sorted(self.listed_schools()), ["上海市第一中学", "广州市第一中学"])

    def test_list_filters(self):
        cases = [
            ("school", {"school": "第一中学"},
             lambda s: "第一中学" in s.school),
            ("school with markup", {"school": "<img"}, lambda s: s.school == HOSTILE),
            ("dns line", {"dns": "telecom"}, lambda s: s.dns == "telecom"),
            ("exit unknown", {"exit": "unknown"}, lambda s: s.exit is None),
            ("dns failed", {"dns": "failed"}, lambda s: s.dns == "failed"),
            ("mismatch", {"mismatch": "1"}, mismatched),
            ("dns and mismatch", {"dns": "telecom", "mismatch": "1"},
             lambda s: s.dns == "telecom" and mismatched(s)),
            ("nothing", {"school": "没有这所学校"}, lambda s: False),
        ]
        for name, query, keep in cases:
            with self.subTest(name):
                BROWSER.open("/admin/records?" + urllib.parse.urlencode(query))
                want = [seed.school for seed in reversed(SEEDS) if keep(seed)]
                self.assertEqual(self.listed_schools(), want)
                if not want:
                    self.assertIn("没有符合条件的记录", self.by_css("main")[0].text)
                self.assert_untouched()

    def test_filter_form_makes_the_address_of_its_view(self):
        BROWSER.open("/admin/records")
        self.assertEqual(len(self.listed_schools()), len(SEEDS))
        form = self.by_css("form[action='/admin/records']")[0]
        self.by_css("input[name='school']", form)[0].send_keys("第一中学")
        self.by_css("input[name='mismatch']", form)[0].click()
        BROWSER.follow(self.by_css("button[type='submit']", form)[0])
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(BROWSER.path()).query)
        self.assertEqual(query.get("school"), ["第一中学"])
        self.assertEqual(query.get("mismatch"), ["1"])
        self.assertEqual(self.listed_schools(),
                         [seed.school for seed in reversed(SEEDS)
                          if "第一中学" in seed.school and mismatched(seed)])
        # The form shows the view it made.
        form = self.by_css("form[action='/admin/records']")[0]
        self.assertEqual(self.by_css("input[name='school']", form)[0].get_attribute("value"),
                         "第一中学")
        self.assertTrue(self.by_css("input[name='mismatch']", form)[0].is_selected())

    def test_record_page_shows_both_lines_and_why(self):
        BROWSER.follow(self.by_xpath("//tr[td[1]='上海市第一中学']//a")[0])
        self.assertRegex(BROWSER.path(), r"^/admin/records/\d+$")
        seed = SEEDS[1]
        self.assertRegex(self.by_css("h1")[0].text, r"^记录 \d+$")
        fields = {row.find_element("xpath", "th").text: row.find_element("xpath", "td").text
                  for row in self.by_xpath("(//main//table)[1]//tr[th and td]")}
        self.assertEqual(fields["学校"], seed.school)
        self.assertEqual(fields["来访地址"], seed.caller)
        self.assertEqual(fields["Host"], console_bed.SERVER_HOST)
        main = self.by_css("main")[0].text
        self.assertIn("DNS 线路: 电信; 出口线路: 联通 (不一致)", main)
        exit_list = os.path.join(BED.bed.workdir, "exit-lists", "unicom.txt")
        self.assertIn(f"出口地址 {seed.caller} 在联通线路的地址列表 {exit_list} 中。", main)
        self.assertIn(seed.probe_result, main)

    def test_record_page_lists_the_schools_earlier_records(self):
        BROWSER.follow(self.by_xpath("//tr[td[1]='北京市第一中学']//a")[0])
        self.assertIn("DNS 线路: 电信; 出口线路: 移动 (不一致)", self.by_css("main")[0].text)
        earlier = self.table_rows("该校更早的记录")
        self.assertEqual([(row[1], row[3], row[4]) for row in earlier],
                         [("北京市第一中学", "电信", "电信")])
        earlier_link = self.by_xpath("//h2[.='该校更早的记录']/following-sibling::table[1]//a")[0]
        BROWSER.follow(earlier_link)
        self.assertIn("DNS 线路: 电信; 出口线路: 电信", self.by_css("main")[0].text)
        self.assertEqual(self.table_rows("该校更早的记录"), [])

    def test_hostile_school_name_is_shown_as_text(self):
        for where in ("overview", "list", "record"):
            with self.subTest(where):
                if where == "list":
                    BROWSER.open("/admin/records")
                elif where == "record":
                    BROWSER.open("/admin/records")
                    BROWSER.follow(self.by_xpath(
                        f"//tr[td[2]={xpath_literal(HOSTILE)}]//a")[0])
                cells = self.by_xpath(f"//td[.={xpath_literal(HOSTILE)}]")
                self.assertNotEqual(cells, [], "the name as text")
                self.assert_untouched()
        # No dialog was opened by anything.
        from selenium.common.exceptions import NoAlertPresentException
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def download_csv(self, list_query: str) -> bytes:
        """The list's CSV export link of that view, followed."""
        BROWSER.open("/admin/records" + list_query)
        for name in os.listdir(DOWNLOADS):
            os.remove(os.path.join(DOWNLOADS, name))
        self.by_xpath("//a[.='导出 CSV']")[0].click()
        return BROWSER.wait_for_download("netcheck.csv")

    def test_csv_export_is_the_stores_with_both_lines(self):
        got = self.download_csv("")
        self.assertTrue(got.startswith("\ufeffid,received_at,".encode()))
        console, store = csv_rows(got), csv_rows(BED.export("csv"))
        # Newest first, every stored record once, each cell as the store
        # has it; and each record's two lines besides.
        ids = [int(row["id"]) for row in console]
        self.assertEqual(ids, sorted(ids, reverse=True))
        self.assertEqual(sorted(ids), sorted(int(row["id"]) for row in store))
        by_id = {row["id"]: row for row in console}
        for row in store:
            self.assertEqual({key: by_id[row["id"]][key] for key in row}, row)
        seeds = {seed.caller: seed for seed in SEEDS}
        self.assertEqual(sorted(row["caller_address"] for row in console), sorted(seeds))
        for row in console:
            seed = seeds[row["caller_address"]]
            self.assertEqual((row["school"], row["dns_line"], row["exit_line"]),
                             (seed.school, LABELS[seed.dns], LABELS[seed.exit]))

    def test_csv_export_keeps_the_lists_filter(self):
        got = csv_rows(self.download_csv("?mismatch=1"))
        self.assertEqual(sorted(row["caller_address"] for row in got),
                         sorted(seed.caller for seed in SEEDS if mismatched(seed)))

    def test_logout_then_every_page_is_refused(self):
        record = self.by_xpath("//tr[td[1]='成都七中']//a")[0].get_attribute("href")
        BROWSER.follow(self.by_css("nav form button")[0])
        self.assertTrue(BROWSER.path().startswith("/admin/login"), BROWSER.path())
        for path in ("/admin/", "/admin/records", "/admin/records?mismatch=1",
                     urllib.parse.urlsplit(record).path, "/admin/accounts"):
            with self.subTest(path):
                BROWSER.open(path)
                self.assertTrue(BROWSER.path().startswith("/admin/login"), BROWSER.path())
                self.assertEqual(self.by_css("nav"), [])
                self.assertNotIn("成都七中", self.driver.page_source)
        # The export is refused too: nothing is downloaded.
        for name in os.listdir(DOWNLOADS):
            os.remove(os.path.join(DOWNLOADS, name))
        BROWSER.open("/admin/export.csv")
        self.assertNotIn("netcheck.csv", os.listdir(DOWNLOADS))


def csv_rows(data: bytes) -> list[dict]:
    return list(csv.DictReader(io.StringIO(data.decode("utf-8-sig"), newline="")))


def xpath_literal(text: str) -> str:
    """`text` as an XPath 1.0 string literal (which has no escapes)."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


ARGS = argparse.Namespace(collector="", database="sqlite")


def main() -> int:
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("collector")
    parser.add_argument("--database", choices=("sqlite", "postgres"), default="sqlite")
    args, rest = parser.parse_known_args()
    ARGS.collector = os.path.abspath(args.collector)
    ARGS.database = args.database
    problems = netbed.missing_prerequisites()
    problems += console_bed.real_collector.missing_prerequisites()
    problems += console_bed.missing_prerequisites()
    if args.database == "postgres":
        try:
            console_bed.postgres.server_programs()
        except console_bed.postgres.PostgresUnavailable as why:
            problems.append(str(why))
    if problems:
        print("cannot run the console in a browser: " + "; ".join(problems), file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else suite.SKIPPED
    if not os.access(ARGS.collector, os.X_OK):
        print(f"{ARGS.collector} is not an executable program; build it first", file=sys.stderr)
        return 1
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
