// vedahost's command line.
#pragma once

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
  std::string tcp;
  int unit = 1;
  unsigned int data_id = 1;
  std::string settings;  // empty: {}
  std::optional<long> rounds;
  double interval = 1.0;
  bool trace = false;
  std::vector<std::pair<int, std::string>> controls;  // --control CODE INPUT
};
