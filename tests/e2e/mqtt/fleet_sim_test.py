"""bench/fleet_sim in short: 300 units on three vedahost sites through one
mosquitto, for a minute, with its checks on; and the checks themselves on
event sequences that hold the faults they are there to catch."""
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

from vedatest.programs import PLUGIN, SOURCE, VEDAHOST, VEDASIM

SCRIPT = os.path.join(SOURCE, "bench", "fleet_sim")


def load_script():
    loader = importlib.machinery.SourceFileLoader("fleet_sim", SCRIPT)
    spec = importlib.util.spec_from_loader("fleet_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


fleet_sim = load_script()


def event(kind, at, name="电源过欠压故障"):
    return {"event": kind, "name": name, "alarm_id": "05024", "at": at}


R1, C1, R2, C2 = event("raised", 10), event("cleared", 20), event("raised", 70), event("cleared", 80)


class EventChecks(unittest.TestCase):
    def test_a_table_of_arrivals(self):
        # (case, arrived in this order, cycles owed,
        #  (arrived, missing, out of order, duplicates, unexpected))
        cases = [
            ("all in order", [R1, C1, R2, C2], 2, (4, 0, 0, 0, 0)),
            ("nothing came", [], 2, (0, 4, 0, 0, 0)),
            ("a cleared lost", [R1, R2, C2], 2, (3, 1, 2, 0, 0)),
            ("the last cleared lost", [R1, C1, R2], 2, (3, 1, 0, 0, 0)),
            ("a pair swapped", [C1, R1, R2, C2], 2, (4, 0, 2, 0, 0)),
            ("cycles swapped", [R2, C2, R1, C1], 2, (4, 0, 1, 0, 0)),
            ("sent again", [R1, C1, C1, R2, C2, R2], 2, (4, 0, 0, 2, 0)),
            ("cleared under another name", [R1, event("cleared", 20, "x")], 1, (2, 0, 1, 0, 0)),
            ("one more than owed", [R1, C1, R2], 1, (2, 0, 0, 0, 1)),
        ]
        for name, events, cycles, wanted in cases:
            with self.subTest(name):
                self.assertEqual(fleet_sim.check_events(events, cycles), wanted)


class Rebuild(unittest.TestCase):
    DOCUMENT = {"kind": "document", "seq": 1, "completed_at": 100,
                "document": {"t": 1.5, "list": [1, 2], "gone": 0}}

    def test_changes_in_sequence_rebuild_and_a_gap_drops_the_document(self):
        held, gap = fleet_sim.apply_message(None, "document", json.loads(json.dumps(self.DOCUMENT)))
        self.assertFalse(gap)
        held, gap = fleet_sim.apply_message(held, "changes", {
            "seq": 2, "completed_at": 110, "set": [[["t"], 2.5], [["list", 1], 3]],
            "removed": [["gone"]]})
        self.assertEqual((held, gap), (({"t": 2.5, "list": [1, 3]}, 2, 110), False))
        # The same message again: skipped.
        self.assertEqual(fleet_sim.apply_message(held, "changes", {
            "seq": 2, "completed_at": 110, "set": [[["t"], 9.0]]}), (held, False))
        # seq 4 after 2: one was missed.
        held, gap = fleet_sim.apply_message(held, "changes", {
            "seq": 4, "completed_at": 130, "set": [[["t"], 4.0]]})
        self.assertEqual((held, gap), ((None, 4, 130), True))


class ShortFleet(unittest.TestCase):
    def test_300_units_on_three_sites_for_a_minute(self):
        with tempfile.TemporaryDirectory() as d:
            figures_file = os.path.join(d, "figures.json")
            # The consumer is away while the first cycle's alarm is cleared:
            # its persistent session must bring those events afterwards.
            result = subprocess.run(
                [sys.executable, SCRIPT, "--units", "300", "--sites", "3", "--minutes", "1",
                 "--interval", "1", "--consumer-away", "10", "--check", "--json", figures_file,
                 "--vedahost", VEDAHOST, "--plugin", PLUGIN, "--vedasim", VEDASIM],
                capture_output=True, timeout=240, stdin=subprocess.DEVNULL)
            output = result.stdout.decode() + result.stderr.decode()
            self.assertEqual(result.returncode, 0, output)
            with open(figures_file) as f:
                figures = json.load(f)
        self.assertEqual(figures["units_without_document"], 0, output)
        self.assertEqual(figures["units_not_rebuilt"], 0, output)
        self.assertEqual(figures["seq_gaps"], 0, output)
        # One cycle in a minute: a raised and a cleared event from every unit.
        self.assertEqual(figures["alarm_cycles"], 1, output)
        self.assertEqual(figures["events_expected"], 600, output)
        self.assertEqual(figures["events_arrived"], 600, output)
        self.assertEqual(figures["events_missing"], 0, output)
        self.assertEqual(figures["events_out_of_order"], 0, output)
        self.assertEqual(figures["unknown_units"], 0, output)
        # Changes every 10 s from every unit reached the consumer: at least
        # four each in the minute.
        self.assertGreaterEqual(figures["consumer_kinds"].get("changes", 0), 4 * 300, output)
        self.assertGreater(figures["broker_bytes_in_per_s"], 0, output)
        self.assertIn("alarm events", result.stdout.decode())


if __name__ == "__main__":
    unittest.main()
