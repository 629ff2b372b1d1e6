// One run of vedahost: its units polled until they finish or a stop is
// requested, with the outputs that show them.
//
// The members are declared in the order they come up, so that the
// destructor's reverse order is the stop order: the port threads end first,
// then the outputs (which reach the units through their command queues),
// then the units' devices, the services they reported to, the history file,
// and last the plug-in that holds the devices' code. Not thread-safe: made,
// started and waited for on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/smd_controller.h"
#include "runner/app/plugin.h"
#include "runner/app/simulator.h"
#include "runner/base/std_streams.h"
#include "runner/base/stopper.h"
#include "runner/base/trace.h"
#include "runner/config/options.h"
#include "runner/config/site_config.h"
#include "runner/device/unit_commands.h"
#include "runner/link/event_loop.h"
#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_options.h"
#include "runner/outputs/output.h"
#include "runner/outputs/web/web_options.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"
#include "runner/store/round_board.h"
#include "runner/units/port_worker.h"
#include "runner/units/unit_host.h"
#include "runner/units/unit_session.h"

namespace vedahost {

class Run {
 public:
  // The flags must outlive the run.
  Run(Options options, const WebFlags& web, const MqttFlags& mqtt);
  ~Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Brings everything up, the port threads last. Returns an empty text or
  // why the run cannot go on (what had started stops with the run). A stop
  // requested on `stop` ends the port threads.
  [[nodiscard]] std::string Start(Stopper& stop);
  // Waits for the port threads to end, then stops the outputs. The exit
  // status: 0 when every unit did what was asked, 1 otherwise.
  int Wait();

 private:
  [[nodiscard]] std::string ReadUnits();
  [[nodiscard]] std::string LoadPlugin();
  [[nodiscard]] std::string OpenStore();
  [[nodiscard]] std::string StartSessions();
  void AddOutputs();
  [[nodiscard]] std::string StartWorkers(Stopper& stop);

  Options options_;
  const WebFlags& web_;
  const MqttFlags& mqtt_flags_;

  Simulator simulator_;
  std::vector<UnitConfig> units_;
  MqttConfig mqtt_;
  RunSettings run_;
  Plugin plugin_;
  std::shared_ptr<SMDSPDeviceProvider> provider_;
  std::vector<std::string> mode_lines_;  // said once every unit has started
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<AlarmService> alarms_;
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<DriverLinesToTrace> traced_;
  RoundBoard board_;  // what every output reads: each unit's last completed round
  SessionCommands commands_;
  std::vector<std::unique_ptr<UnitSession>> sessions_;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::unique_ptr<PortWorker>> workers_;    // serial lines: a thread each
  std::vector<std::unique_ptr<PortWorker>> tcp_ports_;  // tasks of the I/O threads
  std::vector<std::unique_ptr<EventLoop>> io_threads_;
};

// Runs the units the options name until they finish or `stop` is requested:
// the exit status, after one line on standard error if the run failed.
int RunUnits(Options options, const WebFlags& web, const MqttFlags& mqtt, Stopper& stop);

}  // namespace vedahost
