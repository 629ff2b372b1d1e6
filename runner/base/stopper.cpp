/*
 * Pairs an atomic flag, which decides whether a stop was requested, with an eventfd that only
 * wakes sleepers. Request sets the flag before it writes, so a waiter woken by the descriptor
 * finds it set. WaitUntil looks at flag and clock again after each sleep.
 */
#include "runner/base/stopper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace vedahost {

Stopper::Stopper() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stopper::~Stopper() {
  if (event_fd_ >= 0) close(event_fd_);
}

void Stopper::Request() noexcept {
  requested_.store(true, std::memory_order_release);
  if (event_fd_ < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it was
  const std::uint64_t one = 1;
  // The result may be ignored: the flag is already set, and a full counter is still readable.
  [[maybe_unused]] const ssize_t written = write(event_fd_, &one, sizeof one);
  errno = saved;
}

bool Stopper::WaitUntil(Clock::time_point deadline) const {
  for (;;) {
    if (Requested()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (event_fd_ < 0) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // Whole seconds and the remainder: 2.5 s left gives 2 and 500000000.
    timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                     static_cast<long>(left.count() % 1000000000)};
    pollfd p{event_fd_, POLLIN, 0};
    // A signal (EINTR) or the deadline: the loop looks again.
    ppoll(&p, 1, &timeout, nullptr);
  }
}

}  // namespace vedahost
