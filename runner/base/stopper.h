// A run's stop request, which threads can wait on. A signal handler may call
// Request: it only stores a flag and writes to an eventfd, both
// async-signal-safe. The eventfd is never read, so it stays readable and
// every thread waiting in WaitUntil, now or later, wakes at once.
#pragma once

#include <atomic>
#include <chrono>

namespace vedahost {

class Stopper {
 public:
  using Clock = std::chrono::steady_clock;

  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // From any thread or a signal handler.
  void Request() noexcept;
  bool Requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // Sleeps until `deadline` or a stop request, whichever comes first; true
  // when a stop was requested.
  bool WaitUntil(Clock::time_point deadline) const;

  // An eventfd that is readable from the stop request on, for waits that
  // also wait on other descriptors (poll it, never read it); -1 when there is
  // none, and such waits look at Requested() instead.
  int WakeDescriptor() const { return event_fd_; }

 private:
  std::atomic<bool> requested_{false};
  int event_fd_ = -1;  // -1: no eventfd; waits then look at the flag every 50 ms
};

}  // namespace vedahost
