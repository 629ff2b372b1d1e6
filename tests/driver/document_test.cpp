// The data document: what each kind of member shows for the values a unit can
// send, and when the device renders it.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/document_renderer.h"
#include "driver/record_source.h"
#include "tests/support/expected_alarms.h"
#include "tests/support/expected_document.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

using vedadud_record::BitOffset;
using vedadud_record::RegisterOffset;

// One item of a record: a holding register or the byte of a bit.
struct Item {
  enum Kind { kRegister, kBit } kind;
  int address;
  int value;
};

vedadud_Data_t RecordWith(const std::vector<Item>& items) {
  vedadud_Data_t record;
  std::memset(&record, 0, sizeof record);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
  for (const Item& item : items) {
    if (item.kind == Item::kRegister) {
      const auto value = static_cast<std::uint16_t>(item.value);
      std::memcpy(bytes + RegisterOffset(item.address), &value, sizeof value);
    } else {
      bytes[BitOffset(item.address)] = static_cast<unsigned char>(item.value);
    }
  }
  return record;
}

Json::Value Rendered(const vedadud_Data_t& record) {
  Json::Value doc;
  vedadud_document::Render(record, doc);
  return doc;
}

Item Reg(int address, int value) { return {Item::kRegister, address, value}; }
Item Bit(int address, int value) { return {Item::kBit, address, value}; }

struct Member {
  const char* key;
  Json::Value value;
};

struct Case {
  Case(const char* w, std::vector<Item> i, std::vector<Member> m, std::vector<Member> a = {})
      : what(w), items(std::move(i)), members(std::move(m)), alerts(std::move(a)) {}

  const char* what;
  std::vector<Item> items;
  std::vector<Member> members;  // top level
  std::vector<Member> alerts;   // in "AlertArray"
};

