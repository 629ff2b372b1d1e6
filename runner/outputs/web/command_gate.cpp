/*
 * Turns the action and value a page sends into a command for a unit's queue, or into the reason it
 * is refused. CommandFor finds the action in the set-point table, tests the text with
 * IsPlainDecimal before converting it, checks range and decimals, and passes the reformatted
 * number through Checked. The functions share no state; where one returns a reason, an empty text
 * means the check passed.
 */
#include "runner/outputs/web/command_gate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runner/base/utf8.h"
#include "runner/device/signal_layout.h"
#include "runner/device/unit_modes.h"

namespace vedahost {

namespace {

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The page's command as the unit's queue carries it.
std::string Checked(int code, const std::string& input, WebCommand& command) {
  std::string why;
  // The caller takes an empty reason as leave to dereference command.checked, so the two results
  // have to agree.
  command.checked = vedahost::device::UnitCommand::Parse(code, input, why);
  return why;
}

}  // namespace

std::string UnitOf(const SetpointControl& control) { return UnitOfMeasure(control.key); }

std::string ShownText(const std::string& text, std::size_t max) {
  std::string shown;
  std::size_t i = 0;
  // The size is tested before a whole character is added, so the text can pass max: with 63 of 64
  // bytes filled, a three-byte character still goes in, giving 66 before the dots.
  while (i < text.size() && shown.size() < max) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = DecodeUtf8(text, i).length;
    if (length == 0 || c < 0x20 || c == 0x7F) {
      shown += '?';
      ++i;
      continue;
    }
    shown.append(text, i, length);
    i += length;
  }
  if (i < text.size()) shown += "...";
  return shown;
}

bool IsPlainDecimal(const std::string& text) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  const std::size_t whole = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // "-" and ".5" stop here, having no digit before the point; "5." fails at the last line for want
  // of one after it.
  if (i == whole) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  const std::size_t fraction = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > fraction && i == text.size();
}

WebUnitSettings WebSettingsFor(const Json::Value& device_settings) {
  WebUnitSettings settings;
  settings.bare_on_off_id = TakesBareOnOffId(device_settings);
  return settings;
}

std::string CommandFor(const std::string& action, const std::string& value,
                       const WebUnitSettings& unit, WebCommand& command) {
  for (const SetpointControl& control : kSetpointControls) {
    if (action != control.action) continue;
    const std::string range =
        Number(control.minimum) + " to " + Number(control.maximum) + " " + UnitOf(control);
    if (!IsPlainDecimal(value)) {
      return std::string(control.title) + ": '" + ShownText(value) +
             "' is not a plain decimal number";
    }
    const double number = std::strtod(value.c_str(), nullptr);
    if (!std::isfinite(number) || number < control.minimum || number > control.maximum) {
      return std::string(control.title) + ": " + value + " is outside " + range;
    }
    const double tenths = number * 10;
    // 21.5 gives 215 and passes; 21.55 gives about 215.5, half a step from a whole number, and is
    // refused. The tolerance absorbs binary rounding, since a value such as 21.3 has no exact
    // double.
    if (std::fabs(tenths - std::floor(tenths + 0.5)) > 1e-6) {
      return std::string(control.title) + ": " + value + " has more than one decimal";
    }
    command.description = std::string(control.title) + " " + Number(number) + " " + UnitOf(control);
    return Checked(310, vedahost::device::SetPointInput(control.signal_id, Number(number)),
                   command);
  }
  if (action == "on" || action == "off") {
    const char* id =
        action == "on" ? vedahost::device::kUnitOnSignalId : vedahost::device::kUnitOffSignalId;
    command.description = action == "on" ? "unit on" : "unit off";
    return Checked(320, vedahost::device::SwitchInput(id, unit.bare_on_off_id), command);
  }
  return "unknown action '" + ShownText(action) +
         "': return_air_temperature, return_air_humidity, on or off";
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  // Without this an empty expected token would match an empty given one.
  if (expected.empty()) return false;
  // The loop covers only the expected bytes, so "abc" against "abcd" would match without this
  // length bit.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ other);
  }
  return difference == 0;
}

std::string SameOriginCheck(const std::string& origin, const std::string& host,
                            const std::string& fetch_site) {
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    return "the request comes from another site (" + fetch_site + ")";
  }
  if (origin.empty()) return {};
  // The whole text is compared, port included, with http as the one scheme admitted; an Origin of
  // "null" fails too.
  if (host.empty() || origin != "http://" + host) {
    return "the request's origin " + origin + " is not this page's";
  }
  return {};
}

}  // namespace vedahost
