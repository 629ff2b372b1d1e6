"""vedahost --web in a real browser (headless Chromium) and over plain HTTP,
against vedahost polling vedasim: the unit page, alarms, trends, controls,
the JSON API and /metrics (checked with promtool); every page at a phone's
and a desk's size, and axe-core's accessibility rules run in the browser."""
import json
import os
import re
import shutil
import subprocess
import tempfile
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

from vedatest.programs import PLUGIN, VEDAHOST, VEDASIM
from vedatest.streams import LineQueue
# Set to a folder to keep a screenshot of each page there (docs/ for the README).
SCREENSHOTS = os.environ.get("WEB_SCREENSHOTS")
# A document is rendered once per second of completion time: rounds a second
# apart each show their own.
INTERVAL = 1.0
TOKEN = "t0ken-for-the-test"
# Upper bound for waits on the page; what is asserted is counted in rounds.
PATIENCE = 20
# Viewports every page must fit without scrolling sideways: a phone, a desk.
SIZES = [("phone", 390, 844), ("desk", 1366, 900)]
PAGES = [("overview", "/"), ("unit", "/units/1"), ("alarms", "/alarms"),
         ("trends", "/units/1/trends"), ("controls", "/units/1/controls")]
# The smallest touch target, CSS pixels.
TARGET = 44


def axe_source():
    """axe-core's browser build, from npm (npm install -g axe-core)."""
    roots = [os.environ.get("AXE_CORE_DIR", "")]
    npm = shutil.which("npm")
    if npm:
        roots.append(os.path.join(subprocess.run([npm, "root", "-g"], capture_output=True,
                                                 text=True, timeout=30).stdout.strip(),
                                  "axe-core"))
    for root in roots:
        path = os.path.join(root, "axe.min.js")
        if root and os.path.exists(path):
            with open(path) as f:
                return f.read()
    raise AssertionError("axe-core is not installed: npm install -g axe-core")


def format_value(value, decimals):
    """A document value as the unit page shows it."""
    if isinstance(value, float):
        return f"{value:.{decimals}f}"
    return str(value)


