"""vedahost end to end: the real runner and plug-in against a Modbus TCP unit
built on pymodbus, and the runner's answers to bad input."""
import json
import os
import signal
import struct
import subprocess
import tempfile
import unittest

from vedatest.modbus_peer import READS, PymodbusUnit, expected_record
from vedatest.net import free_port
from vedatest.programs import PLUGIN, VEDAHOST, run_host, trace_lines
from vedatest.servers import SilentServer


class RoundAgainstPymodbus(unittest.TestCase):
    def test_one_round_reads_eleven_blocks_and_hands_over_the_record(self):
        with PymodbusUnit() as unit:
            result = run_host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "1", "--trace",
                              "--data-id", "4660")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        calls = trace_lines(result.stdout)
        reads = [(c["call"], *c["args"]) for c in calls if c["call"].startswith("modbus_read")]
        self.assertEqual(reads, READS)
        sends = [c for c in calls if c["call"] == "SendSP"]
        self.assertEqual(len(sends), 1)
        sid, hex_record, length, flag = sends[0]["args"]
        self.assertEqual((sid, length, flag), (5156, 700, False))
        self.assertEqual(len(hex_record), 1400)
        self.assertEqual(hex_record, hex_record.lower())
        record = bytes.fromhex(hex_record)
        self.assertEqual(record[:693], expected_record(4660))
        # The last seven bytes are the completion time: a plausible date.
        year, month, day = struct.unpack("<HBB", record[693:697])
        self.assertTrue(2000 < year < 2200 and 1 <= month <= 12 and 1 <= day <= 31)
        # Every framework call is traced in order; the history gets the same record.
        names = [c["call"] for c in calls]
        self.assertEqual(names[11], "SendSP")
        self.assertEqual(names[12], "Reset")
        self.assertEqual(names[-2:], ["DoBatchCheckThreshold", "SaveDeviceHistory"])
        self.assertEqual(calls[-1]["args"], [hex_record, 700])
        # Standard output is the trace alone; the driver's lines go to standard
        # error, and into the trace where they were printed: the rule-value
        # count just before the list is submitted.
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual([c for c in lines if "log" not in c], calls)
        self.assertIn("rvSize is 0", result.stderr.decode().splitlines())
        batch = next(i for i, c in enumerate(lines) if c.get("call") == "DoBatchCheckThreshold")
        self.assertEqual(lines[batch - 1], {"log": "rvSize is 0"})

    def test_rounds_repeat_at_the_interval_and_stop_after_the_count(self):
        with PymodbusUnit() as unit:
            result = run_host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "3", "--interval",
                              "0", "--trace")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        calls = trace_lines(result.stdout)
        self.assertEqual(sum(1 for c in calls if c["call"] == "SendSP"), 3)
        self.assertEqual(sum(1 for c in calls if c["call"].startswith("modbus_read")), 33)

    def test_stops_cleanly_on_sigterm(self):
        with PymodbusUnit() as unit:
            process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--no-history", "--tcp",
                                        f"127.0.0.1:{unit.port}", "--interval", "0.2", "--trace"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
            try:
                for line in process.stdout:
                    if line.startswith(b'{"call":"SaveDeviceHistory"'):
                        break
                process.send_signal(signal.SIGTERM)
                process.communicate(timeout=30)
            finally:
                if process.poll() is None:
                    process.kill()
            self.assertEqual(process.returncode, 0)


