/*
 * Takes commands from other threads into a bounded queue and ends each one on the port thread with
 * an outcome. Add queues; when Due, IssueNext moves the front command into current_ and hands it
 * to the device; after the round, AfterRound asks the device for the write status and ends it.
 * Commands that wait too long or through too many failed rounds end unsent. End is the common
 * exit: it calls the command's `done`, or writes a line and counts it. mutex_ guards the queue and
 * the counts, while current_ and result_ belong to the port thread.
 */
#include "runner/units/control_queue.h"

#include <json/value.h>

#include "runner/base/trace.h"

namespace vedahost {

namespace {

// The DeviceIoControl code with which AfterRound reads the write status back; it takes no input
// and fills one int.
constexpr int kStatusQuery = 0;

// Picks the most specific explanation: none for status 1, then what the link saw of the write,
// then the device's own refusal. Without a write, status 3 or result -1 gives the refusal text,
// while result 0 with status -1 gives "the device wrote nothing".
std::string Reason(const vedahost::device::UnitCommand& command, int result, int status,
                   const std::optional<ModbusLink::Result>& write) {
  if (status == 1) return {};
  if (write) {
    switch (write->outcome) {
      case ModbusLink::Outcome::kException: {
        const std::string name = reply_check::ExceptionName(write->exception);
        // An exception without a known name is given by its number alone, with no empty brackets.
        return "unit exception " + std::to_string(write->exception) +
               (name.empty() ? "" : " (" + name + ")");
      }
      case ModbusLink::Outcome::kEchoDiffers:
        return "the unit's acknowledgement does not match the write";
      case ModbusLink::Outcome::kNoReply:
      case ModbusLink::Outcome::kDiscarded:
        return "no acknowledgement in time: " + write->why;
      case ModbusLink::Outcome::kLost:
        return "unit not answering: " + write->why;
      case ModbusLink::Outcome::kStopped:
        return "the run ended before the acknowledgement";
      case ModbusLink::Outcome::kAnswered:
        return "the device did not take the acknowledgement";
    }
  }
  if (status == 3 || result == -1) return command.RefusalReason();
  return "the device wrote nothing";
}

}  // namespace

std::string ControlQueue::Add(vedahost::device::UnitCommand command, Done done) {
  // Read before `done` is moved from on the next line.
  const bool from_command_line = !done;
  Command queued{std::move(command), std::move(done), Clock::now()};
  MutexLock lock(mutex_);
  // The command being followed is in current_ and does not count here: with 16 waiting the next is
  // refused, even if another is already issued.
  if (waiting_.size() >= kCapacity) {
    return "the unit's command queue is full (" + std::to_string(kCapacity) +
           " commands wait); try again once they have ended";
  }
  // Counted only once accepted, so Finished never waits for a refused command.
  if (from_command_line) ++given_;
  waiting_.push_back(std::move(queued));
  return {};
}

void ControlQueue::DropExpired(std::ostream& out, std::optional<std::uint32_t> unit) {
  const Clock::time_point now = Clock::now();
  // Collected under the lock but ended after it, because End takes mutex_ itself and may run a
  // caller's `done`.
  std::vector<Command> expired;
  {
    MutexLock lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now - it->given_at < max_age_) {
        ++it;
        continue;
      }
      expired.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max_age_).count();
  for (Command& command : expired) {
    End(command,
        {command.command.Code(), -1, -1,
         "not sent: waited " + std::to_string(seconds) +
             " s for the unit without being issued; dropped rather than run late"},
        out, unit);
  }
}

bool ControlQueue::Empty() const {
  // Asks whether a command without `done` was ever accepted, not whether the queue is empty now:
  // given_ never goes down.
  MutexLock lock(mutex_);
  return given_ == 0;
}

bool ControlQueue::Due() const {
  MutexLock lock(mutex_);
  return !current_ && !waiting_.empty();
}

bool ControlQueue::Finished() const {
  MutexLock lock(mutex_);
  // Also true when none were given, as 0 equals 0.
  return ended_ == given_;
}

bool ControlQueue::AllAcknowledged() const {
  MutexLock lock(mutex_);
  // One command that ends with another status keeps this false for good: with two given and one
  // acknowledged, Finished is true and this is not.
  return acknowledged_ == given_;
}

