// Threshold-rule mode: hysteresis of the rules, the texts they report, and
// their evaluation after each rendered round.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

using threshold_rules::Rule;

// Mode 5 does not search for a rule file, so no scratch directory is needed. The settings define
// no rules; apart from the whole-round test, the tests pass in tables of their own and put values
// straight into the document.
class ThresholdTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 7, ParseSettings()); }
  static Json::Value ParseSettings() {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 5;
    return settings;
  }

  // Evaluates `table` once with the document member "S" set to `value`;
  // returns the reports made.
  std::vector<HostCall> Evaluate(threshold_rules::Table& table, bool upper,
                                 const Json::Value& value) {
    // Writing the member directly skips the rendering, so the value need not come from a register.
    device.doc_["S"] = value;
    fixture.host->calls.clear();
    // The table is changed by this call: the active flag of each rule is its memory between
    // rounds, so callers pass the same table again to continue a sequence.
    device.CheckSignalThresholdMap(table, upper);
    return fixture.host->CallsNamed("CheckThresholdBool");
  }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(ThresholdTest, RulesHoldTheirStateBetweenThresholdAndRecovery) {
  struct Case {
    const char* what;
    bool upper;
    float threshold, recovery;
    std::vector<float> values;
    std::vector<bool> states;
  };
  // An upper rule is raised at or above its threshold and cleared at or below its recovery value;
  // between the two it keeps its state, so 29 is clear before 30 and raised after it. Lower rules
  // mirror this. A clear rule looks at the threshold alone and a raised one at the recovery value
  // alone, so with 28 and 30 swapped the value 29 meets both conditions and the state flips every
  // round.
  const Case cases[] = {
      {"upper 30/28", true, 30, 28, {29, 30, 29, 28, 29}, {false, true, true, false, false}},
      {"upper clears at recovery", true, 30, 28, {31, 28.5f, 28}, {true, true, false}},
      {"lower 10/12", false, 10, 12, {10, 11, 12}, {true, true, false}},
      {"lower below and back",
       false,
       10,
       12,
       {11, 9, 11.9f, 13, 10.1f},
       {false, true, true, false, false}},
      {"upper recovery above threshold",
       true,
       28,
       30,
       {29, 29, 29, 29},
       {true, false, true, false}},
  };
  for (const Case& c : cases) {
    // Created once per case, outside the loop over the values, so that the state carries over from
    // round to round.
    threshold_rules::Table table{{"S", Rule("I001", c.threshold, c.recovery, false, 2)}};
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const std::vector<HostCall> reports = Evaluate(table, c.upper, c.values[i]);
      // A rule reports in every round with a numeric value, whether its state changed or not.
      ASSERT_EQ(reports.size(), 1u) << c.what << " round " << i;
      const Json::Value& args = reports[0].args;
      EXPECT_EQ(args[5].asBool(), c.states[i]) << c.what << " round " << i;
      EXPECT_EQ(std::get<threshold_rules::kActive>(table.at("S")), c.states[i]);
      EXPECT_EQ(args[4].asString().empty(), !c.states[i]) << c.what << " round " << i;
    }
  }
}

TEST_F(ThresholdTest, ReportsCarryTheRuleAndQuoteValueAndLimitInNineDigits) {
  struct Case {
    bool upper;
    float threshold;
    double value;
    const char* value_text;
    const char* message;
  };
  // The value is narrowed to float before it is printed, so 26.3 appears as 26.2999992. Nine
  // significant digits are enough to tell any two floats apart. A clear rule still sends its value
  // but an empty message, as for 29 against 30.
  const Case cases[] = {
      {true, 30, 30, "30", "当前值30高于阈值:30"},
      {true, 0.1f, 26.3, "26.2999992", "当前值26.2999992高于阈值:0.100000001"},
      {false, 26.3f, 0.1, "0.100000001", "当前值0.100000001低于阈值:26.2999992"},
      {false, 10, -1e-7, "-1.00000001e-07", "当前值-1.00000001e-07低于阈值:10"},
      {true, 30, 29, "29", ""},
      {true, 30, std::numeric_limits<double>::infinity(), "inf", "当前值inf高于阈值:30"},
  };
  for (const Case& c : cases) {
    // The rule starts clear, so the single evaluation depends on the threshold; the equal recovery
    // value plays no part.
    threshold_rules::Table table{{"S", Rule("0150003", c.threshold, c.threshold, false, 4)}};
    const std::vector<HostCall> reports = Evaluate(table, c.upper, c.value);
    ASSERT_EQ(reports.size(), 1u);
    Json::Value expected(Json::arrayValue);
    // The arguments in the order of the call. jsoncpp compares types as well, so the value has to
    // be text and the state a boolean.
    for (const Json::Value& v :
         {Json::Value(4), Json::Value("S"), Json::Value("0150003"), Json::Value(c.value_text),
          Json::Value(c.message), Json::Value(*c.message != '\0'), Json::Value(1)}) {
      expected.append(v);
    }
    EXPECT_EQ(reports[0].args, expected) << c.value_text;
  }
}

