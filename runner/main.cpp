// vedahost: loads the vedadud plug-in and runs units over Modbus TCP or RTU,
// serving the framework's calls for real: history and data cache in SQLite,
// an alarm service, a call trace and the units' data documents.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>

#include "host/smd_controller.h"
#include "runner/app/history_commands.h"
#include "runner/app/plugin.h"
#include "runner/app/simulator.h"
#include "runner/base/output.h"
#include "runner/base/stopper.h"
#include "runner/base/trace.h"
#include "runner/config/options.h"
#include "runner/config/settings_help.h"
#include "runner/config/site_config.h"
#include "runner/device/record_renderer.h"
#include "runner/device/unit_startup.h"
#include "runner/link/modbus_link.h"
#include "runner/outputs/console/site_summary.h"
#include "runner/outputs/mqtt/mqtt_options.h"
#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/web_server.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"
#include "runner/store/round_board.h"
#include "runner/store/sqlite_record_history.h"
#include "runner/units/control_queue.h"
#include "runner/units/port_worker.h"
#include "runner/units/runner_services.h"
#include "runner/units/unit_session.h"

namespace {

Stopper g_stop;

void OnStopSignal(int) { g_stop.Request(); }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A closed terminal or a reader that went away (| head -1) stops the run
  // as Ctrl-C does: the simulator is stopped, the history closed.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

int Fail(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 1;
}

// A command line that cannot be run: one line, exit status 2.
constexpr int kUsageStatus = 2;
int UsageError(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return kUsageStatus;
}

std::string PluginPath(const Options& options) {
  return options.plugin.empty() ? ExecutableDirectory() + "vedadud.so" : options.plugin;
}

// The one unit the flags describe.
std::string UnitFromFlags(const Options& options, UnitConfig& unit) {
  unit.data_id = options.data_id;
  unit.unit = options.unit;
  unit.interval = options.interval;
  unit.controls = options.controls;
  if (!options.tcp.empty()) {
    unit.tcp = options.tcp;  // checked by the parser
  } else {
    SerialLine line;
    line.device = options.rtu;
    line.baud = options.baud;
    line.parity = ParseParity(options.parity);
    line.data_bits = options.data_bits;
    line.stop_bits = options.stop_bits;
    if (line.parity == 0) return "--parity: '" + options.parity + "' is not N, E or O";
    unit.rtu = line;
  }
  if (!options.settings.empty()) {
    if (std::string why = ReadJsonFile(options.settings, "settings file", unit.settings);
        !why.empty()) {
      return why;
    }
    unit.settings_origin = options.settings;
  } else if (!options.settings_json.isNull()) {
    unit.settings = options.settings_json;
    unit.settings_origin = "the built-in settings";
  }
  return {};
}

UnitView DescribeUnit(const UnitConfig& unit) {
  UnitView view;
  view.data_id = unit.data_id;
  view.name = unit.name;
  view.unit = unit.unit;
  view.link = unit.tcp ? "tcp://" + *unit.tcp : "rtu://" + unit.rtu->device;
  view.interval = unit.interval;
  return view;
}

ModbusLink MakeLink(const UnitConfig& unit, int device_baud, const Options& options) {
  ModbusLink link = [&] {
    if (unit.tcp) {
      std::string why;
      const TcpAddress address = *ParseTcpAddress(*unit.tcp, why);
      return ModbusLink::Tcp(address.host, address.port, unit.unit);
    }
    const SerialLine& line = *unit.rtu;
    return ModbusLink::Rtu(line.device, line.baud > 0 ? line.baud : device_baud, line.parity,
                           line.data_bits, line.stop_bits, unit.unit);
  }();
  link.SetTimeout(options.timeout_ms);
  link.SetRetries(options.retries);
  link.SetGap(options.gap_ms);
  return link;
}

// --web and --web-token, as given.
struct WebFlags {
  std::optional<std::string> address;
  std::string token_file;
};

// The MQTT settings: the site file's "mqtt" object, then the flags over it.
std::string MqttFromSiteAndFlags(const Options& options, const MqttFlags& flags, MqttConfig& mqtt) {
  if (!options.config.empty()) {
    if (std::string why = LoadSiteMqtt(options.config, mqtt); !why.empty()) return why;
  }
  flags.ApplyTo(mqtt);
  if (!mqtt.Enabled()) return flags.GivenWithout();
  std::string warning;
  if (std::string why = ResolveMqttConfig(mqtt, warning); !why.empty()) return why;
  if (!warning.empty()) std::cerr << "vedahost: " << warning << std::endl;
  return {};
}

// The alarms page: the alarm service's active alarms, the history file's
// recent events (none without a history file).
WebAlarmSource WebAlarmsFrom(const AlarmService& alarms, HistoryStore* history) {
  WebAlarmSource source;
  source.active = [&alarms](std::optional<std::uint32_t> data_id) {
    std::vector<WebAlarm> out;
    for (const auto& e : alarms.Active(data_id)) out.push_back(e);
    return out;
  };
  source.recent = [history](int count) {
    std::vector<WebAlarm> out;
    if (history == nullptr) return out;
    for (const auto& e : history->RecentEvents(count)) out.insert(out.begin(), e);
    return out;
  };
  return source;
}

int RunUnits(Options options, const WebFlags& web_flags, const MqttFlags& mqtt_flags) {
  Simulator simulator;
  if (options.simulate) {
    std::string address;
    if (std::string why = simulator.Start(ExecutableDirectory() + "vedasim", address);
        !why.empty()) {
      return Fail(why);
    }
    std::cerr << "vedahost: polling the built-in simulated unit at " << address << std::endl;
    options.tcp = address;
    if (options.settings.empty()) {
      // Report every alarm of the unit under the fixed id: no rule file needed.
      options.settings_json = Json::Value(Json::objectValue);
      options.settings_json["appSetting"]["b_mode"] = 0;
    }
  }

  std::vector<UnitConfig> units;
  if (!options.config.empty()) {
    if (std::string why = LoadSiteConfig(options.config, units); !why.empty()) return Fail(why);
  } else {
    UnitConfig unit;
    if (std::string why = UnitFromFlags(options, unit); !why.empty()) return Fail(why);
    units.push_back(std::move(unit));
  }

  MqttConfig mqtt;
  if (std::string why = MqttFromSiteAndFlags(options, mqtt_flags, mqtt); !why.empty()) {
    return Fail(why);
  }

  RunSettings run;
  run.print_document = options.print_document;
  run.live = !options.trace && !options.print_document;
  run.site = !options.config.empty();
  run.rounds = options.rounds;
  run.cache_max_age = options.cache_max_age;
  run.communication_alarm_after = options.communication_alarm_after;
  OutputRouting::SetSite(run.site);
  std::map<std::uint32_t, std::string> labels;
  for (const UnitConfig& unit : units) labels[unit.data_id] = UnitLabel(unit);

  const std::string path = PluginPath(options);
  Plugin plugin;
  if (std::string why = plugin.Load(path); !why.empty()) return Fail(why);
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) return Fail("plug-in " + path + " provides no Modbus device factory");

