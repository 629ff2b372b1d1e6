#!/usr/bin/env python3
"""Writes the seed inputs of device_input_fuzz (format: see its header).

Each seed is a small session: the replies a unit gives to each request of a
round, and each command the device knows (with the unit's acknowledgement),
codes it does not know, exception and malformed replies.

    python3 fuzz/make_device_input_seeds.py fuzz/device_input_seeds
"""
import json
import os
import struct
import sys

# The position of each code in device_input_fuzz's kCodes.
CODES = [206, 210, 310, 320, 801, 803, 0, -1, 1, 500, 506, 600, 602, 11, 21, 999,
         2**31 - 1, -2**31]
RAW_CODE = len(CODES)

# The round's requests: function, first item, count.
ROUND = [(3, 3501, 17), (1, 8001, 81), (3, 8001, 87), (1, 8101, 36), (1, 8141, 36),
         (3, 8101, 40), (3, 8141, 40), (1, 8601, 32), (1, 8633, 32), (3, 8601, 26),
         (3, 8633, 26)]


def record(kind, payload):
    assert len(payload) <= 255
    return bytes([kind, len(payload)]) + payload


def reply(pdu):
    return record(1, bytes(pdu))


def command(code, text=b"", capacity=5):
    """capacity is the selector byte: 5 gives 4 bytes, 9 gives 8, 255 the most."""
    index = RAW_CODE if code is None else CODES.index(code)
    return record(2 * index, bytes([capacity]) + text)


def read_reply(function, first, count):
    if function == 3:
        values = [(first + i) * 37 % 65536 for i in range(count)]
        return reply(bytes([3, 2 * count]) + struct.pack(">%dH" % count, *values))
    data = bytearray((count + 7) // 8)
    for i in range(count):
        if (first + i) % 3 == 0:
            data[i // 8] |= 1 << (i % 8)
    return reply(bytes([1, len(data)]) + bytes(data))


def round_replies():
    return b"".join(read_reply(*step) for step in ROUND)


def words(*values):
    return struct.pack("<%dH" % len(values), *values)


def write_ack(address, count):
    return reply(struct.pack(">BHH", 0x10, address, count))


def json_text(value):
    return json.dumps(value, separators=(",", ":")).encode()


def seeds():
    status = command(0)
    yield "round_mode1", bytes([1]) + round_replies()
    yield "round_mode5", bytes([5]) + round_replies()
    yield "round_fixed_ids", bytes([0]) + round_replies() + round_replies()
    yield "write_register", (bytes([0]) + command(206, words(3510, 1))
                             + reply(struct.pack(">BHH", 6, 3510, 1)) + status)
    yield "write_registers", (bytes([0]) + command(210, words(3501, 245, 600) + b"\x07")
                              + write_ack(3501, 2) + status)
    yield "set_point_temperature", (
        bytes([0]) + command(310, json_text({"signal_id": "150800310010", "SetValue": 24.5}))
        + write_ack(3501, 1) + status)
    yield "set_point_humidity", (
        bytes([0]) + command(310, json_text({"signal_id": "150800340010", "SetValue": "55.5"}))
        + write_ack(3505, 1) + status)
    yield "set_point_rejected", (
        bytes([0]) + command(310, json_text({"signal_id": "150800310010", "SetValue": 24.55}))
        + command(310, b'{"SetValue":24}') + command(310, b"{not json") + status)
    yield "switch_mode1", bytes([1]) + command(320, b"140800280010") + write_ack(3510, 1) + status
    yield "switch_json", (bytes([0]) + command(320, json_text({"signal_id": "140800300010"}))
                          + write_ack(3510, 1) + status)
    yield "write_exception", (
        bytes([0]) + command(310, json_text({"signal_id": "150800310010", "SetValue": 20}))
        + reply([0x90, 0x04]) + status)
    yield "export_text", (bytes([1]) + round_replies() + command(801, capacity=255)
                          + command(801, capacity=2))
    yield "export_address", (bytes([0]) + round_replies() + command(803, capacity=9)
                             + command(803, capacity=5) + command(803, capacity=0))
    yield "unknown_codes", bytes([2]) + b"".join(
        command(code, capacity=capacity) for code in CODES[6:] for capacity in (5, 3, 0))
    yield "raw_code", bytes([0]) + command(None, struct.pack("<i", 12345)) + command(None, b"\x01")
    yield "bad_replies", (bytes([0]) + reply([0x83, 0x02]) + reply([3]) + reply([])
                          + reply([3, 200, 1]) + reply([1, 11]) + read_reply(3, 3501, 16))


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "device_input_seeds")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
