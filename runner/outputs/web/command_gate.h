// What a command from the page must pass before it is queued for a unit: the
// token, the same-origin check, and the form of the command itself (a known
// action, a set-point in its range with at most one decimal).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "driver/set_points.h"
#include "runner/outputs/web/web_inputs.h"

// A set-point the page offers, with the range the unit accepts.
struct SetpointControl {
  const char* action;     // the API's name for it
  const char* title;      // as shown
  const char* signal_id;  // the device's signal id for code 310
  const char* key;        // the document member that shows it
  double minimum;
  double maximum;
  const char* unit;
};

// The ranges are the device's own (driver/set_points.h).
inline constexpr SetpointControl kSetpointControls[] = {
    {"return_air_temperature", "Return-air temperature set-point", "150800310010", "回风温度设定值",
     vedadud_commands::kSetPoints[0].minimum, vedadud_commands::kSetPoints[0].maximum, "°C"},
    {"return_air_humidity", "Return-air humidity set-point", "150800340010", "回风湿度设定值",
     vedadud_commands::kSetPoints[1].minimum, vedadud_commands::kSetPoints[1].maximum, "%RH"},
};

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(std::size(kSetpointControls) == std::size(vedadud_commands::kSetPoints));
static_assert(SameText(kSetpointControls[0].signal_id, vedadud_commands::kSetPoints[0].signal_id) &&
                  SameText(kSetpointControls[1].signal_id,
                           vedadud_commands::kSetPoints[1].signal_id),
              "each page control takes the range of its own set-point");

// The on/off command's signal ids (code 320).
inline constexpr char kUnitOnSignalId[] = "140800280010";
inline constexpr char kUnitOffSignalId[] = "140800300010";

struct WebCommand {
  int code = 0;
  std::string input;        // as --control takes it
  std::string description;  // for the page and the log
};

// How the unit with these device settings takes the on/off command: the bare
// signal id in rule-file mode (the default, 1), a JSON object otherwise.
WebUnitSettings WebSettingsFor(const Json::Value& device_settings);

// The command for `action` ("return_air_temperature", "return_air_humidity",
// "on", "off") with `value` (set-points only, as typed). Returns an empty text
// or why the command is refused.
[[nodiscard]] std::string CommandFor(const std::string& action, const std::string& value,
                                     const WebUnitSettings& unit, WebCommand& command);

// A client's text as a refusal or a log line may show it: valid UTF-8 without
// control characters (other bytes become '?'), cut after `max` bytes.
std::string ShownText(const std::string& text, std::size_t max = 64);

// A number as the page and the API take it: plain decimal, an optional minus
// sign, digits, and a fraction after a point (no space, no other base, no
// exponent, at most 32 characters).
bool IsPlainDecimal(const std::string& text);

// Compares in time that does not depend on where the texts differ.
bool TokenMatches(const std::string& expected, const std::string& given);

// A request that carries an Origin must come from the page's own origin
// (scheme, host and port of the Host header); browsers send Origin with every
// POST, so a page of another site cannot pass. A request without Origin (a
// script with the token) passes. Returns an empty text or why not.
[[nodiscard]] std::string SameOriginCheck(const std::string& origin, const std::string& host,
                                          const std::string& fetch_site);
