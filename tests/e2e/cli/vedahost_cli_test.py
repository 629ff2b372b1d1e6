"""vedahost in the field: usage errors, what it says at start, where its lines
go, the files it refuses to read, and the simulator that must end with it."""
import json
import os
import re
import resource
import signal
import subprocess
import tempfile
import time
import unittest

from vedatest.programs import PLUGIN, VEDAHOST, run_vedahost, trace_lines
from vedatest.simulator import Simulator
WAIT = 60
NO_RULE_FILE = ('vedahost: mode 1, no rule file found under ./ini: no unit alarms will be '
                'reported; "b_mode": 0 reports all 147')
# The driver's own lines, as it prints them.
DRIVER_LINE = re.compile(r"(rvSize is \d+|vedadud::DeviceIoControl \d+|InitSetting \d+ b_mode_:-?\d+"
                         r"|data_id:\d+ model:vedadud b ini not found|parse ini/yaml filename:.*"
                         r"|AI \d+|first:.*|SPModbus get error)")


def host(*args, cwd=None, timeout=WAIT):
    return run_vedahost(*args, timeout=timeout, cwd=cwd)


def gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid):
    deadline = time.monotonic() + WAIT
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return gone(pid)


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


class InFolder(unittest.TestCase):
    def setUp(self):
        holder = tempfile.TemporaryDirectory()
        self.addCleanup(holder.cleanup)
        self.folder = holder.name

    def write(self, relative, text):
        path = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class UsageErrors(unittest.TestCase):
    def test_each_is_one_line_naming_the_option_and_its_range_with_status_2(self):
        cases = [
            (["--tcp", "127.0.0.1:1", "--rounds", "0"], "--rounds", "from 1 to 1000000000"),
            (["--tcp", "127.0.0.1:1", "--interval", "-1"], "--interval", "from 0 to 86400"),
            (["--tcp", "127.0.0.1:1", "--interval", "abc"], "--interval", "from 0 to 86400"),
            (["--tcp", "127.0.0.1:1", "--interval", "86401"], "--interval", "from 0 to 86400"),
            (["--tcp", "127.0.0.1:1", "--interval", "nan"], "--interval", "from 0 to 86400"),
            (["--tcp", "127.0.0.1:1", "--unit", "256"], "--unit", "from 0 to 255"),
            (["--tcp", "127.0.0.1:1", "--timeout-ms", "0"], "--timeout-ms", "from 1 to 600000"),
            (["--rtu", "/dev/null", "--baud", "9e9"], "--baud", "from 50 to 4000000"),
            (["history", "--last", "0"], "--last", "from 1 to 1000000"),
            (["--tcp", "nohost"], "--tcp", "HOST:PORT"),
            (["--rtu", "/dev/null", "--parity", "X"], "--parity", "N, E or O"),
            # Options that do not apply are refused, not ignored.
            (["--tcp", "127.0.0.1:1", "--parity", "E"], "--parity", "--rtu"),
            (["--simulate", "--baud", "9600"], "--baud", "--rtu"),
            (["--config", "site.json", "--interval", "2"], "--interval", "site file"),
            (["--config", "site.json", "--control", "206", "3510,1"], "--control", "\"controls\""),
            (["--tcp", "127.0.0.1:1", "--no-history", "--cache-max-age", "5"], "--cache-max-age",
             "--no-history"),
            (["--tcp", "127.0.0.1:1", "history"], "--tcp", "history"),
            (["--tcp", "127.0.0.1:1", "--intervall", "2"], "--intervall",
             "did you mean --interval?"),
            (["--tpc", "127.0.0.1:1"], "unknown option --tpc", "did you mean --tcp?"),
            (["--tcp", "127.0.0.1:1", "--control", "abc", "1"], "--control", "'abc 1' is not CODE INPUT"),
            (["--tcp", "127.0.0.1:1", "--control", "310"], "--control", "needs CODE INPUT"),
            (["--tcp"], "--tcp", "needs HOST:PORT"),
            (["--tcp", "127.0.0.1:1", "--unit", "5", "--unit", "6"], "--unit", "more than once"),
            (["--tcp", "127.0.0.1:1", "--rtu", "/dev/null"], "--tcp", "cannot be given together"),
            (["--simulate", "extra"], "'extra'", "--help"),
            (["--simulate", "--web", "127.0.0.1:99999"], "--web", "from 0 to 65535"),
            (["--simulate", "--web", "localhost"], "--web", "port"),
            ([], "--tcp", "give a unit"),
        ]
        for args, option, allowed in cases:
            with self.subTest(args=args):
                result = host(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("vedahost: "), lines[0])
                self.assertIn(option, lines[0])
                self.assertIn(allowed, lines[0])
                self.assertIsNone(re.search(r"\d{11}", lines[0]), "a number nobody can read")

    def test_runtime_failures_keep_status_1(self):
        result = host("--tcp", "127.0.0.1:1", "--settings", "/nonexistent/settings.json")
        self.assertEqual(result.returncode, 1)
        self.assertIn("/nonexistent/settings.json", result.stderr.decode())


