"""vedasim, the simulated unit, seen from a Modbus client we did not write
(pymodbus): over TCP on the loopback, over RTU through a socat pseudo-terminal
pair, with faults injected on its standard input; and vedahost against it."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.exceptions import ModbusException

from vedatest.programs import PLUGIN, VEDAHOST, VEDASIM

WAIT = 20  # seconds: only to stop a hang

# What the driver polls every round: (kind, first address, count).
BLOCKS = [("holding", 3501, 17), ("coils", 8001, 81), ("holding", 8001, 87),
          ("coils", 8101, 36), ("coils", 8141, 36), ("holding", 8101, 40),
          ("holding", 8141, 40), ("coils", 8601, 32), ("coils", 8633, 32),
          ("holding", 8601, 26), ("holding", 8633, 26)]

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, DEVICE_FAILURE = 1, 2, 3, 4
GATEWAY_TARGET = 11


def read(client, kind, address, count, unit=1):
    if kind == "coils":
        return client.read_coils(address, count, slave=unit)
    return client.read_holding_registers(address, count, slave=unit)


def values(client, kind, address, count):
    response = read(client, kind, address, count)
    if response.isError():
        raise AssertionError(f"reading {kind} {address}+{count}: {response}")
    return response.bits[:count] if kind == "coils" else response.registers


def exception_code(response):
    """The Modbus exception code of a response, or None for a normal reply."""
    return getattr(response, "exception_code", None) if response.isError() else None


class LineReader:
    """Lines of a child's standard output, read on a thread so a wait can time out."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        thread.start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self):
        line = self.lines.get(timeout=WAIT)
        if line is None:
            raise AssertionError("vedasim closed its standard output")
        return line


