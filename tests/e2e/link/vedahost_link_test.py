"""vedahost's link to a unit that misbehaves: every reply is taken only for the
request it answers, polling recovers once the unit behaves, and commands end
with a reason. The unit is tests/support/peers/hostile_unit.py, over TCP
loopback and over a pseudo-terminal pair for RTU."""
import json
import os
import queue
import resource
import select
import signal
import socket
import sys
import subprocess
import threading
import time
import unittest

from vedatest.hostile import (DATA_ID, EXPECTED, WAIT, Host, HostileUnit, controls, is_record,
                              record_of)
from vedatest.modbus_peer import READS
from vedatest.programs import PLUGIN, VEDAHOST
from vedatest.pty import PtyPair

# Short enough to keep the test quick, long enough for a loaded machine.
LINK = ["--timeout-ms", "200", "--interval", "0.2"]


class FaultTable:
    """Runs one vedahost against one hostile unit through a table of faults:
    for each, no completed record carries a value the unit did not hold for
    that address, and rounds complete again once the fault is off."""

    def run_table(self, unit, faults, link):
        with Host(link, *LINK, "--retries", "1", "--trace", "--data-id", str(DATA_ID)) as host:
            self.assertTrue(host.out.wait(is_record), host.err.lines)
            for fault in faults:
                with self.subTest(fault=fault):
                    start = host.out.mark()
                    since = unit.events.mark()
                    unit.switch(fault)
                    name = fault.split()[0]
                    hits = 1 if name == "late_once" else 3
                    unit.events.wait(lambda e: isinstance(e, dict) and e.get("fault") == name,
                                     count=hits, since=since)
                    unit.switch("off")
                    after = host.out.mark()
                    recovered = host.out.wait(is_record, count=2, since=after)
                    records = host.out.since(start, is_record)
                    foreign = [r for r in records if record_of(r) != EXPECTED]
                    self.assertEqual(len(foreign), 0, f"{len(foreign)} of {len(records)} "
                                     f"records carry foreign values")
                    self.assertGreaterEqual(len(recovered), 2, "rounds did not complete again: "
                                     + str(host.err.since(0)[-3:]))
            self.assertIsNone(host.process.poll())


class OverTcp(FaultTable, unittest.TestCase):
    # "late_once at 3:8601": a reply late for registers 8601-8626 was once
    # taken for 8633-8658.
    FAULTS = ["late_once", "late_once at 3:8601", "late_always", "stale_before", "duplicated",
              "wrong_tid", "wrong_unit", "wrong_function", "truncated", "over_long",
              "count_short", "count_long", "count_odd", "mbap_length", "exception",
              "reset_mid_reply", "silent", "garbage", "wrong_echo"]

    def test_each_fault(self):
        with HostileUnit() as unit:
            self.run_table(unit, self.FAULTS, "--tcp=" + unit.address)


class OverRtu(FaultTable, unittest.TestCase):
    # Bits 8141-8176 come right after 8101-8136, in frames of the same length:
    # on a serial line only the timing tells a stale frame from the answer.
    FAULTS = ["late_once", "late_once at 3:8601", "late_always", "stale_before",
              "stale_before at 1:8141", "duplicated", "wrong_unit", "count_long"]

    def test_late_and_stale_replies(self):
        with PtyPair() as pty, HostileUnit(device=pty.b) as unit:
            self.run_table(unit, self.FAULTS, "--rtu=" + pty.a)


class OverRtuOnTcp(FaultTable, unittest.TestCase):
    # RTU frames on a socket (a serial device server): nothing but timing ties
    # a reply to its request, as on a serial line; a frame cut short or
    # garbage is drained, a reset connection opened again.
    FAULTS = OverRtu.FAULTS + ["truncated", "garbage", "wrong_function", "over_long",
                               "reset_mid_reply", "silent"]

    def test_late_and_stale_replies(self):
        with HostileUnit(rtu_tcp=True) as unit:
            self.run_table(unit, self.FAULTS, "--rtu-tcp=" + unit.address)


