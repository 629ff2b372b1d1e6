#!/usr/bin/python3
"""pymodbus_unit's map, with holding registers whose values follow a script
from round to round, for tests of checks that look at changes.

--script 8005=250,253,260 makes register 8005 hold 250 in the first round,
253 in the second and 260 from the third on. A round starts with each read of
holding registers that begins at 3501, the first request of a poll round.
"""
import argparse
import logging
import os
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext
from pymodbus.server import StartTcpServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pymodbus_unit import SIZE, LoggingContext, coil_value, register_value  # noqa: E402

READ_HOLDING_REGISTERS = 3
ROUND_START = 3501


class ScriptedContext(LoggingContext):
    def __init__(self, script, **kwargs):
        super().__init__(None, **kwargs)
        self.script = script
        self.round = -1

    def getValues(self, fc_as_hex, address, count=1):  # noqa: N802 (pymodbus name)
        values = super().getValues(fc_as_hex, address, count)
        if fc_as_hex != READ_HOLDING_REGISTERS:
            return values
        if address == ROUND_START:
            self.round += 1
        for register, sequence in self.script.items():
            if address <= register < address + count:
                values[register - address] = sequence[min(max(self.round, 0), len(sequence) - 1)]
        return values


def parse_script(items):
    script = {}
    for item in items:
        register, _, values = item.partition("=")
        script[int(register)] = [int(v) for v in values.split(",")]
    return script


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", action="append", default=[], metavar="REGISTER=V1,V2,...")
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)

    context = ScriptedContext(
        parse_script(args.script),
        co=ModbusSequentialDataBlock(0, [coil_value(a) for a in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [0] * SIZE),
        hr=ModbusSequentialDataBlock(0, [register_value(a) for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [0] * SIZE),
        zero_mode=True)
    StartTcpServer(context=ModbusServerContext(slaves=context, single=True),
                   address=("127.0.0.1", args.port))


if __name__ == "__main__":
    main()
