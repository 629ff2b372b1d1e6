/*
 * Turns unit views, alarms and the signal layout into the JSON values and short texts that the web
 * server sends. The functions keep no state between calls; what they need comes in as arguments or
 * from SignalLayout(), and the current time is passed in as `now`. UnitJson draws on LinkState,
 * ValuesStale and LocalTime, so one unit's state, staleness and times are all judged from the same
 * view.
 */
#include "runner/outputs/web/web_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "runner/base/local_time.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"

namespace vedahost {

namespace {

using vedahost::device::KeySignal;
using vedahost::device::MemberOf;

}  // namespace

// UnitJson writes one member of "key_signals" for each entry, so a change here changes that JSON
// for every unit.
const std::vector<std::string> kKeySignals = {MemberOf(KeySignal::kReturnAirTemperature),
                                              MemberOf(KeySignal::kReturnAirHumidity),
                                              MemberOf(KeySignal::kSupplyAirTemperature),
                                              MemberOf(KeySignal::kReturnAirTemperatureSetPoint),
                                              MemberOf(KeySignal::kReturnAirHumiditySetPoint),
                                              MemberOf(KeySignal::kOnOffCommand),
                                              MemberOf(KeySignal::kRunState)};
const std::vector<std::string> kDefaultTrendSignals = {
    MemberOf(KeySignal::kReturnAirTemperature), MemberOf(KeySignal::kSupplyAirTemperature),
    MemberOf(KeySignal::kReturnAirHumidity), MemberOf(KeySignal::kSupplyAirHumidity)};

// A failing unit reads "failing" even when it completed rounds earlier; "waiting" is left for one
// that has completed none and is not failing.
std::string LinkState(const UnitView& unit) {
  if (unit.failing) return "failing";
  return unit.rounds_completed > 0 ? "polling" : "waiting";
}

// Any one reason is enough: the communication alarm makes values stale even while `failing` is
// false and the rounds are on time.
bool ValuesStale(const UnitView& unit, std::int64_t now) {
  return unit.failing || unit.communication_alarm || unit.RoundsOverdue(now);
}

// Searches the layout row by row and takes the first match. A key outside the layout gives the
// same empty text as a signal without a unit.
std::string SignalUnit(const std::string& key) {
  for (const SignalSection& section : SignalLayout()) {
    for (const SignalRow& row : section.rows) {
      if (row.key == key) return row.unit;
    }
  }
  return {};
}

// Goes by the layout's alarm rows, not by the document's members, so an alarm the layout lacks is
// not reported. Quiet alarms are left out, not set to false.
Json::Value ActiveAlarmMembers(const Json::Value& document) {
  Json::Value active(Json::objectValue);
  for (const SignalSection& section : SignalLayout()) {
    for (const SignalRow& row : section.rows) {
      if (!row.alarm) continue;
      // find gives null for an absent member and inserts nothing, which the const document needs;
      // values that are not texts are skipped.
      const Json::Value* value = document.find(row.key.data(), row.key.data() + row.key.size());
      if (value != nullptr && value->isString() && AlarmActive(value->asString())) {
        active[row.key] = true;
      }
    }
  }
  return active;
}

Json::Value UnitJson(const UnitView& unit, std::size_t active_alarms, std::int64_t now) {
  Json::Value out(Json::objectValue);
  out["data_id"] = unit.data_id;
  out["name"] = unit.name;
  out["label"] = unit.Label();
  out["unit"] = unit.unit;
  out["link"] = unit.link;
  out["interval"] = unit.interval;
  out["state"] = LinkState(unit);
  // The Json::Int64 and Json::UInt64 casts pick one Json::Value constructor; where std::int64_t is
  // `long`, the plain value would be ambiguous.
  out["failing_since"] = Json::Int64(unit.failing_since);
  out["last_error"] = unit.last_error;
  out["communication_alarm"] = unit.communication_alarm;
  out["completed_at"] = Json::Int64(unit.completed_at);
  out["completed_at_text"] = LocalTime(unit.completed_at);
  out["round_seconds"] = unit.round_seconds;
  out["rounds_completed"] = Json::UInt64(unit.rounds_completed);
  Json::Value failed(Json::objectValue);
  for (const auto& [kind, count] : unit.rounds_failed) failed[kind] = Json::UInt64(count);
  out["rounds_failed"] = failed;
  out["active_alarms"] = Json::UInt64(active_alarms);
  Json::Value keys(Json::objectValue);
  for (const std::string& key : kKeySignals) {
    // Each key is present even before the first document or when the document lacks it: its value
    // is then null, so readers can rely on the member.
    keys[key] =
        unit.document && unit.document->isMember(key) ? (*unit.document)[key] : Json::Value();
  }
  out["key_signals"] = keys;
  out["overdue"] = unit.RoundsOverdue(now);
  out["stale"] = ValuesStale(unit, now);
  const std::int64_t since = unit.LastCompletedOrStart();
  // With no time to count from, the age is 0, and a clock set back cannot make it negative: since
  // 1000 and now 1042 give 42, now 990 gives 0.
  out["age_seconds"] = Json::Int64(since == 0 ? 0 : std::max<std::int64_t>(0, now - since));
  out["sequence"] = Json::UInt64(unit.sequence);
  return out;
}

// Arrays keep the layout's order of sections and rows, which an object's sorted members would
// lose. A section without rows still gets an empty array, not null.
Json::Value LayoutJson() {
  Json::Value sections(Json::arrayValue);
  for (const SignalSection& section : SignalLayout()) {
    Json::Value s(Json::objectValue);
    s["id"] = section.id;
    s["title"] = section.title;
    s["note"] = section.note;
    Json::Value rows(Json::arrayValue);
    for (const SignalRow& row : section.rows) {
      Json::Value r(Json::objectValue);
      r["key"] = row.key;
      r["numeric"] = row.numeric;
      r["decimals"] = row.decimals;
      r["alarm"] = row.alarm;
      r["unit"] = row.unit;
      rows.append(r);
    }
    s["rows"] = rows;
    sections.append(s);
  }
  return sections;
}

// The caller supplies the label because an alarm carries only its unit's data id.
Json::Value AlarmJson(const WebAlarm& alarm, const std::string& unit_label) {
  Json::Value out(Json::objectValue);
  out["data_id"] = alarm.data_id;
  out["unit_label"] = unit_label;
  out["alarm_id"] = alarm.alarm_id;
  out["name"] = alarm.name;
  out["active"] = alarm.active;
  out["at"] = Json::Int64(alarm.at);
  out["at_text"] = LocalTime(alarm.at);
  out["value"] = ShownValue(alarm.name, alarm.value);
  out["message"] = alarm.message;
  out["runner"] = alarm.runner;
  return out;
}

std::string LocalTime(std::int64_t seconds) { return seconds == 0 ? "-" : LocalTimeText(seconds); }

// One pass over the input, so the ampersands it writes are not escaped again; calling it on text
// already escaped would double them. Bytes of multi-byte characters pass through unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `decimals` applies to whole numbers too: 23.46 with 1 gives "23.5", and 5 with 1 gives "5.0".
// Null, arrays and objects end up as "-".
std::string ValueText(const Json::Value& value, int decimals) {
  if (value.isString()) return value.asString();
  // Booleans are kept out of the numeric branch so that they read "true" or "false" and not 1 or
  // 0.
  if (value.isNumeric() && !value.isBool()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value.asDouble());
    return text;
  }
  if (value.isBool()) return value.asBool() ? "true" : "false";
  return "-";
}

}  // namespace vedahost
