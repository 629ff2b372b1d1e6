#include "runner/device/set_point_check.h"

#include <json/value.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runner/base/json_text.h"
#include "runner/base/quoted.h"

namespace {

constexpr int kSetPointCode = 310;

std::string Tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "SetValue" as the device reads it: a JSON number, or a text that is a
// number and nothing else.
bool NumberOf(const Json::Value& value, double& number) {
  if (value.isString()) {
    const std::string text = value.asString();
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
  }
  if (value.isNumeric() && !value.isBool()) {
    number = value.asDouble();
    return true;
  }
  return false;
}

}  // namespace

const vedadud_commands::SetPoint* FindSetPoint(const std::string& signal_id) {
  for (const vedadud_commands::SetPoint& row : vedadud_commands::kSetPoints) {
    if (signal_id == row.signal_id) return &row;
  }
  return nullptr;
}

std::string SetPointIds() {
  std::string ids;
  for (const vedadud_commands::SetPoint& row : vedadud_commands::kSetPoints) {
    ids += (ids.empty() ? "" : ", ") + std::string(row.signal_id);
  }
  return ids;
}

std::string SetPointCheck(int code, const std::string& input) {
  if (code != kSetPointCode) return {};
  Json::Value root;
  JsonLimits limits;  // a command object: small, shallow, nothing else
  limits.max_bytes = 64 * 1024;
  limits.max_depth = 16;
  limits.allow_comments = limits.allow_trailing_commas = limits.allow_extra = false;
  if (!ParseJsonText(input, root, limits).empty() || !root.isObject()) return {};
  // As the device reads it: any scalar as its text (a whole number too).
  const Json::Value& id = root["signal_id"];
  const bool scalar = !id.isNull() && !id.isArray() && !id.isObject();
  const vedadud_commands::SetPoint* set_point = scalar ? FindSetPoint(id.asString()) : nullptr;
  if (set_point == nullptr) {
    return Quoted(input) + ": \"signal_id\" is not a set-point (" + SetPointIds() + ")";
  }
  const std::string range = Tenths(set_point->minimum) + " to " + Tenths(set_point->maximum);
  double value = 0.0;
  if (!NumberOf(root["SetValue"], value) || !std::isfinite(value)) {
    return Quoted(input) + ": \"SetValue\" is not a number; " + set_point->signal_id + " takes " +
           range;
  }
  if (!(value >= set_point->minimum && value <= set_point->maximum)) {
    return Quoted(input) + ": \"SetValue\" is out of range; " + set_point->signal_id + " takes " +
           range;
  }
  // As the device decides it: the value in tenths is whole.
  if (std::fabs(value * 10 - std::round(value * 10)) > 0.000001) {
    return Quoted(input) + ": \"SetValue\" has more than one decimal; " + set_point->signal_id +
           " takes " + range + " with at most one";
  }
  return {};
}
