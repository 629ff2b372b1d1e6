"""The pymodbus unit of tests/support/peers and the record a round of it gives."""
import struct
import subprocess

from vedatest.net import free_port, wait_for_port
from vedatest.programs import PYMODBUS_PEER, PYTHON

# The eleven reads of a round, as --trace names them.
READS = [("modbus_read_registers", 3501, 17), ("modbus_read_bits", 8001, 81),
         ("modbus_read_registers", 8001, 87), ("modbus_read_bits", 8101, 36),
         ("modbus_read_bits", 8141, 36), ("modbus_read_registers", 8101, 40),
         ("modbus_read_registers", 8141, 40), ("modbus_read_bits", 8601, 32),
         ("modbus_read_bits", 8633, 32), ("modbus_read_registers", 8601, 26),
         ("modbus_read_registers", 8633, 26)]


class PymodbusUnit:
    """A pymodbus peer (by default the fixed map) on a free loopback port, for
    the length of a test."""

    def __init__(self, write_log=None, peer=PYMODBUS_PEER, args=()):
        self.peer = peer
        self.args = [*args, *(["--write-log", write_log] if write_log else [])]

    def __enter__(self):
        self.port = free_port()
        self.process = subprocess.Popen([PYTHON, self.peer, "--port", str(self.port), *self.args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.port, self.process)
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()


def register_value(address):
    """What the fixed map holds in holding register `address`."""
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
