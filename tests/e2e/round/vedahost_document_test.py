"""vedahost --print-document end to end: the data document of rounds read from
a Modbus TCP unit built on pymodbus, as the runner exports and prints it."""
import datetime
import json
import re
import struct
import unittest

from vedatest.modbus_peer import PymodbusUnit, register_value
from vedatest.programs import run_host


def coil(address):
    return address % 3 == 0


def tenths(address):
    """The register divided by ten in single precision, widened to double."""
    return struct.unpack("<f", struct.pack("<f", register_value(address) / 10.0))[0]


def whole(address):
    return float(register_value(address))


def register_bit(address, bit):
    return (register_value(address) >> bit) & 1 == 1


def state(value, zero, one):
    return zero if value == 0 else one if value == 1 else "无效值"


# Top-level members and what the peer's map makes of them. Shared keys of the
# systems and cabinets show system 2 and cabinet 2.
MEMBERS = [
    ("回风温度设定值", tenths(3501)),
    ("来电自启动延时", whole(3513)),
    ("开/关机", state(register_value(3510), "关机", "开机")),
    ("开/关状态", state(int(coil(8001)), "关机", "开机")),
    ("电加热1状态", state(int(coil(8005)), "停止", "开启")),
    ("电源过欠压故障", state(int(coil(8017)), "正常", "故障")),
    ("电源缺相告警", state(int(coil(8019)), "正常", "故障")),
    ("回风平均温度", tenths(8005)),
    ("电源电压", whole(8014)),
    ("整机消耗功率", tenths(8087)),
    ("送风机故障", whole(8078)),
    ("送风机1故障", "告警" if register_bit(8078, 0) else "正常"),
    ("送风机2故障", "告警" if register_bit(8078, 1) else "正常"),
    ("系统1-高压开关故障", state(int(coil(8103)), "正常", "故障")),
    ("系统2-高压开关故障", state(int(coil(8143)), "正常", "故障")),
    ("高压开关", state(int(coil(8175)), "闭合", "断开")),
    ("吸气温度值1", tenths(8141)),
    ("压机变频器故障", whole(8155)),
    ("外风机累计运行时间", whole(8180)),
    ("泵柜1-氟泵入口压力传感器故障", state(int(coil(8610)), "正常", "故障")),
    ("泵柜2-氟泵入口压力传感器故障", state(int(coil(8642)), "正常", "故障")),
    ("氟泵入口压力值", tenths(8635)),
    ("氟泵目标转速", whole(8637)),
]

ALERTS = [
    ("系统运行模式-故障停机", register_bit(8001, 5)),
    ("送风机1故障", register_bit(8078, 0)),
    ("送风机2故障锁定", register_bit(8079, 1)),
    ("系统1-系统压机驱动输入电源缺相", register_bit(8115, 0)),
    ("系统1-系统其它驱动故障", register_bit(8115, 15)),
    ("系统2-系统压机启动失败", register_bit(8155, 6)),
]


def local_now():
    return datetime.datetime.now().replace(microsecond=0)


class PrintDocument(unittest.TestCase):
    def test_each_completed_round_prints_the_document_with_the_units_values(self):
        before = local_now()
        with PymodbusUnit() as unit:
            result = run_host("--tcp", f"127.0.0.1:{unit.port}", "--rounds", "2", "--interval",
                              "0", "--print-document")
        after = local_now()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        # Standard output is the documents alone (it goes through jq); the
        # driver's line of each export is on standard error.
        documents = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(len(documents), 2)
        self.assertIn("vedadud::DeviceIoControl 801", result.stderr.decode().splitlines())

        for doc in documents:
            self.assertEqual(len(doc), 240)
            self.assertEqual(len(doc["AlertArray"]), 37)
            for key, expected in MEMBERS:
                self.assertEqual(doc[key], expected, key)
                self.assertIs(type(doc[key]), type(expected), key)
            for key, expected in ALERTS:
                self.assertIs(doc["AlertArray"][key], expected, key)
            match = re.fullmatch(r"(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)", doc["更新时间"])
            self.assertIsNotNone(match, doc["更新时间"])
            self.assertNotRegex(doc["更新时间"], r"(^|[-: ])0\d")
            stamp = datetime.datetime(*map(int, match.groups()))
            self.assertTrue(before <= stamp <= after, (before, stamp, after))


if __name__ == "__main__":
    unittest.main()
