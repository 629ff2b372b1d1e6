"""vedahost behind serial gateways: RTU frames on TCP, and several units
polled through one gateway connection, against vedasim in its gateway modes
and a pymodbus peer, over loopback; and a serial line held by another
process."""
import fcntl
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from vedatest.modbus_peer import expected_record
from vedatest.net import free_port, wait_for_port
from vedatest.programs import PLUGIN, PYMODBUS_PEER, PYTHON, VEDAHOST, VEDASIM, trace_lines
from vedatest.pty import PtyPair
REPORT_ALL = {"appSetting": {"b_mode": 0}}
NO_ANSWER = "no answer"


class Gateway:
    """vedasim on a free loopback port with `args` (--gateway IDS, ...)."""

    def __init__(self, *args, frames="--tcp"):
        self.args = args
        self.frames = frames

    def __enter__(self):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()  # closed in __exit__
        self.process = subprocess.Popen(
            [VEDASIM, self.frames, f"127.0.0.1:{self.port}", "--verbose", *self.args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        wait_for_port(self.port, self.process)
        # wait_for_port's own probe connection is not one of the test's.
        time.sleep(0.2)
        self.log.seek(0)
        self.skip = len(self.log.read().decode().splitlines())
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.log.close()

    def lines(self):
        self.log.seek(0)
        return self.log.read().decode().splitlines()[self.skip:]


def site_file(directory, address, units, key="tcp", interval=1):
    path = os.path.join(directory, "site.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"units": [{"data_id": 100 + u, "unit": u, key: address, "interval": interval,
                              "settings": REPORT_ALL} for u in units]}, f)
    return path


def run_site(path, *args, timeout=120):
    started = time.monotonic()
    result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--config", path, "--no-history",
                             *args], capture_output=True, timeout=timeout,
                            stdin=subprocess.DEVNULL)
    return result, time.monotonic() - started


def records_by_data_id(stdout):
    counts = {}
    for call in trace_lines(stdout):
        if call["call"] == "SendSP":
            data_id = int.from_bytes(bytes.fromhex(call["args"][1])[:4], "little")
            counts[data_id] = counts.get(data_id, 0) + 1
    return counts


class RtuOverTcp(unittest.TestCase):
    def test_round_against_pymodbus_is_exact_to_the_record(self):
        port = free_port()
        peer = subprocess.Popen([PYTHON, PYMODBUS_PEER, "--port", str(port), "--rtu-tcp",
                                 "--unit", "3"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, peer)
            result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--rtu-tcp",
                                     f"127.0.0.1:{port}", "--unit", "3", "--data-id", "9",
                                     "--rounds", "1", "--trace", "--no-history"],
                                    capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        finally:
            peer.kill()
            peer.wait()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        sends = [c for c in trace_lines(result.stdout) if c["call"] == "SendSP"]
        self.assertEqual(len(sends), 1)
        self.assertEqual(bytes.fromhex(sends[0]["args"][1])[:693], expected_record(9))

    def test_site_unit_named_as_rtu_over_tcp(self):
        with Gateway("--unit", "4", frames="--rtu-tcp") as gateway, \
                tempfile.TemporaryDirectory() as d:
            path = site_file(d, f"127.0.0.1:{gateway.port}", [4], key="rtu_tcp")
            result, _ = run_site(path, "--rounds", "2", "--trace")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(records_by_data_id(result.stdout), {104: 2})