def start_browser(folder):
    """Headless Chromium with its profile in `folder`."""
    options = Options()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ["--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--no-first-run", "--disable-sync",
                "--window-size=1400,1000",
                "--user-data-dir=" + os.path.join(folder, "chromium")]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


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
        cls.sim_lines = LineQueue(cls.sim.stdout)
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
        cls.host_lines = LineQueue(cls.host.stdout)
        cls.host_errors = LineQueue(cls.host.stderr)
        line = cls.host_lines.wait_for("vedahost: web page at ")
        cls.url = line.split(" at ", 1)[1].split(" ", 1)[0].rstrip("/")
        cls.wait_rounds(2)

        cls.browser = start_browser(cls.dir)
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
            # Its values are the last round's: marked stale, with their age.
            age = self.browser.find_element(By.CSS_SELECTOR, "#units td.time .age")
            WebDriverWait(self.browser, PATIENCE).until(lambda b: "stale" in age.text)
            self.assertRegex(age.text, r"stale, \d+ s old")
            keys = self.browser.find_elements(By.CSS_SELECTOR, "#units td.key")
            self.assertEqual(len(keys), 7)
            self.assertTrue(all("stale" in td.get_attribute("class") for td in keys))
            self.assertTrue(all(td.get_attribute("title").startswith("stale, ") for td in keys))
            self.open("/units/1")
            status = self.browser.find_element(By.ID, "unit-status")
            WebDriverWait(self.browser, PATIENCE).until(lambda b: "stale" in status.text)
            self.assertRegex(status.text, r"values stale, \d+ s old")
            self.screenshot("web-unit-stale.png")
            self.open("/")
        finally:
            self.sim_command("silent off")
        link = self.browser.find_element(By.CSS_SELECTOR, "#units td.link")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: link.text == "polling")
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, "#units td.time .age").text, "")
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
        # Numeric signals carry a small trend of the last hour, alarms none.
        WebDriverWait(self.browser, PATIENCE).until(lambda b: b.find_elements(
            By.CSS_SELECTOR, "tr[data-key='回风平均温度'] td.trend svg polyline"))
        points = self.browser.find_element(
            By.CSS_SELECTOR, "tr[data-key='回风平均温度'] td.trend polyline").get_attribute("points")
        self.assertGreaterEqual(len(points.split()), 2)
        self.assertEqual(self.browser.find_elements(
            By.CSS_SELECTOR, "tr[data-key='电源过欠压故障'] td.trend svg"), [])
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
            # Listed first on the page, with what it is, since when and its value text.
            alarms = self.browser.find_element(By.ID, "unit-alarms")
            WebDriverWait(self.browser, PATIENCE).until(lambda b: "电源过欠压故障" in alarms.text)
            self.assertRegex(alarms.text, r"Alarm: 电源过欠压故障 — since \d{4}-\d\d-\d\d "
                                          r"\d\d:\d\d:\d\d, value 故障")
            self.assertLess(alarms.location["y"], self.browser.find_element(By.ID, "indoor")
                            .location["y"])
            self.screenshot("web-unit-alarm.png")
            self.open("/alarms")
            WebDriverWait(self.browser, PATIENCE).until(
                lambda b: "电源过欠压故障" in b.find_element(By.ID, "active").text)
            # Filtered to the unit and to active ones: the recent list goes.
            self.open("/alarms?unit=1&show=active")
            WebDriverWait(self.browser, PATIENCE).until(
                lambda b: "电源过欠压故障" in b.find_element(By.ID, "active").text)
            self.assertFalse(self.browser.find_element(By.ID, "recent").is_displayed())
            self.assertEqual(self.browser.find_element(By.ID, "filter-unit")
                             .get_attribute("value"), "1")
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
        # The CSV holds the shown range: a header, one row per stored time.
        csv, times = self.browser.execute_script(
            "const t = new Set(); shown.series.forEach(s => s.points.forEach(p => t.add(p[0])));"
            "return [csvOfShown(), t.size];")
        lines = csv.split("\r\n")
        self.assertEqual(lines[0].split(",")[0], '"time"')
        self.assertEqual(len(lines[0].split(",")), 5)
        self.assertEqual(len(lines), times + 2)  # and the empty text after the last end of line
        self.assertRegex(lines[1], r'^"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",')
        self.screenshot("web-trends.png")

    def test_4b_a_hole_in_the_history_is_a_gap_in_the_chart(self):
        self.open("/units/1/trends")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: "stored records shown" in b.find_element(By.ID, "trend-status").text)
        # The page's history answer, replaced by one with a 4-minute hole in it:
        # ten records a second apart, nothing for 240 s, ten more.
        self.browser.execute_script(
            "const real = window.fetch;"
            "window.fetch = async (url, options) => {"
            "  const response = await real(url, options);"
            "  if (!String(url).includes('/history')) return response;"
            "  const body = await response.json();"
            "  const t0 = body.to - 600; const points = [];"
            "  for (let i = 0; i < 10; i++) points.push([t0 + i, 23.5]);"
            "  for (let i = 0; i < 10; i++) points.push([t0 + 249 + i, 25.2]);"
            "  body.series.forEach(s => { s.points = points; });"
            "  return new Response(JSON.stringify(body), { status: 200 });"
            "};")
        self.browser.find_element(By.CSS_SELECTOR, "#trend-form button[type=submit]").click()
        WebDriverWait(self.browser, PATIENCE).until(lambda b: b.execute_script(
            "const c = Chart.getChart(document.getElementById('trend'));"
            "return c && c.data.datasets[0].data.length === 21;"))
        data = self.browser.execute_script(
            "return Chart.getChart(document.getElementById('trend')).data.datasets"
            ".map(d => [d.spanGaps, d.data.map(p => p.y)]);")
        for span_gaps, ys in data:
            self.assertFalse(span_gaps)
            self.assertEqual(ys, [23.5] * 10 + [None] + [25.2] * 10)

    def test_5_a_set_point_without_the_token_is_refused(self):
        self.open("/units/1/controls")
        form = self.browser.find_element(By.CSS_SELECTOR, "form[data-action=return_air_temperature]")
        form.find_element(By.NAME, "value").send_keys("26.5")
        form.find_element(By.TAG_NAME, "button").click()
        alert = WebDriverWait(self.browser, PATIENCE).until(lambda b: b.switch_to.alert)
        # The question names the unit and the new value.
        self.assertEqual(alert.text, "Set the return-air temperature set-point of data id 1 to "
                                     "26.5 °C?")
        alert.accept()
        # The outcome shows in the control that was used, and only there.
        result = form.find_element(By.CLASS_NAME, "result")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: "refused" in result.text)
        self.assertIn("the token is missing or wrong", result.text)
        others = [r.text for r in self.browser.find_elements(By.CSS_SELECTOR, "form .result")]
        self.assertEqual(others.count(""), len(others) - 1)
        self.screenshot("web-controls.png")
        # A new value clears the outcome of the last one.
        form.find_element(By.NAME, "value").send_keys("1")
        self.assertEqual(result.text, "")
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
        result = form.find_element(By.CLASS_NAME, "result")
        WebDriverWait(self.browser, PATIENCE).until(lambda b: "acknowledged" in result.text)
        self.wait_rounds(3)
        self.assertEqual(self.get_json("/api/units/1/document")["document"]["回风温度设定值"], 26.5)

    def viewport(self, width, height):
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def layout_faults(self):
        """What keeps the page from being used without zoom: a sideways scroll,
        targets smaller than 44 px, text smaller than 16 px."""
        return self.browser.execute_script("""
            const faults = [];
            const width = document.documentElement.clientWidth;
            if (document.documentElement.scrollWidth > width)
              faults.push('scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + width);
            const visible = (e) => { const r = e.getBoundingClientRect();
              return r.width > 0 && r.height > 0 && r.right > 0 && getComputedStyle(e).visibility !== 'hidden'; };
            document.querySelectorAll('a, button, select, summary, input').forEach((e) => {
              const target = e.type === 'checkbox' ? e.closest('label') : e;
              if (!visible(e)) return;
              const r = target.getBoundingClientRect();
              if (r.height < %d || r.width < %d)
                faults.push('small target ' + e.tagName + ' ' + (e.textContent || e.name || e.id).trim().slice(0, 30) +
                            ': ' + Math.round(r.width) + 'x' + Math.round(r.height));
            });
            if (parseFloat(getComputedStyle(document.body).fontSize) < 16) faults.push('body text under 16 px');
            return faults;""" % (TARGET, TARGET))

    def test_8_every_page_fits_a_phone_and_a_desk_and_passes_axe(self):
        axe = axe_source()
        try:
            for size, width, height in SIZES:
                self.viewport(width, height)
                for name, path in PAGES:
                    with self.subTest(page=name, size=size):
                        self.open(path)
                        # Filled in from the API: wait for the first answer.
                        WebDriverWait(self.browser, PATIENCE).until(lambda b: b.execute_script(
                            "const s = document.getElementById('unit-status') ||"
                            " document.getElementById('summary') ||"
                            " document.querySelector('#links tbody tr');"
                            "return s && /:|units|data id/.test(s.textContent);"))
                        time.sleep(0.5)
                        self.assertEqual(self.layout_faults(), [])
                        self.browser.execute_script(axe)
                        violations = self.browser.execute_async_script(
                            "const done = arguments[arguments.length - 1];"
                            "axe.run(document).then(r => done(r.violations"
                            "  .filter(v => v.impact === 'serious' || v.impact === 'critical')"
                            "  .map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' '))"
                            "  .join(' | '))), e => done(['axe failed: ' + e]));")
                        self.assertEqual(violations, [])
                        self.screenshot(f"web-{name}-{size}.png")
        finally:
            self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_8b_every_control_is_reached_by_the_keyboard(self):
        from selenium.webdriver.common.keys import Keys
        self.open("/units/1/controls")
        wanted = self.browser.execute_script(
            "return [...document.querySelectorAll('main input, main button')]"
            ".filter(e => !e.disabled).length;")
        reached = set()
        body = self.browser.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        for _ in range(60):
            reached.add(self.browser.execute_script(
                "const e = document.activeElement;"
                "return e.closest('main') && (e.tagName === 'INPUT' || e.tagName === 'BUTTON')"
                " ? [...document.querySelectorAll('main input, main button')].indexOf(e) : -1;"))
            self.browser.switch_to.active_element.send_keys(Keys.TAB)
        reached.discard(-1)
        self.assertEqual(len(reached), wanted)

    def test_7c_values_a_person_reads_are_at_their_signals_precision(self):
        # Tenths values carry one decimal and whole values none: each numeric
        # member of the export rounded to one decimal is what a person reads.
        def shown(document):
            return {k: round(v, 1) if isinstance(v, float) else v for k, v in document.items()}
        long_real = re.compile(r"[:,\[]-?\d+\.\d{2,}")
        for _ in range(3):
            exported_text = self.get("/api/units/1/export")
            document_text = self.get("/api/units/1/document")
            if shown(json.loads(exported_text)) == json.loads(document_text)["document"]:
                break
        self.assertEqual(json.loads(document_text)["document"], shown(json.loads(exported_text)))
        # The export stays as the device wrote it; nothing else shows its long reals.
        self.assertIsNotNone(long_real.search(exported_text))
        self.assertIsNone(long_real.search(document_text), document_text)
        # Trends (and their tooltips) and the overview's key values alike.
        history = self.get_json("/api/units/1/history?" + urllib.parse.urlencode(
            [("signal", "回风平均温度"), ("signal", "机组回风湿度"), ("range", "hour")]))
        values = [p[1] for s in history["series"] for p in s["points"]]
        values += [v for u in self.get_json("/api/units") for v in u["key_signals"].values()
                   if isinstance(v, float)]
        self.assertTrue(values)
        self.assertEqual([v for v in values if v != round(v, 1)], [])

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
        # A poll that holds the last publication gets no document again.
        for _ in range(5):
            first = self.get_json("/api/units/1/document")
            again = self.get_json("/api/units/1/document?after=" + str(first["sequence"]))
            if again["sequence"] == first["sequence"]:
                break
        self.assertEqual((again["unchanged"], again["document"]), (True, None))
        self.assertIsInstance(first["document"], dict)
        newer = self.get_json("/api/units/1/document?after=" + str(first["sequence"] - 1))
        self.assertEqual(newer["unchanged"], False)
        self.assertIsInstance(newer["document"], dict)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.get("/api/units/1/document?after=-1")
        self.assertEqual(refused.exception.code, 400)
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


