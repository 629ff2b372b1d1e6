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

namespace {

constexpr int kRuleFileMode = operating_mode::kRuleFile;
constexpr int kNoAlarmsMode = 2;
constexpr int kNetworkIdMode = 3;
constexpr int kThresholdRuleMode = operating_mode::kThresholdRules;
const char kAllAlarms[] = "\"b_mode\": 0 reports all 147";

// The keys the device and its framework read, top level and in "appSetting".
const std::vector<std::string> kSettingsKeys = {"appSetting", "thresholdSetting", "reportSetting",
                                                "baudRate"};
const std::vector<std::string> kAppSettingKeys = {"b_mode"};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Entries(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// The two sections of a rule file as the device will find them.
struct Section {
  const char* name = "";
  bool present = false;
  std::size_t entries = 0;
  std::string near_miss;  // a key found instead, such as "ALARMS"
};

// Reads the sections of the rule file text; false when the reader fails
// (the device then stops with the reader's own message).
bool ReadSections(const std::string& path, const std::string& text, Section& ai, Section& alarm) {
  try {
    if (rule_file::EndsWith(path, ".yaml")) {
      const YAML::Node root = YAML::Load(text);
      for (Section* s : {&ai, &alarm}) {
        const YAML::Node node = root.IsMap() ? root[s->name] : YAML::Node();
        // A missing key gives an invalid node, which answers IsDefined() only.
        s->present = node.IsDefined() && !node.IsNull();
        s->entries = s->present && node.IsMap() ? node.size() : 0;
      }
      if (root.IsMap()) {
        for (const auto& entry : root) {
          const std::string key = entry.first.as<std::string>();
          for (Section* s : {&ai, &alarm}) {
            if (!s->present && key != "AI" && key != "ALARM" &&
                !ClosestKey(key, {s->name}).empty()) {
              s->near_miss = key;
            }
          }
        }
      }
    } else {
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

}  // namespace

std::string UnitStartup::Prepare(const UnitConfig& unit, std::string& mode_line) {
  mode_line.clear();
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
      mode_line = number + ", network-management alarm ids from \"thresholdSetting\" (" +
                  Entries(unit.settings["thresholdSetting"].size()) +
                  "): no unit alarms will be reported; " + kAllAlarms;
      break;
    case kThresholdRuleMode: {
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
  if (!unit.settings.isObject()) return;
  // A file is warned about once; inline settings once per unit.
  const bool inline_settings = unit.settings_origin == "its inline settings";
  const std::string origin =
      inline_settings ? UnitLabel(unit) + ": inline settings" : "settings " + unit.settings_origin;
  auto warn = [&](const std::string& where, const std::string& key,
                  const std::vector<std::string>& known) {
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
  const std::unique_ptr<SMDSPDevice> device(provider.create());
  return device ? device->DeviceType() : std::string();
}
