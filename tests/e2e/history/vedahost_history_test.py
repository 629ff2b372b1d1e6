"""vedahost's history file end to end: what a kill may lose, a full disk, a
damaged file, records from the future, looking back at a unit that was never
polled, records kept in groups, and a threshold alarm whose value moves."""
import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from vedatest.modbus_peer import PymodbusUnit
from vedatest.programs import PLUGIN, SCRIPTED_PEER, VEDAHOST, run_vedahost, trace_lines
from vedatest.simulator import Simulator
FIXED_ID_MODE = {"appSetting": {"b_mode": 0}}
SIGNAL = "回风平均温度"  # holding register 8005, in tenths


def host(*args, timeout=90, cwd=None):
    return run_vedahost(*args, timeout=timeout, cwd=cwd)


def unzstd(frame):
    return subprocess.run(["zstd", "-dcq"], input=frame, stdout=subprocess.PIPE,
                          check=True, timeout=30).stdout


def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def against(base, body):
    """A record stored as its differences from `base`: its length, runs of
    (zeros, differences, the differences), a CRC-32 of the record."""
    length, at = varint(body, 0)
    out = bytearray(base[:length].ljust(length, b"\0"))
    pos = 0
    while pos < length:
        zeros, at = varint(body, at)
        run, at = varint(body, at)
        pos += zeros
        for k in range(run):
            out[pos] = (out[pos] + body[at + k]) % 256
            pos += 1
        at += run
    assert body[at:] == zlib.crc32(out).to_bytes(4, "little"), "a damaged record"
    return bytes(out)


def waiting_records(db):
    """The records of the rows of `records`, by id: a row is whole (packed 0),
    one zstd frame of the record (1), or its differences from the record of
    row `base` (2)."""
    rows = db.execute("SELECT id, record, packed, base FROM records ORDER BY id").fetchall()
    alone = {i: (bytes(r) if p == 0 else unzstd(r)) for i, r, p, _ in rows if p != 2}
    return [alone[i] if p != 2 else against(alone[base], r) for i, r, p, base in rows]


def error_lines(result):
    return result.stderr.decode().strip().splitlines()


