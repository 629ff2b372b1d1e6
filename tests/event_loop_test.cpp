// The I/O thread's loop: a task waiting on a silent descriptor does not hold
// up another whose descriptor becomes ready, deadlines end only their own
// wait, a stop ends every wait at once, and each task keeps its own
// driver-line scope across its yields.
#include "runner/link/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runner/base/output.h"

namespace {

using Clock = Waiter::Clock;
using std::chrono::milliseconds;

// Two connected non-blocking sockets. The tests wait on fds[0], which becomes readable only once
// something is written to fds[1].
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(EventLoop, ASilentDescriptorHoldsUpNoOtherTaskAndTimesOutOnItsOwnDeadline) {
  Stopper stop;
  EventLoop loop(stop);
  SocketPair silent, talking;
  const Clock::time_point start = Clock::now();
  // Each result starts as the outcome its task must not have, so a task that never ran fails the
  // test.
  Waiter::Result silent_result = Waiter::Result::kReady, talking_result = Waiter::Result::kTimeout;
  double silent_ms = 0, talking_ms = 0;
  // The tasks hold references to locals of the test, so these must stay alive until Join has
  // returned.
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    int error = 0;
    silent_result = waiter.Wait(silent.fds[0], POLLIN, start + milliseconds(400), error);
    silent_ms = MsSince(start);
  });
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    int error = 0;
    talking_result = waiter.Wait(talking.fds[0], POLLIN, start + milliseconds(5000), error);
    talking_ms = MsSince(start);
  });
  ASSERT_EQ(loop.Start(), "");
  // Gives both tasks time to park, so that the write has to wake a wait already in progress.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(write(talking.fds[1], "x", 1), 1);
  // The results are plain variables written on the loop's thread; they may be read only after
  // this.
  loop.Join();
  EXPECT_EQ(talking_result, Waiter::Result::kReady);
  // If the waits were served one after another, the talking task could not finish before the
  // silent one's 400 ms were up.
  EXPECT_LT(talking_ms, 350);  // well before the silent task's deadline
  EXPECT_EQ(silent_result, Waiter::Result::kTimeout);
  EXPECT_GE(silent_ms, 400);
}

TEST(EventLoop, AStopEndsEveryWaitAtOnceAndLaterWaitsAreStopped) {
  Stopper stop;
  EventLoop loop(stop);
  SocketPair pair;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 50; ++i) {
    loop.Add([&](Waiter::Host& host) {
      Waiter waiter;
      // Ties the waiter to the stopper; the other tests leave this out because they request no
      // stop.
      waiter.WatchStop(&stop);
      waiter.ParkOn(&host);
      int error = 0;
      if (waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(10000), error) ==
          Waiter::Result::kStopped) {
        ++stopped;
      }
      // This wait begins after the stop and must return false at once. Each task thus counts
      // twice, and 50 tasks give 100.
      if (!waiter.SleepUntil(Clock::now() + milliseconds(10000))) ++stopped;
    });
  }
  ASSERT_EQ(loop.Start(), "");
  std::this_thread::sleep_for(milliseconds(100));
  const Clock::time_point requested = Clock::now();
  stop.Request();
  loop.Join();
  // Far below the 10 second deadlines, so only the stop can have ended the waits.
  EXPECT_LT(MsSince(requested), 500);
  EXPECT_EQ(stopped.load(), 100);
}

TEST(EventLoop, EachTaskKeepsItsOwnDriverLineScopeAcrossItsWaits) {
  Stopper stop;
  EventLoop loop(stop);
  const UnitTag tags[3] = {{1, "one"}, {2, "two"}, {3, "three"}};
  // Needs no atomic: the tasks run on the loop's one thread, and the test reads it after Join.
  int kept = 0;
  for (const UnitTag& tag : tags) {
    loop.Add([&](Waiter::Host& host) {
      Waiter waiter;
      waiter.ParkOn(&host);
      const UnitLogScope scope(tag);
      for (int i = 0; i < 3; ++i) {
        // Sleeps of 5, 10 and 15 ms interleave the tasks, so other scopes are open while each one
        // waits.
        ASSERT_TRUE(waiter.SleepUntil(Clock::now() + milliseconds(5 * (tag.data_id))));
        const DriverLineContext now = TakeDriverLineContext();
        // The context was taken only to look at it and goes back before the next wait.
        PutDriverLineContext(now);
        // Compares addresses, so tag has to refer to the element of tags and not to a copy. Three
        // tasks with three waits each make 9.
        if (now.unit == &tag) ++kept;
      }
    });
  }
  ASSERT_EQ(loop.Start(), "");
  loop.Join();
  EXPECT_EQ(kept, 9);
}

}  // namespace
