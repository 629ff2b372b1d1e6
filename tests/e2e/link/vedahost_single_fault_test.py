"""One fault of a unit's reply, once, with --retries 1, costs vedahost no
round: the retry (or the next frame) answers within the same round, on each
transport, and the round's record holds exactly the unit's values. Also the
reason a read's exception gives, an over-long write acknowledgement, and the
last register. The unit is tests/support/peers/hostile_unit.py."""
import unittest

from vedatest.hostile import (DATA_ID, EXPECTED, Host, HostileUnit, controls, is_record,
                              record_of)
from vedatest.pty import PtyPair

TIMEOUT_MS = 400
LATE_MS = 600  # past the timeout, and well before the retry's timeout ends
# The RTU line's rate: its frame silence, 3.5 characters of 10 bits, is 59 ms
# (6 ms if the bits of a character were left out); the pause inside a reply in
# parts (stale_pause, bad_crc_tail, thrice) lies well between the two, and the
# one before wrong_function_tail's tail midway between one silence and two.
BAUD = 600
PAUSE_MS = 15
TAIL_MS = 88
WAIT = 20


def is_failure(line):
    return isinstance(line, str) and "round failed" in line


class OneFaultCostsNoRound(unittest.TestCase):
    # Each fault once, on whichever request comes next.
    COMMON = ["late_once", "silent", "wrong_unit", "wrong_function", "truncated", "over_long",
              "count_short", "count_long", "count_odd", "garbage", "duplicated", "stale_before"]
    # TCP: held (the reply comes only with the retry), a frame of another
    # protocol with our transaction id, MBAP lengths short (bytes left over)
    # and long (cut short at the timeout), a reset.
    TCP = COMMON + ["held", "wrong_tid", "wrong_protocol", "mbap_short", "mbap_long",
                    "reset_mid_reply"]
    # A serial line: another unit's values just before the answer, within the
    # frame silence; frames whose tails come after the link found them unusable
    # (a bad CRC, a frame followed by more, a frame that does not answer).
    RTU = COMMON + ["stale_pause", "bad_crc_tail", "thrice", "wrong_function_tail"]
    RTU_ON_TCP = COMMON + ["reset_mid_reply"]

    def run_table(self, unit, faults, *link):
        with Host(*link, "--timeout-ms", str(TIMEOUT_MS), "--interval", "0.2", "--retries", "1",
                  "--trace", "--data-id", str(DATA_ID)) as host:
            self.assertTrue(host.out.wait(is_record, seconds=WAIT), host.err.lines)
            for fault in faults:
                with self.subTest(fault=fault):
                    records_from, errors_from = host.out.mark(), host.err.mark()
                    since = unit.events.mark()
                    unit.switch(fault + " once")
                    applied = unit.events.wait(
                        lambda e: isinstance(e, dict) and e.get("fault") == fault, since=since,
                        seconds=WAIT)
                    self.assertTrue(applied, "the unit never applied " + fault)
                    # Two more records: the faulted round has ended, and its
                    # failure line, had it one, has been read.
                    after = host.out.mark()
                    self.assertGreaterEqual(len(host.out.wait(is_record, count=2, since=after,
                                                              seconds=WAIT)), 2,
                                            host.err.lines[-3:])
                    self.assertEqual(host.err.since(errors_from, is_failure), [])
                    records = host.out.since(records_from, is_record)
                    self.assertTrue(all(record_of(r) == EXPECTED for r in records),
                                    "a record carries a value the unit does not hold")
                    self.assertEqual(len(unit.requests(lambda e: e["fault"] is not None,
                                                       since=since)), 1)
            self.assertIsNone(host.process.poll())

    def test_over_tcp(self):
        with HostileUnit(late_ms=LATE_MS) as unit:
            self.run_table(unit, self.TCP, "--tcp=" + unit.address)

    def test_over_a_serial_line(self):
        with PtyPair() as pty, HostileUnit(device=pty.b, late_ms=LATE_MS, pause_ms=PAUSE_MS,
                                           tail_ms=TAIL_MS) as unit:
            self.run_table(unit, self.RTU, "--rtu=" + pty.a, "--baud", str(BAUD))

    def test_rtu_over_tcp(self):
        with HostileUnit(rtu_tcp=True, late_ms=LATE_MS) as unit:
            self.run_table(unit, self.RTU_ON_TCP, "--rtu-tcp=" + unit.address)


class Replies(unittest.TestCase):
    def run_host(self, faults, *args):
        with HostileUnit(faults=faults) as unit:
            with Host("--tcp", unit.address, "--timeout-ms", str(TIMEOUT_MS), "--trace",
                      "--data-id", str(DATA_ID), *args) as host:
                status = host.finish()
            writes = unit.requests(lambda e: e["request"] in (6, 16))
        return status, host, writes

    def test_a_reads_exception_is_named_on_the_failure_line(self):
        # function:address of the read, the request's name on the line
        for at, request in [("3:8601", "8601 (26)"), ("1:8101", "8101 (36)")]:
            with self.subTest(at=at):
                status, host, _ = self.run_host([f"exception at {at}"], "--rounds", "1",
                                                "--retries", "0")
                self.assertEqual(status, 1)
                failures = [l for l in host.err.lines if is_failure(l)]
                self.assertTrue(failures, host.err.lines)
                self.assertIn("unit exception 4 (server device failure)", failures[0])
                self.assertIn(request, failures[0])
                self.assertNotIn("did not take", failures[0])

    def test_an_over_long_write_acknowledgement_is_none(self):
        # retries, fault on the unit's writes, writes sent, status, reason
        cases = [
            ("0", "over_long writes", 1, -1, "no acknowledgement in time"),
            ("1", "over_long writes once", 2, 1, None),
        ]
        for retries, fault, sent, line_status, reason in cases:
            with self.subTest(retries=retries):
                status, host, writes = self.run_host(
                    [fault], "--retries", retries, "--control", "206", "3510,1")
                lines = controls(host.out.lines)
                self.assertEqual(len(writes), sent)
                self.assertEqual(len(lines), 1, host.err.lines)
                self.assertEqual(lines[0]["status"], line_status)
                if reason:
                    self.assertIn(reason, lines[0]["reason"])
                    self.assertIn("does not answer", lines[0]["reason"])
                    self.assertEqual(status, 1)
                else:
                    self.assertNotIn("reason", lines[0])
                    self.assertEqual(status, 0)

    def test_the_last_register_can_be_written(self):
        # command, input, the write the unit sees: function, address, values
        cases = [
            (206, "65535,1", 6, 65535, [1]),
            (210, "65535,7", 16, 65535, [7]),
            (210, "65534,7,8", 16, 65534, [7, 8]),
        ]
        for code, text, function, address, values in cases:
            with self.subTest(code=code, text=text):
                status, host, writes = self.run_host([], "--control", str(code), text,
                                                     "--retries", "0")
                self.assertEqual(controls(host.out.lines),
                                 [{"control": code, "input": text, "result": 0, "status": 1}],
                                 host.err.lines)
                self.assertEqual([(w["request"], w["address"], w["values"]) for w in writes],
                                 [(function, address, values)])
                self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
