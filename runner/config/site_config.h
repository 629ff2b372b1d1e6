// The units a runner serves: from a site file, or from the one-unit flags.
//
// Site file (JSON):
//   {"units": [
//     {"data_id": 1, "unit": 1, "tcp": "127.0.0.1:502", "interval": 1,
//      "settings": {"appSetting": {"b_mode": 0}}},
//     {"data_id": 2, "unit": 7, "name": "room 2 east", "settings": "unit2.json",
//      "rtu": {"device": "/dev/ttyUSB0", "baud": 9600, "parity": "E",
//              "data_bits": 8, "stop_bits": 1},
//      "controls": [[310, "{\"signal_id\":\"150800310010\",\"SetValue\":24.5}"]]}]}
// "settings" is an object or the path of a JSON file (relative to the site
// file); "unit" (default 1), "interval" (default 1 s, at most a day) and
// "name" (how output lines name the unit; default "data id N") may be left
// out. Any other key is refused, naming it and the file.
// "controls" are commands for the unit after its first round, as --control
// takes them: [CODE, INPUT] pairs.
// Exactly one transport: "tcp" (Modbus TCP, HOST:PORT), "rtu" (a serial
// line) or "rtu_tcp" (RTU frames on TCP to a serial device server,
// HOST:PORT). "rtu" without "baud" runs at the device's own "baudRate"
// setting (9600 when it has none), as --rtu without --baud does.
// Units behind one gateway: the "tcp" or "rtu_tcp" units at one address share
// one connection, taken one request at a time in turn as units on a serial
// line do; "connection": N (1 to kMostConnections, default 1) puts a unit on
// the address's N-th connection instead, for gateways that take several:
//   {"units": [
//     {"data_id": 1, "unit": 1, "tcp": "10.0.0.9:502"},
//     {"data_id": 2, "unit": 2, "tcp": "10.0.0.9:502"},
//     {"data_id": 3, "unit": 3, "tcp": "10.0.0.9:502", "connection": 2}]}
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/base/unit_label.h"
#include "runner/config/input_file.h"
#include "runner/config/transport.h"

namespace vedahost {

// The most connections a site may open to one address.
inline constexpr int kMostConnections = 16;

struct UnitConfig {
  std::uint32_t data_id = 1;
  int unit = 1;         // Modbus unit id
  std::string name;     // the site file's "name"; empty when not given
  Transport transport;  // "tcp", "rtu" or "rtu_tcp"
  Json::Value settings{Json::objectValue};
  std::string settings_origin = "{}";  // the file the settings came from, for messages
  double interval = 1.0;
  std::vector<std::pair<int, std::string>> controls;
};

// How output lines name a unit: its "name", or "data id N".
std::string UnitLabel(const UnitConfig& unit);

// Reads the site file at `path`. Returns an empty text and fills `units`, or
// returns why the file cannot be used.
[[nodiscard]] std::string LoadSiteConfig(const std::string& path, std::vector<UnitConfig>& units);

// The same reading, going on past a bad unit entry: every problem found, one
// line each (the first is the one LoadSiteConfig returns), with `units`
// holding the entries that were read.
std::vector<std::string> SiteConfigProblems(const std::string& path,
                                            std::vector<UnitConfig>& units);

}  // namespace vedahost