class Commands(unittest.TestCase):
    def run_commands(self, *commands, faults=(), extra=(), quiet_after=None):
        args = []
        for code, text in commands:
            args += ["--control", str(code), text]
        with HostileUnit(faults=faults, quiet_after=quiet_after) as unit:
            with Host("--tcp", unit.address, *LINK, "--trace", "--data-id", str(DATA_ID),
                      *extra, *args) as host:
                status = host.finish()
            writes = unit.requests(lambda e: e["request"] in (6, 16))
        records = [record_of(r) for r in host.out.since(0, is_record)]
        return status, controls(host.out.lines), writes, records, host.err.lines

    def test_late_acknowledgement_is_one_write_and_not_counted(self):
        status, lines, writes, records, err = self.run_commands(
            (206, "3510,1"), faults=["late_once writes"], extra=["--retries", "0",
                                                               "--rounds", "3"])
        self.assertEqual(len(writes), 1)
        self.assertEqual(len(lines), 1, err)
        self.assertNotEqual(lines[0]["status"], 1)
        self.assertIn("no acknowledgement in time", lines[0]["reason"])
        self.assertEqual(status, 1)
        # The late acknowledgement is not taken for a later read.
        self.assertEqual(len(records), 3, err)
        self.assertTrue(all(r == EXPECTED for r in records))

    def test_retried_write_counts_only_the_acknowledgement_it_got(self):
        # The first acknowledgement comes only with the retry's, so it is
        # late whatever the machine's load.
        status, lines, writes, records, err = self.run_commands(
            (206, "3510,1"), faults=["held writes once"], extra=["--retries", "1",
                                                               "--rounds", "2"])
        self.assertEqual([w["values"] for w in writes], [[1], [1]])
        self.assertEqual(lines, [{"control": 206, "input": "3510,1", "result": 0, "status": 1}],
                         err)
        self.assertEqual(status, 0)
        self.assertTrue(all(r == EXPECTED for r in records))

    def test_unit_quiet_after_its_first_round_ends_the_command(self):
        status, lines, writes, records, err = self.run_commands(
            (310, '{"signal_id":"150800310010","SetValue":24.5}'), quiet_after=len(READS),
            extra=["--retries", "0"])
        self.assertEqual(len(records), 1)
        self.assertEqual(len(lines), 1, err)
        self.assertEqual(lines[0]["status"], -1)
        # The command takes the port right after the first round, so its own
        # write is the first request the unit leaves unanswered.
        self.assertIn("no acknowledgement in time", lines[0]["reason"])
        self.assertEqual(status, 1)

    def test_reasons(self):
        cases = [
            # command, fault on the unit's writes, what the line must say. (A
            # set-point the device would refuse is refused at the command line;
            # the device's own refusals of them: link_unit_test.)
            ((320, '{"signal_id":"140800280010"}'), None, 3, "refused by the device"),
            ((206, "3501,999"), "exception writes", 3, "unit exception 4"),
            ((210, "3505,450,1"), "wrong_echo writes", 3, "does not match"),
            ((206, "3510,1"), "silent writes", -1, "no acknowledgement in time"),
        ]
        for command, fault, status, reason in cases:
            with self.subTest(command=command, fault=fault):
                code, _ = command
                exit_status, lines, _, _, err = self.run_commands(
                    command, faults=[fault] if fault else [], extra=["--retries", "0"])
                self.assertEqual(len(lines), 1, err)
                self.assertEqual(lines[0]["control"], code)
                self.assertEqual(lines[0]["status"], status)
                self.assertIn(reason, lines[0].get("reason", ""))
                self.assertEqual(exit_status, 1)

    def test_acknowledged_command_has_no_reason(self):
        status, lines, _, _, err = self.run_commands((320, "140800280010"))
        self.assertEqual(lines, [{"control": 320, "input": "140800280010", "result": 0,
                                  "status": 1}], err)
        self.assertEqual(status, 0)


class CommandLine(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--no-history", *args],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_commands_that_cannot_be_given_are_refused(self):
        for code, text in [("999", "1"), ("801", ""), ("803", ""), ("310", "notjson"),
                           ("310", "[24.5]"), ("310", '{"SetValue":24.5}'),
                           ("320", "on please"), ("206", "3510"), ("206", "3510,1,2"),
                           ("206", "3510,x"), ("210", "65535,1,2"), ("210", "3505")]:
            with self.subTest(code=code, text=text):
                result = self.run_host("--tcp", "127.0.0.1:1", "--control", code, text)
                self.assertEqual(result.returncode, 2)
                lines = result.stderr.decode().strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"vedahost: --control {code}: "), lines)

    def test_unknown_host_name_is_named(self):
        result = self.run_host("--tcp", "no-such-unit.invalid:502", "--rounds", "1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot resolve host no-such-unit.invalid", result.stderr.decode())
        self.assertNotIn("refused", result.stderr.decode())


