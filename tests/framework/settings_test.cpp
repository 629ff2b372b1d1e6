// Loading the settings: the operating mode, the rule file of rule-file mode
// (found on disk, in both forms), the network-management ids and the
// threshold rules.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <yaml-cpp/yaml.h>

#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "runner/device/settings_failure.h"
#include "tests/support/fake_host.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_device.h"

using namespace vedahost;

namespace {

// Malformed test text throws std::runtime_error, which is not a Json::LogicError, so it cannot
// satisfy the tests that expect that error from Init.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    throw std::runtime_error("bad test JSON: " + errors);
  }
  return value;
}

using SignalIds = std::map<std::string, std::pair<std::string, std::string>>;
using Ids = std::map<std::string, std::string>;

// The device outlives a call of Init, so tests that call it twice see what the first call left
// behind. Tests whose cases must not influence each other create a fresh device per case.
class SettingsTest : public ::testing::Test {
 protected:
  // Runs Init with data id 7 and `settings` (JSON text); keeps what the
  // device logged in `log`, also when Init throws.
  void Init(const std::string& settings) {
    testing::internal::CaptureStdout();
    try {
      result = device.Init(fixture.controller, 7, ParseJson(settings));
    } catch (...) {
      // The capture must end before the exception leaves, or the next CaptureStdout would find one
      // still open.
      log = testing::internal::GetCapturedStdout();
      throw;
    }
    log = testing::internal::GetCapturedStdout();
  }

  ScratchDir dir;
  HostFixture fixture;
  TestVedadud device;
  // Init returns 0 in these tests, so -99 shows that no call has returned yet.
  int result = -99;
  std::string log;
};

// ---- Operating mode --------------------------------------------------------

TEST_F(SettingsTest, ModeIsTheLeadingIntegerOfTheSettingText) {
  struct Case {
    const char* settings;
    int mode;
    const char* line;  // expected first log line, or "" for none
  };
  // The setting is turned into text and read as a decimal integer up to the first character that
  // does not fit: " -3x" gives -3, 5.9 gives 5, "0x5" stops at the x and gives 0, and "010" is
  // ten, not octal eight. Text without leading digits gives 0, not the default. A null b_mode, or
  // an appSetting that is not an object, counts as absent: the mode stays 1 and no mode line is
  // logged.
  const Case cases[] = {
      {R"({})", 1, ""},
      {R"({"appSetting": {"b_mode": 5}})", 5, "InitSetting 7 b_mode_:5\n"},
      {R"({"appSetting": {"b_mode": "5"}})", 5, "InitSetting 7 b_mode_:5\n"},
      {R"({"appSetting": {"b_mode": " -3x"}})", -3, "InitSetting 7 b_mode_:-3\n"},
      {R"({"appSetting": {"b_mode": 5.9}})", 5, "InitSetting 7 b_mode_:5\n"},
      {R"({"appSetting": {"b_mode": "010"}})", 10, "InitSetting 7 b_mode_:10\n"},
      {R"({"appSetting": {"b_mode": "0x5"}})", 0, "InitSetting 7 b_mode_:0\n"},
      {R"({"appSetting": {"b_mode": "abc"}})", 0, "InitSetting 7 b_mode_:0\n"},
      {R"({"appSetting": {"b_mode": null}})", 1, ""},
      {R"({"appSetting": 5})", 1, ""},
      {R"({"appSetting": [{"b_mode": 5}]})", 1, ""},
  };
  for (const Case& c : cases) {
    // A device keeps its mode when the setting is absent, so a shared one would carry the mode of
    // one case into the next.
    TestVedadud fresh;
    testing::internal::CaptureStdout();
    fresh.Init(fixture.controller, 7, ParseJson(c.settings));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh.b_mode_, c.mode) << c.settings;
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << c.settings << "\n" << out;
    // Only mode 1 searches for a rule file.
    EXPECT_EQ(out.find("parse ini/yaml filename:") != std::string::npos, c.mode == 1) << c.settings;
  }
}

// The second call logs no mode line because it reads no mode, yet "here 1" shows that it still
// took the path of mode 3.
TEST_F(SettingsTest, ModeKeepsItsValueWhenTheSettingIsAbsent) {
  Init(R"({"appSetting": {"b_mode": 3}})");
  Init(R"({"appSetting": {}})");
  EXPECT_EQ(device.b_mode_, 3);
  EXPECT_EQ(log, "here 1\n");
}