class StartNotes(InFolder):
    def run_sim(self, *args):
        with Simulator() as sim:
            return host("--tcp", sim.address, "--rounds", "1", "--no-history", "--quiet", *args,
                        cwd=self.folder)

    def mode_lines(self, result):
        return [l for l in result.stderr.decode().splitlines() if l.startswith("vedahost: mode ")]

    def test_the_mode_and_what_it_reports_is_said_once(self):
        self.write("none.json", "{}")
        self.write("all.json", '{"appSetting": {"b_mode": 0}}')
        self.write("quiet.json", '{"appSetting": {"b_mode": "2"}}')
        cases = [
            ("none.json", NO_RULE_FILE),
            ("all.json", "vedahost: mode 0: all 147 unit alarms are reported under the id 05024"),
            ("quiet.json", "vedahost: mode 2: no unit alarms will be reported"),
        ]
        for settings, line in cases:
            with self.subTest(settings):
                result = self.run_sim("--settings", settings)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = self.mode_lines(result)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(line), lines[0])

    def test_a_yaml_rule_file_without_a_section_is_named_and_its_reading_kept(self):
        self.write("ini/vedadud.yaml",
                   "AI:\n  回风平均温度: 150800310010,回风平均温度\nALARMS:\n  电源缺相告警: 150800300010\n")
        result = self.run_sim("--trace")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = self.mode_lines(result)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("./ini/vedadud.yaml has no ALARM section", lines[0])
        self.assertIn('"ALARMS"', lines[0])
        self.assertIn("no unit alarms will be reported", lines[0])
        # The device reads the file as before: no alarm reports, the AI check made.
        calls = [c["call"] for c in trace_lines(result.stdout)]
        self.assertNotIn("CheckThresholdBool", calls)
        self.assertIn("CheckThreshold", calls)

        self.write("ini/vedadud.yaml", "ALARM:\n  电源缺相告警: 150800300010\n")
        lines = self.mode_lines(self.run_sim())
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("has no AI section: no analogue checks", lines[0])

    def test_unknown_settings_keys_are_warned_about_once_each(self):
        self.write("typo.json", '{"setings": 1, "appSetting": {"bmode": 0}}')
        result = self.run_sim("--settings", "typo.json")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [l for l in result.stderr.decode().splitlines() if "unknown key" in l]
        self.assertEqual(len(warnings), 2, warnings)
        self.assertIn('"setings"', warnings[0])
        self.assertIn('"appSetting"/"bmode" (did you mean "b_mode"?)', warnings[1])
        self.assertTrue(all("typo.json" in w for w in warnings), warnings)

    def test_threshold_entries_with_a_typo_are_warned_about_one_line_each(self):
        rule = {"ID": "0150", "SignalName": "回风平均温度", "UpValue": 30,
                "UpReconverValue": 28, "UpAlarmLevel": 2}
        cases = {
            "good": (dict(rule), None),
            "no_signal": (dict(rule, SignalName="回风平均温度X"),
                          '"回风平均温度X" (did you mean "回风平均温度"?)'),
            "misspelled": ({k if k != "UpValue" else "UpValu": v for k, v in rule.items()},
                           'unknown field "UpValu" (did you mean "UpValue"?)'),
            "no_level": ({k: v for k, v in rule.items() if k != "UpAlarmLevel"},
                         'lacks "UpAlarmLevel"'),
            "no_id": ({k: v for k, v in rule.items() if k != "ID"}, 'lacks "ID"'),
        }
        settings = {"appSetting": {"b_mode": 5},
                    "thresholdSetting": {name: entry for name, (entry, _) in cases.items()}}
        self.write("rules.json", json.dumps(settings, ensure_ascii=False))
        result = self.run_sim("--settings", "rules.json")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [l for l in result.stderr.decode().splitlines() if '"thresholdSetting" entry' in l]
        self.assertEqual(len(lines), len(cases) - 1, lines)
        for name, (_, warning) in cases.items():
            with self.subTest(name):
                mine = [l for l in lines if f'entry "{name}"' in l]
                if warning is None:
                    self.assertEqual(mine, [])
                else:
                    self.assertEqual(len(mine), 1, lines)
                    self.assertIn(warning, mine[0])
                    self.assertIn("rules.json", mine[0])

    def test_unknown_site_file_keys_are_refused_naming_key_and_file(self):
        site = self.write("site.json", '{"units": [{"tcp": "127.0.0.1:1", "intervall": 1}]}')
        result = host("--config", site, "--no-history")
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(site, lines[0])
        self.assertIn('"intervall"', lines[0])


