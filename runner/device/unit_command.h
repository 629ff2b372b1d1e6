// A command for a unit, parsed and checked once where it was given (the
// command line, a site file, the web page, MQTT) and carried as this value
// to the unit's queue and to its device. What the device will make of it is
// decided by the same check, so the reason of a refusal needs no second look
// at the input. The device still reads the input itself, as its own contract
// says; this only knows what it takes.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "driver/set_points.h"

namespace vedahost::device {

class UnitCommand {
 public:
  enum class Kind {
    kWriteRegister,   // 206: one holding register, ADDRESS,VALUE
    kWriteRegisters,  // 210: 1 to 123 holding registers, ADDRESS,VALUE,...
    kSetPoint,        // 310: {"signal_id": ..., "SetValue": ...}
    kSwitch,          // 320: on or off, a bare signal id or {"signal_id": ...}
  };

  // The longest input a command takes: a 210 of 123 registers is under 800
  // bytes of text, a set-point object under 100.
  static constexpr std::size_t kMaxInputBytes = 4096;

  // Parses `input` for command `code`: 206 and 210 (comma-separated u16
  // values, address first: one value for 206, 1 to 123 for 210, within the
  // register range), 310 (a JSON object with "signal_id" and "SetValue") and
  // 320 (a JSON object with "signal_id", or the bare signal id). Inputs are
  // UTF-8 text without NUL of at most kMaxInputBytes; numbers are plain
  // decimals (no sign, blank or hex in a register value; a text "SetValue" is
  // [-]digits[.digits]). Returns the command, or nothing with `why` (one
  // line that quotes the input).
  static std::optional<UnitCommand> Parse(int code, const std::string& input, std::string& why);

  int Code() const { return code_; }
  // As it was given.
  const std::string& Text() const { return text_; }
  // As the device takes it: a raw write's values as u16 words in host byte
  // order, any other command's text.
  const std::vector<unsigned char>& DeviceInput() const { return device_input_; }

  // Why the device will refuse a set-point ("" when it takes it, and for any
  // other command): a "signal_id" that is no set-point, a "SetValue" that is
  // no number, out of the set-point's range (inclusive) or with more than one
  // decimal. The command line and a site file refuse such a command before
  // any unit is polled; the page and MQTT leave it to the device.
  std::string DeviceWillRefuse() const;
  // Why the device refused the command (its write status 3, or its result
  // -1), from what it takes.
  std::string RefusalReason() const;

 private:
  UnitCommand(int code, Kind kind, std::string text)
      : code_(code), kind_(kind), text_(std::move(text)) {}

  int code_;
  Kind kind_;
  std::string text_;
  std::vector<unsigned char> device_input_;

  // kSetPoint: what the check found.
  const vedadud_commands::SetPoint* set_point_ = nullptr;  // by "signal_id" as any scalar's text
  bool id_is_text_ = false;                                // "signal_id" is a JSON string
  std::optional<double> value_;                            // "SetValue" as a number
  // kSwitch: given as the bare id; and whether the id is one of on/off.
  bool bare_ = false;
  bool switch_id_ = false;
};

// The input of a set-point command (310) for `signal_id` at `value`, the text
// of a JSON number (or a template that renders one).
std::string SetPointInput(const char* signal_id, const std::string& value);
// The input of the on/off command (320) for `signal_id`: the bare id, or the
// JSON object with "signal_id", as the unit's mode takes it.
std::string SwitchInput(const char* signal_id, bool bare);
// The same as a JSON value, for a payload that carries it.
Json::Value SwitchInputJson(const char* signal_id, bool bare);

// "150800310010, 150800340010": the signal ids a 310 may name.
std::string SetPointIds();

}  // namespace vedahost::device
