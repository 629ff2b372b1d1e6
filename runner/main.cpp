// vedahost: loads the vedadud plug-in and runs units over Modbus TCP or RTU,
// serving the framework's calls for real: history and data cache in SQLite,
// an alarm service, a call trace and the units' data documents.
//
// This file only wires: the command line's groups, then a look-back
// subcommand, `vedahost check`, --version or a run (runner/app/run.h).
#include <CLI/CLI.hpp>
#include <iostream>

#include "runner/app/history_commands.h"
#include "runner/app/run.h"
#include "runner/app/site_check.h"
#include "runner/app/stop_signals.h"
#include "runner/app/version.h"
#include "runner/base/std_streams.h"
#include "runner/base/stopper.h"
#include "runner/config/options.h"
#include "runner/config/usage_text.h"
#include "runner/device/settings_help.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/unit_command.h"
#include "runner/outputs/mqtt/mqtt_options.h"
#include "runner/outputs/web/web_options.h"

namespace vedahost {

namespace {

// A command line that cannot be run: one line, exit status 2.
int UsageError(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 2;
}

}  // namespace

// The whole of main, inside the runner's namespace.
int Main(int argc, char** argv) {
  CLI::App app{"vedahost: runs the vedadud driver plug-in against air-conditioning units"};
  RunFlags run;
  run.Add(app, vedahost::device::kSettingsHelp, vedahost::device::ControlExample());
  LookBackCommands look_back;
  look_back.Add(app, run.options.history, run.options.plugin);
  CheckCommand check;
  check.Add(app, run.options.plugin);
  WebFlags web;
  web.Add(app);
  MqttFlags mqtt;
  mqtt.Add(app);
  app.require_subcommand(0, 1);
  app.fallthrough();  // --plugin may follow a subcommand

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return UsageError(UsageText(e, app));
  }
  run.Finish();
  look_back.Finish();
  const Options& options = run.options;
  // A command that cannot be one is a usage error, before any unit is tried.
  for (const auto& [code, input] : options.controls) {
    // The set-points' signal ids and ranges are known here, before any unit is polled.
    std::string why;
    if (auto command = vedahost::device::UnitCommand::Parse(code, input, why)) {
      why = command->DeviceWillRefuse();
    }
    if (!why.empty()) return UsageError("--control " + std::to_string(code) + ": " + why);
  }
  const CLI::App* command = look_back.Given() != nullptr ? look_back.Given() : check.Given();
  if (std::string why = run.ThatDoNotApply(app, command); !why.empty()) {
    return UsageError(why);
  }

  try {
    if (look_back.Given() != nullptr) {
      const LookBackOptions& o = look_back.options;
      return look_back.History() ? PrintHistory(options.history, PluginPath(options.plugin), o)
                                 : PrintAlarms(options.history, o.last);
    }
    if (options.version || check.Given() != nullptr) {
      OutputRouting routing;  // the plug-in's own lines go to standard error
      return options.version ? PrintVersion(PluginPath(options.plugin))
                             : CheckSite(check.Site(), PluginPath(options.plugin));
    }
    static Stopper stop;  // lives as long as the signal handlers that write to it
    InstallStopSignals(stop);
    OutputRouting routing;
    OutputRouting::SetQuiet(!options.DriverLinesShown());
    return RunUnits(options, web, mqtt, stop);
  } catch (const std::exception& e) {
    std::cerr << "vedahost: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace vedahost

int main(int argc, char** argv) { return vedahost::Main(argc, argv); }
