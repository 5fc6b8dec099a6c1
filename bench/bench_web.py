#!/usr/bin/env python3
"""The station's own processor time with a browser watching its web view:
a two-slot zolk_station with --serve against two qex_sim boards, headless
chromium on the line page (which fetches the line's body once a second),
boards put in and taken out round after round; the station's user+system
time (/proc) over the wall time of the rounds. Appends its row to the
benchmark report's extra rows (bench_runner --extra FILE).

    bench_web.py --station ZOLK_STATION --qex ZOLK_QEX --sim QEX_SIM [--rounds N] [--extra FILE]
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from line_view_test import Line, browser, slot_cells, wait_until  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Watcher:
    """Reads the slots' states from the page's body as a script would, for
    the baseline without a browser (one request each time it is asked)."""

    def __init__(self, url):
        self.url = url

    def get(self, url):
        pass

    def execute_script(self, script, slot):
        import re
        import urllib.request
        with urllib.request.urlopen(self.url + "line", timeout=10) as r:
            body = r.read().decode("utf-8")
        m = re.search(r'id="this-station".*?data-slot="%d">.*?<td class="state[^"]*">([^<]*)<' % slot, body, re.S)
        return {"state": m.group(1)} if m else None

    def quit(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    for a in ("--station", "--qex", "--sim"):
        parser.add_argument(a, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--extra")
    parser.add_argument("--no-browser", action="store_true", help="the same rounds without a browser (a baseline)")
    args = parser.parse_args()
    args.station, args.qex, args.sim = (os.path.abspath(p) for p in (args.station, args.qex, args.sim))
    with tempfile.TemporaryDirectory(prefix="bench_web_") as work:
        line = Line(args, work)
        driver = None
        try:
            if args.no_browser:
                driver = Watcher(line.url)
            else:
                driver = browser()
            driver.get(line.url)
            wait_until("both slots waiting", lambda: all(
                (slot_cells(driver, n) or {}).get("state") == "waiting" for n in (1, 2)))
            before = cpu_seconds(line.station.pid)
            start = time.monotonic()
            for _ in range(args.rounds):
                for n in (1, 2):
                    line.operator(n, "insert")
                wait_until("both boards PASS", lambda: all(
                    (slot_cells(driver, n) or {}).get("state") == "PASS" for n in (1, 2)), timeout=300, every=0.5)
                for n in (1, 2):
                    line.operator(n, "remove")
                wait_until("both slots waiting", lambda: all(
                    (slot_cells(driver, n) or {}).get("state") == "waiting" for n in (1, 2)), every=0.5)
            wall = time.monotonic() - start
            cpu = cpu_seconds(line.station.pid) - before
        finally:
            if driver is not None:
                driver.quit()
            line.stop()
    share = cpu / wall * 100
    row = ("zolk_station's own processor time, a browser watching", f"{share:.2f} % of one processor", "< 1 %",
           "yes" if share < 1 else "no",
           f"user+sys of the station process (/proc), 2 slots, --serve, headless chromium on the line page, "
           f"{args.rounds} rounds of boards ({wall:.0f} s)")
    print("\t".join(row))
    if args.extra:
        with open(args.extra, "a") as out:
            out.write("row\t" + "\t".join(row) + "\n")
            out.write("how\tWeb view: `bench/bench_web.py` runs zolk_station with two slots and `--serve` on two "
                      "qex_sim boards (replies held 3 ms), headless chromium through its WebDriver on the line page "
                      "(the page fetches the line's body once a second), and puts boards in and takes them out "
                      f"round after round; the figure is the station's user+sys time over the {args.rounds} rounds' "
                      "wall time.\n")
    return 0 if share < 1 else 1


if __name__ == "__main__":
    sys.exit(main())
