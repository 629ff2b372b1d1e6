/*
 * Turns unit documents, alarms and command results into JSON text, and command payloads back into
 * a code and an input. JSON values are written by AppendJson, which formats reals itself and
 * leaves the other scalars to JsonCpp. DiffJson compares two documents and ChangesPayload writes
 * out its result. DocumentPayload uses the same writer, so a number has the same text in a full
 * document and in a change. No state is kept between calls.
 */
#include "runner/outputs/mqtt/mqtt_payloads.h"

#include <json/writer.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "runner/base/json_text.h"
#include "runner/base/utf8.h"
#include "runner/device/signal_layout.h"

namespace vedahost {

namespace {

// `at` counts seconds from 1970 in UTC, so 0 gives 1970-01-01T00:00:00Z. gmtime_r fills the local
// `utc`, so threads do not share a buffer.
std::string IsoTime(std::int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json::Value AlarmObject(const MqttAlarm& a) {
  Json::Value o(Json::objectValue);
  o["data_id"] = a.data_id;
  o["alarm_id"] = a.alarm_id;
  o["name"] = a.name;
  o["value"] = ShownValue(a.name, a.value);  // a threshold alarm's at its signal's precision
  o["message"] = a.message;
  o["runner"] = a.runner;
  o["at"] = Json::Int64(a.at);
  o["time"] = IsoTime(a.at);
  return o;
}

// A number written as digits: 310, not 310.0 or 3.1e2.
bool IsWholeNumber(const Json::Value& v) {
  // JsonCpp's isInt() also accepts 310.0, so only the stored type tells the two spellings apart.
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

}  // namespace

namespace {

// The fewest significant digits that read back as `d`, with a '.' or an
// exponent so that it stays a real.
std::string RealText(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no such number
  char text[40];
  // Seventeen significant digits let every finite double read back exactly, so the loop ends with
  // an exact text. 0.1 stops at one digit; 24.5 fails with one and two digits and stops at three.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, d);
    if (std::strtod(text, nullptr) == d) break;
  }
  std::string out = text;
  // %g switches to an exponent when it has fewer digits than the number has integer places: 300
  // already matches at one digit as 3e+02. Whole numbers from 1e15 up may keep the exponent, which
  // marks them as real just as well.
  if (out.find('e') != std::string::npos && d == std::trunc(d) && std::fabs(d) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", d);  // 2730.0, not 2.73e+03
    out = text;
  }
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

void AppendJson(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::realValue:
      out += RealText(value.asDouble());
      return;
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        AppendJson(value[i], out);
      }
      out += ']';
      return;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // The name goes through the string branch below, so quotes and control characters in it
        // are escaped.
        AppendJson(Json::Value(it.name()), out);
        out += ':';
        AppendJson(*it, out);
      }
      out += '}';
      return;
    }
    default: {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      builder["emitUTF8"] = true;
      out += Json::writeString(builder, value);
    }
  }
}

// `path` is one array shared by the whole recursion: each level appends its step and must cut it
// off again, or later paths come out wrong. From {"a":{"b":1},"c":2} to {"a":{"b":3}}, `removed`
// becomes [["c"]] and `set` becomes [[["a","b"],3]].
void Diff(const Json::Value& before, const Json::Value& after, Json::Value& path,
          JsonDifference& difference) {
  const bool objects = before.isObject() && after.isObject();
  const bool same_arrays = before.isArray() && after.isArray() && before.size() == after.size();
  if (!objects && !same_arrays) {
    // An integer 1 that becomes 1.0 counts as a difference, so the consumer's copy keeps the kind
    // of number too. If the top values themselves differ in type, the path is still empty and the
    // pair replaces the whole document.
    if (before.type() == after.type() && before == after) return;
    Json::Value pair(Json::arrayValue);
    pair.append(path);
    pair.append(after);
    difference.set.append(std::move(pair));
    return;
  }
  if (same_arrays) {
    for (Json::ArrayIndex i = 0; i < after.size(); ++i) {
      path.append(i);
      Diff(before[i], after[i], path, difference);
      path.resize(path.size() - 1);
    }
    return;
  }
  for (const std::string& name : before.getMemberNames()) {
    if (after.isMember(name)) continue;
    // A copy, because the shared path must stay as it is for the members that follow.
    Json::Value gone = path;
    gone.append(name);
    difference.removed.append(std::move(gone));
  }
  for (const std::string& name : after.getMemberNames()) {
    path.append(name);
    if (before.isMember(name)) {
      Diff(before[name], after[name], path, difference);
    } else {
      Json::Value pair(Json::arrayValue);
      pair.append(path);
      pair.append(after[name]);
      difference.set.append(std::move(pair));
    }
    path.resize(path.size() - 1);
  }
}

}  // namespace

