#include "runner/units/unit_session.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "runner/base/local_time.h"
#include "runner/base/std_streams.h"
#include "runner/device/report_settings.h"
#include "runner/device/settings_failure.h"
#include "runner/device/shown_document.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/device/unit_command.h"
#include "runner/units/unit_poller.h"

namespace vedahost {

namespace {

namespace device = vedahost::device;

// A unit that cannot be reached is tried again after a growing pause, from
// half a second up to half a minute, never in a busy loop.
const std::chrono::milliseconds kFirstBackoff(500);
const std::chrono::seconds kLongestBackoff(30);
// A unit is not declared lost over a short hiccup, however short its interval.
constexpr double kShortestCommunicationAlarmDelay = 10.0;

// The kind of a failed round, as the outputs count them.
std::string FailureKind(const UnitPoller::Round& round) {
  switch (round.failure) {
    case UnitPoller::Failure::kUnreachable:
      return "unreachable";
    case UnitPoller::Failure::kNoReply:
      return "no reply";
    case UnitPoller::Failure::kNone:
    case UnitPoller::Failure::kBadReply:
      break;
  }
  return "bad reply";
}

}  // namespace

UnitSession::UnitSession(UnitConfig config, const RunSettings& run, UnitHost::Sinks sinks,
                         HistoryStore* history, RoundBoard* board)
    : config_(std::move(config)),
      tag_{config_.data_id, UnitLabel(config_)},
      run_(run),
      history_(history),
      alarms_(sinks.alarms),
      board_(board),
      host_(std::make_shared<UnitHost>(sinks)),
      controller_(std::make_shared<SMDController>(host_)) {}

std::string UnitSession::Prefix() const { return run_.site ? tag_.label + ": " : std::string(); }

std::string UnitSession::Start(SMDSPDeviceProvider& provider) {
  owned_.reset(provider.create());
  device_ = dynamic_cast<SPModbus*>(owned_.get());
  if (device_ == nullptr) return "the plug-in made a device that is not a Modbus device";

  std::string why;
  if (!LoadReportSettings(config_.settings, device_->ReportSettings(), why)) {
    return why;
  }
  int result = 0;
  try {
    result = device_->Init(controller_, config_.data_id, config_.settings);
  } catch (const std::exception& e) {
    return SettingsFailureMessage(*device_, e);
  }
  if (result != 0) {
    return "the device refused the settings of " + config_.settings_origin +
           " (InitSetting returned " + std::to_string(result) + ")";
  }
  printer_ = std::make_unique<DeviceDocument>(*device_, RunnerOutput());
  if (run_.site) printer_->SetUnit(config_.data_id);

  if (history_ != nullptr) {
    const std::int64_t now = host_->CalendarTime();
    if (auto cached = history_->NewestRecord(config_.data_id, now - run_.cache_max_age, now);
        cached && cached->record.size() == device::kRecordSize) {
      const int taken =
          device_->LoadFromCache(cached->record.data(), static_cast<int>(cached->record.size()));
      if (run_.live && taken == 1) {
        RunnerOutput() << Prefix() << "data of " << (now - cached->stored_at)
                       << " s ago loaded from the history" << std::endl;
      }
    }
  }
  // The record loaded back is not stored again: only the unit's own rounds are.
  host_->StoreRecordsIn(history_);
  last_completed_ = Clock::now();
  if (board_ != nullptr) {
    board_->PublishWatched(config_.data_id, host_->CalendarTime(),
                           std::chrono::duration<double>(CommunicationAlarmDelay()).count());
  }
  return {};
}

void UnitSession::RunRound(ModbusLink& link) {
  const Clock::time_point started = Clock::now();
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.interval));
  next_start_ = std::max(next_start_ + interval, started);
  commands_in_gap_ = 0;

  UnitPoller poller(*device_, *host_, link);
  const UnitPoller::Round round = poller.RunRound();
  // A round the stop cut short says nothing of the unit: no failure, no alarm.
  if (round.outcome == UnitPoller::Outcome::kStopped) return;
  if (round.outcome == UnitPoller::Outcome::kFailed) {
    ReportFailure(round, !link.IsOpen());
  } else {
    failed_in_row_ = 0;
    backoff_ = {};
    last_error_.clear();
    if (round.outcome == UnitPoller::Outcome::kCompleted) {
      last_completed_ = Clock::now();
      if (communication_alarm_active_) SetCommunicationAlarm(false, {});
      AfterCompletedRound(std::chrono::duration<double>(Clock::now() - started).count());
    }
  }
  if (!finished_) controls_.AfterRound(*device_, round, RunnerOutput(), OutputUnit());
  AfterControls(round);
  CheckRoundsCompleting();
}

