// Alarm evaluation: which alarms are reported, under which id and number, and
// the state each source gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/expected_alarms.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

// The 147 alarms of the tables, in position order.
std::vector<expected::Alarm> ExpectedAlarmList() {
  std::vector<expected::Alarm> list(std::begin(expected::kIndoorAlarms),
                                    std::end(expected::kIndoorAlarms));
  for (const expected::AlarmPair& a : expected::kSystemBitAlarms) {
    list.push_back({a.position1, a.name1, expected::kBit, a.address1, 0});
    list.push_back({a.position2, a.name2, expected::kBit, a.address2, 0});
  }
  for (const expected::DriveFaultAlarm& a : expected::kDriveFaultAlarms) {
    list.push_back({a.position1, a.name1, expected::kRegister, 8115, a.bit});
    list.push_back({a.position2, a.name2, expected::kRegister, 8155, a.bit});
  }
  for (const expected::AlarmPair& a : expected::kCabinetAlarms) {
    list.push_back({a.position1, a.name1, expected::kBit, a.address1, 0});
    list.push_back({a.position2, a.name2, expected::kBit, a.address2, 0});
  }
  std::sort(list.begin(), list.end(), [](const expected::Alarm& a, const expected::Alarm& b) {
    return a.position < b.position;
  });
  return list;
}

std::string SourceText(const expected::Alarm& alarm) {
  std::ostringstream out;
  if (alarm.kind == expected::kBit) {
    out << "bit " << alarm.address;
  } else {
    out << "holding register " << alarm.address << ", bit " << alarm.bit;
  }
  return out.str();
}

// The alarm list, position 1 first.
const std::vector<expected::Alarm>& Alarms() {
  static const std::vector<expected::Alarm> list = ExpectedAlarmList();
  return list;
}

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 1, Json::Value(Json::objectValue)); }

  // One evaluation as a round runs it: the sequence number starts at 1.
  std::vector<HostCall> Evaluate() {
    fixture.host->calls.clear();
    device.alarmSeq_ = 1;
    device.RunCheckThreshold();
    return fixture.host->CallsNamed("CheckThresholdBool");
  }

  // The names of the active alarms of one evaluation.
  std::vector<std::string> ActiveNames() {
    std::vector<std::string> names;
    for (const HostCall& call : Evaluate()) {
      if (call.args[5].asBool()) names.push_back(call.args[3].asString());
    }
    return names;
  }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(AlarmTest, FixedIdModeReportsAllInListOrder) {
  for (int mode : {0, 4, 5, -1}) {
    device.b_mode_ = mode;
    const std::vector<HostCall> reports = Evaluate();
    ASSERT_EQ(reports.size(), 147u) << mode;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const Json::Value& a = reports[i].args;
      ASSERT_EQ(a[0].asInt(), 2);
      ASSERT_EQ(a[1].asString(), "05024");
      ASSERT_EQ(a[2].asString(), "05024");
      ASSERT_EQ(a[3].asString(), Alarms()[i].name)
          << "position " << i + 1 << " " << Alarms()[i].name;
      ASSERT_EQ(a[4].asString(), a[3].asString());
      ASSERT_FALSE(a[5].asBool());  // an all-zero record
      ASSERT_EQ(a[6].asUInt(), i + 1);
    }
    EXPECT_EQ(device.alarmSeq_, 148);
  }
  // Names at the positions the host knows them by.
  const std::vector<HostCall> reports = Evaluate();
  struct Known {
    unsigned position;
    const char* name;
  };
  for (const Known& k :
       {Known{41, "ATS通讯故障"}, Known{49, "送风机2故障锁定"}, Known{67, "系统2-排气高压告警"},
        Known{84, "系统1-系统压机驱动输入电源缺相"}, Known{116, "泵柜1-泵柜环温传感器故障"},
        Known{147, "泵柜2-泵柜与室内机通讯故障"}}) {
    EXPECT_EQ(reports.at(k.position - 1).args[3].asString(), k.name);
    EXPECT_EQ(reports.at(k.position - 1).args[6].asUInt(), k.position);
  }
}

TEST_F(AlarmTest, ModesTwoAndThreeReportNothing) {
  for (int mode : {2, 3}) {
    device.b_mode_ = mode;
    EXPECT_TRUE(Evaluate().empty());
    EXPECT_EQ(device.alarmSeq_, 1);
  }
}

TEST_F(AlarmTest, IdMapModeReportsOnlyMappedNamesWithDenseNumbers) {
  device.b_mode_ = 1;
  EXPECT_TRUE(Evaluate().empty());
  EXPECT_EQ(device.alarmSeq_, 1);

  device.alarmSignalIdMap_ = {{"系统1-排气高压告警", "0301001"}};
  device.data_.bit8101[0] = 1;
  std::vector<HostCall> reports = Evaluate();
  ASSERT_EQ(reports.size(), 1u);
  const Json::Value& a = reports[0].args;
  EXPECT_EQ(a[0].asInt(), 2);
  EXPECT_EQ(a[1].asString(), "0301001");
  EXPECT_EQ(a[2].asString(), "0301001");
  EXPECT_EQ(a[3].asString(), "系统1-排气高压告警");
  EXPECT_EQ(a[4].asString(), "系统1-排气高压告警");
  EXPECT_TRUE(a[5].asBool());
  EXPECT_EQ(a[6].asUInt(), 1u);

  // An empty id is skipped without using a number; unknown names do nothing.
  device.alarmSignalIdMap_ = {{"电源过欠压故障", ""},
                              {"送风机1故障", "A46"},
                              {"不存在的告警", "X"},
                              {"泵柜2-泵柜与室内机通讯故障", "A147"}};
  reports = Evaluate();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].args[1].asString(), "A46");
  EXPECT_EQ(reports[0].args[6].asUInt(), 1u);
  EXPECT_EQ(reports[1].args[1].asString(), "A147");
  EXPECT_EQ(reports[1].args[6].asUInt(), 2u);
  EXPECT_EQ(device.alarmSeq_, 3);
  EXPECT_EQ(device.alarmSignalIdMap_.size(), 4u);  // the lookups insert nothing
}

