#include "runner/units/control_queue.h"

#include <json/value.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "runner/base/json_text.h"
#include "runner/base/quoted.h"
#include "runner/base/trace.h"
#include "runner/base/utf8.h"
#include "runner/device/set_point_check.h"

namespace {

constexpr int kStatusQuery = 0;
constexpr int kMaxWriteRegisters = 123;

// The unit's own commands. 801 and 803 export the document; they are not
// commands for the unit.
bool IsRawWrite(int code) { return code == 206 || code == 210; }

constexpr const char* kSwitchIds[] = {"140800280010", "140800300010"};  // on, off

// A command object nests no deeper than a member holding an object or a list.
JsonLimits CommandJsonLimits() {
  JsonLimits limits;
  limits.max_bytes = ControlQueue::kMaxInputBytes;
  limits.max_depth = 16;
  limits.allow_comments = false;
  limits.allow_extra = false;
  return limits;
}

bool ParseObject(const std::string& text, Json::Value& root) {
  return ParseJsonText(text, root, CommandJsonLimits()).empty() && root.isObject();
}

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
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t point = text.find('.', start);
  if (point == std::string::npos) return AllDigits(text.substr(start));
  return AllDigits(text.substr(start, point - start)) && AllDigits(text.substr(point + 1));
}

bool IsBareSignalId(const std::string& text) { return AllDigits(text); }

bool IsSwitchId(const std::string& id) {
  for (const char* known : kSwitchIds) {
    if (id == known) return true;
  }
  return false;
}

// The register values of a raw write, address first; empty text or why not.
std::string ParseRegisters(const std::string& input, std::vector<long>& values) {
  std::stringstream items(input);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Digits only: strtol alone would also take a sign and leading blanks.
    const long value =
        AllDigits(item) && item.size() <= 5 ? std::strtol(item.c_str(), nullptr, 10) : -1;
    if (value < 0 || value > 0xFFFF) {
      return Quoted(input) + " is not a list of register values 0-65535, address first";
    }
    values.push_back(value);
  }
  if (!input.empty() && input.back() == ',') {
    return Quoted(input) + " is not a list of register values 0-65535, address first";
  }
  return {};
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Why the device refused command `code` with `text`, from what it takes.
std::string RefusalReason(int code, const std::string& text) {
  const std::string refused = "refused by the device";
  Json::Value root;
  const bool object = ParseObject(text, root);
  if (code == 320) {
    if (object && root["signal_id"].isString() && IsSwitchId(root["signal_id"].asString())) {
      return refused + ": in mode 1 the unit takes the bare signal id";
    }
    if (!object && IsSwitchId(text)) {
      return refused + ": outside mode 1 the unit takes {\"signal_id\": ...}";
    }
    return refused + ": not an on/off signal id (140800280010 on, 140800300010 off)";
  }
  if (code != 310 || !object) return refused;
  // The device's own table explains its refusal.
  const Json::Value& id = root["signal_id"];
  const vedadud_commands::SetPoint* set_point =
      id.isString() ? FindSetPoint(id.asString()) : nullptr;
  if (set_point == nullptr) return refused + ": not a set-point signal id (" + SetPointIds() + ")";
  const Json::Value& given = root["SetValue"];
  double value = 0.0;
  if (given.isNumeric()) {
    value = given.asDouble();
  } else if (given.isString() && !given.asString().empty()) {
    const std::string number = given.asString();
    char* end = nullptr;
    value = std::strtod(number.c_str(), &end);
    if (*end != '\0') return refused + ": \"SetValue\" is not a number";
  } else {
    return refused + ": \"SetValue\" is not a number";
  }
  if (!(value >= set_point->minimum && value <= set_point->maximum)) {
    return "out of range: \"SetValue\" of " + std::string(set_point->signal_id) + " must be " +
           Number(set_point->minimum) + " to " + Number(set_point->maximum);
  }
  if (std::fabs(value * 10 - std::round(value * 10)) > 0.000001) {
    return refused + ": \"SetValue\" has more than one decimal";
  }
  return refused;
}

