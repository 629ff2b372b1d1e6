// Alarm evaluation: every round, the state of each reported alarm goes to the
// host's alarm service, active or not.
#include "driver/alarm_table.h"
#include "driver/vedadud.h"
#include "framework/operating_mode.h"

namespace {

constexpr int kAlarmLevel = 2;
// The id every alarm is reported under when no id map applies.
const std::string kFixedAlarmId = "05024";

}  // namespace

void vedadud::RunCheckThreshold() {
  const int mode = b_mode_;
  if (operating_mode::ReportsNoAlarms(mode)) return;
  for (const vedadud_alarms::AlarmDef& alarm : vedadud_alarms::kAlarms) {
    const std::string name = alarm.name;
    std::string id = kFixedAlarmId;
    if (operating_mode::UsesIdMap(mode)) {
      const auto it = alarmSignalIdMap_.find(name);
      if (it == alarmSignalIdMap_.end() || it->second.empty()) continue;
      id = it->second;
    }
    const unsigned short sequence = alarmSeq_++;
    CheckThresholdBool(kAlarmLevel, id, id, name, name, alarm.IsActive(data_), sequence);
  }
}