// jsoncpp refuses to convert an array to text, and Init lets that exception through to its caller.
TEST_F(SettingsTest, AModeTextThatIsAStructureThrowsJsoncppsError) {
  EXPECT_THROW(Init(R"({"appSetting": {"b_mode": [5]}})"), Json::LogicError);
}

// ---- Rule file: search -------------------------------------------------------

const char* const kCandidates[] = {
    "./ini/7.yaml",
    "./ini/7.ini",
    "./ini/vedadud.yaml",
    "./ini/vedadud.ini",
    "./ini/vedara/7.yaml",
    "./ini/vedara/7.ini",
    "./ini/vedara/vedadud.yaml",
    "./ini/vedara/vedadud.ini",
};

// A rule file whose one "AI" entry names the file it is in.
void WriteMarkedRuleFile(const std::string& path) {
  // The path stands before the comma, where a signal id belongs, so it ends up as the first part
  // of the pair for "mark". The ini form also needs an ALARM section with an entry, because
  // loading throws without one.
  if (rule_file::EndsWith(path, ".yaml")) {
    ScratchDir::Write(path, "AI:\n  mark: " + path + ",n\n");
  } else {
    ScratchDir::Write(path, "[AI]\nmark=" + path + ",n\n[ALARM]\nx=1\n");
  }
}

// The ./ini directory is searched before ./ini/vedara. Within a directory the name made from the
// data id comes before the model name, and for one name .yaml comes before .ini.
TEST_F(SettingsTest, TheFirstCandidateThatExistsIsRead) {
  struct Case {
    std::vector<int> present;  // 1-based candidate numbers
    int chosen;
  };
  // Every candidate is chosen once, and all but the last win against files further down the list.
  // With 4 and 5 present, ./ini/vedadud.ini beats ./ini/vedara/7.yaml: the directory counts for
  // more than the name or the form.
  const Case cases[] = {
      {{1, 6}, 1},       {{2, 3, 4}, 2}, {{3, 4, 5}, 3}, {{4, 5}, 4},
      {{5, 6, 7, 8}, 5}, {{6, 8}, 6},    {{7, 8}, 7},    {{8}, 8},
  };
  for (const Case& c : cases) {
    // Each case needs an empty directory; candidate 1 from the first case would otherwise win in
    // all the later ones.
    ScratchDir case_dir;
    for (int n : c.present) WriteMarkedRuleFile(kCandidates[n - 1]);
    TestVedadud fresh;
    testing::internal::CaptureStdout();
    fresh.Init(fixture.controller, 7, Json::Value(Json::objectValue));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string chosen = kCandidates[c.chosen - 1];
    EXPECT_EQ(out.rfind("parse ini/yaml filename:" + chosen + "\n", 0), 0u) << out;
    // The log shows which path was picked, the mark shows that the content came from that file.
    EXPECT_EQ(fresh.aiSignalIdMap_.at("mark").first, chosen);
  }
}

TEST_F(SettingsTest, NoRuleFileLogsSoAndStillAppliesTheSerialSettings) {
  // An entry stored beforehand shows that a search without a result does not clear the map.
  device.aiSignalIdMap_["kept"] = {"150800310010", "kept"};
  // The file lies in a searched directory, but its name is neither the data id nor the model, so
  // it is not a candidate.
  ScratchDir::Write("./ini/vedara/other.yaml", "AI:\n  x: 1\n");
  Init(R"({"baudRate": 19200})");
  EXPECT_EQ(log, "data_id:7 model:vedadud b ini not found\nparse ini/yaml filename:\n");
  EXPECT_EQ(device.aiSignalIdMap_, (SignalIds{{"kept", {"150800310010", "kept"}}}));
  EXPECT_EQ(device.BaudRate(), 19200);
  EXPECT_EQ(result, 0);
}

// ---- Rule file: yaml form ----------------------------------------------------

