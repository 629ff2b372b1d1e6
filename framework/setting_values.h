// Reading the device settings: which values count as given, and the numbers
// their texts stand for.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace setting_values {

// The member `key` of `object` when `object` is a JSON object holding it with
// a value other than null; null otherwise.
inline const Json::Value* Present(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* value = object.find(key, key + std::strlen(key));
  return value != nullptr && !value->isNull() ? value : nullptr;
}

// A given value as text: strings as they are, numbers in their decimal form.
// Throws Json::LogicError for an array or an object.
inline std::string Text(const Json::Value& value) { return value.asString(); }

// The leading base-10 integer of `text` (blanks and a sign allowed before
// it); 0 when the text starts with no number.
inline std::int32_t LeadingInteger(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// The leading decimal number of `text` as the nearest float; 0 when the text
// starts with no number.
inline float LeadingFloat(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

}  // namespace setting_values
