/*
 * Waits by calling ppoll again and again until the descriptor, the stop or the deadline ends it.
 * With a host set, both functions look at the stop first and then leave the waiting to Park.
 * Without a stop, SleepUntil is a plain thread sleep.
 */
#include "runner/link/waiter.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace vedahost {

namespace {

// Without an eventfd the stop flag is looked at this often.
constexpr auto kStopPollSlice = std::chrono::milliseconds(50);

// A deadline already past gives zero, since ppoll refuses a negative time. 1.5 s becomes 1 s and
// 500000000 ns.
timespec Span(std::chrono::steady_clock::duration left) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::max(left, std::chrono::steady_clock::duration::zero()))
                      .count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

Waiter::Result Waiter::Wait(int fd, short events, Clock::time_point deadline, int& error) const {
  if (host_ != nullptr)
    return Stopped() ? Result::kStopped : host_->Park(fd, events, deadline, error);
  const int wake = stop_ != nullptr ? stop_->WakeDescriptor() : -1;
  for (;;) {
    if (Stopped()) return Result::kStopped;
    Clock::duration left = deadline - Clock::now();
    // A slice that runs out is no timeout, because the deadline is checked below: 120 ms are
    // waited as about 50, 50 and 20.
    if (stop_ != nullptr && wake < 0) left = std::min<Clock::duration>(left, kStopPollSlice);
    pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const timespec span = Span(left);
    const int polled = ppoll(watched, wake >= 0 ? 2 : 1, &span, nullptr);
    if (polled < 0 && errno == EINTR) continue;  // a signal: the stop, if any, is seen above
    if (polled < 0) {
      error = errno;
      return Result::kFailed;
    }
    // Checked before the descriptor, so the stop wins when both are ready.
    if (wake >= 0 && watched[1].revents != 0) return Result::kStopped;
    if (watched[0].revents != 0) return Result::kReady;
    if (Clock::now() >= deadline) return Result::kTimeout;
  }
}

bool Waiter::SleepUntil(Clock::time_point deadline) const {
  if (host_ != nullptr) {
    int error = 0;
    return !Stopped() && host_->Park(-1, 0, deadline, error) != Result::kStopped;
  }
  if (stop_ == nullptr) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  return !stop_->WaitUntil(deadline);
}

}  // namespace vedahost
