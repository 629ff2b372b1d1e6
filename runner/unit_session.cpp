/*
 * Runs one unit from creation to exit status. Start makes and initialises the device and may prime
 * it with a recent record from the history; RunRound then polls it once and sorts the outcome into
 * completed, interrupted or failed. Completed rounds are counted and shown, while failures are
 * counted and can delay the next start. Start must have succeeded before the first RunRound, which
 * uses the device and the printer unchecked.
 */
#include "runner/unit_session.h"

#include <json/reader.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "runner/report_settings.h"
#include "runner/settings_failure.h"
#include "runner/unit_poller.h"

namespace {

constexpr std::size_t kRecordSize = 700;
// A unit that cannot be reached is tried again after a growing pause, from
// half a second up to half a minute, never in a busy loop.
const std::chrono::milliseconds kFirstBackoff(500);
const std::chrono::seconds kLongestBackoff(30);

}  // namespace

UnitSession::UnitSession(UnitConfig config, const RunSettings& run, RunnerServices& services,
                         HistoryStore* history, AlarmService* alarms)
    : config_(std::move(config)),
      run_(run),
      services_(services),
      history_(history),
      alarms_(alarms) {}

std::string UnitSession::Prefix() const {
  return run_.site ? "unit " + std::to_string(config_.data_id) + ": " : std::string();
}

std::string UnitSession::Start(SMDSPDeviceProvider& provider,
                               const std::shared_ptr<SMDController>& controller) {
  // owned_ keeps the object alive; device_ is a plain pointer to the same object, seen as a Modbus
  // device.
  owned_.reset(provider.create());
  device_ = dynamic_cast<SPModbus*>(owned_.get());
  if (device_ == nullptr) return "the plug-in made a device that is not a Modbus device";

  std::string why;
  if (!LoadReportSettings(config_.settings, device_->ReportSettings(), why)) {
    return why;
  }
  int result = 0;
  // An exception from Init becomes a returned text, so the caller sees refused settings the same
  // way whether the device throws or returns a code.
  try {
    result = device_->Init(controller, config_.data_id, config_.settings);
  } catch (const std::exception& e) {
    return SettingsFailureMessage(*device_, e);
  }
  if (result != 0) {
    return "the device refused the settings of " + config_.settings_origin +
           " (InitSetting returned " + std::to_string(result) + ")";
  }
  printer_ = std::make_unique<DocumentPrinter>(*device_, std::cout);
  if (run_.site) printer_->SetUnit(config_.data_id);

  if (history_ != nullptr) {
    const std::int64_t now = controller->Services().CalendarTime();
    // A record is offered only when it is at most cache_max_age seconds old, not stamped in the
    // future, and exactly kRecordSize bytes long.
    if (auto cached = history_->NewestRecord(config_.data_id, now - run_.cache_max_age, now);
        cached && cached->record.size() == kRecordSize) {
      // The flag is up only around LoadFromCache and is down again before a round can run.
      services_.SetLoadingCache(*device_, true);
      const int taken =
          device_->LoadFromCache(cached->record.data(), static_cast<int>(cached->record.size()));
      services_.SetLoadingCache(*device_, false);
      if (run_.live && taken == 1) {
        std::cout << Prefix() << "data of " << (now - cached->stored_at)
                  << " s ago loaded from the history" << std::endl;
      }
    }
  }
  return {};
}

