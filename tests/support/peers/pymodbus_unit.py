#!/usr/bin/python3
"""A Modbus unit built on pymodbus (TCP, RTU on a serial device, or RTU frames
on a TCP port), for tests
against a peer we did not write.

It serves a fixed, known map: holding register N holds (37 * N + 11) mod 65536
and coil N is 1 when N is a multiple of 3. Writes are applied and, with
--write-log, appended to that file as one JSON line each.
"""
import argparse
import json
import logging

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 10000


def register_value(address):
    return (37 * address + 11) % 65536


def coil_value(address):
    return address % 3 == 0


class LoggingContext(ModbusSlaveContext):
    """Applies writes and records each one."""

    def __init__(self, write_log, **kwargs):
        super().__init__(**kwargs)
        self.write_log = write_log

    def setValues(self, fc_as_hex, address, values):  # noqa: N802 (pymodbus name)
        super().setValues(fc_as_hex, address, values)
        if self.write_log:
            with open(self.write_log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"function": fc_as_hex, "address": address,
                                      "values": list(values)}) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, help="TCP port on 127.0.0.1")
    parser.add_argument("--rtu", help="serial device for Modbus RTU, 9600 8N1")
    parser.add_argument("--rtu-tcp", action="store_true",
                        help="with --port: Modbus RTU frames on the TCP port")
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--write-log")
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)

    context = LoggingContext(
        args.write_log,
        co=ModbusSequentialDataBlock(0, [coil_value(a) for a in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [0] * SIZE),
        hr=ModbusSequentialDataBlock(0, [register_value(a) for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [0] * SIZE),
        zero_mode=True)
    if args.rtu:
        StartSerialServer(context=ModbusServerContext(slaves={args.unit: context}, single=False),
                          framer=ModbusRtuFramer, port=args.rtu, baudrate=9600)
    elif args.rtu_tcp:
        StartTcpServer(context=ModbusServerContext(slaves={args.unit: context}, single=False),
                       framer=ModbusRtuFramer, address=("127.0.0.1", args.port))
    else:
        StartTcpServer(context=ModbusServerContext(slaves=context, single=True),
                       address=("127.0.0.1", args.port))


if __name__ == "__main__":
    main()
