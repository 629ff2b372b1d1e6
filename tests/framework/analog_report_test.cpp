// Rule-file mode: the per-round threshold and report checks of the analogue
// signals named in the rule file, and the report decision itself.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fake_host.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_device.h"

namespace {

using Setting = SMDVDevice::BAOSetting;

// Init gets an empty settings object here, so the device stays in mode 1 and finds no rule file.
// The tests then fill aiSignalIdMap_ and reportSettings_ directly, which keeps them independent of
// the file readers.
class AnalogReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init logs its search for a rule file. gtest allows one stdout capture at a time, so this one
    // is closed again before a test opens its own.
    testing::internal::CaptureStdout();
    device.Init(fixture.controller, 7, Json::Value(Json::objectValue));
    testing::internal::GetCapturedStdout();
  }

  FakeHost& host() { return *fixture.host; }

  // CheckAOReport for signal "SIG" (setting source "SRC") at calendar time
  // `now`; returns whether it reported and checks that a report names SIG.
  bool Check(float value, std::time_t now) {
    // CheckAOReport takes no time argument; the moment it compares with lastReportTime is set on
    // the fake host.
    host().calendar_time = now;
    host().calls.clear();
    const bool reported = device.CheckAOReport("SRC", "SIG", value);
    const std::vector<HostCall> reports = host().CallsNamed("CheckAOReport");
    // A return value of true must go with exactly one host call, false with none. ASSERT_EQ cannot
    // be used in a function that returns a value, so the test of reports.empty() below keeps the
    // index in range after a mismatch.
    EXPECT_EQ(reports.size(), reported ? 1u : 0u);
    if (reported && !reports.empty()) {
      EXPECT_EQ(reports[0].args[0].asString(), "SIG");
      EXPECT_EQ(reports[0].args[1].asFloat(), value);
    }
    return reported;
  }

  ScratchDir dir;  // holds no rule file
  HostFixture fixture;
  TestVedadud device;
};

// Each of the three builders enables a single criterion and leaves the others off, so a report in
// a test can be put down to that criterion. Here the band is last ± delta in the unit of the
// signal.
Setting AbsoluteBand(float delta, float last) {
  Setting s;
  s.absEnabled = true;
  s.absDelta = delta;
  s.lastReportValue = last;
  return s;
}
// The delta is a percentage of the last reported value: 10 around 50 spans 45 to 55.
Setting PercentBand(float delta, float last) {
  Setting s;
  s.pctEnabled = true;
  s.pctDelta = delta;
  s.lastReportValue = last;
  return s;
}
// The period is given in minutes, while last_time and the calendar time count seconds.
Setting Period(float minutes, std::uint32_t last_time) {
  Setting s;
  s.periodEnabled = true;
  s.periodMinutes = minutes;
  s.lastReportTime = last_time;
  return s;
}

TEST_F(AnalogReportTest, TheFirstCheckCopiesTheSourceSettingAndReportsUnderTheSignal) {
  // With a last report time of 0, far more than 5 minutes have passed at 1700000000, so the first
  // check reports at once.
  device.reportSettings_["SRC"] = Period(5, 0);
  EXPECT_TRUE(Check(21.5f, 1700000000));
  const Setting& copy = device.reportSettings_.at("SIG");
  EXPECT_EQ(copy.lastReportTime, 1700000000u);
  EXPECT_EQ(copy.lastReportValue, 21.5f);
  EXPECT_TRUE(copy.periodEnabled);
  EXPECT_EQ(copy.periodMinutes, 5.0f);
  // The source acts as a template: the time of the report is stored in the copy alone.
  EXPECT_EQ(device.reportSettings_.at("SRC").lastReportTime, 0u);
  // Later changes of the source do not reach the copy.
  device.reportSettings_["SRC"].periodMinutes = 0;
  // 60 s is well inside the 5 minutes the copy still holds, although the source now says 0.
  EXPECT_FALSE(Check(21.5f, 1700000000 + 60));
}

TEST_F(AnalogReportTest, NoSettingUnderEitherIdMeansNoReportAndNoEntry) {
  device.reportSettings_["OTHER"] = Period(0, 0);
  EXPECT_FALSE(Check(1, 1700000000));
  // A lookup that inserts missing keys would leave extra entries for SRC or SIG; the size shows
  // that the failed search added none.
  EXPECT_EQ(device.reportSettings_.size(), 1u);
}

