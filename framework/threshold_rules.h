// Threshold rules of threshold-rule mode: one limit of one analogue signal
// with its recovery value, built from a "thresholdSetting" entry and decided
// with hysteresis every round.
#pragma once

#include <json/value.h>

#include <boost/lexical_cast.hpp>
#include <map>
#include <string>
#include <tuple>

#include "framework/setting_values.h"

namespace threshold_rules {

// (alarm id, threshold value, recovery value, active, alarm level).
using Rule = std::tuple<std::string, float, float, bool, int>;
// Signal name (a member of the data document) to its rule.
using Table = std::map<std::string, Rule>;

enum RuleField { kAlarmId, kThreshold, kRecovery, kActive, kLevel };

// Builds table[signal_name] from the entry's value, recovery and level keys
// and stores it inactive, replacing a rule the table held for that signal.
// Builds nothing when one of the three is missing, null or empty text; texts
// that are not numbers give 0. Throws Json::LogicError when a value is an
// array or an object.
inline void AddSignalThresholdRule(const Json::Value& entry, const std::string& signal_name,
                                   const std::string& id, const char* value_key,
                                   const char* recovery_key, const char* level_key,
                                   const char* suffix, Table& table) {
  const Json::Value* value = setting_values::Present(entry, value_key);
  const Json::Value* recovery = setting_values::Present(entry, recovery_key);
  const Json::Value* level = setting_values::Present(entry, level_key);
  if (value == nullptr || recovery == nullptr || level == nullptr) return;
  const std::string value_text = setting_values::Text(*value);
  const std::string recovery_text = setting_values::Text(*recovery);
  const std::string level_text = setting_values::Text(*level);
  if (value_text.empty() || recovery_text.empty() || level_text.empty()) return;
  const int alarm_level = setting_values::LeadingInteger(level_text);
  const float recovery_value = setting_values::LeadingFloat(recovery_text);
  const float threshold_value = setting_values::LeadingFloat(value_text);
  table[signal_name] = Rule(id + suffix, threshold_value, recovery_value, false, alarm_level);
}

// The rule's next state for the current value. An upper rule raises at or
// above its threshold and holds until the value falls to its recovery value;
// a lower rule mirrors that.
inline bool NextActive(bool upper, bool active, float current, float threshold, float recovery) {
  if (upper) return active ? current > recovery : current >= threshold;
  return active ? current < recovery : current <= threshold;
}

// A value as the alarm texts quote it: nine significant digits, as
// boost::lexical_cast writes a float ("26.2999992", "30", "nan").
inline std::string ValueText(float value) { return boost::lexical_cast<std::string>(value); }

// The alarm message of a raised rule.
inline std::string RaisedMessage(bool upper, float current, float threshold) {
  return "当前值" + ValueText(current) + (upper ? "高于阈值:" : "低于阈值:") + ValueText(threshold);
}

}  // namespace threshold_rules