class SharedConnection(unittest.TestCase):
    """Eight units behind a gateway that takes one connection."""

    def check_all_rounds(self, frames, key):
        rounds = 3
        # A line at 115200 baud behind: a round of all eight takes well under
        # their interval of 1 s.
        with Gateway("--gateway", "1-8", "--connections", "1", "--line-baud", "115200",
                     frames=frames) as gateway, tempfile.TemporaryDirectory() as d:
            path = site_file(d, f"127.0.0.1:{gateway.port}", range(1, 9), key=key)
            result, seconds = run_site(path, "--rounds", str(rounds), "--trace")
            sim = gateway.lines()
        self.assertEqual(result.returncode, 0, result.stderr.decode()[-2000:])
        self.assertEqual(records_by_data_id(result.stdout),
                         {100 + u: rounds for u in range(1, 9)})
        self.assertEqual([l for l in sim if "refused" in l], [])
        self.assertEqual(len([l for l in sim if "connection from" in l and "ended" not in l]), 1,
                         sim[:5])
        # Rounds at their interval: three of them in about 2 s, not one unit after another.
        self.assertLess(seconds, 8)

    def test_eight_units_over_modbus_tcp_complete_their_rounds(self):
        self.check_all_rounds("--tcp", "tcp")

    def test_eight_units_over_rtu_frames_complete_their_rounds(self):
        self.check_all_rounds("--rtu-tcp", "rtu_tcp")

    def test_units_given_connections_of_their_own_each_get_one(self):
        with Gateway("--gateway", "1-2", "--connections", "2") as gateway, \
                tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "site.json")
            address = f"127.0.0.1:{gateway.port}"
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"units": [
                    {"data_id": 1, "unit": 1, "tcp": address, "settings": REPORT_ALL},
                    {"data_id": 2, "unit": 2, "tcp": address, "connection": 2,
                     "settings": REPORT_ALL}]}, f)
            result, _ = run_site(path, "--rounds", "2", "--trace")
            sim = gateway.lines()
        self.assertEqual(result.returncode, 0, result.stderr.decode()[-2000:])
        self.assertEqual(records_by_data_id(result.stdout), {1: 2, 2: 2})
        self.assertEqual(len([l for l in sim if "connection from" in l and "ended" not in l]), 2,
                         sim[:5])


class GatewayFaults(unittest.TestCase):
    def test_missing_unit_raises_its_own_alarm_and_the_others_keep_polling(self):
        # Unit 8 is not behind the gateway: it answers exception 11 for it.
        with Gateway("--gateway", "1-7", "--line-baud", "115200") as gateway, \
                tempfile.TemporaryDirectory() as d:
            path = site_file(d, f"127.0.0.1:{gateway.port}", range(1, 9))
            result, _ = run_site(path, "--rounds", "4", "--comm-alarm-after", "1",
                                 "--timeout-ms", "300")
            sim = gateway.lines()
        out = result.stdout.decode()
        err = result.stderr.decode()
        failed = [l for l in err.splitlines() if "round failed" in l]
        self.assertTrue(failed, err)
        for line in failed:
            self.assertIn("data id 108:", line)
            self.assertIn("gateway target device failed to respond", line)
        alarms = [l for l in out.splitlines() if "alarm raised: communication lost" in l]
        self.assertEqual(len(alarms), 1, out)
        self.assertTrue(alarms[0].startswith("data id 108:"), alarms)
        # The other seven kept polling: every one of them was answered as often.
        answered = [len([l for l in sim if f": unit {u} function" in l and "reply" in l])
                    for u in range(1, 8)]
        self.assertGreater(answered[0], 0)
        self.assertEqual(answered, [answered[0]] * 7)
        # The gateway's exception never closed the shared connection.
        self.assertEqual(len([l for l in sim if "connection from" in l and "ended" not in l]), 1,
                         sim[:5])

    def test_gateway_that_drops_the_connection_is_reopened_for_all(self):
        # Dropped after every 20 replies: in the middle of a unit's round.
        with Gateway("--gateway", "1-4", "--line-baud", "0", "--drop-after", "20") as gateway, \
                tempfile.TemporaryDirectory() as d:
            path = site_file(d, f"127.0.0.1:{gateway.port}", range(1, 5), interval=0.2)
            result, _ = run_site(path, "--rounds", "5", "--trace")
            sim = gateway.lines()
        self.assertEqual(result.returncode, 0, result.stderr.decode()[-2000:])
        self.assertEqual(records_by_data_id(result.stdout), {100 + u: 5 for u in range(1, 5)})
        drops = [l for l in sim if "dropped after" in l]
        opened = [l for l in sim if "connection from" in l and "ended" not in l]
        self.assertGreaterEqual(len(drops), 2, sim[:5])
        # One connection again after each drop (but a last one as the run
        # ends), for all four units together.
        self.assertIn(len(opened), (len(drops), len(drops) + 1), sim[:5])


