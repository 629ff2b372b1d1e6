#include "runner/outputs/mqtt/mqtt_payloads.h"

#include <json/writer.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "runner/base/json_text.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at json[i] (the backslash), or -1.
long EscapedUnit(const std::string& json, std::size_t i) {
  if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexDigit(json[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
  o["value"] = a.value;
  o["message"] = a.message;
  o["runner"] = a.runner;
  o["at"] = Json::Int64(a.at);
  o["time"] = IsoTime(a.at);
  return o;
}

// A number written as digits: 310, not 310.0 or 3.1e2.
bool IsWholeNumber(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

}  // namespace

std::string UnescapeJsonToUtf8(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const long unit = EscapedUnit(json, i);
    if (unit < 0) {
      // Another escape (\" \\ \n ...): kept, both characters.
      out.append(json, i, 2);
      i += 2;
      continue;
    }
    if (unit < 0x20 || unit == '"' || unit == '\\' || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      out.append(json, i, 6);  // must stay escaped, or a lone low surrogate
      i += 6;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = EscapedUnit(json, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) {
        out.append(json, i, 6);  // a lone high surrogate has no UTF-8 form
        i += 6;
        continue;
      }
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 12;
      continue;
    }
    AppendUtf8(out, static_cast<unsigned long>(unit));
    i += 6;
  }
  return out;
}

std::string Utf8Json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string DocumentPayload(const UnitView& unit) {
  std::string head = "{\"data_id\":" + std::to_string(unit.data_id) +
                     ",\"name\":" + Utf8Json(Json::Value(unit.name)) +
                     ",\"completed_at\":" + std::to_string(unit.completed_at) + ",\"document\":";
  return head + (unit.document_text ? UnescapeJsonToUtf8(*unit.document_text) : "null") + "}";
}

std::string AlarmEventPayload(const MqttAlarm& alarm) {
  Json::Value o = AlarmObject(alarm);
  o["event"] = alarm.active ? "raised" : "cleared";
  return Utf8Json(o);
}

std::string ActiveAlarmsPayload(const std::vector<MqttAlarm>& alarms) {
  Json::Value list(Json::arrayValue);
  for (const MqttAlarm& a : alarms) list.append(AlarmObject(a));
  return Utf8Json(list);
}

std::string ParseMqttCommand(const std::string& payload, MqttCommand& command) {
  if (payload.size() > kMaxCommandPayloadBytes) {
    return "the command has " + std::to_string(payload.size()) + " bytes, more than the " +
           std::to_string(kMaxCommandPayloadBytes) + " a command may have";
  }
  if (payload.find('\0') != std::string::npos) return "the command holds a NUL byte";
  if (!IsUtf8(payload)) return "the command is not UTF-8 text";
  std::size_t start = payload.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "the command is empty";
  if (std::isdigit(static_cast<unsigned char>(payload[start])) != 0) {
    // CODE INPUT, as --control takes them.
    std::size_t end = start;
    while (end < payload.size() && std::isdigit(static_cast<unsigned char>(payload[end])) != 0) {
      ++end;
    }
    if (end - start > 6) return "the command code is not a number";
    command.code = std::stoi(payload.substr(start, end - start));
    const std::size_t input = payload.find_first_not_of(" \t", end);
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
  command.id = value.get("id", Json::Value());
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
  if (!command.id.isNull()) o["id"] = command.id;
  return Utf8Json(o);
}
