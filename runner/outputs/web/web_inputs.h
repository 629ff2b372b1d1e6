// What the web server reads besides the round board, each behind a small
// interface that the runner wires to its alarm service, history and command
// queue, and that tests replace with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/device/unit_commands.h"
#include "runner/store/alarm_event.h"
#include "runner/store/record_history.h"

namespace vedahost {

// An active alarm or an alarm event, as the alarms page shows it.
using WebAlarm = AlarmEvent;

struct WebAlarmSource {
  // Active alarms of one unit, or of every unit when empty.
  std::function<std::vector<WebAlarm>(std::optional<std::uint32_t> data_id)> active;
  // The last `count` events, newest first.
  std::function<std::vector<WebAlarm>(int count)> recent;
};

// How a unit takes the on/off command: the bare signal id (a device in rule-file
// mode) or a JSON object with "signal_id" (every other mode).
struct WebUnitSettings {
  bool bare_on_off_id = true;
};

}  // namespace vedahost
