/*
 * Turns a command code and its input text into a UnitCommand, and explains why the device will
 * refuse or has refused one. Parse turns away malformed input; otherwise it stores the bytes for
 * the device along with what it learned: the set-point, the value, the switch id and its form.
 * DeviceWillRefuse and RefusalReason work from those stored facts alone and never parse the text
 * again. A well-formed command with a wrong id or value therefore still parses, and its fault is
 * told by these two.
 */
#include "runner/device/unit_command.h"

#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "runner/base/json_text.h"
#include "runner/base/quoted.h"
#include "runner/base/utf8.h"
#include "runner/device/signal_catalogue.h"

namespace vedahost::device {

namespace {

// Counts the values without the address in front, hence the + 1 in Parse: 124 list items pass, 125
// do not.
constexpr int kMaxWriteRegisters = 123;

// A command object nests no deeper than a member holding an object or a list.
JsonLimits CommandJsonLimits() {
  // The byte limit equals the one Parse checks first, so input that got past that check is not
  // refused here for its size.
  JsonLimits limits;
  limits.max_bytes = UnitCommand::kMaxInputBytes;
  limits.max_depth = 16;
  limits.allow_comments = false;
  limits.allow_extra = false;
  return limits;
}

// The isObject test matters to the callers: jsoncpp's isMember must not be called on a list or a
// plain scalar.
bool ParseObject(const std::string& text, Json::Value& root) {
  return ParseJsonText(text, root, CommandJsonLimits()).empty() && root.isObject();
}

// False for empty text, which is how IsPlainDecimal turns away "-", ".5" and "5.".
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-]digits[.digits]: what a person types for a set-point, nothing strtod
// alone would also take (blanks, hex, exponents, inf, nan).
bool IsPlainDecimal(const std::string& text) {
  // For "-24.5" the start is 1 and the point 3, leaving "24" and "5" to check. "1.2.3" fails
  // because its second part, "2.3", is not all digits.
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t point = text.find('.', start);
  if (point == std::string::npos) return AllDigits(text.substr(start));
  return AllDigits(text.substr(start, point - start)) && AllDigits(text.substr(point + 1));
}

bool IsSwitchId(const std::string& id) { return id == kUnitOnSignalId || id == kUnitOffSignalId; }

// The register values of a raw write, address first; empty text or why not.
std::string ParseRegisters(const std::string& input, std::vector<long>& values) {
  // Empty input yields no values and no error text; Parse's check of the count catches it.
  std::stringstream items(input);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Digits only: strtol alone would also take a sign and leading blanks.
    const long value =
        AllDigits(item) && item.size() <= 5 ? std::strtol(item.c_str(), nullptr, 10) : -1;
    // The limit of five digits keeps strtol from overflowing; 99999 still gets through it and is
    // refused by this range test. An empty item, as in "1,,2", has become -1.
    if (value < 0 || value > 0xFFFF) {
      return Quoted(input) + " is not a list of register values 0-65535, address first";
    }
    values.push_back(value);
  }
  // getline gives no empty last item after a trailing comma, so "1,2," would otherwise pass as two
  // values.
  if (!input.empty() && input.back() == ',') {
    return Quoted(input) + " is not a list of register values 0-65535, address first";
  }
  return {};
}

std::string Tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "SetValue" as the device reads it: a JSON number, or a text that is a
// number and nothing else.
std::optional<double> NumberOf(const Json::Value& value) {
  if (value.isString()) {
    const std::string text = value.asString();
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // strtod on empty text leaves `end` at the terminator, so emptiness needs its own test.
    if (text.empty() || *end != '\0') return std::nullopt;
    return number;
  }
  if (value.isNumeric() && !value.isBool()) return value.asDouble();
  return std::nullopt;
}

// The pointer leads into the driver's own table, not into a copy, so a UnitCommand can keep it.
const vedadud_commands::SetPoint* FindSetPoint(const std::string& signal_id) {
  for (const SetPointRow& row : kSetPoints) {
    if (signal_id == row.set_point.signal_id) return &row.set_point;
  }
  return nullptr;
}

// Both bounds are inclusive, and a NaN fails both comparisons.
bool InRange(double value, const vedadud_commands::SetPoint& set_point) {
  return value >= set_point.minimum && value <= set_point.maximum;
}

