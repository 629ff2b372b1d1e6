// An output of the run: something that shows or sends what the units do (the
// console's alarm lines and site summary, the web page, MQTT). Every output
// reads the same sources and nothing else: each unit's last completed round
// from the round board, alarms from the alarm service, stored records from
// the history file; and it reaches the units only through their command
// queues. A new output is one folder under outputs/ and one line in Run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/config/site_config.h"
#include "runner/device/unit_commands.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"
#include "runner/store/round_board.h"

namespace vedahost {

// What the outputs read; all of it is owned by the run and outlives them.
struct OutputSources {
  RoundBoard* board = nullptr;  // an output that shows documents calls WantDocuments()
  AlarmService* alarms = nullptr;
  HistoryStore* history = nullptr;   // null without a history file
  UnitCommands* commands = nullptr;  // commands for the units
  const std::vector<UnitConfig>* units = nullptr;
  bool live = false;  // the human view is on standard output
  bool site = false;  // a site file's units
};

class Output {
 public:
  virtual ~Output() = default;
  // Called on the main thread before the port threads start, or just after
  // them for an output that only watches the rounds (AfterUnits). Returns an
  // empty text or why the output cannot run (the run then stops).
  [[nodiscard]] virtual std::string Start() = 0;
  virtual bool AfterUnits() const { return false; }
  // Called on the main thread after the port threads have ended and before
  // the units' sessions go; again by the destructor. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vedahost