  // Checked before any device reads its settings; said once all have started.
  UnitStartup startup(DeviceTypeOf(*provider));
  std::vector<std::string> mode_lines;
  for (const UnitConfig& unit : units) {
    std::string line;
    const std::string prefix = run.site ? UnitLabel(unit) + ": " : std::string();
    if (std::string why = startup.Prepare(unit, line); !why.empty()) return Fail(prefix + why);
    if (!line.empty()) mode_lines.push_back(prefix + line);
  }

  std::unique_ptr<HistoryStore> history;
  if (!options.no_history) {
    history = std::make_unique<HistoryStore>();
    history->SetRetentionDays(options.history_days);
    if (std::string why = history->Open(options.history); !why.empty()) return Fail(why);
  }
  std::unique_ptr<MqttPublisher> publisher;  // outlives the alarm service that feeds it
  AlarmService alarms(history.get(), [&run, &labels](const AlarmService::Event& e) {
    if (!run.live) return;
    const auto label = labels.find(e.data_id);  // read only: the port threads share it
    RunnerOutput() << (label != labels.end() ? label->second
                                             : "data id " + std::to_string(e.data_id))
                   << ": alarm " << (e.active ? "raised" : "cleared") << ": " << e.name << " ("
                   << e.alarm_id << ")" << (e.message.empty() ? std::string() : ": " + e.message)
                   << std::endl;
  });
  if (std::string why = alarms.RestoreActive(); !why.empty()) return Fail(why);

