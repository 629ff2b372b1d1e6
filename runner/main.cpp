// vedahost: loads the vedadud plug-in and runs one unit over Modbus TCP,
// serving the framework's calls for real.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <json/reader.h>

#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/control_queue.h"
#include "runner/modbus_link.h"
#include "runner/options.h"
#include "runner/plugin.h"
#include "runner/runner_services.h"
#include "runner/trace.h"
#include "runner/unit_poller.h"

namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Fail(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 1;
}

// Reads the settings file as JSON; an empty path gives {}.
bool LoadSettings(const std::string& path, Json::Value& settings, std::string& why) {
  if (path.empty()) {
    settings = Json::Value(Json::objectValue);
    return true;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    why = "cannot read settings file " + path + ": it is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    why = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text.str());
  if (!Json::parseFromStream(builder, stream, &settings, &errors)) {
    // jsoncpp writes "* Line L, Column C" and the message on the next line.
    std::string where = errors.substr(0, errors.find('\n'));
    std::string what = errors.substr(std::min(errors.size(), where.size() + 1));
    what = what.substr(0, what.find('\n'));
    auto trim = [](std::string t) {
      t.erase(0, t.find_first_not_of(" *"));
      return t;
    };
    why = "settings file " + path + " is not valid JSON: " + trim(where) + ": " + trim(what);
    return false;
  }
  return true;
}

// Sleeps until `deadline` or a stop signal.
void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(50)));
  }
}

int Run(const Options& options) {
  std::string why;
  const std::optional<TcpAddress> address = ParseTcpAddress(options.tcp, why);
  if (!address) return Fail("--tcp: " + why);

  Json::Value settings;
  if (!LoadSettings(options.settings, settings, why)) return Fail(why);

  Plugin plugin;
  const std::string path =
      options.plugin.empty() ? ExecutableDirectory() + "vedadud.so" : options.plugin;
  if (std::string error = plugin.Load(path); !error.empty()) return Fail(error);
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) return Fail("plug-in " + path + " provides no Modbus device factory");

  Trace trace(std::cout);
  auto services = std::make_shared<RunnerServices>(options.trace ? &trace : nullptr);
  auto controller = std::make_shared<SMDController>(services);

  std::unique_ptr<SMDSPDevice> created(provider->create());
  SPModbus* device = dynamic_cast<SPModbus*>(created.get());
  if (device == nullptr) return Fail("plug-in " + path + " made a device that is not Modbus");

  int init_result = 0;
  try {
    init_result = device->Init(controller, options.data_id, settings);
  } catch (const std::exception& e) {
    return Fail("the device refused its settings: " + std::string(e.what()));
  }
  if (init_result != 0) {
    return Fail("the device refused its settings (InitSetting returned " +
                std::to_string(init_result) + ")");
  }

  ModbusLink link = ModbusLink::Tcp(address->host, address->port, options.unit);
  if (options.rounds) {
    if (std::string error = link.Open(); !error.empty()) return Fail(error);
  }

  ControlQueue controls;
  for (const auto& [code, input] : options.controls) {
    if (std::string error = controls.Add(code, input); !error.empty()) {
      return Fail("--control " + std::to_string(code) + ": " + error);
    }
  }

  UnitPoller poller(*device, *services, link);
  long completed = 0;
  // Commands go out after the first completed round, between two requests of
  // a later one, so they take the port from the round as the unit expects.
  poller.SetBetweenRequests([&] {
    if (completed == 0 || !controls.Due()) return false;
    controls.IssueNext(*device);
    return true;
  });
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.interval));
  long failed_in_row = 0;
  auto next_start = std::chrono::steady_clock::now();
  while (!g_stop) {
    next_start += interval;
    const UnitPoller::Round round = poller.RunRound();
    if (round.outcome == UnitPoller::Outcome::kFailed) {
      ++failed_in_row;
      std::cerr << "vedahost: round failed: " << round.error << std::endl;
      if (options.rounds && failed_in_row >= *options.rounds) {
        return Fail(std::to_string(failed_in_row) + " rounds in a row failed");
      }
    } else {
      failed_in_row = 0;
      if (round.outcome == UnitPoller::Outcome::kCompleted) ++completed;
    }
    controls.AfterRound(*device, std::cout);
    const bool rounds_done = options.rounds ? completed >= *options.rounds : controls.Finished();
    if (rounds_done && controls.Finished() && (options.rounds || !controls.Empty())) break;
    const auto now = std::chrono::steady_clock::now();
    if (next_start < now) next_start = now;
    SleepUntil(next_start);
  }
  if (!controls.Empty() && !controls.AllAcknowledged()) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"vedahost: runs the vedadud driver plug-in against an air-conditioning unit"};
  app.add_option("--plugin", options.plugin, "plug-in to load (default: vedadud.so beside vedahost)");
  app.add_option("--tcp", options.tcp, "the unit's Modbus TCP address, HOST:PORT")->required();
  app.add_option("--unit", options.unit, "Modbus unit id")
      ->default_val(1)
      ->check(CLI::Range(0, 255));
  app.add_option("--data-id", options.data_id, "the device's data id")->default_val(1);
  app.add_option("--settings", options.settings, "device settings, a JSON file (default: {})");
  long rounds = 0;
  CLI::Option* rounds_option =
      app.add_option("--rounds", rounds, "stop after this many completed rounds")
          ->check(CLI::PositiveNumber);
  app.add_option("--interval", options.interval, "seconds between round starts")
      ->default_val(1.0)
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--trace", options.trace, "write every framework call as a JSON line");
  app.add_option("--control", options.controls,
                 "CODE INPUT: a command for the unit after the first round, e.g. --control 310 "
                 "'{\"signal_id\":\"150800310010\",\"SetValue\":24.5}' or --control 206 "
                 "3510,1; may be given more than once");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (rounds_option->count() > 0) options.rounds = rounds;

  InstallStopHandlers();
  try {
    return Run(options);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
