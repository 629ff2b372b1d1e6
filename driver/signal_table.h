// The members of the data document: one row per member, in the order a
// rendering writes them, grouped in passes over the record's blocks.
//
// Each row names its source by Modbus address and states the record offset it
// expects; the checks at the end hold both against the poll plan. Alarm rows
// name an alarm of the alarm table by its list position and take their key
// from it, so the document and the alarm reports cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/alarm_table.h"
#include "driver/poll_plan.h"
#include "driver/record_source.h"

namespace vedadud_signals {

// Keys and texts of the document outside the rows.
inline constexpr char kUpdateTimeKey[] = "更新时间";
inline constexpr char kAlertArrayKey[] = "AlertArray";
inline constexpr char kInvalidText[] = "无效值";  // a state source other than 0 or 1
inline constexpr char kFlagSetText[] = "告警";
inline constexpr char kFlagClearText[] = "正常";

// The texts of a state source that holds 0 or 1.
struct TextFamily {
  const char* zero;
  const char* one;
};

// Rows name their family by this index rather than by address, so that the
// checks below stay constant expressions in every build (sanitizers included).
enum class Texts : std::uint8_t { kNone, kRun, kOperation, kFault, kValve, kContact };
inline constexpr Texts kRunTexts = Texts::kRun;
inline constexpr Texts kOperationTexts = Texts::kOperation;
inline constexpr Texts kFaultTexts = Texts::kFault;
inline constexpr Texts kValveTexts = Texts::kValve;
inline constexpr Texts kContactTexts = Texts::kContact;

inline constexpr TextFamily kTextFamilies[] = {
    {nullptr, nullptr},  // kNone
    {"关机", "开机"},    // kRun
    {"停止", "开启"},    // kOperation
    {"正常", "故障"},    // kFault
    {"关闭", "开启"},    // kValve
    {"闭合", "断开"},    // kContact
};

constexpr const TextFamily& FamilyOf(Texts texts) {
  return kTextFamilies[static_cast<std::size_t>(texts)];
}

enum class Conversion : std::uint8_t {
  kTenths,     // register / 10 in single precision, as a real
  kWhole,      // register as a real
  kStateText,  // register (16-bit) or bit (byte): 0, 1 or anything else as a text
  kFlagBit,    // one bit of a register: flag text at the top level and a
               // boolean under the same key in "AlertArray"
};

struct SignalDef {
  const char* key;
  Conversion conversion;
  vedadud_poll::Table table;
  int address;                     // Modbus holding register or bit
  std::size_t offset;              // record offset of the register or bit byte
  Texts texts = Texts::kNone;      // kStateText only
  std::uint8_t bit = 0;            // kFlagBit only, 0 = least significant
  std::size_t alarm_position = 0;  // 1-based position in the alarm table; 0: no alarm
};

constexpr SignalDef Tenths(const char* key, int address, std::size_t offset) {
  return {key, Conversion::kTenths, vedadud_poll::Table::kRegisters, address, offset};
}
constexpr SignalDef Whole(const char* key, int address, std::size_t offset) {
  return {key, Conversion::kWhole, vedadud_poll::Table::kRegisters, address, offset};
}
constexpr SignalDef RegisterState(const char* key, int address, std::size_t offset, Texts texts) {
  return {key, Conversion::kStateText, vedadud_poll::Table::kRegisters, address, offset, texts};
}
constexpr SignalDef BitState(const char* key, int address, std::size_t offset, Texts texts) {
  return {key, Conversion::kStateText, vedadud_poll::Table::kBits, address, offset, texts};
}
// A bit alarm, shown with the fault texts under the alarm's name.
constexpr SignalDef AlarmState(std::size_t position, int address, std::size_t offset) {
  return {vedadud_alarms::AtPosition(position).name,
          Conversion::kStateText,
          vedadud_poll::Table::kBits,
          address,
          offset,
          kFaultTexts,
          0,
          position};
}
// A register-bit alarm, shown as flag text and alert flag under the alarm's name.
constexpr SignalDef AlarmFlag(std::size_t position, int address, std::size_t offset, int bit) {
  return {vedadud_alarms::AtPosition(position).name,
          Conversion::kFlagBit,
          vedadud_poll::Table::kRegisters,
          address,
          offset,
          Texts::kNone,
          static_cast<std::uint8_t>(bit),
          position};
}

// Rows of one pass, for range-for.
struct Pass {
  const SignalDef* first;
  std::size_t count;