class ControlAgainstPymodbus(unittest.TestCase):
    SET_POINT = '{"signal_id":"150800310010","SetValue":24.5}'

    def run_controls(self, *controls):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "writes.jsonl")
            with PymodbusUnit(write_log=log) as unit:
                args = ["--tcp", f"127.0.0.1:{unit.port}", "--interval", "0"]
                for code, text in controls:
                    args += ["--control", str(code), text]
                result = run_host(*args)
            writes = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    writes = [json.loads(line) for line in f]
        lines = [json.loads(l) for l in result.stdout.decode().splitlines()
                 if l.startswith('{"control"')]
        return result, lines, writes

    def test_set_point_is_one_write_of_tenths_and_acknowledged(self):
        result, lines, writes = self.run_controls((310, self.SET_POINT))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(lines, [{"control": 310, "input": self.SET_POINT, "result": 0,
                                  "status": 1}])
        self.assertEqual(writes, [{"function": 16, "address": 3501, "values": [245]}])

    def test_out_of_range_set_point_writes_nothing_and_fails(self):
        # Refused where it is given: the unit is never polled, nothing written.
        result, lines, writes = self.run_controls(
            (310, '{"signal_id":"150800310010","SetValue":40.1}'))
        self.assertEqual(result.returncode, 2)
        self.assertEqual(lines, [])
        self.assertEqual(result.stderr.decode().splitlines(),
                         ['vedahost: --control 310: \'{"signal_id":"150800310010","SetValue":40.1}\': '
                          '"SetValue" is out of range; 150800310010 takes 18.0 to 40.0'])
        self.assertEqual(writes, [])

    def test_commands_run_in_turn(self):
        result, lines, writes = self.run_controls((206, "3510,0"), (210, "3505,450,1"),
                                                  (320, '140800280010'))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual([l["status"] for l in lines], [1, 1, 1])
        self.assertEqual(writes, [{"function": 6, "address": 3510, "values": [0]},
                                  {"function": 16, "address": 3505, "values": [450, 1]},
                                  {"function": 16, "address": 3510, "values": [1]}])

    def test_unreadable_raw_input_is_refused_at_the_command_line(self):
        result = run_host("--tcp", "127.0.0.1:1", "--control", "206", "3510,x")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--control 206", result.stderr.decode())


class BadInput(unittest.TestCase):
    """Each gives one clear line on standard error and a non-zero exit."""

    def assert_fails_with(self, result, text):
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.decode().strip().splitlines()
        self.assertTrue(any(text in line for line in lines), lines)
        self.assertLess(result.returncode, 128, "killed by a signal")

    def test_refusing_server(self):
        port = free_port()  # nothing listens there
        self.assert_fails_with(run_host("--tcp", f"127.0.0.1:{port}", "--rounds", "1"),
                               "cannot connect")

    def test_server_that_never_answers(self):
        server = SilentServer(close_at_once=False)
        result = run_host("--tcp", f"127.0.0.1:{server.port}", "--rounds", "2", "--interval", "0")
        self.assert_fails_with(result, "2 rounds in a row failed")

    def test_server_that_drops_every_connection(self):
        server = SilentServer(close_at_once=True)
        result = run_host("--tcp", f"127.0.0.1:{server.port}", "--rounds", "2", "--interval", "0")
        self.assert_fails_with(result, "rounds in a row failed")

    def test_settings_files(self):
        with tempfile.TemporaryDirectory() as folder:
            broken = os.path.join(folder, "broken.json")
            with open(broken, "w", encoding="utf-8") as f:
                f.write('{"appSetting": {"b_mode": 1}')
            self.assert_fails_with(run_host("--tcp", "127.0.0.1:1", "--settings", broken),
                                   "not valid JSON")
            self.assert_fails_with(
                run_host("--tcp", "127.0.0.1:1", "--settings", os.path.join(folder, "none.json")),
                "cannot read settings file")
            self.assert_fails_with(run_host("--tcp", "127.0.0.1:1", "--settings", folder),
                                   "cannot read settings file")

    def test_plugins(self):
        result = subprocess.run([VEDAHOST, "--plugin", "/nonexistent/vedadud.so", "--tcp",
                                 "127.0.0.1:1"], capture_output=True, timeout=30)
        self.assert_fails_with(result, "cannot load plug-in")
        result = subprocess.run([VEDAHOST, "--plugin", "libm.so.6", "--tcp", "127.0.0.1:1"],
                                capture_output=True, timeout=30)
        self.assert_fails_with(result, "has no get_providers")

    def test_malformed_tcp_addresses(self):
        for text in ["localhost", "127.0.0.1:", ":502", "127.0.0.1:70000", "127.0.0.1:x"]:
            self.assert_fails_with(run_host("--tcp", text, "--rounds", "1"), "--tcp")


if __name__ == "__main__":
    unittest.main()
