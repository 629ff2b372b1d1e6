// The JSON the API serves and the texts the pages show, built from the round
// board's views and the alarm source. No I/O.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runner/outputs/web/web_inputs.h"
#include "runner/store/round_board.h"

namespace vedahost {

// The signals the overview shows for every unit.
extern const std::vector<std::string> kKeySignals;
// The signals a trend chart shows unless others are chosen.
extern const std::vector<std::string> kDefaultTrendSignals;

// "polling", "failing" or "waiting" (no round yet).
std::string LinkState(const UnitView& unit);

// One unit for /api/units: who it is, its link, its last round, its counts
// and the key signals of its last document. At calendar second `now` its
// values are stale when its rounds are failing or overdue; their age is from
// the last completed round (or the start while there was none).
Json::Value UnitJson(const UnitView& unit, std::size_t active_alarms, std::int64_t now);

// Whether a reader at `now` must take the unit's values as not current.
bool ValuesStale(const UnitView& unit, std::int64_t now);

// The unit of measure of a signal of the layout; empty when it has none.
std::string SignalUnit(const std::string& key);
// The alarm members of `document` whose values say the alarm is active, as
// an object of member: true, so that a page need not know the device's texts.
Json::Value ActiveAlarmMembers(const Json::Value& document);
// The sections of the unit page, for /api/layout.
Json::Value LayoutJson();
Json::Value AlarmJson(const WebAlarm& alarm, const std::string& unit_label);

// Calendar seconds as local time, "2024-03-05 08:07:09"; "-" for 0.
std::string LocalTime(std::int64_t seconds);

// Text for HTML: & < > " ' as entities.
std::string EscapeHtml(const std::string& text);

// A document member as the unit page shows it: reals with one decimal for a
// tenths value and none for a whole value, texts as they are, "-" when absent.
std::string ValueText(const Json::Value& value, int decimals);

}  // namespace vedahost
