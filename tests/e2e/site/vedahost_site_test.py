"""vedahost for real sites: serial lines, several units, the history file and
data cache, the alarm service, and their failures at the edges."""
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from vedatest.modbus_peer import PymodbusUnit, expected_record
from vedatest.programs import (PLUGIN, PYMODBUS_PEER, PYTHON, VEDAHOST, run_vedahost,
                               trace_lines)
from vedatest.pty import PtyPair
from vedatest.servers import SilentServer
FIXED_ID_MODE = {"appSetting": {"b_mode": 0}}


def host(*args, timeout=90):
    return run_vedahost(*args, timeout=timeout)


class SerialLine(unittest.TestCase):
    def test_rtu_round_against_pymodbus(self):
        with PtyPair() as pty:
            peer = subprocess.Popen([PYTHON, PYMODBUS_PEER, "--rtu", pty.b, "--unit", "3"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.5)  # the peer opens its end of the line
                result = host("--rtu", pty.a, "--unit", "3", "--data-id", "9", "--rounds", "1",
                              "--trace", "--no-history")
            finally:
                peer.kill()
                peer.wait()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        sends = [c for c in trace_lines(result.stdout) if c["call"] == "SendSP"]
        self.assertEqual(len(sends), 1)
        self.assertEqual(bytes.fromhex(sends[0]["args"][1])[:693], expected_record(9))

    def test_a_serial_device_that_goes_away_is_tried_again_calmly(self):
        pty = PtyPair().__enter__()
        peer = subprocess.Popen([PYTHON, PYMODBUS_PEER, "--rtu", pty.b],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process = None
        try:
            time.sleep(1.5)
            process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--rtu", pty.a, "--trace",
                                        "--interval", "0", "--no-history", "--timeout-ms", "300"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
            for line in process.stdout:
                if line.startswith(b'{"call":"SendSP"'):
                    break
            pty.__exit__(None, None, None)  # the adapter is unplugged
            time.sleep(5)
            process.send_signal(signal.SIGTERM)
            _, err = process.communicate(timeout=30)
        finally:
            peer.kill()
            peer.wait()
            if process is not None and process.poll() is None:
                process.kill()
        self.assertEqual(process.returncode, 0)
        failures = [l for l in err.decode().splitlines() if "round failed" in l]
        # One line per kind of trouble, not one per attempt; back-off between attempts.
        self.assertGreaterEqual(len(failures), 1)
        self.assertLessEqual(len(failures), 3, failures)

    def test_missing_serial_device_is_one_clear_line(self):
        result = host("--rtu", "/dev/does-not-exist", "--rounds", "1", "--no-history",
                      "--quiet")
        self.assertEqual(result.returncode, 1)
        lines = [line for line in result.stderr.decode().strip().splitlines()
                 if not line.startswith("vedahost: mode ")]  # the start-up note
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("/dev/does-not-exist", lines[0])


class Site(unittest.TestCase):
    def test_a_silent_unit_does_not_hold_up_the_others(self):
        silent = SilentServer(close_at_once=False)
        with PymodbusUnit() as one, PymodbusUnit() as two, tempfile.TemporaryDirectory() as d:
            site = os.path.join(d, "site.json")
            with open(site, "w", encoding="utf-8") as f:
                json.dump({"units": [
                    {"data_id": 1, "tcp": f"127.0.0.1:{one.port}", "interval": 0.25},
                    {"data_id": 2, "tcp": f"127.0.0.1:{silent.port}", "interval": 0.25},
                    {"data_id": 3, "tcp": f"127.0.0.1:{two.port}", "interval": 0.25,
                     "controls": [[206, "3510,1"]]}]}, f)
            process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--config", site,
                                        "--trace", "--no-history", "--timeout-ms", "2000"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
            started = time.monotonic()
            # Its output is read meanwhile: a full pipe would hold up every
            # unit whose task shares the blocked I/O thread, silent or not.
            output = {}
            reader = threading.Thread(
                target=lambda: output.update(zip(("out", "err"), process.communicate())))
            reader.start()
            time.sleep(6)
            process.send_signal(signal.SIGTERM)
            reader.join(timeout=30)
            self.assertFalse(reader.is_alive(), "vedahost did not stop")
            out, err = output["out"], output["err"]
            elapsed = time.monotonic() - started
        self.assertEqual(process.returncode, 0, err.decode())
        calls = trace_lines(out)
        rounds = {unit: sum(1 for c in calls if c["call"] == "SendSP" and c["unit"] == unit)
                  for unit in (1, 2, 3)}
        # The silent unit takes 4 s a request (timeout and one retry). Had it
        # held up the others, they would have had two rounds at most in 6 s;
        # on their own threads they keep going (a generous bound: the peer is slow).
        self.assertEqual(rounds[2], 0)
        for unit in (1, 3):
            self.assertGreaterEqual(rounds[unit], 5, (rounds, elapsed))
        self.assertTrue(all("unit" in c for c in calls))
        controls = [json.loads(l) for l in out.decode().splitlines() if l.startswith('{"control"')]
        self.assertEqual(controls, [{"control": 206, "input": "3510,1", "result": 0, "status": 1,
                                     "unit": 3}])
        self.assertIn("data id 2: round failed", err.decode())

    def test_site_file_with_a_unit_without_transport(self):
        with tempfile.TemporaryDirectory() as d:
            site = os.path.join(d, "site.json")
            with open(site, "w", encoding="utf-8") as f:
                json.dump({"units": [{"data_id": 1, "tcp": "127.0.0.1:1"}, {"data_id": 2}]}, f)
            result = host("--config", site, "--no-history")
        self.assertEqual(result.returncode, 1)
        self.assertIn('entry 2 of "units" has no transport', result.stderr.decode())


class History(unittest.TestCase):
    def test_history_and_alarm_commands_look_back(self):
        with PymodbusUnit() as unit, tempfile.TemporaryDirectory() as d:
            history = os.path.join(d, "h.sqlite")
            settings = os.path.join(d, "settings.json")
            with open(settings, "w", encoding="utf-8") as f:
                json.dump(FIXED_ID_MODE, f)
            run = host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "2", "--interval", "0",
                       "--settings", settings, "--history", history, "--data-id", "5")
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            live = run.stdout.decode()
            # The live view: a line per round and each alarm raised once.
            self.assertEqual(len(re.findall(r"^data id 5: round \d+ at ", live, re.M)), 2)
            self.assertEqual(live.count("alarm raised: 电源缺相告警 (05024)"), 1)

            looked = host("history", "--history", history, "--last", "1")
            self.assertEqual(looked.returncode, 0, looked.stderr.decode())
            lines = [json.loads(l) for l in looked.stdout.decode().splitlines()]
            self.assertEqual(len(lines), 1)
            self.assertEqual(lines[0]["unit"], 5)
            document = lines[0]["document"]
            tenths = struct.unpack("f", struct.pack("f", ((37 * 3501 + 11) % 65536) / 10))[0]
            self.assertEqual(document["回风温度设定值"], tenths)
            self.assertRegex(document["更新时间"], r"^\d{4}-\d+-\d+ \d+:\d+:\d+$")

            alarms = host("alarms", "--history", history)
            self.assertEqual(alarms.returncode, 0, alarms.stderr.decode())
            self.assertIn("电源缺相告警 (05024) since", alarms.stdout.decode())

    def test_history_file_that_is_not_a_database(self):
        with tempfile.TemporaryDirectory() as d:
            text = os.path.join(d, "notes.sqlite")
            with open(text, "w", encoding="utf-8") as f:
                f.write("not a database, only some words of text to fill a page " * 20)
            for args in (["--tcp", "127.0.0.1:1", "--rounds", "1"], ["alarms"], ["history"]):
                result = host(*args, "--history", text)
                self.assertEqual(result.returncode, 1, args)
                self.assertIn("not a database", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