TEST(DocumentRendering, ConvertsEachSourceAsItsMemberSays) {
  const Case cases[] = {
      {"tenths in single precision", {Reg(3501, 231)}, {{"回风温度设定值", 23.100000381469727}}},
      {"tenths exact", {Reg(3501, 250)}, {{"回风温度设定值", 25.0}}},
      {"whole, no scaling", {Reg(3513, 180)}, {{"来电自启动延时", 180.0}}},
      {"whole at the top", {Reg(3513, 0xFFFF)}, {{"来电自启动延时", 65535.0}}},
      {"tenths at the top", {Reg(3506, 0xFFFF)}, {{"室内回风高温告警值", 6553.5}}},
      {"tenths never signed", {Reg(8005, 0xFF38)}, {{"回风平均温度", 6533.60009765625}}},
      {"whole beside tenths",
       {Reg(8014, 220), Reg(8081, 2200)},
       {{"电源电压", 220.0}, {"A相电压", 220.0}}},
      {"a mode is a number", {Reg(8047, 3)}, {{"机组运行子模式", 3.0}}},
      {"register state 1", {Reg(3510, 1)}, {{"开/关机", "开机"}}},
      {"register state 2", {Reg(3510, 2)}, {{"开/关机", "无效值"}}},
      {"register state compares 16 bits", {Reg(3510, 256)}, {{"开/关机", "无效值"}}},
      {"run and operation texts",
       {Bit(8001, 1), Bit(8005, 0), Bit(8007, 1)},
       {{"开/关状态", "开机"}, {"电加热1状态", "停止"}, {"送风机控制", "开启"}}},
      {"fault text",
       {Bit(8017, 1), Bit(8018, 1)},
       {{"电源过欠压故障", "故障"}, {"电源逆相告警", "故障"}}},
      {"bit byte 2", {Bit(8017, 2)}, {{"电源过欠压故障", "无效值"}}},
      {"valve text, system 2 kept", {Bit(8131, 1), Bit(8171, 0)}, {{"压缩机", "关闭"}}},
      {"valve text, system 2 open", {Bit(8131, 0), Bit(8171, 1)}, {{"压缩机", "开启"}}},
      {"contact text", {Bit(8175, 1)}, {{"高压开关", "断开"}}},
      {"contact text invalid", {Bit(8175, 2)}, {{"高压开关", "无效值"}}},
      {"system alarms stay apart",
       {Bit(8101, 1), Bit(8141, 0)},
       {{"系统1-排气高压告警", "故障"}, {"系统2-排气高压告警", "正常"}}},
      {"shared register keeps system 2", {Reg(8101, 100), Reg(8141, 200)}, {{"吸气温度值1", 20.0}}},
      {"cabinet alarms stay apart",
       {Bit(8617, 1), Bit(8649, 0)},
       {{"泵柜1-氟泵高扬程告警", "故障"}, {"泵柜2-氟泵高扬程告警", "正常"}}},
      {"cabinet bit byte 3", {Bit(8627, 3)}, {{"泵柜1-外机EE故障", "无效值"}}},
      {"shared register keeps cabinet 2",
       {Reg(8603, 150), Reg(8635, 12)},
       {{"氟泵入口压力值", 1.2000000476837158}}},
      {"cabinet tenths never signed", {Reg(8640, 0xFFF6)}, {{"外机环境温度", 6552.60009765625}}},
      {"cabinet whole", {Reg(8642, 35)}, {{"氟泵运行电流值", 35.0}}},
      {"flag word, both bits",
       {Reg(8078, 3)},
       {{"送风机故障", 3.0}, {"送风机1故障", "告警"}, {"送风机2故障", "告警"}},
       {{"送风机1故障", true}, {"送风机2故障", true}}},
      {"flag word, other bits only",
       {Reg(8078, 0xFFFC)},
       {{"送风机故障", 65532.0}, {"送风机1故障", "正常"}, {"送风机2故障", "正常"}},
       {{"送风机1故障", false}, {"送风机2故障", false}}},
      {"lock-out word bit 1",
       {Reg(8079, 2)},
       {{"送风机故障锁定", 2.0}, {"送风机1故障锁定", "正常"}, {"送风机2故障锁定", "告警"}},
       {{"送风机1故障锁定", false}, {"送风机2故障锁定", true}}},
      {"run-mode bit 5",
       {Reg(8001, 0x0020)},
       {{"系统运行模式", 32.0}, {"系统运行模式-故障停机", "告警"}},
       {{"系统运行模式-故障停机", true}}},
      {"run-mode all but bit 5",
       {Reg(8001, 0xFFDF)},
       {{"系统运行模式", 65503.0}, {"系统运行模式-故障停机", "正常"}},
       {{"系统运行模式-故障停机", false}}},
  };
  for (const Case& c : cases) {
    const Json::Value doc = Rendered(RecordWith(c.items));
    for (const Member& m : c.members) EXPECT_EQ(doc[m.key], m.value) << c.what << ": " << m.key;
    for (const Member& m : c.alerts) {
      EXPECT_EQ(doc["AlertArray"][m.key], m.value) << c.what << ": AlertArray " << m.key;
    }
  }
}

// The 16 drive-fault flags of system `system` (1 or 2), bit 0 first.
std::vector<std::string> DriveFaultNames(int system) {
  std::vector<std::string> names;
  for (const expected::DriveFaultBit& flag : expected::kDriveFaultFlags) {
    names.push_back(system == 1 ? flag.name1 : flag.name2);
  }
  return names;
}

TEST(DocumentRendering, DriveFaultWordsShowEachBitAndTheSharedKeyKeepsSystemTwo) {
  struct WordCase {
    int system1;
    int system2;
  };
  for (const WordCase& c : {WordCase{0x0041, 0}, WordCase{0, 0xFFFF}, WordCase{0x1234, 0x8001}}) {
    const Json::Value doc = Rendered(RecordWith({Reg(8115, c.system1), Reg(8155, c.system2)}));
    SCOPED_TRACE(testing::Message() << std::hex << c.system1 << " " << c.system2);
    EXPECT_EQ(doc["压机变频器故障"], Json::Value(static_cast<double>(c.system2)));
    for (int system : {1, 2}) {
      const int word = system == 1 ? c.system1 : c.system2;
      const std::vector<std::string> names = DriveFaultNames(system);
      for (int bit = 0; bit < 16; ++bit) {
        const bool set = ((word >> bit) & 1) != 0;
        EXPECT_EQ(doc[names[bit]], Json::Value(set ? "告警" : "正常")) << names[bit];
        EXPECT_EQ(doc["AlertArray"][names[bit]], Json::Value(set)) << names[bit];
      }
    }
  }
}

