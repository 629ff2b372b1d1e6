// One unit of a run: its device, its command queue and its output, driven a
// round at a time by the thread that serves the unit's port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "host/provider.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/config/site_config.h"
#include "runner/device/device_document.h"
#include "runner/device/unit_commands.h"
#include "runner/link/modbus_link.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"
#include "runner/store/round_board.h"
#include "runner/units/control_queue.h"
#include "runner/units/unit_host.h"
#include "runner/units/unit_poller.h"

namespace vedahost {

struct RunSettings {
  bool print_document = false;
  bool live = false;           // the human view: a line per round and alarm events
  bool site = false;           // output lines carry the unit's data id
  std::optional<long> rounds;  // stop after this many completed rounds
  std::int64_t cache_max_age = 600;
  // Seconds of failed rounds after which a unit's communication alarm is
  // raised; unset: three intervals, at least 10 s.
  std::optional<double> communication_alarm_after;
};

class UnitSession {
 public:
  using Clock = std::chrono::steady_clock;

  // The unit's host reports to `sinks`; its records go to `history` (null:
  // none). `board` receives the unit's state after every round; it may be null.
  UnitSession(UnitConfig config, const RunSettings& run, UnitHost::Sinks sinks,
              HistoryStore* history, RoundBoard* board = nullptr);

  // Makes the device under a controller of its own whose services are this
  // unit's host, hands it its report settings and settings, then the newest
  // record of the history that is younger than the cache age. Returns an
  // empty text or why the unit cannot run.
  [[nodiscard]] std::string Start(SMDSPDeviceProvider& provider);
  // A command from the command line or the site file: its line is written
  // and it counts for the exit status. A set-point the device would refuse
  // (UnitCommand::DeviceWillRefuse) is refused here, before the unit is polled.
  [[nodiscard]] std::string AddControl(int code, const std::string& input);
  // A command from another output (any thread): the outcome goes to `done`.
  [[nodiscard]] std::string SubmitControl(vedahost::device::UnitCommand command,
                                          ControlQueue::Done done) {
    return controls_.Add(std::move(command), std::move(done));
  }

  // One round on `link` (the port thread). Schedules the next one.
  void RunRound(ModbusLink& link);

  // Commands take the port between rounds, never inside one, so that a
  // stream of them cannot keep rounds from completing.
  // True when a command waits and may take the port: the unit has completed
  // a round, its last round did not fail, and fewer than kCommandsPerGap
  // commands ran since its last round.
  bool CommandDue() const;
  // True until a command has run since the unit's last round.
  bool GapUnused() const { return commands_in_gap_ == 0; }
  // Issues the next command and follows its exchange to its end (the port
  // thread); its outcome is written or handed over at once.
  void RunCommand(ModbusLink& link);
  // Raises the communication alarm once no round has completed for its
  // delay, whatever kept them from completing (failures, rounds that end
  // without a record, a port busy with other work). The port thread, after
  // anything it ran.
  void CheckRoundsCompleting();
  // Ends, unsent, the commands that waited past the queue's age limit.
  void DropExpiredCommands();
  // After the port thread has ended at a stop: the commands that have not
  // ended, end with their line.
  void EndCommandsAtStop();

  // Enough for what a person gives between two rounds; few enough that a
  // stream of commands holds the port for a few request times at most.
  static constexpr int kCommandsPerGap = 4;

  Clock::time_point NextStart() const { return next_start_; }
  bool Finished() const { return finished_; }
  // 0 when the unit did what was asked; 1 when it gave up or a command failed.
  // A unit stopped by a signal counts its commands.
  int ExitStatus() const {
    if (finished_) return exit_status_;
    return controls_.Empty() || controls_.AllAcknowledged() ? 0 : 1;
  }
  const UnitConfig& Config() const { return config_; }
  // The unit as the line streams tag its driver's lines.
  const UnitTag& Tag() const { return tag_; }
  // The baud rate the device asks for (the serial line's default).
  int DeviceBaudRate() const { return device_->BaudRate(); }
  SPModbus& Device() { return *device_; }
  // The unit's host: its clock is the one the unit's records and alarms carry.
  HostServices& Host() { return *host_; }

  // Called on the port thread when the unit's communication alarm is raised
  // (rounds have failed for longer than the alarm's delay) or cleared (the
  // next completed round), with the error that the rounds failed with.
  using CommunicationAlarm = std::function<void(bool active, const std::string& error)>;
  void OnCommunicationAlarm(CommunicationAlarm alarm) { communication_alarm_ = std::move(alarm); }
  // The delay of the communication alarm.
  Clock::duration CommunicationAlarmDelay() const;

 private:
  void AfterCompletedRound(double round_seconds);
  // The key signals for the live view's round line, from the document.
  static std::string Summary(const Json::Value* document);
  void ReportFailure(const UnitPoller::Round& round, bool link_down);
  // After a round or a command: ends the unit when it has done what was
  // asked, and then every command that can no longer be sent.
  void AfterControls(const UnitPoller::Round& round);
  std::optional<std::uint32_t> OutputUnit() const {
    return run_.site ? std::optional(config_.data_id) : std::nullopt;
  }
  void Finish(int status);
  void SetCommunicationAlarm(bool active, const std::string& error);
  std::string Prefix() const;

  UnitConfig config_;
  UnitTag tag_;
  RunSettings run_;
  HistoryStore* history_;
  AlarmService* alarms_;
  RoundBoard* board_;
  // Declared before the device, which reports through them while it lives.
  std::shared_ptr<UnitHost> host_;
  std::shared_ptr<SMDController> controller_;
  std::unique_ptr<SMDSPDevice> owned_;
  SPModbus* device_ = nullptr;
  ControlQueue controls_;
  std::unique_ptr<DeviceDocument> printer_;

  long completed_ = 0;
  long failed_in_row_ = 0;
  long link_errors_ = 0;
  std::string last_error_;
  // The last completed round, or the start while there was none.
  Clock::time_point last_completed_ = Clock::now();
  int commands_in_gap_ = 0;
  bool communication_alarm_active_ = false;
  CommunicationAlarm communication_alarm_;
  Clock::duration backoff_{};
  Clock::time_point next_start_ = Clock::now();
  bool finished_ = false;
  int exit_status_ = 0;
};

// The run's units, by data id: commands go to the unit's control queue.
class SessionCommands : public UnitCommands {
 public:
  // Filled before the port threads start, then only read.
  void Add(std::uint32_t data_id, UnitSession* session) { sessions_[data_id] = session; }

  [[nodiscard]] std::string Submit(std::uint32_t data_id, vedahost::device::UnitCommand command,
                                   std::function<void(const ControlOutcome&)> done) override;

 private:
  std::map<std::uint32_t, UnitSession*> sessions_;
};

}  // namespace vedahost
