"""vedahost end to end with configuration: a rule file found in the directory it
runs in (rule-file mode) and threshold rules from its settings (threshold-rule
mode), against a pymodbus unit whose return-air temperature changes from
round to round."""
import json
import os
import struct
import subprocess
import tempfile
import unittest

from vedatest.modbus_peer import PymodbusUnit
from vedatest.programs import PLUGIN, SCRIPTED_PEER, VEDAHOST, trace_lines

SIGNAL = "回风平均温度"  # holding register 8005, in tenths
RULE_YAML = f"AI:\n  {SIGNAL}: 150800310010,{SIGNAL}\nALARM:\n  电源缺相告警: 150800300010\n"


def as_float(value):
    """`value` as it arrives after a trip through a C++ float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def ScriptedUnit(register, values):
    """The scripted peer: `register` serves `values` one round after another."""
    script = f"{register}={','.join(str(v) for v in values)}"
    return PymodbusUnit(peer=SCRIPTED_PEER, args=["--script", script])


class ConfiguredHost(unittest.TestCase):
    def setUp(self):
        self.folder_holder = tempfile.TemporaryDirectory()
        self.folder = self.folder_holder.name

    def tearDown(self):
        self.folder_holder.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run_host(self, settings, *args):
        """vedahost in the test's folder, with `settings` written to settings.json."""
        self.write("settings.json", json.dumps(settings, ensure_ascii=False))
        return subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--settings", "settings.json", *args],
                              cwd=self.folder, capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def run_rounds(self, settings, tenths):
        # The document is rendered anew only for a round with a new data time
        # stamp, which has whole seconds: rounds must complete in different
        # seconds for each to see its own value.
        with ScriptedUnit(8005, tenths) as unit:
            result = self.run_host(settings, "--tcp", f"127.0.0.1:{unit.port}", "--rounds",
                                   str(len(tenths)), "--interval", "1.5", "--trace")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stderr.decode(), trace_lines(result.stdout)  # the driver logs on stderr

    @staticmethod
    def per_round(calls, name, keep=lambda call: True):
        """The args of the calls named `name`, grouped by round (rounds end with
        SaveDeviceHistory)."""
        rounds, current = [], []
        for call in calls:
            if call["call"] == name and keep(call):
                current.append(call["args"])
            elif call["call"] == "SaveDeviceHistory":
                rounds.append(current)
                current = []
        return rounds

    def test_rule_file_mode_checks_and_reports_the_configured_signal(self):
        self.write("ini/vedadud.yaml", RULE_YAML)
        settings = {"reportSetting": {"150600311010": {"absEnabled": True, "absDelta": 0.5}}}
        out, calls = self.run_rounds(settings, [250, 253, 260, 250])
        self.assertIn("parse ini/yaml filename:./ini/vedadud.yaml\n", out)
        self.assertIn(f"first:{SIGNAL} second:150800310010 name:{SIGNAL}\n", out)

        values = [as_float(v) for v in (25.0, 25.3, 26.0, 25.0)]
        self.assertEqual(self.per_round(calls, "CheckThreshold"),
                         [[["150600311010", SIGNAL, v, 1]] for v in values])
        # Reported when the value leaves 0.5 around the last report: not 25.3.
        self.assertEqual(self.per_round(calls, "CheckAOReport"),
                         [[["150800310010", values[0]]], [], [["150800310010", values[2]]],
                          [["150800310010", values[3]]]])
        # The rule file's alarm is reported under its id every round.
        alarm = self.per_round(calls, "CheckThresholdBool", lambda c: c["args"][3] == "电源缺相告警")
        self.assertEqual([[a[1] for a in r] for r in alarm], [["150800300010"]] * 4)

    def test_threshold_rule_mode_reports_each_rule_with_hysteresis(self):
        settings = {"appSetting": {"b_mode": "5"}, "thresholdSetting": {
            "t": {"ID": "0150", "SignalName": SIGNAL, "UpValue": 30, "UpReconverValue": 28,
                  "UpAlarmLevel": 2}}}
        out, calls = self.run_rounds(settings, [290, 300, 290, 280, 290])
        self.assertIn("InitSetting 1 b_mode_:5\n", out)
        reports = self.per_round(calls, "CheckThresholdBool", lambda c: c["args"][1] == SIGNAL)
        self.assertEqual(reports, [
            [[2, SIGNAL, "0150001", "29", "", False, 1]],
            [[2, SIGNAL, "0150001", "30", "当前值30高于阈值:30", True, 1]],
            [[2, SIGNAL, "0150001", "29", "当前值29高于阈值:30", True, 1]],
            [[2, SIGNAL, "0150001", "28", "", False, 1]],
            [[2, SIGNAL, "0150001", "29", "", False, 1]],
        ])
        names = {c["call"] for c in calls}
        self.assertNotIn("CheckThreshold", names)
        self.assertNotIn("CheckAOReport", names)

    def test_a_broken_rule_file_stops_the_host_naming_the_file(self):
        cases = [
            ("ini/vedadud.yaml", "AI: [unclosed\n",
             "vedahost: rule file ./ini/vedadud.yaml: yaml-cpp: error at line "),
            # A section the device reads, missing or empty, is said in the file's terms.
            ("ini/vedadud.ini", "[AI]\na=150800310010,n\n",
             "vedahost: rule file ./ini/vedadud.ini has no [ALARM] section, or an empty one"),
            ("ini/vedadud.ini", "[AI]\na=150800310010,n\n[ALARM]\n",
             "vedahost: rule file ./ini/vedadud.ini has no [ALARM] section, or an empty one"),
            ("ini/vedara/1.ini", "[AI\n", "vedahost: rule file ./ini/vedara/1.ini: "),
        ]
        for relative, text, line in cases:
            with self.subTest(relative, text=text):
                self.tearDown()
                self.setUp()
                self.write(relative, text)
                result = self.run_host({}, "--tcp", "127.0.0.1:1", "--rounds", "1", "--quiet")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1)
                self.assertTrue(result.stderr.decode().startswith(line), result.stderr.decode())

    def test_report_settings_of_the_wrong_shape_stop_the_host(self):
        result = self.run_host({"reportSetting": {"150600311010": {"absDelta": "0.5"}}},
                               "--tcp", "127.0.0.1:1", "--rounds", "1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         'vedahost: settings: "reportSetting" / "150600311010" / "absDelta" '
                         'must be a number\n')


if __name__ == "__main__":
    unittest.main()
