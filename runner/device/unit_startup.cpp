/*
 * Works out, from a unit's settings and where needed its rule file, one line that tells what the
 * unit will report, and warns on standard error about settings that have no effect. Prepare drives
 * it: it checks the keys, reads the mode, then branches by mode, and the rule-file branch is the
 * one that can return a reason not to start. Settings or a rule file that can't be interpreted
 * leave the mode line empty and are no refusal here. The set of warnings already given lasts
 * across calls and has no lock, so calls on one object must not overlap.
 */
#include "runner/device/unit_startup.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "framework/operating_mode.h"
#include "framework/rule_file.h"
#include "framework/setting_values.h"
#include "runner/config/input_file.h"
#include "runner/device/signal_layout.h"

namespace vedahost {

namespace {

// Prepare switches on these four; a mode that Of accepts and that isn't among them gets the
// default text. RuleFileLine writes "mode 1" out in its messages, so that text has to agree with
// this constant.
constexpr int kRuleFileMode = operating_mode::kRuleFile;
constexpr int kNoAlarmsMode = 2;
constexpr int kNetworkIdMode = 3;
constexpr int kThresholdRuleMode = operating_mode::kThresholdRules;
const char kAllAlarms[] = "\"b_mode\": 0 reports all 147";

// The keys the device and its framework read, top level and in "appSetting".
const std::vector<std::string> kSettingsKeys = {"appSetting", "thresholdSetting", "reportSetting",
                                                "baudRate"};
// Serves both as the test for an unknown key and as the source of the "did you mean" hint. A key
// the device starts to read has to be added here, or users are told it is ignored.
const std::vector<std::string> kAppSettingKeys = {"b_mode"};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Entries(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// The two sections of a rule file as the device will find them.
struct Section {
  const char* name = "";
  bool present = false;
  // Stays 0 for a YAML section that is present but isn't a map, so such a section is later
  // described as empty.
  std::size_t entries = 0;
  std::string near_miss;  // a key found instead, such as "ALARMS"
};

// Reads the sections of the rule file text; false when the reader fails
// (the device then stops with the reader's own message).
bool ReadSections(const std::string& path, const std::string& text, Section& ai, Section& alarm) {
  // Parsing, and turning a YAML key that isn't a scalar into a string, report failure by throwing.
  // All of it ends in the false below, which RuleFileLine turns into an empty mode line.
  try {
    if (rule_file::EndsWith(path, ".yaml")) {
      const YAML::Node root = YAML::Load(text);
      for (Section* s : {&ai, &alarm}) {
        // Looking up a key in a YAML scalar would throw, so a root that isn't a map gets a default
        // node instead. That node is null and counts as missing, as does a bare "AI:" with nothing
        // under it.
        const YAML::Node node = root.IsMap() ? root[s->name] : YAML::Node();
        // A missing key gives an invalid node, which answers IsDefined() only.
        s->present = node.IsDefined() && !node.IsNull();
        s->entries = s->present && node.IsMap() ? node.size() : 0;
      }
      // Runs only after both sections are filled in, because a near miss is wanted just for a
      // section that is missing.
      if (root.IsMap()) {
        for (const auto& entry : root) {
          const std::string key = entry.first.as<std::string>();
          for (Section* s : {&ai, &alarm}) {
            // The exact names are left out so that a null ALARM section isn't reported as found
            // under its own name, nor one section offered as a misspelling of the other. If
            // several keys come close, the last one stays.
            if (!s->present && key != "AI" && key != "ALARM" &&
                !ClosestKey(key, {s->name}).empty()) {
              s->near_miss = key;
            }
          }
        }
      }
    } else {
      // Any name without the .yaml ending is read as INI, from the text already in memory, so the
      // file isn't opened a second time. No near miss is looked for here.
      boost::property_tree::ptree tree;
      std::istringstream in(text);
      boost::property_tree::ini_parser::read_ini(in, tree);
      for (Section* s : {&ai, &alarm}) {
        const auto child = tree.get_child_optional(s->name);
        s->present = child.has_value();
        s->entries = child ? child->size() : 0;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Meant for a section with no entries: one that is present is called empty without looking at its
// count.
std::string Lacks(const Section& s) {
  if (!s.present) {
    return "no " + std::string(s.name) + " section" +
           (s.near_miss.empty() ? "" : " (found " + Quoted(s.near_miss) + ")");
  }
  return "an empty " + std::string(s.name) + " section";
}

// The mode as the device reads it; nullopt when the device will refuse it.
std::optional<int> Mode(const Json::Value& settings) { return operating_mode::Of(settings); }

// The "thresholdSetting" entries that make rules: objects with an "ID" and a "SignalName".
std::size_t ThresholdEntries(const Json::Value& settings) {
  const Json::Value* entries = setting_values::Present(settings, "thresholdSetting");
  std::size_t n = 0;
  if (entries == nullptr || !entries->isObject()) return n;
  for (const Json::Value& entry : *entries) {
    if (setting_values::Present(entry, "ID") != nullptr &&
        setting_values::Present(entry, "SignalName") != nullptr) {
      ++n;
    }
  }
  return n;
}

// The fields a threshold entry may have: the rule fields the device reads in
// mode 5 (value, recovery value and level of each of its four rules), and
// those it reads from the same entries in mode 3.
struct RuleKeys {
  const char* name;  // as the warning names the rule
  const char* value;
  const char* recovery;
  const char* level;
};
// These strings are compared letter for letter with the keys in the settings, so their spelling is
// part of the input format.
constexpr RuleKeys kRuleKeys[] = {
    {"an upper", "UpValue", "UpReconverValue", "UpAlarmLevel"},
    {"a second upper", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel"},
    {"a lower", "LowValue", "LowReconverValue", "LowAlarmLevel"},
    {"a second lower", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel"},
};
// Built once, on first use: 4 common fields plus 3 for each of the 4 rules, 16 names in all. A
// rule added to kRuleKeys is therefore accepted here too.
const std::vector<std::string>& ThresholdEntryKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"ID", "SignalName", "NMAlarmID", "SignalNumber"};
    for (const RuleKeys& rule : kRuleKeys) {
      k.insert(k.end(), {rule.value, rule.recovery, rule.level});
    }
    return k;
  }();
  return keys;
}

const std::vector<std::string>& DocumentMembers() {
  static const std::vector<std::string> members = [] {
    std::vector<std::string> m;
    for (const SignalSection& section : SignalLayout()) {
      for (const SignalRow& row : section.rows) m.push_back(row.key);
    }
    return m;
  }();
  return members;
}

// What is wrong with one "thresholdSetting" entry in mode 5, in the order a
// person fixes it; empty when the entry makes every rule it starts.
std::vector<std::string> ThresholdEntryProblems(const Json::Value& entry) {
  // Each text is a fragment that WarnThresholdEntries puts after the entry's name and joins with
  // "; ", so the order and wording must read on as one sentence.
  std::vector<std::string> problems;
  if (!entry.isObject()) return {"is not an object; it makes no rule"};
  for (const std::string& key : entry.getMemberNames()) {
    const auto& known = ThresholdEntryKeys();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string near = ClosestKey(key, known);
    problems.push_back("has an unknown field " + Quoted(key) +
                       (near.empty() ? "" : " (did you mean " + Quoted(near) + "?)"));
  }
  for (const char* key : {"ID", "SignalName"}) {
    const Json::Value* v = setting_values::Present(entry, key);
    // Arrays and objects are ruled out before Text is asked for, so it sees scalars only. Without
    // both names no rule can exist, hence the early return that skips the checks on signal and
    // rules.
    if (v == nullptr || v->isArray() || v->isObject() || setting_values::Text(*v).empty()) {
      problems.push_back("lacks " + Quoted(key) + "; it makes no rule");
      return problems;
    }
  }
  const std::string name = setting_values::Text(entry["SignalName"]);
  const auto& members = DocumentMembers();
  if (std::find(members.begin(), members.end(), name) == members.end()) {
    const std::string near = ClosestKey(name, members);
    problems.push_back("names no signal of the document: " + Quoted(name) +
                       (near.empty() ? "" : " (did you mean " + Quoted(near) + "?)") +
                       "; its rules never fire");
  }
  bool any = false;
  bool partial = false;
  // A rule counts only with all three fields; one with none is simply not used. With just
  // "UpValue" and "UpAlarmLevel", given is 2, so the entry "has an upper rule that lacks
  // "UpReconverValue"". If no other rule is complete, "so it makes no rule" follows.
  for (const RuleKeys& rule : kRuleKeys) {
    std::vector<std::string> lacking;
    int given = 0;
    for (const char* key : {rule.value, rule.recovery, rule.level}) {
      if (setting_values::Present(entry, key) != nullptr) {
        ++given;
      } else {
        lacking.push_back(Quoted(key));
      }
    }
    if (given == 3) any = true;
    if (given == 0 || given == 3) continue;
    std::string list;
    for (const std::string& l : lacking) list += (list.empty() ? "" : " and ") + l;
    problems.push_back("has " + std::string(rule.name) + " rule that lacks " + list);
    partial = true;
  }
  if (!any) {
    problems.push_back(partial ? "so it makes no rule"
                               : "has no rule (a rule needs e.g. \"UpValue\", "
                                 "\"UpReconverValue\" and \"UpAlarmLevel\")");
  }
  return problems;
}

}  // namespace

void UnitStartup::WarnThresholdEntries(const UnitConfig& unit) {
  const Json::Value* entries = setting_values::Present(unit.settings, "thresholdSetting");
  if (entries == nullptr || !entries->isObject()) return;
  // Compared as text, so whatever fills settings_origin must use exactly these words; otherwise
  // the origin is printed as if it were a file.
  const bool inline_settings = unit.settings_origin == "its inline settings";
  const std::string origin =
      inline_settings ? UnitLabel(unit) + ": inline settings" : "settings " + unit.settings_origin;
  for (const std::string& key : entries->getMemberNames()) {
    const std::vector<std::string> problems = ThresholdEntryProblems((*entries)[key]);
    // An entry without problems is never recorded. The "threshold" prefix keeps these marks apart
    // from those of WarnUnknownKeys in the same set.
    if (problems.empty() || !warned_.insert(origin + "\nthreshold " + key).second) continue;
    std::string line = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) line += "; " + problems[i];
    std::cerr << "vedahost: " << origin << ": \"thresholdSetting\" entry " << Quoted(key) << " "
              << line << std::endl;
  }
}

std::string UnitStartup::Prepare(const UnitConfig& unit, std::string& mode_line) {
  mode_line.clear();
  // Done before the mode is read, so a misspelt key is still pointed out when the settings turn
  // out to be ones the device refuses.
  WarnUnknownKeys(unit);
  const std::optional<int> mode = Mode(unit.settings);
  if (!mode) return {};
  const std::string number = "mode " + std::to_string(*mode);
  switch (*mode) {
    case kRuleFileMode:
      return RuleFileLine(unit, mode_line);
    case kNoAlarmsMode:
      mode_line =
          number + ": no unit alarms will be reported and no analogue checks; " + kAllAlarms;
      break;
    case kNetworkIdMode:
      // Counts every member of "thresholdSetting", while mode 5 counts only those with "ID" and
      // "SignalName". Of three entries with one lacking "SignalName", this says 3 and mode 5 says
      // 2.
      mode_line = number + ", network-management alarm ids from \"thresholdSetting\" (" +
                  Entries(unit.settings["thresholdSetting"].size()) +
                  "): no unit alarms will be reported; " + kAllAlarms;
      break;
    case kThresholdRuleMode: {
      WarnThresholdEntries(unit);
      const std::size_t rules = ThresholdEntries(unit.settings);
      mode_line =
          number + ": all 147 unit alarms are reported under the id 05024; " +
          (rules == 0 ? std::string("no threshold rules (\"thresholdSetting\" has no "
                                    "entry with \"ID\" and \"SignalName\")")
                      : "threshold alarms from " + Entries(rules) + " of \"thresholdSetting\"");
      break;
    }
    default:
      mode_line = number +
                  ": all 147 unit alarms are reported under the id 05024; no rule file or "
                  "threshold rules are read";
  }
  return {};
}

std::string UnitStartup::RuleFileLine(const UnitConfig& unit, std::string& mode_line) const {
  const std::string path = rule_file::Find(unit.data_id, device_type_);
  if (path.empty()) {
    mode_line = std::string(
                    "mode 1, no rule file found under ./ini: no unit alarms will be "
                    "reported; ") +
                kAllAlarms;
    return {};
  }
  std::string text;
  // A file that can't be taken in is the one case that stops the unit; finding no file above only
  // changes the mode line.
  if (std::string why = ReadInputFile(path, "rule file", text); !why.empty()) return why;
  Section ai;
  ai.name = "AI";
  Section alarm;
  alarm.name = "ALARM";
  if (!ReadSections(path, text, ai, alarm)) return {};

  const std::string alarms =
      "the unit alarms its ALARM section names are reported (" + Entries(alarm.entries) + ")";
  const std::string checks = "analogue checks for its AI signals (" + Entries(ai.entries) + ")";
  std::string line = "mode 1, rule file " + path;
  // Decided by the entry counts, not by presence, so a missing and an empty section have the same
  // effect and differ only in what Lacks says.
  if (ai.entries > 0 && alarm.entries > 0) {
    line += ": " + alarms + "; " + checks;
  } else if (ai.entries > 0) {
    line += " has " + Lacks(alarm) + ": no unit alarms will be reported; " + checks;
  } else if (alarm.entries > 0) {
    line += " has " + Lacks(ai) + ": no analogue checks; " + alarms;
  } else {
    line += " has " + Lacks(ai) + " and " + Lacks(alarm) +
            ": no unit alarms will be reported and no analogue checks";
  }
  mode_line = line;
  return {};
}

void UnitStartup::WarnUnknownKeys(const UnitConfig& unit) {
  // getMemberNames may not be called on a JSON value such as a number or an array, hence this test
  // and the one on "appSetting", which also covers its absence.
  if (!unit.settings.isObject()) return;
  // A file is warned about once; inline settings once per unit.
  const bool inline_settings = unit.settings_origin == "its inline settings";
  const std::string origin =
      inline_settings ? UnitLabel(unit) + ": inline settings" : "settings " + unit.settings_origin;
  auto warn = [&](const std::string& where, const std::string& key,
                  const std::vector<std::string>& known) {
    // `where` is part of the mark, so the same unknown name at top level and inside "appSetting"
    // is warned about once for each place.
    if (!warned_.insert(origin + '\n' + where + key).second) return;
    const std::string near = ClosestKey(key, known);
    std::cerr << "vedahost: " << origin << ": unknown key " << where << Quoted(key)
              << (near.empty() ? "" : " (did you mean " + Quoted(near) + "?)")
              << "; the device ignores it" << std::endl;
  };
  auto known = [](const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  for (const std::string& key : unit.settings.getMemberNames()) {
    if (!known(kSettingsKeys, key)) warn("", key, kSettingsKeys);
  }
  const Json::Value& app = unit.settings["appSetting"];
  if (!app.isObject()) return;
  for (const std::string& key : app.getMemberNames()) {
    if (!known(kAppSettingKeys, key)) warn("\"appSetting\"/", key, kAppSettingKeys);
  }
}

std::string DeviceTypeOf(SMDSPDeviceProvider& provider) {
  // A device is made only to be asked its type and is destroyed on return. A provider that makes
  // none gives an empty name.
  const std::unique_ptr<SMDSPDevice> device(provider.create());
  return device ? device->DeviceType() : std::string();
}

}  // namespace vedahost
