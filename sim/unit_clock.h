// Unit time: runs `scale` times as fast as the wall clock, so that drift and
// running-time counters show within a short session.
#pragma once

#include <chrono>
#include <cstdint>

namespace vedasim {

class UnitClock {
 public:
  using Clock = std::chrono::steady_clock;

  UnitClock(double scale, Clock::time_point start) : scale_(scale), start_(start) {}

  // Whole unit seconds passed since the previous call.
  std::uint64_t Take(Clock::time_point now) {
    const double real = std::chrono::duration<double>(now - start_).count();
    const auto total = static_cast<std::uint64_t>(real > 0 ? real * scale_ : 0);
    const std::uint64_t passed = total > taken_ ? total - taken_ : 0;
    taken_ += passed;
    return passed;
  }

 private:
  double scale_;
  Clock::time_point start_;
  std::uint64_t taken_ = 0;
};

}  // namespace vedasim