  Trace trace(RunnerOutput(), run.site);
  const DriverLinesToTrace traced(options.trace ? &trace : nullptr);
  auto services = std::make_shared<RunnerServices>(
      RunnerServices::Sinks{options.trace ? &trace : nullptr, history.get(), &alarms});
  // A controller per unit: a device looks its controller up (a weak_ptr lock)
  // for every call it makes, and one shared by all units made the port
  // threads contend for its reference count.
  std::vector<std::shared_ptr<SMDController>> controllers;

  // What every output reads: each unit's last completed round.
  RoundBoard board;
  for (const UnitConfig& unit : units) board.Register(DescribeUnit(unit));

  // Commands from the outputs, to the units' control queues.
  SessionCommands commands;
  std::vector<std::unique_ptr<UnitSession>> sessions;
  for (const UnitConfig& unit : units) {
    auto session =
        std::make_unique<UnitSession>(unit, run, *services, history.get(), &alarms, &board);
    const UnitLogScope logging(unit);
    controllers.push_back(std::make_shared<SMDController>(services));
    if (std::string why = session->Start(*provider, controllers.back()); !why.empty()) {
      return Fail(run.site ? UnitLabel(unit) + ": " + why : why);
    }
    for (const auto& [code, input] : unit.controls) {
      if (std::string why = session->AddControl(code, input); !why.empty()) {
        return Fail((run.site ? UnitLabel(unit) + ": control " : "--control ") +
                    std::to_string(code) + ": " + why);
      }
    }
    session->OnCommunicationAlarm(
        [&alarms, &services, id = unit.data_id](bool active, const std::string& error) {
          alarms.ReportCommunication(id, active, services->CalendarTime(), error);
        });
    commands.Add(unit.data_id, session.get());
    sessions.push_back(std::move(session));
  }
  // The publisher uses the sessions through `commands`: it stops before they go.
  struct PublisherStop {
    std::unique_ptr<MqttPublisher>& publisher;
    ~PublisherStop() {
      if (publisher) publisher->Stop();
    }
  } publisher_stop{publisher};
  if (mqtt.Enabled()) {
    board.WantDocuments();
    MqttInputs inputs;
    inputs.board = &board;
    inputs.commands = &commands;
    inputs.active_alarms = [&alarms](std::uint32_t data_id) {
      std::vector<MqttAlarm> active;
      for (const AlarmService::Event& e : alarms.Active(data_id)) active.push_back(e);
      return active;
    };
    publisher =
        std::make_unique<MqttPublisher>(mqtt, inputs, history ? options.history : "", std::cerr);
    if (std::string why = publisher->Start(); !why.empty()) return Fail(why);
    alarms.AddListener([p = publisher.get()](const AlarmService::Event& e) { p->OnAlarmEvent(e); });
  }

  for (const std::string& line : mode_lines) std::cerr << "vedahost: " << line << std::endl;

