// The fault-injection commands an engineer types (or a test writes) while the
// unit runs, one a line, e.g. "alarm 8017 on" or "delay 1500".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vedasim {

struct AlarmBit {  // alarm ADDRESS on|off
  std::uint16_t address;
  bool on;
};
struct AlarmRegister {  // alarm-register ADDRESS VALUE|off
  std::uint16_t address;
  std::optional<std::uint16_t> value;  // nullopt: back to the unit's own value
};
struct SetDelay {  // delay MS
  std::chrono::milliseconds delay;
};
struct SetSilent {  // silent on|off
  bool on;
};
struct SetException {  // exception on|off
  bool on;
};
struct DropNow {};     // drop
struct SetDropAfter {  // drop-after N (0: never)
  unsigned replies;
};
struct ClearAll {};  // clear

using Command = std::variant<AlarmBit, AlarmRegister, SetDelay, SetSilent, SetException, DropNow,
                             SetDropAfter, ClearAll>;

// Parses one line. Returns nullopt with an empty `why` for a blank line or a
// comment (#...), nullopt with `why` set for a line that is not a command.
std::optional<Command> ParseCommand(std::string_view line, std::string& why);

// The line's words joined by single spaces: how a command is echoed back.
std::string Normalize(std::string_view line);

// A whole number, decimal or 0x hexadecimal, at most `max`.
std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max);

}  // namespace vedasim
