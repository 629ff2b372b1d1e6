/*
 * Turns the command line into SimOptions. CLI11 checks single values and which options exclude
 * each other; ParseOptions() then settles what depends on several of them and picks gateway, plain
 * TCP or serial mode, in that order. ParseUnitIds() and ParseEndpoint() read the two text formats
 * and pass their error text back through `why`. The fault options become command lines in
 * options.startup, worded like the commands in the help text.
 */
#include "sim/sim_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "sim/command_parser.h"

namespace vedasim {
namespace {

// The address ranges repeat the blocks of sim/register_map.h by hand, e.g. coils 8101-8136 are the
// block {8101, 36}, so a change to the map needs one here too.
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
  unit ID on|off                  (--gateway) put unit ID behind the gateway, or take
                                  it away (exception 11 in Modbus TCP, silence in RTU)
Commands apply to every unit behind a gateway.

Coils and registers that raise alarms (force a coil with --alarm / "alarm A on",
hold a register with --alarm-register / "alarm-register A VALUE"):
  coils 8017-8081         indoor unit alarms, 44 of them (e.g. 8017 power over/under
                          voltage, 8043 return-air high temperature; the coils
                          below 8017 are states: 8001 running)
  register 8001 bit 5,    indoor unit alarms held in registers
  8078 and 8079 bits 0-1
  coils 8101-8136         compressor system 1 alarms (8141-8176: system 2)
  register 8115           system 1 drive-fault word, an alarm per bit (8155: system 2)
  coils 8601-8632         pump cabinet 1 alarms (8633-8664: pump cabinet 2)
Unit time runs --time-scale times the wall clock: measurements move once a unit
minute, running-time counters (hours) grow once a unit hour while the unit runs.)";

// Just prints the message; the caller still has to return the exit code.
void Fail(const std::string& message) { std::cerr << "vedasim: " << message << std::endl; }

}  // namespace

// Keeps the ids in the order given: "1-3,5" gives 1, 2, 3, 5. On failure `why` quotes the whole
// text along with the part at fault.
std::optional<std::vector<int>> ParseUnitIds(const std::string& text, std::string& why) {
  std::vector<int> ids;
  const auto bad = [&](const std::string& what) {
    why =
        "'" + text + "' is not a list of unit ids from 1 to 247 (" + what + "), e.g. 1-8 or 1,3,5";
    return std::nullopt;
  };
  std::size_t start = 0;
  // The test is <= so that the piece after a trailing comma, or an empty text, still goes through
  // the checks as an empty part instead of being skipped.
  while (start <= text.size()) {
    // Without a further comma the part runs to the end of the text, and start then moves past the
    // end and stops the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    const std::size_t dash = part.find('-');
    const auto first = ParseNumber(part.substr(0, dash), 247);
    // A single id is a range of one, with last equal to first. A backward range such as "5-3" is
    // refused below, not swapped.
    const auto last = dash == std::string::npos ? first : ParseNumber(part.substr(dash + 1), 247);
    if (!first || !last || *first < 1 || *last < *first) return bad("'" + part + "'");
    for (std::uint32_t id = *first; id <= *last; ++id) {
      // Catches overlapping ranges as well as plain repeats: "1-4,3" fails with "3 twice".
      if (std::find(ids.begin(), ids.end(), static_cast<int>(id)) != ids.end()) {
        return bad(std::to_string(id) + " twice");
      }
      ids.push_back(static_cast<int>(id));
    }
    start = comma + 1;
  }
  return ids;
}

