#!/usr/bin/env python3
"""The station's web view in a real browser (headless chromium through its
WebDriver): a two-slot station against two simulated boards serves the line
page on a free loopback port; the page must follow both slots from waiting
to running to PASS without a reload, find a board by its serial number, show
its steps, and show the cause of a failed board. A screenshot of each page
goes into the output folder (and into --docs when given, for the station guide).

    line_view_test.py --station ZOLK_STATION --qex ZOLK_QEX --sim QEX_SIM --out DIR [--docs DIR]
"""
import argparse
import csv
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

STEP_TIMEOUT = 60


def fail(text):
    print("FAILED: " + text, file=sys.stderr)
    sys.exit(1)


def wait_until(what, check, timeout=STEP_TIMEOUT, every=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(every)
    fail("timed out waiting for " + what)


class Line:
    """Two simulated boards with control FIFOs and the station on them."""

    def __init__(self, args, work):
        self.work = work
        self.procs = []
        with open(os.path.join(work, "app.bin"), "wb") as f:
            f.write(os.urandom(96 * 1024))
        with open(os.path.join(work, "hsm.bin"), "wb") as f:
            f.write(os.urandom(0x2000 + 0x10000))
        with open(os.path.join(work, "zolk.rom"), "wb") as f:
            f.write(os.urandom(48 * 1024))
        with open(os.path.join(work, "job.toml"), "w") as f:
            f.write('[[step]]\nwrite = "app.bin"\nstorage = "eflash"\naddr = 0\nverify = true\n')
        station = (
            'name = "line-a"\njob = "job.toml"\nzolk = "zolk.rom"\nhsm = "hsm.bin"\n'
            f'zolk_qex = "{args.qex}"\n\n'
            '[unit-data]\nstorage = "snor"\naddress = 0x1010\nfields = [\n'
            '  { value = "serial", counter = "qx", start = 1013, format = "QX-%06u", size = 12 },\n'
            '  { value = "chip", bytes = 4 },\n]\n'
        )
        for n in (1, 2):
            os.mkdir(os.path.join(work, f"board{n}"))
            # Replies held back as a USB adapter does: a run lasts seconds,
            # so the page has a running state to show.
            self.procs.append(subprocess.Popen(
                [args.sim, "--chip", "0x30230", "--expand-flash", "--storage-dir", f"board{n}",
                 "--link", f"slot{n}", "--control", f"slot{n}.control", "--no-board", "--reply-latency", "3"],
                cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            station += f'\n[[slot]]\nport = "{os.path.join(work, f"slot{n}")}"\n'
        with open(os.path.join(work, "station.toml"), "w") as f:
            f.write(station)
        for n in (1, 2):
            wait_until(f"board {n}", lambda n=n: os.path.islink(os.path.join(work, f"slot{n}")) and
                       os.path.exists(os.path.join(work, f"slot{n}.control")))
        self.log = open(os.path.join(work, "station.log"), "w")
        self.station = subprocess.Popen(
            [args.station, "--plain", "--serve", "127.0.0.1:0", "station.toml"],
            cwd=work, stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(self.station)
        self.url = wait_until("the station's web address", self.address)

    def address(self):
        with open(os.path.join(self.work, "station.log")) as f:
            m = re.search(r"web view on (http://\S+)", f.read())
        if self.station.poll() is not None:
            fail("the station ended: " + open(os.path.join(self.work, "station.log")).read())
        return m.group(1) if m else None

    def operator(self, slot, command):
        with open(os.path.join(self.work, f"slot{slot}.control"), "w") as f:
            f.write(command + "\n")

    def stop(self):
        if self.log.closed:
            return
        if self.station.poll() is None:
            self.station.send_signal(signal.SIGINT)
            try:
                self.station.wait(20)
            except subprocess.TimeoutExpired:
                self.station.kill()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.log.close()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--window-size=1280,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(a)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def slot_cells(driver, slot):
    # Read in one script: the page replaces the table every second, so
    # elements found in one call may be gone in the next.
    return driver.execute_script("""
        var row = document.querySelector("#this-station tr.slot[data-slot='" + arguments[0] + "']");
        if (!row) return null;
        var cells = {};
        ["state", "step", "serial", "last", "note"].forEach(function (name) {
            var cell = row.querySelector("td." + name);
            cells[name] = cell ? cell.textContent : "";
        });
        return cells;""", slot)


def shot(driver, args, name):
    path = os.path.join(args.out, name)
    driver.save_screenshot(path)
    if args.docs:
        shutil.copyfile(path, os.path.join(args.docs, name))


def viewer(args, work):
    """The record alone, served by a viewer: the stopped station's slots
    from the live table, until SIGINT."""
    log = open(os.path.join(work, "viewer.log"), "w")
    proc = subprocess.Popen([args.station, "--serve", "127.0.0.1:0", "station.sqlite"], cwd=work, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        def address():
            m = re.search(r"web view of the record .* on (http://\S+)", open(os.path.join(work, "viewer.log")).read())
            if proc.poll() is not None:
                fail("the viewer ended: " + open(os.path.join(work, "viewer.log")).read())
            return m.group(1) if m else None
        url = wait_until("the viewer's address", address)
        with urllib.request.urlopen(url + "line", timeout=10) as r:
            body = r.read().decode("utf-8")
        if "line-a" not in body or "(stopped" not in body or "QX-001015" not in body:
            fail("the viewer's line shows " + body)
        proc.send_signal(signal.SIGINT)
        if proc.wait(10) != 0:
            fail("the viewer did not end cleanly on SIGINT")
    finally:
        if proc.poll() is None:
            proc.kill()
        log.close()


def main():
    parser = argparse.ArgumentParser()
    for a in ("--station", "--qex", "--sim", "--out"):
        parser.add_argument(a, required=True)
    parser.add_argument("--docs")
    args = parser.parse_args()
    args.station, args.qex, args.sim = (os.path.abspath(p) for p in (args.station, args.qex, args.sim))
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    work = os.path.join(args.out, "line")
    os.makedirs(work)

    line = Line(args, work)
    driver = None
    try:
        driver = browser()
        driver.set_page_load_timeout(30)
        driver.get(line.url)
        # A reload would lose this mark.
        driver.execute_script("window.stillTheSamePage = true;")
        wait_until("both slots waiting", lambda: all(
            (slot_cells(driver, n) or {}).get("state") == "waiting" for n in (1, 2)))

        # Both slots from waiting to running to PASS, followed by the page
        # alone (states seen in order, repeats dropped).
        seen = {1: ["waiting"], 2: ["waiting"]}
        for n in (1, 2):
            line.operator(n, "insert")

        def both_passed():
            for n in (1, 2):
                state = (slot_cells(driver, n) or {}).get("state")
                if state and state != seen[n][-1]:
                    seen[n].append(state)
            return all(seen[n][-1] in ("PASS", "FAIL") for n in (1, 2))
        wait_until("both boards to end", both_passed, every=0.05)
        for n in (1, 2):
            if seen[n][-1] != "PASS" or "running" not in seen[n] or seen[n].index("running") == 0:
                fail(f"slot {n} went {seen[n]}, not waiting -> running -> PASS")
        if not driver.execute_script("return window.stillTheSamePage === true;"):
            fail("the page was reloaded")
        serial = slot_cells(driver, 1)["serial"]
        if not re.fullmatch(r"QX-\d{6}", serial):
            fail(f"slot 1 shows the serial number {serial!r}")

        # A board with a failure in slot 2: a write chunk the board refuses.
        for n in (1, 2):
            line.operator(n, "remove")
        wait_until("slot 2 waiting again", lambda: (slot_cells(driver, 2) or {}).get("state") == "waiting")
        line.operator(2, "fault reject-chunk 1")
        # Another board: a board keeps its storage, and one put in again
        # would be the same unit's next attempt.
        for name in ("eflash.bin", "snor.bin"):
            os.remove(os.path.join(work, "board2", name))
        line.operator(2, "insert")
        wait_until("the failed board", lambda: (slot_cells(driver, 2) or {}).get("state") == "FAIL")
        failed_serial = slot_cells(driver, 2)["serial"]
        wait_until("the failure among the causes", lambda: "Failed to send file" in driver.execute_script(
            "var t = document.getElementById('causes'); return t ? t.textContent : '';"))
        shot(driver, args, "web-line.png")

        # The search: a serial number typed into the page's box opens the
        # board's page, with its steps.
        box = driver.find_element(By.ID, "q")
        box.clear()
        box.send_keys(serial)
        driver.find_element(By.ID, "search").click()
        steps = wait_until("the board's steps",
                           lambda: [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#steps tr.step")])
        if not any(" ok " in f" {s} " for s in steps) or driver.find_element(By.ID, "outcome").text != "passed":
            fail(f"the board page of {serial} shows the steps {steps}")
        if str(int(serial[3:])) not in driver.find_element(By.TAG_NAME, "h2").text:
            fail("the board page is not the one of " + serial)
        shot(driver, args, "web-board.png")

        box = driver.find_element(By.ID, "q")
        box.clear()
        box.send_keys(failed_serial)
        driver.find_element(By.ID, "search").click()
        cause = wait_until("the failed board's cause", lambda: driver.find_elements(By.ID, "cause") and
                           driver.find_element(By.ID, "outcome").text == "failed" and
                           driver.find_element(By.ID, "cause").text)
        if "Failed to send file" not in cause:
            fail(f"the failed board's cause reads {cause!r}")
        failed_steps = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#steps tr.step")]
        if not any("failed" in s for s in failed_steps):
            fail(f"the failed board's steps show no failed step: {failed_steps}")
        shot(driver, args, "web-board-failed.png")

        # The shift's boards as CSV, parsed back.
        with urllib.request.urlopen(line.url + "export.csv", timeout=10) as r:
            rows = list(csv.DictReader(io.StringIO(r.read().decode("utf-8"), newline="")))
        outcomes = sorted((int(r["serial"]), r["outcome"]) for r in rows if r["serial"])
        if [o for _, o in outcomes] != ["passed", "passed", "failed"]:
            fail(f"the export holds {outcomes}")
        line.stop()
        viewer(args, work)
        print(f"ok: slots went {seen[1]} and {seen[2]}; board {serial} and failed {failed_serial} ({cause})")
    finally:
        if driver is not None:
            driver.quit()
        line.stop()


if __name__ == "__main__":
    main()
