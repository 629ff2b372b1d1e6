#include "runner/device/set_point_check.h"

#include "runner/device/signal_catalogue.h"
#include "runner/device/unit_command.h"

const vedadud_commands::SetPoint* FindSetPoint(const std::string& signal_id) {
  for (const vedahost::device::SetPointRow& row : vedahost::device::kSetPoints) {
    if (signal_id == row.set_point.signal_id) return &row.set_point;
  }
  return nullptr;
}

std::string SetPointIds() { return vedahost::device::SetPointIds(); }

std::string SetPointCheck(int code, const std::string& input) {
  if (code != 310) return {};
  std::string why;
  const auto command = vedahost::device::UnitCommand::Parse(code, input, why);
  return command ? command->DeviceWillRefuse() : std::string();
}
