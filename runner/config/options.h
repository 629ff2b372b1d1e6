// vedahost's command line.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Bounds shared by the command line and the site file.
inline constexpr double kLongestInterval = 86400;  // a day, in seconds
inline constexpr long kLowestBaud = 50;
inline constexpr long kHighestBaud = 4000000;

struct Options {
  std::string plugin;  // empty: vedadud.so next to the executable
  // One unit: exactly one transport, or a site file.
  std::string tcp;
  std::string rtu;        // serial device
  std::string config;     // site file
  bool simulate = false;  // a built-in simulated unit
  int unit = 1;
  unsigned int data_id = 1;
  std::string settings;       // empty: settings_json, or {}
  Json::Value settings_json;  // built-in settings (for the simulated unit)
  // Serial line; a baud rate of 0 takes the device's own.
  int baud = 0;
  std::string parity = "N";
  int data_bits = 8;
  int stop_bits = 1;
  int timeout_ms = 1000;
  int retries = 1;
  int gap_ms = 0;
  std::optional<long> rounds;
  double interval = 1.0;
  bool trace = false;
  bool quiet = false;           // drop the driver's own diagnostic lines
  bool print_document = false;  // the data document after each completed round
  std::vector<std::pair<int, std::string>> controls;  // --control CODE INPUT
  std::string history = "vedahost.sqlite";
  bool no_history = false;
  int history_days = 30;                            // records and alarm events kept; 0 keeps all
  long cache_max_age = 600;                         // seconds
  std::optional<double> communication_alarm_after;  // seconds; unset: the default
};

namespace CLI {
class Validator;
}

// Checks for vedahost's options, used as CLI11 transforms: each accepts the
// text of a number in [low, high] (rewritten in plain decimal, so that the
// parser reads the number checked) and otherwise says, in plain numbers,
// what the option takes: "'0' is not a whole number from 1 to 1000000000".
CLI::Validator WholeNumber(long long low, long long high);
CLI::Validator Seconds(double low, double high);
// HOST:PORT, as ParseTcpEndpoint reads it.
CLI::Validator TcpAddressText();
// N, E or O in any case, rewritten in upper case.
CLI::Validator ParityText();
