// Carries out a fault-injection command on the unit and its link.
#pragma once

#include <string>

#include "sim/command_parser.h"
#include "sim/fault_plan.h"
#include "sim/unit_model.h"

namespace vedasim {

enum class Link { kTcp, kSerial };

// False, with `why`, when the command does not fit the unit (an address it
// does not serve) or the link (closing connections on a serial line).
bool RunCommand(const Command& command, Link link, UnitModel& model, FaultPlan& plan,
                std::string& why);

// Parses and carries out one line. Returns the answer without the "vedasim: "
// prefix, "ok <command>" or "error <why>"; empty for a blank or comment line.
std::string RunCommandLine(const std::string& line, Link link, UnitModel& model, FaultPlan& plan);

}  // namespace vedasim