class OutputStreams(InFolder):
    def test_standard_output_is_the_runners_alone(self):
        with Simulator() as sim:
            loud = host("--tcp", sim.address, "--rounds", "2", "--interval", "0", "--no-history",
                        "--print-document", "--settings", self.write("s.json", "{}"))
            quiet = host("--tcp", sim.address, "--rounds", "2", "--interval", "0",
                         "--no-history", "--print-document", "--quiet")
        for result in (loud, quiet):
            self.assertEqual(result.returncode, 0, result.stderr)
            documents = [json.loads(l) for l in result.stdout.decode().splitlines()]
            self.assertEqual(len(documents), 2)
        errors = loud.stderr.decode().splitlines()
        self.assertIn("rvSize is 0", errors)
        self.assertIn("vedadud::DeviceIoControl 801", errors)
        self.assertFalse([l for l in quiet.stderr.decode().splitlines()
                          if DRIVER_LINE.fullmatch(l)])

    def test_the_live_view_shows_the_drivers_lines_only_when_asked(self):
        driver_lines = lambda result: [l for l in result.stderr.decode().splitlines()
                                       if DRIVER_LINE.fullmatch(l)]
        with Simulator() as sim:
            args = ("--tcp", sim.address, "--rounds", "2", "--interval", "0", "--no-history")
            live = host(*args)
            verbose = host(*args, "--verbose")
            both = host(*args, "--verbose", "--quiet")
        self.assertEqual(live.returncode, 0, live.stderr)
        self.assertEqual(driver_lines(live), [])
        self.assertIn("rvSize is 0", driver_lines(verbose))
        # The live line's document is an export the runner makes for itself.
        self.assertNotIn("vedadud::DeviceIoControl 801", driver_lines(verbose))
        self.assertEqual(both.returncode, 2)

    def test_site_lines_carry_the_units_name_and_never_mix(self):
        with Simulator() as sim:
            units = [{"data_id": i, "tcp": sim.address, "interval": 0,
                      "settings": {"appSetting": {"b_mode": 0}}} for i in range(1, 7)]
            units[0]["name"] = "room east"
            site = self.write("site.json", json.dumps({"units": units}))
            result = host("--config", site, "--rounds", "15", "--no-history",
                          "--print-document")
        self.assertEqual(result.returncode, 0, result.stderr)
        labels = ["room east"] + [f"data id {i}" for i in range(2, 7)]
        # Standard output: whole document lines only, 15 for each unit.
        documents = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(sorted(d["unit"] for d in documents),
                         sorted(list(range(1, 7)) * 15))
        self.assertTrue(all("回风平均温度" in d["document"] for d in documents))
        # Each line on standard error is whole: a note, or a unit's label and
        # one line of its driver.
        errors = result.stderr.decode().splitlines()
        for line in errors:
            if line.startswith("vedahost: "):
                continue
            label, _, rest = line.partition(": ")
            self.assertIn(label, labels, line)
            self.assertRegex(rest, DRIVER_LINE, line)
        self.assertIn("room east: rvSize is 0", errors)
        self.assertIn("data id 2: rvSize is 0", errors)