// As the device decides it: the value in tenths is whole.
bool AtMostOneDecimal(double value) {
  // The tolerance absorbs the rounding error of the multiplication. 24.25 gives 242.5, which is
  // 0.5 from a whole number, and fails.
  return std::fabs(value * 10 - std::round(value * 10)) <= 0.000001;
}

}  // namespace

// `value` goes in unquoted and unescaped, so it must already be the text of a JSON number, such as
// 24.5.
std::string SetPointInput(const char* signal_id, const std::string& value) {
  return std::string("{\"signal_id\":\"") + signal_id + "\",\"SetValue\":" + value + "}";
}

std::string SwitchInput(const char* signal_id, bool bare) {
  return bare ? std::string(signal_id) : std::string("{\"signal_id\":\"") + signal_id + "\"}";
}

// The bare form is a JSON string here, not a number.
Json::Value SwitchInputJson(const char* signal_id, bool bare) {
  if (bare) return signal_id;
  Json::Value input(Json::objectValue);
  input["signal_id"] = signal_id;
  return input;
}

std::string SetPointIds() {
  std::string ids;
  for (const SetPointRow& row : kSetPoints) {
    ids += (ids.empty() ? "" : ", ") + std::string(row.set_point.signal_id);
  }
  return ids;
}

std::optional<UnitCommand> UnitCommand::Parse(int code, const std::string& input,
                                              std::string& why) {
  // Cleared first, so that text left from an earlier call cannot pass for an error of this one.
  why.clear();
  if (code == 801 || code == 803) {
    why = "exports the data document; it is not a command for the unit";
    return std::nullopt;
  }
  if (input.size() > kMaxInputBytes) {
    why = "the input has " + std::to_string(input.size()) + " bytes, more than the " +
          std::to_string(kMaxInputBytes) + " a command takes";
    return std::nullopt;
  }
  // NUL is valid UTF-8, so it needs a test of its own; strtol and strtod would stop reading at it.
  if (input.find('\0') != std::string::npos) {
    why = "the input holds a NUL byte";
    return std::nullopt;
  }
  if (!IsUtf8(input)) {
    why = "the input is not UTF-8 text";
    return std::nullopt;
  }
  if (code == 206 || code == 210) {
    std::vector<long> values;
    why = ParseRegisters(input, values);
    // Each check runs only while `why` is empty, so the first fault is the one reported, and
    // values.front() is reached only with at least two values.
    if (why.empty() && code == 206 && values.size() != 2) {
      why = Quoted(input) + " is not ADDRESS,VALUE: 206 writes one register";
    }
    if (why.empty() && code == 210 &&
        (values.size() < 2 || values.size() > kMaxWriteRegisters + 1)) {
      why = Quoted(input) + " is not ADDRESS,VALUE,...: 210 writes 1 to 123 registers";
    }
    // The last register written is the address plus the list size minus 2: "65535,1" ends at 65535
    // and passes, "65535,1,2" would end at 65536.
    if (why.empty() && values.front() + static_cast<long>(values.size()) - 2 > 0xFFFF) {
      why = Quoted(input) + " writes past register 65535";
    }
    if (!why.empty()) return std::nullopt;
    UnitCommand command(code, code == 206 ? Kind::kWriteRegister : Kind::kWriteRegisters, input);
    // Address and values go out as 16-bit words in the host's byte order: on a little-endian
    // machine "4096,1" becomes the bytes 00 10 01 00. ParseRegisters has limited each to 0xFFFF,
    // so the cast loses nothing.
    for (long value : values) {
      const auto word = static_cast<std::uint16_t>(value);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&word);
      command.device_input_.insert(command.device_input_.end(), bytes, bytes + sizeof word);
    }
    return command;
  }
  Json::Value root;
  if (code == 310) {
    if (!ParseObject(input, root) || !root.isMember("signal_id") || !root.isMember("SetValue")) {
      why = Quoted(input) + " is not a JSON object with \"signal_id\" and \"SetValue\"";
      return std::nullopt;
    }
    const Json::Value& value = root["SetValue"];
    if (value.isString() && !IsPlainDecimal(value.asString())) {
      why = Quoted(input) + ": \"SetValue\" is not a plain decimal number";
      return std::nullopt;
    }
    UnitCommand command(code, Kind::kSetPoint, input);
    command.device_input_.assign(input.begin(), input.end());
    // As the device reads it: any scalar as its text (a whole number too).
    const Json::Value& id = root["signal_id"];
    // Lists and objects are kept from asString, which throws on them. The set-point then stays
    // null, and DeviceWillRefuse reports the id.
    if (!id.isNull() && !id.isArray() && !id.isObject()) {
      command.set_point_ = FindSetPoint(id.asString());
    }
    // An id given as a number still finds its set-point above; this flag lets RefusalReason name
    // the id when the device refuses such a command.
    command.id_is_text_ = id.isString();
    command.value_ = NumberOf(value);
    return command;
  }
  if (code == 320) {
    const bool bare = AllDigits(input);
    const bool object = !bare && ParseObject(input, root);
    if (!bare && !(object && root.isMember("signal_id"))) {
      why = Quoted(input) + " is neither a signal id nor a JSON object with \"signal_id\"";
      return std::nullopt;
    }
    UnitCommand command(code, Kind::kSwitch, input);
    command.device_input_.assign(input.begin(), input.end());
    command.bare_ = bare;
    const Json::Value& id = root["signal_id"];
    // A wrong id is no parse error; it is only noted for RefusalReason. For bare input `root` was
    // never parsed, so the text itself is compared.
    command.switch_id_ = bare ? IsSwitchId(input) : id.isString() && IsSwitchId(id.asString());
    return command;
  }
  why = "unknown command code; the unit's commands are 206, 210, 310 and 320";
  return std::nullopt;
}