void UnitSession::RunRound(ModbusLink& link) {
  const Clock::time_point started = Clock::now();
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.interval));
  // Starts keep to a grid of whole intervals, so small delays do not add up. With an interval of
  // 10 s and a start planned at 100, a round begun at 103 puts the next at 110; one begun at 125
  // puts it at 125, and the missed starts are not made up.
  next_start_ = std::max(next_start_ + interval, started);

  UnitPoller poller(*device_, services_, link);
  poller.SetBetweenRequests([this] {
    // Commands wait until one round has completed. Returning true tells the poller that the round
    // was broken into, so that a missing record is not taken for a failure.
    if (completed_ == 0 || !controls_.Due()) return false;
    controls_.IssueNext(*device_);
    return true;
  });
  const UnitPoller::Round round = poller.RunRound();
  if (round.outcome == UnitPoller::Outcome::kFailed) {
    ReportFailure(round, !link.IsOpen());
  } else {
    // An interrupted round ends a streak of failures and its pause just as a completed one does,
    // but it does not add to the round count.
    failed_in_row_ = 0;
    backoff_ = {};
    last_error_.clear();
    if (round.outcome == UnitPoller::Outcome::kCompleted) AfterCompletedRound();
  }
  // ReportFailure may have ended the run with status 1, which the code below must not replace.
  if (finished_) return;

  controls_.AfterRound(*device_, std::cout,
                       run_.site ? std::optional(config_.data_id) : std::nullopt);
  // Without a round count, a single unit given commands stops once they are
  // answered; a site goes on until it is stopped.
  const bool rounds_done =
      run_.rounds ? completed_ >= *run_.rounds : !run_.site && !controls_.Empty();
  // Reaching the round count is not enough: commands that have not ended yet keep the rounds
  // going.
  if (rounds_done && controls_.Finished()) {
    // With no commands the status is 0; otherwise one command that was not acknowledged makes it
    // 1.
    Finish(controls_.Empty() || controls_.AllAcknowledged() ? 0 : 1);
  }
}

void UnitSession::AfterCompletedRound() {
  ++completed_;
  if (run_.print_document) {
    if (std::string why = printer_->Print(); !why.empty()) {
      std::cerr << "vedahost: " << Prefix() << "cannot print the document: " << why << std::endl;
    }
  }
  if (run_.live) {
    const std::string summary = Summary();  // exports the document: the driver logs it
    const auto now = boost::posix_time::second_clock::local_time();
    const std::size_t active = alarms_ != nullptr ? alarms_->ActiveCount(config_.data_id) : 0;
    std::cout << "unit " << config_.data_id << ": round " << completed_ << " at "
              << boost::posix_time::to_simple_string(now) << ", " << active << " alarm"
              << (active == 1 ? "" : "s") << " active, " << link_errors_ << " link error"
              << (link_errors_ == 1 ? "" : "s") << summary << std::endl;
  }
}

// Takes the values from a fresh export. When that cannot be made or parsed the result is empty,
// and the live line simply ends after the link errors.
std::string UnitSession::Summary() {
  // The signals a person commissioning a unit looks at first.
  static const char* const kShown[] = {"开/关状态",    "回风平均温度",   "机组回风湿度",
                                       "送风平均温度", "回风温度设定值", "回风湿度设定值"};
  std::string text;
  Json::Value document;
  Json::Reader reader;
  if (!printer_->Export(text).empty() || !reader.parse(text, document) || !document.isObject()) {
    return {};
  }
  std::ostringstream line;
  line << " |";
  for (const char* key : kShown) {
    // A signal the document lacks reads as null and is shown as "-", so the values keep their
    // places.
    const Json::Value& value = document[key];
    line << " " << key << " ";
    if (value.isDouble()) {
      line << std::fixed << std::setprecision(1) << value.asDouble();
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
  // One line per kind of trouble, not one per round of the same trouble.
  if (error != last_error_) {
    std::cerr << "vedahost: " << Prefix() << "round failed: " << error << std::endl;
    last_error_ = error;
  }
  // Only a link that is down lengthens the pause: 0.5, 1, 2, 4, 8, 16 and then 30 s, where
  // doubling would give 32. The later of the regular start and the end of the pause wins. A bad
  // reply on an open link is tried again at the normal interval.
  if (link_down) {
    backoff_ = backoff_ == Clock::duration{}
                   ? Clock::duration(kFirstBackoff)
                   : std::min<Clock::duration>(2 * backoff_, kLongestBackoff);
    next_start_ = std::max(next_start_, Clock::now() + backoff_);
  }
  // Without a round count, failures never end the run here. With a count of 3, three failures in a
  // row end it even if earlier rounds completed.
  if (run_.rounds && completed_ == 0 && failed_in_row_ == 1 && round.unreachable) {
    // A unit that cannot be reached at the start of a counted run ends it;
    // the line above said why.
    Finish(1);
  } else if (run_.rounds && failed_in_row_ >= *run_.rounds) {
    std::cerr << "vedahost: " << Prefix() << failed_in_row_ << " rounds in a row failed"
              << std::endl;
    Finish(1);
  }
}

void UnitSession::Finish(int status) {
  finished_ = true;
  exit_status_ = status;
}
