// The routes of the JSON API and /metrics.
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "runner/base/unit_label.h"
#include "runner/device/record_values.h"
#include "runner/device/shown_document.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/outputs/web/metrics.h"
#include "runner/outputs/web/plain_decimal.h"
#include "runner/outputs/web/route_support.h"
#include "runner/outputs/web/web_server.h"
#include "runner/outputs/web/web_views.h"

namespace vedahost {

namespace {

using web_route::kJson;
using web_route::SendError;
using web_route::SendJson;
using web_route::Shown;

constexpr int kDefaultPoints = 300;
constexpr int kMaxPoints = 1000;
// Upper limit for `last` in /api/alarms; larger numbers are lowered to it.
constexpr int kMaxEvents = 200;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Builds the table of method, path pattern and handler. Most handlers capture `this`, so the
// routes must not be called once the server is gone. Handlers return right after SendError, so
// that a second reply does not overwrite the error.
std::vector<WebServer::Route> WebServer::ApiRoutes() {
  std::vector<Route> routes = {
      {"GET", "/api/units",
       [this](const httplib::Request&, httplib::Response& res) {
         // Typed as an array from the start: a run without units answers [] and not null.
         Json::Value units(Json::arrayValue);
         for (const auto& unit : inputs_.board->All()) {
           units.append(UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendJson(res, units);
       }},
      {"GET", R"(/api/units/(\d+))",
       [this](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) {
           return SendJson(res, UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendError(res, 404, "no unit with that data id in this run");
       }},
      {"GET", R"(/api/units/(\d+)/document)",
       [this](const httplib::Request& req, httplib::Response& res) {
         // One lookup serves the whole reply, so that the sequence sent belongs to the document
         // beside it.
         auto unit = UnitOf(req);
         if (!unit) return SendError(res, 404, "no unit with that data id in this run");
         Json::Value body(Json::objectValue);
         body["data_id"] = unit->data_id;
         body["completed_at"] = Json::Int64(unit->completed_at);
         body["sequence"] = Json::UInt64(unit->sequence);
         body["rounds_completed"] = Json::UInt64(unit->rounds_completed);
         // A page that already holds publication `after` gets no document
         // until a newer one: most polls then cost a few bytes.
         const std::string after = req.has_param("after") ? req.get_param_value("after") : "";
         // strtoull would accept signs, blanks and trailing text, hence the check for digits
         // first. 20 digits is the length of the largest 64-bit number.
         if (!after.empty() && (!AllDigits(after) || after.size() > 20)) {
           return SendError(res, 400, "after: a sequence number");
         }
         // Compared for equality, not order. At sequence 42, after=42 gets no document, while
         // after=41 and also after=99, perhaps kept from an earlier run, get the current one.
         const bool unchanged =
             !after.empty() && std::strtoull(after.c_str(), nullptr, 10) == unit->sequence;
         body["unchanged"] = unchanged;
         // null stands both for "unchanged" and for "no document yet"; the `unchanged` member
         // tells them apart.
         body["document"] = unit->document && !unchanged ? *unit->document : Json::Value();
         // The count is left out whenever the document is, so a client has to keep its earlier
         // value.
         if (unit->document && !unchanged) {
           body["alarm_members_active"] = ActiveAlarmMembers(*unit->document);
         }
         SendJson(res, body);
       }},
      {"GET", R"(/api/units/(\d+)/export)",
       [this](const httplib::Request& req, httplib::Response& res) {
         auto unit = UnitOf(req);
         if (!unit) return SendError(res, 404, "no unit with that data id in this run");
         // 503 and not 404: the unit exists, and the same request can succeed after its first
         // round.
         if (!unit->document) return SendError(res, 503, "no round has completed yet");
         res.set_content(vedahost::device::ExportedText(*unit->document) + "\n", kJson);
       }},
      {"GET", R"(/api/units/(\d+)/history)",
       [this](const httplib::Request& req, httplib::Response& res) { History(req, res); }},
      {"POST", R"(/api/units/(\d+)/control)",
       [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); }},
      {"GET", "/api/layout",
       [](const httplib::Request&, httplib::Response& res) { SendJson(res, LayoutJson()); }},
      {"GET", "/api/alarms",
       [this](const httplib::Request& req, httplib::Response& res) {
         // Stays empty when no unit is named, which means all units. A malformed id is an error
         // and does not fall back to all.
         std::optional<std::uint32_t> only;
         if (req.has_param("unit")) {
           only = ParseDataId(req.get_param_value("unit"));
           if (!only) return SendError(res, 400, "unit: not a data id");
         }
         int last = 50;
         if (req.has_param("last")) {
           const auto given = SmallNumber(req.get_param_value("last"), 4);
           if (!given) return SendError(res, 400, "last: a number of events from 1 to 200");
           // Numbers out of range are clamped, not refused: 0 becomes 1 and 500 becomes 200.
           last = std::clamp(*given, 1, kMaxEvents);
         }
         // An alarm can name a unit that the board does not have; its label is then made from the
         // data id alone.
         auto label = [this](std::uint32_t id) {
           auto unit = inputs_.board->Get(id);
           return unit ? unit->Label() : UnitLabel(id, {});
         };
         Json::Value body(Json::objectValue);
         // All three lists are set up front, so that a client finds arrays even when there is
         // nothing to report.
         body["active"] = Json::Value(Json::arrayValue);
         body["recent"] = Json::Value(Json::arrayValue);
         body["links"] = Json::Value(Json::arrayValue);
         // Either alarm source may be unset; its list then stays empty and the request still
         // succeeds.
         if (inputs_.alarms.active) {
           for (const WebAlarm& a : inputs_.alarms.active(only))
             body["active"].append(AlarmJson(a, label(a.data_id)));
         }
         if (inputs_.alarms.recent) {
           for (const WebAlarm& a : inputs_.alarms.recent(last)) {
             // The unit filter comes after `last` has been applied to the events of all units: if
             // 3 of the last 50 belong to the unit asked for, the reply holds 3.
             if (!only || a.data_id == *only) body["recent"].append(AlarmJson(a, label(a.data_id)));
           }
         }
         for (const auto& unit : inputs_.board->All()) {
           if (only && unit->data_id != *only) continue;
           body["links"].append(UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendJson(res, body);
       }},
      {"GET", "/metrics",
       [this](const httplib::Request&, httplib::Response& res) {
         // The content type is the one of the Prometheus text format, which a scraper uses to
         // choose its parser.
         res.set_content(MetricsText(inputs_.board->All(), inputs_.active_count),
                         "text/plain; version=0.0.4; charset=utf-8");
       }},
  };
  return routes;
}

// Answers with one series of [time, value] points for each chosen signal. The parameters are all
// checked before the history is read, so a bad request costs no query.
void WebServer::History(const httplib::Request& req, httplib::Response& res) {
  auto unit = UnitOf(req);
  if (!unit) return SendError(res, 404, "no unit with that data id in this run");
  if (inputs_.history == nullptr) {
    return SendError(res, 503, "this run keeps no history (--no-history)");
  }
  // The chosen signals.
  std::vector<const SignalRow*> chosen;
  // `signal` may be given several times, once for each series wanted.
  const std::size_t given = req.get_param_value_count("signal");
  for (std::size_t i = 0; i < given; ++i) {
    const std::string key = req.get_param_value("signal", i);
    const SignalRow* found = nullptr;
    for (const SignalRow* row : NumericSignals()) {
      // The pointer is used long after this loop, so the rows that NumericSignals() hands out have
      // to stay in place.
      if (row->key == key) found = row;
    }
    if (found == nullptr)
      return SendError(res, 400, "signal '" + Shown(key) + "' is not a numeric signal");
    // A signal named twice gives one series; the order of the request is kept.
    if (std::find(chosen.begin(), chosen.end(), found) == chosen.end()) chosen.push_back(found);
  }
  if (chosen.empty()) {
    // Without a choice the default trend signals are shown; a default key that is not among the
    // numeric signals is skipped without an error.
    for (const std::string& key : kDefaultTrendSignals) {
      for (const SignalRow* row : NumericSignals()) {
        if (row->key == key) chosen.push_back(row);
      }
    }
  }
  const std::string range = req.has_param("range") ? req.get_param_value("range") : "hour";
  std::int64_t span = 0;
  if (range == "hour") {
    span = 3600;
  } else if (range == "day") {
    span = 86400;
  } else if (range == "week") {
    span = 7 * 86400;
  } else {
    return SendError(res, 400, "range: hour, day or week, not '" + Shown(range) + "'");
  }
  // The default of 300 points makes 3600 / 300 = 12 s a point for an hour and 604800 / 300 = 2016
  // s for a week. The step in the reply is the larger of that and the unit's interval.
  int points = kDefaultPoints;
  if (req.has_param("points")) {
    const auto given = SmallNumber(req.get_param_value("points"), 4);
    if (!given) return SendError(res, 400, "points: a number from 1 to 1000");
    // The lower bound of 1 also matters for the step below, which divides by `points`.
    points = std::clamp(*given, 1, kMaxPoints);
  }
  // The clock is read once, so that `from` and `to` are exactly one span apart.
  const std::int64_t to = Now();
  const std::int64_t from = to - span;
  std::vector<HistoryRecord> records;
  if (std::string why = inputs_.history->RecordsBetween(unit->data_id, from, to, points, records);
      !why.empty()) {
    Log(why);
    return SendError(res, 500, why);
  }
  // Built in the order of `chosen`, so that one index serves both when the points are filled in.
  Json::Value series(Json::arrayValue);
  for (const SignalRow* row : chosen) {
    Json::Value s(Json::objectValue);
    s["signal"] = row->key;
    s["unit"] = row->unit;
    s["points"] = Json::Value(Json::arrayValue);
    series.append(s);
  }
  std::size_t unreadable = 0;
  for (const HistoryRecord& record : records) {
    // A record of another size does not fit the layout that StoredNumber reads by. It is counted
    // and skipped, and the rest of the trend is still shown.
    if (record.record.size() != vedahost::device::kRecordSize) {
      ++unreadable;
      continue;
    }
    for (Json::ArrayIndex i = 0; i < series.size(); ++i) {
      const std::optional<double> value = vedahost::device::StoredNumber(record.record, *chosen[i]);
      // A signal without a value in this record gets no point, while the other series still get
      // theirs; the series can therefore differ in length.
      if (!value) continue;
      Json::Value point(Json::arrayValue);
      point.append(Json::Int64(record.stored_at));
      point.append(*value);
      series[i]["points"].append(point);
    }
  }
  Json::Value body(Json::objectValue);
  body["data_id"] = unit->data_id;
  body["range"] = range;
  body["from"] = Json::Int64(from);
  body["to"] = Json::Int64(to);
  // `records` and `unreadable` add up to what the history returned: 300 fetched with 4 of another
  // size gives 296 and 4.
  body["records"] = Json::UInt64(records.size() - unreadable);
  // Records further apart than two of these steps have a hole between them.
  body["step"] = std::max(unit->interval, static_cast<double>(span) / points);
  body["unreadable"] = Json::UInt64(unreadable);
  body["series"] = series;
  SendJson(res, body);
}

}  // namespace vedahost
