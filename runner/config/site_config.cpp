/*
 * Reads the JSON site file into a list of UnitConfig and collects what is wrong with it.
 * SiteConfigProblems checks the top level, then hands each entry of "units" to ParseUnit, which
 * walks the table kUnitKeys and calls the reader of each key present. A reader stores its value in
 * the unit or returns a complaint; an empty text means success. An entry joins the caller's list
 * only if it has no complaint and repeats no data id or name. LoadSiteConfig does the same work
 * but returns just the first complaint.
 */
#include "runner/config/site_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

#include "runner/base/json_text.h"
#include "runner/config/input_file.h"
#include "runner/config/options.h"

namespace vedahost {

namespace {

std::string Quoted(const std::string& key) { return "\"" + key + "\""; }

// A whole number from `low` to `high`, or nullopt.
std::optional<long long> WholeIn(const Json::Value& v, long long low, long long high) {
  // JsonCpp counts 9600.0 as integral, so it is taken as 9600; 9600.5 and the string "9600" are
  // refused.
  if (!v.isIntegral()) return std::nullopt;
  // A value above the signed 64-bit range would not survive the cast, so it is first cut to high +
  // 1, which the range test then refuses: with `high` 255, 18446744073709551615 becomes 256.
  // `high` must not be negative.
  const long long n = v.isUInt64() ? static_cast<long long>(std::min<Json::UInt64>(
                                         v.asUInt64(), static_cast<Json::UInt64>(high) + 1))
                                   : v.asInt64();
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Has to stand before UnknownKey: for a plain pointer, argument-dependent lookup adds no
// candidates when the template is instantiated.
const char* KeyName(const char* key) { return key; }

// The first key of `object` that is not among `known`, as the complaint
// "has an unknown key "K" (did you mean "X"?)", or empty.
template <typename Keys>
std::string UnknownKey(const Json::Value& object, const Keys& known) {
  for (const std::string& key : object.getMemberNames()) {
    const auto found = std::find_if(std::begin(known), std::end(known),
                                    [&](const auto& k) { return key == KeyName(k); });
    if (found != std::end(known)) continue;
    std::string message = "has an unknown key " + Quoted(key);
    std::vector<std::string> names;
    for (const auto& k : known) names.push_back(KeyName(k));
    if (std::string near = ClosestKey(key, names); !near.empty()) {
      return message + " (did you mean " + Quoted(near) + "?)";
    }
    message += " (it takes";
    for (const auto& k : known) message += " " + Quoted(KeyName(k));
    return message + ")";
  }
  return {};
}

// One key of a unit's entry: reads its value into `unit`, or says why not.
using KeyReader = std::string (*)(const Json::Value& value, const std::filesystem::path& base,
                                  UnitConfig& unit);
struct UnitKey {
  const char* name;
  KeyReader read;
};
// UnknownKey is defined above this, yet finds it through the argument's type when it is used with
// kUnitKeys.
const char* KeyName(const UnitKey& key) { return key.name; }

std::string ReadDataId(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  const auto n = WholeIn(v, 0, 4294967295LL);
  if (!n) return "\"data_id\" is not a whole number from 0 to 4294967295";
  unit.data_id = static_cast<std::uint32_t>(*n);
  return {};
}

std::string ReadUnitId(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  const auto n = WholeIn(v, 0, 255);
  if (!n) return "\"unit\" is not a Modbus unit id from 0 to 255";
  unit.unit = static_cast<int>(*n);
  return {};
}

std::string ReadName(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  const std::string name = v.isString() ? v.asString() : std::string();
  const bool one_line = std::none_of(name.begin(), name.end(), [](char c) {
    // iscntrl is undefined for negative values, which the bytes of a UTF-8 name can be where char
    // is signed.
    return std::iscntrl(static_cast<unsigned char>(c)) != 0;
  });
  if (name.empty() || !one_line) return "\"name\" is not a text of one line";
  unit.name = name;
  return {};
}

std::string ReadInterval(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0 ||
      v.asDouble() > kLongestInterval) {
    return "\"interval\" is not a number of seconds from 0 to " +
           std::to_string(static_cast<long>(kLongestInterval));
  }
  unit.interval = v.asDouble();
  return {};
}

std::string ReadTcp(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  std::string why;
  const std::optional<TcpEndpoint> endpoint =
      v.isString() ? ParseTcpEndpoint(v.asString(), why) : std::nullopt;
  if (!endpoint) return "\"tcp\": " + (why.empty() ? std::string("is not HOST:PORT") : why);
  unit.transport = *endpoint;
  return {};
}

std::string ReadRtuTcp(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  std::string why;
  const std::optional<TcpEndpoint> endpoint =
      v.isString() ? ParseTcpEndpoint(v.asString(), why) : std::nullopt;
  if (!endpoint) {
    return "\"rtu_tcp\": " + (why.empty() ? std::string("is not HOST:PORT") : why);
  }
  // The address is parsed as for "tcp"; the type held by the variant is what records that RTU
  // frames are spoken over it.
  unit.transport = RtuOverTcp{*endpoint};
  return {};
}

// Read after the transport: which connection to a shared address the unit
// takes.
std::string ReadConnection(const Json::Value& v, const std::filesystem::path&, UnitConfig& unit) {
  // `endpoint` points into unit.transport, so the number is stored in place. A "tcp" read
  // afterwards would replace the whole endpoint, number included.
  TcpEndpoint* endpoint = std::get_if<TcpEndpoint>(&unit.transport);
  if (auto* rtu = std::get_if<RtuOverTcp>(&unit.transport)) endpoint = &rtu->gateway;
  if (endpoint == nullptr) return "\"connection\" applies to \"tcp\" and \"rtu_tcp\" units only";
  const auto n = WholeIn(v, 1, kMostConnections);
  if (!n) {
    return "\"connection\" is not a whole number from 1 to " + std::to_string(kMostConnections);
  }
  endpoint->connection = static_cast<int>(*n);
  return {};
}

// The keys of "rtu" with their ranges: one table for reading and messages.
struct SerialKey {
  const char* name;
  long long low, high;
  int SerialLine::*field;
};
const SerialKey kSerialNumbers[] = {
    {"baud", kLowestBaud, kHighestBaud, &SerialLine::baud},
    {"data_bits", 5, 8, &SerialLine::data_bits},
    {"stop_bits", 1, 2, &SerialLine::stop_bits},
};
// Must name the keys of kSerialNumbers as well as "device" and "parity": ReadRtu refuses a key
// missing here before it looks at its value.
const char* const kSerialKeys[] = {"device", "baud", "parity", "data_bits", "stop_bits"};

std::string ReadRtu(const Json::Value& rtu, const std::filesystem::path&, UnitConfig& unit) {
  if (!rtu.isObject() || !rtu["device"].isString() || rtu["device"].asString().empty()) {
    return "\"rtu\" needs a \"device\"";
  }
  if (std::string why = UnknownKey(rtu, kSerialKeys); !why.empty()) return "\"rtu\" " + why;
  // Keys left out keep SerialLine's own defaults. The line is built aside and reaches `unit` only
  // once it is complete.
  SerialLine line;
  line.device = rtu["device"].asString();
  for (const SerialKey& key : kSerialNumbers) {
    if (!rtu.isMember(key.name)) continue;
    const auto n = WholeIn(rtu[key.name], key.low, key.high);
    if (!n) {
      return "\"rtu\": " + Quoted(key.name) + " is not a whole number from " +
             std::to_string(key.low) + " to " + std::to_string(key.high);
    }
    line.*key.field = static_cast<int>(*n);
  }
  if (rtu.isMember("parity")) {
    line.parity = rtu["parity"].isString() ? ParseParity(rtu["parity"].asString()) : 0;
    if (line.parity == 0) return "\"rtu\": \"parity\" is not N, E or O";
  }
  unit.transport = line;
  return {};
}

std::string ReadControls(const Json::Value& controls, const std::filesystem::path&,
                         UnitConfig& unit) {
  const std::string bad = "\"controls\" is not a list of [CODE, INPUT] pairs";
  if (!controls.isArray()) return bad;
  for (const Json::Value& c : controls) {
    // [5, "1"] is taken; ["5", "1"] and [5, 1] are not. Pairs before a bad one stay in `unit`, but
    // SiteConfigProblems drops a unit that has a complaint.
    if (!c.isArray() || c.size() != 2 || !c[0].isInt() || !c[1].isString()) return bad;
    unit.controls.emplace_back(c[0].asInt(), c[1].asString());
  }
  return {};
}

std::string ReadSettings(const Json::Value& settings, const std::filesystem::path& base,
                         UnitConfig& unit) {
  if (settings.isString()) {
    // A relative name starts from the site file's directory: with "conf/site.json", "pump.json" is
    // read from "conf/pump.json". An absolute name replaces `base`.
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
  return {};
}

// Every key a unit's entry may have, in the order they are read.
const UnitKey kUnitKeys[] = {
    {"data_id", ReadDataId},
    {"unit", ReadUnitId},
    {"name", ReadName},
    {"tcp", ReadTcp},
    {"rtu", ReadRtu},
    {"rtu_tcp", ReadRtuTcp},
    {"connection", ReadConnection},
    {"interval", ReadInterval},
    {"controls", ReadControls},
    {"settings", ReadSettings},
};
const char* const kTransportKeys[] = {"tcp", "rtu", "rtu_tcp"};
// "mqtt" is listed so that it is not refused as unknown; its content is not checked here.
const char* const kSiteKeys[] = {"units", "mqtt"};  // "mqtt": read by the MQTT output

// The complaints have no subject: they continue the "entry N of "units"" that SiteConfigProblems
// puts in front.
std::string ParseUnit(const Json::Value& entry, const std::filesystem::path& base,
                      UnitConfig& unit) {
  if (!entry.isObject()) return "is not an object";
  if (std::string why = UnknownKey(entry, kUnitKeys); !why.empty()) return why;
  std::vector<std::string> given;
  for (const char* key : kTransportKeys) {
    if (entry.isMember(key)) given.push_back(Quoted(key));
  }
  if (given.size() > 1) return "has both " + given[0] + " and " + given[1];
  if (given.empty()) return "has no transport (give \"tcp\", \"rtu\" or \"rtu_tcp\")";
  // The table sets the order, not the entry: JsonCpp sorts member names, so going by the entry
  // would read "connection" before "tcp", when there is no endpoint yet to hold the number.
  for (const UnitKey& key : kUnitKeys) {
    if (!entry.isMember(key.name)) continue;
    if (std::string why = key.read(entry[key.name], base, unit); !why.empty()) return why;
  }
  return {};
}

}  // namespace

std::string UnitLabel(const UnitConfig& unit) { return UnitLabel(unit.data_id, unit.name); }

// `units` may have gained good entries even when a complaint is returned, so the text has to be
// looked at before the list is used.
std::string LoadSiteConfig(const std::string& path, std::vector<UnitConfig>& units) {
  const std::vector<std::string> problems = SiteConfigProblems(path, units);
  return problems.empty() ? std::string() : problems.front();
}

// Appends to `units` without clearing it. A file that cannot be read or has no units ends the
// check at once; otherwise each bad entry adds one complaint and the rest are still read, so one
// call shows the mistakes of several entries.
std::vector<std::string> SiteConfigProblems(const std::string& path,
                                            std::vector<UnitConfig>& units) {
  Json::Value site;
  // Strict JSON: text after the object or a trailing comma is a mistake in
  // the file, not something to read past.
  JsonLimits strict;
  strict.allow_trailing_commas = false;
  strict.allow_extra = false;
  if (std::string why = ReadJsonFile(path, "site file", site, strict); !why.empty()) return {why};
  if (!site.isObject()) return {"site file " + path + " is not a JSON object"};
  std::vector<std::string> problems;
  if (std::string why = UnknownKey(site, kSiteKeys); !why.empty()) {
    problems.push_back("site file " + path + " " + why);
  }
  if (!site["units"].isArray() || site["units"].empty()) {
    problems.push_back("site file " + path +
                       (site["units"].isArray() ? " lists no units" : " has no \"units\" list"));
    return problems;
  }
  // Empty for a bare "site.json"; settings files are then looked up from the working directory.
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  // An entry's data id is recorded before its name is compared, so an entry refused for its name
  // still claims its id.
  std::set<std::uint32_t> data_ids;
  std::set<std::string> names;
  for (Json::ArrayIndex i = 0; i < site["units"].size(); ++i) {
    const std::string entry =
        "site file " + path + ": entry " + std::to_string(i + 1) + " of \"units\" ";
    // New for each entry, so nothing read from a refused one carries over.
    UnitConfig unit;
    if (std::string why = ParseUnit(site["units"][i], base, unit); !why.empty()) {
      problems.push_back(entry + why);
    } else if (!data_ids.insert(unit.data_id).second) {
      problems.push_back(entry + "repeats data id " + std::to_string(unit.data_id));
    } else if (!unit.name.empty() && !names.insert(unit.name).second) {
      problems.push_back(entry + "repeats the name " + Quoted(unit.name));
    } else {
      units.push_back(std::move(unit));
    }
  }
  return problems;
}

}  // namespace vedahost