class Lines:
    """Reads a stream on a thread of its own, so that the writer never blocks,
    and keeps the lines."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, seconds=30):
        """Waits until `predicate(lines)` holds; fails the test otherwise."""
        with self.cond:
            if not self.cond.wait_for(lambda: predicate(self.lines), timeout=seconds):
                raise AssertionError("not seen in time; last lines: " + repr(self.lines[-5:]))

    def snapshot(self):
        with self.cond:
            return list(self.lines)


class Runner:
    """vedahost polling in the background, its output read as it comes."""

    def __init__(self, *args):
        self.process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        self.out = Lines(self.process.stdout)
        self.err = Lines(self.process.stderr)

    def stop(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
        self.process.wait(timeout=30)
        self.out.thread.join(timeout=10)
        self.err.thread.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.stop()


def saves(lines):
    return sum(1 for line in lines if line.startswith('{"call":"SaveDeviceHistory"'))


class Kill(unittest.TestCase):
    def test_sigkill_loses_at_most_the_last_batch_interval(self):
        with Simulator(commands=True) as unit, tempfile.TemporaryDirectory() as d:
            history = os.path.join(d, "h.sqlite")
            with Runner("--tcp", unit.address, "--interval", "0", "--trace", "--history", history,
                        "--timeout-ms", "500") as runner:
                runner.out.wait_for(lambda lines: saves(lines) >= 5)
                # The unit falls silent: the rounds stop. Everything handed to
                # the store before then is older than a batch interval (100 ms)
                # when, a second later, the runner is killed.
                unit.command("silent on")
                time.sleep(1.5)
                runner.stop(signal.SIGKILL)
                traced = [bytes.fromhex(json.loads(line)["args"][0])
                          for line in runner.out.snapshot()
                          if line.startswith('{"call":"SaveDeviceHistory"')]
            with sqlite3.connect(history) as db:
                stored = waiting_records(db)
            self.assertGreaterEqual(len(traced), 5)
            self.assertEqual(stored, traced)

            unit.command("silent off")
            result = host("--tcp", unit.address, "--rounds", "1", "--trace", "--history", history)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            calls = trace_lines(result.stdout)
            # Before the first request, the newest stored record is taken back.
            self.assertEqual(calls[0]["call"], "SendSP")
            self.assertEqual(bytes.fromhex(calls[0]["args"][1])[:693], stored[-1][:693])
            with sqlite3.connect(history) as db:
                after = db.execute("SELECT count(*) FROM records").fetchone()[0]
            self.assertEqual(after, len(stored) + 1)  # the loaded record is not stored again


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            os.rmdir(self.folder)
            self.skipTest("a small file system cannot be mounted here: "
                          + mounted.stderr.decode().strip())

    def tearDown(self):
        subprocess.run(["umount", "-l", self.folder], check=False)
        os.rmdir(self.folder)

    def fill(self, path):
        """Takes every free block of the file system."""
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (65536, 4096, 512, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError:
                    pass
        finally:
            os.close(fd)

    def test_an_alarm_raised_while_the_disk_is_full_is_stored_once_there_is_room(self):
        history = os.path.join(self.folder, "h.sqlite")
        filler = os.path.join(self.folder, "filler")
        settings = os.path.join(self.folder, "..", os.path.basename(self.folder) + ".json")
        with open(settings, "w", encoding="utf-8") as f:
            json.dump(FIXED_ID_MODE, f)
        try:
            with Simulator(commands=True) as unit, Runner("--tcp", unit.address, "--interval", "0.2",
                                                 "--settings", settings, "--history",
                                                 history) as runner:
                runner.out.wait_for(lambda lines: any(" round 3 at " in l for l in lines))
                self.fill(filler)
                runner.err.wait_for(lambda lines: any("disk is full" in l for l in lines))
                unit.command("alarm 8017 on")
                runner.out.wait_for(lambda lines: any("alarm raised: 电源过欠压故障" in l
                                                      for l in lines))
                time.sleep(1.5)  # a few more rounds that cannot be stored
                os.remove(filler)
                runner.err.wait_for(lambda lines: any("storing works again" in l for l in lines))
                self.assertEqual(runner.stop(), 0)
                errors = runner.err.snapshot()
        finally:
            os.remove(settings)
        full = [l for l in errors if "disk is full" in l]
        self.assertEqual(len(full), 1, errors)
        self.assertTrue(full[0].startswith(f"vedahost: history file {history}: "), full[0])
        again = [l for l in errors if "storing works again" in l]
        self.assertEqual(len(again), 1, errors)
        self.assertRegex(again[0], r"[1-9]\d* records and 0 alarm events could not be stored")

        alarms = host("alarms", "--history", history)
        self.assertEqual(alarms.returncode, 0, alarms.stderr.decode())
        self.assertRegex(alarms.stdout.decode(), r"raised\s+电源过欠压故障 \(05024\)")


class DamagedOrOdd(unittest.TestCase):
    def setUp(self):
        self.holder = tempfile.TemporaryDirectory()
        self.folder = self.holder.name
        self.history = os.path.join(self.folder, "h.sqlite")

    def tearDown(self):
        self.holder.cleanup()

    def poll(self, unit, *args):
        return host("--tcp", f"127.0.0.1:{unit.port}", "--history", self.history, *args)

    def test_a_damaged_file_is_said_and_every_command_fails(self):
        with PymodbusUnit() as unit:
            made = self.poll(unit, "--rounds", "60", "--interval", "0")
            self.assertEqual(made.returncode, 0, made.stderr.decode())
            size = os.path.getsize(self.history)
            with open(self.history, "r+b") as f:  # bytes overwritten in its middle
                f.seek(size * 2 // 5)
                f.write(b"\xff" * (size // 5))
            with open(self.history, "rb") as f:
                damaged = f.read()
            for args in (["history"], ["alarms"], ["--tcp", f"127.0.0.1:{unit.port}",
                                                   "--rounds", "1"]):
                result = host(*args, "--history", self.history)
                self.assertEqual(result.returncode, 1, args)
                lines = error_lines(result)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"vedahost: history file {self.history} "
                                                    "is damaged ("), lines[0])
                self.assertEqual(result.stdout, b"", args)
            self.assertIn("move it aside", lines[0])
            self.assertIn("--no-history", lines[0])
            with open(self.history, "rb") as f:
                self.assertEqual(f.read(), damaged)  # not written into

    def test_a_record_from_the_future_is_not_taken_for_the_cache(self):
        with PymodbusUnit() as unit:
            first = self.poll(unit, "--rounds", "1")
            self.assertEqual(first.returncode, 0, first.stderr.decode())
            with sqlite3.connect(self.history) as db:
                stored_at = db.execute("SELECT stored_at FROM records").fetchone()[0]
                record = waiting_records(db)[0]
                future = bytearray(record)
                future[4:6] = b"\x07\x00"  # another set-point: a record of its own
                db.execute("INSERT INTO records (data_id, stored_at, record) VALUES (1, ?, ?)",
                           (stored_at + 86400, bytes(future)))
            result = self.poll(unit, "--rounds", "1", "--trace")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        calls = trace_lines(result.stdout)
        self.assertEqual(calls[0]["call"], "SendSP")
        self.assertEqual(bytes.fromhex(calls[0]["args"][1])[:693], record[:693])
        lines = [l for l in error_lines(result) if "later than now" in l]
        self.assertEqual(len(lines), 1, error_lines(result))
        self.assertIn("data id 1: 1 record is stamped later than now", lines[0])

    def test_history_of_a_unit_that_was_never_polled(self):
        with PymodbusUnit() as unit:
            made = self.poll(unit, "--rounds", "1")
            self.assertEqual(made.returncode, 0, made.stderr.decode())
        result = host("history", "--history", self.history, "--data-id", "7")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(error_lines(result),
                         [f"vedahost: history file {self.history} holds no records of data id 7"])
        shown = host("history", "--history", self.history, "--data-id", "1")
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        self.assertEqual(len(shown.stdout.decode().splitlines()), 1)


def record_time(record):
    """The completion time a record carries, as `vedahost history` prints it."""
    t = record[693:700]
    return f"{t[0] | (t[1] << 8)}-{t[2]}-{t[3]} {t[4]}:{t[5]}:{t[6]}"


class CompactRecords(unittest.TestCase):
    def test_records_kept_in_groups_come_back_to_the_cache_and_to_history(self):
        with Simulator(commands=True) as unit, tempfile.TemporaryDirectory() as d:
            history = os.path.join(d, "h.sqlite")
            # One whole group of 128 (the runner's group size) and nothing
            # after it: the newest record the next start takes is in a group.
            first = host("--tcp", unit.address, "--interval", "0", "--rounds", "128", "--trace",
                         "--history", history)
            self.assertEqual(first.returncode, 0, first.stderr.decode())
            saved = [bytes.fromhex(c["args"][0]) for c in trace_lines(first.stdout)
                     if c["call"] == "SaveDeviceHistory"]
            self.assertEqual(len(saved), 128)
            with sqlite3.connect(history) as db:
                self.assertEqual(db.execute("SELECT count(*), sum(count) FROM record_groups")
                                 .fetchone(), (1, 128))
                self.assertEqual(db.execute("SELECT count(*) FROM records").fetchone()[0], 0)

            second = host("--tcp", unit.address, "--rounds", "1", "--trace", "--history", history)
            self.assertEqual(second.returncode, 0, second.stderr.decode())
            calls = trace_lines(second.stdout)
            self.assertEqual(calls[0]["call"], "SendSP")
            self.assertEqual(bytes.fromhex(calls[0]["args"][1])[:693], saved[-1][:693])
            # The round's record is stored; the one taken back is not stored again.
            saved.append([bytes.fromhex(c["args"][0]) for c in calls
                          if c["call"] == "SaveDeviceHistory"][-1])

            shown = host("history", "--history", history, "--data-id", "1", "--last", "1000")
            self.assertEqual(shown.returncode, 0, shown.stderr.decode())
            lines = [json.loads(line) for line in shown.stdout.decode().splitlines()]
            self.assertEqual([line["document"]["更新时间"] for line in lines],
                             [record_time(r) for r in saved])


class Spreadsheet(unittest.TestCase):
    def test_history_as_csv_has_each_rounds_values_under_their_names(self):
        script = "8005=" + ",".join(str(v) for v in (235, 241, 252))  # tenths of a degree
        with tempfile.TemporaryDirectory() as d, \
                PymodbusUnit(peer=SCRIPTED_PEER, args=["--script", script]) as unit:
            history = os.path.join(d, "h.sqlite")
            run = host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "3", "--interval", "1.5",
                       "--history", history, cwd=d)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            today = time.strftime("%Y-%m-%d")
            csv_run = host("history", "--history", history, "--format", "csv", "--data-id", "1",
                           "--from", today, "--signals", SIGNAL + ",回风温度设定值")
            later = host("history", "--history", history, "--data-id", "1", "--from",
                         time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() + 120)))
            everything = host("history", "--history", history, "--format", "csv")
        self.assertEqual(csv_run.returncode, 0, csv_run.stderr.decode())
        rows = list(csv.reader(io.StringIO(csv_run.stdout.decode())))
        self.assertEqual(rows[0], ["time", "data_id", SIGNAL, "回风温度设定值"])
        self.assertEqual([r[2] for r in rows[1:]], ["23.5", "24.1", "25.2"])
        for r in rows[1:]:
            self.assertRegex(r[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
            self.assertEqual(r[1], "1")
        self.assertEqual(later.returncode, 1)
        self.assertIn("holds no records of data id 1 in that time", later.stderr.decode())
        # Every signal of the document by default, one column each.
        header = next(csv.reader(io.StringIO(everything.stdout.decode())))
        self.assertEqual(len(header), 2 + 238)
        self.assertIn(SIGNAL, header)


class ThresholdAlarm(unittest.TestCase):
    def test_a_threshold_alarm_whose_value_moves_is_one_alarm(self):
        settings = {"appSetting": {"b_mode": "5"}, "thresholdSetting": {
            "t": {"ID": "0150", "SignalName": SIGNAL, "UpValue": 30, "UpReconverValue": 28,
                  "UpAlarmLevel": 2}}}
        script = "8005=" + ",".join(str(v) for v in (290, 300, 310, 320, 280))
        with tempfile.TemporaryDirectory() as d, \
                PymodbusUnit(peer=SCRIPTED_PEER, args=["--script", script]) as unit:
            history = os.path.join(d, "h.sqlite")
            with open(os.path.join(d, "settings.json"), "w", encoding="utf-8") as f:
                json.dump(settings, f, ensure_ascii=False)
            # Rounds complete in different seconds, so each renders its own value.
            run = host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "5", "--interval", "1.5",
                       "--settings", "settings.json", "--history", history, cwd=d)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            live = [l for l in run.stdout.decode().splitlines() if SIGNAL in l and "alarm " in l]
            alarms = host("alarms", "--history", history, "--last", "1000")
        self.assertEqual(live, [f"data id 1: alarm raised: {SIGNAL} (0150001): 当前值30高于阈值:30",
                                f"data id 1: alarm cleared: {SIGNAL} (0150001)"])
        self.assertEqual(alarms.returncode, 0, alarms.stderr.decode())
        lines = alarms.stdout.decode().splitlines()
        mine = [l.split("  ", 2)[2] for l in lines if SIGNAL in l]
        # Values at the signal's precision (tenths); the device's message as it wrote it.
        self.assertEqual(mine, [f"data id 1  raised   {SIGNAL} (0150001)  value 30.0  "
                                "当前值30高于阈值:30",
                                f"data id 1  cleared  {SIGNAL} (0150001)  value 28.0"])
        self.assertNotIn(f"{SIGNAL} (0150001) since", alarms.stdout.decode())


if __name__ == "__main__":
    unittest.main()
