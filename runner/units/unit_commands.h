// Commands for the units of a run from outside the command line (the web
// page, MQTT): queued for the unit's port thread, which issues them between
// two requests of a round and follows them as it follows --control.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class UnitSession;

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
  // Queues `code` with `input` (as --control takes them) for unit `data_id`.
  // Returns an empty text, or why the command is refused (nothing queued).
  // `done` is called once, on the unit's port thread, when the command has
  // ended; it must be quick.
  [[nodiscard]] virtual std::string Submit(std::uint32_t data_id, int code,
                                           const std::string& input,
                                           std::function<void(const ControlOutcome&)> done) = 0;
};

// The run's units, by data id: commands go to the unit's control queue.
class SessionCommands : public UnitCommands {
 public:
  // Filled before the port threads start, then only read.
  void Add(std::uint32_t data_id, UnitSession* session) { sessions_[data_id] = session; }

  [[nodiscard]] std::string Submit(std::uint32_t data_id, int code, const std::string& input,
                                   std::function<void(const ControlOutcome&)> done) override;

 private:
  std::map<std::uint32_t, UnitSession*> sessions_;
};