class SimulatedGateway(unittest.TestCase):
    """vedasim's gateway mode as a plain Modbus client sees it."""

    def exchange(self, sock, frame, seconds=0.5):
        """The answer to `frame`; b"" when the connection was closed (also
        with a reset, the request unread), NO_ANSWER when nothing came."""
        try:
            sock.sendall(frame)
            sock.settimeout(seconds)
            return sock.recv(512)
        except socket.timeout:
            return NO_ANSWER
        except (ConnectionResetError, BrokenPipeError):
            return b""

    def test_ids_it_does_not_have_and_its_connection_limit(self):
        port = free_port()
        sim = subprocess.Popen([VEDASIM, "--tcp", f"127.0.0.1:{port}", "--gateway", "1-3"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        try:
            self.assertIn(b"listening on", sim.stdout.readline())

            def read(unit, tid):
                return struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 3501, 1)

            with socket.create_connection(("127.0.0.1", port)) as sock:
                answer = self.exchange(sock, read(2, 1))
                self.assertEqual(answer[:9], struct.pack(">HHHBBB", 1, 0, 5, 2, 3, 2))
                # Not behind it: exception 11, gateway target device failed to respond.
                self.assertEqual(self.exchange(sock, read(9, 2)),
                                 struct.pack(">HHHBBB", 2, 0, 3, 9, 0x83, 0x0B))
                sim.stdin.write(b"unit 2 off\n")
                sim.stdin.flush()
                self.assertEqual(sim.stdout.readline().strip(), b"vedasim: ok unit 2 off")
                self.assertEqual(self.exchange(sock, read(2, 3)),
                                 struct.pack(">HHHBBB", 3, 0, 3, 2, 0x83, 0x0B))
                # One connection at a time: the next is closed at once
                # (an end of stream, or a reset as the request came).
                with socket.create_connection(("127.0.0.1", port)) as second:
                    time.sleep(0.2)
                    self.assertEqual(self.exchange(second, read(1, 4), seconds=2), b"")
                self.assertEqual(self.exchange(sock, read(1, 5))[:9],
                                 struct.pack(">HHHBBB", 5, 0, 5, 1, 3, 2))
        finally:
            sim.kill()
            sim.wait()
            sim.stdin.close()
            sim.stdout.close()
            err = sim.stderr.read().decode()
            sim.stderr.close()
        self.assertIn("refused 127.0.0.1:", err)

    def test_rtu_frames_for_an_id_it_does_not_have_are_not_answered(self):
        port = free_port()
        sim = subprocess.Popen([VEDASIM, "--rtu-tcp", f"127.0.0.1:{port}", "--gateway", "1-3"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        try:
            self.assertIn(b"listening on", sim.stdout.readline())
            with socket.create_connection(("127.0.0.1", port)) as sock:
                for unit, answered in ((3, True), (9, False), (1, True)):
                    body = struct.pack(">BBHH", unit, 3, 3501, 1)
                    answer = self.exchange(sock, body + crc16(body))
                    if answered:
                        self.assertEqual(len(answer), 7, unit)
                        self.assertEqual(answer[:3], bytes([unit, 3, 2]))
                        self.assertEqual(answer[-2:], crc16(answer[:-2]))
                    else:
                        self.assertEqual(answer, NO_ANSWER, unit)
        finally:
            sim.kill()
            sim.wait()
            sim.stdout.close()


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


class SerialLock(unittest.TestCase):
    def test_a_line_held_by_another_process_is_refused_in_one_line(self):
        with PtyPair() as pty:
            holder = os.open(pty.a, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--rtu", pty.a, "--rounds",
                                         "1", "--no-history", "--quiet"], capture_output=True,
                                        timeout=60, stdin=subprocess.DEVNULL)
            finally:
                os.close(holder)
        self.assertEqual(result.returncode, 1)
        lines = [line for line in result.stderr.decode().strip().splitlines()
                 if not line.startswith("vedahost: mode ")]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(pty.a, lines[0])
        self.assertIn("in use by another process", lines[0])
        self.assertNotIn("Invalid argument", lines[0])


if __name__ == "__main__":
    unittest.main()
