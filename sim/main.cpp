// vedasim: a simulated unit for the vedadud driver, served over Modbus TCP or
// RTU, with faults to inject from the command line or standard input.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "sim/command_parser.h"
#include "sim/command_runner.h"
#include "sim/gateway_server.h"
#include "sim/modbus_server.h"
#include "sim/sim_options.h"

namespace {

int g_stop_write_fd = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(g_stop_write_fd, &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM make the returned descriptor readable, so the serving
// loop sees them between two requests.
int InstallStopHandlers(std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = std::string("cannot set up signal handling: ") + std::strerror(errno);
    return -1;
  }
  g_stop_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A client or a reader of standard output that goes away is no reason to die.
  signal(SIGPIPE, SIG_IGN);
  return fds[0];
}

// Each TCP client is a descriptor: the soft open-file limit is raised as far
// as the hard one allows, and the clients served are capped to fit in it.
std::size_t FitClientsInFileLimit(std::size_t wanted, std::size_t listeners) {
  // Standard streams, the listeners, the stop pipe.
  const rlim_t kSpare = 32 + static_cast<rlim_t>(listeners);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kSpare;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= needed) return wanted;
  const std::size_t fits = limit.rlim_cur > kSpare ? limit.rlim_cur - kSpare : 1;
  std::cerr << "vedasim: serving at most " << fits << " clients: the open-file limit is "
            << limit.rlim_cur << " (ulimit -n)" << std::endl;
  return fits;
}

int Fail(const std::string& message, int code) {
  std::cerr << "vedasim: " << message << std::endl;
  return code;
}

// "unit ID on|off": whether unit ID is behind the gateway. Nullopt for any
// other line (a fault command).
std::optional<std::string> RunUnitLine(const std::string& line, vedasim::GatewayServer& server) {
  std::istringstream words(line);
  std::string verb, id, state, extra;
  words >> verb >> id >> state >> extra;
  if (verb != "unit") return std::nullopt;
  const auto unit = vedasim::ParseNumber(id, 247);
  if (!unit || (state != "on" && state != "off") || !extra.empty()) {
    return "error expected unit ID on|off";
  }
  if (!server.SetPresent(static_cast<int>(*unit), state == "on")) {
    return "error unit " + id + " is not one of --gateway";
  }
  return "ok unit " + id + " " + state;
}

// Units behind one port (--rtu-tcp, --gateway); the fault commands apply to
// each of them.
int ServeGateway(const vedasim::SimOptions& options, vedasim::FaultPlan& plan, int stop_fd) {
  using namespace vedasim;
  std::string why;
  std::unique_ptr<GatewayServer> server =
      GatewayServer::Listen(*options.gateway, options.seed, why);
  if (!server) return Fail(why, 1);
  const std::vector<UnitModel*> models = server->Models();
  // The start-up faults (already checked on a unit of vedasim's own) go to every one.
  for (UnitModel* model : models) {
    for (const StartupCommand& s : options.startup) {
      if (const auto command = ParseCommand(s.line, why))
        RunCommand(*command, Link::kTcp, *model, plan, why);
    }
  }
  const GatewaySetup& setup = *options.gateway;
  std::cout << "vedasim: listening on " << server->where() << " ("
            << (setup.frames == WireFrames::kMbap ? "Modbus TCP" : "RTU frames") << ", unit"
            << (setup.units.size() == 1 ? " " : "s ");
  for (std::size_t i = 0; i < setup.units.size(); ++i) {
    std::cout << (i == 0 ? "" : ",") << setup.units[i];
  }
  if (setup.line_baud > 0) std::cout << ", a line at " << setup.line_baud << " baud";
  std::cout << ")" << std::endl;

  ModbusServer::Hooks hooks;
  hooks.stop_fd = stop_fd;
  hooks.command_fd = options.commands_stdin || !isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  hooks.verbose = options.verbose;
  hooks.on_command_line = [&](const std::string& line) {
    std::optional<std::string> answer = RunUnitLine(line, *server);
    if (!answer) {
      for (UnitModel* model : models) answer = RunCommandLine(line, Link::kTcp, *model, plan);
    }
    if (!answer->empty()) std::cout << "vedasim: " << *answer << std::endl;
  };
  UnitClock clock(options.time_scale, UnitClock::Clock::now());
  if (!server->Serve(plan, clock, hooks, why)) return Fail(why, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vedasim;
  SimOptions options;
  if (const auto code = ParseOptions(argc, argv, options)) return *code;

  const Link link = options.tcp || options.gateway ? Link::kTcp : Link::kSerial;
  UnitModel model(options.seed);
  FaultPlan plan;
  for (const StartupCommand& s : options.startup) {
    std::string why;
    const auto command = ParseCommand(s.line, why);
    if (!command || !RunCommand(*command, link, model, plan, why)) {
      return Fail(s.option + ": " + why, 2);
    }
  }

  std::string why;
  const int stop_fd = InstallStopHandlers(why);
  if (stop_fd < 0) return Fail(why, 1);

  if (options.gateway) return ServeGateway(options, plan, stop_fd);

  std::unique_ptr<ModbusServer> server =
      options.tcp
          ? ModbusServer::ListenTcp(*options.tcp, options.unit,
                                    FitClientsInFileLimit(options.max_clients, options.listeners),
                                    options.listeners, why)
          : ModbusServer::OpenSerial(*options.serial, options.unit, why);
  if (!server) return Fail(why, 1);

  std::cout << "vedasim: listening on " << server->where();
  if (options.serial) {
    std::cout << " (" << options.serial->baud << " baud, " << options.serial->data_bits
              << options.serial->parity << options.serial->stop_bits << ", unit " << options.unit
              << ")";
  }
  std::cout << std::endl;
  // More listeners: their ports on one more line, "vedasim: also listening on ports P,Q,...".
  if (const std::vector<int> more = server->MorePorts(); !more.empty()) {
    std::cout << "vedasim: also listening on ports ";
    for (std::size_t i = 0; i < more.size(); ++i) std::cout << (i == 0 ? "" : ",") << more[i];
    std::cout << std::endl;
  }

  ModbusServer::Hooks hooks;
  hooks.stop_fd = stop_fd;
  hooks.command_fd = options.commands_stdin || !isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  hooks.verbose = options.verbose;
  hooks.on_command_line = [&](const std::string& line) {
    const std::string answer = RunCommandLine(line, link, model, plan);
    if (!answer.empty()) std::cout << "vedasim: " << answer << std::endl;
  };
  UnitClock clock(options.time_scale, UnitClock::Clock::now());
  if (!server->Serve(model, plan, clock, hooks, why)) return Fail(why, 1);
  return 0;
}