class MutePeers:
    """Peers that let a request wait: each is a context manager whose `link` is
    vedahost's flag for it and whose in_flight(seconds) is true once vedahost
    waits on it."""

    class Silent:
        """Accepts, reads the request and answers nothing."""

        def __enter__(self):
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.sock.listen(1)
            self.link = f"--tcp=127.0.0.1:{self.sock.getsockname()[1]}"
            self.asked = threading.Event()
            self.held = []
            threading.Thread(target=self.serve, daemon=True).start()
            return self

        def serve(self):
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
                if conn.recv(260):
                    self.asked.set()
            except OSError:
                pass

        def in_flight(self, seconds):
            return self.asked.wait(seconds)

        def __exit__(self, *exc):
            for conn in self.held:
                conn.close()
            self.sock.close()

    class NeverAccepts:
        """A listener whose queue is full: a connection to it never completes."""

        def __enter__(self):
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.sock.listen(0)
            self.port = self.sock.getsockname()[1]
            self.fill = []
            for _ in range(3):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self.fill.append(c)
            self.link = f"--tcp=127.0.0.1:{self.port}"
            return self

        def connecting(self):
            # A socket in SYN_SENT (state 02) towards the listener's port.
            with open("/proc/net/tcp", encoding="ascii") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[2].endswith(f":{self.port:04X}") and fields[3] == "02":
                        return True
            return False

        def in_flight(self, seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if self.connecting():
                    return True
                time.sleep(0.05)
            return False

        def __exit__(self, *exc):
            for c in self.fill:
                c.close()
            self.sock.close()

    class SilentLine:
        """A serial line whose far end reads the request and answers nothing."""

        def __enter__(self):
            self.pty = PtyPair().__enter__()
            self.far = os.open(self.pty.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.link = f"--rtu={self.pty.a}"
            return self

        def in_flight(self, seconds):
            ready, _, _ = select.select([self.far], [], [], seconds)
            return bool(ready) and len(os.read(self.far, 256)) > 0

        def __exit__(self, *exc):
            os.close(self.far)
            self.pty.__exit__(None, None, None)


class StopMidRequest(unittest.TestCase):
    """A stop ends vedahost at once, whatever its link is waiting for: with a
    reply timeout of 5 s and a retry, a wait that ignored the stop would hold
    it for 5 to 10 s."""

    BOUND = 2.0  # seconds from the signal to the exit; the goal is 0.5 s

    def test_stop_ends_every_wait(self):
        cases = [
            (MutePeers.Silent, signal.SIGINT),
            (MutePeers.Silent, signal.SIGTERM),
            (MutePeers.NeverAccepts, signal.SIGINT),
            (MutePeers.SilentLine, signal.SIGINT),
        ]
        for peer_type, how in cases:
            with self.subTest(peer=peer_type.__name__, signal=how.name):
                with peer_type() as peer, Host(peer.link, "--timeout-ms", "5000",
                                               "--retries", "1") as host:
                    self.assertTrue(peer.in_flight(WAIT), host.err.lines)
                    time.sleep(0.3)  # well into the wait
                    signalled = time.monotonic()
                    host.process.send_signal(how)
                    status = host.finish(seconds=30)
                    elapsed = time.monotonic() - signalled
                print(f"{peer_type.__name__} {how.name}: exited {elapsed:.3f} s after the "
                      "signal", file=sys.stderr)
                self.assertLess(elapsed, self.BOUND)
                # The normal stop: no failure said, exit status 0.
                self.assertEqual(status, 0, host.err.lines)
                self.assertFalse([l for l in host.err.lines if "round failed" in str(l)],
                                 host.err.lines)


class HighDescriptors(unittest.TestCase):
    """A link whose descriptor is above 1023 works as any other: no wait of the
    link is a select(), whose descriptor sets end at 1023."""

    HELD = 1100  # descriptors 3 to 1100 are taken before vedahost starts

    def test_rounds_complete_over_tcp_and_rtu(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < self.HELD + 200:
            self.skipTest(f"the open-file limit ({hard}) is below {self.HELD + 200}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, self.HELD + 200), hard))
        try:
            for transport in ("tcp", "rtu"):
                with self.subTest(transport=transport):
                    if transport == "tcp":
                        with HostileUnit() as unit:
                            result = self.run_host("--tcp=" + unit.address)
                    else:
                        with PtyPair() as pty, HostileUnit(device=pty.b):
                            result = self.run_host("--rtu=" + pty.a)
                    self.assertEqual(result.returncode, 0, result.stderr.decode()[-500:])
                    records = [json.loads(l) for l in result.stdout.decode().splitlines()
                               if l.startswith('{"call":"SendSP"')]
                    self.assertEqual([record_of(r) for r in records], [EXPECTED])
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def run_host(self, link):
        # The shell takes every low descriptor, then becomes vedahost, whose
        # own descriptors (socket, serial device, eventfd) come above them.
        take = f'for fd in $(seq 3 {self.HELD}); do eval "exec $fd</dev/null"; done; exec "$@"'
        return subprocess.run(["bash", "-c", take, "bash", VEDAHOST, "--plugin", PLUGIN,
                               "--no-history", link, "--trace", "--data-id", str(DATA_ID),
                               "--rounds", "1", *LINK],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main()