TEST_F(SettingsTest, YamlFormFillsBothMapsAndListsTheSignals) {
  // The file also defines "b", so this pair must be replaced, not kept.
  device.aiSignalIdMap_["b"] = {"old", "old"};
  ScratchDir::Write("./ini/7.yaml",
                    "AI:\n"
                    "  b: 150800310010,回风平均温度\n"
                    "  a: 150800320010,name,with,commas\n"
                    "  c: 150800330010\n"
                    "ALARM:\n"
                    "  电源缺相告警: 150800300010,phase loss\n"
                    "  x: 9\n");
  Init(R"({"baudRate": 19200})");
  // The signals are listed from the map, hence in key order a, b, c and not in file order. Alarm
  // entries of the yaml form are not logged.
  EXPECT_EQ(log,
            "parse ini/yaml filename:./ini/7.yaml\n"
            "AI 7\n"
            "first:a second:150800320010 name:name,with,commas\n"
            "first:b second:150800310010 name:回风平均温度\n"
            "first:c second:150800330010 name:150800330010\n");
  // A value is split at its first comma, so later commas stay in the name. Without a comma the
  // whole text serves as both id and name.
  EXPECT_EQ(device.aiSignalIdMap_, (SignalIds{{"a", {"150800320010", "name,with,commas"}},
                                              {"b", {"150800310010", "回风平均温度"}},
                                              {"c", {"150800330010", "150800330010"}}}));
  // Alarms keep just the part before the comma; the text after it is dropped.
  EXPECT_EQ(device.alarmSignalIdMap_, (Ids{{"x", "9"}, {"电源缺相告警", "150800300010"}}));
  EXPECT_EQ(device.BaudRate(), 19200);
}

// Loading merges into the maps instead of clearing them, and the listing shows the whole map, so
// an entry the file never mentioned is printed too.
TEST_F(SettingsTest, YamlWithOnlyAlarmsStillListsTheSignalsKeptFromBefore) {
  device.aiSignalIdMap_["kept"] = {"150800310010", "n"};
  ScratchDir::Write("./ini/vedadud.yaml", "ALARM:\n  x: 9\n");
  Init("{}");
  EXPECT_EQ(log,
            "parse ini/yaml filename:./ini/vedadud.yaml\nAI 7\n"
            "first:kept second:150800310010 name:n\n");
  EXPECT_EQ(device.alarmSignalIdMap_, (Ids{{"x", "9"}}));
}

TEST_F(SettingsTest, YamlPartsThatHoldNoMappingAddNothing) {
  // An empty document, a plain text or null in place of a mapping, and a file with neither key all
  // load without error. The "AI 7" heading is still logged, with nothing below it.
  for (const char* text : {"", "AI: plain\nALARM:\n", "other: 1\n"}) {
    TestVedadud fresh;
    ScratchDir::Write("./ini/7.yaml", text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fresh.Init(fixture.controller, 7, Json::Value(Json::objectValue)), 0) << text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parse ini/yaml filename:./ini/7.yaml\nAI 7\n");
    EXPECT_TRUE(fresh.aiSignalIdMap_.empty());
    EXPECT_TRUE(fresh.alarmSignalIdMap_.empty());
  }
}

TEST_F(SettingsTest, YamlReaderErrorsLeaveInitSettingAndKeepWhatWasStored) {
  struct Case {
    const char* text;
    std::size_t signals_stored;
  };
  // AI is stored before ALARM is read, so the signal of the fourth case survives the failure in
  // its ALARM part. A list under AI or ALARM throws, unlike the plain text or null of the test
  // above, and so does a document that is plain text as a whole.
  const Case cases[] = {
      {"AI: [unclosed\n", 0},    {"AI:\n  - a\n  - b\n", 0},
      {"AI:\n  a: {x: 1}\n", 0}, {"AI:\n  a: 150800310010\nALARM:\n  - x\n", 1},
      {"just text\n", 0},
  };
  for (const Case& c : cases) {
    TestVedadud fresh;
    ScratchDir::Write("./ini/7.yaml", c.text);
    testing::internal::CaptureStdout();
    try {
      fresh.Init(fixture.controller, 7, ParseJson(R"({"baudRate": 19200})"));
      // Reached only if Init returned. ADD_FAILURE does not leave the test, so the capture below
      // is closed on this path too.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const YAML::Exception& e) {
      // The host names the file the reader failed on.
      EXPECT_EQ(SettingsFailureMessage(fresh, e),
                std::string("rule file ./ini/7.yaml: ") + e.what());
    }
    // The missing "AI 7" line shows that the exception came before the signals were listed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse ini/yaml filename:./ini/7.yaml\n");
    EXPECT_EQ(fresh.aiSignalIdMap_.size(), c.signals_stored) << c.text;
    // The settings ask for 19200. The rule file is read before the serial settings are applied, so
    // a reader error leaves the rate at 9600.
    EXPECT_EQ(fresh.BaudRate(), 9600) << "the serial settings were applied";
  }
}