// Empty means that no refusal is foreseen, which is also the answer for register writes and
// switches. The id is tested first because the later messages read the set-point's range.
std::string UnitCommand::DeviceWillRefuse() const {
  if (kind_ != Kind::kSetPoint) return {};
  if (set_point_ == nullptr) {
    return Quoted(text_) + ": \"signal_id\" is not a set-point (" + SetPointIds() + ")";
  }
  const std::string range = Tenths(set_point_->minimum) + " to " + Tenths(set_point_->maximum);
  if (!value_ || !std::isfinite(*value_)) {
    return Quoted(text_) + ": \"SetValue\" is not a number; " + set_point_->signal_id + " takes " +
           range;
  }
  if (!InRange(*value_, *set_point_)) {
    return Quoted(text_) + ": \"SetValue\" is out of range; " + set_point_->signal_id + " takes " +
           range;
  }
  if (!AtMostOneDecimal(*value_)) {
    return Quoted(text_) + ": \"SetValue\" has more than one decimal; " + set_point_->signal_id +
           " takes " + range + " with at most one";
  }
  return {};
}

std::string UnitCommand::RefusalReason() const {
  const std::string refused = "refused by the device";
  if (kind_ == Kind::kSwitch) {
    // The device's mode is not known here but inferred: if a correct id was refused, its form did
    // not suit the mode.
    if (switch_id_ && !bare_) return refused + ": in mode 1 the unit takes the bare signal id";
    if (switch_id_ && bare_) {
      return refused + ": outside mode 1 the unit takes {\"signal_id\": ...}";
    }
    return refused + ": not an on/off signal id (" + kUnitOnSignalId + " on, " + kUnitOffSignalId +
           " off)";
  }
  if (kind_ != Kind::kSetPoint) return refused;
  // The device's own table explains its refusal.
  if (!id_is_text_ || set_point_ == nullptr) {
    return refused + ": not a set-point signal id (" + SetPointIds() + ")";
  }
  if (!value_) return refused + ": \"SetValue\" is not a number";
  if (!InRange(*value_, *set_point_)) {
    return "out of range: \"SetValue\" of " + std::string(set_point_->signal_id) + " must be " +
           Tenths(set_point_->minimum) + " to " + Tenths(set_point_->maximum);
  }
  if (!AtMostOneDecimal(*value_)) return refused + ": \"SetValue\" has more than one decimal";
  // The stored facts show no fault, so no reason is given beyond the refusal itself.
  return refused;
}

}  // namespace vedahost::device
