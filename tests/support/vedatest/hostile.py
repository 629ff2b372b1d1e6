"""The hostile unit of tests/support/peers (replies late, cut, doubled,
foreign...), what a round of it gives, and vedahost run against it with its
output parsed line by line."""
import json
import struct
import subprocess
import threading
import time

from vedatest.modbus_peer import READS
from vedatest.programs import HOSTILE_PEER, PLUGIN, PYTHON, VEDAHOST

DATA_ID = 7
WAIT = 15  # seconds before a test gives up waiting for an event


def register(address):
    return address & 0xFFFF


def bit(address):
    return bin(address).count("1") & 1


def expected_record():
    record = bytearray(struct.pack("<I", DATA_ID))
    for call, first, count in READS:
        for address in range(first, first + count):
            if call == "modbus_read_registers":
                record += struct.pack("<H", register(address))
            else:
                record.append(bit(address))
    return bytes(record)


EXPECTED = expected_record()


class JsonLines:
    """The lines of a pipe, read by a thread, each parsed as JSON when it is."""

    def __init__(self, pipe):
        self.lines = []
        self.cond = threading.Condition()
        self.pipe = pipe
        self.thread = threading.Thread(target=self.read, args=(pipe,), daemon=True)
        self.thread.start()

    def close(self):
        """After the writer has gone: takes the last lines and closes the pipe."""
        self.thread.join(timeout=WAIT)
        self.pipe.close()

    def read(self, pipe):
        for raw in pipe:
            text = raw.decode(errors="replace").rstrip("\n")
            try:
                item = json.loads(text)
            except ValueError:
                item = text
            with self.cond:
                self.lines.append(item)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark, pred=lambda item: True):
        with self.cond:
            return [item for item in self.lines[mark:] if pred(item)]

    def wait(self, pred, count=1, since=0, seconds=WAIT):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                found = [item for item in self.lines[since:] if pred(item)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return found
                self.cond.wait(left)


def is_record(item):
    return isinstance(item, dict) and item.get("call") == "SendSP"


def record_of(item):
    return bytes.fromhex(item["args"][1])[:693]


class HostileUnit:
    """The hostile peer on TCP (no device), on `device` (RTU) or with RTU
    frames on TCP (rtu_tcp), for one test."""

    def __init__(self, device=None, faults=(), quiet_after=None, rtu_tcp=False, late_ms=None,
                 pause_ms=None, tail_ms=None):
        self.device = device
        self.faults = faults
        self.quiet_after = quiet_after
        self.rtu_tcp = rtu_tcp
        self.timing = ((["--late-ms", str(late_ms)] if late_ms is not None else []) +
                       (["--pause-ms", str(pause_ms)] if pause_ms is not None else []) +
                       (["--tail-ms", str(tail_ms)] if tail_ms is not None else []))

    def __enter__(self):
        # Port 0: the unit takes a free port and names it when ready, so no
        # other process can take it between a choice and the bind.
        where = (["--rtu", self.device] if self.device else
                 ["--rtu-tcp" if self.rtu_tcp else "--port", "0"])
        extra = ["--quiet-after", str(self.quiet_after)] if self.quiet_after is not None else []
        self.process = subprocess.Popen([PYTHON, HOSTILE_PEER, *where, *extra, *self.timing],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.events = JsonLines(self.process.stdout)
        ready = self.events.wait(lambda e: isinstance(e, dict) and "ready" in e)
        if not ready:
            self.__exit__()
            raise RuntimeError("the hostile unit did not start")
        self.address = f"127.0.0.1:{ready[0]['ready']}"
        for fault in self.faults:
            self.switch(fault)
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.events.close()

    def switch(self, fault):
        """Switches a fault on ("NAME" or "NAME writes") or off ("off")."""
        mark = self.events.mark()
        self.process.stdin.write(f"fault {fault}\n".encode())
        self.process.stdin.flush()
        name = fault.split()[0]
        if not self.events.wait(lambda e: isinstance(e, dict) and e.get("fault_set") == name,
                                since=mark):
            raise RuntimeError("the hostile unit did not take " + fault)

    def requests(self, pred=lambda e: True, since=0):
        return self.events.since(since, lambda e: isinstance(e, dict) and "request" in e
                                 and pred(e))


class Host:
    """vedahost running against a unit until the test is done with it."""

    def __init__(self, *args):
        self.process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--no-history", *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out = JsonLines(self.process.stdout)
        self.err = JsonLines(self.process.stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.out.close()
        self.err.close()

    def finish(self, seconds=WAIT):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("vedahost did not end: " + "\n".join(map(str, self.err.lines)))
        self.out.close()
        self.err.close()
        return self.process.returncode


def controls(lines):
    return [line for line in lines if isinstance(line, dict) and "control" in line]