// ---- Rule file: ini form -----------------------------------------------------

TEST_F(SettingsTest, IniFormFillsBothMapsAndLogsEachAlarm) {
  // Spaces around the equals sign are dropped, and values are split at the first comma as in the
  // yaml form.
  ScratchDir::Write("./ini/vedara/vedadud.ini",
                    "[AI]\n"
                    "b = 150800310010,回风平均温度\n"
                    "a=150800320010,name,with,commas\n"
                    "c=150800330010\n"
                    "[ALARM]\n"
                    "y=200\n"
                    "x = 100,text\n");
  Init("{}");
  // Alarms are logged as they are read, in file order with y before x and ahead of the signal
  // listing, which follows the key order of the map.
  EXPECT_EQ(log,
            "parse ini/yaml filename:./ini/vedara/vedadud.ini\n"
            "alarmSignalIdMap_ y : 200\n"
            "alarmSignalIdMap_ x : 100\n"
            "AI 7\n"
            "first:a second:150800320010 name:name,with,commas\n"
            "first:b second:150800310010 name:回风平均温度\n"
            "first:c second:150800330010 name:150800330010\n");
  EXPECT_EQ(device.alarmSignalIdMap_, (Ids{{"x", "100"}, {"y", "200"}}));
  EXPECT_EQ(device.aiSignalIdMap_.size(), 3u);
}

TEST_F(SettingsTest, IniReaderErrorsLeaveInitSettingAndKeepWhatWasStored) {
  struct Case {
    const char* text;
    std::size_t signals_stored;
    const char* missing_section;  // said in the file's terms; null: the reader's own text
  };
  // The whole file is parsed before anything is stored, so a syntax error or a duplicate leaves no
  // signals, even where the AI section comes first. A missing ALARM section is noticed after AI
  // has been stored, hence one signal. Without an AI section the load stops before ALARM.
  const Case cases[] = {
      {"[AI]\na=150800310010,n\n", 1, "ALARM"},              // no ALARM section
      {"[AI]\na=150800310010,n\n[ALARM]\n", 1, "ALARM"},     // the reader drops empty sections
      {"[ALARM]\nx=1\n", 0, "AI"},                           // no AI section
      {"[AI]\na=1\na=2\n[ALARM]\nx=1\n", 0, nullptr},        // duplicate key
      {"[AI\na=1\n", 0, nullptr},                            // syntax
      {"[AI]\na=1\n[ALARM]\nx=1\n[AI]\nb=2\n", 0, nullptr},  // duplicate section
  };
  for (const Case& c : cases) {
    TestVedadud fresh;
    ScratchDir::Write("./ini/7.ini", c.text);
    testing::internal::CaptureStdout();
    try {
      fresh.Init(fixture.controller, 7, ParseJson(R"({"baudRate": 19200})"));
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const boost::property_tree::ptree_error& e) {
      // A missing section gets a message with advice for whoever edits the file; for the other
      // errors the text of the reader follows the file name.
      const std::string expected =
          c.missing_section != nullptr
              ? std::string("rule file ./ini/7.ini has no [") + c.missing_section +
                    "] section, or an empty one: give it at least one entry"
              : std::string("rule file ./ini/7.ini: ") + e.what();
      EXPECT_EQ(SettingsFailureMessage(fresh, e), expected) << c.text;
    }
    // No alarm line appears, even for the files that contain x=1: the load failed before it
    // reached the alarms.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse ini/yaml filename:./ini/7.ini\n");
    EXPECT_EQ(fresh.aiSignalIdMap_.size(), c.signals_stored) << c.text;
    EXPECT_EQ(fresh.BaudRate(), 9600);
  }
}

