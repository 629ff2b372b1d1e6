#include "sim/sim_options.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "sim/command_parser.h"

namespace vedasim {
namespace {

constexpr const char* kCommandsHelp =
    R"(Commands on standard input (read when it is not a terminal, or with
--commands-stdin), one a line, each answered on standard output with
"vedasim: ok <command>" or "vedasim: error <why>":
  alarm ADDRESS on|off            force a coil to 1, or give it back to the unit
  alarm-register ADDRESS VALUE    hold a register at VALUE (decimal or 0x hex),
  alarm-register ADDRESS off        e.g. a fault word; off gives it back
  delay MS                        wait MS milliseconds before each reply
  silent on|off                   read requests and never answer
  exception on|off                answer every request with exception 4
  drop                            close the open TCP connections
  drop-after N                    close each TCP connection after N replies (0: never)
  clear                           take back every injected fault
Unit time runs --time-scale times the wall clock: measurements move once a unit
minute, running-time counters (hours) grow once a unit hour while the unit runs.)";

void Fail(const std::string& message) { std::cerr << "vedasim: " << message << std::endl; }

}  // namespace

std::optional<TcpEndpoint> ParseEndpoint(const std::string& text, std::string& why) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    why = "'" + text + "' is not HOST:PORT";
    return std::nullopt;
  }
  TcpEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  if (endpoint.host.front() == '[') {
    if (endpoint.host.size() < 3 || endpoint.host.back() != ']') {
      why = "'" + text + "' is not HOST:PORT (an IPv6 host goes in brackets: [::1]:1502)";
      return std::nullopt;
    }
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  } else if (endpoint.host.find(':') != std::string::npos) {
    why = "'" + text + "' is not HOST:PORT (an IPv6 host goes in brackets: [::1]:1502)";
    return std::nullopt;
  }
  const auto port = ParseNumber(text.substr(colon + 1), 65535);
  if (!port) {
    why = "'" + text + "' is not HOST:PORT with a port from 0 (any free port) to 65535";
    return std::nullopt;
  }
  endpoint.port = static_cast<int>(*port);
  return endpoint;
}

std::optional<int> ParseOptions(int argc, char** argv, SimOptions& options) {
  CLI::App app{
      "vedasim: a simulated precision air conditioner with refrigerant-pump economiser, "
      "served over Modbus TCP or RTU, to try the vedadud driver without hardware."};
  app.footer(kCommandsHelp);

  std::string tcp;
  SerialLine serial;
  auto* tcp_option = app.add_option("--tcp", tcp,
                                    "Serve Modbus TCP on HOST:PORT (port 0: any "
                                    "free port, printed when listening)")
                         ->type_name("HOST:PORT");
  auto* rtu_option = app.add_option("--rtu", serial.device,
                                    "Serve Modbus RTU on a serial device or pseudo-terminal")
                         ->type_name("DEVICE");
  tcp_option->excludes(rtu_option);
  app.add_option("--baud", serial.baud, "RTU baud rate")
      ->capture_default_str()
      ->check(CLI::IsMember({110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
                             230400, 460800, 921600}));
  std::string parity = "N";
  app.add_option("--parity", parity, "RTU parity: N, E or O")
      ->capture_default_str()
      ->check(CLI::IsMember({"N", "E", "O"}));
  app.add_option("--data-bits", serial.data_bits, "RTU data bits")
      ->capture_default_str()
      ->check(CLI::Range(5, 8));
  app.add_option("--stop-bits", serial.stop_bits, "RTU stop bits")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  app.add_option("--unit", options.unit, "Modbus unit identifier")
      ->capture_default_str()
      ->check(CLI::Range(1, 247));
  app.add_option("--max-clients", options.max_clients,
                 "TCP clients served at once; further ones are turned away")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  app.add_option("--seed", options.seed, "Seed of the measurements' random walk")
      ->capture_default_str();
  app.add_option("--time-scale", options.time_scale, "Unit seconds per wall-clock second")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e6));

  std::vector<std::string> alarms;
  std::vector<std::string> pinned;
  unsigned delay_ms = 0;
  bool silent = false;
  bool exception = false;
  unsigned drop_after = 0;
  app.add_option("--alarm", alarms, "Force the alarm coil at ADDRESS to 1 (repeatable)")
      ->type_name("ADDRESS")
      ->allow_extra_args(false);
  app.add_option("--alarm-register", pinned,
                 "Hold the register at ADDRESS at VALUE, e.g. a fault word (repeatable)")
      ->type_name("ADDRESS=VALUE")
      ->allow_extra_args(false);
  app.add_option("--delay-ms", delay_ms, "Wait this long before each reply");
  app.add_flag("--silent", silent, "Read requests and never answer");
  app.add_flag("--exception", exception, "Answer every request with exception 4");
  app.add_option("--drop-after", drop_after, "Close each TCP connection after N replies");
  app.add_flag("--commands-stdin", options.commands_stdin,
               "Read commands from standard input even when it is a terminal");
  app.add_flag("--verbose", options.verbose, "One line on standard error for each request");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
    return 2;
  }

  if (!tcp.empty()) {
    std::string why;
    options.tcp = ParseEndpoint(tcp, why);
    if (!options.tcp) {
      Fail("--tcp: " + why);
      return 2;
    }
  } else if (!serial.device.empty()) {
    serial.parity = parity[0];
    options.serial = serial;
  } else {
    Fail("give --tcp HOST:PORT or --rtu DEVICE (--help for more)");
    return 2;
  }

  for (const std::string& a : alarms) {
    options.startup.push_back({"--alarm " + a, "alarm " + a + " on"});
  }
  for (const std::string& p : pinned) {
    const std::size_t equals = p.find('=');
    if (equals == std::string::npos) {
      Fail("--alarm-register " + p + ": expected ADDRESS=VALUE, e.g. 8115=0x0041");
      return 2;
    }
    options.startup.push_back({"--alarm-register " + p, "alarm-register " + p.substr(0, equals) +
                                                            " " + p.substr(equals + 1)});
  }
  if (delay_ms != 0) {
    options.startup.push_back(
        {"--delay-ms " + std::to_string(delay_ms), "delay " + std::to_string(delay_ms)});
  }
  if (silent) options.startup.push_back({"--silent", "silent on"});
  if (exception) options.startup.push_back({"--exception", "exception on"});
  if (drop_after != 0) {
    options.startup.push_back(
        {"--drop-after " + std::to_string(drop_after), "drop-after " + std::to_string(drop_after)});
  }
  return std::nullopt;
}

}  // namespace vedasim