void ControlQueue::IssueNext(SPModbus& device) {
  {
    MutexLock lock(mutex_);
    // Needs a waiting command, since front() on an empty deque is undefined; Due checks that, and
    // that current_ would not be overwritten.
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Only the port thread touches the command being followed.
  int out_length = 0;
  const vedahost::device::UnitCommand& command = current_->command;
  // Called without the lock, so Add does not wait for the device. The result is kept for
  // AfterRound to report.
  result_ = device.DeviceIoControl(command.Code(), command.DeviceInput().data(),
                                   static_cast<int>(command.DeviceInput().size()), nullptr, 0,
                                   out_length);
}

void ControlQueue::AfterRound(SPModbus& device, const UnitPoller::Round& round, std::ostream& out,
                              std::optional<std::uint32_t> unit) {
  if (current_) {
    ControlOutcome outcome;
    outcome.code = current_->command.Code();
    outcome.result = result_;
    int out_length = 0;
    device.DeviceIoControl(kStatusQuery, nullptr, 0, &outcome.status, sizeof outcome.status,
                           out_length);
    outcome.reason = Reason(current_->command, result_, outcome.status, round.write);
    // Moved out first, so current_ is already empty when `done` runs.
    Command command = std::move(*current_);
    current_.reset();
    End(command, outcome, out, unit);
  }
  // Comes before the failed-round count, so a command past its age ends with that reason even when
  // this round failed.
  DropExpired(out, unit);
  if (round.outcome != UnitPoller::Outcome::kFailed) return;
  std::vector<Command> unsent;
  {
    MutexLock lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // Failed rounds add up over the whole wait; a completed round between them does not reset
      // the count. At 4, this failure makes 5, which is not below the limit, and the command ends.
      if (++it->failed_rounds < kFailedRoundsToWait) {
        ++it;
        continue;
      }
      unsent.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  for (Command& command : unsent) {
    End(command, {command.command.Code(), -1, -1, "unit not answering: " + round.error}, out, unit);
  }
}

void ControlQueue::EndAll(const std::string& reason, std::ostream& out,
                          std::optional<std::uint32_t> unit) {
  std::deque<Command> unsent;
  {
    MutexLock lock(mutex_);
    // Takes the whole queue in one step; a command added after this stays queued.
    unsent.swap(waiting_);
  }
  if (current_) {
    // The issued command was given before those still waiting, so it goes to the front and ends
    // first.
    unsent.push_front(std::move(*current_));
    current_.reset();
  }
  for (Command& command : unsent) {
    End(command, {command.command.Code(), -1, -1, reason}, out, unit);
  }
}

void ControlQueue::EndAtStop(std::ostream& out, std::optional<std::uint32_t> unit) {
  // Ended here with its own reason, as EndAll would otherwise report a command already issued as
  // not sent.
  if (current_) {
    Command sent = std::move(*current_);
    current_.reset();
    End(sent, {sent.command.Code(), -1, -1, "stopped before its acknowledgement"}, out, unit);
  }
  EndAll("not sent: stopped", out, unit);
}

void ControlQueue::End(Command& command, const ControlOutcome& outcome, std::ostream& out,
                       std::optional<std::uint32_t> unit) {
  // Returns before the counts, matching Add, which leaves commands with `done` out of given_;
  // counting them here would stop ended_ from matching it.
  if (command.done) {
    command.done(outcome);
    return;
  }
  Json::Value line(Json::objectValue);
  line["control"] = outcome.code;
  line["input"] =
      command.command.Text();  // which of several commands of one code this line answers
  line["result"] = outcome.result;
  line["status"] = outcome.status;
  if (!outcome.reason.empty()) line["reason"] = outcome.reason;
  if (unit) line["unit"] = *unit;
  out << CompactJson(line) + "\n" << std::flush;
  // Counted after the line is flushed, so once Finished is true the lines of all counted commands
  // have been written.
  MutexLock lock(mutex_);
  ++ended_;
  if (outcome.status == 1) ++acknowledged_;
}

}  // namespace vedahost
