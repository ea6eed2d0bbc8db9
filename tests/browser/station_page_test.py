#!/usr/bin/python3
"""The station's page in a real browser: headless Chromium, driven through Selenium, against the
station on the bench's desk of eight units, whose units in their bootloader hold back their answers
mid-image until the test lets them go on.

    station_page_test.py BENCH SCENARIO OUT_DIR

It checks that the tiles appear, that progress moves when the units are released, that a failed
unit shows its reason, that a serial made of markup stays text with no alert, and that the page
says when the station has ended. It leaves a screenshot of the desk in OUT_DIR (docs/ holds one).
The waits are bounded generously: this is the one test that waits in real time.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PATIENCE = 90  # seconds: a loaded machine takes its time, a broken page never gets there
HOSTILE = "<img src=x onerror=alert(1)>"


def wait_for(what, condition):
    until = time.monotonic() + PATIENCE
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,800",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tiles(driver):
    """Each tile as the page shows it: slot, serial, state, percent and reason, as text."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#grid .tile')).map(function (t) {
          return {slot: t.querySelector('.slot').textContent,
                  serial: t.querySelector('.serial').textContent,
                  state: t.querySelector('.state').textContent,
                  pct: t.querySelector('.pct').textContent,
                  reason: t.querySelector('.reason').textContent,
                  cls: t.className};
        });""")


def by_serial(driver):
    return {tile["serial"]: tile for tile in tiles(driver)}


def no_alert(driver):
    try:
        driver.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


def main():
    bench, scenario, out_dir = (os.path.abspath(arg) for arg in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="dravik-page-")
    station = None
    driver = None
    try:
        stderr_path = os.path.join(work, "stderr.txt")
        with open(stderr_path, "w") as stderr:
            station = subprocess.Popen(
                [bench, "--station", scenario, "--once", "--json", "--http", "127.0.0.1:0"],
                cwd=work, stdout=subprocess.DEVNULL, stderr=stderr)

        def address():
            with open(stderr_path) as text:
                said = text.read()
            found = re.search(r"The station's page: (http://127\.0\.0\.1:\d+/)", said)
            if not found and station.poll() is not None:
                raise AssertionError("the station ended before serving its page: " + said)
            return found.group(1) if found else None
        url = wait_for("the page's address on standard error", address)

        driver = start_browser(os.path.join(work, "profile"))
        driver.get(url)
        assert driver.title == "Update station", driver.title

        # Eight tiles: the held units writing mid-image, the others at their end already.
        wait_for("eight tiles", lambda: len(tiles(driver)) == 8)
        held = ("DRV0104", "DRV0105", "SOL0102")
        wait_for("the held units writing", lambda: all(
            by_serial(driver).get(s, {}).get("state") == "WRITING" and
            by_serial(driver)[s]["pct"] not in ("", "0%") for s in held))
        before = {s: int(by_serial(driver)[s]["pct"].rstrip("%")) for s in held}
        assert all(0 < p < 100 for p in before.values()), before

        # A failed unit keeps its reason; a serial of markup is its own characters, in the tile
        # and in the reason, and nothing of it became an element or ran.
        wait_for("the unit that cannot be opened", lambda: any(
            t["state"] == "FAILED" and t["reason"] == "ERROR: unable to open device"
            for t in tiles(driver)))
        hostile = wait_for("the tile of the serial made of markup",
                           lambda: by_serial(driver).get(HOSTILE))
        assert hostile["slot"] == "1-1.2", hostile  # no slot file: its USB port path
        assert driver.find_elements(By.CSS_SELECTOR, "#grid img") == [], "markup became an element"
        assert no_alert(driver), "a unit's text ran as script"

        # Released, the held units move on to their ends; the page says the station has ended.
        open(os.path.join(work, "release"), "w").close()
        wait_for("the station's end on the page", lambda: "The station has ended" in
                 driver.find_element(By.ID, "banner").text)
        final = by_serial(driver)
        assert final["DRV0104"]["state"] == "UPDATED" and final["DRV0104"]["pct"] == "100%", final
        assert final["SOL0102"]["state"] == "UPDATED", final
        assert final["DRV0105"]["state"] == "FAILED", final
        assert final["DRV0105"]["reason"].startswith("ERROR: Bootloader port failure"), final
        assert int(final["DRV0105"]["pct"].rstrip("%")) >= before["DRV0105"], final
        for serial in ("DRV0101", "SOL0101", "WSP0101"):
            assert final[serial]["state"] == "UPDATED", final
        assert final[HOSTILE]["state"] == "FAILED" and HOSTILE in final[HOSTILE]["reason"], final
        counts = {name: driver.find_element(By.ID, "n-" + name).text
                  for name in ("updated", "failed", "writing")}
        assert counts == {"updated": "5", "failed": "3", "writing": "0"}, counts
        assert no_alert(driver), "a unit's text ran as script"
        # The policy let the page's own script and style through, and nothing broke it.
        problems = [entry["message"] for entry in driver.get_log("browser")
                    if entry["level"] == "SEVERE" and "/events" not in entry["message"]]
        assert problems == [], problems

        driver.save_screenshot(os.path.join(out_dir, "station-page.png"))
        status = station.wait(timeout=PATIENCE)
        assert status == 1, status  # some unit failed
        print("browser: the station's page shows the eight units to their ends")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if station is not None and station.poll() is None:
            station.kill()
            station.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
