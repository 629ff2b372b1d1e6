// The stop request that port threads wait on between rounds.
#include "runner/base/stopper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace vedahost;

namespace {

const auto kFarAway = std::chrono::hours(24);

TEST(Stopper, AWaitEndsAtTheDeadlineWithoutAStop) {
  Stopper stop;
  EXPECT_FALSE(stop.WaitUntil(Stopper::Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(stop.WaitUntil(Stopper::Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(stop.Requested());
}

// Waits a day unless stopped: a stop that does not wake the waiters hangs
// the test instead of passing it.
TEST(Stopper, ARequestWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Stopper stop;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (stop.WaitUntil(Stopper::Clock::now() + kFarAway)) ++woken;
    });
  }
  stop.Request();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken, 8);
  EXPECT_TRUE(stop.Requested());
  EXPECT_TRUE(stop.WaitUntil(Stopper::Clock::now() + kFarAway));
}

Stopper* g_signalled = nullptr;
void OnSignal(int) { g_signalled->Request(); }

TEST(Stopper, ARequestFromASignalHandlerWakesAWaiter) {
  Stopper stop;
  g_signalled = &stop;
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  bool stopped = false;
  std::thread waiter([&] { stopped = stop.WaitUntil(Stopper::Clock::now() + kFarAway); });
  // The handler runs on whichever thread takes the signal, as a process
  // signal would.
  kill(getpid(), SIGUSR1);
  waiter.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(stopped);
}

}  // namespace