// ---- Network-management ids (mode 3) -----------------------------------------

TEST_F(SettingsTest, NetworkIdsJoinTheirPartsAndNameWhatIsMissing) {
  // Level and value are set before Init because the log line for each entry prints them; an entry
  // without them shows 0 for both.
  device.signalLevels_["a"] = 2;
  device.signalValues_["a"] = 1.5f;
  Init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
      "b": {"ID": "I2"},
      "a": {"NMAlarmID": "N1", "ID": "I1", "SignalNumber": 3, "SignalName": "回风平均温度"},
      "c": "not an object"}})");
  // jsoncpp keeps object members in key order, so "a" is handled first although "b" is written
  // first. An entry that is not an object gets its "here" line and nothing more.
  EXPECT_EQ(log,
            "InitSetting 7 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here a\n"
            "mobile:a:N1;I1;3; level:2 value:1.5\n"
            "here b\n"
            "7 NMAlarmID is missing\n"
            "7 SignalNumber is missing\n"
            "mobile:b:;I2;; level:0 value:0\n"
            "here c\n");
  // Each of the three parts ends in a semicolon even when it is missing, so the positions stay
  // fixed: "b" has just an ID and becomes ";I2;;".
  EXPECT_EQ(device.nmAlarmIdMap_, (Ids{{"a", "N1;I1;3;"}, {"b", ";I2;;"}}));
  // A missing SignalName adds no entry and, unlike the other parts, is not logged.
  EXPECT_EQ(device.signalNameMap_, (Ids{{"a", "回风平均温度"}}));
  EXPECT_EQ(device.signalLevels_.count("b"), 1u) << "reading a level adds it";
  EXPECT_EQ(device.signalValues_.count("b"), 1u);
}

TEST_F(SettingsTest, NetworkIdsWithoutThresholdSettingLogOnlyTheFirstLine) {
  // The mode is accepted as text here too, and a null thresholdSetting is treated like an absent
  // one.
  Init(R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": null})");
  EXPECT_EQ(log, "InitSetting 7 b_mode_:3\nhere 1\n");
}

// ---- Threshold rules (mode 5) -----------------------------------------------

using Rule = threshold_rules::Rule;
using Rules = std::map<std::string, Rule>;

TEST_F(SettingsTest, ThresholdRulesAreBuiltFromCompleteLevelsOnly) {
  struct Case {
    const char* entry;  // members of one entry besides "ID" and "SignalName"
    Rules up, up2, low, low2;
  };
  // A level becomes a rule only if its value, recovery value and alarm level are all present and
  // neither null nor empty. Up, Up2, Low and Low2 append 001, 002, 003 and 004 to the ID. Numbers
  // may come as text and are read as far as they go: "08" gives 8, "2.7" gives level 2, " +4"
  // gives 4, "high" and "x" give 0. In the third case Up lacks its recovery value and is left out,
  // while the complete Low level of the same entry is built.
  const Case cases[] = {
      {R"("UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": 2)",
       {{"S", Rule("I001", 30, 28, false, 2)}},
       {},
       {},
       {}},
      {R"("UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "2")",
       {{"S", Rule("I001", 30, 28, false, 2)}},
       {},
       {},
       {}},
      {R"("UpValue": 30, "UpAlarmLevel": 2, "LowValue": 5, "LowReconverValue": 6,
          "LowAlarmLevel": 1)",
       {},
       {},
       {{"S", Rule("I003", 5, 6, false, 1)}},
       {}},
      {R"("LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": "high")",
       {},
       {},
       {{"S", Rule("I003", 5, 6, false, 0)}},
       {}},
      {R"("LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": "08")",
       {},
       {},
       {{"S", Rule("I003", 5, 6, false, 8)}},
       {}},
      {R"("Up2Value": "26.3", "Up2ReconverValue": "x", "Up2AlarmLevel": "2.7")",
       {},
       {{"S", Rule("I002", 26.3f, 0, false, 2)}},
       {},
       {}},
      {R"("Low2Value": -1e3, "Low2ReconverValue": " +4", "Low2AlarmLevel": 3)",
       {},
       {},
       {},
       {{"S", Rule("I004", -1000, 4, false, 3)}}},
      {R"("UpValue": "", "UpReconverValue": 28, "UpAlarmLevel": 2)", {}, {}, {}, {}},
      {R"("UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": null)", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // All cases can share one device, because each Init rebuilds the four tables.
    Init(std::string(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"e": {"ID": "I",
         "SignalName": "S", )") +
         c.entry + "}}}");
    // A level that is left out is not logged.
    EXPECT_EQ(log, "InitSetting 7 b_mode_:5\n") << c.entry;
    EXPECT_EQ(device.upThresholdMap_, c.up) << c.entry;
    EXPECT_EQ(device.up2ThresholdMap_, c.up2) << c.entry;
    EXPECT_EQ(device.lowThresholdMap_, c.low) << c.entry;
    EXPECT_EQ(device.low2ThresholdMap_, c.low2) << c.entry;
  }
}

