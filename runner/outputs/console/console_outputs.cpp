/*
 * Connects the alarm service and the round board to standard output. AlarmLines prints from a
 * listener it registers in Start, while SiteSummaryOutput sets up a SiteSummary and leaves the
 * thread to it.
 */
#include "runner/outputs/console/console_outputs.h"

#include "runner/base/std_streams.h"
#include "runner/base/unit_label.h"

namespace vedahost {

AlarmLines::AlarmLines(const OutputSources& sources) : alarms_(*sources.alarms) {
  for (const UnitConfig& unit : *sources.units) labels_[unit.data_id] = UnitLabel(unit);
}

std::string AlarmLines::Start() {
  listener_ = alarms_.AddListener([this](const AlarmEvent& e) {
    const auto label = labels_.find(e.data_id);
    RunnerOutput() << (label != labels_.end() ? label->second : UnitLabel(e.data_id, {}))
                   << ": alarm " << (e.active ? "raised" : "cleared") << ": " << e.name << " ("
                   << e.alarm_id << ")" << (e.message.empty() ? std::string() : ": " + e.message)
                   << std::endl;
  });
  return {};
}

void AlarmLines::Stop() {
  // Lets the destructor call Stop again after an explicit one, or when Start never ran.
  if (listener_ < 0) return;
  alarms_.RemoveListener(listener_);
  listener_ = -1;
}

// The lambda copies the alarms pointer, not the reference to sources, since it is called long
// after this constructor returns.
SiteSummaryOutput::SiteSummaryOutput(const OutputSources& sources)
    : summary_(
          *sources.board,
          [alarms = sources.alarms](std::uint32_t data_id) { return alarms->ActiveCount(data_id); },
          RunnerOutput(), std::chrono::seconds(5)) {}

}  // namespace vedahost