TEST_F(ThresholdTest, ARaisedAlarmStaysRaisedWhileItsSignalIsNotANumber) {
  threshold_rules::Table table{{"S", Rule("I001", 30, 28, false, 2)},
                               {"T", Rule("I001", 30, 28, false, 2)}};
  ASSERT_EQ(Evaluate(table, true, 31).size(), 1u);  // T is absent: no report for it
  // Text that looks like a number, a boolean, null and an object all count as not numeric: the
  // rule is passed over without a report and without a change of state.
  for (const Json::Value& value :
       {Json::Value("31"), Json::Value(true), Json::Value(), Json::Value(Json::objectValue)}) {
    EXPECT_TRUE(Evaluate(table, true, value).empty()) << value.toStyledString();
  }
  // A member that is gone altogether must behave like one that is present but not a number.
  device.doc_.removeMember("S");
  fixture.host->calls.clear();
  device.CheckSignalThresholdMap(table, true);
  EXPECT_TRUE(fixture.host->calls.empty());
  EXPECT_TRUE(std::get<threshold_rules::kActive>(table.at("S")));
  // Numeric again, between the limits: still raised.
  const std::vector<HostCall> reports = Evaluate(table, true, 29);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].args[5].asBool());
  EXPECT_EQ(reports[0].args[4].asString(), "当前值29高于阈值:30");
}

TEST_F(ThresholdTest, AnEmptyTableReportsNothing) {
  threshold_rules::Table empty;
  EXPECT_TRUE(Evaluate(empty, true, 31).empty());
}

// A whole round in mode 5: the document is rendered from the record, then the
// four tables are evaluated in order, after the alarms and before the batch.
TEST_F(ThresholdTest, ARoundEvaluatesTheFourTablesAgainstTheRenderedDocument) {
  const char* const kSignal = "回风平均温度";  // register 8005, tenths, record offset 127
  Json::Value settings = ParseSettings();
  Json::Value& entry = settings["thresholdSetting"]["t"];
  entry["ID"] = "0150";
  entry["SignalName"] = kSignal;
  // All four levels use 25 as threshold and recovery value. At 26.3 the two upper rules are raised
  // and the two lower ones stay clear, so the reports tell the tables apart.
  for (const char* level : {"Up", "Up2", "Low", "Low2"}) {
    entry[std::string(level) + "Value"] = 25;
    entry[std::string(level) + "ReconverValue"] = 25;
    entry[std::string(level) + "AlarmLevel"] = 1;
  }
  testing::internal::CaptureStdout();
  device.Init(fixture.controller, 7, settings);
  const std::uint16_t raw = 263;
  std::memcpy(device.MutableRecordBytes() + 127, &raw, sizeof raw);
  // Drops the calls made during Init, so the indexes below refer to this round alone.
  fixture.host->calls.clear();
  device.RoundDone();
  testing::internal::GetCapturedStdout();

  std::vector<std::string> rule_reports;
  std::size_t last_rule = 0, batch = 0;
  const std::vector<HostCall>& calls = fixture.host->calls;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "DoBatchCheckThreshold") batch = i;
    // Other reports use the same host call, so the signal name picks out those of the rules.
    if (calls[i].name != "CheckThresholdBool" || calls[i].args[1].asString() != kSignal) continue;
    last_rule = i;
    rule_reports.push_back(calls[i].args[2].asString() + " " + calls[i].args[3].asString() + " " +
                           (calls[i].args[5].asBool() ? "raised" : "clear"));
  }
  EXPECT_EQ(rule_reports,
            (std::vector<std::string>{"0150001 26.2999992 raised", "0150002 26.2999992 raised",
                                      "0150003 26.2999992 clear", "0150004 26.2999992 clear"}));
  // batch stays 0 if the batch call never came, and the comparison then fails as well.
  EXPECT_LT(last_rule, batch);
  // The four rule reports are consecutive and end at last_rule, so four places back is the call
  // just before the first of them.
  EXPECT_EQ(calls[last_rule - 4].args[2].asString(), "05024") << "alarms come first";
}

}  // namespace
