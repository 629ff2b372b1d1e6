/*
 * Renders one snapshot of the units as Prometheus text in a single call. MetricsText walks the
 * units once per metric family, because the format wants the samples of a family together under
 * its HELP and TYPE lines. Writer collects the lines, while Number and EscapeLabel turn values and
 * texts into what the format accepts. Nothing is kept between calls: the counters and histogram
 * counts come ready from the units. A signal or alarm that a unit's document does not hold is left
 * out, not written as 0.
 */
#include "runner/outputs/web/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "runner/device/signal_layout.h"

namespace vedahost {

namespace {

// Failure kinds every unit reports, so that a rate over them starts at 0.
const char* const kFailureKinds[] = {"unreachable", "no reply", "bad reply"};

// The special values come first because printf would spell them "nan" and "inf", while the
// format's own spellings are NaN, +Inf and -Inf.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[40];
  // Whole numbers below 1e15 in size are written in full: 1200000 stays as it is, where the loop
  // below would give 1.2e+06.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // The shortest text that reads back as the same double.
  for (int digits = 1; digits <= 17; ++digits) {
    // For 0.12 one digit gives 0.1, which reads back as another double; two digits give 0.12 and
    // the loop ends. 17 digits are enough for any double.
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// Call Family before the samples that belong to it, and finish one family before starting the
// next. Names, help and labels are written as given, so label values must be escaped by the
// caller.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  void Sample(const std::string& name, const std::string& labels, double value) {
    out_ << name << '{' << labels << "} " << Number(value) << '\n';
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Gives the label without braces, so that callers can append further labels after a comma.
std::string UnitLabel(const UnitView& unit) {
  return "unit=\"" + std::to_string(unit.data_id) + "\"";
}

}  // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again: a"b becomes
// a\"b.
std::string EscapeLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The pointers in `units` must not be null. `active_alarms` may be empty; each unit then reports 0
// active alarms.
std::string MetricsText(const std::vector<RoundBoard::View>& units,
                        const std::function<std::size_t(std::uint32_t)>& active_alarms) {
  Writer w;
  w.Family("vedahost_unit_info", "gauge", "The units of the run (always 1).");
  for (const auto& u : units) {
    w.Sample("vedahost_unit_info",
             UnitLabel(*u) + ",name=\"" + EscapeLabel(u->Label()) + "\",link=\"" +
                 EscapeLabel(u->link) + "\",modbus_unit=\"" + std::to_string(u->unit) + "\"",
             1);
  }

  w.Family("vedahost_signal_value", "gauge",
           "A numeric signal of the unit's last completed round, in the unit its name implies.");
  for (const auto& u : units) {
    // A unit without a document has no signal series at all, which a reader can tell from a signal
    // that is really 0.
    if (!u->document) continue;
    for (const SignalRow* row : NumericSignals()) {
      const Json::Value& value = (*u->document)[row->key];
      // A missing or null value is not numeric and gives no sample; booleans are kept out by name.
      if (!value.isNumeric() || value.isBool()) continue;
      w.Sample("vedahost_signal_value", UnitLabel(*u) + ",signal=\"" + EscapeLabel(row->key) + "\"",
               value.asDouble());
    }
  }

  w.Family("vedahost_alarm_active", "gauge",
           "An alarm of the unit as its last document shows it: 1 active, 0 not.");
  for (const auto& u : units) {
    if (!u->document) continue;
    for (const SignalSection& section : SignalLayout()) {
      for (const SignalRow& row : section.rows) {
        if (!row.alarm) continue;
        const Json::Value& value = (*u->document)[row.key];
        // Alarm states are texts that AlarmActive interprets; for anything else the state is
        // unknown, so neither 0 nor 1 is claimed.
        if (!value.isString()) continue;
        w.Sample("vedahost_alarm_active", UnitLabel(*u) + ",alarm=\"" + EscapeLabel(row.key) + "\"",
                 AlarmActive(value.asString()) ? 1 : 0);
      }
    }
  }

  w.Family("vedahost_active_alarms", "gauge", "Alarms the alarm service holds active.");
  for (const auto& u : units) {
    w.Sample("vedahost_active_alarms", UnitLabel(*u),
             active_alarms ? static_cast<double>(active_alarms(u->data_id)) : 0);
  }
  w.Family("vedahost_communication_alarm", "gauge",
           "1 while the unit's rounds have failed for too long.");
  for (const auto& u : units) {
    w.Sample("vedahost_communication_alarm", UnitLabel(*u), u->communication_alarm ? 1 : 0);
  }
  w.Family("vedahost_link_failing", "gauge", "1 when the unit's last round failed.");
  for (const auto& u : units) w.Sample("vedahost_link_failing", UnitLabel(*u), u->failing ? 1 : 0);
  // Whatever the cause (failures, a port busy with other units, a stuck
  // thread): judged by this clock, not by the port thread's word.
  w.Family("vedahost_rounds_overdue", "gauge",
           "1 while no round of the unit has completed within its communication alarm's delay.");
  // Read once, so that all units are judged at the same moment.
  const std::int64_t now = std::time(nullptr);
  for (const auto& u : units) {
    w.Sample("vedahost_rounds_overdue", UnitLabel(*u), u->RoundsOverdue(now) ? 1 : 0);
  }

  w.Family("vedahost_rounds_completed_total", "counter", "Rounds completed.");
  for (const auto& u : units) {
    w.Sample("vedahost_rounds_completed_total", UnitLabel(*u),
             static_cast<double>(u->rounds_completed));
  }
  w.Family("vedahost_rounds_failed_total", "counter", "Rounds failed, by kind of failure.");
  for (const auto& u : units) {
    // The set joins the fixed kinds with those the unit has recorded, without duplicates. With
    // only "no reply" counted 3 times, the samples are "bad reply" 0, "no reply" 3 and
    // "unreachable" 0.
    std::set<std::string> kinds(std::begin(kFailureKinds), std::end(kFailureKinds));
    for (const auto& [kind, count] : u->rounds_failed) kinds.insert(kind);
    for (const std::string& kind : kinds) {
      auto it = u->rounds_failed.find(kind);
      w.Sample("vedahost_rounds_failed_total",
               UnitLabel(*u) + ",kind=\"" + EscapeLabel(kind) + "\"",
               it == u->rounds_failed.end() ? 0 : static_cast<double>(it->second));
    }
  }

  w.Family("vedahost_round_duration_seconds", "histogram", "How long completed rounds took.");
  for (const auto& u : units) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < u->round_duration_counts.size(); ++i) {
      // The unit counts each duration in one slot, but the format's buckets include all shorter
      // ones: counts of 2, 3 and 1 are written as 2, 5 and 6.
      cumulative += u->round_duration_counts[i];
      // A slot past the last bound has no upper limit and becomes the +Inf bucket.
      const std::string le =
          i < UnitView::kDurationBounds.size() ? Number(UnitView::kDurationBounds[i]) : "+Inf";
      w.Sample("vedahost_round_duration_seconds_bucket", UnitLabel(*u) + ",le=\"" + le + "\"",
               static_cast<double>(cumulative));
    }
    w.Sample("vedahost_round_duration_seconds_sum", UnitLabel(*u), u->round_seconds_sum);
    // After the loop `cumulative` is the sum of all slots, so the count agrees with the last
    // bucket, as the format requires.
    w.Sample("vedahost_round_duration_seconds_count", UnitLabel(*u),
             static_cast<double>(cumulative));
  }

  w.Family("vedahost_last_round_completed_timestamp_seconds", "gauge",
           "When the unit's last round completed (seconds since the epoch; 0: none yet).");
  for (const auto& u : units) {
    w.Sample("vedahost_last_round_completed_timestamp_seconds", UnitLabel(*u),
             static_cast<double>(u->completed_at));
  }
  return w.Text();
}

}  // namespace vedahost
