// vedasim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/gateway_server.h"
#include "sim/modbus_server.h"

namespace vedasim {

// A fault given on the command line, as the command line it stands for.
struct StartupCommand {
  std::string option;  // as typed, for messages: "--alarm 8017"
  std::string line;    // "alarm 8017 on"
};

struct SimOptions {
  std::optional<TcpEndpoint> tcp;
  std::optional<SerialLine> serial;
  // --rtu-tcp, or --gateway with --tcp or --rtu-tcp: units behind one port.
  std::optional<GatewaySetup> gateway;
  int unit = 1;
  std::size_t max_clients = 1024;  // TCP clients served at once
  // TCP listening ports, each a free one: many units a client reaches at
  // addresses of their own, as a site's units are (one unit model serves all).
  std::size_t listeners = 1;
  std::uint64_t seed = 1;
  double time_scale = 60.0;
  std::vector<StartupCommand> startup;
  bool commands_stdin = false;
  bool verbose = false;
};

// HOST:PORT, an IPv6 host in brackets ([::1]:1502); port 0 picks a free one.
std::optional<TcpEndpoint> ParseEndpoint(const std::string& text, std::string& why);

// Unit ids as --gateway takes them: "1-8", "1,3,5", "1-4,9". Nullopt, with
// `why`, for anything else (an id outside 1 to 247, a repeated one).
std::optional<std::vector<int>> ParseUnitIds(const std::string& text, std::string& why);

// Returns nullopt when vedasim should run; otherwise the exit code, after the
// help on standard output (0) or one line on standard error (2).
std::optional<int> ParseOptions(int argc, char** argv, SimOptions& options);

}  // namespace vedasim
