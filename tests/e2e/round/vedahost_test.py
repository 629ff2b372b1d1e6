"""vedahost end to end: the real runner and plug-in against a Modbus TCP unit
built on pymodbus, and the runner's answers to bad input."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
VEDAHOST = os.environ.get("VEDAHOST", os.path.join(HERE, "..", "build", "vedahost"))
PLUGIN = os.environ.get("VEDADUD_PLUGIN", os.path.join(HERE, "..", "build", "vedadud.so"))
PEER = os.path.join(HERE, "peers", "pymodbus_unit.py")

READS = [("modbus_read_registers", 3501, 17), ("modbus_read_bits", 8001, 81),
         ("modbus_read_registers", 8001, 87), ("modbus_read_bits", 8101, 36),
         ("modbus_read_bits", 8141, 36), ("modbus_read_registers", 8101, 40),
         ("modbus_read_registers", 8141, 40), ("modbus_read_bits", 8601, 32),
         ("modbus_read_bits", 8633, 32), ("modbus_read_registers", 8601, 26),
         ("modbus_read_registers", 8633, 26)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_address(read_output, seconds=30):
    """HOST:PORT of vedahost's web page, from the line it writes at start
    (with the run's own output, or on standard error when there is none):
    `read_output` returns what it has written so far. Given --web
    127.0.0.1:0 the system picks a port no other process holds; a port
    picked free beforehand may be taken by then (a simulator's thousand
    listeners, or the runner's own connections)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        match = re.search(r"vedahost: web page at http://([^/\s]+)/", read_output())
        if match:
            return match.group(1)
        time.sleep(0.05)
    raise AssertionError("vedahost did not say where its web page is:\n" + read_output()[-2000:])


def rounds_completed(web):
    """Each unit's rounds completed, by data id, from the run's /metrics."""
    with urllib.request.urlopen(f"http://{web}/metrics", timeout=10) as response:
        text = response.read().decode()
    counts = {}
    for match in re.finditer(r'^vedahost_rounds_completed_total\{unit="(\d+)"\} (\S+)$', text,
                             re.MULTILINE):
        counts[int(match.group(1))] = int(float(match.group(2)))
    return counts


def wait_for_port(port, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the Modbus peer exited: " + process.stderr.read().decode())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("the Modbus peer did not start listening")


class PymodbusUnit:
    """A pymodbus peer (by default the fixed map) on a free loopback port, for
    the length of a test."""

    def __init__(self, write_log=None, peer=PEER, args=()):
        self.peer = peer
        self.args = [*args, *(["--write-log", write_log] if write_log else [])]

    def __enter__(self):
        self.port = free_port()
        self.process = subprocess.Popen(["/usr/bin/python3", self.peer, "--port", str(self.port),
                                         *self.args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.port, self.process)
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()


def register_value(address):
    return (37 * address + 11) % 65536


def expected_record(data_id):
    """The 693 leading bytes of the record a round of the peer gives."""
    record = bytearray(struct.pack("<I", data_id))
    for call, first, count in READS:
        for address in range(first, first + count):
            if call == "modbus_read_registers":
                record += struct.pack("<H", register_value(address))
            else:
                record.append(1 if address % 3 == 0 else 0)
    return bytes(record)


def run_host(*args, timeout=60):
    """vedahost with the built plug-in; without a history file unless one is given."""
    history = [] if "--history" in args else ["--no-history"]
    return subprocess.run([VEDAHOST, "--plugin", PLUGIN, *history, *args], capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def trace_lines(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()
            if line.startswith('{"call"')]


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


class SilentServer:
    """Accepts connections and answers nothing, or closes them at once."""

    def __init__(self, close_at_once):
        self.close_at_once = close_at_once
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.close_at_once:
                conn.close()
            else:
                self.held.append(conn)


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
