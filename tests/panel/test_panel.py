#!/usr/bin/python3
"""The board's web panel in a real browser (headless Chromium through Selenium) and its HTTP API.

usage: test_panel.py KESTREL_SIM KESTREL_ELF SCREENSHOT

Everything that waits, waits on the simulated time the board reports in /api/state, never on wall-clock
durations; wall-clock limits only bound how long a check may take before it fails.

The browsers' profiles and scratch files go in one folder of this run's own, removed when every test has
passed and kept, with its path printed, when one has failed.
"""
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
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

    def __init__(self, *args, port="0"):
        self.proc = subprocess.Popen([SIM, "--serve", port, *args, ELF], stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.match(r"serve: (http://127\.0\.0\.1:(\d+)/)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"no serve line: {line!r}")
        self.url = m.group(1)
        self.port = int(m.group(2))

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

    def connect(self, timeout=20):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def exchange(self, method, path, headers=None, body=None, timeout=20):
        """One request as bytes on a connection of its own: (status, headers, body text)."""
        with self.connect(timeout) as s:
            s.sendall(request_bytes(self.port, method, path, headers, body))
            return read_response(s)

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


def request_bytes(port, method, path, headers=None, body=None):
    """A request; Host is 127.0.0.1:PORT unless `headers` says otherwise (None leaves a header out)."""
    h = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    if body is not None:
        h["Content-Length"] = str(len(body))
    h.update(headers or {})
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items() if v is not None)
    return head.encode() + b"\r\n" + (body or b"")


def read_response(s):
    """Status, headers and body of the response on socket `s`, read until the server closes."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    if not m:
        raise AssertionError(f"no response: {data[:200]!r}")
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(m.group(1)), headers, body.decode(errors="replace")


def events(panel, kinds, limit=30, fresh=lambda kind, data: True):
    """The first event of each of `kinds` from /api/events for which fresh(kind, data) holds, as {kind: data}
    (a new stream first replays the last few events)."""
    found = {}
    end = time.monotonic() + limit
    with urllib.request.urlopen(panel.url + "api/events", timeout=limit) as r:
        kind = None
        while time.monotonic() < end and set(kinds) - set(found):
            line = r.readline().decode()
            if line.startswith("event: "):
                kind = line[7:].strip()
            elif line.startswith("data: ") and kind in kinds and kind not in found:
                data = json.loads(line[6:])
                if fresh(kind, data):
                    found[kind] = data
    if set(kinds) - set(found):
        raise AssertionError(f"no {sorted(set(kinds) - set(found))} event within {limit} s")
    return found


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
        try:
            cls.driver = browser()
        except BaseException:
            cls.panel.close()   # tearDownClass does not run after a failed setUpClass
            raise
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
        self.wait_js("the scope drawn", "return document.getElementById('scope').getAttribute('aria-label')",
                     lambda v: "ticks every" in (v or ""))
        os.makedirs(os.path.dirname(SCREENSHOT) or ".", exist_ok=True)
        # The whole page, not just the window.
        w, h = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": w, "height": h, "scale": 1}})
        png = base64.b64decode(shot["data"])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        with open(SCREENSHOT, "wb") as f:
            f.write(png)

    def wait_js(self, what, script, predicate, limit=60):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            value = self.driver.execute_script(script)
            if predicate(value):
                return value
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}; last {self.driver.execute_script(script)!r}")

    def test_7_scope_has_a_time_and_a_code_scale_over_two_periods(self):
        label = self.wait_js("the scope drawn", "return document.getElementById('scope').getAttribute('aria-label')",
                             lambda v: "ticks every" in (v or ""))
        m = re.match(r"scope: time 0 to ([\d.]+) µs, ticks every ([\d.]+) µs; PA1 codes 0 to 4095, ticks every 1024; "
                     r"(\d+) samples of PA1", label)
        self.assertIsNotNone(m, label)
        span_us, step_us, samples = float(m.group(1)), float(m.group(2)), int(m.group(3))
        two_periods_us = 2e6 / self.panel.state()["frequency_hz"]
        self.assertAlmostEqual(span_us, two_periods_us, delta=0.01 * two_periods_us, msg=label)
        self.assertTrue(3 <= span_us / step_us <= 20, label)
        self.assertEqual(samples, 8, label)   # four a period
        self.assertIn("two periods of", self.driver.find_element("id", "scope-scale").text)

    def test_8_sweep_chart_has_axes_with_ticks(self):
        points = [{"phase": p, "shown": round(5000 * (p / 90)), "expected": round(5000 * (p / 90))}
                  for p in range(-85, 90, 5)]
        self.driver.execute_script("drawSweep(arguments[0])", {"points": points})
        self.assertTrue(self.driver.find_element("id", "sweep-box").is_displayed())
        label = self.driver.find_element("id", "sweep").get_attribute("aria-label")
        m = re.match(r"phase sweep: phase -85 to 85 deg, ticks every (\d+) deg; result -4722 to 4722, "
                     r"ticks every (\d+); 35 points", label)
        self.assertIsNotNone(m, label)
        self.assertTrue(3 <= 170 / int(m.group(1)) <= 20 and 3 <= 9444 / int(m.group(2)) <= 20, label)

    def test_9_a_failed_board_command_is_shown_on_the_page(self):
        status, text = self.panel.post("api/command", {"command": "poke", "name": "NoSuchSymbol", "value": 1})
        self.assertEqual(status, 200, text)
        self.wait_js("the page naming the failure", "return document.getElementById('status').textContent",
                     lambda v: "NoSuchSymbol" in v)

    def test_9_a_speed_the_list_lacks_is_shown(self):
        self.assertEqual(self.panel.post("api/run", {"running": True, "speed": 8})[0], 200)
        try:
            shown = self.wait_js("the speed shown", "const s = document.getElementById('speed');"
                                 "return s.selectedIndex < 0 ? '' : s.options[s.selectedIndex].text",
                                 lambda v: v == "8x")
            self.assertEqual(shown, "8x")
        finally:
            self.assertEqual(self.panel.post("api/run", {"running": True, "speed": 4})[0], 200)

    def test_9_back_1_s_and_the_time_slider_show_the_board_as_it_was(self):
        self.panel.wait("more than a second recorded", lambda s: s["t"] - s["history"]["start"] > 1.2)
        self.driver.find_element("id", "run").click()
        try:
            t0 = self.panel.wait("paused", lambda s: not s["running"])["t"]
            self.driver.find_element("id", "back").click()
            back = self.panel.wait("one second back", lambda s: abs(s["t"] - (t0 - 1)) < 1e-6)
            self.assertFalse(back["running"])
            self.assertGreaterEqual(back["history"]["end"], t0)
            self.wait_text("the display as it was then", lambda t: t == "\n".join(self.panel.state()["lines"]))
            self.wait_js("the time shown", "return document.getElementById('t').textContent",
                         lambda v: v == f"{t0 - 1:.3f} s")
            # The slider's thumb at a time between the start of the record and the furthest point reached.
            slider = self.driver.find_element("id", "history")
            to = self.driver.execute_script(
                "const s = arguments[0]; s.value = (Number(s.min) + Number(s.max)) / 2;"
                "s.dispatchEvent(new Event('change')); return Number(s.value)", slider)
            moved = self.panel.wait("the slider's time", lambda s: abs(s["t"] - to) < 1e-6)
            self.assertLess(moved["history"]["start"], to)
            self.wait_text("the display then", lambda t: t == "\n".join(self.panel.state()["lines"]))
        finally:
            self.driver.find_element("id", "run").click()
        self.panel.wait("running on from there", lambda s: s["running"] and s["t"] > to)

    def test_z_narrow_page_fits_and_charts_are_drawn_at_their_size(self):
        for width in (390, 1280):
            with self.subTest(width=width):
                self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                            {"width": width, "height": 900, "deviceScaleFactor": 1,
                                             "mobile": width < 600})
                try:
                    self.driver.get(self.panel.url)
                    self.wait_js("the scope drawn", "return document.getElementById('scope').getAttribute('aria-label')",
                                 lambda v: "ticks every" in (v or ""))
                    page = self.driver.execute_script("return document.documentElement.scrollWidth")
                    self.assertLessEqual(page, width)
                    sizes = self.driver.execute_script(
                        "const c = document.getElementById('scope'); return [c.width, c.clientWidth]")
                    self.assertEqual(sizes[0], sizes[1], sizes)   # not a fixed bitmap scaled down
                finally:
                    self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


class PanelCase(unittest.TestCase):
    """Tests that share one panel at speed 4."""

    @classmethod
    def setUpClass(cls):
        cls.panel = Panel("--speed", "4")

    @classmethod
    def tearDownClass(cls):
        cls.panel.close()


class ApiTest(PanelCase):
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
            ("api/run", {"speed": "2"}),
            ("api/run", {"running": 1}),
            ("api/run", {}),
            ("api/reset", {"now": True}),
            ("api/command", {"command": "sensor", "input": "/etc/passwd"}),
            ("api/command", {"command": "no-such-command"}),
            ("api/command", {"command": "snapshot", "name": "../x"}),
            ("api/back", {"seconds": -1}),
            ("api/back", {"seconds": "1"}),
            ("api/back", {"t": 1, "seconds": 1}),
            ("api/back", {"when": 1}),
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

    def test_run_and_reset_take_what_they_are_given(self):
        # (path, body or None for no body at all, what the state shows after)
        cases = [
            ("api/run", {"speed": 2}, lambda s: s["speed"] == 2 and s["running"]),
            ("api/run", {"running": False}, lambda s: s["speed"] == 2 and not s["running"]),
            ("api/run", {"speed": 3}, lambda s: s["speed"] == 3 and not s["running"]),
            ("api/run", {"running": True, "speed": 4}, lambda s: s["speed"] == 4 and s["running"]),
            ("api/reset", None, lambda s: s["t"] < 1.0),
            ("api/reset", {}, lambda s: s["t"] < 1.0),
        ]
        for path, body, after in cases:
            with self.subTest(path=path, body=body):
                if path == "api/reset":
                    self.panel.wait("time to reset from", lambda s: s["t"] > 1.0)
                if body is None:
                    status, _, text = self.panel.exchange("POST", "/" + path)
                else:
                    status, text = self.panel.post(path, body)
                self.assertEqual(status, 200, text)
                self.panel.wait(f"{path} {body} applied", after)

    def test_scope_block_spans_the_last_two_excitation_periods(self):
        self.panel.wait("the excitation running", lambda s: s["windows"] >= 2)   # not just after a reset
        # A block made after the state was read (the stream replays older ones, from before a reset too), with
        # the frequency read on both sides of it.
        for _ in range(5):
            s0 = self.panel.state()
            f = s0["frequency_hz"]
            block = events(self.panel, ["scope"], fresh=lambda kind, d: d["end"] >= s0["t"])["scope"]
            if self.panel.state()["frequency_hz"] == f:
                break
        self.assertAlmostEqual(block["period_s"] * f, 1.0, places=6)
        period = block["period_s"]
        self.assertAlmostEqual(block["end"] - block["start"], 2 * period, delta=0.01 * period)
        # PB8 rises at the start, one period later and at the end: the excitation as the pin shows it.
        pb8 = block["pins"]["PB8"]
        rises = [t for (t, level), (_, before) in zip(pb8[1:], pb8) if level and not before]
        self.assertEqual(len(rises), 3, pb8)
        for a, b in zip(rises, rises[1:]):
            self.assertAlmostEqual(b - a, period, delta=0.01 * period)
        # Every sample of PA1 in those two periods: one a quarter.
        times = [t for t, _, _ in block["samples"]]
        self.assertEqual(sorted(q for _, _, q in block["samples"]), [0, 0, 1, 1, 2, 2, 3, 3], block["samples"])
        self.assertTrue(all(block["start"] <= t <= block["end"] for t in times), block)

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


class HistoryTest(unittest.TestCase):
    """Back in the recorded span: the display and readout as they were then, and the run on from there with the
    switch pressed later pressed again at its time."""

    def test_back_shows_the_board_as_it_was_and_runs_on_from_there(self):
        panel = Panel("--speed", "4")
        try:
            panel.wait("two windows", lambda s: s["windows"] >= 2)
            self.assertEqual(panel.post("api/run", {"running": False})[0], 200)
            then = panel.wait("paused", lambda s: not s["running"])
            self.assertEqual(panel.post("api/switch", {"name": "S370", "closed": True})[0], 200)
            self.assertEqual(panel.post("api/run", {"running": True})[0], 200)
            later = panel.wait("a lower frequency with S370 held",
                               lambda s: s["t"] > then["t"] + 1 and s["frequency_hz"] < then["frequency_hz"])
            self.assertEqual(panel.post("api/run", {"running": False})[0], 200)
            panel.wait("paused", lambda s: not s["running"])

            self.assertEqual(panel.post("api/back", {"t": then["t"]})[0], 200)
            back = panel.wait("back then", lambda s: abs(s["t"] - then["t"]) < 1e-6)
            for key in ("lines", "quper", "frequency_hz", "windows", "switches", "sensor"):
                self.assertEqual(back[key], then[key], key)
            self.assertLessEqual(back["history"]["start"], then["t"])
            self.assertGreaterEqual(back["history"]["end"], later["t"])

            # On from there: S370 closes again at its time, the period moves as it did.
            self.assertEqual(panel.post("api/run", {"running": True})[0], 200)
            again = panel.wait("S370 held again", lambda s: s["switches"]["S370"] and s["t"] > then["t"])
            panel.wait("the frequency lowered again and more than a second on",
                       lambda s: s["frequency_hz"] < then["frequency_hz"] and s["t"] > then["t"] + 1.2)
            self.assertEqual(panel.post("api/run", {"running": False})[0], 200)
            s = panel.wait("paused", lambda s: not s["running"] and s["t"] > again["t"])
            self.assertEqual(panel.post("api/back", {})[0], 200)   # a second by default
            panel.wait("a second back", lambda x: abs(x["t"] - (s["t"] - 1)) < 1e-6)
            # Before the start of the record: its start, the reset, from where the board runs as it did.
            self.assertEqual(panel.post("api/back", {"t": 0})[0], 200)
            panel.wait("at the start", lambda x: abs(x["t"] - x["history"]["start"]) < 1e-6)
            self.assertEqual(panel.post("api/run", {"running": True})[0], 200)
            first = panel.wait("the first window again", lambda x: x["windows"] >= 1 or "stopped" in x)
            self.assertNotIn("stopped", first)
            panel.wait("the first window's display", lambda x: x["lines"][1].startswith("f[Hz]"))
        finally:
            panel.close()


class RequestCheckTest(PanelCase):
    """Who may ask: a loopback Host, no foreign Origin, JSON bodies only. A refusal is one line."""

    def test_hosts_origins_and_body_types(self):
        close = lambda name: json.dumps({"name": name, "closed": True}).encode()
        JSON = {"Content-Type": "application/json"}
        # (method, path, headers, body, status). Refused requests try S372, admitted ones S373.
        cases = [
            ("GET", "/api/state", {"Host": "rebind.attacker.example"}, None, 403),
            ("GET", "/", {"Host": "rebind.attacker.example:8080"}, None, 403),
            ("GET", "/api/events", {"Host": "localhost.attacker.example"}, None, 403),
            ("GET", "/api/state", {"Host": "127.0.0.2"}, None, 403),
            ("GET", "/api/state", {"Host": None}, None, 403),
            ("GET", "/api/state", {"Host": "localhost:1"}, None, 200),
            ("GET", "/api/state", {"Host": "LOCALHOST"}, None, 200),
            ("GET", "/api/state", {"Host": "[::1]:8080"}, None, 200),
            ("GET", "/api/state", {"Host": "127.0.0.1"}, None, 200),
            ("GET", "/api/state", {"Origin": "http://attacker.example"}, None, 403),
            ("POST", "/api/switch", {"Origin": "http://attacker.example", "Host": "rebind.attacker.example",
                                     "Content-Type": "text/plain"}, close("S372"), 403),
            ("POST", "/api/switch", {**JSON, "Origin": "http://attacker.example"}, close("S372"), 403),
            ("POST", "/api/switch", {**JSON, "Origin": "null"}, close("S372"), 403),
            ("POST", "/api/switch", {**JSON, "Origin": "http://localhost.attacker.example"}, close("S372"), 403),
            ("POST", "/api/reset", {"Origin": "http://attacker.example"}, None, 403),
            ("POST", "/api/switch", {"Content-Type": "text/plain"}, close("S372"), 415),
            ("POST", "/api/switch", {"Content-Type": "application/x-www-form-urlencoded"}, close("S372"), 415),
            ("POST", "/api/switch", {}, close("S372"), 415),
            ("POST", "/api/switch", {**JSON, "Origin": "http://localhost:5555"}, close("S373"), 200),
            ("POST", "/api/switch", {"Content-Type": "application/json; charset=utf-8",
                                     "Origin": "http://[::1]:8080"}, close("S373"), 200),
        ]
        for method, path, headers, body, want in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, _, text = self.panel.exchange(method, path, headers, body)
                self.assertEqual(status, want, text)
                if want != 200:
                    self.assertEqual(text.count("\n"), 1, text)
        s = self.panel.wait("S373 closed", lambda s: s["switches"]["S373"])
        self.assertFalse(s["switches"]["S372"], "a refused request changed the board")


class BodyLimitTest(PanelCase):
    """What a body may be: framed by Content-Length, at most 4 KiB, nested at most a few levels."""

    def send(self, head, body):
        """The head at once, the body from a thread of its own: the answer may come before the body is sent."""
        with self.panel.connect() as s:
            s.sendall(head)

            def rest():
                try:
                    s.sendall(body)
                except OSError:
                    pass   # the server closed after its answer

            sender = threading.Thread(target=rest, daemon=True)
            sender.start()
            got = read_response(s)
            sender.join(timeout=30)
            return got

    def test_bodies(self):
        JSON = {"Content-Type": "application/json"}
        pad = lambda n: json.dumps({"phase": 10, "x": "p" * (n - 22)}).encode()   # n bytes
        # (what, headers, body, status, a word of the one line)
        cases = [
            ("5 MB of brackets", JSON, b"[" * 5_000_000, 413, "4096"),
            ("30 MB of nested objects", JSON, b'{"a":' * 6_000_000, 413, "4096"),
            ("one byte over", JSON, pad(4097), 413, "4096"),
            ("at the cap", JSON, pad(4096), 400, "unknown key"),
            ("4000 brackets", JSON, b"[" * 4000, 400, "nests deeper"),
            ("nested values", JSON, b'{"phase": {"a": {"a": {"a": {"a": 1}}}}}', 400, "nests deeper"),
            ("chunked", {**JSON, "Transfer-Encoding": "chunked", "Content-Length": None}, b"2\r\n{}\r\n0\r\n\r\n", 411,
             "Content-Length"),
            ("compressed", {**JSON, "Content-Encoding": "gzip"}, b"\x1f\x8b" + b"\0" * 18, 415, "encoded"),
            ("a length that is no number", {**JSON, "Content-Length": "12abc"}, b"{}", 400, "Content-Length"),
        ]
        for what, headers, body, want, word in cases:
            with self.subTest(what=what):
                h = {"Content-Length": str(len(body)), **headers}
                head = request_bytes(self.panel.port, "POST", "/api/sensor", h)
                status, _, text = self.send(head, body)
                self.assertEqual(status, want, text)
                self.assertEqual(text.count("\n"), 1, text)
                self.assertIn(word, text)
        t0 = self.panel.state()["t"]
        self.panel.wait("the board running on", lambda s: s["t"] > t0 and s["running"])


class ClientLoadTest(unittest.TestCase):
    """A handful of stuck clients must not stop the page or /api/state from answering."""

    def setUp(self):
        # At wall-clock pace: these wait on the server's own limits in wall-clock time, not on the board.
        self.panel = Panel("--speed", "1")

    def tearDown(self):
        self.panel.close()

    def assert_answering(self):
        with urllib.request.urlopen(self.panel.url + "api/state", timeout=20) as r:
            self.assertEqual(r.status, 200)
        with urllib.request.urlopen(self.panel.url, timeout=20) as r:
            self.assertIn("kestrel", r.read().decode())

    def open_stream(self):
        s = self.panel.connect()
        s.sendall(request_bytes(self.panel.port, "GET", "/api/events", {"Connection": None}))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        status = int(re.match(rb"HTTP/1\.1 (\d{3})", head).group(1))
        m = re.search(rb"Content-Length: (\d+)", head)
        while m and len(head.partition(b"\r\n\r\n")[2]) < int(m.group(1)):
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        return s, status, head

    def test_event_streams_past_four_are_refused_and_the_rest_answers(self):
        streams = [self.open_stream() for _ in range(14)]
        try:
            statuses = [status for _, status, _ in streams]
            self.assertEqual(statuses.count(200), 4, statuses)
            self.assertEqual(statuses.count(503), 10, statuses)
            refused = next(head for _, status, head in streams if status == 503)
            self.assertIn(b"too many event streams", refused)
            self.assert_answering()
        finally:
            for s, _, _ in streams:
                s.close()
        # The slots come back once their clients have gone.
        end = time.monotonic() + 30
        while True:
            s, status, _ = self.open_stream()
            s.close()
            if status == 200 or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200)

    def test_a_connection_past_sixty_four_is_refused_at_once(self):
        # Sixty-four requests held half-sent; the kernel may hand some of them to the server after a later
        # connection, so ask until the server has taken all of them (while it holds them, for up to 10 s).
        held = []
        for _ in range(64):
            s = self.panel.connect()
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{self.panel.port}\r\n".encode())
            held.append(s)
        try:
            end = time.monotonic() + 8
            while True:
                status, _, text = self.panel.exchange("GET", "/api/state")
                if status != 200 or time.monotonic() > end:
                    break
            self.assertEqual(status, 503, text)
            self.assertEqual(text, "too many connections open\n")
        finally:
            for s in held:
                s.close()
        end = time.monotonic() + 30
        while self.panel.exchange("GET", "/api/state")[0] != 200 and time.monotonic() < end:
            time.sleep(0.2)
        self.assert_answering()

    def test_half_sent_requests_neither_hold_it_up_nor_stay_open(self):
        socks = []
        for _ in range(30):
            s = self.panel.connect()
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{self.panel.port}\r\n".encode())
            socks.append(s)
        closed = {}
        stop = threading.Event()
        t0 = time.monotonic()

        def trickle():
            # A header line a second, so that no wait for one line ever runs out.
            while not stop.is_set() and len(closed) < len(socks):
                for i, s in enumerate(socks):
                    if i in closed:
                        continue
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        closed[i] = time.monotonic() - t0
                stop.wait(1.0)

        def watch(i, s):
            s.settimeout(90)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
            closed.setdefault(i, time.monotonic() - t0)

        threads = [threading.Thread(target=trickle, daemon=True)]
        threads += [threading.Thread(target=watch, args=(i, s), daemon=True) for i, s in enumerate(socks)]
        for t in threads:
            t.start()
        try:
            self.assert_answering()
            for t in threads[1:]:
                t.join(timeout=90)
            self.assertEqual(len(closed), len(socks))
            self.assertLess(max(closed.values()), 60, closed)
        finally:
            stop.set()
            for s in socks:
                s.close()
        print(f"half-sent requests closed after {min(closed.values()):.1f}..{max(closed.values()):.1f} s")


class CommandFailureTest(unittest.TestCase):
    """A command that fails on the board thread is an error event; the board runs on."""

    def test_failing_commands_leave_the_board_running(self):
        wave = os.path.join(WORK, "wave.txt")
        # (what, panel arguments, before the requests, requests)
        cases = [
            ("a waveform file removed, then a sensor change and a reset", ["--input", wave],
             lambda: os.remove(wave), [("api/sensor", {"pa2": 100}), ("api/reset", {})]),
            ("a poke of no symbol", [], lambda: None,
             [("api/command", {"command": "poke", "name": "NoSuchSymbol", "value": 1})]),
        ]
        for what, args, before, requests in cases:
            with self.subTest(what=what):
                with open(wave, "w") as f:
                    f.write("period\n0 2048\n0.25 3048\n0.75 1048\n1 2048\n")
                panel = Panel("--speed", "4", *args)
                try:
                    panel.wait_sim(0.1)
                    before()
                    for path, body in requests:
                        self.assertEqual(panel.post(path, body)[0], 200)
                    panel.wait_sim(0.5)
                    self.assertIsNone(panel.proc.poll())
                    self.assertTrue(panel.state()["running"])
                finally:
                    panel.close()


class BusyPortTest(unittest.TestCase):
    def test_a_port_in_use_is_refused(self):
        first = Panel("--speed", "4")
        try:
            second = subprocess.run([SIM, "--serve", str(first.port), ELF], stderr=subprocess.PIPE, text=True,
                                    timeout=60)
            self.assertEqual(second.returncode, 2, second.stderr)
            self.assertIn("in use", second.stderr)
            self.assertEqual(second.stderr.count("\n"), 1, second.stderr)
            t0 = first.state()["t"]
            first.wait("the first panel running on", lambda s: s["t"] > t0)
        finally:
            first.close()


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