bool UnitSession::CommandDue() const {
  return !finished_ && completed_ > 0 && failed_in_row_ == 0 &&
         commands_in_gap_ < kCommandsPerGap && controls_.Due();
}

void UnitSession::RunCommand(ModbusLink& link) {
  ++commands_in_gap_;
  controls_.IssueNext(*device_);
  UnitPoller poller(*device_, *host_, link);
  const UnitPoller::Round exchange = poller.RunCommand();
  if (exchange.outcome == UnitPoller::Outcome::kCompleted) {
    last_completed_ = Clock::now();  // the device handed over a record meanwhile
  }
  // The command ends with its own exchange, which is not a round: a failed
  // write does not count as a failed round of the commands still waiting.
  UnitPoller::Round ended = exchange;
  if (ended.outcome == UnitPoller::Outcome::kFailed)
    ended.outcome = UnitPoller::Outcome::kInterrupted;
  controls_.AfterRound(*device_, ended, RunnerOutput(), OutputUnit());
  AfterControls(ended);
}

void UnitSession::AfterControls(const UnitPoller::Round& round) {
  const auto unit = OutputUnit();
  if (!finished_) {
    // Without a round count, a single unit given commands stops once they
    // have ended; a site goes on until it is stopped.
    const bool rounds_done =
        run_.rounds ? completed_ >= *run_.rounds : !run_.site && !controls_.Empty();
    if (rounds_done && controls_.Finished()) {
      Finish(controls_.Empty() || controls_.AllAcknowledged() ? 0 : 1);
    }
  }
  // Commands that can no longer be sent end with the run.
  if (finished_) {
    controls_.EndAll(round.outcome == UnitPoller::Outcome::kFailed
                         ? "unit not answering: " + round.error
                         : "not sent: the run ended",
                     RunnerOutput(), unit);
  }
}

std::string UnitSession::AddControl(int code, const std::string& input) {
  std::string why;
  std::optional<device::UnitCommand> command = device::UnitCommand::Parse(code, input, why);
  if (!command) return why;
  if (why = command->DeviceWillRefuse(); !why.empty()) return why;
  return controls_.Add(std::move(*command));
}

void UnitSession::EndCommandsAtStop() { controls_.EndAtStop(RunnerOutput(), OutputUnit()); }

void UnitSession::DropExpiredCommands() { controls_.DropExpired(RunnerOutput(), OutputUnit()); }

void UnitSession::CheckRoundsCompleting() {
  if (communication_alarm_active_ || finished_) return;
  const Clock::duration since = Clock::now() - last_completed_;
  if (since < CommunicationAlarmDelay()) return;
  const long seconds = static_cast<long>(std::chrono::duration<double>(since).count());
  SetCommunicationAlarm(true, failed_in_row_ > 0 && !last_error_.empty()
                                  ? last_error_
                                  : "no round completed for " + std::to_string(seconds) + " s");
}

void UnitSession::AfterCompletedRound(double round_seconds) {
  ++completed_;
  const bool live_line = run_.live && !run_.site;
  const bool board_documents = board_ != nullptr && board_->DocumentsWanted();
  if (run_.print_document) {
    std::string text;
    if (std::string why = printer_->Export(text); !why.empty()) {
      std::cerr << "vedahost: " << Prefix() << "cannot export the document: " << why << std::endl;
    } else {
      printer_->Write(text);
    }
  }
  // The board and the live line read the device's own document: this thread
  // makes the device's calls, and between them its document holds still. The
  // board takes one copy a round, each real at its signal's precision; no
  // text is written for it to be parsed back.
  const Json::Value* own = nullptr;
  if (board_documents || live_line) {
    const DriverLinesUnshown for_itself;  // nobody asked to see this command
    std::string why;
    own = printer_->Document(why);
    if (own == nullptr) {
      std::cerr << "vedahost: " << Prefix() << "cannot read the document: " << why << std::endl;
    } else if (!own->isObject()) {
      own = nullptr;  // before the first rendering: nothing to show
    }
  }
  std::shared_ptr<const Json::Value> document;
  if (board_documents && own != nullptr) document = device::ShownDocument(*own);
  const std::int64_t now = host_->CalendarTime();
  if (board_ != nullptr) board_->PublishCompleted(config_.data_id, document, now, round_seconds);
  if (live_line) {
    const Json::Value* shown = own;
    const std::size_t active = alarms_ != nullptr ? alarms_->ActiveCount(config_.data_id) : 0;
    RunnerOutput() << tag_.label << ": round " << completed_ << " at " << LocalTimeNow() << ", "
                   << active << " alarm" << (active == 1 ? "" : "s") << " active, " << link_errors_
                   << " link error" << (link_errors_ == 1 ? "" : "s") << Summary(shown)
                   << std::endl;
  }
}