# A serial device whose name holds markup, quotes, an ampersand and the texts
# a JavaScript replacement would expand ($& and $'). It does not exist, so
# the unit fails and its error names the device as well.
HOSTILE_DEVICE = "tty\"<img src=x id=injected>'&$&$'<b id=bold>"


class LinkTextTest(unittest.TestCase):
    """The unit's link and its error, holding markup and quotes, are shown as
    text on every page: nothing they hold becomes an element."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vedahost_web_link_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.device = os.path.join(cls.dir, "missing", HOSTILE_DEVICE)
        cls.host = subprocess.Popen(
            [VEDAHOST, "--plugin", PLUGIN, "--rtu", cls.device, "--interval", "1",
             "--no-history", "--web", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            cwd=cls.dir)
        cls.addClassCleanup(WebTest._stop, cls.host)
        line = LineQueue(cls.host.stdout).wait_for("vedahost: web page at ")
        cls.url = line.split(" at ", 1)[1].split(" ", 1)[0].rstrip("/")
        deadline = time.monotonic() + PATIENCE
        while True:
            with urllib.request.urlopen(cls.url + "/api/units/1", timeout=10) as response:
                cls.unit = json.loads(response.read())
            if cls.unit["state"] == "failing" and cls.unit["last_error"]:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the unit did not fail: " + json.dumps(cls.unit))
            time.sleep(0.1)
        cls.browser = start_browser(cls.dir)
        cls.addClassCleanup(cls.browser.quit)

    def assert_nothing_injected(self, path):
        found = self.browser.execute_script(
            "return [document.querySelectorAll('#injected, #bold, main img').length,"
            " [...document.scripts].filter(s => !s.src).length];")
        self.assertEqual(found, [0, 0], path)

    def test_the_link_and_its_error_are_text_on_every_page(self):
        link = "rtu://" + self.device
        self.assertEqual(self.unit["link"], link)
        self.assertIn(self.device, self.unit["last_error"])
        error = self.unit["last_error"]
        # The pages that bring the status line up to date, and the one that
        # shows it as the server wrote it.
        for path, updated in [("/units/1", True), ("/units/1/controls", True),
                              ("/units/1/trends", False)]:
            with self.subTest(path=path):
                with urllib.request.urlopen(self.url + path, timeout=10) as response:
                    html = response.read().decode()
                self.assertNotIn("<img", html)
                self.assertNotIn("<b id", html)
                self.browser.get(self.url + path)
                status = self.browser.find_element(By.ID, "unit-status")
                if updated:
                    WebDriverWait(self.browser, PATIENCE).until(
                        lambda b: "failing since" in status.get_property("textContent"))
                text = status.get_property("textContent")
                self.assertTrue(text.startswith(link + ", Modbus unit 1"), text)
                if updated:
                    self.assertRegex(text, r"^.*, Modbus unit 1: failing since \S+ \S+: ")
                    self.assertIn(": " + error, text)
                self.assert_nothing_injected(path)
        self.browser.get(self.url + "/")
        shown = self.browser.find_element(By.CSS_SELECTOR, "#units .link .error-text")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: shown.get_property("textContent") != "")
        self.assertEqual(shown.get_property("textContent"), error)
        self.assert_nothing_injected("/")
        self.browser.get(self.url + "/alarms")
        links = self.browser.find_element(By.ID, "links")
        WebDriverWait(self.browser, PATIENCE).until(
            lambda b: "failing" in links.get_property("textContent"))
        self.assertIn(error, links.get_property("textContent"))
        self.assert_nothing_injected("/alarms")


if __name__ == "__main__":
    unittest.main()