std::string Utf8Json(const Json::Value& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

JsonDifference DiffJson(const Json::Value& before, const Json::Value& after) {
  JsonDifference difference;
  Json::Value path(Json::arrayValue);
  Diff(before, after, path, difference);
  return difference;
}

std::string ChangesPayload(std::uint32_t data_id, std::int64_t completed_at, std::uint64_t seq,
                           const JsonDifference& difference) {
  std::string out = "{\"data_id\":" + std::to_string(data_id) +
                    ",\"completed_at\":" + std::to_string(completed_at) +
                    ",\"seq\":" + std::to_string(seq) + ",\"set\":" + Utf8Json(difference.set);
  if (!difference.removed.empty()) out += ",\"removed\":" + Utf8Json(difference.removed);
  return out + "}";
}

std::string DocumentPayload(const UnitView& unit, std::uint64_t seq) {
  // Joined by hand to keep the fields in this order; a Json::Value object would sort them by name.
  // The name still goes through Utf8Json for its quotes and escapes.
  std::string head = "{\"data_id\":" + std::to_string(unit.data_id) +
                     ",\"name\":" + Utf8Json(Json::Value(unit.name)) +
                     ",\"completed_at\":" + std::to_string(unit.completed_at) +
                     (seq == 0 ? std::string() : ",\"seq\":" + std::to_string(seq)) +
                     ",\"document\":";
  // The document a person reads (reals at their signals' precision), written
  // as the changes write it.
  return head + (unit.document ? Utf8Json(*unit.document) : std::string("null")) + "}";
}

std::string AlarmEventPayload(const MqttAlarm& alarm) {
  Json::Value o = AlarmObject(alarm);
  o["event"] = alarm.active ? "raised" : "cleared";
  return Utf8Json(o);
}

std::string ActiveAlarmsPayload(const std::vector<MqttAlarm>& alarms) {
  // Starting as an array makes a unit without alarms give [] and not null.
  Json::Value list(Json::arrayValue);
  for (const MqttAlarm& a : alarms) list.append(AlarmObject(a));
  return Utf8Json(list);
}

std::string ParseMqttCommand(const std::string& payload, MqttCommand& command) {
  // The size is checked first, so no later step scans or parses an oversized payload.
  if (payload.size() > kMaxCommandPayloadBytes) {
    return "the command has " + std::to_string(payload.size()) + " bytes, more than the " +
           std::to_string(kMaxCommandPayloadBytes) + " a command may have";
  }
  if (payload.find('\0') != std::string::npos) return "the command holds a NUL byte";
  if (!IsUtf8(payload)) return "the command is not UTF-8 text";
  std::size_t start = payload.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "the command is empty";
  // A JSON object starts with a brace, so a leading digit can only mean the CODE INPUT form.
  if (std::isdigit(static_cast<unsigned char>(payload[start])) != 0) {
    // CODE INPUT, as --control takes them.
    std::size_t end = start;
    while (end < payload.size() && std::isdigit(static_cast<unsigned char>(payload[end])) != 0) {
      ++end;
    }
    // The limit also keeps std::stoi from throwing: 999999 fits an int, while a run of ten or more
    // digits might not.
    if (end - start > 6) return "the command code is not a number";
    command.code = std::stoi(payload.substr(start, end - start));
    const std::size_t input = payload.find_first_not_of(" \t", end);
    // `input == end` means no blank follows the code, as in 206x. With "206 3510,1", `end` is 3
    // and `input` is 4, which leaves 3510,1 as the input.
    if (input == std::string::npos || input == end) return "give CODE INPUT, e.g. 206 3510,1";
    command.input = payload.substr(input);
    while (!command.input.empty() &&
           (command.input.back() == '\n' || command.input.back() == '\r')) {
      command.input.pop_back();
    }
    return {};
  }
  Json::Value value;
  JsonLimits limits;
  limits.max_bytes = kMaxCommandPayloadBytes;
  limits.max_depth = 16;
  if (!ParseJsonText(payload, value, limits).empty() || !value.isObject()) {
    return "the command is neither a JSON object nor CODE INPUT";
  }
  // Read before the code is checked, so a command refused below still has its id. A missing id
  // becomes null, which ResultPayload leaves out.
  command.id = value.get("id", Json::Value());
  // The first test refuses 310.0, the second a whole number outside int, such as 3000000000.
  if (!IsWholeNumber(value["code"]) || !value["code"].isInt()) {
    return "the command has no whole-number \"code\"";
  }
  command.code = value["code"].asInt();
  const Json::Value& input = value["input"];
  if (input.isString()) {
    command.input = input.asString();
  } else if (input.isObject()) {
    command.input = Utf8Json(input);
  } else if (input.isArray() && !input.empty()) {
    // [3510,1] becomes the text 3510,1, just as the CODE INPUT form gives it. The parts are
    // appended, so `command.input` must be empty on entry.
    for (Json::ArrayIndex i = 0; i < input.size(); ++i) {
      if (!IsWholeNumber(input[i]) || !input[i].isUInt())
        return "the command's \"input\" list holds a value that is not 0-65535";
      if (i > 0) command.input += ',';
      command.input += std::to_string(input[i].asUInt());
    }
  } else {
    return "the command has no \"input\" (a text, an object or a list of register values)";
  }
  return {};
}

std::string ResultPayload(std::uint32_t data_id, const MqttCommand& command,
                          const ControlOutcome& outcome) {
  Json::Value o(Json::objectValue);
  o["control"] = command.code;
  o["result"] = outcome.result;
  o["status"] = outcome.status;
  o["unit"] = data_id;
  if (outcome.status != 1) o["reason"] = outcome.reason;
  // The id goes back as the JSON value it came as: 7 stays a number and "7" a text.
  if (!command.id.isNull()) o["id"] = command.id;
  return Utf8Json(o);
}

}  // namespace vedahost