std::string UnitSession::Summary(const Json::Value* document) {
  // The signals a person commissioning a unit looks at first.
  using device::KeySignal;
  static constexpr KeySignal kShown[] = {KeySignal::kRunState,
                                         KeySignal::kReturnAirTemperature,
                                         KeySignal::kReturnAirHumidity,
                                         KeySignal::kSupplyAirTemperature,
                                         KeySignal::kReturnAirTemperatureSetPoint,
                                         KeySignal::kReturnAirHumiditySetPoint};
  if (document == nullptr) return {};
  std::ostringstream line;
  line << " |";
  for (const KeySignal signal : kShown) {
    const char* key = device::MemberOf(signal);
    const Json::Value& value = (*document)[key];
    line << " " << key << " ";
    if (value.isDouble()) {
      const SignalRow* row = FindSignalRow(key);
      line << std::fixed << std::setprecision(row != nullptr ? row->decimals : 1)
           << value.asDouble();
    } else if (value.isString()) {
      line << value.asString();
    } else {
      line << "-";
    }
  }
  return line.str();
}

void UnitSession::ReportFailure(const UnitPoller::Round& round, bool link_down) {
  const std::string& error = round.error;
  ++failed_in_row_;
  ++link_errors_;
  if (board_ != nullptr) {
    board_->PublishFailed(config_.data_id, FailureKind(round), error, host_->CalendarTime());
  }
  // One line per kind of trouble, not one per round of the same trouble.
  if (error != last_error_) {
    std::cerr << "vedahost: " << Prefix() << "round failed: " << error << std::endl;
    last_error_ = error;
  }
  if (link_down) {
    backoff_ = backoff_ == Clock::duration{}
                   ? Clock::duration(kFirstBackoff)
                   : std::min<Clock::duration>(2 * backoff_, kLongestBackoff);
    next_start_ = std::max(next_start_, Clock::now() + backoff_);
  }
  if (run_.rounds && completed_ == 0 && failed_in_row_ == 1 &&
      round.failure == UnitPoller::Failure::kUnreachable) {
    // A unit that cannot be reached at the start of a counted run ends it;
    // the line above said why.
    Finish(1);
  } else if (run_.rounds && failed_in_row_ >= *run_.rounds) {
    std::cerr << "vedahost: " << Prefix() << failed_in_row_
              << (failed_in_row_ == 1 ? " round failed" : " rounds in a row failed") << std::endl;
    Finish(1);
  }
}

UnitSession::Clock::duration UnitSession::CommunicationAlarmDelay() const {
  const double seconds = run_.communication_alarm_after.value_or(
      std::max(3 * config_.interval, kShortestCommunicationAlarmDelay));
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void UnitSession::SetCommunicationAlarm(bool active, const std::string& error) {
  communication_alarm_active_ = active;
  if (board_ != nullptr) board_->PublishCommunicationAlarm(config_.data_id, active);
  if (communication_alarm_) communication_alarm_(active, error);
}

void UnitSession::Finish(int status) {
  finished_ = true;
  exit_status_ = status;
}

std::string SessionCommands::Submit(std::uint32_t data_id, device::UnitCommand command,
                                    std::function<void(const ControlOutcome&)> done) {
  auto it = sessions_.find(data_id);
  if (it == sessions_.end()) return "no unit with data id " + std::to_string(data_id);
  return it->second->SubmitControl(std::move(command), std::move(done));
}

}  // namespace vedahost