TEST_F(AnalogReportTest, ValuesReportWhenTheyLeaveTheBandOrThePeriodHasPassed) {
  // In float, kT + 300 and kT + 301 would both round to kT + 256, so the cases that differ by one
  // second hold only if the times are compared in whole seconds.
  constexpr std::time_t kT = 1800000000;  // a float holds only multiples of 128 s here
  struct Step {
    float value;
    std::time_t now;
    bool reports;
  };
  // The steps of a case run on one setting, so a report in one step moves the band or restarts the
  // period for the next.
  struct Case {
    const char* what;
    Setting setting;
    std::vector<Step> steps;
  };
  // Band edges do not report: 20.5 and 19.5 are silent around 20. After 20.6 has reported, the
  // band is centred there, so 20.09 reports because it is 0.51 away, though it lies close to the
  // old centre. Ten percent of 0 gives a band without width, which 0 itself does not leave. A
  // period must be exceeded, not just reached: 5 minutes reports at +301, and the next report then
  // falls at +602.
  const Case cases[] = {
      {"absolute 0.5 around 20",
       AbsoluteBand(0.5f, 20),
       {{20.5f, kT, false},
        {19.5f, kT, false},
        {20.6f, kT, true},
        {20.6f, kT, false},
        {20.09f, kT, true}}},
      {"10 % around 50",
       PercentBand(10, 50),
       {{55, kT, false}, {45, kT, false}, {55.1f, kT, true}}},
      {"10 % below 50", PercentBand(10, 50), {{44.9f, kT, true}}},
      {"10 % around 0", PercentBand(10, 0), {{0, kT, false}, {0.001f, kT, true}}},
      {"10 % around 0, below", PercentBand(10, 0), {{-0.001f, kT, true}}},
      {"10 % around -50", PercentBand(10, -50), {{-50, kT, true}}},
      {"5 minutes",
       Period(5, kT),
       {{1, kT + 300, false}, {1, kT + 301, true}, {1, kT + 601, false}, {1, kT + 602, true}}},
      {"1 minute, not yet 10 s after the report", Period(1, kT + 60), {{1, kT + 70, false}}},
      {"half a minute", Period(0.5f, kT), {{1, kT + 30, false}, {1, kT + 31, true}}},
      {"nothing enabled", Setting{}, {{1e9f, kT + 100000, false}}},
  };
  for (const Case& c : cases) {
    device.reportSettings_.clear();
    device.reportSettings_["SIG"] = c.setting;
    for (const Step& step : c.steps) {
      // This must be a copy, because Check changes the entry in place.
      const Setting before = device.reportSettings_.at("SIG");
      EXPECT_EQ(Check(step.value, step.now), step.reports)
          << c.what << ": " << step.value << " at +" << step.now - kT;
      const Setting& after = device.reportSettings_.at("SIG");
      // A report stores both value and time, whichever criterion caused it; a silent check leaves
      // both as they were.
      EXPECT_EQ(after.lastReportValue, step.reports ? step.value : before.lastReportValue);
      EXPECT_EQ(after.lastReportTime, step.reports ? step.now : before.lastReportTime);
    }
  }
}

// A whole round in mode 1: each configured signal of the rendered document
// goes through the host's threshold check and the report check, under its
// threshold id (fourth character '6', ninth '1').
TEST_F(AnalogReportTest, ARoundChecksEveryNumericSignalOfTheRuleFile) {
  // The key is the name of a document member, the pair holds the signal id and a text. The entries
  // cover two numeric members, a missing one, two that are not numbers, and an id too short to
  // have a ninth character to replace.
  device.aiSignalIdMap_ = {
      {"回风平均温度", {"150800310010", "回风平均温度"}},  // register 8005, offset 127
      {"送风平均温度", {"150800320010", "送风平均温度"}},  // register 8003, offset 123: 0
      {"不存在的信号", {"150800330010", "absent"}},
      {"更新时间", {"150800340010", "text member"}},
      {"AlertArray", {"150800350010", "structure member"}},
      {"机组回风湿度", {"15080031", "short id"}},
  };
  // The setting is stored under the threshold id, which is the source id for the report check:
  // 150800310010 becomes 150600311010. The first check copies it to the signal id.
  device.reportSettings_["150600311010"] = AbsoluteBand(0.5f, 0);
  const std::uint16_t raw = 263;
  // The register holds tenths, so 263 renders as 26.3. Offset 127 is odd, hence memcpy instead of
  // a write through a uint16_t pointer.
  std::memcpy(device.MutableRecordBytes() + 127, &raw, sizeof raw);

  std::string logs;
  for (int round = 0; round < 2; ++round) {
    host().local_time += boost::posix_time::seconds(1);  // a new round renders anew
    host().calls.clear();
    testing::internal::CaptureStdout();
    device.RoundDone();
    logs += testing::internal::GetCapturedStdout();

    std::vector<std::string> checks;
    for (const HostCall& call : host().calls) {
      if (call.name == "CheckThreshold" || call.name == "CheckAOReport") {
        checks.push_back(call.name + " " + call.args.toStyledString());
      }
    }
    auto args = [](std::initializer_list<Json::Value> values) {
      Json::Value a(Json::arrayValue);
      for (const Json::Value& v : values) a.append(v);
      return a.toStyledString();
    };
    // In key order; only the first round leaves the band around the last report (0).
    std::vector<std::string> expected = {"CheckThreshold " +
                                         args({"150600311010", "回风平均温度", 26.3f, 1})};
    if (round == 0) expected.push_back("CheckAOReport " + args({"150800310010", 26.3f}));
    // A value of 0 still counts as numeric and gets its threshold check; the report check finds no
    // setting for it and stays silent.
    expected.push_back("CheckThreshold " + args({"150600321010", "送风平均温度", 0.0f, 1}));
    EXPECT_EQ(checks, expected) << "round " << round;
    EXPECT_EQ(host().CallNames().back(), "SaveDeviceHistory");
  }
  // This has to come before the next line, whose operator[] would itself add the member as null.
  EXPECT_TRUE(device.doc_.isMember("不存在的信号"));
  EXPECT_TRUE(device.doc_["不存在的信号"].isNull());
  EXPECT_FALSE(device.reportSettings_.count("150800320010")) << "no setting to copy";
  // The two skipped kinds are each logged once, not every round.
  for (const char* line :
       {"aiSignalIdMap_ 更新时间 skipped: its document member is not a number\n",
        "aiSignalIdMap_ AlertArray skipped: its document member is not a number\n",
        "aiSignalIdMap_ 机组回风湿度 skipped: its signal id \"15080031\" is shorter than 9 "
        "characters\n"}) {
    const std::size_t first = logs.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    // If the line was never logged, first + 1 wraps to 0 and this search also finds nothing, so
    // just the expectation above fails.
    EXPECT_EQ(logs.find(line, first + 1), std::string::npos) << line;
  }
}

}  // namespace