  constexpr const SignalDef* begin() const { return first; }
  constexpr const SignalDef* end() const { return first + count; }
};
template <std::size_t N>
constexpr Pass PassOver(const SignalDef (&rows)[N]) {
  return {rows, N};
}

// Indoor unit set-points, alarm limits, on/off command and restart delay:
// holding registers 3501-3517.
inline constexpr SignalDef kSetpointRegisters[] = {
    Tenths("回风温度设定值", 3501, 4),              // return-air temperature set-point
    Tenths("送风温度设定值", 3502, 6),              // supply-air temperature set-point
    Tenths("回风湿度设定值", 3505, 12),             // return-air humidity set-point
    Tenths("室内回风高温告警值", 3506, 14),         // return-air high-temperature alarm limit
    Tenths("室内回风低温告警值", 3507, 16),         // return-air low-temperature alarm limit
    Tenths("室内回风高湿告警值", 3508, 18),         // return-air high-humidity alarm limit
    Tenths("室内回风低湿告警值", 3509, 20),         // return-air low-humidity alarm limit
    RegisterState("开/关机", 3510, 22, kRunTexts),  // unit on/off command
    Whole("来电自启动延时", 3513, 28),              // restart delay after power returns
    Tenths("室内送风高温告警值", 3514, 30),         // supply-air high-temperature alarm limit
    Tenths("室内送风低温告警值", 3515, 32),         // supply-air low-temperature alarm limit
};

// Indoor unit on/off state, actuators and bit alarms: bits 8001-8081. A bit
// alarm shows "故障" for 1 whatever its name says.
inline constexpr SignalDef kIndoorBits[] = {
    BitState("开/关状态", 8001, 38, kRunTexts),          // unit on/off state
    BitState("电加热1状态", 8005, 42, kOperationTexts),  // electric heater 1
    BitState("送风机控制", 8007, 44, kOperationTexts),   // supply fan
    BitState("远程开关", 8010, 47, kOperationTexts),     // remote on/off input
    BitState("高水位开关", 8011, 48, kOperationTexts),   // high-water-level switch
    BitState("进水电磁阀", 8013, 50, kOperationTexts),   // water inlet solenoid valve
    BitState("冷凝水水泵", 8014, 51, kOperationTexts),   // condensate pump
    AlarmState(1, 8017, 54),                             // supply over/under-voltage fault
    AlarmState(2, 8018, 55),                             // supply phase reversal
    AlarmState(3, 8019, 56),                             // supply phase loss
    AlarmState(4, 8020, 57),                             // electric heater fault
    AlarmState(5, 8021, 58),                             // electrode humidifier fault
    AlarmState(6, 8022, 59),                             // smoke alarm
    AlarmState(7, 8023, 60),                             // water leak alarm
    AlarmState(8, 8024, 61),                             // wet-film humidifier low water level
    AlarmState(9, 8025, 62),                             // wet-film water-level switch fault
    AlarmState(10, 8026, 63),                            // indoor controller EEPROM fault
    AlarmState(11, 8027, 64),                            // remote communication fault
    AlarmState(12, 8028, 65),                            // touch-screen communication fault
    AlarmState(13, 8029, 66),                            // local network communication fault
    AlarmState(14, 8031, 68),                            // electric heater protection lock-out
    AlarmState(15, 8032, 69),                            // filter clogged
    AlarmState(16, 8043, 80),                            // return-air high temperature
    AlarmState(17, 8044, 81),                            // return-air low temperature
    AlarmState(18, 8045, 82),                            // return-air high humidity
    AlarmState(19, 8046, 83),                            // return-air low humidity
    AlarmState(20, 8047, 84),                            // supply-air high temperature
    AlarmState(21, 8048, 85),                            // supply-air low temperature
    AlarmState(22, 8049, 86),                            // return-air temperature sensor 1 fault
    AlarmState(23, 8052, 89),                            // return-air humidity sensor fault
    AlarmState(24, 8053, 90),                            // supply-air temperature sensor 1 fault
    AlarmState(25, 8056, 93),                            // supply-air humidity sensor fault
    AlarmState(26, 8057, 94),   // remote temperature/humidity sensor 1 fault
    AlarmState(27, 8058, 95),   // remote temperature/humidity sensor 2 fault
    AlarmState(28, 8059, 96),   // remote temperature/humidity sensor 3 fault
    AlarmState(29, 8060, 97),   // remote temperature/humidity sensor 4 fault
    AlarmState(30, 8061, 98),   // remote temperature/humidity sensor 5 fault
    AlarmState(31, 8062, 99),   // remote temperature/humidity sensor 6 fault
    AlarmState(32, 8063, 100),  // condensate drain fault
    AlarmState(33, 8064, 101),  // air differential-pressure sensor fault
    AlarmState(34, 8066, 103),  // condensate high-level protection
    AlarmState(35, 8068, 105),  // filter maintenance due
    AlarmState(36, 8069, 106),  // power meter communication fault
    AlarmState(37, 8071, 108),  // supply under-voltage
    AlarmState(38, 8072, 109),  // supply over-voltage
    AlarmState(39, 8074, 111),  // power feed A fault
    AlarmState(40, 8075, 112),  // power feed B fault
    AlarmState(41, 8078, 115),  // transfer switch communication fault
    AlarmState(42, 8079, 116),  // surge protector fault
    AlarmState(43, 8080, 117),  // supply fan 1 communication fault
    AlarmState(44, 8081, 118),  // supply fan 2 communication fault
};

// Indoor unit measurements, demands, counters, modes and three flag words:
// holding registers 8001-8087.
inline constexpr SignalDef kIndoorRegisters[] = {
    Whole("系统运行模式", 8001, 119),          // unit run-mode word
    AlarmFlag(45, 8001, 119, 5),               // fault shutdown
    Tenths("送风平均温度", 8003, 123),         // average supply-air temperature
    Tenths("回风平均温度", 8005, 127),         // average return-air temperature
    Tenths("机组回风湿度", 8006, 129),         // return-air humidity
    Whole("机组累计运行时间", 8007, 131),      // unit running time
    Tenths("机组送风温度1", 8008, 133),        // supply-air temperature 1
    Tenths("机组回风温度1", 8011, 139),        // return-air temperature 1
    Whole("电源电压", 8014, 145),              // supply voltage
    Tenths("机组送风湿度", 8015, 147),         // supply-air humidity
    Whole("室内制冷需求", 8016, 149),          // cooling demand
    Whole("室内加热需求", 8017, 151),          // heating demand
    Whole("室内加湿需求", 8018, 153),          // humidification demand
    Whole("室内除湿需求", 8019, 155),          // dehumidification demand
    Whole("加湿器累计运行时间", 8020, 157),    // humidifier running time
    Whole("过滤网累计运行时间", 8021, 159),    // filter running time
    Whole("送风机1目标转速", 8024, 165),       // supply fan 1 target speed
    Whole("过滤网压差值", 8028, 173),          // filter differential pressure
    Whole("送风机累计运行时间", 8029, 175),    // supply fan running time
    Whole("1#电加热累计运行时间", 8030, 177),  // electric heater 1 running time
    Whole("机组运行子模式", 8047, 211),        // unit run sub-mode
    Tenths("远程送回风温度1", 8048, 213),      // remote air temperature 1
    Tenths("远程送回风温度2", 8049, 215),      // remote air temperature 2
    Tenths("远程送回风温度3", 8050, 217),      // remote air temperature 3
    Tenths("远程送回风温度4", 8051, 219),      // remote air temperature 4
    Tenths("远程送回风温度5", 8052, 221),      // remote air temperature 5
    Tenths("远程送回风温度6", 8053, 223),      // remote air temperature 6
    Whole("低载制冷/除湿模式", 8063, 243),     // low-load cooling/dehumidifying mode
    Whole("防凝露运行模式", 8066, 249),        // anti-condensation mode
    Whole("压机子模式运行时间", 8067, 251),    // compressor sub-mode running time
    Whole("混合子模式运行时间", 8068, 253),    // mixed sub-mode running time
    Whole("氟泵子模式运行时间", 8069, 255),    // pump sub-mode running time
    Whole("A路供电状态", 8070, 257),           // power feed A state
    Whole("B路供电状态", 8071, 259),           // power feed B state
    Tenths("远程送回风湿度1", 8072, 261),      // remote air humidity 1
    Tenths("远程送回风湿度2", 8073, 263),      // remote air humidity 2
    Tenths("远程送回风湿度3", 8074, 265),      // remote air humidity 3
    Tenths("远程送回风湿度4", 8075, 267),      // remote air humidity 4
    Tenths("远程送回风湿度5", 8076, 269),      // remote air humidity 5
    Tenths("远程送回风湿度6", 8077, 271),      // remote air humidity 6
    Whole("送风机故障", 8078, 273),            // supply fan fault word
    AlarmFlag(46, 8078, 273, 0),               // supply fan 1 fault
    AlarmFlag(47, 8078, 273, 1),               // supply fan 2 fault
    Whole("送风机故障锁定", 8079, 275),        // supply fan lock-out word
    AlarmFlag(48, 8079, 275, 0),               // supply fan 1 fault lock-out
    AlarmFlag(49, 8079, 275, 1),               // supply fan 2 fault lock-out
    Tenths("室内回风露点值", 8080, 277),       // return-air dew point
    Tenths("A相电压", 8081, 279),              // phase A voltage
    Tenths("B相电压", 8082, 281),              // phase B voltage
    Tenths("C相电压", 8083, 283),              // phase C voltage
    Tenths("A相电流", 8084, 285),              // phase A current
    Tenths("B相电流", 8085, 287),              // phase B current
    Tenths("C相电流", 8086, 289),              // phase C current
    Tenths("整机消耗功率", 8087, 291),         // unit power consumption
};

// Compressor system 1: bit alarms and the states of compressor, liquid-line
// valve and pressure switches, bits 8101-8136.
inline constexpr SignalDef kSystemBits1[] = {
    AlarmState(50, 8101, 293),                       // discharge high pressure
    AlarmState(51, 8102, 294),                       // suction low pressure
    AlarmState(52, 8103, 295),                       // high-pressure switch fault
    AlarmState(53, 8104, 296),                       // low-pressure switch fault
    AlarmState(54, 8105, 297),                       // liquid-line temperature sensor fault
    AlarmState(55, 8106, 298),                       // discharge temperature sensor fault
    AlarmState(56, 8108, 300),                       // compressor drive communication fault
    AlarmState(57, 8109, 301),                       // suction pressure sensor fault
    AlarmState(58, 8110, 302),                       // suction temperature sensor 1 fault
    AlarmState(59, 8113, 305),                       // discharge temperature too high
    AlarmState(60, 8117, 309),                       // coil anti-freeze
    AlarmState(61, 8120, 312),                       // discharge high-temperature lock-out
    AlarmState(62, 8121, 313),                       // discharge high-pressure lock-out
    AlarmState(63, 8124, 316),                       // suction low-pressure lock-out
    AlarmState(64, 8127, 319),                       // compressor drive fault lock-out
    BitState("压缩机", 8131, 323, kValveTexts),      // compressor
    BitState("液管电磁阀", 8132, 324, kValveTexts),  // liquid-line solenoid valve
    AlarmState(65, 8133, 325),                       // refrigerant low
    AlarmState(66, 8134, 326),                       // refrigerant very low
    BitState("高压开关", 8135, 327, kContactTexts),  // high-pressure switch
    BitState("低压开关", 8136, 328, kContactTexts),  // low-pressure switch
};

// Compressor system 2: bits 8141-8176, laid out as system 1.
inline constexpr SignalDef kSystemBits2[] = {
    AlarmState(67, 8141, 329),                       // discharge high pressure
    AlarmState(68, 8142, 330),                       // suction low pressure
    AlarmState(69, 8143, 331),                       // high-pressure switch fault
    AlarmState(70, 8144, 332),                       // low-pressure switch fault
    AlarmState(71, 8145, 333),                       // liquid-line temperature sensor fault
    AlarmState(72, 8146, 334),                       // discharge temperature sensor fault
    AlarmState(73, 8148, 336),                       // compressor drive communication fault
    AlarmState(74, 8149, 337),                       // suction pressure sensor fault
    AlarmState(75, 8150, 338),                       // suction temperature sensor 1 fault
    AlarmState(76, 8153, 341),                       // discharge temperature too high
    AlarmState(77, 8157, 345),                       // coil anti-freeze
    AlarmState(78, 8160, 348),                       // discharge high-temperature lock-out
    AlarmState(79, 8161, 349),                       // discharge high-pressure lock-out
    AlarmState(80, 8164, 352),                       // suction low-pressure lock-out
    AlarmState(81, 8167, 355),                       // compressor drive fault lock-out
    BitState("压缩机", 8171, 359, kValveTexts),      // compressor
    BitState("液管电磁阀", 8172, 360, kValveTexts),  // liquid-line solenoid valve
    AlarmState(82, 8173, 361),                       // refrigerant low
    AlarmState(83, 8174, 362),                       // refrigerant very low
    BitState("高压开关", 8175, 363, kContactTexts),  // high-pressure switch
    BitState("低压开关", 8176, 364, kContactTexts),  // low-pressure switch
};

// Compressor system 1: measurements, counters and the drive-fault word,
// holding registers 8101-8140.
inline constexpr SignalDef kSystemRegisters1[] = {
    Tenths("吸气温度值1", 8101, 365),        // suction temperature 1
    Tenths("排气温度值", 8102, 367),         // discharge temperature
    Whole("EEV1开度", 8103, 369),            // expansion valve 1 opening
    Tenths("吸气过热度1", 8104, 371),        // suction superheat 1
    Whole("压缩机运行频率", 8105, 373),      // compressor frequency
    Tenths("吸气压力值", 8107, 377),         // suction pressure
    Whole("氟泵累计运行时间", 8108, 379),    // pump running time
    Whole("压机累计运行时间", 8110, 383),    // compressor running time
    Whole("压机变频器故障", 8115, 393),      // compressor inverter fault word
    AlarmFlag(84, 8115, 393, 0),             // drive input phase loss
    AlarmFlag(85, 8115, 393, 1),             // drive input phase reversal
    AlarmFlag(86, 8115, 393, 2),             // drive software protection
    AlarmFlag(87, 8115, 393, 3),             // drive DC bus over-voltage
    AlarmFlag(88, 8115, 393, 4),             // drive DC bus under-voltage
    AlarmFlag(89, 8115, 393, 5),             // drive power module over-temperature
    AlarmFlag(90, 8115, 393, 6),             // compressor start failure
    AlarmFlag(91, 8115, 393, 7),             // compressor loss of synchronism
    AlarmFlag(92, 8115, 393, 8),             // drive power module fault
    AlarmFlag(93, 8115, 393, 9),             // compressor over-current
    AlarmFlag(94, 8115, 393, 10),            // drive power module circuit fault
    AlarmFlag(95, 8115, 393, 11),            // compressor abnormal
    AlarmFlag(96, 8115, 393, 12),            // drive overload
    AlarmFlag(97, 8115, 393, 13),            // drive switch-setting error
    AlarmFlag(98, 8115, 393, 14),            // drive bus voltage jump
    AlarmFlag(99, 8115, 393, 15),            // other drive fault
    Whole("系统运行子模式", 8123, 409),      // system run sub-mode
    Whole("外风机累计运行时间", 8140, 443),  // outdoor fan running time
};

// Compressor system 2: holding registers 8141-8180, laid out as system 1.
inline constexpr SignalDef kSystemRegisters2[] = {
    Tenths("吸气温度值1", 8141, 445),        // suction temperature 1
    Tenths("排气温度值", 8142, 447),         // discharge temperature
    Whole("EEV1开度", 8143, 449),            // expansion valve 1 opening
    Tenths("吸气过热度1", 8144, 451),        // suction superheat 1
    Whole("压缩机运行频率", 8145, 453),      // compressor frequency
    Tenths("吸气压力值", 8147, 457),         // suction pressure
    Whole("氟泵累计运行时间", 8148, 459),    // pump running time
    Whole("压机累计运行时间", 8150, 463),    // compressor running time
    Whole("压机变频器故障", 8155, 473),      // compressor inverter fault word
    AlarmFlag(100, 8155, 473, 0),            // drive input phase loss
    AlarmFlag(101, 8155, 473, 1),            // drive input phase reversal
    AlarmFlag(102, 8155, 473, 2),            // drive software protection
    AlarmFlag(103, 8155, 473, 3),            // drive DC bus over-voltage
    AlarmFlag(104, 8155, 473, 4),            // drive DC bus under-voltage
    AlarmFlag(105, 8155, 473, 5),            // drive power module over-temperature
    AlarmFlag(106, 8155, 473, 6),            // compressor start failure
    AlarmFlag(107, 8155, 473, 7),            // compressor loss of synchronism
    AlarmFlag(108, 8155, 473, 8),            // drive power module fault
    AlarmFlag(109, 8155, 473, 9),            // compressor over-current
    AlarmFlag(110, 8155, 473, 10),           // drive power module circuit fault
    AlarmFlag(111, 8155, 473, 11),           // compressor abnormal
    AlarmFlag(112, 8155, 473, 12),           // drive overload
    AlarmFlag(113, 8155, 473, 13),           // drive switch-setting error
    AlarmFlag(114, 8155, 473, 14),           // drive bus voltage jump
    AlarmFlag(115, 8155, 473, 15),           // other drive fault
    Whole("系统运行子模式", 8163, 489),      // system run sub-mode
    Whole("外风机累计运行时间", 8180, 523),  // outdoor fan running time
};

// Pump cabinet 1 (with outdoor unit alarms): bits 8601-8632.
inline constexpr SignalDef kCabinetBits1[] = {
    AlarmState(116, 8609, 533),  // cabinet ambient temperature sensor fault
    AlarmState(117, 8610, 534),  // pump inlet pressure sensor fault
    AlarmState(118, 8611, 535),  // pump outlet pressure sensor fault
    AlarmState(119, 8614, 538),  // cabinet drive fault lock-out
    AlarmState(120, 8615, 539),  // cabinet drive fault
    AlarmState(121, 8616, 540),  // cabinet drive communication fault
    AlarmState(122, 8617, 541),  // pump high head
    AlarmState(123, 8618, 542),  // pump low head
    AlarmState(124, 8620, 544),  // pump high head lock-out
    AlarmState(125, 8621, 545),  // pump low head lock-out
    AlarmState(126, 8624, 548),  // outdoor ambient temperature sensor fault
    AlarmState(127, 8625, 549),  // outdoor pressure sensor fault
    AlarmState(128, 8626, 550),  // outdoor zero-crossing signal fault
    AlarmState(129, 8627, 551),  // outdoor unit EE fault
    AlarmState(130, 8631, 555),  // outdoor-indoor communication fault
    AlarmState(131, 8632, 556),  // cabinet-indoor communication fault
};

// Pump cabinet 2: bits 8633-8664, laid out as cabinet 1.
inline constexpr SignalDef kCabinetBits2[] = {
    AlarmState(132, 8641, 565),  // cabinet ambient temperature sensor fault
    AlarmState(133, 8642, 566),  // pump inlet pressure sensor fault
    AlarmState(134, 8643, 567),  // pump outlet pressure sensor fault
    AlarmState(135, 8646, 570),  // cabinet drive fault lock-out
    AlarmState(136, 8647, 571),  // cabinet drive fault
    AlarmState(137, 8648, 572),  // cabinet drive communication fault
    AlarmState(138, 8649, 573),  // pump high head
    AlarmState(139, 8650, 574),  // pump low head
    AlarmState(140, 8652, 576),  // pump high head lock-out
    AlarmState(141, 8653, 577),  // pump low head lock-out
    AlarmState(142, 8656, 580),  // outdoor ambient temperature sensor fault
    AlarmState(143, 8657, 581),  // outdoor pressure sensor fault
    AlarmState(144, 8658, 582),  // outdoor zero-crossing signal fault
    AlarmState(145, 8659, 583),  // outdoor unit EE fault
    AlarmState(146, 8663, 587),  // outdoor-indoor communication fault
    AlarmState(147, 8664, 588),  // cabinet-indoor communication fault
};

// Pump cabinet 1 (with outdoor unit values): holding registers 8601-8626.
inline constexpr SignalDef kCabinetRegisters1[] = {
    Tenths("氟泵入口压力值", 8603, 593),  // pump inlet pressure
    Tenths("氟泵出口压力值", 8604, 595),  // pump outlet pressure
    Whole("氟泵目标转速", 8605, 597),     // pump target speed
    Whole("外风机控制转速", 8606, 599),   // outdoor fan control speed
    Tenths("外机环境温度", 8608, 603),    // outdoor ambient temperature
    Tenths("外机冷凝压力", 8609, 605),    // outdoor condensing pressure
    Whole("氟泵运行电流值", 8610, 607),   // pump running current
    Tenths("泵柜目标扬程", 8618, 623),    // cabinet target head
    Whole("氟泵运行转速", 8620, 627),     // pump running speed
};

// Pump cabinet 2: holding registers 8633-8658, laid out as cabinet 1.
inline constexpr SignalDef kCabinetRegisters2[] = {
    Tenths("氟泵入口压力值", 8635, 645),  // pump inlet pressure
    Tenths("氟泵出口压力值", 8636, 647),  // pump outlet pressure
    Whole("氟泵目标转速", 8637, 649),     // pump target speed
    Whole("外风机控制转速", 8638, 651),   // outdoor fan control speed
    Tenths("外机环境温度", 8640, 655),    // outdoor ambient temperature
    Tenths("外机冷凝压力", 8641, 657),    // outdoor condensing pressure
    Whole("氟泵运行电流值", 8642, 659),   // pump running current
    Tenths("泵柜目标扬程", 8650, 675),    // cabinet target head
    Whole("氟泵运行转速", 8652, 679),     // pump running speed
};

// The passes in writing order. The systems and the cabinets share the keys
// of their measurements and component states, so system 2 and cabinet 2,
// written last, are the ones the document keeps.
inline constexpr Pass kWritingOrder[] = {
    PassOver(kSetpointRegisters), PassOver(kIndoorBits),        PassOver(kIndoorRegisters),
    PassOver(kSystemBits1),       PassOver(kSystemBits2),       PassOver(kSystemRegisters1),
    PassOver(kSystemRegisters2),  PassOver(kCabinetBits1),      PassOver(kCabinetBits2),
    PassOver(kCabinetRegisters1), PassOver(kCabinetRegisters2),
};

// The number of distinct top-level keys the rows write.
constexpr std::size_t kSignalMemberCount = 238;
// Signal members, the update time and "AlertArray".
constexpr std::size_t kTopLevelMemberCount = kSignalMemberCount + 2;
// Members of "AlertArray": the register-bit alarms.
constexpr std::size_t kAlertFlagCount = 37;

// Compile-time checks of the tables.
namespace checks {

using vedadud_alarms::SameText;

template <std::size_t N>
constexpr std::size_t CountOf(const SignalDef (&rows)[N], Conversion conversion) {
  std::size_t n = 0;
  for (const SignalDef& row : rows) n += row.conversion == conversion ? 1 : 0;
  return n;
}

// Every source lies in a polled block, at the offset its row states, and a
// state text has its texts.
constexpr bool SourcesResolve() {
  for (const Pass& pass : kWritingOrder) {
    for (const SignalDef& row : pass) {
      if (vedadud_record::OffsetOf(row.table, row.address) != row.offset) return false;
      if (row.offset == vedadud_record::kNowhere || row.bit > 15) return false;
      if ((row.conversion == Conversion::kStateText) != (row.texts != Texts::kNone)) return false;
    }
  }
  return true;
}

// An alarm row reads its alarm's source; rows of other kinds name no alarm.
constexpr bool AlarmRowsMatchTheirAlarms() {
  using vedadud_alarms::SourceKind;
  for (const Pass& pass : kWritingOrder) {
    for (const SignalDef& row : pass) {
      if (row.alarm_position == 0) continue;
      if (row.alarm_position > vedadud_alarms::kAlarmCount) return false;
      const vedadud_alarms::AlarmDef& alarm = vedadud_alarms::AtPosition(row.alarm_position);
      const bool as_bit = row.conversion == Conversion::kStateText &&
                          row.table == vedadud_poll::Table::kBits &&
                          alarm.kind == SourceKind::kBitByte && row.texts == kFaultTexts;
      const bool as_flag =
          row.conversion == Conversion::kFlagBit && alarm.kind == SourceKind::kRegisterBit;
      if (!as_bit && !as_flag) return false;
      if (alarm.address != row.address || alarm.offset != row.offset || alarm.bit != row.bit ||
          alarm.name != row.key) {
        return false;
      }
    }
    for (const SignalDef& row : pass) {
      if (row.conversion == Conversion::kFlagBit && row.alarm_position == 0) return false;
    }
  }
  return true;
}

// Every alarm of the alarm table is shown by exactly one row.
constexpr bool EveryAlarmShownOnce() {
  for (std::size_t position = 1; position <= vedadud_alarms::kAlarmCount; ++position) {
    int rows = 0;
    for (const Pass& pass : kWritingOrder) {
      for (const SignalDef& row : pass) rows += row.alarm_position == position ? 1 : 0;
    }
    if (rows != 1) return false;
  }
  return true;
}

// The bits of a flag word follow its whole value, in ascending bit order.
constexpr bool FlagBitsFollowTheirWord() {
  for (const Pass& pass : kWritingOrder) {
    for (std::size_t i = 0; i < pass.count; ++i) {
      const SignalDef& row = pass.first[i];
      if (row.conversion != Conversion::kFlagBit) continue;
      if (i == 0) return false;
      const SignalDef& before = pass.first[i - 1];
      if (before.address != row.address || before.table != row.table) return false;
      const bool after_word = before.conversion == Conversion::kWhole;
      const bool after_bit = before.conversion == Conversion::kFlagBit && before.bit < row.bit;
      if (!after_word && !after_bit) return false;
    }
  }
  return true;
}

// Counts the distinct keys among the rows of the given conversions.
constexpr std::size_t DistinctKeys(bool flags_only) {
  std::size_t distinct = 0;
  for (std::size_t p = 0; p < sizeof kWritingOrder / sizeof kWritingOrder[0]; ++p) {
    for (std::size_t i = 0; i < kWritingOrder[p].count; ++i) {
      const SignalDef& row = kWritingOrder[p].first[i];
      if (flags_only && row.conversion != Conversion::kFlagBit) continue;
      bool seen = false;
      for (std::size_t q = 0; q <= p && !seen; ++q) {
        const std::size_t end = q == p ? i : kWritingOrder[q].count;
        for (std::size_t j = 0; j < end && !seen; ++j) {
          seen = SameText(kWritingOrder[q].first[j].key, row.key);
        }
      }
      if (!seen) ++distinct;
    }
  }
  return distinct;
}

constexpr bool NoRowUsesAFrameKey() {
  for (const Pass& pass : kWritingOrder) {
    for (const SignalDef& row : pass) {
      if (SameText(row.key, kUpdateTimeKey) || SameText(row.key, kAlertArrayKey)) return false;
    }
  }
  return true;
}

// The second unit's rows are the first unit's rows with their sources moved
// on by `address_step` and the block distance; alarm rows name the alarm
// `alarm_step` positions on, the other rows the same (shared) key.
template <std::size_t N>
constexpr bool Mirrors(const SignalDef (&first)[N], const SignalDef (&second)[N], int address_step,
                       std::size_t offset_step, std::size_t alarm_step) {
  for (std::size_t i = 0; i < N; ++i) {
    const SignalDef& a = first[i];
    const SignalDef& b = second[i];
    if (a.conversion != b.conversion || a.table != b.table || a.texts != b.texts ||
        a.bit != b.bit || b.address != a.address + address_step ||
        b.offset != a.offset + offset_step) {
      return false;
    }
    if (a.alarm_position == 0 ? (b.alarm_position != 0 || !SameText(a.key, b.key))
                              : b.alarm_position != a.alarm_position + alarm_step) {
      return false;
    }
  }
  return true;
}

static_assert(sizeof kSetpointRegisters / sizeof(SignalDef) == 11, "11 set-point registers");
static_assert(sizeof kIndoorBits / sizeof(SignalDef) == 51, "51 indoor unit bits");
static_assert(sizeof kIndoorRegisters / sizeof(SignalDef) == 54 &&
                  CountOf(kIndoorRegisters, Conversion::kFlagBit) == 5,
              "49 indoor unit registers and 5 flag bits");
static_assert(sizeof kSystemBits1 / sizeof(SignalDef) == 21, "21 bits per system");
static_assert(sizeof kSystemRegisters1 / sizeof(SignalDef) == 27 &&
                  CountOf(kSystemRegisters1, Conversion::kFlagBit) == 16,
              "11 registers and 16 drive-fault bits per system");
static_assert(sizeof kCabinetBits1 / sizeof(SignalDef) == 16, "16 bits per cabinet");
static_assert(sizeof kCabinetRegisters1 / sizeof(SignalDef) == 9, "9 registers per cabinet");
static_assert(Mirrors(kSystemBits1, kSystemBits2, 40, 36, 17), "system 2 bits mirror system 1");
static_assert(Mirrors(kSystemRegisters1, kSystemRegisters2, 40, 80, 16),
              "system 2 registers mirror system 1");
static_assert(Mirrors(kCabinetBits1, kCabinetBits2, 32, 32, 16), "cabinet 2 bits mirror cabinet 1");
static_assert(Mirrors(kCabinetRegisters1, kCabinetRegisters2, 32, 52, 0),
              "cabinet 2 registers mirror cabinet 1");
static_assert(SourcesResolve(), "every source lies in a polled block at its stated offset");
static_assert(AlarmRowsMatchTheirAlarms(), "alarm rows read their alarm's source");
static_assert(EveryAlarmShownOnce(), "the document shows every alarm once");
static_assert(FlagBitsFollowTheirWord(), "flag bits follow their word in ascending order");
static_assert(NoRowUsesAFrameKey(), "rows leave the update time and AlertArray keys alone");
static_assert(DistinctKeys(false) == kSignalMemberCount, "the rows write 238 signal members");
static_assert(DistinctKeys(false) + 2 == kTopLevelMemberCount, "a rendering writes 240 members");
static_assert(DistinctKeys(true) == kAlertFlagCount, "AlertArray holds 37 alert flags");

}  // namespace checks

}  // namespace vedadud_signals
