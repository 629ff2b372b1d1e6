// The unit's 147 alarms, in the order they are reported every round, with
// their names and sources. This table is the one source of every alarm name:
// the data document shows the same alarms under these names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/record_source.h"

namespace vedadud_alarms {

// Ties each alarm name to one place in the poll record and tells from that place whether the alarm
// is active. Bit and RegisterBit turn a Modbus address into a record offset while kAlarms is
// compiled, so a round does no address arithmetic. RunCheckThreshold then walks kAlarms in order
// and calls IsActive on each row it reports, with the current record. The static_asserts at the
// end check the finished table, so a bad row stops the build instead of reading wrong bytes at run
// time. The table is constant, and the record is only read.
enum class SourceKind : std::uint8_t {
  kBitByte,      // one byte of a bit block; active when not 0
  kRegisterBit,  // bit n of a holding register; active when 1
};

// An aggregate with no constructor: Bit and RegisterBit fill the fields by position, so reordering
// them here means changing both helpers as well.
struct AlarmDef {
  // Points at a string literal, which lives as long as the program, so rows hold no copy.
  // RunCheckThreshold also uses this text as the key into the id map; changing even one byte makes
  // that lookup miss, and in a mode that uses the map the alarm is then skipped.
  const char* name;
  SourceKind kind;
  int address;         // Modbus bit or holding register
  // Read only for kRegisterBit rows; Bit stores 0 here.
  std::uint8_t bit;    // register bit, 0 = least significant
  // Derived by the helpers from the same number as the address, so the two agree as long as rows
  // are built through them. IsActive reads through this field alone.
  std::size_t offset;  // record offset of the byte or register

