// The one way a link waits: for a descriptor to be ready, until a deadline,
// and always also for the run's stop, so that no wait of a link (connect,
// reply, drain, gap) outlasts a stop request by more than a wake-up.
// Not thread-safe; the stopper it watches is.
#pragma once

#include <poll.h>

#include <chrono>

#include "runner/base/stopper.h"

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result {
    kReady,    // `events` (or an error or hang-up) on the descriptor
    kTimeout,  // the deadline passed first
    kStopped,  // the run's stop was requested
    kFailed,   // poll itself failed; `error` says why
  };

  // Watches `stop` (which must outlive the waiter); none: waits only time out.
  void WatchStop(const Stopper* stop) { stop_ = stop; }
  bool Stopped() const { return stop_ != nullptr && stop_->Requested(); }

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline`
  // passes or the stop is requested. A deadline already past still looks at
  // the descriptor once.
  Result Wait(int fd, short events, Clock::time_point deadline, int& error) const;

  // Sleeps until `deadline`; false when the stop ended the sleep.
  bool SleepUntil(Clock::time_point deadline) const;

 private:
  const Stopper* stop_ = nullptr;
};