  // The web page and metrics: the board, the history file, the alarm service.
  std::unique_ptr<ScratchRenderer> renderer;
  std::unique_ptr<SqliteRecordHistory> records;
  std::unique_ptr<WebServer> web;
  if (web_flags.address) {
    WebAddress address;
    if (std::string why = ParseWebAddress(*web_flags.address, address); !why.empty()) {
      return Fail("--web: " + why);
    }
    std::string token;
    if (!web_flags.token_file.empty()) {
      std::string warning;
      if (std::string why = ReadTokenFile(web_flags.token_file, token, warning); !why.empty()) {
        return Fail("--web-token: " + why);
      }
      if (!warning.empty()) std::cerr << "vedahost: " << warning << std::endl;
    }
    board.WantDocuments();
    WebServer::Inputs inputs;
    inputs.board = &board;
    inputs.active_count = [&alarms](std::uint32_t data_id) { return alarms.ActiveCount(data_id); };
    inputs.alarms = WebAlarmsFrom(alarms, history.get());
    if (history) {
      // The driver writes its lines to std::cout; the scratch devices' are dropped.
      renderer = std::make_unique<ScratchRenderer>(*provider, std::cout);
      records = std::make_unique<SqliteRecordHistory>(history->Path());
      inputs.renderer = renderer.get();
      inputs.history = records.get();
    }
    for (const UnitConfig& unit : units) inputs.units[unit.data_id] = WebSettingsFor(unit.settings);
    inputs.commands = &commands;
    web = std::make_unique<WebServer>(std::move(inputs), address, token, std::cerr);
    if (std::string why = web->Start(); !why.empty()) return Fail(why);
    (run.live ? RunnerOutput() : std::cerr)
        << "vedahost: web page at " << web->Url()
        << (web->ReadOnly() ? " (read-only)" : " (commands need the token)") << std::endl;
  }

  // A thread per TCP unit; the units of one serial line share its thread.
  std::vector<std::unique_ptr<PortWorker>> workers;
  std::map<std::string, std::vector<UnitSession*>> lines;
  for (const auto& session : sessions) {
    if (session->Config().tcp) {
      workers.push_back(std::make_unique<PortWorker>(MakeLink(session->Config(), 0, options),
                                                     std::vector<UnitSession*>{session.get()}));
    } else {
      lines[session->Config().rtu->device].push_back(session.get());
    }
  }
  for (auto& [device, on_line] : lines) {
    workers.push_back(std::make_unique<PortWorker>(
        MakeLink(on_line.front()->Config(), on_line.front()->DeviceBaudRate(), options), on_line));
  }
  SiteSummary summary(
      board, [&alarms](std::uint32_t data_id) { return alarms.ActiveCount(data_id); },
      RunnerOutput(), std::chrono::seconds(5));
  for (auto& worker : workers) {
    if (std::string why = worker->Start(g_stop); !why.empty()) {
      g_stop.Request();
      for (auto& started : workers) started->Join();
      return Fail(why);
    }
  }
  if (run.live && run.site) {
    if (std::string why = summary.Start(); !why.empty()) {
      g_stop.Request();
      for (auto& worker : workers) worker->Join();
      return Fail(why);
    }
  }
  for (auto& worker : workers) worker->Join();
  summary.Stop();
  if (publisher) publisher->Stop();
  if (web) web->Stop();

  int status = 0;
  for (const auto& session : sessions) status = std::max(status, session->ExitStatus());
  // Devices go before the plug-in that holds their code.
  sessions.clear();
  return status;
}

