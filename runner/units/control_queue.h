// Control commands for one unit: checked when they are given, issued one at a
// time on the unit's port thread and each followed until it has ended with
// the device's write status and, when that is not 1, a reason.
//
// The queue is bounded: at most kCapacity commands wait, and one that has
// waited kMaxAge without being issued ends unsent instead of running late.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/sp_modbus.h"
#include "runner/base/mutex.h"
#include "runner/device/unit_command.h"
#include "runner/device/unit_commands.h"
#include "runner/units/unit_poller.h"

namespace vedahost {

class ControlQueue {
 public:
  using Done = std::function<void(const ControlOutcome&)>;
  using Clock = std::chrono::steady_clock;

  // Commands that may wait at once; one more is refused.
  static constexpr std::size_t kCapacity = 16;
  // How long a command may wait to be issued. A healthy unit drains a full
  // queue within a few intervals, so only a command stuck behind a lost unit
  // or a stalled port waits this long; by then whoever gave it has stopped
  // waiting for it (the page gives up after its own wait) and may have given
  // another, so it is dropped rather than run when nobody expects it.
  static constexpr std::chrono::seconds kMaxAge{30};

  explicit ControlQueue(Clock::duration max_age = kMaxAge) : max_age_(max_age) {}

  // Thread-safe: may be called from any thread while the port thread runs
  // rounds. Returns an empty text, or why the command is refused (nothing
  // queued): kCapacity commands already wait. With `done`, the outcome goes
  // only to `done` (called on the port thread, must be quick); without it,
  // the {"control":…} line is written.
  [[nodiscard]] std::string Add(vedahost::device::UnitCommand command, Done done = {});

  // The calls below are for the port thread.

  // No command from the command line (those without `done`) was given.
  bool Empty() const;
  // True while a command waits to be issued and none is being followed.
  bool Due() const;
  // Ends, unsent, every waiting command older than the queue's age limit.
  void DropExpired(std::ostream& out, std::optional<std::uint32_t> unit);
  // Issues the next command to the device (call it when Due, between rounds);
  // its write, if it makes one, is the device's next request.
  void IssueNext(SPModbus& device);
  // After each round. A command issued in `round` ends: its write (if the
  // device made one) went out and was answered or not within the round.
  // Commands still waiting count the round when it failed and end, unsent,
  // after five failed rounds or past the age limit. Ended commands write {"control": CODE,
  // "result": R, "status": S, "reason": WHY} to `out` (no "reason" for status
  // 1; "unit" in a site run) or go to their `done`.
  void AfterRound(SPModbus& device, const UnitPoller::Round& round, std::ostream& out,
                  std::optional<std::uint32_t> unit);
  // Ends every command that has not ended, unsent, with `reason`.
  void EndAll(const std::string& reason, std::ostream& out, std::optional<std::uint32_t> unit);
  // At a stop: every command still waiting ends "not sent: stopped"; one
  // already sent ends without its acknowledgement.
  void EndAtStop(std::ostream& out, std::optional<std::uint32_t> unit);
  // Every command from the command line has ended.
  bool Finished() const;
  // Every command from the command line ended with the write acknowledged.
  bool AllAcknowledged() const;

 private:
  struct Command {
    vedahost::device::UnitCommand command;
    Done done;
    Clock::time_point given_at;
    int failed_rounds = 0;
  };

  static constexpr int kFailedRoundsToWait = 5;

  void End(Command& command, const ControlOutcome& outcome, std::ostream& out,
           std::optional<std::uint32_t> unit);

  const Clock::duration max_age_;
  mutable Mutex mutex_;
  std::deque<Command> waiting_ GUARDED_BY(mutex_);
  // The port thread's alone: the command issued, which ends after its round.
  std::optional<Command> current_;
  int result_ = 0;
  std::size_t given_ GUARDED_BY(mutex_) = 0;  // from the command line
  std::size_t ended_ GUARDED_BY(mutex_) = 0;
  std::size_t acknowledged_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vedahost