class Sim:
    """vedasim for the length of a test, commands going to its standard input."""

    def __init__(self, *args, transport=("--tcp", "127.0.0.1:0")):
        self.args = [VEDASIM, *transport, *args]

    def __enter__(self):
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, bufsize=1)
        self.out = LineReader(self.process.stdout)
        self.listening = self.out.next()
        match = re.fullmatch(r"vedasim: listening on 127\.0\.0\.1:(\d+)", self.listening)
        self.port = int(match.group(1)) if match else None
        return self

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.out.next()

    def client(self, timeout=5):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=timeout, retries=0)
        if not client.connect():
            raise AssertionError(f"cannot connect to vedasim on port {self.port}")
        return client

    def stop(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            return self.process.wait(timeout=WAIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()

    def __exit__(self, *exc):
        self.stop()
        self.process.stdin.close()
        self.process.stdout.close()
        self.errors.close()


class ServesTheDriversMap(unittest.TestCase):
    def setUp(self):
        self.sim = Sim().__enter__()
        self.addCleanup(self.sim.__exit__)
        self.client = self.sim.client()
        self.addCleanup(self.client.close)

    def test_every_polled_block_reads_in_full_with_plausible_values(self):
        read_values = {}
        for kind, first, count in BLOCKS:
            with self.subTest(kind=kind, first=first):
                got = values(self.client, kind, first, count)
                self.assertEqual(len(got), count)
                for offset, value in enumerate(got):
                    read_values[(kind, first + offset)] = value
        holding = {a: v for (k, a), v in read_values.items() if k == "holding"}
        coils = {a: v for (k, a), v in read_values.items() if k == "coils"}
        # Set-points at their defaults, the unit on and running.
        self.assertEqual([holding[a] for a in (3501, 3505, 3510, 3513)], [240, 500, 1, 180])
        self.assertTrue(coils[8001])
        # Measurements where a running unit has them (tenths and whole values).
        for address, low, high in [(8005, 200, 280), (8011, 200, 280), (8003, 100, 220),
                                   (8006, 350, 650), (8014, 200, 240), (8105, 20, 100),
                                   (8145, 20, 100), (8603, 100, 200), (8640, 0, 400)]:
            with self.subTest(address=address):
                self.assertTrue(low <= holding[address] <= high, holding[address])
        # No alarm unless one is injected.
        for first, last in [(8017, 8081), (8101, 8130), (8141, 8170), (8609, 8632),
                            (8641, 8664)]:
            self.assertEqual([a for a in range(first, last + 1) if coils[a]], [])
        self.assertEqual([holding[a] for a in (8078, 8079, 8115, 8155)], [0, 0, 0, 0])

    def test_reads_and_requests_outside_the_map_get_exceptions(self):
        cases = [
            (lambda: read(self.client, "holding", 3500, 1), ILLEGAL_ADDRESS),
            (lambda: read(self.client, "holding", 3517, 2), ILLEGAL_ADDRESS),  # runs past 3517
            (lambda: read(self.client, "holding", 8088, 1), ILLEGAL_ADDRESS),
            (lambda: read(self.client, "holding", 8620, 10), ILLEGAL_ADDRESS),  # into the gap
            (lambda: read(self.client, "coils", 8082, 1), ILLEGAL_ADDRESS),
            (lambda: read(self.client, "coils", 8130, 10), ILLEGAL_ADDRESS),
            (lambda: read(self.client, "coils", 8665, 1), ILLEGAL_ADDRESS),
            (lambda: self.client.write_coil(8017, True, slave=1), ILLEGAL_ADDRESS),
            (lambda: self.client.read_input_registers(8001, 1, slave=1), ILLEGAL_FUNCTION),
            (lambda: read(self.client, "holding", 3501, 1, unit=7), GATEWAY_TARGET),
        ]
        for number, (call, code) in enumerate(cases):
            with self.subTest(case=number):
                self.assertEqual(exception_code(call()), code)
        # The server is still there after all of them, for any unit id the TCP side takes.
        for unit in (1, 0, 255):
            self.assertEqual(len(read(self.client, "holding", 3501, 17, unit=unit).registers), 17)

    def test_set_point_writes_show_in_later_reads(self):
        writes = [
            (lambda: self.client.write_register(3501, 260, slave=1), {3501: 260}),
            (lambda: self.client.write_registers(3505, [450], slave=1), {3505: 450}),
            (lambda: self.client.write_registers(3506, [330, 140], slave=1),
             {3506: 330, 3507: 140}),
            (lambda: self.client.write_register(3513, 60, slave=1), {3513: 60}),
            (lambda: self.client.write_registers(3501, [180], slave=1), {3501: 180}),
            (lambda: self.client.write_register(3505, 950, slave=1), {3505: 950}),
        ]
        for number, (write, expected) in enumerate(writes):
            with self.subTest(case=number):
                response = write()
                self.assertFalse(response.isError(), response)
                got = values(self.client, "holding", 3501, 17)
                for address, value in expected.items():
                    self.assertEqual(got[address - 3501], value)

    def test_on_off_command_moves_the_running_bit(self):
        for value, running in [(0, False), (1, True), (0, False), (1, True)]:
            with self.subTest(value=value):
                self.assertFalse(self.client.write_registers(3510, [value], slave=1).isError())
                self.assertEqual(values(self.client, "holding", 3510, 1), [value])
                self.assertEqual(values(self.client, "coils", 8001, 1), [running])
                frequency = values(self.client, "holding", 8105, 1)[0]
                self.assertEqual(frequency == 0, not running)
        self.assertFalse(self.client.write_register(3510, 0, slave=1).isError())
        self.assertEqual(values(self.client, "coils", 8001, 1), [False])

    def test_rejected_writes_change_nothing(self):
        cases = [
            (3501, [179], ILLEGAL_VALUE), (3501, [401], ILLEGAL_VALUE),
            (3505, [99], ILLEGAL_VALUE), (3505, [951], ILLEGAL_VALUE),
            (3510, [2], ILLEGAL_VALUE), (3509, [250, 2], ILLEGAL_VALUE),  # one bad value of two
            (3500, [1], ILLEGAL_ADDRESS), (3518, [1], ILLEGAL_ADDRESS),
            (3516, [0, 0, 0], ILLEGAL_ADDRESS),  # runs past the set-points
            (8001, [1], ILLEGAL_ADDRESS), (8115, [0], ILLEGAL_ADDRESS),
        ]
        before = values(self.client, "holding", 3501, 17)
        for address, new, code in cases:
            with self.subTest(address=address, values=new):
                if len(new) == 1:
                    single = self.client.write_register(address, new[0], slave=1)
                    self.assertEqual(exception_code(single), code)
                multiple = self.client.write_registers(address, new, slave=1)
                self.assertEqual(exception_code(multiple), code)
                self.assertEqual(values(self.client, "holding", 3501, 17), before)


class InjectedFaults(unittest.TestCase):
    def setUp(self):
        self.sim = Sim().__enter__()
        self.addCleanup(self.sim.__exit__)

    def connect(self, timeout=5):
        client = self.sim.client(timeout)
        self.addCleanup(client.close)
        return client

    def test_injected_alarms_show_and_go(self):
        client = self.connect()
        steps = [
            ("alarm 8017 on", "coils", 8017, True),
            ("alarm  8664   on", "coils", 8664, True),
            ("alarm-register 8115 0x0041", "holding", 8115, 0x0041),
            ("alarm-register 8155 65535", "holding", 8155, 0xFFFF),
            ("alarm 8017 off", "coils", 8017, False),
            ("alarm-register 8115 off", "holding", 8115, 0),
            ("clear", "coils", 8664, False),
            ("clear", "holding", 8155, 0),
        ]
        for line, kind, address, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(self.sim.command(line), "vedasim: ok " + " ".join(line.split()))
                self.assertEqual(values(client, kind, address, 1), [expected])

    def test_bad_commands_get_one_error_line_and_change_nothing(self):
        client = self.connect()
        for line in ["alarm 9000 on", "alarm 8017 maybe", "alarm 8017", "alarm-register 3000 1",
                     "alarm-register 8115 0x10000", "delay -1", "delay soon", "silent yes",
                     "exception", "frobnicate", "drop-after x"]:
            with self.subTest(line=line):
                self.assertRegex(self.sim.command(line), r"^vedasim: error \S.*")
        self.assertEqual(values(client, "coils", 8017, 1), [False])
        self.assertEqual(values(client, "holding", 8115, 1), [0])
        # Blank lines and comments get no answer: the next answer is the next command's.
        self.assertEqual(self.sim.command("\n# a comment\nsilent off"), "vedasim: ok silent off")

    def test_silent_leaves_requests_unanswered(self):
        self.assertEqual(self.sim.command("silent on"), "vedasim: ok silent on")
        quiet = self.connect(timeout=1)
        response = read(quiet, "holding", 3501, 1)
        self.assertIsInstance(response, ModbusException)
        self.assertEqual(self.sim.command("silent off"), "vedasim: ok silent off")
        self.assertEqual(values(self.connect(), "holding", 3501, 1), [240])

    def test_delay_holds_each_reply_back(self):
        self.assertEqual(self.sim.command("delay 3000"), "vedasim: ok delay 3000")
        impatient = self.connect(timeout=1)
        self.assertIsInstance(read(impatient, "holding", 3501, 1), ModbusException)
        patient = self.connect(timeout=WAIT)
        self.assertEqual(values(patient, "holding", 3501, 1), [240])
        self.assertEqual(self.sim.command("delay 0"), "vedasim: ok delay 0")

    def test_exception_mode_answers_everything_with_device_failure(self):
        client = self.connect()
        self.assertEqual(self.sim.command("exception on"), "vedasim: ok exception on")
        for call in [lambda: read(client, "coils", 8001, 81), lambda: read(client, "holding", 1, 1),
                     lambda: client.write_register(3501, 300, slave=1)]:
            self.assertEqual(exception_code(call()), DEVICE_FAILURE)
        self.assertEqual(self.sim.command("exception off"), "vedasim: ok exception off")
        self.assertEqual(values(client, "holding", 3501, 1), [240])  # the write was not applied

    def test_drop_closes_the_connection_and_new_ones_are_served(self):
        raw = RawClient(self.sim.port)
        self.addCleanup(raw.close)
        self.assertEqual(raw.read_holding(3501, 1), [240])
        self.assertEqual(self.sim.command("drop"), "vedasim: ok drop")
        self.assertTrue(raw.closed_by_server())
        self.assertEqual(values(self.connect(), "holding", 3501, 1), [240])

    def test_several_clients_at_once_and_one_leaving(self):
        clients = [self.connect() for _ in range(3)]
        for round_number in range(3):
            for client in clients:
                self.assertEqual(values(client, "holding", 3510, 1), [1])
            if round_number == 0:
                clients.pop().close()
        self.assertEqual(values(self.connect(), "holding", 3510, 1), [1])


class ManyClients(unittest.TestCase):
    """One vedasim stands in for a site: many clients at once, up to --max-clients."""

    def test_clients_up_to_the_limit_are_served_and_the_next_is_turned_away(self):
        with Sim("--max-clients", "100") as sim:
            clients = []
            self.addCleanup(lambda: [c.close() for c in clients])
            for _ in range(100):
                clients.append(RawClient(sim.port))
            for client in clients:
                self.assertEqual(client.read_holding(3510, 1), [1])
            extra = RawClient(sim.port)
            self.addCleanup(extra.close)
            self.assertTrue(extra.closed_by_server())
            clients.pop().close()
            # A place freed is taken by the next client.
            deadline = time.monotonic() + WAIT
            while True:
                again = RawClient(sim.port)
                self.addCleanup(again.close)
                try:
                    self.assertEqual(again.read_holding(3510, 1), [1])
                    break
                except ConnectionError:
                    self.assertLess(time.monotonic(), deadline, "the freed place was not taken")
                    time.sleep(0.05)
            sim.stop()
            sim.errors.seek(0)
            self.assertIn("turned away", sim.errors.read())

    def test_listeners_each_take_a_free_port_and_serve_the_one_unit(self):
        # A benchmark's units each at an address of their own, all one unit.
        with Sim("--listeners", "4") as sim:
            more = sim.out.next()
            match = re.fullmatch(r"vedasim: also listening on ports (\d+),(\d+),(\d+)", more)
            self.assertIsNotNone(match, more)
            ports = [sim.port] + [int(p) for p in match.groups()]
            self.assertEqual(len(set(ports)), 4, ports)
            clients = [RawClient(port) for port in ports]
            self.addCleanup(lambda: [c.close() for c in clients])
            # A write through one listener shows through every other: one unit.
            self.assertEqual(sim.command("alarm-register 8155 0x0041"),
                             "vedasim: ok alarm-register 8155 0x0041")
            for client in clients:
                self.assertEqual(client.read_holding(8155, 1), [0x0041])

    def test_more_listeners_need_free_ports(self):
        result = subprocess.run([VEDASIM, "--tcp", "127.0.0.1:15020", "--listeners", "2"],
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--listeners", result.stderr)


class CommandLine(unittest.TestCase):
    def test_faults_given_on_the_command_line(self):
        with Sim("--alarm", "8023", "--alarm", "8101", "--alarm-register", "8155=0x0041",
                 "--drop-after", "2") as sim:
            raw = RawClient(sim.port)
            self.addCleanup(raw.close)
            self.assertEqual(raw.read_coils(8023, 1), [1])
            self.assertEqual(raw.read_holding(8155, 1), [0x0041])
            self.assertTrue(raw.closed_by_server())  # after its second reply
            client = sim.client()
            self.addCleanup(client.close)
            self.assertEqual(values(client, "coils", 8101, 1), [True])
        with Sim("--exception") as sim:
            client = sim.client()
            self.addCleanup(client.close)
            self.assertEqual(exception_code(read(client, "holding", 3501, 1)), DEVICE_FAILURE)

    def test_counters_grow_and_measurements_move_with_unit_time(self):
        # A unit day for every wall-clock tenth of a second.
        with Sim("--time-scale", "864000") as sim:
            client = sim.client()
            self.addCleanup(client.close)
            first = values(client, "holding", 8001, 87)
            threading.Event().wait(0.5)
            later = values(client, "holding", 8001, 87)
        for address in (8007, 8020, 8021, 8029, 8030):
            self.assertGreater(later[address - 8001], first[address - 8001])
        moved = [8001 + i for i, (a, b) in enumerate(zip(first, later)) if a != b]
        self.assertTrue(set(moved) & {8003, 8005, 8006, 8008, 8011}, moved)
        # Still plausible after many unit days.
        self.assertTrue(200 <= later[8005 - 8001] <= 280)
        self.assertTrue(350 <= later[8006 - 8001] <= 650)

    def test_bad_input_fails_with_one_clear_line(self):
        with Sim() as busy:
            taken = f"127.0.0.1:{busy.port}"
            cases = [
                (["--tcp", taken], "cannot listen on " + taken),
                (["--tcp", "127.0.0.1"], "not HOST:PORT"),
                (["--tcp", "127.0.0.1:65536"], "not HOST:PORT"),
                (["--rtu", "/nonexistent/ttyVEDA0"], "/nonexistent/ttyVEDA0"),
                (["--tcp", "127.0.0.1:0", "--alarm", "9000"], "9000"),
                (["--tcp", "127.0.0.1:0", "--alarm-register", "8115"], "ADDRESS=VALUE"),
                (["--tcp", "127.0.0.1:0", "--parity", "X"], "--parity"),
                (["--tcp", "127.0.0.1:0", "--rtu", "/dev/null"], "--rtu"),
                ([], "--tcp"),
            ]
            for args, mentioned in cases:
                with self.subTest(args=args):
                    result = subprocess.run([VEDASIM, *args], capture_output=True, text=True,
                                            timeout=WAIT, stdin=subprocess.DEVNULL)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, "")
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("vedasim: "), lines[0])
                    self.assertIn(mentioned, lines[0])
            # The busy port's owner was not disturbed.
            client = busy.client()
            self.addCleanup(client.close)
            self.assertEqual(values(client, "holding", 3510, 1), [1])

    def test_help(self):
        result = subprocess.run([VEDASIM, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0)
        for option in ("--tcp", "--rtu", "--baud", "--parity", "--unit", "--alarm", "--delay-ms",
                       "--silent", "--exception", "--drop-after", "alarm-register"):
            self.assertIn(option, result.stdout)

    def test_stop_signals_end_it_cleanly(self):
        for how in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=how), Sim() as sim:
                client = sim.client()
                self.assertEqual(values(client, "holding", 3510, 1), [1])
                self.assertEqual(sim.stop(how), 0)
                client.close()


class RawClient:
    """A bare Modbus TCP socket, to see exactly when the server closes it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.transaction = 0

    def request(self, pdu):
        self.transaction += 1
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        header = self._exactly(7)
        transaction, _, length, _ = struct.unpack(">HHHB", header)
        assert transaction == self.transaction
        return self._exactly(length - 1)

    def read_holding(self, address, count):
        reply = self.request(struct.pack(">BHH", 3, address, count))
        return list(struct.unpack(f">{count}H", reply[2:]))

    def read_coils(self, address, count):
        reply = self.request(struct.pack(">BHH", 1, address, count))
        return [(reply[2 + i // 8] >> (i % 8)) & 1 for i in range(count)]

    def closed_by_server(self):
        """True once the server closed the connection (a request is sent to find out)."""
        try:
            self.sock.sendall(struct.pack(">HHHBBHH", 999, 0, 6, 1, 3, 3501, 1))
            return self.sock.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed by the server")
            data += chunk
        return data

    def close(self):
        self.sock.close()


@unittest.skipUnless(shutil.which("socat"), "socat is needed for a pseudo-terminal pair")
class OverRtu(unittest.TestCase):
    """vedasim on one end of a socat pseudo-terminal pair, pymodbus on the other."""

    @classmethod
    def setUpClass(cls):
        cls.socat = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop_socat)
        reader = LineReader(cls.socat.stderr)
        ends = []
        while len(ends) < 2:
            match = re.search(r"PTY is (\S+)", reader.next())
            if match:
                ends.append(match.group(1))
        # Parity stays N: a pseudo-terminal refuses pyserial's parity settings.
        cls.sim = Sim("--unit", "5", "--baud", "19200", transport=("--rtu", ends[0])).__enter__()
        cls.addClassCleanup(cls.sim.__exit__)
        if not cls.sim.listening.startswith(f"vedasim: listening on {ends[0]} (19200 baud"):
            raise AssertionError(cls.sim.listening)
        # One client for the whole class: socat ends when a side closes its terminal.
        cls.client = ModbusSerialClient(port=ends[1], baudrate=19200, timeout=2, retries=1)
        if not cls.client.connect():
            raise AssertionError(f"cannot open {ends[1]}")
        cls.addClassCleanup(cls.client.close)

    @classmethod
    def stop_socat(cls):
        cls.socat.terminate()
        cls.socat.wait(timeout=WAIT)
        cls.socat.stderr.close()

    def rtu_values(self, kind, address, count):
        response = read(self.client, kind, address, count, unit=5)
        self.assertFalse(response.isError(), response)
        return response.bits[:count] if kind == "coils" else response.registers

    def test_every_polled_block_reads_in_full(self):
        for kind, first, count in BLOCKS:
            with self.subTest(kind=kind, first=first):
                self.assertEqual(len(self.rtu_values(kind, first, count)), count)

    def test_writes_and_exceptions_over_rtu(self):
        self.assertFalse(self.client.write_registers(3501, [255], slave=5).isError())
        self.assertEqual(self.rtu_values("holding", 3501, 1), [255])
        self.assertEqual(exception_code(self.client.write_register(3501, 500, slave=5)),
                         ILLEGAL_VALUE)
        self.assertEqual(exception_code(read(self.client, "holding", 9000, 1, unit=5)),
                         ILLEGAL_ADDRESS)
        for value, running in [(0, False), (1, True)]:
            self.assertFalse(self.client.write_register(3510, value, slave=5).isError())
            self.assertEqual(self.rtu_values("coils", 8001, 1), [running])
        self.assertEqual(self.rtu_values("holding", 3501, 1), [255])

    def test_injected_faults_over_rtu(self):
        self.assertEqual(self.sim.command("alarm 8133 on"), "vedasim: ok alarm 8133 on")
        self.assertEqual(self.rtu_values("coils", 8133, 1), [True])
        self.assertEqual(self.sim.command("exception on"), "vedasim: ok exception on")
        self.assertEqual(exception_code(read(self.client, "coils", 8133, 1, unit=5)),
                         DEVICE_FAILURE)
        self.assertEqual(self.sim.command("drop")[:15], "vedasim: error ")
        self.assertEqual(self.sim.command("clear"), "vedasim: ok clear")
        self.assertEqual(self.rtu_values("coils", 8133, 1), [False])


@unittest.skipUnless(VEDAHOST, "VEDAHOST names the vedahost to run against vedasim")
class VedahostAgainstSim(unittest.TestCase):
    def test_two_rounds_read_the_unit(self):
        # In a folder of its own: whatever vedahost keeps between runs stays out of this one.
        with Sim() as sim, tempfile.TemporaryDirectory() as folder:
            plugin = ["--plugin", os.path.abspath(PLUGIN)] if PLUGIN else []
            result = subprocess.run([VEDAHOST, *plugin, "--tcp", f"127.0.0.1:{sim.port}",
                                     "--rounds", "2", "--interval", "0", "--trace"],
                                    capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                                    cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        calls = [json.loads(line) for line in result.stdout.decode().splitlines()
                 if line.startswith("{")]
        sends = [c for c in calls if c.get("call") == "SendSP"]
        self.assertEqual(len(sends), 2)
        # The record starts with the data id (4 bytes), then 3501–3517 and bits 8001 on.
        record = bytes.fromhex(sends[0]["args"][1])
        self.assertEqual(struct.unpack_from("<H", record, 4)[0], 240)  # 3501
        self.assertEqual(struct.unpack_from("<H", record, 22)[0], 1)  # 3510
        self.assertEqual(record[38], 1)  # bit 8001: running


if __name__ == "__main__":
    unittest.main()
