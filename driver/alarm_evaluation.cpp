// Alarm evaluation: every round, the state of each reported alarm goes to the
// host's alarm service, active or not.
#include <string>
#include <vector>

#include "driver/alarm_table.h"
#include "driver/vedadud.h"
#include "framework/operating_mode.h"

namespace {

constexpr int kAlarmLevel = 2;
// The id every alarm is reported under when no id map applies.
const std::string kFixedAlarmId = "05024";

// The alarms' names as the host's calls take them, made once rather than a
// copy of each name every round.
const std::vector<std::string>& AlarmNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (const vedadud_alarms::AlarmDef& alarm : vedadud_alarms::kAlarms)
      made.emplace_back(alarm.name);
    return made;
  }();
  return names;
}

}  // namespace

void vedadud::RunCheckThreshold() {
  const int mode = b_mode_;
  if (operating_mode::ReportsNoAlarms(mode)) return;
  const std::vector<std::string>& names = AlarmNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string* id = &kFixedAlarmId;
    if (operating_mode::UsesIdMap(mode)) {
      const auto it = alarmSignalIdMap_.find(name);
      if (it == alarmSignalIdMap_.end() || it->second.empty()) continue;
      id = &it->second;
    }
    const unsigned short sequence = alarmSeq_++;
    CheckThresholdBool(kAlarmLevel, *id, *id, name, name,
                       vedadud_alarms::kAlarms[i].IsActive(data_), sequence);
  }
}
