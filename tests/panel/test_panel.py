#!/usr/bin/python3
"""The board's web panel in a real browser (headless Chromium through Selenium) and its HTTP API.

usage: test_panel.py KESTREL_SIM KESTREL_ELF SCREENSHOT

Everything that waits, waits on the simulated time the board reports in /api/state, never on wall-clock
durations; wall-clock limits only bound how long a check may take before it fails.

The browsers' profiles and scratch files go in one folder of this run's own, removed when every test has
passed and kept, with its path printed, when one has failed.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SIM, ELF, SCREENSHOT = sys.argv[1:4]
del sys.argv[1:4]
WORK = tempfile.mkdtemp(prefix="kestrel_panel_")
os.environ["TMPDIR"] = WORK   # Chromium's and chromedriver's own scratch files


class Panel:
    """kestrel-sim --serve on a free port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SIM, "--serve", "0", *args, ELF], stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.match(r"serve: (http://127\.0\.0\.1:(\d+)/)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"no serve line: {line!r}")
        self.url = m.group(1)

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=10) as r:
            return json.load(r)

    def post(self, path, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def wait(self, what, predicate, limit=90):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            s = self.state()
            if predicate(s):
                return s
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; last state {self.state()}")

    def wait_sim(self, seconds):
        t0 = self.state()["t"]
        return self.wait(f"{seconds} simulated seconds", lambda s: s["t"] >= t0 + seconds)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for a in ["--headless", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1280,1100", f"--user-data-dir={tempfile.mkdtemp(prefix='profile-', dir=WORK)}"]:
        opts.add_argument(a)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")   # Chromium refuses to start as root without it
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=opts)


def lcd_text(driver):
    return driver.execute_script("return document.getElementById('lcd-text').textContent")


def result_of(line):
    m = re.match(r"Result = ([ -])\s*(\d+) ", line)
    return (-1 if m.group(1) == "-" else 1) * int(m.group(2)) if m else None


def frequency_of(line):
    m = re.match(r"f\[Hz\]  =\s+(\d+) ", line)
    return int(m.group(1)) if m else None


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel("--speed", "4")
        cls.driver = browser()
        cls.driver.get(cls.panel.url)
        cls.load_ms = cls.driver.execute_script(
            "const t = performance.getEntriesByType('navigation')[0]; return t ? t.loadEventEnd : -1")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.panel.close()

    def wait_text(self, what, predicate, limit=90):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            text = lcd_text(self.driver)
            if predicate(text):
                return text
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}; display text {lcd_text(self.driver)!r}")

    def test_1_page_shows_the_display_without_errors(self):
        text = self.wait_text("the first window's fields",
                              lambda t: "Result =" in t and "f[Hz]  =  11702" in t)
        self.assertIn("display: Result =", self.driver.find_element("id", "lcd").get_attribute("aria-label"))
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], errors)
        print(f"page load {self.load_ms:.0f} ms; display {text!r}")

    def test_2_holding_S370_lowers_the_frequency(self):
        from selenium.webdriver.common.action_chains import ActionChains

        button = self.driver.find_element("css selector", "[data-switch='S370']")
        before = frequency_of(self.panel.state()["lines"][1])
        ActionChains(self.driver).click_and_hold(button).perform()
        try:
            self.panel.wait("S370 closed", lambda s: s["switches"]["S370"])
            self.panel.wait_sim(2.0)
            self.assertEqual(button.get_attribute("aria-pressed"), "true")
        finally:
            ActionChains(self.driver).release().perform()
        self.panel.wait("S370 released", lambda s: not s["switches"]["S370"])
        shown = self.wait_text("a lower frequency", lambda t: (frequency_of(t.split("\n")[1]) or before) < before)
        self.assertLess(frequency_of(shown.split("\n")[1]), before)

    def test_3_phase_45_reads_about_2560_within_two_windows(self):
        slider = self.driver.find_element("id", "phase")
        self.driver.execute_script(
            "arguments[0].value = 45; arguments[0].dispatchEvent(new Event('input'));", slider)
        s = self.panel.wait("phase 45 applied", lambda s: s["sensor"]["phase"] == 45)
        w0 = s["windows"]
        self.panel.wait("two more windows", lambda s: s["windows"] >= w0 + 2)
        self.panel.wait_sim(0.02)   # the display pass after the window
        result = result_of(self.panel.state()["lines"][0])
        self.assertIsNotNone(result)
        self.assertLess(abs(result - 2560), 60, result)
        self.wait_text("the page showing it", lambda t: abs((result_of(t.split("\n")[0]) or 0) - 2560) < 60)

    def test_4_pause_stops_simulated_time(self):
        self.driver.find_element("id", "run").click()
        s = self.panel.wait("paused", lambda s: not s["running"])
        t = s["t"]
        time.sleep(0.5)
        self.assertEqual(self.panel.state()["t"], t)
        self.driver.find_element("id", "run").click()
        self.panel.wait("running again", lambda s: s["running"] and s["t"] > t)

    def test_5_a_second_browser_sees_the_same_state(self):
        other = browser()
        try:
            other.get(self.panel.url)
            self.driver.find_element("id", "run").click()
            self.panel.wait("paused", lambda s: not s["running"])
            want = "\n".join(self.panel.state()["lines"])
            end = time.monotonic() + 30
            while time.monotonic() < end and (lcd_text(other) != want or lcd_text(self.driver) != want):
                time.sleep(0.05)
            self.assertEqual(lcd_text(other), want)
            self.assertEqual(lcd_text(self.driver), want)
        finally:
            other.quit()
            self.driver.find_element("id", "run").click()

    def test_6_screenshot(self):
        self.wait_text("fields", lambda t: "Result =" in t)
        os.makedirs(os.path.dirname(SCREENSHOT) or ".", exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(SCREENSHOT))


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel("--speed", "4")

    @classmethod
    def tearDownClass(cls):
        cls.panel.close()

    def test_bad_requests_are_400_with_one_line_and_the_board_runs_on(self):
        cases = [
            ("api/switch", {"name": "S999", "closed": True}),
            ("api/switch", {"name": "S370"}),
            ("api/switch", {"name": "S370", "closed": "yes"}),
            ("api/switch", {"name": "S370", "closed": True, "extra": 1}),
            ("api/sensor", {"phase": 91}),
            ("api/sensor", {"phase": "45"}),
            ("api/sensor", {"amplitude": -1}),
            ("api/sensor", {"offset": 5000}),
            ("api/sensor", {"noise": 1e9}),
            ("api/sensor", {"pa2": 1.5}),
            ("api/sensor", {"codes": "1,2,3"}),
            ("api/sensor", {"input": "/etc/passwd"}),
            ("api/sensor", {}),
            ("api/run", {"running": True, "speed": 0}),
            ("api/run", {"running": True, "speed": 1000}),
            ("api/run", {"speed": 2}),
            ("api/reset", {"now": True}),
            ("api/sensor", b"not json"),
            ("api/sensor", b"[1, 2]"),
        ]
        t0 = self.panel.state()["t"]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, text = self.panel.post(path, body)
                self.assertEqual(status, 400, text)
                self.assertEqual(text.count("\n"), 1, text)
        self.panel.wait("the board running on", lambda s: s["t"] > t0 and s["running"])

    def test_good_requests_change_the_board(self):
        self.assertEqual(self.panel.post("api/sensor", {"codes": "3000,3000,1000,1000"})[0], 200)
        s = self.panel.wait("codes applied", lambda s: "codes" in s["sensor"])
        w0 = s["windows"]
        self.panel.wait("two windows on the codes", lambda s: s["windows"] >= w0 + 2)
        self.panel.wait_sim(0.02)
        self.assertEqual(self.panel.state()["lines"][0], "Result =   2498 ")   # 2047/4096 * 5000
        self.assertEqual(self.panel.post("api/reset", {})[0], 200)
        self.panel.wait("reset", lambda s: s["t"] < 1.0)

    def test_events_stream_frames_scope_blocks_and_state(self):
        counts = {}
        end = time.monotonic() + 3
        with urllib.request.urlopen(self.panel.url + "api/events", timeout=10) as r:
            t0 = self.panel.state()["t"]
            while time.monotonic() < end:
                line = r.readline().decode()
                if line.startswith("event: "):
                    counts[line[7:].strip()] = counts.get(line[7:].strip(), 0) + 1
            t1 = self.panel.state()["t"]
        for kind in ("frame", "scope", "state"):
            self.assertGreater(counts.get(kind, 0), 0, counts)
        print(f"events in 3 s wall ({t1 - t0:.2f} s simulated): {counts}")

    def test_the_page_is_served_with_a_strict_policy_and_nothing_else_is(self):
        with urllib.request.urlopen(self.panel.url, timeout=10) as r:
            csp = r.headers["Content-Security-Policy"]
            page = r.read().decode()
        self.assertIn("default-src 'none'", csp)
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn("<script>", page)          # no inline script
        self.assertNotRegex(page, r"https?://")     # nothing from elsewhere
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(self.panel.url + "../../etc/passwd", timeout=10)
        self.assertEqual(e.exception.code, 404)


class StopTest(unittest.TestCase):
    def test_the_state_says_why_the_board_stopped(self):
        panel = Panel("--speed", "4", "--time", "0.5")
        try:
            s = panel.wait("the end of the run", lambda s: "stopped" in s)
            self.assertIn("end of the run", s["stopped"])
            self.assertFalse(s["running"])
            self.assertAlmostEqual(s["t"], 0.5, delta=0.01)
        finally:
            panel.close()


if __name__ == "__main__":
    passed = False
    try:
        passed = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    finally:
        if passed:
            shutil.rmtree(WORK, ignore_errors=True)
        else:
            print(f"kept: {WORK}", file=sys.stderr)
    sys.exit(0 if passed else 1)
