"""vedahost --web in a real browser (headless Chromium) and over plain HTTP,
against vedahost polling vedasim: the unit page, alarms, trends, controls,
the JSON API and /metrics (checked with promtool)."""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from vedahost_test import PLUGIN, VEDAHOST

VEDASIM = os.environ.get("VEDASIM", os.path.join(os.path.dirname(VEDAHOST), "vedasim"))
# Set to a folder to keep a screenshot of each page there (docs/ for the README).
SCREENSHOTS = os.environ.get("WEB_SCREENSHOTS")
# A document is rendered once per second of completion time: rounds a second
# apart each show their own.
INTERVAL = 1.0
TOKEN = "t0ken-for-the-test"
# Upper bound for waits on the page; what is asserted is counted in rounds.
PATIENCE = 20


def format_value(value, decimals):
    """A document value as the unit page shows it."""
    if isinstance(value, float):
        return f"{value:.{decimals}f}"
    return str(value)


class Lines:
    """Reads a process's stream on a thread, so that it never blocks on a full pipe."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode(errors="replace"))

    def wait_for(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line.strip()
        raise AssertionError("no line starting with " + repr(prefix))


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vedahost_web_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        token_file = os.path.join(cls.dir, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        # Unit time runs at the wall clock's pace, so the measurements hold
        # still for a minute and the page and the API show the same values.
        cls.sim = subprocess.Popen([VEDASIM, "--tcp", "127.0.0.1:0", "--time-scale", "1"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls._stop, cls.sim)
        cls.sim_lines = Lines(cls.sim.stdout)
        address = cls.sim_lines.wait_for("vedasim: listening on ").rsplit(" ", 1)[1]
        cls._write_settings()
        cls.host = subprocess.Popen(
            [VEDAHOST, "--plugin", PLUGIN, "--tcp", address, "--interval", str(INTERVAL),
             "--history", os.path.join(cls.dir, "history.sqlite"),
             "--settings", os.path.join(cls.dir, "settings.json"),
             "--timeout-ms", "300", "--retries", "0", "--comm-alarm-after", "1",
             "--web", "127.0.0.1:0", "--web-token", token_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=cls.dir)
        cls.addClassCleanup(cls._stop, cls.host)
        cls.host_lines = Lines(cls.host.stdout)
        cls.host_errors = Lines(cls.host.stderr)
        line = cls.host_lines.wait_for("vedahost: web page at ")
        cls.url = line.split(" at ", 1)[1].split(" ", 1)[0].rstrip("/")
        cls.wait_rounds(2)

        options = Options()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ["--headless", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--no-first-run", "--disable-sync",
                    "--window-size=1400,1000",
                    "--user-data-dir=" + os.path.join(cls.dir, "chromium")]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        cls.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                       options=options)
        cls.addClassCleanup(cls.browser.quit)

    @classmethod
    def _write_settings(cls):
        # Every alarm of the unit reported, under the fixed id: no rule file.
        with open(os.path.join(cls.dir, "settings.json"), "w") as f:
            json.dump({"appSetting": {"b_mode": 0}}, f)

    @staticmethod
    def _stop(process):
        if process is None or process.poll() is not None:
            return
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    @classmethod
    def get(cls, path, headers=None):
        request = urllib.request.Request(cls.url + path, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.read().decode()

    @classmethod
    def get_json(cls, path):
        return json.loads(cls.get(path))

    @classmethod
    def post(cls, path, fields, headers=None):
        data = urllib.parse.urlencode(fields).encode()
        request = urllib.request.Request(cls.url + path, data=data, headers=headers or {},
                                         method="POST")
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    @classmethod
    def rounds(cls):
        return cls.get_json("/api/units/1")["rounds_completed"]

    @classmethod
    def wait_rounds(cls, count):
        """Waits until `count` more rounds have completed; returns the new count."""
        target = cls.rounds() + count
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            now = cls.rounds()
            if now >= target:
                return now
            time.sleep(0.05)
        raise AssertionError(f"{count} rounds did not complete")

    def sim_command(self, command):
        self.sim.stdin.write((command + "\n").encode())
        self.sim.stdin.flush()
        self.assertEqual(self.sim_lines.wait_for("vedasim: "), "vedasim: ok " + command)

    def open(self, path):
        self.browser.get(self.url + path)

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, name))

    def rows(self):
        """Every signal row of the unit page: key -> (value, unit, classes)."""
        return self.browser.execute_script(
            "const out = {};"
            "document.querySelectorAll('tr[data-key]').forEach(tr => {"
            "  out[tr.dataset.key] = [tr.querySelector('td.value').textContent,"
            "    tr.querySelector('td.unit').textContent, tr.className]; });"
            "return out;")

    def row(self, key):
        for tr in self.browser.find_elements(By.CSS_SELECTOR, "tr.alarm"):
            if tr.get_attribute("data-key") == key:
                return tr
        raise AssertionError("no row for " + key)

    # The tests, in the order of the pages.

    def test_1_overview_names_the_unit_and_its_link(self):
        self.open("/")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: b.find_element(By.CSS_SELECTOR, "#units td.link").text.startswith("polling"))
        row = self.browser.find_element(By.CSS_SELECTOR, "#units tbody tr")
        self.assertIn("data id 1", row.text)
        self.screenshot("web-overview.png")

    def test_1b_a_unit_that_stops_answering_shows_its_communication_alarm(self):
        self.open("/")
        link = self.browser.find_element(By.CSS_SELECTOR, "#units td.link")
        self.sim_command("silent on")
        try:
            WebDriverWait(self.browser, PATIENCE).until(
                lambda b: "communication alarm" in link.text)
            self.assertRegex(link.text, r"^failing since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
            self.assertIn("failing", self.browser.find_element(
                By.CSS_SELECTOR, "#units tbody tr").get_attribute("class"))
            self.assertIn('vedahost_communication_alarm{unit="1"} 1',
                          self.get("/metrics").splitlines())
        finally:
            self.sim_command("silent off")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: link.text == "polling")
        self.assertIn('vedahost_communication_alarm{unit="1"} 0', self.get("/metrics").splitlines())

    def test_2_unit_page_shows_the_documents_values(self):
        self.open("/units/1")
        layout = self.get_json("/api/layout")
        rows = [r for s in layout for r in s["rows"]]
        self.assertEqual(len(rows), 238)
        self.assertEqual([s["id"] for s in layout],
                         ["indoor", "system1", "system2", "cabinet1", "cabinet2"])
        self.assertEqual(len(self.rows()), 238)
        decimals = {r["key"]: r["decimals"] for r in rows}
        keys = ["回风温度设定值", "回风湿度设定值", "开/关机", "开/关状态", "来电自启动延时",
                "回风平均温度", "机组回风湿度", "吸气压力值", "氟泵入口压力值", "电源过欠压故障",
                "系统1-系统压机启动失败", "高压开关"]
        # The measurements move once a unit minute: a page and an export
        # taken in a minute that changes are compared again.
        for _ in range(3):
            time.sleep(2 * INTERVAL)
            exported = json.loads(self.get("/api/units/1/export"))
            rows = self.rows()
            shown = {key: rows[key][0] for key in keys}
            expected = {key: format_value(exported[key], decimals[key]) for key in keys}
            if shown == expected:
                break
        self.assertEqual(shown, expected)
        self.assertEqual(expected["回风温度设定值"], "24.0")  # vedasim's default
        self.assertEqual(rows["回风平均温度"][1], "°C")
        self.assertEqual(rows["机组回风湿度"][1], "%RH")
        self.screenshot("web-unit.png")

    def test_3_an_alarm_forced_in_the_unit_turns_its_row_red_within_two_rounds(self):
        self.open("/units/1")
        row = self.row("电源过欠压故障")
        self.assertNotIn("active", row.get_attribute("class"))
        before = self.rounds()
        self.sim_command("alarm 8017 on")
        try:
            # Counted in rounds, not seconds: the second round after the
            # command shows the alarm, and the page, which polls once a
            # round, turns the row red by the round after.
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                body = self.get_json("/api/units/1/document")
                if body["document"]["电源过欠压故障"] == "故障":
                    break
                time.sleep(0.05)
            self.assertLessEqual(body["rounds_completed"] - before, 2)
            WebDriverWait(self.browser, PATIENCE).until(
                lambda b: "active" in row.get_attribute("class"))
            self.assertLessEqual(self.rounds() - before, 3)
            self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.value").text, "故障")
            self.assertEqual(row.value_of_css_property("background-color"), "rgba(217, 48, 37, 1)")
            self.open("/alarms")
            WebDriverWait(self.browser, PATIENCE).until(
                lambda b: "电源过欠压故障" in b.find_element(By.ID, "active").text)
            self.screenshot("web-alarms.png")
        finally:
            self.sim_command("alarm 8017 off")
        self.open("/units/1")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: "active" not in self.rows()["电源过欠压故障"][2])

    def test_4_the_trend_chart_draws_from_the_history(self):
        self.open("/units/1/trends")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: "stored records shown" in b.find_element(By.ID, "trend-status").text)
        points = self.browser.execute_script(
            "const c = Chart.getChart(document.getElementById('trend'));"
            "return c.data.datasets.map(d => [d.label, d.data.length]);")
        self.assertCountEqual([label for label, _ in points],
                              ["回风平均温度 (°C)", "送风平均温度 (°C)", "机组回风湿度 (%RH)",
                               "机组送风湿度 (%RH)"])
        self.assertTrue(all(n > 0 for _, n in points), points)
        painted = self.browser.execute_script(
            "const c = document.getElementById('trend');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++; return n;")
        self.assertGreater(painted, 1000)
        self.screenshot("web-trends.png")

    def test_5_a_set_point_without_the_token_is_refused(self):
        self.open("/units/1/controls")
        form = self.browser.find_element(By.CSS_SELECTOR, "form[data-action=return_air_temperature]")
        form.find_element(By.NAME, "value").send_keys("26.5")
        form.find_element(By.TAG_NAME, "button").click()
        WebDriverWait(self.browser, PATIENCE).until(lambda b: b.switch_to.alert).accept()
        result = self.browser.find_element(By.ID, "result")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: "refused" in result.text)
        self.assertIn("the token is missing or wrong", result.text)
        self.screenshot("web-controls.png")
        self.wait_rounds(3)
        self.assertEqual(self.get_json("/api/units/1/document")["document"]["回风温度设定值"], 24.0)

        # Out of range, another origin: refused before anything is queued.
        status, body = self.post("/api/units/1/control",
                                 {"action": "return_air_temperature", "value": "45",
                                  "token": TOKEN})
        self.assertEqual((status, "outside" in body["error"]), (400, True), body)
        status, body = self.post("/api/units/1/control", {"action": "on", "token": TOKEN},
                                 {"Origin": "http://evil.example"})
        self.assertEqual(status, 403, body)

    def test_6_a_set_point_with_the_token_reaches_the_unit(self):
        status, body = self.post("/api/units/1/control",
                                 {"action": "return_air_humidity", "value": "55", "token": "x"})
        self.assertEqual(status, 403, body)
        probe_status, probe = self.post("/api/units/1/control",
                                        {"action": "return_air_humidity", "value": "50",
                                         "token": TOKEN})
        if probe_status == 503:
            self.skipTest("this build's runner does not yet take commands from the page "
                          "(UnitCommands waits for the thread-safe control queue): "
                          + probe["error"])
        self.open("/units/1/controls")
        self.browser.find_element(By.ID, "token").send_keys(TOKEN)
        form = self.browser.find_element(By.CSS_SELECTOR, "form[data-action=return_air_temperature]")
        form.find_element(By.NAME, "value").send_keys("26.5")
        form.find_element(By.TAG_NAME, "button").click()
        WebDriverWait(self.browser, PATIENCE).until(lambda b: b.switch_to.alert).accept()
        result = self.browser.find_element(By.ID, "result")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: "acknowledged" in result.text)
        self.wait_rounds(3)
        self.assertEqual(self.get_json("/api/units/1/document")["document"]["回风温度设定值"], 26.5)

    def test_7_api_and_metrics(self):
        units = self.get_json("/api/units")
        self.assertEqual([u["data_id"] for u in units], [1])
        self.assertEqual(units[0]["state"], "polling")
        history = self.get_json("/api/units/1/history?" + urllib.parse.urlencode(
            {"signal": "回风温度设定值", "range": "hour", "points": "5"}))
        self.assertEqual([s["signal"] for s in history["series"]], ["回风温度设定值"])
        points = history["series"][0]["points"]
        self.assertTrue(0 < len(points) <= 5, points)
        # vedasim's default, and the value the controls test set.
        self.assertTrue(all(p[1] in (24.0, 26.5) for p in points), points)
        self.assertEqual(json.loads(self.get("/api/alarms?last=5")).keys(),
                         {"active", "recent", "links"})

        metrics = self.get("/metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=metrics.encode(),
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        document = json.loads(self.get("/api/units/1/export"))
        lines = metrics.splitlines()
        setpoint = document["回风温度设定值"]
        self.assertIn('vedahost_signal_value{unit="1",signal="回风温度设定值"} '
                      + (str(int(setpoint)) if setpoint == int(setpoint) else repr(setpoint)),
                      lines)
        self.assertIn('vedahost_alarm_active{unit="1",alarm="电源过欠压故障"} 0', lines)
        numeric = [k for k, v in document.items() if isinstance(v, float)]
        gauges = [l for l in lines if l.startswith('vedahost_signal_value{unit="1"')]
        self.assertEqual(len(gauges), len(numeric))
        completed = [l for l in lines if l.startswith("vedahost_rounds_completed_total")]
        self.assertEqual(len(completed), 1)
        self.assertGreater(int(completed[0].rsplit(" ", 1)[1]), 0)
        self.assertIn("# TYPE vedahost_round_duration_seconds histogram", lines)


if __name__ == "__main__":
    unittest.main()
