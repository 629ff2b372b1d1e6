// Commands for the units of a run from outside the command line (the web
// page, MQTT): queued for the unit's port thread, which issues them between
// two requests of a round and follows them as it follows --control.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// How a command ended: the DeviceIoControl result, the write status the
// device reported (1 acknowledged; -1 still pending; 3 failed or rejected),
// and why, when the status is not 1.
struct ControlOutcome {
  int code = 0;
  int result = 0;
  int status = -1;
  std::string reason;
};

class UnitCommands {
 public:
  virtual ~UnitCommands() = default;
  // Queues `code` with `input` (as --control takes them) for unit `data_id`.
  // Returns an empty text, or why the command is refused (nothing queued).
  // `done` is called once, on the unit's port thread, when the command has
  // ended; it must be quick.
  virtual std::string Submit(std::uint32_t data_id, int code, const std::string& input,
                             std::function<void(const ControlOutcome&)> done) = 0;
};
