// Commands for the units of a run from outside the command line (the web
// page, MQTT): queued for the unit's port thread, which issues them between
// two rounds and follows them as it follows --control. The seam between the
// outputs that give commands and the units that run them: neither includes
// the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runner/device/unit_command.h"

namespace vedahost {

// How a command ended: the code, the device's result, its write status (-1
// pending or never written, 1 acknowledged, 3 failed or refused) and, when the
// status is not 1, why.
struct ControlOutcome {
  int code = 0;
  int result = 0;
  int status = -1;
  std::string reason;
};

class UnitCommands {
 public:
  virtual ~UnitCommands() = default;
  // Queues `command` (checked where it was given) for unit `data_id`.
  // Returns an empty text, or why the command is refused (nothing queued).
  // `done` is called once, on the unit's port thread, when the command has
  // ended; it must be quick.
  [[nodiscard]] virtual std::string Submit(std::uint32_t data_id,
                                           vedahost::device::UnitCommand command,
                                           std::function<void(const ControlOutcome&)> done) = 0;
};

}  // namespace vedahost