TEST(DocumentRendering, AnAllZeroRecordGivesZerosFirstTextsAndClearFlags) {
  const Json::Value doc = Rendered(RecordWith({}));
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc.size(), 240u);
  ASSERT_TRUE(doc["AlertArray"].isObject());
  EXPECT_EQ(doc["AlertArray"].size(), 37u);
  for (const std::string& key : doc["AlertArray"].getMemberNames()) {
    EXPECT_EQ(doc["AlertArray"][key], Json::Value(false)) << key;
  }

  int reals = 0;
  int texts = 0;
  for (const std::string& key : doc.getMemberNames()) {
    const Json::Value& value = doc[key];
    if (value.isDouble()) {
      ++reals;
      EXPECT_EQ(value.asDouble(), 0.0) << key;
    } else if (value.isString()) {
      ++texts;
    }
  }
  // 79 tenths and whole values; 159 state and flag texts and the update time.
  EXPECT_EQ(reals, 79);
  EXPECT_EQ(texts, 160);
  EXPECT_EQ(doc["更新时间"], "0-0-0 0:0:0");
  const Member first_texts[] = {{"开/关机", "关机"}, {"开/关状态", "关机"}, {"电加热1状态", "停止"},
                                {"压缩机", "关闭"},  {"高压开关", "闭合"},  {"低压开关", "闭合"}};
  for (const Member& m : first_texts) EXPECT_EQ(doc[m.key], m.value) << m.key;
  for (const expected::Alarm& alarm : expected::kIndoorAlarms) {
    EXPECT_EQ(doc[alarm.name], "正常") << alarm.name;
  }
}

TEST(DocumentRendering, ItemsNotReportedChangeNothing) {
  const Json::Value zero = Rendered(RecordWith({}));
  const Json::Value with_unreported =
      Rendered(RecordWith({Reg(3503, 999), Bit(8030, 1), Reg(8002, 999), Reg(8106, 999),
                           Bit(8107, 1), Reg(8601, 999), Bit(8612, 1), Reg(8633, 999)}));
  EXPECT_EQ(zero, with_unreported);
}

