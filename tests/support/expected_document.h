// The data document as the unit's register documentation lists it: every
// member with its key, its source (Modbus item) and its conversion, one table
// per section of the document, and where each Modbus item lies in the data
// record. Transcribed from that text, not derived from the driver's tables, so
// that a wrong row in the driver cannot agree with these.
#pragma once

#include <cstddef>

namespace expected {

// Bits and holding registers are numbered separately and their ranges overlap, so an address means
// nothing without its kind. Bit 8001 is the on/off state at record offset 38, while register 8001
// is the operating mode at offset 119.
enum Kind { kRegister, kBit };

// How a member shows its source.
enum class Conv {
  // The division has to be done in float to get the same digits: 231 gives 23.1f, which widens to
  // about 23.1000004 and so differs from 231 / 10.0 in double. A test that computes its expected
  // value in double would fail on such registers, though not on one like 235, since 23.5 is exact
  // in both.
  kTenths,          // register / 10 in single precision, as a real
  // Still a real, not an integer: a register of 7 is shown as 7.0, which matters where a test
  // checks the JSON type.
  kWhole,           // register as a real
  // Serves one register, 3510, and one bit, 8001. A register can hold more than 0 and 1, so the
  // third text matters there: 2 in register 3510 shows "无效值".
  kRunTexts,        // 0 "关机", 1 "开机", else "无效值"
  // Shares its text for 1 with kValveTexts and differs from it only at 0, so a test that confuses
  // the two passes until it tries a source of 0.
  kOperationTexts,  // 0 "停止", 1 "开启", else "无效值"
  // In the tables below this goes with bits only; faults that arrive packed in a register are
  // listed as Flag or DriveFaultBit rows.
  kFaultTexts,      // 0 "正常", 1 "故障", else "无效值"
  // Used for the compressor and the liquid-line solenoid valve of each system, where 0 reads "关闭"
  // and not the "停止" of kOperationTexts.
  kValveTexts,      // 0 "关闭", 1 "开启", else "无效值"
  // The sense is the reverse of kValveTexts: 0 is the closed contact and 1 the open one. With both
  // sources at 1, the compressor bit 8131 shows "开启" while the high-pressure switch bit 8135 shows
  // "断开".
  kContactTexts,    // 0 "闭合", 1 "断开", else "无效值"
};

// The record's Modbus blocks: kind, first item, item count, record offset.
struct Block {
  Kind kind;
  int first;
  // Counts items, not bytes: a bit takes one byte of the record and a register two. The 81 bits
  // from 8001 fill 81 bytes, the 87 registers from 8001 fill 174.
  int count;
  // Where the block's first item starts. Item a lies at offset + (a - first) for bits and at
  // offset + 2 * (a - first) for registers: bit 8017 is at 38 + 16 = 54, register 8014 at 119 + 2
  // * 13 = 145.
  std::size_t offset;
};

// The blocks lie end to end in the record, in this order, so each offset is the previous one plus
// that block's size: 4 + 17 * 2 = 38, 38 + 81 = 119, 119 + 87 * 2 = 293. A changed count therefore
// moves every later offset and kUpdateTimeOffset. The addresses do have gaps: bits 8137-8140 and
// registers 8627-8632 belong to no block, so an address has to be looked up in its own block and
// not counted on from an earlier one.
inline constexpr Block kRecordBlocks[] = {
    {kRegister, 3501, 17, 4},   {kBit, 8001, 81, 38},       {kRegister, 8001, 87, 119},
    {kBit, 8101, 36, 293},      {kBit, 8141, 36, 329},      {kRegister, 8101, 40, 365},
    {kRegister, 8141, 40, 445}, {kBit, 8601, 32, 525},      {kBit, 8633, 32, 557},
    {kRegister, 8601, 26, 589}, {kRegister, 8633, 26, 641},
};
// The first byte after the last block: 641 + 26 * 2 = 693. It has to move with the blocks when one
// of them grows or shrinks.
inline constexpr std::size_t kUpdateTimeOffset = 693;

// A member of one source.
struct Member {
  const char* key;
  Kind kind;
  // Has to lie inside a block of kRecordBlocks of the same kind, or the member has no place in the
  // record. The tables skip items that the document does not show, such as registers 3503 and
  // 3504, although the record holds them.
  int address;
  Conv conversion;
};

// A member of each of the two compressor systems or pump cabinets. Where both
// keys are the same (a shared key) the second one's value is the one shown.
struct MemberPair {
  // Whether a row stands for one member or two depends on comparing the text of key1 and key2.
  // "系统1-排气高压告警" and "系统2-排气高压告警" are two members, each with its own source; "压缩机" on both sides
  // is one member.
  const char* key1;
  const char* key2;
  Kind kind;
  int address1;
  // Address1 plus 40 for the compressor systems and plus 32 for the pump cabinets, for bits and
  // registers alike, which gives a quick check on a new row. For a shared key this is the source
  // to expect: with bit 8131 at 1 and bit 8171 at 0, "压缩机" shows "关闭".
  int address2;
  Conv conversion;
};

// One bit of a flag word: "告警"/"正常" at the top level and true/false in
// "AlertArray", both under the alarm's name.
struct Flag {
  const char* name;
  // The same words also appear whole in the measurement tables: 8001, 8078 and 8079 are kWhole
  // members too, so setting a flag in a test also changes that member's number.
  int address;  // holding register
  // The flag is set when (word >> bit) & 1 is 1. A value of 3 in register 8078 raises the flags of
  // both supply fans, and bit 5 of register 8001 is raised by 32.
  int bit;      // 0 = least significant
};

// Indoor unit, holding registers 3501-3517.
inline constexpr Member kIndoorSetPoints[] = {
    {"回风温度设定值", kRegister, 3501, Conv::kTenths},
    {"送风温度设定值", kRegister, 3502, Conv::kTenths},
    {"回风湿度设定值", kRegister, 3505, Conv::kTenths},
    {"室内回风高温告警值", kRegister, 3506, Conv::kTenths},
    {"室内回风低温告警值", kRegister, 3507, Conv::kTenths},
    {"室内回风高湿告警值", kRegister, 3508, Conv::kTenths},
    {"室内回风低湿告警值", kRegister, 3509, Conv::kTenths},
    {"开/关机", kRegister, 3510, Conv::kRunTexts},
    {"来电自启动延时", kRegister, 3513, Conv::kWhole},
    {"室内送风高温告警值", kRegister, 3514, Conv::kTenths},
    {"室内送风低温告警值", kRegister, 3515, Conv::kTenths},
};

// Indoor unit, bits 8001-8081.
inline constexpr Member kIndoorStates[] = {
    {"开/关状态", kBit, 8001, Conv::kRunTexts},
    {"电加热1状态", kBit, 8005, Conv::kOperationTexts},
    {"送风机控制", kBit, 8007, Conv::kOperationTexts},
    {"远程开关", kBit, 8010, Conv::kOperationTexts},
    {"高水位开关", kBit, 8011, Conv::kOperationTexts},
    {"进水电磁阀", kBit, 8013, Conv::kOperationTexts},
    {"冷凝水水泵", kBit, 8014, Conv::kOperationTexts},
    {"电源过欠压故障", kBit, 8017, Conv::kFaultTexts},
    {"电源逆相告警", kBit, 8018, Conv::kFaultTexts},
    {"电源缺相告警", kBit, 8019, Conv::kFaultTexts},
    {"电加热故障告警", kBit, 8020, Conv::kFaultTexts},
    {"电极加湿器故障", kBit, 8021, Conv::kFaultTexts},
    {"机组烟雾告警", kBit, 8022, Conv::kFaultTexts},
    {"机组水浸告警", kBit, 8023, Conv::kFaultTexts},
    {"湿膜低水位报警", kBit, 8024, Conv::kFaultTexts},
    {"湿膜水位开关故障", kBit, 8025, Conv::kFaultTexts},
    {"室内机主控EEPROM故障", kBit, 8026, Conv::kFaultTexts},
    {"远程通讯故障", kBit, 8027, Conv::kFaultTexts},
    {"触摸屏通讯故障", kBit, 8028, Conv::kFaultTexts},
    {"本地联网通讯故障", kBit, 8029, Conv::kFaultTexts},
    {"电加热保护锁定", kBit, 8031, Conv::kFaultTexts},
    {"过滤网堵塞", kBit, 8032, Conv::kFaultTexts},
    {"回风高温报警", kBit, 8043, Conv::kFaultTexts},
    {"回风低温报警", kBit, 8044, Conv::kFaultTexts},
    {"回风高湿报警", kBit, 8045, Conv::kFaultTexts},
    {"回风低湿报警", kBit, 8046, Conv::kFaultTexts},
    {"送风高温告警", kBit, 8047, Conv::kFaultTexts},
    {"送风低温告警", kBit, 8048, Conv::kFaultTexts},
    {"回风温度传感器1故障", kBit, 8049, Conv::kFaultTexts},
    {"回风湿度传感器故障", kBit, 8052, Conv::kFaultTexts},
    {"送风温度传感器1故障", kBit, 8053, Conv::kFaultTexts},
    {"送风湿度传感器故障", kBit, 8056, Conv::kFaultTexts},
    {"远程温湿度传感器1故障", kBit, 8057, Conv::kFaultTexts},
    {"远程温湿度传感器2故障", kBit, 8058, Conv::kFaultTexts},
    {"远程温湿度传感器3故障", kBit, 8059, Conv::kFaultTexts},
    {"远程温湿度传感器4故障", kBit, 8060, Conv::kFaultTexts},
    {"远程温湿度传感器5故障", kBit, 8061, Conv::kFaultTexts},
    {"远程温湿度传感器6故障", kBit, 8062, Conv::kFaultTexts},
    {"冷凝水排水故障", kBit, 8063, Conv::kFaultTexts},
    {"风压差传感器故障", kBit, 8064, Conv::kFaultTexts},
    {"冷凝水高水位保护", kBit, 8066, Conv::kFaultTexts},
    {"滤网维护", kBit, 8068, Conv::kFaultTexts},
    {"智能电表通讯故障", kBit, 8069, Conv::kFaultTexts},
    {"电源欠压告警", kBit, 8071, Conv::kFaultTexts},
    {"电源过压告警", kBit, 8072, Conv::kFaultTexts},
    {"A路电源故障", kBit, 8074, Conv::kFaultTexts},
    {"B路电源故障", kBit, 8075, Conv::kFaultTexts},
    {"ATS通讯故障", kBit, 8078, Conv::kFaultTexts},
    {"防雷器故障", kBit, 8079, Conv::kFaultTexts},
    {"送风机1通讯故障", kBit, 8080, Conv::kFaultTexts},
    {"送风机2通讯故障", kBit, 8081, Conv::kFaultTexts},
};

// Indoor unit, holding registers 8001-8087.
inline constexpr Member kIndoorMeasurements[] = {
    {"系统运行模式", kRegister, 8001, Conv::kWhole},
    {"送风平均温度", kRegister, 8003, Conv::kTenths},
    {"回风平均温度", kRegister, 8005, Conv::kTenths},
    {"机组回风湿度", kRegister, 8006, Conv::kTenths},
    {"机组累计运行时间", kRegister, 8007, Conv::kWhole},
    {"机组送风温度1", kRegister, 8008, Conv::kTenths},
    {"机组回风温度1", kRegister, 8011, Conv::kTenths},
    {"电源电压", kRegister, 8014, Conv::kWhole},
    {"机组送风湿度", kRegister, 8015, Conv::kTenths},
    {"室内制冷需求", kRegister, 8016, Conv::kWhole},
    {"室内加热需求", kRegister, 8017, Conv::kWhole},
    {"室内加湿需求", kRegister, 8018, Conv::kWhole},
    {"室内除湿需求", kRegister, 8019, Conv::kWhole},
    {"加湿器累计运行时间", kRegister, 8020, Conv::kWhole},
    {"过滤网累计运行时间", kRegister, 8021, Conv::kWhole},
    {"送风机1目标转速", kRegister, 8024, Conv::kWhole},
    {"过滤网压差值", kRegister, 8028, Conv::kWhole},
    {"送风机累计运行时间", kRegister, 8029, Conv::kWhole},
    {"1#电加热累计运行时间", kRegister, 8030, Conv::kWhole},
    {"机组运行子模式", kRegister, 8047, Conv::kWhole},
    {"远程送回风温度1", kRegister, 8048, Conv::kTenths},
    {"远程送回风温度2", kRegister, 8049, Conv::kTenths},
    {"远程送回风温度3", kRegister, 8050, Conv::kTenths},
    {"远程送回风温度4", kRegister, 8051, Conv::kTenths},
    {"远程送回风温度5", kRegister, 8052, Conv::kTenths},
    {"远程送回风温度6", kRegister, 8053, Conv::kTenths},
    {"低载制冷/除湿模式", kRegister, 8063, Conv::kWhole},
    {"防凝露运行模式", kRegister, 8066, Conv::kWhole},
    {"压机子模式运行时间", kRegister, 8067, Conv::kWhole},
    {"混合子模式运行时间", kRegister, 8068, Conv::kWhole},
    {"氟泵子模式运行时间", kRegister, 8069, Conv::kWhole},
    {"A路供电状态", kRegister, 8070, Conv::kWhole},
    {"B路供电状态", kRegister, 8071, Conv::kWhole},
    {"远程送回风湿度1", kRegister, 8072, Conv::kTenths},
    {"远程送回风湿度2", kRegister, 8073, Conv::kTenths},
    {"远程送回风湿度3", kRegister, 8074, Conv::kTenths},
    {"远程送回风湿度4", kRegister, 8075, Conv::kTenths},
    {"远程送回风湿度5", kRegister, 8076, Conv::kTenths},
    {"远程送回风湿度6", kRegister, 8077, Conv::kTenths},
    {"送风机故障", kRegister, 8078, Conv::kWhole},
    {"送风机故障锁定", kRegister, 8079, Conv::kWhole},
    {"室内回风露点值", kRegister, 8080, Conv::kTenths},
    {"A相电压", kRegister, 8081, Conv::kTenths},
    {"B相电压", kRegister, 8082, Conv::kTenths},
    {"C相电压", kRegister, 8083, Conv::kTenths},
    {"A相电流", kRegister, 8084, Conv::kTenths},
    {"B相电流", kRegister, 8085, Conv::kTenths},
    {"C相电流", kRegister, 8086, Conv::kTenths},
    {"整机消耗功率", kRegister, 8087, Conv::kTenths},
};

// Indoor unit, flag words 8001, 8078 and 8079.
inline constexpr Flag kIndoorFlags[] = {
    {"系统运行模式-故障停机", 8001, 5}, {"送风机1故障", 8078, 0},     {"送风机2故障", 8078, 1},
    {"送风机1故障锁定", 8079, 0},       {"送风机2故障锁定", 8079, 1},
};

// Compressor systems 1 and 2, bits 8101-8136 and 8141-8176.
inline constexpr MemberPair kSystemStates[] = {
    {"系统1-排气高压告警", "系统2-排气高压告警", kBit, 8101, 8141, Conv::kFaultTexts},
    {"系统1-吸气低压告警", "系统2-吸气低压告警", kBit, 8102, 8142, Conv::kFaultTexts},
    {"系统1-高压开关故障", "系统2-高压开关故障", kBit, 8103, 8143, Conv::kFaultTexts},
    {"系统1-低压开关故障", "系统2-低压开关故障", kBit, 8104, 8144, Conv::kFaultTexts},
    {"系统1-液管温度传感器故障", "系统2-液管温度传感器故障", kBit, 8105, 8145, Conv::kFaultTexts},
    {"系统1-排气温度传感器故障", "系统2-排气温度传感器故障", kBit, 8106, 8146, Conv::kFaultTexts},
    {"系统1-压缩机驱动通讯故障", "系统2-压缩机驱动通讯故障", kBit, 8108, 8148, Conv::kFaultTexts},
    {"系统1-吸气压力传感器故障", "系统2-吸气压力传感器故障", kBit, 8109, 8149, Conv::kFaultTexts},
    {"系统1-吸气温度传感器1故障", "系统2-吸气温度传感器1故障", kBit, 8110, 8150, Conv::kFaultTexts},
    {"系统1-排气温度过高", "系统2-排气温度过高", kBit, 8113, 8153, Conv::kFaultTexts},
    {"系统1-盘管防冻结告警", "系统2-盘管防冻结告警", kBit, 8117, 8157, Conv::kFaultTexts},
    {"系统1-排气高温告警锁定", "系统2-排气高温告警锁定", kBit, 8120, 8160, Conv::kFaultTexts},
    {"系统1-排气高压告警锁定", "系统2-排气高压告警锁定", kBit, 8121, 8161, Conv::kFaultTexts},
    {"系统1-吸气低压告警锁定", "系统2-吸气低压告警锁定", kBit, 8124, 8164, Conv::kFaultTexts},
    {"系统1-压机驱动故障锁定", "系统2-压机驱动故障锁定", kBit, 8127, 8167, Conv::kFaultTexts},
    {"压缩机", "压缩机", kBit, 8131, 8171, Conv::kValveTexts},
    {"液管电磁阀", "液管电磁阀", kBit, 8132, 8172, Conv::kValveTexts},
    {"系统1-系统冷媒不足", "系统2-系统冷媒不足", kBit, 8133, 8173, Conv::kFaultTexts},
    {"系统1-系统冷媒严重不足", "系统2-系统冷媒严重不足", kBit, 8134, 8174, Conv::kFaultTexts},
    {"高压开关", "高压开关", kBit, 8135, 8175, Conv::kContactTexts},
    {"低压开关", "低压开关", kBit, 8136, 8176, Conv::kContactTexts},
};

// Compressor systems 1 and 2, holding registers 8101-8140 and 8141-8180.
inline constexpr MemberPair kSystemMeasurements[] = {
    {"吸气温度值1", "吸气温度值1", kRegister, 8101, 8141, Conv::kTenths},
    {"排气温度值", "排气温度值", kRegister, 8102, 8142, Conv::kTenths},
    {"EEV1开度", "EEV1开度", kRegister, 8103, 8143, Conv::kWhole},
    {"吸气过热度1", "吸气过热度1", kRegister, 8104, 8144, Conv::kTenths},
    {"压缩机运行频率", "压缩机运行频率", kRegister, 8105, 8145, Conv::kWhole},
    {"吸气压力值", "吸气压力值", kRegister, 8107, 8147, Conv::kTenths},
    {"氟泵累计运行时间", "氟泵累计运行时间", kRegister, 8108, 8148, Conv::kWhole},
    {"压机累计运行时间", "压机累计运行时间", kRegister, 8110, 8150, Conv::kWhole},
    {"压机变频器故障", "压机变频器故障", kRegister, 8115, 8155, Conv::kWhole},
    {"系统运行子模式", "系统运行子模式", kRegister, 8123, 8163, Conv::kWhole},
    {"外风机累计运行时间", "外风机累计运行时间", kRegister, 8140, 8180, Conv::kWhole},
};

// Compressor systems 1 and 2, drive-fault words 8115 and 8155: bit, name of
// system 1's flag, name of system 2's flag.
struct DriveFaultBit {
  // The same position serves both systems, so a row stands for two flags, one in each word, and
  // the sixteen rows for thirty-two.
  int bit;
  // Unlike the keys of a MemberPair, the two names differ in every row, so neither system's flag
  // hides the other's.
  const char* name1;
  const char* name2;
};
// Also listed in kSystemMeasurements as a kWhole member under a key that both systems share. There
// only the word of system 2 is shown, while the flags below keep the two systems apart.
inline constexpr int kDriveFaultWord1 = 8115;
// Lies 40 above the word of system 1, like the other registers of system 2.
inline constexpr int kDriveFaultWord2 = 8155;
// Covers each bit of the 16-bit word once, so any nonzero word raises at least one flag. With 513
// (bits 0 and 9) in register 8155, the flags "系统2-系统压机驱动输入电源缺相" and "系统2-系统压缩机过流" are raised and
// those of system 1 stay as register 8115 has them.
inline constexpr DriveFaultBit kDriveFaultFlags[] = {
    {0, "系统1-系统压机驱动输入电源缺相", "系统2-系统压机驱动输入电源缺相"},
    {1, "系统1-系统压机驱动输入电源逆相", "系统2-系统压机驱动输入电源逆相"},
    {2, "系统1-系统压机驱动软件保护", "系统2-系统压机驱动软件保护"},
    {3, "系统1-系统压机驱动直流母线过压", "系统2-系统压机驱动直流母线过压"},
    {4, "系统1-系统压机驱动直流母线欠压", "系统2-系统压机驱动直流母线欠压"},
    {5, "系统1-系统压机驱动IPM温度过高", "系统2-系统压机驱动IPM温度过高"},
    {6, "系统1-系统压机启动失败", "系统2-系统压机启动失败"},
    {7, "系统1-系统压机控制失步", "系统2-系统压机控制失步"},
    {8, "系统1-系统压机驱动IPM故障", "系统2-系统压机驱动IPM故障"},
    {9, "系统1-系统压缩机过流", "系统2-系统压缩机过流"},
    {10, "系统1-系统压机驱动IPM电路故障", "系统2-系统压机驱动IPM电路故障"},
    {11, "系统1-系统压机异常", "系统2-系统压机异常"},
    {12, "系统1-系统压机驱动过载", "系统2-系统压机驱动过载"},
    {13, "系统1-系统压机驱动拨码错误", "系统2-系统压机驱动拨码错误"},
    {14, "系统1-系统压机驱动母线电压突变", "系统2-系统压机驱动母线电压突变"},
    {15, "系统1-系统其它驱动故障", "系统2-系统其它驱动故障"},
};

// Pump cabinets 1 and 2, bits 8601-8632 and 8633-8664.
inline constexpr MemberPair kCabinetStates[] = {
    {"泵柜1-泵柜环温传感器故障", "泵柜2-泵柜环温传感器故障", kBit, 8609, 8641, Conv::kFaultTexts},
    {"泵柜1-氟泵入口压力传感器故障", "泵柜2-氟泵入口压力传感器故障", kBit, 8610, 8642,
     Conv::kFaultTexts},
    {"泵柜1-氟泵出口压力传感器故障", "泵柜2-氟泵出口压力传感器故障", kBit, 8611, 8643,
     Conv::kFaultTexts},
    {"泵柜1-泵柜驱动器故障锁定", "泵柜2-泵柜驱动器故障锁定", kBit, 8614, 8646, Conv::kFaultTexts},
    {"泵柜1-泵柜驱动器故障", "泵柜2-泵柜驱动器故障", kBit, 8615, 8647, Conv::kFaultTexts},
    {"泵柜1-泵柜驱动器通讯故障", "泵柜2-泵柜驱动器通讯故障", kBit, 8616, 8648, Conv::kFaultTexts},
    {"泵柜1-氟泵高扬程告警", "泵柜2-氟泵高扬程告警", kBit, 8617, 8649, Conv::kFaultTexts},
    {"泵柜1-氟泵低扬程告警", "泵柜2-氟泵低扬程告警", kBit, 8618, 8650, Conv::kFaultTexts},
    {"泵柜1-氟泵高扬程锁定告警", "泵柜2-氟泵高扬程锁定告警", kBit, 8620, 8652, Conv::kFaultTexts},
    {"泵柜1-氟泵低扬程锁定告警", "泵柜2-氟泵低扬程锁定告警", kBit, 8621, 8653, Conv::kFaultTexts},
    {"泵柜1-外机环境温度传感器故障", "泵柜2-外机环境温度传感器故障", kBit, 8624, 8656,
     Conv::kFaultTexts},
    {"泵柜1-外机压力传感器故障", "泵柜2-外机压力传感器故障", kBit, 8625, 8657, Conv::kFaultTexts},
    {"泵柜1-外机过零信号故障", "泵柜2-外机过零信号故障", kBit, 8626, 8658, Conv::kFaultTexts},
    {"泵柜1-外机EE故障", "泵柜2-外机EE故障", kBit, 8627, 8659, Conv::kFaultTexts},
    {"泵柜1-外机与室内机通讯故障", "泵柜2-外机与室内机通讯故障", kBit, 8631, 8663,
     Conv::kFaultTexts},
    {"泵柜1-泵柜与室内机通讯故障", "泵柜2-泵柜与室内机通讯故障", kBit, 8632, 8664,
     Conv::kFaultTexts},
};

// Pump cabinets 1 and 2, holding registers 8601-8626 and 8633-8658.
inline constexpr MemberPair kCabinetMeasurements[] = {
    {"氟泵入口压力值", "氟泵入口压力值", kRegister, 8603, 8635, Conv::kTenths},
    {"氟泵出口压力值", "氟泵出口压力值", kRegister, 8604, 8636, Conv::kTenths},
    {"氟泵目标转速", "氟泵目标转速", kRegister, 8605, 8637, Conv::kWhole},
    {"外风机控制转速", "外风机控制转速", kRegister, 8606, 8638, Conv::kWhole},
    {"外机环境温度", "外机环境温度", kRegister, 8608, 8640, Conv::kTenths},
    {"外机冷凝压力", "外机冷凝压力", kRegister, 8609, 8641, Conv::kTenths},
    {"氟泵运行电流值", "氟泵运行电流值", kRegister, 8610, 8642, Conv::kWhole},
    {"泵柜目标扬程", "泵柜目标扬程", kRegister, 8618, 8650, Conv::kTenths},
    {"氟泵运行转速", "氟泵运行转速", kRegister, 8620, 8652, Conv::kWhole},
};

}  // namespace expected
