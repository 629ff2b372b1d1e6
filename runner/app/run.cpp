#include "runner/app/run.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "runner/app/file_limit.h"
#include "runner/config/options.h"
#include "runner/config/transport.h"
#include "runner/device/unit_startup.h"
#include "runner/link/modbus_link.h"
#include "runner/outputs/console/console_outputs.h"
#include "runner/outputs/mqtt/mqtt_output.h"
#include "runner/outputs/web/web_output.h"

namespace vedahost {

namespace {

// The one unit the flags describe.
std::string UnitFromFlags(const Options& options, UnitConfig& unit) {
  unit.data_id = options.data_id;
  unit.unit = options.unit;
  unit.interval = options.interval;
  unit.controls = options.controls;
  if (!options.tcp.empty()) {
    std::string why;  // checked by the parser, but --simulate sets it too
    const std::optional<TcpEndpoint> endpoint = ParseTcpEndpoint(options.tcp, why);
    if (!endpoint) return "--tcp: " + why;
    unit.transport = *endpoint;
  } else if (!options.rtu_tcp.empty()) {
    std::string why;
    const std::optional<TcpEndpoint> endpoint = ParseTcpEndpoint(options.rtu_tcp, why);
    if (!endpoint) return "--rtu-tcp: " + why;
    unit.transport = RtuOverTcp{*endpoint};
  } else {
    SerialLine line;
    line.device = options.rtu;
    line.baud = options.baud;
    line.parity = ParseParity(options.parity);
    line.data_bits = options.data_bits;
    line.stop_bits = options.stop_bits;
    if (line.parity == 0) return "--parity: '" + options.parity + "' is not N, E or O";
    unit.transport = line;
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
  view.link = Describe(unit.transport);
  view.interval = unit.interval;
  return view;
}

ModbusLink MakeLink(const UnitConfig& unit, int device_baud, const Options& options,
                    const Stopper& stop) {
  Transport transport = unit.transport;
  if (auto* line = std::get_if<SerialLine>(&transport); line != nullptr && line->baud == 0) {
    line->baud = device_baud;
  }
  ModbusLink link = ModbusLink::Over(transport, unit.unit);
  link.SetTimeout(options.timeout_ms);
  link.SetRetries(options.retries);
  link.SetGap(options.gap_ms);
  link.StopOn(stop);
  return link;
}

// `given` (--io-threads) when not 0; otherwise one I/O thread per
// kUnitsPerIoThread TCP ports, at most one per core and at most four. A thread
// keeps up with a few thousand units at a 1 s interval; fewer threads each
// find more replies ready per epoll_wait and sleep less often (at 1000
// units, one thread took a fifth less CPU per round than four).
std::size_t IoThreadCount(int given, std::size_t ports) {
  if (given > 0) return static_cast<std::size_t>(given);
  constexpr std::size_t kMostIoThreads = 4;
  constexpr std::size_t kUnitsPerIoThread = 1000;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = (ports + kUnitsPerIoThread - 1) / kUnitsPerIoThread;
  return std::max<std::size_t>(1, std::min({kMostIoThreads, cores, wanted}));
}

}  // namespace

Run::Run(Options options, const WebFlags& web, const MqttFlags& mqtt)
    : options_(std::move(options)), web_(web), mqtt_flags_(mqtt) {}

std::string Run::Start(Stopper& stop) {
  if (std::string why = ReadUnits(); !why.empty()) return why;
  // Raised before anything is opened; a site too large for the hard limit
  // still runs the units it can, having said so.
  if (std::string line = RaiseOpenFileLimit(units_.size() + kOpenFileMargin); !line.empty()) {
    std::cerr << "vedahost: " << line << std::endl;
  }
  if (std::string why = mqtt_flags_.Resolve(options_.config, mqtt_); !why.empty()) return why;
  run_.print_document = options_.print_document;
  run_.live = options_.Live();
  run_.site = !options_.config.empty();
  run_.rounds = options_.rounds;
  run_.cache_max_age = options_.cache_max_age;
  run_.communication_alarm_after = options_.communication_alarm_after;
  OutputRouting::SetSite(run_.site);
  if (std::string why = LoadPlugin(); !why.empty()) return why;
  if (std::string why = OpenStore(); !why.empty()) return why;
  if (std::string why = StartSessions(); !why.empty()) return why;
  AddOutputs();
  for (auto& output : outputs_) {
    if (output->AfterUnits()) continue;
    if (std::string why = output->Start(); !why.empty()) return why;
  }
  // Said once everything that can refuse the run has accepted it.
  for (const std::string& line : mode_lines_) std::cerr << "vedahost: " << line << std::endl;
  if (std::string why = StartWorkers(stop); !why.empty()) return why;
  for (auto& output : outputs_) {
    if (!output->AfterUnits()) continue;
    if (std::string why = output->Start(); !why.empty()) return why;
  }
  return {};
}

std::string Run::ReadUnits() {
  if (options_.simulate) {
    std::string address;
    if (std::string why = simulator_.Start(ExecutableDirectory() + "vedasim", address);
        !why.empty()) {
      return why;
    }
    std::cerr << "vedahost: polling the built-in simulated unit at " << address << std::endl;
    options_.tcp = address;
    if (options_.settings.empty()) {
      // Report every alarm of the unit under the fixed id: no rule file needed.
      options_.settings_json = Json::Value(Json::objectValue);
      options_.settings_json["appSetting"]["b_mode"] = 0;
    }
  }
  if (!options_.config.empty()) return LoadSiteConfig(options_.config, units_);
  UnitConfig unit;
  if (std::string why = UnitFromFlags(options_, unit); !why.empty()) return why;
  units_.push_back(std::move(unit));
  return {};
}

std::string Run::LoadPlugin() {
  const std::string path = PluginPath(options_.plugin);
  if (std::string why = plugin_.Load(path); !why.empty()) return why;
  provider_ = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin_.Providers().front());
  if (!provider_) return "plug-in " + path + " provides no Modbus device factory";
  // Checked before any device reads its settings; said once all have started.
  UnitStartup startup(DeviceTypeOf(*provider_));
  for (const UnitConfig& unit : units_) {
    std::string line;
    const std::string prefix = run_.site ? UnitLabel(unit) + ": " : std::string();
    if (std::string why = startup.Prepare(unit, line); !why.empty()) return prefix + why;
    if (!line.empty()) mode_lines_.push_back(prefix + line);
  }
  return {};
}

std::string Run::OpenStore() {
  if (!options_.no_history) {
    history_ = std::make_unique<HistoryStore>();
    history_->SetRetentionDays(options_.history_days);
    if (std::string why = history_->Open(options_.history); !why.empty()) return why;
  }
  alarms_ = std::make_unique<AlarmService>(history_.get());
  return alarms_->RestoreActive();
}

std::string Run::StartSessions() {
  trace_ = std::make_unique<Trace>(RunnerOutput(), run_.site);
  Trace* trace = options_.trace ? trace_.get() : nullptr;
  traced_ = std::make_unique<DriverLinesToTrace>(trace);
  const UnitHost::Sinks sinks{trace, alarms_.get()};
  for (const UnitConfig& unit : units_) board_.Register(DescribeUnit(unit));
  for (const UnitConfig& unit : units_) {
    auto session = std::make_unique<UnitSession>(unit, run_, sinks, history_.get(), &board_);
    const UnitLogScope logging(session->Tag());
    const std::string label = run_.site ? UnitLabel(unit) + ": " : std::string();
    if (std::string why = session->Start(*provider_); !why.empty()) {
      return label + why;
    }
    for (const auto& [code, input] : unit.controls) {
      if (std::string why = session->AddControl(code, input); !why.empty()) {
        return (run_.site ? label + "control " : std::string("--control ")) + std::to_string(code) +
               ": " + why;
      }
    }
    session->OnCommunicationAlarm([alarms = alarms_.get(), host = &session->Host(),
                                   id = unit.data_id](bool active, const std::string& error) {
      alarms->ReportCommunication(id, active, host->CalendarTime(), error);
    });
    commands_.Add(unit.data_id, session.get());
    sessions_.push_back(std::move(session));
  }
  return {};
}

void Run::AddOutputs() {
  OutputSources sources;
  sources.board = &board_;
  sources.alarms = alarms_.get();
  sources.history = history_.get();
  sources.commands = &commands_;
  sources.units = &units_;
  sources.live = run_.live;
  sources.site = run_.site;
  if (run_.live) outputs_.push_back(std::make_unique<AlarmLines>(sources));
  if (mqtt_.Enabled()) outputs_.push_back(std::make_unique<MqttOutput>(mqtt_, sources));
  if (web_.Address()) outputs_.push_back(std::make_unique<WebOutput>(web_, sources));
  if (run_.live && run_.site) outputs_.push_back(std::make_unique<SiteSummaryOutput>(sources));
}

std::string Run::StartWorkers(Stopper& stop) {
  // Units whose transports share a key (one serial line, one gateway
  // connection) share a thread and link; any other unit (a TCP connection of
  // its own) is a task of one of a few I/O threads, dealt out in turn.
  std::vector<Transport> transports;
  for (const auto& session : sessions_) transports.push_back(session->Config().transport);
  const std::vector<std::optional<std::string>> keys = PortKeys(transports);
  std::map<std::string, std::vector<UnitSession*>> shared;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const auto& session = sessions_[i];
    if (const std::optional<std::string>& key = keys[i]) {
      shared[*key].push_back(session.get());
    } else {
      // A connection of its own: a task of the I/O threads.
      tcp_ports_.push_back(
          std::make_unique<PortWorker>(MakeLink(session->Config(), 0, options_, stop),
                                       std::vector<UnitSession*>{session.get()}));
    }
  }
  // Only the web page and MQTT give commands while the units run.
  const bool commands_later = mqtt_.Enabled() || web_.Address().has_value();
  const std::size_t threads =
      std::min(tcp_ports_.size(), IoThreadCount(options_.io_threads, tcp_ports_.size()));
  for (std::size_t i = 0; i < threads; ++i) {
    io_threads_.push_back(std::make_unique<EventLoop>(stop));
  }
  for (std::size_t i = 0; i < tcp_ports_.size(); ++i) {
    tcp_ports_[i]->LookForCommands(commands_later);
    tcp_ports_[i]->RunOn(*io_threads_[i % threads], stop);
  }
  for (auto& io : io_threads_) {
    if (std::string why = io->Start(); !why.empty()) {
      stop.Request();
      return why;
    }
  }
  for (auto& [key, on_port] : shared) {
    workers_.push_back(std::make_unique<PortWorker>(
        MakeLink(on_port.front()->Config(), on_port.front()->DeviceBaudRate(), options_, stop),
        on_port));
  }
  for (auto& worker : workers_) {
    worker->LookForCommands(commands_later);
    if (std::string why = worker->Start(stop); !why.empty()) {
      stop.Request();
      return why;
    }
  }
  return {};
}

int Run::Wait() {
  for (auto& io : io_threads_) io->Join();
  for (auto& worker : workers_) worker->Join();
  // Every command given ends with its line, also the ones a stop left unsent.
  for (const auto& session : sessions_) session->EndCommandsAtStop();
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) (*it)->Stop();
  int status = 0;
  for (const auto& session : sessions_) status = std::max(status, session->ExitStatus());
  return status;
}

int RunUnits(Options options, const WebFlags& web, const MqttFlags& mqtt, Stopper& stop) {
  Run run(std::move(options), web, mqtt);
  if (std::string why = run.Start(stop); !why.empty()) {
    stop.Request();
    run.Wait();
    std::cerr << "vedahost: " << why << std::endl;
    return 1;
  }
  return run.Wait();
}

}  // namespace vedahost
