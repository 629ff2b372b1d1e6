// vedahost's command line.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TcpAddress {
  std::string host;
  int port = 0;
};

// Parses HOST:PORT (an IPv6 host in brackets: [::1]:502). Returns nullopt and
// sets `why` when the text is not such an address.
std::optional<TcpAddress> ParseTcpAddress(const std::string& text, std::string& why);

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
  bool print_document = false;  // the data document after each completed round
  std::vector<std::pair<int, std::string>> controls;  // --control CODE INPUT
  std::string history = "vedahost.sqlite";
  bool no_history = false;
  long cache_max_age = 600;                         // seconds
  std::optional<double> communication_alarm_after;  // seconds; unset: the default
};