// A complete Up level, spliced into entries so that a wrong ID or SignalName is the one reason for
// skipping them.
const char kUpRule[] = R"("UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": 2)";

TEST_F(SettingsTest, IncompleteThresholdEntriesAreSkipped) {
  Init(std::string(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "noid": {"SignalName": "A", )") +
       kUpRule + R"(},
      "emptyid": {"ID": "", "SignalName": "B", )" +
       kUpRule + R"(},
      "emptyname": {"ID": "I", "SignalName": "", )" +
       kUpRule + R"(},
      "text": "ID",
      "ok": {"ID": 15, "SignalName": "E", )" +
       kUpRule + "}}}");
  // A numeric ID is used as its text, so 15 becomes rule id 15001.
  EXPECT_EQ(device.upThresholdMap_, (Rules{{"E", Rule("15001", 30, 28, false, 2)}}));
}

// Later means later in key order: "a" is read before "b" although it is written second. The Up
// rule of "b" replaces that of "a", while the Low rule A003 stays because "b" defines no Low
// level.
TEST_F(SettingsTest, ALaterEntryForTheSameSignalReplacesOnlyTheLevelsItDefines) {
  Init(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "b": {"ID": "B", "SignalName": "S", "UpValue": 40, "UpReconverValue": 38,
            "UpAlarmLevel": 3},
      "a": {"ID": "A", "SignalName": "S", "UpValue": 30, "UpReconverValue": 28,
            "UpAlarmLevel": 2, "LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": 1}}})");
  EXPECT_EQ(device.upThresholdMap_, (Rules{{"S", Rule("B001", 40, 38, false, 3)}}));
  EXPECT_EQ(device.lowThresholdMap_, (Rules{{"S", Rule("A003", 5, 6, false, 1)}}));
}

TEST_F(SettingsTest, ASecondCallRebuildsTheRulesFromScratch) {
  Init(std::string(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": {"ID": "A", "SignalName": "S", )") +
       kUpRule + R"(},
      "b": {"ID": "B", "SignalName": "T", )" +
       kUpRule + "}}}");
  ASSERT_EQ(device.upThresholdMap_.size(), 2u);
  // The alarm is marked as raised to show that a reload also resets this state: the rule for S is
  // expected with false again.
  std::get<threshold_rules::kActive>(device.upThresholdMap_.at("S")) = true;
  // These settings name no mode. The device stays in mode 5 from the first call, which is why the
  // threshold rules are read at all.
  Init(std::string(R"({"thresholdSetting": {"a": {"ID": "A", "SignalName": "S", )") + kUpRule +
       "}}}");
  EXPECT_EQ(device.upThresholdMap_, (Rules{{"S", Rule("A001", 30, 28, false, 2)}}));
  // The tables are emptied even when thresholdSetting is not an object, so no old rule stays in
  // force.
  Init(R"({"thresholdSetting": 5})");
  EXPECT_TRUE(device.upThresholdMap_.empty());
}

TEST_F(SettingsTest, AThresholdValueThatIsAStructureThrowsJsoncppsError) {
  EXPECT_THROW(Init(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": "A",
      "SignalName": "S", "UpValue": [30], "UpReconverValue": 28, "UpAlarmLevel": 2}}})"),
               Json::LogicError);
  EXPECT_EQ(device.BaudRate(), 9600);
}

}  // namespace