TEST_F(AlarmTest, SourcesGiveTheirState) {
  device.b_mode_ = 0;
  struct Case {
    const char* what;
    std::function<void(TestVedadud&)> set;
    std::vector<std::string> active;
  };
  const std::vector<std::string> all_drive2 = [] {
    std::vector<std::string> names;
    for (const expected::DriveFaultAlarm& a : expected::kDriveFaultAlarms) names.push_back(a.name2);
    return names;
  }();
  const Case cases[] = {
      {"bit byte 2 is active", [](TestVedadud& d) { d.data_.bit8001[16] = 2; }, {"电源过欠压故障"}},
      {"8001 bit 5", [](TestVedadud& d) { d.SetRegister(119, 0x0020); }, {"系统运行模式-故障停机"}},
      {"8001 other bits", [](TestVedadud& d) { d.SetRegister(119, 0x001F); }, {}},
      {"8078 = 3", [](TestVedadud& d) { d.SetRegister(273, 3); }, {"送风机1故障", "送风机2故障"}},
      {"8078 = 2", [](TestVedadud& d) { d.SetRegister(273, 2); }, {"送风机2故障"}},
      {"8079 = 0xFFFC", [](TestVedadud& d) { d.SetRegister(275, 0xFFFC); }, {}},
      {"8115 = 0x8000",
       [](TestVedadud& d) { d.SetRegister(393, 0x8000); },
       {"系统1-系统其它驱动故障"}},
      {"8115 = 0x0100",
       [](TestVedadud& d) { d.SetRegister(393, 0x0100); },
       {"系统1-系统压机驱动IPM故障"}},
      {"8155 = 0xFFFF", [](TestVedadud& d) { d.SetRegister(473, 0xFFFF); }, all_drive2},
      {"8141 not 8101", [](TestVedadud& d) { d.data_.bit8141[0] = 1; }, {"系统2-排气高压告警"}},
      {"8632 not 8664",
       [](TestVedadud& d) { d.data_.bit8601[31] = 1; },
       {"泵柜1-泵柜与室内机通讯故障"}},
      {"bits that are no sources",
       [](TestVedadud& d) {
         d.data_.bit8001[29] = 1;  // 8030
         d.data_.bit8101[6] = 1;   // 8107
         d.data_.bit8141[6] = 1;   // 8147
         for (int i = 0; i < 8; ++i) d.data_.bit8601[i] = d.data_.bit8633[i] = 1;
         d.SetRegister(589, 0xFFFF);  // holding register 8601
       },
       {}},
  };
  for (const Case& c : cases) {
    std::memset(device.MutableRecordBytes() + 4, 0, 689);
    c.set(device);
    EXPECT_EQ(ActiveNames(), c.active) << c.what;
  }
}

// Fixed-id mode, one round per source: a unit whose only set item is the
// alarm's source (its bit, or its one bit of the holding register) makes that
// position, and no other, active.
TEST_F(AlarmTest, EachSourceAloneMakesExactlyItsPositionActive) {
  ASSERT_EQ(Alarms().size(), 147u);
  for (std::size_t i = 0; i < Alarms().size(); ++i) {
    ASSERT_EQ(Alarms()[i].position, static_cast<int>(i + 1)) << "the tables list 1 to 147";
  }
  device.b_mode_ = 0;
  for (const expected::Alarm& alarm : Alarms()) {
    const bool is_register = alarm.kind == expected::kRegister;
    fixture.unit.register_value = [&alarm, is_register](int address) {
      return static_cast<std::uint16_t>(is_register && address == alarm.address ? 1 << alarm.bit
                                                                                : 0);
    };
    fixture.unit.bit_value = [&alarm, is_register](int address) {
      return !is_register && address == alarm.address;
    };
    fixture.host->calls.clear();
    testing::internal::CaptureStdout();  // the round's diagnostic line
    fixture.RunRound(device);
    testing::internal::GetCapturedStdout();

    const std::vector<HostCall> reports = fixture.host->CallsNamed("CheckThresholdBool");
    ASSERT_EQ(reports.size(), 147u) << alarm.name;
    std::vector<int> active;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (&alarm == &Alarms().front()) {  // names and numbers are the same every round
        EXPECT_EQ(reports[i].args[3].asString(), Alarms()[i].name)
            << "position " << i + 1 << " " << Alarms()[i].name;
        EXPECT_EQ(reports[i].args[6].asUInt(), i + 1) << "position " << i + 1;
      }
      if (reports[i].args[5].asBool()) active.push_back(static_cast<int>(i + 1));
    }
    EXPECT_EQ(active, std::vector<int>{alarm.position})
        << "alarm " << alarm.position << " " << alarm.name << " set alone at its source "
        << SourceText(alarm);
  }
}

}  // namespace
