// What a command from the page must pass before it is queued for a unit: the
// token, the same-origin check, and the form of the command itself (a known
// action, a set-point in its range with at most one decimal).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "runner/device/signal_catalogue.h"
#include "runner/device/unit_command.h"
#include "runner/outputs/web/web_inputs.h"

namespace vedahost {

// A set-point the page offers, with the range the unit accepts.
struct SetpointControl {
  const char* action;     // the API's name for it
  const char* title;      // as shown
  const char* signal_id;  // the device's signal id for code 310
  const char* key;        // the document member that shows it
  double minimum;
  double maximum;
};

// A page control for the set-point `row` of the device's table: its id, range
// and member.
constexpr SetpointControl PageControl(const char* action, const char* title,
                                      const vedahost::device::SetPointRow& row) {
  return {action,
          title,
          row.set_point.signal_id,
          vedahost::device::MemberOf(row.shown_by),
          row.set_point.minimum,
          row.set_point.maximum};
}

inline constexpr SetpointControl kSetpointControls[] = {
    PageControl("return_air_temperature", "Return-air temperature set-point",
                vedahost::device::kSetPoints[0]),
    PageControl("return_air_humidity", "Return-air humidity set-point",
                vedahost::device::kSetPoints[1]),
};

// The unit of measure the control's member shows ("°C", "%RH").
std::string UnitOf(const SetpointControl& control);
static_assert(std::size(kSetpointControls) == std::size(vedahost::device::kSetPoints),
              "the page offers every set-point");

struct WebCommand {
  // As the unit's queue carries it, checked once here.
  std::optional<vedahost::device::UnitCommand> checked;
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

}  // namespace vedahost
