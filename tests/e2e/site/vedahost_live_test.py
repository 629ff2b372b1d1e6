"""vedahost's live view against vedasim: a site's summary lines, and the
communication alarm of a unit that stops answering."""
import json
import os
import re
import subprocess
import tempfile
import threading
import unittest

from vedatest.programs import PLUGIN, VEDAHOST
from vedatest.simulator import Simulator


class LiveHost:
    """vedahost in the live view; its standard output read line by line."""

    def __init__(self, *args):
        self.process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.cond:
                self.lines.append(raw.decode().rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=30):
        with self.cond:
            found = self.cond.wait_for(
                lambda: any(re.search(pattern, l) for l in self.lines), timeout)
        if not found:
            raise AssertionError(f"no line matching {pattern!r} in {self.lines}")
        return [l for l in self.lines if re.search(pattern, l)]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        _, err = self.process.communicate(timeout=20)
        self.reader.join(timeout=5)
        return self.process.returncode, err.decode()


class CommunicationAlarm(unittest.TestCase):
    def test_raised_while_the_unit_is_silent_cleared_when_it_answers_and_stored(self):
        with Simulator(commands=True) as unit, tempfile.TemporaryDirectory() as d:
            history = os.path.join(d, "h.sqlite")
            live = LiveHost("--tcp", unit.address, "--interval", "0.3", "--timeout-ms", "200",
                            "--retries", "0", "--comm-alarm-after", "1", "--history", history,
                            "--data-id", "4")
            try:
                # Times as people read them: ISO 8601 date, 24-hour local time.
                live.wait_for(r"^data id 4: round 2 at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, ")
                unit.command("silent on")
                raised = live.wait_for(r"alarm raised: communication lost")
                unit.command("silent off")
                cleared = live.wait_for(r"alarm cleared: communication lost")
            finally:
                status, err = live.stop()
            self.assertEqual(status, 0, err)
            self.assertEqual(len(raised), 1)
            self.assertEqual(len(cleared), 1)
            self.assertTrue(raised[0].startswith("data id 4: "), raised[0])
            listed = subprocess.run([VEDAHOST, "alarms", "--history", history],
                                    capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(listed.returncode, 0, listed.stderr.decode())
            text = listed.stdout.decode()
            self.assertIn("active alarms: 0", text)
            events = [l for l in text.splitlines() if "communication lost" in l]
            self.assertEqual(len(events), 2, text)
            self.assertIn("raised", events[0])
            self.assertIn("cleared", events[1])


class RoundLine(unittest.TestCase):
    def test_the_signals_on_a_units_line_are_at_their_precision(self):
        # All five measurements and set-points shown are tenths values: one decimal.
        tenths = ["回风平均温度", "机组回风湿度", "送风平均温度", "回风温度设定值", "回风湿度设定值"]
        with Simulator(commands=True) as unit:
            live = LiveHost("--tcp", unit.address, "--interval", "0.3", "--no-history",
                            "--data-id", "4")
            try:
                line = live.wait_for(r"^data id 4: round 2 at ")[0]
            finally:
                status, err = live.stop()
        self.assertEqual(status, 0, err)
        shown = line.split(" | ", 1)[1].split(" ")
        values = dict(zip(shown[0::2], shown[1::2]))
        self.assertIn(values["开/关状态"], ("开机", "关机"), line)
        for key in tenths:
            with self.subTest(key=key):
                self.assertRegex(values[key], r"^-?\d+\.\d$", line)
        self.assertEqual(values["回风温度设定值"], "24.0", line)  # vedasim's default


class SiteSummary(unittest.TestCase):
    def test_a_site_shows_a_summary_line_not_a_line_per_unit_round(self):
        with Simulator(commands=True) as unit, tempfile.TemporaryDirectory() as d:
            site = os.path.join(d, "site.json")
            units = [{"data_id": i, "tcp": unit.address, "interval": 0.5,
                      "settings": {"appSetting": {"b_mode": 0}}} for i in (1, 2)]
            # A third unit at a port nobody listens on.
            units.append({"data_id": 3, "name": "spare", "tcp": "127.0.0.1:1", "interval": 0.5})
            with open(site, "w", encoding="utf-8") as f:
                json.dump({"units": units}, f)
            live = LiveHost("--config", site, "--no-history")
            try:
                summary = live.wait_for(
                    r"^site at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: 3 units: ", timeout=20)
            finally:
                status, err = live.stop()
        self.assertEqual(status, 0, err)
        self.assertRegex(summary[0], r": 3 units: 2 polling, 1 failing \(spare\), \d+ alarms? active$")
        self.assertFalse([l for l in live.lines if ": round " in l], live.lines)


if __name__ == "__main__":
    unittest.main()
