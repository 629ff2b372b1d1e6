/*
 * Reads the site file, a JSON object with a list of units and an optional MQTT part, into the
 * runner's configuration. LoadSiteConfig and LoadSiteMqtt each read the file anew through
 * ReadJsonFile, and ParseUnit checks one unit at a time. Errors travel as text: an empty string
 * means success, and each level puts its own context in front of the reason from below. Relative
 * file names are taken from the directory of the site file.
 */
#include "runner/site_config.h"

#include <json/reader.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "runner/mqtt/mqtt_config.h"
#include "runner/options.h"

namespace {

std::string Trim(std::string t) {
  t.erase(0, t.find_first_not_of(" *"));
  return t;
}

bool IsCount(const Json::Value& v) { return v.isUInt() || (v.isInt() && v.asInt() >= 0); }

// Returns a phrase without a subject, such as "is not an object", which LoadSiteConfig completes
// with the file and the unit's number. On failure `unit` may be partly filled.
std::string ParseUnit(const Json::Value& entry, const std::filesystem::path& base,
                      UnitConfig& unit) {
  if (!entry.isObject()) return "is not an object";
  if (entry.isMember("data_id")) {
    if (!IsCount(entry["data_id"])) return "\"data_id\" is not a whole number";
    unit.data_id = entry["data_id"].asUInt();
  }
  if (entry.isMember("unit")) {
    if (!IsCount(entry["unit"]) || entry["unit"].asUInt() > 255) {
      return "\"unit\" is not a Modbus unit id 0-255";
    }
    unit.unit = entry["unit"].asInt();
  }
  if (entry.isMember("interval")) {
    if (!entry["interval"].isNumeric() || entry["interval"].asDouble() < 0) {
      return "\"interval\" is not a number of seconds";
    }
    unit.interval = entry["interval"].asDouble();
  }
  if (entry.isMember("tcp")) {
    std::string why;
    if (!entry["tcp"].isString() || !ParseTcpAddress(entry["tcp"].asString(), why)) {
      return "\"tcp\": " + (why.empty() ? std::string("is not HOST:PORT") : why);
    }
    unit.tcp = entry["tcp"].asString();
  }
  if (entry.isMember("rtu")) {
    const Json::Value& rtu = entry["rtu"];
    if (!rtu.isObject() || !rtu["device"].isString()) return "\"rtu\" needs a \"device\"";
    // Members that are not given keep the defaults of SerialLine. The line is checked as a whole
    // afterwards, which also catches the 0 that ParseParity returns for a bad letter.
    SerialLine line;
    line.device = rtu["device"].asString();
    if (rtu.isMember("baud")) line.baud = rtu["baud"].asInt();
    if (rtu.isMember("parity")) line.parity = ParseParity(rtu["parity"].asString());
    if (rtu.isMember("data_bits")) line.data_bits = rtu["data_bits"].asInt();
    if (rtu.isMember("stop_bits")) line.stop_bits = rtu["stop_bits"].asInt();
    if (line.baud <= 0 || line.parity == 0 || line.data_bits < 5 || line.data_bits > 8 ||
        (line.stop_bits != 1 && line.stop_bits != 2)) {
      return "\"rtu\" has a bad baud rate, parity (N, E, O), data bits (5-8) or stop bits (1, 2)";
    }
    unit.rtu = line;
  }
  if (entry.isMember("controls")) {
    const Json::Value& controls = entry["controls"];
    if (!controls.isArray()) return "\"controls\" is not a list of [CODE, INPUT] pairs";
    for (const Json::Value& c : controls) {
      if (!c.isArray() || c.size() != 2 || !c[0].isInt() || !c[1].isString()) {
        return "\"controls\" is not a list of [CODE, INPUT] pairs";
      }
      unit.controls.emplace_back(c[0].asInt(), c[1].asString());
    }
  }
  if (unit.tcp && unit.rtu) return "has both \"tcp\" and \"rtu\"";
  if (!unit.tcp && !unit.rtu) return "has no transport (give \"tcp\" or \"rtu\")";
  if (entry.isMember("settings")) {
    const Json::Value& settings = entry["settings"];
    if (settings.isString()) {
      // An absolute name replaces `base` altogether, by the rules of the path operator.
      const std::filesystem::path file = base / settings.asString();
      if (std::string why = ReadJsonFile(file.string(), "settings file", unit.settings);
          !why.empty()) {
        return why;
      }
      unit.settings_origin = file.string();
    } else if (settings.isObject()) {
      unit.settings = settings;
      unit.settings_origin = "its inline settings";
    } else {
      return "\"settings\" is neither an object nor a file name";
    }
  }
  return {};
}

}  // namespace

char ParseParity(const std::string& text) {
  // Exactly one letter, in either case: "e" gives 'E', while "even" and an empty text give 0.
  if (text.size() != 1) return 0;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return c == 'N' || c == 'E' || c == 'O' ? c : 0;
}

std::string ReadJsonFile(const std::string& path, const std::string& what, Json::Value& value) {
  std::error_code ec;
  // Asked first because opening a directory as a stream can succeed on Linux, and the failure
  // would then show up as bad JSON.
  if (std::filesystem::is_directory(path, ec)) {
    return "cannot read " + what + " " + path + ": it is a directory";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + what + " " + path + ": " + std::strerror(errno);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    // jsoncpp writes "* Line L, Column C" and the message on the next line.
    const std::string where = errors.substr(0, errors.find('\n'));
    // The start is capped at the text's length because substr throws beyond it: with no newline in
    // `errors`, the message is simply empty.
    std::string message = errors.substr(std::min(errors.size(), where.size() + 1));
    message = message.substr(0, message.find('\n'));
    return what + " " + path + " is not valid JSON: " + Trim(where) + ": " + Trim(message);
  }
  return {};
}

std::string LoadSiteConfig(const std::string& path, std::vector<UnitConfig>& units) {
  Json::Value site;
  if (std::string why = ReadJsonFile(path, "site file", site); !why.empty()) return why;
  if (!site.isObject() || !site["units"].isArray() || site["units"].empty()) {
    return "site file " + path + " has no \"units\" list";
  }
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  std::set<std::uint32_t> data_ids;
  for (Json::ArrayIndex i = 0; i < site["units"].size(); ++i) {
    UnitConfig unit;
    if (std::string why = ParseUnit(site["units"][i], base, unit); !why.empty()) {
      return "site file " + path + ": unit " + std::to_string(i + 1) + " " + why;
    }
    // Units that leave out "data_id" share the default one, so a second such unit is refused here
    // too.
    if (!data_ids.insert(unit.data_id).second) {
      return "site file " + path + ": unit " + std::to_string(i + 1) + " repeats data id " +
             std::to_string(unit.data_id);
    }
    // Units before a faulty one stay in the caller's list, so the list counts only when the
    // returned text is empty.
    units.push_back(std::move(unit));
  }
  return {};
}

std::string LoadSiteMqtt(const std::string& path, MqttConfig& mqtt) {
  Json::Value site;
  if (std::string why = ReadJsonFile(path, "site file", site); !why.empty()) return why;
  // A site without an "mqtt" member is no error: `mqtt` stays as the caller made it.
  if (!site.isObject() || !site.isMember("mqtt")) return {};
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  if (std::string why = ParseMqttObject(site["mqtt"], base, mqtt); !why.empty()) {
    return "site file " + path + ": " + why;
  }
  return {};
}
