// The one way a link waits: for a descriptor to be ready, until a deadline,
// and always also for the run's stop, so that no wait of a link (connect,
// reply, drain, gap) outlasts a stop request by more than a wake-up.
// A waiter waits on its own thread (ppoll), or, parked on a Host (an event
// loop's task, event_loop.h), hands each wait to the host, which runs other
// tasks meanwhile.
// Not thread-safe; the stopper it watches is.
#pragma once

#include <poll.h>

#include <chrono>

#include "runner/base/stopper.h"

namespace vedahost {

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result {
    kReady,    // `events` (or an error or hang-up) on the descriptor
    kTimeout,  // the deadline passed first
    kStopped,  // the run's stop was requested
    kFailed,   // poll itself failed; `error` says why
  };

  // Where the waits of a task on an event loop go: as Wait, `fd` -1 a
  // sleep until `deadline`. Called on the host's thread, from within the task.
  class Host {
   public:
    virtual ~Host() = default;
    virtual Result Park(int fd, short events, Clock::time_point deadline, int& error) = 0;
    // `fd`, waited on before, is about to be closed: the host stops watching it.
    virtual void Forget(int fd) = 0;
  };

  // Hands every wait to `host` (which must outlive the waiter); null: waits
  // on the calling thread.
  void ParkOn(Host* host) { host_ = host; }

  // Watches `stop` (which must outlive the waiter); none: waits only time out.
  void WatchStop(const Stopper* stop) { stop_ = stop; }
  bool Stopped() const { return stop_ != nullptr && stop_->Requested(); }

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline`
  // passes or the stop is requested. A deadline already past still looks at
  // the descriptor once.
  Result Wait(int fd, short events, Clock::time_point deadline, int& error) const;

  // To be called before a descriptor waited on is closed (its number may
  // come back as another descriptor); nothing without a host.
  void Forget(int fd) const {
    if (host_ != nullptr && fd >= 0) host_->Forget(fd);
  }

  // Sleeps until `deadline`; false when the stop ended the sleep.
  bool SleepUntil(Clock::time_point deadline) const;

 private:
  const Stopper* stop_ = nullptr;
  Host* host_ = nullptr;
};

}  // namespace vedahost