std::string Reason(const std::string& text, int code, int result, int status,
                   const std::optional<ModbusLink::Result>& write) {
  if (status == 1) return {};
  if (write) {
    switch (write->outcome) {
      case ModbusLink::Outcome::kException: {
        const std::string name = reply_check::ExceptionName(write->exception);
        return "unit exception " + std::to_string(write->exception) +
               (name.empty() ? "" : " (" + name + ")");
      }
      case ModbusLink::Outcome::kEchoDiffers:
        return "the unit's acknowledgement does not match the write";
      case ModbusLink::Outcome::kNoReply:
      case ModbusLink::Outcome::kDiscarded:
        return "no acknowledgement in time: " + write->why;
      case ModbusLink::Outcome::kLost:
        return "unit not answering: " + write->why;
      case ModbusLink::Outcome::kStopped:
        return "the run ended before the acknowledgement";
      case ModbusLink::Outcome::kAnswered:
        return "the device did not take the acknowledgement";
    }
  }
  if (status == 3 || result == -1) return RefusalReason(code, text);
  return "the device wrote nothing";
}

}  // namespace

std::string ControlQueue::Check(int code, const std::string& input) {
  if (code == 801 || code == 803) {
    return "exports the data document; it is not a command for the unit";
  }
  if (input.size() > kMaxInputBytes) {
    return "the input has " + std::to_string(input.size()) + " bytes, more than the " +
           std::to_string(kMaxInputBytes) + " a command takes";
  }
  if (input.find('\0') != std::string::npos) return "the input holds a NUL byte";
  if (!IsUtf8(input)) return "the input is not UTF-8 text";
  if (IsRawWrite(code)) {
    std::vector<long> values;
    if (std::string why = ParseRegisters(input, values); !why.empty()) return why;
    if (code == 206 && values.size() != 2) {
      return Quoted(input) + " is not ADDRESS,VALUE: 206 writes one register";
    }
    if (code == 210 && (values.size() < 2 || values.size() > kMaxWriteRegisters + 1)) {
      return Quoted(input) + " is not ADDRESS,VALUE,...: 210 writes 1 to 123 registers";
    }
    if (values.front() + static_cast<long>(values.size()) - 2 > 0xFFFF) {
      return Quoted(input) + " writes past register 65535";
    }
    return {};
  }
  Json::Value root;
  if (code == 310) {
    if (!ParseObject(input, root) || !root.isMember("signal_id") || !root.isMember("SetValue")) {
      return Quoted(input) + " is not a JSON object with \"signal_id\" and \"SetValue\"";
    }
    if (const Json::Value& value = root["SetValue"];
        value.isString() && !IsPlainDecimal(value.asString())) {
      return Quoted(input) + ": \"SetValue\" is not a plain decimal number";
    }
    return {};
  }
  if (code == 320) {
    if (IsBareSignalId(input) || (ParseObject(input, root) && root.isMember("signal_id"))) {
      return {};
    }
    return Quoted(input) + " is neither a signal id nor a JSON object with \"signal_id\"";
  }
  return "unknown command code; the unit's commands are 206, 210, 310 and 320";
}

std::string ControlQueue::Add(int code, const std::string& input, Done done) {
  if (std::string why = Check(code, input); !why.empty()) return why;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kCapacity) {
      return "the unit's command queue is full (" + std::to_string(kCapacity) +
             " commands wait); try again once they have ended";
    }
  }
  Command command{code, input, {}, std::move(done), Clock::now()};
  if (IsRawWrite(code)) {
    std::vector<long> values;
    ParseRegisters(input, values);
    for (long value : values) {
      const auto word = static_cast<std::uint16_t>(value);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&word);
      command.input.insert(command.input.end(), bytes, bytes + sizeof word);
    }
  } else {
    command.input.assign(input.begin(), input.end());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again: another thread may have filled the queue meanwhile.
  if (waiting_.size() >= kCapacity) {
    return "the unit's command queue is full (" + std::to_string(kCapacity) +
           " commands wait); try again once they have ended";
  }
  if (!command.done) ++given_;
  waiting_.push_back(std::move(command));
  return {};
}

