#!/usr/bin/python3
"""A Modbus unit that misbehaves on request, for tests of the link layer.

Holding register A holds A itself and bit A holds the parity of A, so a value
that belongs to another address, another unit or another table is visible in
a record. Writes are logged but not stored, so the map never changes.

Serves Modbus TCP on a loopback port (--port), Modbus RTU on a serial
device (--rtu) or RTU frames on a loopback port (--rtu-tcp); port 0 takes a
free one, named in the ready line. Faults are switched on standard input, one line each:

    fault NAME           every request from now on (late_once: the next one)
    fault NAME writes    only write requests
    fault NAME at A      only requests for address A (F:A: with function F)
    fault NAME once ...  only the next request it applies to, then off
    fault off

With --quiet-after N the unit answers N requests and then falls silent.
--late-ms sets how late a late reply is; --pause-ms the pause inside a reply
that comes in parts (stale_pause, bad_crc_tail, thrice), which a test sets
within the line's frame silence, and --tail-ms the pause of
wrong_function_tail, which it sets past the silence but within two.

Standard output carries one JSON line per event: {"ready": ...} once serving,
{"fault_set": NAME} when a switch took effect, and {"request": FUNCTION,
"address": A, "count": N, "values": [...], "fault": NAME or null} for every
request, with the fault that was applied to its reply.
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time

LATE_SECONDS = 0.35  # later than the reply timeout the tests give (--late-ms)
PAUSE_SECONDS = 0.01  # within a reply in parts (--pause-ms)
TAIL_SECONDS = 0.05  # before the tail of wrong_function_tail (--tail-ms)


def register(address):
    return address & 0xFFFF


def bit(address):
    return bin(address).count("1") & 1


def foreign_register(address):
    return register(address) ^ 0x4000


def foreign_bit(address):
    return 1 - bit(address)


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def read_reply(function, address, count, foreign=False):
    """The reply PDU to a read; `foreign` takes the values another unit holds."""
    if function in (1, 2):
        value = foreign_bit if foreign else bit
        data = bytearray((count + 7) // 8)
        for i in range(count):
            data[i // 8] |= value(address + i) << (i % 8)
        return bytes([function, len(data)]) + bytes(data)
    value = foreign_register if foreign else register
    data = b"".join(struct.pack(">H", value(address + i)) for i in range(count))
    return bytes([function, len(data)]) + data


class Request:
    def __init__(self, pdu):
        self.pdu = pdu
        self.function = pdu[0]
        self.address, self.count = struct.unpack(">HH", pdu[1:5])
        self.values = []
        if self.function == 6:
            self.values, self.count = [self.count], 1
        elif self.function == 16:
            self.values = list(struct.unpack(f">{self.count}H", pdu[6:6 + 2 * self.count]))

    @property
    def is_write(self):
        return self.function in (6, 16)

    def reply(self, foreign=False):
        if self.is_write:
            return self.pdu[:5]
        if self.function not in (1, 3):
            return bytes([self.function | 0x80, 1])
        return read_reply(self.function, self.address, self.count, foreign)


# Each fault turns the reply into a list of actions: ("send", bytes),
# ("sleep", seconds), ("reset",) or ("hold", bytes): sent once the next
# request has come on the same connection, before its reply. `frame(pdu,
# tid_offset=0, unit_offset=0, length_offset=0, protocol=0, crc_offset=0)`
# frames a PDU for the transport (protocol: MBAP only; crc_offset: RTU only);
# `previous` is the frame sent before (a stale reply).
def late(request, frame, previous):
    return [("sleep", LATE_SECONDS), ("send", frame(request.reply()))]


def held(request, frame, previous):
    # Late by an event, not a time: the reply waits for the next request (on
    # TCP, the link's retry once it has given up on this one).
    return [("hold", frame(request.reply()))]


def stale_pause(request, frame, previous):
    # Another unit's values for this request, then the answer after a pause
    # shorter than the line's frame silence: the first is not the one answer.
    return [("send", frame(request.reply(foreign=True))), ("sleep", PAUSE_SECONDS),
            ("send", frame(request.reply()))]


def bad_crc_tail(request, frame, previous):
    # A frame that fails its CRC and, after a pause within the frame silence,
    # its tail (as noise on a line goes on): what follows an unusable frame
    # must be drained, not met by the retry's answer.
    bad = frame(request.reply(), crc_offset=1)
    return [("send", bad), ("sleep", PAUSE_SECONDS), ("send", bad)]


def thrice(request, frame, previous):
    # The answer three times, each within the frame silence of the one
    # before: the line is drained until it falls silent, so the third does
    # not meet the retry.
    right = frame(request.reply())
    return [("send", right), ("sleep", PAUSE_SECONDS), ("send", right),
            ("sleep", PAUSE_SECONDS), ("send", right)]


def wrong_function_tail(request, frame, previous):
    # A whole frame that does not answer, and after the frame silence its
    # tail: the link, having found the frame unusable, drains the tail.
    wrong = frame(_wrong_function_pdu(request))
    return [("send", wrong), ("sleep", TAIL_SECONDS), ("send", wrong)]


def wrong_protocol(request, frame, previous):
    # Our transaction id on a frame of another protocol, with another unit's values.
    return [("send", frame(request.reply(foreign=True), protocol=1))]


def mbap_short(request, frame, previous):
    # The length two bytes short: the rest is left for the next read.
    return [("send", frame(request.reply(), length_offset=-2))]


def mbap_long(request, frame, previous):
    # The length three bytes long: the frame is cut short at the timeout.
    return [("send", frame(request.reply(), length_offset=3))]


def stale_before(request, frame, previous):
    return [("send", previous or frame(request.reply(foreign=True))),
            ("send", frame(request.reply()))]


def duplicated(request, frame, previous):
    right = frame(request.reply())
    return [("send", right), ("send", right)]


def _wrong_function_pdu(request):
    other = {1: 2, 3: 4, 6: 16, 16: 6}[request.function]
    if request.is_write:
        return bytes([other]) + request.pdu[1:5]
    return read_reply(other, request.address, request.count, foreign=True)


def wrong_function(request, frame, previous):
    return [("send", frame(_wrong_function_pdu(request)))]


def byte_count(delta):
    def fault(request, frame, previous):
        pdu = request.reply(foreign=True)
        if request.is_write:
            return [("send", frame(pdu))]
        data = pdu[2:]
        data = data[:delta] if delta < 0 else data + bytes(range(0x41, 0x41 + delta))
        return [("send", frame(bytes([pdu[0], len(data)]) + data))]
    return fault


def over_long(request, frame, previous):
    return [("send", frame(request.reply() + b"\x12\x34"))]


def truncated(request, frame, previous):
    whole = frame(request.reply())
    return [("send", whole[:len(whole) // 2])]


def mbap_length(request, frame, previous):
    # Alternately too long (the reader waits for bytes that never come) and
    # too short (the rest of the frame is left over for the next read).
    mbap_length.calls += 1
    return [("send", frame(request.reply(), length_offset=3 if mbap_length.calls % 2 else -2))]


mbap_length.calls = 0


def exception(request, frame, previous):
    return [("send", frame(bytes([request.function | 0x80, 4])))]


def reset_mid_reply(request, frame, previous):
    whole = frame(request.reply())
    return [("send", whole[:len(whole) // 2]), ("reset",)]


def silent(request, frame, previous):
    return []


def garbage(request, frame, previous):
    noise = random.Random(request.address)
    return [("send", bytes(noise.randrange(256) for _ in range(noise.randrange(5, 40))))]


def wrong_unit(request, frame, previous):
    return [("send", frame(request.reply(foreign=True), unit_offset=1))]


def wrong_tid(request, frame, previous):
    return [("send", frame(request.reply(), tid_offset=1))]


def wrong_echo(request, frame, previous):
    if not request.is_write:
        return [("send", frame(request.reply()))]
    address, echo = struct.unpack(">HH", request.pdu[1:5])
    return [("send", frame(bytes([request.function]) + struct.pack(">HH", address, echo ^ 1)))]


FAULTS = {
    "late_once": late,
    "late_always": late,
    "stale_before": stale_before,
    "duplicated": duplicated,
    "wrong_tid": wrong_tid,
    "wrong_unit": wrong_unit,
    "wrong_function": wrong_function,
    "truncated": truncated,
    "over_long": over_long,
    "count_short": byte_count(-2),
    "count_long": byte_count(2),
    "count_odd": byte_count(-1),
    "mbap_length": mbap_length,
    "exception": exception,
    "reset_mid_reply": reset_mid_reply,
    "silent": silent,
    "garbage": garbage,
    "wrong_echo": wrong_echo,
    "held": held,
    "stale_pause": stale_pause,
    "bad_crc_tail": bad_crc_tail,
    "thrice": thrice,
    "wrong_function_tail": wrong_function_tail,
    "wrong_protocol": wrong_protocol,
    "mbap_short": mbap_short,
    "mbap_long": mbap_long,
}


class Unit:
    """The fault switch and the event log, shared by the connections."""

    def __init__(self, unit, quiet_after=None):
        self.unit = unit
        self.quiet_after = quiet_after  # requests answered before it falls silent
        self.requests = 0
        self.lock = threading.Lock()
        self.fault = None
        self.writes_only = False
        self.once = False
        self.at = None
        self.previous = None

    def emit(self, event):
        with self.lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    def switch(self, line):
        words = line.split()
        if len(words) < 2 or words[0] != "fault" or (words[1] != "off" and words[1] not in FAULTS):
            self.emit({"error": "unknown command " + line.strip()})
            return
        with self.lock:
            self.fault = None if words[1] == "off" else words[1]
            rest = words[2:]
            self.writes_only = "writes" in rest
            self.once = "once" in rest
            self.at = None
            if "at" in rest:
                function, _, address = rest[rest.index("at") + 1].rpartition(":")
                self.at = (int(function) if function else None, int(address))
        self.emit({"fault_set": words[1]})

    def actions(self, request, frame):
        """What to send for `request`, and the fault applied (or None)."""
        with self.lock:
            fault = self.fault
            if fault is not None and self.writes_only and not request.is_write:
                fault = None
            if fault is not None and self.at is not None and (
                    request.address != self.at[1] or self.at[0] not in (None, request.function)):
                fault = None
            if fault is not None and (fault == "late_once" or self.once):
                self.fault = None
            self.requests += 1
            if self.quiet_after is not None and self.requests > self.quiet_after:
                fault = "silent"
            previous = self.previous
        handler = FAULTS[fault] if fault else None
        actions = handler(request, frame, previous) if handler else [("send", frame(request.reply()))]
        sent = [a[1] for a in actions if a[0] in ("send", "hold")]
        if sent:
            with self.lock:
                self.previous = sent[-1]
        self.emit({"request": request.function, "address": request.address,
                   "count": request.count, "values": request.values, "fault": fault})
        return actions


def serve_tcp_connection(unit, conn):
    def receive(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    holding = []
    try:
        while True:
            header = receive(7)
            tid, _, length, unit_id = struct.unpack(">HHHB", header)
            request = Request(receive(length - 1))

            def frame(pdu, tid_offset=0, unit_offset=0, length_offset=0, protocol=0,
                      crc_offset=0):
                return struct.pack(">HHHB", (tid + tid_offset) & 0xFFFF, protocol,
                                   len(pdu) + 1 + length_offset, unit_id + unit_offset) + pdu

            for data in holding:
                conn.sendall(data)
            holding = []
            for action in unit.actions(request, frame):
                if action[0] == "hold":
                    holding.append(action[1])
                elif action[0] == "sleep":
                    time.sleep(action[1])
                elif action[0] == "send":
                    conn.sendall(action[1])
                else:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    raise ConnectionError
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def serve_tcp(unit, port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    unit.emit({"ready": server.getsockname()[1]})
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve_tcp_connection, args=(unit, conn), daemon=True).start()


class RtuOnSocket:
    """A TCP connection read and written as a serial line is."""

    def __init__(self, conn):
        self.conn = conn

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def write(self, data):
        self.conn.sendall(data)

    def flush(self):
        pass

    def reset(self):
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise ConnectionError


def serve_rtu_tcp(unit, port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    unit.emit({"ready": server.getsockname()[1]})
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def serve(conn=conn):
            try:
                serve_rtu_line(unit, RtuOnSocket(conn))
            except (ConnectionError, OSError):
                pass
            finally:
                conn.close()

        threading.Thread(target=serve, daemon=True).start()


def serve_rtu(unit, device):
    import serial  # pyserial, only needed here

    line = serial.Serial(device, 9600, timeout=None)
    unit.emit({"ready": device})
    serve_rtu_line(unit, line)


def serve_rtu_line(unit, line):
    def frame(pdu, tid_offset=0, unit_offset=0, length_offset=0, protocol=0, crc_offset=0):
        body = bytes([unit.unit + unit_offset]) + pdu
        crc = crc16(body)
        return body + bytes([crc[0] ^ crc_offset, crc[1]])

    holding = []
    while True:
        head = line.read(2)
        rest = line.read(6 if head[1] != 16 else 5)
        if head[1] == 16:
            rest += line.read(rest[4] + 2)
        message = head + rest
        if crc16(message[:-2]) != message[-2:] or message[0] != unit.unit:
            continue
        for data in holding:
            line.write(data)
            line.flush()
        holding = []
        for action in unit.actions(Request(message[1:-2]), frame):
            if action[0] == "hold":
                holding.append(action[1])
            elif action[0] == "sleep":
                time.sleep(action[1])
            elif action[0] == "send":
                line.write(action[1])
                line.flush()
            else:
                line.reset()


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--rtu")
    where.add_argument("--rtu-tcp", type=int, metavar="PORT",
                       help="RTU frames on a TCP port, as a serial device server carries them")
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--quiet-after", type=int, metavar="N",
                        help="answer the first N requests, then nothing")
    parser.add_argument("--late-ms", type=int, help="how late a late reply is")
    parser.add_argument("--pause-ms", type=int, help="the pause inside a reply in parts")
    parser.add_argument("--tail-ms", type=int, help="the pause before wrong_function_tail's tail")
    args = parser.parse_args()
    global LATE_SECONDS, PAUSE_SECONDS, TAIL_SECONDS
    if args.tail_ms is not None:
        TAIL_SECONDS = args.tail_ms / 1000
    if args.late_ms is not None:
        LATE_SECONDS = args.late_ms / 1000
    if args.pause_ms is not None:
        PAUSE_SECONDS = args.pause_ms / 1000
    unit = Unit(args.unit, args.quiet_after)
    if args.port is not None:
        threading.Thread(target=serve_tcp, args=(unit, args.port), daemon=True).start()
    elif args.rtu_tcp is not None:
        threading.Thread(target=serve_rtu_tcp, args=(unit, args.rtu_tcp), daemon=True).start()
    else:
        threading.Thread(target=serve_rtu, args=(unit, args.rtu), daemon=True).start()
    for line in sys.stdin:
        unit.switch(line)
    os._exit(0)


if __name__ == "__main__":
    main()
