/*
 * Carries out parsed fault commands. RunCommandLine takes a line of text through ParseCommand to
 * RunCommand and turns the outcome into the answer text. RunCommand sends each kind of command
 * either to the UnitModel (values the unit serves) or to the FaultPlan (behaviour of the link),
 * and a refused command leaves the plan as it was.
 */
#include "sim/command_runner.h"

#include <type_traits>

#include "sim/register_map.h"

namespace vedasim {
namespace {

template <std::size_t N>
std::string Ranges(const std::array<Block, N>& blocks) {
  // Each block is shown by its first and last address: first 100 with count 3 gives "100-102".
  std::string text;
  for (const Block& b : blocks) {
    if (!text.empty()) text += ", ";
    text += std::to_string(b.first) + "-" + std::to_string(b.first + b.count - 1);
  }
  return text;
}

}  // namespace

bool RunCommand(const Command& command, Link link, UnitModel& model, FaultPlan& plan,
                std::string& why) {
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AlarmBit>) {
          if (model.ForceBit(c.address, c.on)) return true;
          why =
              std::to_string(c.address) + " is not a coil of the unit (" + Ranges(kBitBlocks) + ")";
          return false;
        } else if constexpr (std::is_same_v<T, AlarmRegister>) {
          if (model.PinRegister(c.address, c.value)) return true;
          why = std::to_string(c.address) + " is not a holding register of the unit (" +
                Ranges(kRegisterBlocks) + ")";
          return false;
        } else if constexpr (std::is_same_v<T, SetDelay>) {
          plan.delay = c.delay;
          return true;
        } else if constexpr (std::is_same_v<T, SetSilent>) {
          plan.silent = c.on;
          return true;
        } else if constexpr (std::is_same_v<T, SetException>) {
          plan.exception = c.on;
          return true;
        } else if constexpr (std::is_same_v<T, DropNow> || std::is_same_v<T, SetDropAfter>) {
          // Both drop commands share the link check, which comes before the plan is written, so a
          // serial line never gets a drop set.
          if (link == Link::kSerial) {
            why = "a serial line has no connection to close";
            return false;
          }
          if constexpr (std::is_same_v<T, DropNow>) {
            plan.drop_now = true;
          } else {
            plan.drop_after = c.replies;
          }
          return true;
        } else {
          // A kind added to Command without a branch of its own fails to compile here instead of
          // clearing everything.
          static_assert(std::is_same_v<T, ClearAll>);
          plan.Clear();
          model.ClearInjected();
          return true;
        }
      },
      command);
}

std::string RunCommandLine(const std::string& line, Link link, UnitModel& model, FaultPlan& plan) {
  std::string why;
  const std::optional<Command> command = ParseCommand(line, why);
  // An empty `why` is what tells a line to pass over from a bad one, so it must start out empty.
  if (!command) return why.empty() ? std::string() : "error " + why;
  if (!RunCommand(*command, link, model, plan, why)) return "error " + why;
  return "ok " + Normalize(line);
}

}  // namespace vedasim
