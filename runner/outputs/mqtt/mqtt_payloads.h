// The messages vedahost publishes over MQTT, and the commands it takes: pure
// functions from the runner's data to payload text and back, no I/O.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/device/unit_commands.h"
#include "runner/store/alarm_event.h"
#include "runner/store/round_board.h"

namespace vedahost {

// One alarm as the publisher sees it: an event (raised or cleared), or an
// entry of a unit's active list.
using MqttAlarm = AlarmEvent;

// <unit>/document: {"data_id":N,"name":"...","completed_at":T,"seq":S,
// "document":{...}} with the unit's document as the round board holds it
// (each real at its signal's precision) in UTF-8, written as Utf8Json; null
// before the unit's first document. "seq" only when `seq` is not 0.
std::string DocumentPayload(const UnitView& unit, std::uint64_t seq = 0);

// What turns one document into the next: `set` lists [path, value] pairs,
// `removed` the paths of members that are gone. A path is a list of member
// names and array indexes from the document's top. Objects are compared
// member by member and arrays of the same length item by item; any other
// difference (a value, a type, an array's length) sets the value whole.
struct JsonDifference {
  Json::Value set{Json::arrayValue};
  Json::Value removed{Json::arrayValue};
  bool Empty() const { return set.empty() && removed.empty(); }
};
JsonDifference DiffJson(const Json::Value& before, const Json::Value& after);

// <unit>/changes: {"data_id":N,"completed_at":T,"seq":S,"set":[[path,value],...]}
// plus "removed":[path,...] when a member is gone. Reals are written in the
// fewest digits that read back as the same double, always with a '.' or an
// exponent, so that a consumer reads the same number of the same kind.
std::string ChangesPayload(std::uint32_t data_id, std::int64_t completed_at, std::uint64_t seq,
                           const JsonDifference& difference);

// <unit>/alarms: {"event":"raised"|"cleared","data_id":N,"alarm_id":...,
// "name":...,"value":...,"message":...,"runner":B,"at":T,"time":"ISO 8601 UTC"}
std::string AlarmEventPayload(const MqttAlarm& alarm);
// <unit>/alarms/active: a list of the same objects without "event".
std::string ActiveAlarmsPayload(const std::vector<MqttAlarm>& alarms);

// A command taken from <unit>/set, in one of these forms:
//   {"code":310,"input":{"signal_id":"150800310010","SetValue":24.5}}
//   {"code":320,"input":"140800280010"}   {"code":206,"input":[3510,1]}
//   310 {"signal_id":"150800310010","SetValue":24.5}   (as --control takes it)
// An optional "id" (any JSON value) is given back in the result.
struct MqttCommand {
  int code = 0;
  std::string input;
  Json::Value id;  // null when none was given
};
// The largest <unit>/set payload taken; a longer one is refused unread.
constexpr std::size_t kMaxCommandPayloadBytes = 4096;
// Returns an empty text or why the payload is not a command; `command.code`
// and `command.id` are set as far as they could be read. A payload is UTF-8
// text without NUL of at most kMaxCommandPayloadBytes, its JSON nested at most
// 16 deep; the "code" is a whole JSON number or a run of at most 6 digits.
[[nodiscard]] std::string ParseMqttCommand(const std::string& payload, MqttCommand& command);

// <unit>/result: the fields of the command line's control line,
// {"control":CODE,"result":R,"status":S,"unit":N}, with "reason" when the
// status is not 1 and "id" when the command had one.
std::string ResultPayload(std::uint32_t data_id, const MqttCommand& command,
                          const ControlOutcome& outcome);

// Compact JSON text, UTF-8 unescaped, reals in their shortest exact form.
std::string Utf8Json(const Json::Value& value);

}  // namespace vedahost