void ControlQueue::DropExpired(std::ostream& out, std::optional<std::uint32_t> unit) {
  const Clock::time_point now = Clock::now();
  std::vector<Command> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now - it->given_at < max_age_) {
        ++it;
        continue;
      }
      expired.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max_age_).count();
  for (Command& command : expired) {
    End(command,
        {command.code, -1, -1,
         "not sent: waited " + std::to_string(seconds) +
             " s for the unit without being issued; dropped rather than run late"},
        out, unit);
  }
}

bool ControlQueue::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return given_ == 0;
}

bool ControlQueue::Due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !current_ && !waiting_.empty();
}

bool ControlQueue::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ == given_;
}

bool ControlQueue::AllAcknowledged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acknowledged_ == given_;
}

void ControlQueue::IssueNext(SPModbus& device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Only the port thread touches the command being followed.
  int out_length = 0;
  result_ =
      device.DeviceIoControl(current_->code, current_->input.data(),
                             static_cast<int>(current_->input.size()), nullptr, 0, out_length);
}

void ControlQueue::AfterRound(SPModbus& device, const UnitPoller::Round& round, std::ostream& out,
                              std::optional<std::uint32_t> unit) {
  if (current_) {
    ControlOutcome outcome;
    outcome.code = current_->code;
    outcome.result = result_;
    int out_length = 0;
    device.DeviceIoControl(kStatusQuery, nullptr, 0, &outcome.status, sizeof outcome.status,
                           out_length);
    outcome.reason = Reason(current_->text, current_->code, result_, outcome.status, round.write);
    Command command = std::move(*current_);
    current_.reset();
    End(command, outcome, out, unit);
  }
  DropExpired(out, unit);
  if (round.outcome != UnitPoller::Outcome::kFailed) return;
  std::vector<Command> unsent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (++it->failed_rounds < kFailedRoundsToWait) {
        ++it;
        continue;
      }
      unsent.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  for (Command& command : unsent) {
    End(command, {command.code, -1, -1, "unit not answering: " + round.error}, out, unit);
  }
}

void ControlQueue::EndAll(const std::string& reason, std::ostream& out,
                          std::optional<std::uint32_t> unit) {
  std::deque<Command> unsent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unsent.swap(waiting_);
  }
  if (current_) {
    unsent.push_front(std::move(*current_));
    current_.reset();
  }
  for (Command& command : unsent) End(command, {command.code, -1, -1, reason}, out, unit);
}

void ControlQueue::EndAtStop(std::ostream& out, std::optional<std::uint32_t> unit) {
  if (current_) {
    Command sent = std::move(*current_);
    current_.reset();
    End(sent, {sent.code, -1, -1, "stopped before its acknowledgement"}, out, unit);
  }
  EndAll("not sent: stopped", out, unit);
}

void ControlQueue::End(Command& command, const ControlOutcome& outcome, std::ostream& out,
                       std::optional<std::uint32_t> unit) {
  if (command.done) {
    command.done(outcome);
    return;
  }
  Json::Value line(Json::objectValue);
  line["control"] = outcome.code;
  line["input"] = command.text;  // which of several commands of one code this line answers
  line["result"] = outcome.result;
  line["status"] = outcome.status;
  if (!outcome.reason.empty()) line["reason"] = outcome.reason;
  if (unit) line["unit"] = *unit;
  out << CompactJson(line) + "\n" << std::flush;
  std::lock_guard<std::mutex> lock(mutex_);
  ++ended_;
  if (outcome.status == 1) ++acknowledged_;
}
