"""vedahost with vedasim: the demo, writes that later rounds show, and RTU."""
import json
import signal
import socket
import subprocess
import unittest

from vedatest.programs import PLUGIN, VEDAHOST, trace_lines
from vedatest.pty import PtyPair
from vedatest.simulator import Simulator


def host(*args, timeout=60):
    return subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--no-history", *args],
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


class Demo(unittest.TestCase):
    def test_simulate_shows_live_rounds_and_stops_cleanly_on_ctrl_c(self):
        process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--simulate", "--no-history",
                                    "--interval", "0.2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
        try:
            address, rounds = None, []
            for raw in process.stdout:
                line = raw.decode()
                if line.startswith("data id 1: round "):
                    rounds.append(line)
                    if len(rounds) == 3:
                        break
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
        # Where the simulator listened is a note on standard error.
        for line in err.decode().splitlines():
            if line.startswith("vedahost: polling the built-in simulated unit at "):
                address = line.rsplit(" ", 1)[1].strip()
        self.assertEqual(process.returncode, 0, err.decode())
        self.assertIsNotNone(address)
        self.assertIn("回风温度设定值 24.0", rounds[-1])
        self.assertIn("开/关状态 开机", rounds[-1])
        # The simulator went with it.
        host_name, port = address.rsplit(":", 1)
        with self.assertRaises(OSError):
            socket.create_connection((host_name, int(port)), timeout=1).close()


def documents(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()
            if line.startswith("{") and not line.startswith(('{"call"', '{"control"'))]


class WritesShowInLaterRounds(unittest.TestCase):
    def test_set_point_and_switching_off(self):
        with Simulator("--tcp", "127.0.0.1:0") as unit:
            # A document is rendered once per second of completion time, so
            # rounds a little over a second apart each show their own.
            result = host("--tcp", unit.address, "--interval", "1.05", "--rounds", "3",
                          "--print-document",
                          "--control", "310", '{"signal_id":"150800310010","SetValue":26.5}',
                          "--control", "320", "140800300010")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        controls = [json.loads(l) for l in result.stdout.decode().splitlines()
                    if l.startswith('{"control"')]
        self.assertEqual([c["status"] for c in controls], [1, 1])
        docs = documents(result.stdout)
        self.assertEqual(docs[0]["回风温度设定值"], 24.0)
        self.assertEqual(docs[0]["开/关状态"], "开机")
        self.assertEqual(docs[-1]["回风温度设定值"], 26.5)
        self.assertEqual(docs[-1]["开/关机"], "关机")
        self.assertEqual(docs[-1]["开/关状态"], "关机")

    def test_out_of_range_write_is_refused_by_the_unit_as_well(self):
        # A raw write the driver passes on untouched; the unit answers with an
        # exception, which the host reports as a failed write.
        with Simulator("--tcp", "127.0.0.1:0") as unit:
            result = host("--tcp", unit.address, "--interval", "0", "--rounds", "2",
                          "--control", "206", "3501,999")
        self.assertEqual(result.returncode, 1)
        controls = [json.loads(l) for l in result.stdout.decode().splitlines()
                    if l.startswith('{"control"')]
        self.assertEqual(controls, [{"control": 206, "input": "3501,999", "result": 0, "status": 3,
                                     "reason": "unit exception 3 (illegal data value)"}])


class Rtu(unittest.TestCase):
    def test_rounds_over_a_serial_line(self):
        with PtyPair() as pty, Simulator("--rtu", pty.b, "--unit", "4"):
            result = host("--rtu", pty.a, "--unit", "4", "--rounds", "2", "--interval", "0",
                          "--trace")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        sends = [c for c in trace_lines(result.stdout) if c["call"] == "SendSP"]
        self.assertEqual(len(sends), 2)
        record = bytes.fromhex(sends[0]["args"][1])
        self.assertEqual(int.from_bytes(record[4:6], "little"), 240)  # 3501: 24.0 °C


if __name__ == "__main__":
    unittest.main()
