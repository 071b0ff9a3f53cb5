#!/usr/bin/env python3
"""The console's screenshots in the operators' guide, taken in the test bed
(testbed/console_bed.py): the collector on SQLite behind nginx, a dozen
schools' records uploaded (a few whose DNS line and exit line differ), then
the overview and one record's page in headless Chromium.

    console_screenshots.py NETCHECK-COLLECTOR OUTDIR

writes OUTDIR/console-overview.png and OUTDIR/console-record.png (`./dev
screenshots` writes them into docs/). The records' times are set to fixed
ones once stored and the window has a fixed size, so that a run on the
same machine draws the same pictures. Needs root on Linux.
"""

from __future__ import annotations

import datetime
import os
import sqlite3
import sys

if __name__ == "__main__":
    try:
        import selenium  # noqa: F401
    except ImportError:
        # Debian's selenium is a package of Debian's own Python.
        if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
                and os.access("/usr/bin/python3", os.X_OK):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])

import console_bed  # noqa: E402
import netbed  # noqa: E402
from console_bed import Seed  # noqa: E402

ACCOUNT = "admin"
PASSWORD = "screenshots only, never used"

SEEDS = [
    Seed("北京市第四中学", dns="unicom", exit="unicom", host=10),
    Seed("上海中学", dns="telecom", exit="telecom", host=11),
    Seed("华南师范大学附属中学", dns="telecom", exit="telecom", host=12),
    Seed("成都市第七中学", dns="telecom", exit="mobile", host=13),
    Seed("杭州第二中学", dns="telecom", exit="telecom", host=14),
    Seed("西安市铁一中学", dns="education", exit="education", host=15),
    Seed("南京外国语学校", dns="unicom", exit="telecom", host=16),
    Seed("武汉市第二中学", dns="mobile", exit="mobile", host=17),
    Seed("长沙市长郡中学", dns="telecom", exit="telecom", host=18),
    Seed("哈尔滨市第三中学", dns="unicom", exit="unicom", host=19),
    Seed("昆明市第一中学", dns=None, exit="telecom", host=20),
    Seed("兰州大学附属中学", dns="failed", exit="education", host=21),
    Seed("成都市第七中学", dns="telecom", exit="mobile", host=22),
    Seed("上海中学", dns="telecom", exit="telecom", host=23),
]
# The first record's time, and the time between two.
FIRST = datetime.datetime(2026, 9, 1, 8, 0, tzinfo=datetime.timezone.utc)
STEP = datetime.timedelta(minutes=17, seconds=23)
# The shots' window sizes.
OVERVIEW_WINDOW = (1200, 1180)
RECORD_WINDOW = (1200, 1300)


def fix_times(database: str) -> None:
    """Gives the stored records fixed times, in the order received."""
    con = sqlite3.connect(database, timeout=10)
    try:
        with con:
            ids = [row[0] for row in con.execute("SELECT id FROM uploads ORDER BY id")]
            for n, upload in enumerate(ids):
                when = FIRST + n * STEP
                micros = int(when.timestamp()) * 1_000_000
                con.execute("UPDATE uploads SET received_at = ? WHERE id = ?", (micros, upload))
            con.execute("UPDATE schools SET latest_received_at = (SELECT received_at FROM "
                        "uploads WHERE uploads.id = schools.latest_id)")
    finally:
        con.close()


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    problems = netbed.missing_prerequisites() + console_bed.missing_prerequisites()
    problems += console_bed.real_collector.missing_prerequisites()
    if problems:
        print("cannot take the screenshots: " + "; ".join(problems), file=sys.stderr)
        return 1
    with console_bed.ConsoleBed(program, "sqlite", relative_lists=True) as bed:
        for seed in SEEDS:
            bed.upload(seed)
        fix_times(bed.collector.database)
        bed.add_account(ACCOUNT, PASSWORD, "admin")
        with console_bed.Browser(bed, window=OVERVIEW_WINDOW) as browser:
            driver = browser.driver
            browser.open("/admin/login")
            form = driver.find_element("css selector", "form[action='/admin/login']")
            form.find_element("css selector", "input[name='name']").send_keys(ACCOUNT)
            form.find_element("css selector", "input[name='password']").send_keys(PASSWORD)
            browser.follow(form.find_element("css selector", "button[type='submit']"))
            browser.open("/admin/")
            if browser.path() != "/admin/":
                raise netbed.BedError(f"not signed in: {browser.path()}")
            overview = os.path.join(out, "console-overview.png")
            driver.save_screenshot(overview)
            # The record of the first school whose lines disagree.
            browser.follow(driver.find_element(
                "xpath", "//h2[starts-with(., '各学校')]/following-sibling::"
                "table[1]//tr[@class='mismatch']/td[2]/a"))
            driver.set_window_size(*RECORD_WINDOW)
            record = os.path.join(out, "console-record.png")
            driver.save_screenshot(record)
    print(f"wrote {overview} and {record}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