  // The alarm's state in `record`.
  bool IsActive(const vedadud_Data_t& record) const {
    // Compares the whole byte with zero, so a stored value other than 1 also counts as active.
    if (kind == SourceKind::kBitByte) return vedadud_record::ReadBit(record, offset) != 0;
    // Shifts the wanted bit down to position 0 and masks off the rest. For position 45 (bit 5), a
    // register value of 0x0020 gives 1 and is active, while 0x0040 gives 2, whose lowest bit is 0,
    // and is not. The shift suits a 16-bit register only for bits 0 to 15, which SourcesResolve
    // enforces.
    return ((vedadud_record::ReadRegister(record, offset) >> bit) & 1u) != 0;
  }
};

// Must stay constexpr, like the offset function it calls, because kAlarms is built from it at
// compile time. The same number may also appear in a RegisterBit row: 8078 is a bit at position 41
// and a register at positions 46 and 47, and each helper resolves it with its own offset function.
constexpr AlarmDef Bit(const char* name, int address) {
  return {name, SourceKind::kBitByte, address, 0, vedadud_record::BitOffset(address)};
}
constexpr AlarmDef RegisterBit(const char* name, int address, int bit) {
  // The cast is required because braces do not allow narrowing an int parameter to a byte. A bit
  // of -1 becomes 255 here, which SourcesResolve then rejects, as it does 16 and above.
  return {name, SourceKind::kRegisterBit, address, static_cast<std::uint8_t>(bit),
          vedadud_record::RegisterOffset(address)};
}

// Positions 1-49 indoor unit, 50-115 compressor systems (17 bit alarms of
// system 1, of system 2, then 16 drive-fault bits of each), 116-147 pump
// cabinets (16 of cabinet 1, then of cabinet 2).
inline constexpr AlarmDef kAlarms[] = {
    Bit("电源过欠压故障", 8017),                              // 1
    Bit("电源逆相告警", 8018),                                // 2
    Bit("电源缺相告警", 8019),                                // 3
    Bit("电加热故障告警", 8020),                              // 4
    Bit("电极加湿器故障", 8021),                              // 5
    Bit("机组烟雾告警", 8022),                                // 6
    Bit("机组水浸告警", 8023),                                // 7
    Bit("湿膜低水位报警", 8024),                              // 8
    Bit("湿膜水位开关故障", 8025),                            // 9
    Bit("室内机主控EEPROM故障", 8026),                        // 10
    Bit("远程通讯故障", 8027),                                // 11
    Bit("触摸屏通讯故障", 8028),                              // 12
    Bit("本地联网通讯故障", 8029),                            // 13
    Bit("电加热保护锁定", 8031),                              // 14
    Bit("过滤网堵塞", 8032),                                  // 15
    Bit("回风高温报警", 8043),                                // 16
    Bit("回风低温报警", 8044),                                // 17
    Bit("回风高湿报警", 8045),                                // 18
    Bit("回风低湿报警", 8046),                                // 19
    Bit("送风高温告警", 8047),                                // 20
    Bit("送风低温告警", 8048),                                // 21
    Bit("回风温度传感器1故障", 8049),                         // 22
    Bit("回风湿度传感器故障", 8052),                          // 23
    Bit("送风温度传感器1故障", 8053),                         // 24
    Bit("送风湿度传感器故障", 8056),                          // 25
    Bit("远程温湿度传感器1故障", 8057),                       // 26
    Bit("远程温湿度传感器2故障", 8058),                       // 27
    Bit("远程温湿度传感器3故障", 8059),                       // 28
    Bit("远程温湿度传感器4故障", 8060),                       // 29
    Bit("远程温湿度传感器5故障", 8061),                       // 30
    Bit("远程温湿度传感器6故障", 8062),                       // 31
    Bit("冷凝水排水故障", 8063),                              // 32
    Bit("风压差传感器故障", 8064),                            // 33
    Bit("冷凝水高水位保护", 8066),                            // 34
    Bit("滤网维护", 8068),                                    // 35
    Bit("智能电表通讯故障", 8069),                            // 36
    Bit("电源欠压告警", 8071),                                // 37
    Bit("电源过压告警", 8072),                                // 38
    Bit("A路电源故障", 8074),                                 // 39
    Bit("B路电源故障", 8075),                                 // 40
    Bit("ATS通讯故障", 8078),                                 // 41
    Bit("防雷器故障", 8079),                                  // 42
    Bit("送风机1通讯故障", 8080),                             // 43
    Bit("送风机2通讯故障", 8081),                             // 44
    RegisterBit("系统运行模式-故障停机", 8001, 5),            // 45
    RegisterBit("送风机1故障", 8078, 0),                      // 46
    RegisterBit("送风机2故障", 8078, 1),                      // 47
    RegisterBit("送风机1故障锁定", 8079, 0),                  // 48
    RegisterBit("送风机2故障锁定", 8079, 1),                  // 49
    Bit("系统1-排气高压告警", 8101),                          // 50
    Bit("系统1-吸气低压告警", 8102),                          // 51
    Bit("系统1-高压开关故障", 8103),                          // 52
    Bit("系统1-低压开关故障", 8104),                          // 53
    Bit("系统1-液管温度传感器故障", 8105),                    // 54
    Bit("系统1-排气温度传感器故障", 8106),                    // 55
    Bit("系统1-压缩机驱动通讯故障", 8108),                    // 56
    Bit("系统1-吸气压力传感器故障", 8109),                    // 57
    Bit("系统1-吸气温度传感器1故障", 8110),                   // 58
    Bit("系统1-排气温度过高", 8113),                          // 59
    Bit("系统1-盘管防冻结告警", 8117),                        // 60
    Bit("系统1-排气高温告警锁定", 8120),                      // 61
    Bit("系统1-排气高压告警锁定", 8121),                      // 62
    Bit("系统1-吸气低压告警锁定", 8124),                      // 63
    Bit("系统1-压机驱动故障锁定", 8127),                      // 64
    Bit("系统1-系统冷媒不足", 8133),                          // 65
    Bit("系统1-系统冷媒严重不足", 8134),                      // 66
    Bit("系统2-排气高压告警", 8141),                          // 67
    Bit("系统2-吸气低压告警", 8142),                          // 68
    Bit("系统2-高压开关故障", 8143),                          // 69
    Bit("系统2-低压开关故障", 8144),                          // 70
    Bit("系统2-液管温度传感器故障", 8145),                    // 71
    Bit("系统2-排气温度传感器故障", 8146),                    // 72
    Bit("系统2-压缩机驱动通讯故障", 8148),                    // 73
    Bit("系统2-吸气压力传感器故障", 8149),                    // 74
    Bit("系统2-吸气温度传感器1故障", 8150),                   // 75
    Bit("系统2-排气温度过高", 8153),                          // 76
    Bit("系统2-盘管防冻结告警", 8157),                        // 77
    Bit("系统2-排气高温告警锁定", 8160),                      // 78
    Bit("系统2-排气高压告警锁定", 8161),                      // 79
    Bit("系统2-吸气低压告警锁定", 8164),                      // 80
    Bit("系统2-压机驱动故障锁定", 8167),                      // 81
    Bit("系统2-系统冷媒不足", 8173),                          // 82
    Bit("系统2-系统冷媒严重不足", 8174),                      // 83
    RegisterBit("系统1-系统压机驱动输入电源缺相", 8115, 0),   // 84
    RegisterBit("系统1-系统压机驱动输入电源逆相", 8115, 1),   // 85
    RegisterBit("系统1-系统压机驱动软件保护", 8115, 2),       // 86
    RegisterBit("系统1-系统压机驱动直流母线过压", 8115, 3),   // 87
    RegisterBit("系统1-系统压机驱动直流母线欠压", 8115, 4),   // 88
    RegisterBit("系统1-系统压机驱动IPM温度过高", 8115, 5),    // 89
    RegisterBit("系统1-系统压机启动失败", 8115, 6),           // 90
    RegisterBit("系统1-系统压机控制失步", 8115, 7),           // 91
    RegisterBit("系统1-系统压机驱动IPM故障", 8115, 8),        // 92
    RegisterBit("系统1-系统压缩机过流", 8115, 9),             // 93
    RegisterBit("系统1-系统压机驱动IPM电路故障", 8115, 10),   // 94
    RegisterBit("系统1-系统压机异常", 8115, 11),              // 95
    RegisterBit("系统1-系统压机驱动过载", 8115, 12),          // 96
    RegisterBit("系统1-系统压机驱动拨码错误", 8115, 13),      // 97
    RegisterBit("系统1-系统压机驱动母线电压突变", 8115, 14),  // 98
    RegisterBit("系统1-系统其它驱动故障", 8115, 15),          // 99
    RegisterBit("系统2-系统压机驱动输入电源缺相", 8155, 0),   // 100
    RegisterBit("系统2-系统压机驱动输入电源逆相", 8155, 1),   // 101
    RegisterBit("系统2-系统压机驱动软件保护", 8155, 2),       // 102
    RegisterBit("系统2-系统压机驱动直流母线过压", 8155, 3),   // 103
    RegisterBit("系统2-系统压机驱动直流母线欠压", 8155, 4),   // 104
    RegisterBit("系统2-系统压机驱动IPM温度过高", 8155, 5),    // 105
    RegisterBit("系统2-系统压机启动失败", 8155, 6),           // 106
    RegisterBit("系统2-系统压机控制失步", 8155, 7),           // 107
    RegisterBit("系统2-系统压机驱动IPM故障", 8155, 8),        // 108
    RegisterBit("系统2-系统压缩机过流", 8155, 9),             // 109
    RegisterBit("系统2-系统压机驱动IPM电路故障", 8155, 10),   // 110
    RegisterBit("系统2-系统压机异常", 8155, 11),              // 111
    RegisterBit("系统2-系统压机驱动过载", 8155, 12),          // 112
    RegisterBit("系统2-系统压机驱动拨码错误", 8155, 13),      // 113
    RegisterBit("系统2-系统压机驱动母线电压突变", 8155, 14),  // 114
    RegisterBit("系统2-系统其它驱动故障", 8155, 15),          // 115
    Bit("泵柜1-泵柜环温传感器故障", 8609),                    // 116
    Bit("泵柜1-氟泵入口压力传感器故障", 8610),                // 117
    Bit("泵柜1-氟泵出口压力传感器故障", 8611),                // 118
    Bit("泵柜1-泵柜驱动器故障锁定", 8614),                    // 119
    Bit("泵柜1-泵柜驱动器故障", 8615),                        // 120
    Bit("泵柜1-泵柜驱动器通讯故障", 8616),                    // 121
    Bit("泵柜1-氟泵高扬程告警", 8617),                        // 122
    Bit("泵柜1-氟泵低扬程告警", 8618),                        // 123
    Bit("泵柜1-氟泵高扬程锁定告警", 8620),                    // 124
    Bit("泵柜1-氟泵低扬程锁定告警", 8621),                    // 125
    Bit("泵柜1-外机环境温度传感器故障", 8624),                // 126
    Bit("泵柜1-外机压力传感器故障", 8625),                    // 127
    Bit("泵柜1-外机过零信号故障", 8626),                      // 128
    Bit("泵柜1-外机EE故障", 8627),                            // 129
    Bit("泵柜1-外机与室内机通讯故障", 8631),                  // 130
    Bit("泵柜1-泵柜与室内机通讯故障", 8632),                  // 131
    Bit("泵柜2-泵柜环温传感器故障", 8641),                    // 132
    Bit("泵柜2-氟泵入口压力传感器故障", 8642),                // 133
    Bit("泵柜2-氟泵出口压力传感器故障", 8643),                // 134
    Bit("泵柜2-泵柜驱动器故障锁定", 8646),                    // 135
    Bit("泵柜2-泵柜驱动器故障", 8647),                        // 136
    Bit("泵柜2-泵柜驱动器通讯故障", 8648),                    // 137
    Bit("泵柜2-氟泵高扬程告警", 8649),                        // 138
    Bit("泵柜2-氟泵低扬程告警", 8650),                        // 139
    Bit("泵柜2-氟泵高扬程锁定告警", 8652),                    // 140
    Bit("泵柜2-氟泵低扬程锁定告警", 8653),                    // 141
    Bit("泵柜2-外机环境温度传感器故障", 8656),                // 142
    Bit("泵柜2-外机压力传感器故障", 8657),                    // 143
    Bit("泵柜2-外机过零信号故障", 8658),                      // 144
    Bit("泵柜2-外机EE故障", 8659),                            // 145
    Bit("泵柜2-外机与室内机通讯故障", 8663),                  // 146
    Bit("泵柜2-泵柜与室内机通讯故障", 8664),                  // 147
};

// Taken from the array itself, so it follows every added or removed row, and it bounds the pair
// search below.
constexpr std::size_t kAlarmCount = sizeof kAlarms / sizeof kAlarms[0];

// The definition at list position `position` (1-based).
constexpr const AlarmDef& AtPosition(std::size_t position) { return kAlarms[position - 1]; }

// Compares byte by byte in plain code because std::strcmp cannot be relied on in a constant
// expression. Multibyte names need no special care: equal texts in one encoding have equal bytes.
constexpr bool SameText(const char* a, const char* b) {
  // Testing only the end of `a` is enough: if `b` ends first, its terminator differs from the
  // current byte of `a` and the loop stops, so neither text is read past its end.
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // Equal here only when both texts ended together. "AB" against "ABC" stops at the terminator
  // against 'C' and gives false.
  return *a == *b;
}

// IsActive uses offset and bit without checking them, so this is where both are held to usable
// values.
constexpr bool SourcesResolve() {
  for (const AlarmDef& alarm : kAlarms) {
    if (alarm.offset == vedadud_record::kNowhere || alarm.bit > 15) return false;
  }
  return true;
}

// Starting j at i + 1 visits each pair once and never compares a row with itself: 147 * 146 / 2 =
// 10731 pairs, all during compilation.
constexpr bool NamesAndSourcesUnique() {
  for (std::size_t i = 0; i < kAlarmCount; ++i) {
    for (std::size_t j = i + 1; j < kAlarmCount; ++j) {
      // Two rows with one name would find the same entry in the id map and be reported under one
      // id.
      if (SameText(kAlarms[i].name, kAlarms[j].name)) return false;
      // All three must match to count as the same source. Positions 84 to 99 share register 8115
      // and its offset and differ only in the bit; for two bit-block rows the bit is 0 in both, so
      // the offset decides.
      if (kAlarms[i].kind == kAlarms[j].kind && kAlarms[i].offset == kAlarms[j].offset &&
          kAlarms[i].bit == kAlarms[j].bit) {
        return false;
      }
    }
  }
  return true;
}

// Adding or removing an alarm means changing this number along with the position comments and
// group ranges above, since later rows shift.
static_assert(kAlarmCount == 147, "the unit has 147 alarms");
static_assert(SourcesResolve(), "every alarm source lies in a polled block");
static_assert(NamesAndSourcesUnique(), "alarm names and sources are unique");
// Resolving is not enough: if the record layout moved, offsets could still be valid yet point at
// other data. These samples pin the first row, the first register row, the first drive-fault row
// of each system and the last row. The two drive-fault registers also show the spacing: 8155 -
// 8115 is 40 registers of 2 bytes, and 473 - 393 is 80.
static_assert(AtPosition(1).offset == 54 && AtPosition(45).offset == 119 &&
                  AtPosition(84).offset == 393 && AtPosition(100).offset == 473 &&
                  AtPosition(147).offset == 588,
              "alarm sources sit at their record offsets");

}  // namespace vedadud_alarms
