// A command as the edges hand it to a unit's queue: parsed and checked once.
// A test's own input that does not parse fails the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runner/device/unit_command.h"

using namespace vedahost;

inline vedahost::device::UnitCommand Parsed(int code, const std::string& input) {
  std::string why;
  std::optional<vedahost::device::UnitCommand> command =
      vedahost::device::UnitCommand::Parse(code, input, why);
  if (!command) {
    ADD_FAILURE() << code << " " << input << ": " << why;
    return *vedahost::device::UnitCommand::Parse(206, "0,0", why);
  }
  return std::move(*command);
}
