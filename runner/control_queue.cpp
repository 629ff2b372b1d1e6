/*
 * Parses control commands when they are added, then plays them to a device strictly in order.
 * IssueNext sends the command at next_ and marks it as followed; AfterRound polls the write
 * status, prints the outcome and only then moves next_ on. The device's return value waits in
 * result_ between the two calls, so IssueNext may run only while Due() holds.
 */
#include "runner/control_queue.h"

#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "runner/trace.h"

namespace {

constexpr int kStatusQuery = 0;

bool IsRawWrite(int code) { return code == 206 || code == 210; }

}  // namespace

std::string ControlQueue::Add(int code, const std::string& input) {
  Command command{code, {}};
  if (IsRawWrite(code)) {
    std::stringstream items(input);
    std::string item;
    while (std::getline(items, item, ',')) {
      char* end = nullptr;
      const long value = std::strtol(item.c_str(), &end, 10);
      // strtol leaves end at the first unread character, so "12x" stops at 'x'. An empty item
      // would look fully read, hence its own test; overflowing text saturates and fails the range
      // test.
      if (item.empty() || *end != '\0' || value < 0 || value > 0xFFFF) {
        return "'" + input + "' is not a list of register values 0-65535, address first";
      }
      const auto word = static_cast<std::uint16_t>(value);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&word);
      command.input.insert(command.input.end(), bytes, bytes + sizeof word);
    }
    if (command.input.size() < 2 * sizeof(std::uint16_t)) {
      return "'" + input + "' needs an address and a value";
    }
  } else {
    command.input.assign(input.begin(), input.end());
  }
  commands_.push_back(std::move(command));
  return {};
}

bool ControlQueue::Due() const { return !following_ && next_ < commands_.size(); }

void ControlQueue::IssueNext(SPModbus& device) {
  const Command& command = commands_.at(next_);
  int out_length = 0;
  result_ = device.DeviceIoControl(command.code, command.input.data(),
                                   static_cast<int>(command.input.size()), nullptr, 0, out_length);
  following_ = true;
  rounds_waited_ = 0;
}

void ControlQueue::AfterRound(SPModbus& device, std::ostream& out,
                              std::optional<std::uint32_t> unit) {
  if (!following_) return;
  int status = -1;
  int out_length = 0;
  device.DeviceIoControl(kStatusQuery, nullptr, 0, &status, sizeof status, out_length);
  ++rounds_waited_;
  // The status starts at -1, so a query that writes nothing counts as unanswered. On the fifth
  // round 5 < 5 is false and the command is reported with -1.
  if (status == -1 && rounds_waited_ < kRoundsToWait) return;

  Json::Value line(Json::objectValue);
  line["control"] = commands_.at(next_).code;
  line["result"] = result_;
  line["status"] = status;
  if (unit) line["unit"] = *unit;
  out << CompactJson(line) + "\n" << std::flush;
  if (status == 1) ++acknowledged_;
  following_ = false;
  ++next_;
}