// Splits at the last colon, so "[::1]:1502" gives host ::1 and port 1502. The brackets are
// removed, so code that prints the host has to add them again.
std::optional<TcpEndpoint> ParseEndpoint(const std::string& text, std::string& why) {
  const std::size_t colon = text.rfind(':');
  // Refuses a missing host (":1502") and a missing port ("localhost:") as well as a text without a
  // colon.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    why = "'" + text + "' is not HOST:PORT";
    return std::nullopt;
  }
  TcpEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  if (endpoint.host.front() == '[') {
    // At least one character is needed between the brackets, so "[]" is refused.
    if (endpoint.host.size() < 3 || endpoint.host.back() != ']') {
      why = "'" + text + "' is not HOST:PORT (an IPv6 host goes in brackets: [::1]:1502)";
      return std::nullopt;
    }
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  } else if (endpoint.host.find(':') != std::string::npos) {
    // In "::1:1502" nothing shows where the address ends and the port starts, so a host with
    // colons but no brackets is refused.
    why = "'" + text + "' is not HOST:PORT (an IPv6 host goes in brackets: [::1]:1502)";
    return std::nullopt;
  }
  const auto port = ParseNumber(text.substr(colon + 1), 65535);
  // Tests whether a number was read, not its value, so port 0 passes.
  if (!port) {
    why = "'" + text + "' is not HOST:PORT with a port from 0 (any free port) to 65535";
    return std::nullopt;
  }
  endpoint.port = static_cast<int>(*port);
  return endpoint;
}