TEST(DocumentRendering, UpdateTimeIsWrittenWithoutPadding) {
  struct TimeCase {
    unsigned char bytes[7];
    const char* text;
  };
  const TimeCase cases[] = {{{0xE8, 0x07, 1, 2, 3, 4, 5}, "2024-1-2 3:4:5"},
                            {{0xE8, 0x07, 12, 31, 23, 59, 59}, "2024-12-31 23:59:59"},
                            {{0xFF, 0xFF, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
                            {{0, 0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"}};
  for (const TimeCase& c : cases) {
    vedadud_Data_t record = RecordWith({});
    std::memcpy(record.update_time, c.bytes, 7);
    EXPECT_EQ(Rendered(record)["更新时间"], c.text);
  }
}

TEST(DocumentRendering, KeepsOtherMembersAndReplacesWhateverAKeyHeld) {
  Json::Value doc(Json::objectValue);
  doc["配置的信号"] = Json::Value();
  doc["回风温度设定值"] = "text";
  doc["AlertArray"] = 7;
  vedadud_document::Render(RecordWith({Reg(3501, 250), Reg(8078, 1)}), doc);
  EXPECT_TRUE(doc.isMember("配置的信号"));
  EXPECT_EQ(doc.size(), 241u);
  EXPECT_EQ(doc["回风温度设定值"], 25.0);
  EXPECT_EQ(doc["AlertArray"].size(), 37u);
  EXPECT_EQ(doc["AlertArray"]["送风机1故障"], true);
}

// The device: when a rendering happens and what it renders.
class GenJsonDataTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 9, Json::Value(Json::objectValue)); }

  void LoadAt(const vedadud_Data_t& record, int second) {
    fixture.host->local_time = boost::posix_time::time_from_string("2024-01-02 03:04:00") +
                               boost::posix_time::seconds(second);
    testing::internal::CaptureStdout();  // the round's diagnostic line
    const int taken =
        device.LoadFromCache(reinterpret_cast<const unsigned char*>(&record), sizeof record);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(taken, 1);
  }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(GenJsonDataTest, DocumentStaysNullUntilARoundCompletes) {
  device.GenJsonData();
  EXPECT_TRUE(device.doc_.isNull());
  // A record written but not completed is not rendered either.
  device.SetRegister(RegisterOffset(3501), 231);
  device.GenJsonData();
  EXPECT_TRUE(device.doc_.isNull());
}

TEST_F(GenJsonDataTest, RendersOncePerDataTimeStamp) {
  LoadAt(RecordWith({Reg(3501, 231), Bit(8017, 2), Bit(8627, 3)}), 5);
  EXPECT_EQ(device.doc_["回风温度设定值"], 23.100000381469727);
  EXPECT_EQ(device.doc_["电源过欠压故障"], "无效值");
  EXPECT_EQ(device.doc_["泵柜1-外机EE故障"], "无效值");
  EXPECT_EQ(device.doc_["更新时间"], "2024-1-2 3:4:5");
  const Json::Value first = device.doc_;

  // The record changes, and a second completion falls in the same second.
  device.SetRegister(RegisterOffset(3501), 300);
  device.GenJsonData();
  EXPECT_EQ(device.doc_, first);
  LoadAt(RecordWith({Reg(3501, 250)}), 5);
  device.GenJsonData();
  EXPECT_EQ(device.doc_, first);

  LoadAt(RecordWith({Reg(3501, 250)}), 6);
  EXPECT_EQ(device.doc_["回风温度设定值"], 25.0);
  EXPECT_EQ(device.doc_["电源过欠压故障"], "正常");
  EXPECT_EQ(device.doc_["更新时间"], "2024-1-2 3:4:6");
}

TEST_F(GenJsonDataTest, RoundDoneRendersOnlyInModesOneAndFive) {
  for (int mode : {0, 1, 2, 3, 5}) {
    TestVedadud d;
    d.Init(fixture.controller, 9, Json::Value(Json::objectValue));
    d.b_mode_ = mode;
    d.RoundDone();
    EXPECT_EQ(d.doc_.isNull(), mode != 1 && mode != 5) << "mode " << mode;
    d.GenJsonData();
    EXPECT_EQ(d.doc_.size(), 240u) << "mode " << mode;
  }
}

TEST_F(GenJsonDataTest, RendersTheCompletedRoundWhileTheNextIsBeingPolled) {
  device.b_mode_ = 2;  // only the host's requests render
  fixture.unit.register_value = [](int) { return 231; };
  fixture.unit.bit_value = [](int) { return true; };
  fixture.RunRound(device);

  // The next round has filled its first three blocks when the host asks.
  fixture.host->local_time += boost::posix_time::seconds(1);
  fixture.unit.register_value = [](int) { return 250; };
  fixture.unit.bit_value = [](int) { return false; };
  device.RefreshStatus();
  ASSERT_EQ(fixture.Serve(device, 3), 3);
  device.GenJsonData();
  EXPECT_EQ(device.doc_["回风温度设定值"], 23.100000381469727);
  EXPECT_EQ(device.doc_["开/关状态"], "开机");
  EXPECT_EQ(device.doc_["回风平均温度"], 23.100000381469727);
  EXPECT_EQ(device.doc_["更新时间"], "2024-1-2 3:4:5");

  fixture.Serve(device);
  device.GenJsonData();
  EXPECT_EQ(device.doc_["回风温度设定值"], 25.0);
  EXPECT_EQ(device.doc_["开/关状态"], "关机");
  EXPECT_EQ(device.doc_["更新时间"], "2024-1-2 3:4:6");
}

// ---- The whole document, member by member -----------------------------------

// What one member shows: a source and its conversion, or one bit of a flag word.
struct Expectation {
  expected::Kind kind;
  int address;
  expected::Conv conversion;
  int flag_bit;  // -1: not a flag
};

std::string SourceText(const Expectation& e) {
  std::ostringstream out;
  out << (e.kind == expected::kRegister ? "holding register " : "bit ") << e.address;
  if (e.flag_bit >= 0) out << ", bit " << e.flag_bit;
  return out.str();
}

// Every member of the tables, in writing order; a later row with the same key
// (system 2, cabinet 2) replaces the earlier one, as in the document.
std::map<std::string, Expectation> ExpectedMembers() {
  std::map<std::string, Expectation> members;
  const auto add = [&members](const char* key, expected::Kind kind, int address,
                              expected::Conv conversion, int flag_bit = -1) {
    members[key] = Expectation{kind, address, conversion, flag_bit};
  };
  for (const expected::Member& m : expected::kIndoorSetPoints)
    add(m.key, m.kind, m.address, m.conversion);
  for (const expected::Member& m : expected::kIndoorStates)
    add(m.key, m.kind, m.address, m.conversion);
  for (const expected::Member& m : expected::kIndoorMeasurements)
    add(m.key, m.kind, m.address, m.conversion);
  for (const expected::Flag& f : expected::kIndoorFlags)
    add(f.name, expected::kRegister, f.address, expected::Conv::kWhole, f.bit);
  const auto add_pairs = [&add](const auto& table) {
    for (const expected::MemberPair& m : table) add(m.key1, m.kind, m.address1, m.conversion);
    for (const expected::MemberPair& m : table) add(m.key2, m.kind, m.address2, m.conversion);
  };
  add_pairs(expected::kSystemStates);
  add_pairs(expected::kSystemMeasurements);
  for (const expected::DriveFaultBit& f : expected::kDriveFaultFlags) {
    add(f.name1, expected::kRegister, expected::kDriveFaultWord1, expected::Conv::kWhole, f.bit);
    add(f.name2, expected::kRegister, expected::kDriveFaultWord2, expected::Conv::kWhole, f.bit);
  }
  add_pairs(expected::kCabinetStates);
  add_pairs(expected::kCabinetMeasurements);
  return members;
}

// Record offset of a Modbus item, from the record layout.
std::size_t LayoutOffset(expected::Kind kind, int address) {
  for (const expected::Block& block : expected::kRecordBlocks) {
    if (block.kind == kind && address >= block.first && address < block.first + block.count) {
      return block.offset + (kind == expected::kRegister ? 2u : 1u) *
                                static_cast<std::size_t>(address - block.first);
    }
  }
  ADD_FAILURE() << "no block holds item " << address;
  return 0;
}

// The golden records. In record r every register holds a value no other
// register holds, with bit r % 16 flipped, so that across the 16 records each
// bit of a flag word takes its own course; registers shown as state texts hold
// r % 3 instead. Bit bytes hold 0, 1 or 2: in the first five records the
// digits of the bit's place among all bits in base 3, so that no two bits
// agree throughout, then in turn all three values.
constexpr int kGoldenRecords = 16;

std::uint16_t GoldenRegister(int address, int r) {
  const auto own = static_cast<std::uint16_t>(address * 40503 + 12345);  // one-to-one
  return static_cast<std::uint16_t>(own ^ (1u << (r % 16)));
}

unsigned char GoldenBit(int place, int r) {
  if (r < 5) {
    for (int i = 0; i < r; ++i) place /= 3;
    return static_cast<unsigned char>(place % 3);
  }
  return static_cast<unsigned char>((place + r) % 3);
}

bool IsStateText(expected::Conv conversion) {
  return conversion != expected::Conv::kTenths && conversion != expected::Conv::kWhole;
}

vedadud_Data_t GoldenRecord(int r, const std::map<std::string, Expectation>& members) {
  vedadud_Data_t record;
  std::memset(&record, 0, sizeof record);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
  int place = 0;
  for (const expected::Block& block : expected::kRecordBlocks) {
    for (int address = block.first; address < block.first + block.count; ++address) {
      if (block.kind == expected::kBit) {
        bytes[LayoutOffset(block.kind, address)] = GoldenBit(place++, r);
      } else {
        const std::uint16_t value = GoldenRegister(address, r);
        std::memcpy(bytes + LayoutOffset(block.kind, address), &value, sizeof value);
      }
    }
  }
  for (const auto& member : members) {
    const Expectation& e = member.second;
    if (e.kind == expected::kRegister && IsStateText(e.conversion)) {
      const auto value = static_cast<std::uint16_t>(r % 3);
      std::memcpy(bytes + LayoutOffset(e.kind, e.address), &value, sizeof value);
    }
  }
  return record;
}

std::uint16_t RecordRegister(const vedadud_Data_t& record, int address) {
  std::uint16_t value;
  std::memcpy(
      &value,
      reinterpret_cast<const unsigned char*>(&record) + LayoutOffset(expected::kRegister, address),
      sizeof value);
  return value;
}

// The member's value for `record`, by its conversion.
Json::Value ExpectedValue(const Expectation& e, const vedadud_Data_t& record) {
  using expected::Conv;
  if (IsStateText(e.conversion)) {
    const unsigned source =
        e.kind == expected::kBit
            ? reinterpret_cast<const unsigned char*>(&record)[LayoutOffset(e.kind, e.address)]
            : RecordRegister(record, e.address);
    struct Family {
      Conv conversion;
      const char* zero;
      const char* one;
    };
    const Family families[] = {{Conv::kRunTexts, "关机", "开机"},
                               {Conv::kOperationTexts, "停止", "开启"},
                               {Conv::kFaultTexts, "正常", "故障"},
                               {Conv::kValveTexts, "关闭", "开启"},
                               {Conv::kContactTexts, "闭合", "断开"}};
    for (const Family& f : families) {
      if (f.conversion == e.conversion)
        return source == 0 ? f.zero : source == 1 ? f.one : "无效值";
    }
    return Json::Value();
  }
  const std::uint16_t raw = RecordRegister(record, e.address);
  if (e.flag_bit >= 0) return ((raw >> e.flag_bit) & 1) != 0 ? "告警" : "正常";
  if (e.conversion == Conv::kTenths) {
    return static_cast<double>(static_cast<float>(raw) / 10.0f);
  }
  return static_cast<double>(raw);
}

// A value as a failure message shows it: texts as they are, in quotes.
std::string Show(const Json::Value& value) {
  if (value.isString()) return "\"" + value.asString() + "\"";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

TEST_F(GenJsonDataTest, EveryMemberShowsItsOwnSourceByItsConversion) {
  const std::map<std::string, Expectation> members = ExpectedMembers();
  ASSERT_EQ(members.size(), 238u) << "the tables list 238 members";

  std::vector<vedadud_Data_t> records;
  std::vector<Json::Value> docs;
  for (int r = 0; r < kGoldenRecords; ++r) {
    records.push_back(GoldenRecord(r, members));
    LoadAt(records.back(), 10 + r);
    docs.push_back(device.doc_);
  }

  // Read through const references: a lookup must not add what it looks for.
  for (const auto& member : members) {
    const std::string& key = member.first;
    const Expectation& e = member.second;
    for (int r = 0; r < kGoldenRecords; ++r) {
      const Json::Value& doc = docs[r];
      const Json::Value want = ExpectedValue(e, records[r]);
      const Json::Value& got = doc[key];
      const Json::Value& alert = doc["AlertArray"][key];
      const bool alert_ok = e.flag_bit < 0 || alert == Json::Value(want == "告警");
      if (got != want || !alert_ok) {
        ADD_FAILURE() << "member " << key << " (" << SourceText(e) << "), record " << r
                      << ": shows " << Show(got)
                      << (e.flag_bit < 0 ? "" : ", alert flag " + Show(alert)) << ", expected "
                      << Show(want);
        break;  // one failure per member
      }
    }
  }

  // Nothing else: the 238 members, the update time and the alert flags.
  for (int r = 0; r < kGoldenRecords; ++r) {
    const Json::Value& doc = docs[r];
    for (const std::string& key : doc.getMemberNames()) {
      if (key != "更新时间" && key != "AlertArray" && members.count(key) == 0) {
        ADD_FAILURE() << "record " << r << ": unexpected member " << key;
      }
    }
    EXPECT_EQ(doc.size(), 240u) << "record " << r;
    ASSERT_TRUE(doc["AlertArray"].isObject());
    for (const std::string& key : doc["AlertArray"].getMemberNames()) {
      const auto it = members.find(key);
      if (it == members.end() || it->second.flag_bit < 0) {
        ADD_FAILURE() << "record " << r << ": unexpected alert flag " << key;
      }
    }
    EXPECT_EQ(doc["AlertArray"].size(), 37u) << "record " << r;
    EXPECT_EQ(doc["更新时间"], "2024-1-2 3:4:" + std::to_string(10 + r));
  }
}

}  // namespace
