"""A real Prometheus server (Debian's prometheus) scraping vedahost --web
--simulate on loopback, with the shipped rules loaded: PromQL through the
server's HTTP API against vedahost's own API."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from vedatest.net import free_port
from vedatest.programs import PLUGIN, SOURCE, VEDAHOST, VEDASIM

RULES = os.path.join(SOURCE, "packaging", "prometheus", "vedahost.rules.yml")
# The simulated unit's alarm coil 8017 held on (vedasim --alarm): an active alarm.
ALARM_COIL = "8017"
PATIENCE = 60  # seconds, for each wait below; scrapes are a second apart


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return json.loads(response.read())


class PrometheusScrape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vedahost_prometheus_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        # vedahost --simulate starts the vedasim beside it: here a wrapper
        # that holds one alarm on.
        bin_dir = os.path.join(cls.dir, "bin")
        os.mkdir(bin_dir)
        host = os.path.join(bin_dir, "vedahost")
        shutil.copy(VEDAHOST, host)
        os.symlink(os.path.abspath(PLUGIN), os.path.join(bin_dir, "vedadud.so"))
        with open(os.path.join(bin_dir, "vedasim"), "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.path.abspath(VEDASIM)}" --alarm {ALARM_COIL} "$@"\n')
        os.chmod(os.path.join(bin_dir, "vedasim"), 0o755)

        web_port = free_port()
        cls.web = f"http://127.0.0.1:{web_port}"
        cls.host = subprocess.Popen(
            [host, "--simulate", "--no-history", "--interval", "0.5",
             "--web", f"127.0.0.1:{web_port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd=cls.dir)
        cls.addClassCleanup(cls._stop, cls.host)

        prom_port = free_port()
        cls.prometheus = f"http://127.0.0.1:{prom_port}"
        config = os.path.join(cls.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {os.path.abspath(RULES)}\n"
                    "scrape_configs:\n  - job_name: vedahost\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{web_port}']\n")
        log = open(os.path.join(cls.dir, "prometheus.log"), "w")
        cls.addClassCleanup(log.close)
        cls.server = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(cls.dir, "data"),
             "--web.listen-address=127.0.0.1:" + str(prom_port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=log, cwd=cls.dir)
        cls.addClassCleanup(cls._stop, cls.server)
        # Two scrapes of vedahost stored.
        cls.wait_for(lambda: cls.value('count_over_time(vedahost_rounds_completed_total[1m])')
                     >= 2, "two scrapes")

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    @classmethod
    def query(cls, promql):
        """The result of an instant query through the HTTP API."""
        url = cls.prometheus + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        answer = get_json(url)
        if answer["status"] != "success":
            raise AssertionError(promql + ": " + json.dumps(answer))
        return answer["data"]

    @classmethod
    def value(cls, promql):
        """The one sample's value of a vector query, or None when there is none."""
        try:
            result = cls.query(promql)["result"]
        except OSError:
            return None  # the server is still starting
        return float(result[0]["value"][1]) if len(result) == 1 else None

    @classmethod
    def wait_for(cls, condition, what):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            for process, name in ((cls.host, "vedahost"), (cls.server, "prometheus")):
                if process.poll() is not None:
                    raise AssertionError(f"{name} exited with {process.returncode}")
            try:
                if condition():
                    return
            except TypeError:
                pass  # None compared: not there yet
            time.sleep(0.2)
        raise AssertionError("no " + what + " within " + str(PATIENCE) + " s")

    def test_target_is_up(self):
        self.assertEqual(self.value('up{job="vedahost"}'), 1.0)

    def test_signal_value_equals_the_document(self):
        # A set-point holds still between rounds: the document's and the
        # scraped value are the same number.
        signal = "回风温度设定值"
        document = get_json(self.web + "/api/units/1/document")["document"]
        self.assertIsInstance(document[signal], float)
        scraped = self.value(f'vedahost_signal_value{{unit="1",signal="{signal}"}}')
        self.assertEqual(scraped, document[signal])
        self.assertEqual(scraped, 24.0)  # vedasim's default set-point

    def test_the_held_alarm_is_active(self):
        result = self.query('vedahost_alarm_active{unit="1"} == 1')["result"]
        names = {r["metric"]["alarm"] for r in result}
        self.assertEqual(len(names), 1, result)
        document = get_json(self.web + "/api/units/1/document")["document"]
        self.assertIn(names.pop(), document)
        self.assertGreaterEqual(self.value('vedahost_active_alarms{unit="1"}'), 1)
        self.assertEqual(self.value('vedahost_communication_alarm{unit="1"}'), 0)

    def test_rounds_counter_increases_between_scrapes(self):
        self.wait_for(lambda: self.value('count_over_time(vedahost_rounds_completed_total[1m])')
                      >= 3, "third scrape")
        samples = self.query('vedahost_rounds_completed_total{unit="1"}[1m]')["result"][0]["values"]
        counts = [float(v) for _, v in samples]
        self.assertGreaterEqual(len(counts), 3)
        self.assertTrue(all(b > a for a, b in zip(counts, counts[1:])), counts)

    def test_rules_record_and_alert_on_the_real_series(self):
        # The shipped rules, evaluated by the server on vedahost's series.
        self.wait_for(lambda: self.value('vedahost:active_alarms:sum') >= 1, "recorded sum")

        def unit_alarm_firing():
            alerts = get_json(self.prometheus + "/api/v1/alerts")["data"]["alerts"]
            return any(a["labels"]["alertname"] == "VedahostUnitAlarm" and
                       a["labels"]["unit"] == "1" and a["state"] == "firing" for a in alerts)
        self.wait_for(unit_alarm_firing, "firing VedahostUnitAlarm")
        alerts = get_json(self.prometheus + "/api/v1/alerts")["data"]["alerts"]
        names = {a["labels"]["alertname"] for a in alerts}
        self.assertNotIn("VedahostCommunicationLost", names)
        self.assertNotIn("VedahostDown", names)


if __name__ == "__main__":
    unittest.main()
