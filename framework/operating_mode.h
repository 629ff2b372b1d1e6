// The device's operating mode, "appSetting"/"b_mode" in its settings: which
// configuration it loads, which alarms it reports under which ids, and how
// it takes the on/off command. Every reader of the mode, in the device and in
// the host, reads it through these functions, so they cannot disagree.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>

#include "framework/setting_values.h"

namespace operating_mode {

inline constexpr std::int32_t kFixedIds = 0;  // every alarm under the fixed id
inline constexpr std::int32_t kRuleFile = 1;  // the default: ids from the rule file
inline constexpr std::int32_t kNetworkIds = 3;
inline constexpr std::int32_t kThresholdRules = 5;

// The settings' "b_mode" member when it is given (not null), else null.
inline const Json::Value* Given(const Json::Value& settings) {
  const Json::Value* app = setting_values::Present(settings, "appSetting");
  return app != nullptr ? setting_values::Present(*app, "b_mode") : nullptr;
}

// The mode a given member names: the leading integer of its text. Throws
// Json::LogicError for an array or an object, as the device does when it
// reads such settings (and refuses them).
inline std::int32_t Read(const Json::Value& given) {
  return setting_values::LeadingInteger(setting_values::Text(given));
}

// The mode a device with these settings runs in: kRuleFile when none is
// given; nullopt when the device will refuse the settings. Never throws.
inline std::optional<std::int32_t> Of(const Json::Value& settings) {
  const Json::Value* given = Given(settings);
  if (given == nullptr) return kRuleFile;
  if (given->isArray() || given->isObject()) return std::nullopt;
  return Read(*given);
}

// Modes 2 and 3 report no alarms of the unit at all.
inline bool ReportsNoAlarms(std::int32_t mode) { return mode == 2 || mode == kNetworkIds; }

// Ids come from the rule file's map; the on/off command's input is the bare
// signal id rather than a JSON object.
inline bool UsesIdMap(std::int32_t mode) { return mode == kRuleFile; }

}  // namespace operating_mode