class CommandLines(unittest.TestCase):
    def test_every_command_given_ends_with_its_line_also_at_a_stop(self):
        setpoint = '{"signal_id":"150800310010","SetValue":24.5}'
        # Nothing listens on port 1: no command can be sent before the stop.
        process = subprocess.Popen(
            [VEDAHOST, "--plugin", PLUGIN, "--tcp", "127.0.0.1:1", "--no-history",
             "--control", "206", "3510,1", "--control", "310", setpoint],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            process.send_signal(signal.SIGINT)
            out, _ = process.communicate(timeout=WAIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        ended = [json.loads(l) for l in out.decode().splitlines() if l.startswith('{"control"')]
        self.assertEqual([(e["control"], e["input"], e["status"], e["reason"]) for e in ended],
                         [(206, "3510,1", -1, "not sent: stopped"),
                          (310, setpoint, -1, "not sent: stopped")])
        self.assertEqual(process.returncode, 1)


class SetPointCommands(InFolder):
    """The set-points' signal ids and ranges (return-air temperature
    150800310010: 18.0 to 40.0, humidity 150800340010: 10.0 to 95.0, both
    inclusive with at most one decimal) are known when the command is read."""

    TEMPERATURE = "150800310010"
    HUMIDITY = "150800340010"

    @staticmethod
    def set_point(signal_id, value):
        return json.dumps({"signal_id": signal_id, "SetValue": value}, separators=(",", ":"))

    def refused_cases(self):
        t, h = self.TEMPERATURE, self.HUMIDITY
        # input, what the one line must say
        return [
            (self.set_point(t, 99), '"SetValue" is out of range; 150800310010 takes 18.0 to 40.0'),
            (self.set_point(t, 40.1), "out of range; 150800310010 takes 18.0 to 40.0"),
            (self.set_point(t, 17.9), "out of range; 150800310010 takes 18.0 to 40.0"),
            (self.set_point(t, "99"), "out of range"),
            (self.set_point(h, 9.9), "out of range; 150800340010 takes 10.0 to 95.0"),
            (self.set_point(h, 95.1), "out of range; 150800340010 takes 10.0 to 95.0"),
            (self.set_point(t, 24.55), '"SetValue" has more than one decimal'),
            (self.set_point(h, "45.25"), "more than one decimal"),
            (self.set_point("150800310011", 24), '"signal_id" is not a set-point '
             "(150800310010, 150800340010)"),
            (self.set_point("140800280010", 24), '"signal_id" is not a set-point'),
            (self.set_point(True, 24), '"signal_id" is not a set-point'),
            (self.set_point(["150800310010"], 24), '"signal_id" is not a set-point'),
            (self.set_point(t, "abc"), '"SetValue" is not a plain decimal number'),
            (self.set_point(t, True), '"SetValue" is not a number'),
            (self.set_point(t, None), '"SetValue" is not a number'),
            (self.set_point(t, [24]), '"SetValue" is not a number'),
        ]

    def test_refused_at_the_command_line_with_status_2_before_any_unit_is_tried(self):
        # Nothing listens on port 1: a command that got past the command line
        # would wait for the unit instead of ending at once.
        for text, why in self.refused_cases():
            with self.subTest(input=text):
                result = host("--tcp", "127.0.0.1:1", "--no-history", "--control", "310", text,
                              timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("vedahost: --control 310: '" + text + "': "),
                                lines[0])
                self.assertIn(why, lines[0])

    def test_a_site_files_set_point_is_refused_before_polling_and_by_check(self):
        text = self.set_point(self.TEMPERATURE, 99)
        site = self.write("site.json", json.dumps(
            {"units": [{"data_id": 3, "tcp": "127.0.0.1:1", "controls": [[310, text]]}]}))
        expected = ("vedahost: data id 3: control 310: '" + text + "': \"SetValue\" is out of "
                    "range; 150800310010 takes 18.0 to 40.0")
        for args in (["--config", site, "--no-history"], ["check", site]):
            with self.subTest(args=args[0]):
                result = host(*args, cwd=self.folder, timeout=10)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = [l for l in result.stderr.decode().splitlines()
                         if l.startswith("vedahost: ")]
                self.assertEqual(lines, [expected])
                self.assertNotIn(b'{"control"', result.stdout)

    def test_bounds_are_taken_and_two_set_points_end_with_lines_that_say_which(self):
        # The edges of both ranges are inclusive; a text "SetValue" is taken too.
        given = [self.set_point(self.TEMPERATURE, 18), self.set_point(self.TEMPERATURE, 40.0),
                 self.set_point(self.HUMIDITY, "95.0"), self.set_point(self.TEMPERATURE, 24.5),
                 # The device reads a whole-number signal id as its digits.
                 self.set_point(int(self.HUMIDITY), 55)]
        args = []
        for text in given:
            args += ["--control", "310", text]
        with Simulator() as sim:
            result = host("--tcp", sim.address, "--rounds", "1", "--no-history", "--quiet", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        ended = [json.loads(l) for l in result.stdout.decode().splitlines()
                 if l.startswith('{"control"')]
        self.assertEqual([(e["control"], e["input"], e["status"]) for e in ended],
                         [(310, text, 1) for text in given])
        self.assertEqual(len({json.dumps(e, sort_keys=True) for e in ended}), len(given))


class BoundedInputs(InFolder):
    def test_pipes_devices_and_huge_files_are_refused_not_waited_on(self):
        fifo = os.path.join(self.folder, "pipe.json")
        os.mkfifo(fifo)
        huge = self.write("huge.json", "")
        os.truncate(huge, 16 * 1024 * 1024 + 1)
        cases = [
            (["--tcp", "127.0.0.1:1", "--settings", fifo], "named pipe"),
            (["--tcp", "127.0.0.1:1", "--settings", "/dev/zero"], "device"),
            (["--tcp", "127.0.0.1:1", "--settings", huge], "16 MiB"),
            (["--config", fifo], "named pipe"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = host(*args, "--no-history", timeout=20)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(reason, lines[0])

    def test_a_rule_file_that_is_a_pipe_is_refused(self):
        os.makedirs(os.path.join(self.folder, "ini"))
        os.mkfifo(os.path.join(self.folder, "ini", "vedadud.yaml"))
        result = host("--tcp", "127.0.0.1:1", "--no-history", "--quiet", cwd=self.folder,
                      timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "vedahost: cannot read rule file ./ini/vedadud.yaml: it is a named "
                         "pipe, not a file\n")


class PortThreads(InFolder):
    @unittest.skipUnless(os.geteuid() == 0, "the thread limit binds an unprivileged user only")
    def test_a_thread_that_cannot_start_is_one_line_and_status_1(self):
        site = self.write("site.json", '{"units": [{"tcp": "127.0.0.1:1"}]}')
        os.chmod(self.folder, 0o755)

        def as_nobody_with_no_threads_left():
            os.setgid(65534)
            os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        # LeakSanitizer needs a thread of its own at exit, which the limit denies.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--config", site, "--no-history",
                                 "--quiet"], capture_output=True, timeout=WAIT, cwd="/", env=env,
                                stdin=subprocess.DEVNULL, preexec_fn=as_nobody_with_no_threads_left)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = [l for l in result.stderr.decode().splitlines()
                 if not l.startswith("vedahost: data id 1: mode ")]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("cannot start a port thread", lines[0])


class SimulatorLifetime(unittest.TestCase):
    def start(self, *args):
        process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--simulate", "--no-history",
                                    "--interval", "0.2", *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stdout.close)
        process.stdout.readline()  # a round: the simulator runs
        simulators = children(process.pid)
        self.assertEqual(len(simulators), 1)
        self.addCleanup(lambda: gone(simulators[0]) or os.kill(simulators[0], signal.SIGKILL))
        return process, simulators[0]

    def test_the_simulator_ends_when_vedahost_is_killed(self):
        process, simulator = self.start()
        process.kill()
        process.wait(timeout=WAIT)
        self.assertTrue(wait_gone(simulator))

    def test_sighup_stops_vedahost_cleanly_with_its_simulator(self):
        process, simulator = self.start()
        process.send_signal(signal.SIGHUP)
        self.assertEqual(process.wait(timeout=WAIT), 0)
        self.assertTrue(wait_gone(simulator))

    def test_a_reader_that_goes_away_stops_vedahost_cleanly(self):
        # As `vedahost --simulate --print-document | head -1`.
        process, simulator = self.start("--print-document")
        process.stdout.close()
        self.assertEqual(process.wait(timeout=WAIT), 0)
        self.assertTrue(wait_gone(simulator))


if __name__ == "__main__":
    unittest.main()