// Returns nothing when the program should go on, and otherwise its exit code: 2 for wrong usage,
// or CLI11's own code after --help. Some options are written while parsing, so `options` may be
// partly filled when a code is returned.
std::optional<int> ParseOptions(int argc, char** argv, SimOptions& options) {
  CLI::App app{
      "vedasim: a simulated precision air conditioner with refrigerant-pump economiser, "
      "served over Modbus TCP or RTU, to try the vedadud driver without hardware."};
  app.footer(kCommandsHelp);

  // CLI11 keeps references to these variables and writes to them in parse(), so they must live
  // until then. capture_default_str() takes the default from what a variable holds when its option
  // is added, so initial values have to be set before that.
  std::string tcp;
  SerialLine serial;
  auto* tcp_option = app.add_option("--tcp", tcp,
                                    "Serve Modbus TCP on HOST:PORT (port 0: any "
                                    "free port, printed when listening)")
                         ->type_name("HOST:PORT");
  auto* rtu_option = app.add_option("--rtu", serial.device,
                                    "Serve Modbus RTU on a serial device or pseudo-terminal")
                         ->type_name("DEVICE");
  std::string rtu_tcp;
  auto* rtu_tcp_option =
      app.add_option("--rtu-tcp", rtu_tcp,
                     "Serve Modbus RTU frames on TCP at HOST:PORT, as a serial device server in "
                     "transparent mode (port 0: any free port)")
          ->type_name("HOST:PORT");
  // Together with the next line this makes --tcp, --rtu and --rtu-tcp exclude one another in every
  // pairing.
  tcp_option->excludes(rtu_option, rtu_tcp_option);
  rtu_option->excludes(rtu_tcp_option);
  std::string gateway_units;
  auto* gateway_option =
      app.add_option("--gateway", gateway_units,
                     "With --tcp or --rtu-tcp: answer these unit ids (1-8, 1,3,5) behind one "
                     "port, one request at a time at the --line-baud of the line behind")
          ->type_name("IDS")
          ->excludes(rtu_option);
  std::size_t connections = 1;
  app.add_option("--connections", connections,
                 "With --gateway: connections served at once; the next is refused")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024))
      ->needs(gateway_option);
  // -1 means not given, which keeps an explicit 0 apart from the default; that default depends on
  // --gateway and is settled after parsing.
  int line_baud = -1;
  app.add_option(
         "--line-baud", line_baud,
         "With --gateway or --rtu-tcp: the serial line behind the port, whose time each "
         "request and reply take (default 9600 with --gateway, 0: none with --rtu-tcp alone)")
      ->check(CLI::Range(0, 4000000));
  app.add_option("--baud", serial.baud, "RTU baud rate")
      ->capture_default_str()
      ->check(CLI::IsMember({110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
                             230400, 460800, 921600}));
  // Read as a string so that it can be checked against the list; its one letter is copied into
  // `serial` later.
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
  app.add_option("--listeners", options.listeners,
                 "With --tcp HOST:0: listen on this many free ports (one unit behind them all)")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  app.add_option("--seed", options.seed, "Seed of the measurements' random walk")
      ->capture_default_str();
  app.add_option("--time-scale", options.time_scale, "Unit seconds per wall-clock second")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e6));

  // The fault options are collected in local variables because they are turned into commands at
  // the end, not stored as settings.
  std::vector<std::string> alarms;
  std::vector<std::string> pinned;
  unsigned delay_ms = 0;
  bool silent = false;
  bool exception = false;
  unsigned drop_after = 0;
  // An option that fills a vector would otherwise take the arguments after it as further values;
  // this way each --alarm takes one address.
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

  // --rtu-tcp without --gateway also takes this path, as a gateway with a single unit.
  if (!rtu_tcp.empty() || !gateway_units.empty()) {
    // Can hold only when --gateway was given without an endpoint, since a non-empty --rtu-tcp
    // makes the test false.
    if (tcp.empty() && rtu_tcp.empty()) {
      Fail("--gateway needs --tcp HOST:PORT or --rtu-tcp HOST:PORT");
      return 2;
    }
    GatewaySetup setup;
    std::string why;
    // The two exclude each other, so at most one is filled in, and an empty --rtu-tcp means that
    // --tcp was given.
    const char* given = rtu_tcp.empty() ? "--tcp" : "--rtu-tcp";
    const auto endpoint = ParseEndpoint(rtu_tcp.empty() ? tcp : rtu_tcp, why);
    if (!endpoint) {
      Fail(std::string(given) + ": " + why);
      return 2;
    }
    setup.endpoint = *endpoint;
    setup.frames = rtu_tcp.empty() ? WireFrames::kMbap : WireFrames::kRtu;
    // A lone unit takes its id from --unit and its limit from --max-clients; with --gateway the
    // ids come from the list and the limit from --connections.
    if (gateway_units.empty()) {
      setup.units = {options.unit};
      setup.max_connections = options.max_clients;
    } else {
      const auto ids = ParseUnitIds(gateway_units, why);
      if (!ids) {
        Fail("--gateway: " + why);
        return 2;
      }
      setup.units = *ids;
      setup.max_connections = connections;
    }
    // A given value wins, even 0. Otherwise --rtu-tcp alone gets 0, and --gateway gets 9600
    // whether it is used with --tcp or --rtu-tcp.
    setup.line_baud = line_baud >= 0 ? line_baud : gateway_units.empty() ? 0 : 9600;
    options.gateway = setup;
  } else if (!tcp.empty()) {
    std::string why;
    options.tcp = ParseEndpoint(tcp, why);
    if (!options.tcp) {
      Fail("--tcp: " + why);
      return 2;
    }
    // A fixed port can serve just one of the listeners, so several of them need port 0, which
    // gives each its own.
    if (options.listeners > 1 && options.tcp->port != 0) {
      Fail("--listeners: give --tcp HOST:0, each listener takes a free port");
      return 2;
    }
  } else if (!serial.device.empty()) {
    // The list check leaves exactly "N", "E" or "O", so there is always a first letter.
    serial.parity = parity[0];
    options.serial = serial;
  } else {
    Fail("give --tcp HOST:PORT, --rtu DEVICE or --rtu-tcp HOST:PORT (--help for more)");
    return 2;
  }

  // Each startup entry pairs the option as the user knows it with the command it stands for:
  // --alarm 8043 becomes "alarm 8043 on". The address is passed on as typed and not checked here.
  for (const std::string& a : alarms) {
    options.startup.push_back({"--alarm " + a, "alarm " + a + " on"});
  }
  for (const std::string& p : pinned) {
    // Splits at the first equals sign: 8115=0x0041 becomes "alarm-register 8115 0x0041". Only the
    // sign itself is required here; both sides go on as typed.
    const std::size_t equals = p.find('=');
    if (equals == std::string::npos) {
      Fail("--alarm-register " + p + ": expected ADDRESS=VALUE, e.g. 8115=0x0041");
      return 2;
    }
    options.startup.push_back({"--alarm-register " + p, "alarm-register " + p.substr(0, equals) +
                                                            " " + p.substr(equals + 1)});
  }
  // An explicit 0 adds no command, the same as leaving the option out; --drop-after below works
  // the same way.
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
