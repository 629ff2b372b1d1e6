"""vedahost check SITE.json: a table of good and bad site files, each with
its settings, rule and password files, checked without polling (the units'
addresses answer nothing)."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from vedatest.programs import PLUGIN, VEDAHOST

# Addresses nothing listens on: check must never reach for a unit.
TCP = "192.0.2.1:502"
GOOD_RULES = "AI:\n  回风平均温度: 150800310010,回风平均温度\nALARM:\n  电源缺相告警: 150800300010\n"


def unit(data_id, **more):
    return {"data_id": data_id, "tcp": TCP, **more}


# name, files (path -> JSON value or text), problems: a fragment of each
# expected line on standard error, in order; none: exit 0.
CASES = [
    ("one unit", {"site.json": {"units": [unit(1)]}}, []),
    ("serial unit, settings file, rule file, mqtt with a password file",
     {"site.json": {"units": [unit(1, name="room 1", settings="unit1.json"),
                              {"data_id": 2, "rtu": {"device": "/dev/ttyUSB0", "parity": "E"},
                               "controls": [[320, "140800280010"]]}],
                    "mqtt": {"url": "mqtt://127.0.0.1:1883", "password_file": "mqtt.pw"}},
      "unit1.json": {"appSetting": {"b_mode": 1}},
      "ini/1.yaml": GOOD_RULES, "mqtt.pw": "vedahost:secret\n"}, []),
    ("not JSON", {"site.json": "{\"units\": [\n"}, ["site file"]),
    ("no units", {"site.json": {"units": []}}, ["lists no units"]),
    ("no units list", {"site.json": {"unit": [unit(1)]}},
     ['unknown key "unit" (did you mean "units"?)', 'has no "units" list']),
    ("unknown site key and two bad entries: one line each",
     {"site.json": {"unitz": 1, "units": [unit(1, intervall=2), unit(2), {"data_id": 3}]}},
     ['unknown key "unitz"', 'entry 1 of "units" has an unknown key "intervall" (did you mean "interval"?)',
      'entry 3 of "units" has no transport']),
    ("repeated data id", {"site.json": {"units": [unit(4), unit(4)]}}, ["repeats data id 4"]),
    ("settings file missing", {"site.json": {"units": [unit(1, settings="none.json")]}},
     ["cannot read settings file"]),
    ("report settings of the wrong type",
     {"site.json": {"units": [unit(1, settings={"reportSetting": {
         "150600311010": {"absEnabled": "yes"}}})]}},
     ['data id 1: settings: "reportSetting"']),
    ("rule file the reader refuses",
     {"site.json": {"units": [unit(7, name="east")]}, "ini/7.yaml": "AI: [\n"},
     ["east: rule file ./ini/7.yaml"]),
    ("command the unit has no code for",
     {"site.json": {"units": [unit(1, controls=[[999, "1"]])]}}, ["data id 1: control 999"]),
    ("set-points the device would refuse: one line each",
     {"site.json": {"units": [unit(1, controls=[
         [310, '{"signal_id":"150800310010","SetValue":99}'],
         [310, '{"signal_id":"150800340010","SetValue":55}'],
         [310, '{"signal_id":"150800340010","SetValue":55.55}'],
         [310, '{"signal_id":"150800310011","SetValue":24}']])]}},
     ['data id 1: control 310: \'{"signal_id":"150800310010","SetValue":99}\': "SetValue" is '
      "out of range; 150800310010 takes 18.0 to 40.0",
      '"SetValue" has more than one decimal; 150800340010 takes 10.0 to 95.0',
      '"signal_id" is not a set-point (150800310010, 150800340010)']),
    ("mqtt url", {"site.json": {"units": [unit(1)], "mqtt": {"url": "ftp://broker"}}},
     ['"mqtt": "url"']),
    ("mqtt password file missing",
     {"site.json": {"units": [unit(1)],
                    "mqtt": {"url": "mqtt://127.0.0.1", "password_file": "none.pw"}}},
     ["none.pw"]),
]


class Check(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory(prefix="vedahost_check_") as folder:
            for path, content in files.items():
                full = os.path.join(folder, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(content if isinstance(content, str) else json.dumps(content))
                os.chmod(full, 0o600)
            # Rule files are found from the working directory, as in a run.
            return subprocess.run([VEDAHOST, "check", "site.json", "--plugin", PLUGIN],
                                  cwd=folder, capture_output=True, text=True, timeout=30,
                                  stdin=subprocess.DEVNULL)

    def test_table(self):
        for name, files, problems in CASES:
            with self.subTest(name):
                done = self.run_check(files)
                lines = [l for l in done.stderr.splitlines() if l.startswith("vedahost: ")]
                if not problems:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(lines, [])
                    self.assertRegex(done.stdout.splitlines()[-1],
                                     r"^site file site.json: \d+ units?, no problems found$")
                    continue
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(lines), len(problems), lines)
                for line, fragment in zip(lines, problems):
                    self.assertIn(fragment, line)
                self.assertNotIn("no problems found", done.stdout)

    def test_rule_file_line_names_what_it_reports(self):
        done = self.run_check({"site.json": {"units": [unit(1)]}, "ini/1.yaml": GOOD_RULES})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("data id 1: mode 1, rule file ./ini/1.yaml: the unit alarms its ALARM "
                      "section names are reported (1 entry)", done.stdout)

    def test_usage(self):
        for args, fragment in [([], "site is required"),
                               (["site.json", "--web"], "--web is not an option of this command")]:
            with self.subTest(args=args):
                done = subprocess.run([VEDAHOST, "check", *args], capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertIn(fragment, done.stderr)


class Version(unittest.TestCase):
    def test_version_names_the_plugin_it_loads(self):
        done = subprocess.run([VEDAHOST, "--version", "--plugin", PLUGIN], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["vedahost 0.1.0", f"plug-in {PLUGIN} (vedadud)"])

    def test_version_with_a_plugin_that_cannot_load(self):
        done = subprocess.run([VEDAHOST, "--version", "--plugin", "/nonexistent.so"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot load plug-in /nonexistent.so", done.stderr)


class JournalPriorities(unittest.TestCase):
    """Standard error as the journal reads it when JOURNAL_STREAM names it."""

    def run_failing_unit(self, journal):
        with tempfile.TemporaryFile() as err:
            st = os.fstat(err.fileno())
            env = dict(os.environ)
            env.pop("JOURNAL_STREAM", None)
            if journal:
                env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
            # Nothing listens on port 1: the round fails, the run ends.
            done = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--tcp", "127.0.0.1:1",
                                   "--rounds", "1", "--no-history"], stderr=err,
                                  stdout=subprocess.DEVNULL, env=env, timeout=60)
            err.seek(0)
            return done.returncode, err.read().decode().splitlines()

    def test_priorities_on_the_journal(self):
        status, lines = self.run_failing_unit(journal=True)
        self.assertEqual(status, 1)
        by_text = {l[3:]: l[:3] for l in lines}
        mode = [t for t in by_text if t.startswith("vedahost: mode 1")]
        failed = [t for t in by_text if t.startswith("vedahost: round failed")]
        self.assertEqual(len(mode), 1, lines)
        self.assertEqual(len(failed), 1, lines)
        self.assertEqual(by_text[mode[0]], "<5>")  # notice
        self.assertEqual(by_text[failed[0]], "<3>")  # error
        for line in lines:
            self.assertRegex(line, r"^<[3-6]>")
            if not line[3:].startswith("vedahost: "):
                self.assertEqual(line[:3], "<6>")  # the driver's lines: info

    def test_no_prefix_elsewhere(self):
        status, lines = self.run_failing_unit(journal=False)
        self.assertEqual(status, 1)
        self.assertTrue(any(l.startswith("vedahost: round failed") for l in lines), lines)
        self.assertFalse(any(re.match(r"^<\d>", l) for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
