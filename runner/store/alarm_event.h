// An alarm raised or cleared, or an alarm active now: what the alarm service
// reports, the history stores and every output shows. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace vedahost {

struct AlarmEvent {
  std::uint32_t data_id = 0;
  std::string alarm_id;
  std::string name;  // with data_id and alarm_id: the alarm's identity (signal name for
                     // threshold alarms)
  bool active = false;
  std::int64_t at = 0;  // calendar seconds
  std::string value;    // threshold alarms: the value text; empty otherwise
  std::string message;  // threshold alarms: the message; empty otherwise
  bool runner = false;  // the runner's own alarm (communication), not one of the unit's
};

}  // namespace vedahost