// Options that the rest of the command line makes meaningless are refused
// rather than silently ignored. Returns the complaint, or an empty text.
std::string OptionsThatDoNotApply(const CLI::App& app, const Options& options,
                                  const CLI::App* command) {
  if (command != nullptr) {
    // The subcommands read the history file only.
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() > 0 && name != "--plugin" && name != "--history") {
        return name + " does not apply to 'vedahost " + command->get_name() + "'";
      }
    }
    return {};
  }
  struct Rule {
    const char* option;
    bool applies;
    const char* why;
  };
  const bool serial = !options.rtu.empty();
  const bool site = !options.config.empty();
  const Rule rules[] = {
      {"--baud", serial, "applies to --rtu only (a site file gives it in each unit's \"rtu\")"},
      {"--parity", serial, "applies to --rtu only (a site file gives it in each unit's \"rtu\")"},
      {"--data-bits", serial,
       "applies to --rtu only (a site file gives it in each unit's \"rtu\")"},
      {"--stop-bits", serial,
       "applies to --rtu only (a site file gives it in each unit's \"rtu\")"},
      {"--unit", !site, "does not apply with --config: give each unit's \"unit\" in the site file"},
      {"--data-id", !site,
       "does not apply with --config: give each unit's \"data_id\" in the site file"},
      {"--settings", !site,
       "does not apply with --config: give each unit's \"settings\" in the site file"},
      {"--interval", !site,
       "does not apply with --config: give each unit's \"interval\" in the site file"},
      {"--control", !site,
       "needs a single unit; give a site's commands in each unit's \"controls\""},
      {"--cache-max-age", !options.no_history,
       "does not apply with --no-history: there is no history to load from"},
  };
  for (const Rule& rule : rules) {
    if (!rule.applies && app.get_option(rule.option)->count() > 0) {
      return std::string(rule.option) + " " + rule.why;
    }
  }
  if (options.tcp.empty() && options.rtu.empty() && !site && !options.simulate) {
    return "give a unit: --tcp HOST:PORT, --rtu DEVICE, --config SITE.json or --simulate";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"vedahost: runs the vedadud driver plug-in against air-conditioning units"};
  app.footer(kSettingsHelp);
  app.add_option("--plugin", options.plugin,
                 "plug-in to load (default: vedadud.so beside vedahost)");

  auto* tcp = app.add_option("--tcp", options.tcp, "a unit's Modbus TCP address, HOST:PORT")
                  ->transform(TcpAddressText());
  auto* rtu = app.add_option("--rtu", options.rtu, "a unit's serial device, Modbus RTU");
  auto* config = app.add_option("--config", options.config, "a site file listing several units");
  auto* simulate =
      app.add_flag("--simulate", options.simulate, "poll a built-in simulated unit (vedasim)");
  tcp->excludes(rtu, config, simulate);
  rtu->excludes(config, simulate);
  config->excludes(simulate);
  app.add_option("--unit", options.unit, "Modbus unit id")
      ->default_val(1)
      ->transform(WholeNumber(0, 255));
  app.add_option("--data-id", options.data_id, "the device's data id")
      ->default_val(1)
      ->transform(WholeNumber(0, 4294967295LL));
  app.add_option("--settings", options.settings, "device settings, a JSON file (default: {})");
  app.add_option("--baud", options.baud, "serial baud rate (default: the device's, 9600)")
      ->transform(WholeNumber(kLowestBaud, kHighestBaud));
  app.add_option("--parity", options.parity, "serial parity N, E or O")
      ->default_val("N")
      ->transform(ParityText());
  app.add_option("--data-bits", options.data_bits, "serial data bits")
      ->default_val(8)
      ->transform(WholeNumber(5, 8));
  app.add_option("--stop-bits", options.stop_bits, "serial stop bits")
      ->default_val(1)
      ->transform(WholeNumber(1, 2));
  app.add_option("--timeout-ms", options.timeout_ms, "reply timeout of each request")
      ->default_val(1000)
      ->transform(WholeNumber(1, 600000));
  app.add_option("--retries", options.retries, "times a request that timed out is sent again")
      ->default_val(1)
      ->transform(WholeNumber(0, 10));
  app.add_option("--gap-ms", options.gap_ms, "pause before each request")
      ->default_val(0)
      ->transform(WholeNumber(0, 60000));
  long rounds = 0;
  CLI::Option* rounds_option =
      app.add_option("--rounds", rounds, "stop after this many completed rounds")
          ->transform(WholeNumber(1, 1000000000));
  app.add_option("--interval", options.interval, "seconds between round starts")
      ->default_val(1.0)
      ->transform(Seconds(0, kLongestInterval));
  app.add_flag("--trace", options.trace, "write every framework call as a JSON line");
  app.add_flag("--print-document", options.print_document,
               "write the data document as a JSON line after each completed round");
  app.add_flag("--quiet", options.quiet,
               "drop the driver's own diagnostic lines (otherwise on standard error)");
  app.add_option("--control", options.controls,
                 "CODE INPUT: a command for the unit after the first round, e.g. --control 310 "
                 "'{\"signal_id\":\"150800310010\",\"SetValue\":24.5}' or --control 206 "
                 "3510,1; may be given more than once");
  auto* history_option =
      app.add_option("--history", options.history, "history and alarm file (SQLite)")
          ->default_val("vedahost.sqlite");
  app.add_flag("--no-history", options.no_history, "keep no history file")
      ->excludes(history_option);
  app.add_option("--cache-max-age", options.cache_max_age,
                 "seconds a stored record may be old to be loaded at start")
      ->default_val(600)
      ->transform(WholeNumber(0, 31536000));

  double communication_alarm_after = 0;
  CLI::Option* communication_alarm_option =
      app.add_option("--comm-alarm-after", communication_alarm_after,
                     "seconds of failed rounds before a unit's communication alarm is raised "
                     "(default: three intervals, at least 10)")
          ->transform(Seconds(0, kLongestInterval));
  app.add_option("--history-days", options.history_days,
                 "days records and alarm events are kept in the history file (0: all)")
      ->default_val(30)
      ->transform(WholeNumber(0, 36500));

  std::optional<unsigned int> history_unit;
  unsigned int history_unit_value = 0;
  int history_last = 20;
  CLI::App* history = app.add_subcommand("history", "print stored records as data documents");
  history->add_option("--history", options.history, "history file")->default_val("vedahost.sqlite");
  CLI::Option* history_unit_option =
      history->add_option("--data-id", history_unit_value, "only this unit")
          ->transform(WholeNumber(0, 4294967295LL));
  history->add_option("--last", history_last, "how many records")
      ->default_val(20)
      ->transform(WholeNumber(1, 1000000));
  int alarms_last = 20;
  CLI::App* alarms = app.add_subcommand("alarms", "list active alarms and recent alarm events");
  alarms->add_option("--history", options.history, "history file")->default_val("vedahost.sqlite");
  alarms->add_option("--last", alarms_last, "how many events")
      ->default_val(20)
      ->transform(WholeNumber(1, 1000000));
  WebFlags web_flags;
  std::string web_address;
  CLI::Option* web_option =
      app.add_option("--web", web_address,
                     "serve the web page, API and /metrics at ADDRESS:PORT (default "
                     "127.0.0.1:8080; port 0 picks a free one)")
          ->expected(0, 1);
  app.add_option("--web-token", web_flags.token_file,
                 "a file whose first line is the token that commands from the web need "
                 "(without it the page is read-only)")
      ->needs(web_option);
  MqttFlags mqtt_flags;
  mqtt_flags.Add(app);
  app.require_subcommand(0, 1);
  app.fallthrough();  // --plugin may follow a subcommand

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    const bool unexpected = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    return UsageError(std::string(e.what()) + (unexpected ? " (vedahost --help lists them)" : ""));
  }
  if (rounds_option->count() > 0) options.rounds = rounds;
  if (communication_alarm_option->count() > 0) {
    options.communication_alarm_after = communication_alarm_after;
  }
  // A command that cannot be one is a usage error, before any unit is tried.
  for (const auto& [code, input] : options.controls) {
    if (std::string why = ControlQueue::Check(code, input); !why.empty()) {
      return UsageError("--control " + std::to_string(code) + ": " + why);
    }
  }
  if (history_unit_option->count() > 0) history_unit = history_unit_value;
  if (web_option->count() > 0)
    web_flags.address = web_address.empty() ? "127.0.0.1:8080" : web_address;
  const CLI::App* command = history->parsed() ? history : alarms->parsed() ? alarms : nullptr;
  if (std::string why = OptionsThatDoNotApply(app, options, command); !why.empty()) {
    return UsageError(why);
  }

  try {
    if (history->parsed()) {
      return PrintHistory(options.history, PluginPath(options), history_unit, history_last);
    }
    if (alarms->parsed()) return PrintAlarms(options.history, alarms_last);
    InstallStopHandlers();
    OutputRouting routing;
    OutputRouting::SetQuiet(options.quiet);
    return RunUnits(options, web_flags, mqtt_flags);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
