// vedahost's reading of the report settings from the device settings.
#include "runner/device/report_settings.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

using namespace vedahost;

namespace {

using Setting = SMDVDevice::BAOSetting;
using Table = std::map<std::string, Setting>;

// Throws on malformed text, which gtest reports as a failure, so a typo in a test's JSON cannot
// pass for a null value.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    throw std::runtime_error(errors);
  }
  return value;
}

TEST(ReportSettingsTest, EachFieldLandsInItsOwnPlace) {
  Table table;
  // One entry is missing from the JSON and must stay at 1; the other is in it, and its old 9 must
  // give way to 0.5.
  table["kept"].absDelta = 1;
  table["150600311010"].absDelta = 9;
  std::string why;
  ASSERT_TRUE(LoadReportSettings(ParseJson(R"({"reportSetting": {
      "150600311010": {"absEnabled": true, "absDelta": 0.5, "pctEnabled": false, "pctDelta": 10,
                       "periodEnabled": true, "periodMinutes": 2.5, "lastReportTime": 4000000000,
                       "lastReportValue": -3},
      "150600321010": {"pctEnabled": true}}})"),
                                 table, why))
      << why;
  const Setting& s = table.at("150600311010");
  EXPECT_TRUE(s.absEnabled);
  // The fractions used, 0.5 and 2.5, are exact in a float, so plain equality works.
  EXPECT_EQ(s.absDelta, 0.5f);
  EXPECT_FALSE(s.pctEnabled);
  EXPECT_EQ(s.pctDelta, 10.0f);
  EXPECT_TRUE(s.periodEnabled);
  EXPECT_EQ(s.periodMinutes, 2.5f);
  // Above 2147483647, so a value that went through a signed 32-bit integer on the way would not
  // arrive intact.
  EXPECT_EQ(s.lastReportTime, 4000000000u);
  EXPECT_EQ(s.lastReportValue, -3.0f);
  const Setting& t = table.at("150600321010");
  // This id was not in the table before: it is added, and the fields its JSON leaves out stay
  // false or 0.
  EXPECT_TRUE(t.pctEnabled);
  EXPECT_FALSE(t.absEnabled || t.periodEnabled);
  EXPECT_EQ(t.lastReportTime, 0u);
  EXPECT_EQ(table.at("kept").absDelta, 1.0f);
}

TEST(ReportSettingsTest, SettingsWithoutReportSettingsChangeNothing) {
  // No such member, a null member, and a root that is not an object all count as having no report
  // settings, which is no error.
  for (const char* text : {"{}", R"({"reportSetting": null})", "[1]"}) {
    Table table{{"kept", Setting{}}};
    std::string why;
    EXPECT_TRUE(LoadReportSettings(ParseJson(text), table, why)) << text;
    EXPECT_EQ(table.size(), 1u);
  }
}

TEST(ReportSettingsTest, WrongShapesAreRefusedNamingThePlace) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Nothing is converted: 1 is not taken for true, nor "5" for a number, and field names are
  // case-sensitive. 4294967296 is one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {R"({"reportSetting": [1]})", R"(settings: "reportSetting" must be an object of signal ids)"},
      {R"({"reportSetting": {"a": {}, "b": 5}})",
       R"(settings: "reportSetting" / "b" must be an object of report setting fields)"},
      {R"({"reportSetting": {"a": {"absDelta": 1, "absdelta": 1}}})",
       R"(settings: "reportSetting" / "a" has an unknown field "absdelta")"},
      {R"({"reportSetting": {"a": {"absEnabled": 1}}})",
       R"(settings: "reportSetting" / "a" / "absEnabled" must be true or false)"},
      {R"({"reportSetting": {"a": {"periodMinutes": "5"}}})",
       R"(settings: "reportSetting" / "a" / "periodMinutes" must be a number)"},
      {R"({"reportSetting": {"a": {"lastReportTime": -1}}})",
       R"(settings: "reportSetting" / "a" / "lastReportTime" must be an unsigned 32-bit number of seconds)"},
      {R"({"reportSetting": {"a": {"lastReportTime": 4294967296}}})",
       R"(settings: "reportSetting" / "a" / "lastReportTime" must be an unsigned 32-bit number of seconds)"},
  };
  for (const Case& c : cases) {
    Table table;
    std::string why;
    EXPECT_FALSE(LoadReportSettings(ParseJson(c.text), table, why)) << c.text;
    EXPECT_EQ(why, c.why);
    // A refusal leaves nothing behind, even in the row where "a" is good and only "b" is wrong.
    EXPECT_TRUE(table.empty()) << c.text;
  }
}

}  // namespace
