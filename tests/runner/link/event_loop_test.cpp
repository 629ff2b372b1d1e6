// The I/O thread's loop: a task waiting on a silent descriptor does not hold
// up another whose descriptor becomes ready, deadlines end only their own
// wait, a stop ends every wait at once, and each task keeps its own
// driver-line scope across its yields. A descriptor's watch, kept between
// waits, follows the direction waited for, lets go of a forgotten
// descriptor whose number comes back as another, and does not keep the loop
// turning while its task waits for something else. A task that yields while
// it holds one of the runner's locks stops the process.
#include "runner/link/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "runner/base/mutex.h"
#include "runner/base/std_streams.h"

using namespace vedahost;

namespace {

using Clock = Waiter::Clock;
using std::chrono::milliseconds;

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
  Waiter::Result silent_result = Waiter::Result::kReady, talking_result = Waiter::Result::kTimeout;
  double silent_ms = 0, talking_ms = 0;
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
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(write(talking.fds[1], "x", 1), 1);
  loop.Join();
  EXPECT_EQ(talking_result, Waiter::Result::kReady);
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
      waiter.WatchStop(&stop);
      waiter.ParkOn(&host);
      int error = 0;
      if (waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(10000), error) ==
          Waiter::Result::kStopped) {
        ++stopped;
      }
      if (!waiter.SleepUntil(Clock::now() + milliseconds(10000))) ++stopped;
    });
  }
  ASSERT_EQ(loop.Start(), "");
  std::this_thread::sleep_for(milliseconds(100));
  const Clock::time_point requested = Clock::now();
  stop.Request();
  loop.Join();
  EXPECT_LT(MsSince(requested), 500);
  EXPECT_EQ(stopped.load(), 100);
}

TEST(EventLoop, EachTaskKeepsItsOwnDriverLineScopeAcrossItsWaits) {
  Stopper stop;
  EventLoop loop(stop);
  const UnitTag tags[3] = {{1, "one"}, {2, "two"}, {3, "three"}};
  int kept = 0;
  for (const UnitTag& tag : tags) {
    loop.Add([&](Waiter::Host& host) {
      Waiter waiter;
      waiter.ParkOn(&host);
      const UnitLogScope scope(tag);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waiter.SleepUntil(Clock::now() + milliseconds(5 * (tag.data_id))));
        const DriverLineContext now = TakeDriverLineContext();
        PutDriverLineContext(now);
        if (now.unit == &tag) ++kept;
      }
    });
  }
  ASSERT_EQ(loop.Start(), "");
  loop.Join();
  EXPECT_EQ(kept, 9);
}

TEST(EventLoop, AWaitForReadingIsNotEndedByTheDescriptorBeingWritable) {
  Stopper stop;
  EventLoop loop(stop);
  SocketPair pair;
  Waiter::Result writable = Waiter::Result::kTimeout, readable = Waiter::Result::kReady,
                 answered = Waiter::Result::kTimeout;
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    int error = 0;
    // An empty socket can be written at once; nothing has come to read.
    writable = waiter.Wait(pair.fds[0], POLLOUT, Clock::now() + milliseconds(5000), error);
    readable = waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(100), error);
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    answered = waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(5000), error);
  });
  ASSERT_EQ(loop.Start(), "");
  loop.Join();
  EXPECT_EQ(writable, Waiter::Result::kReady);
  EXPECT_EQ(readable, Waiter::Result::kTimeout);
  EXPECT_EQ(answered, Waiter::Result::kReady);
}

// A wait ended by its descriptor leaves its deadline behind on the loop; a
// later wait of the task, until later, is not ended by it, even when both
// the readiness and that deadline are seen in one turn.
TEST(EventLoop, AnEarlierWaitsDeadlineDoesNotEndALaterWait) {
  Stopper stop;
  EventLoop loop(stop);
  SocketPair pair;
  std::atomic<bool> second_started{false};
  Waiter::Result first = Waiter::Result::kTimeout, second = Waiter::Result::kTimeout;
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    int error = 0;
    first = waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(100), error);
    char byte = 0;
    ASSERT_EQ(read(pair.fds[0], &byte, 1), 1);
    second_started = true;
    second = waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(10000), error);
  });
  loop.Add([&](Waiter::Host&) {
    // Makes the first task's descriptor ready, then holds the loop past
    // that task's first deadline: the next turn sees both.
    ASSERT_EQ(write(pair.fds[1], "a", 1), 1);
    std::this_thread::sleep_for(milliseconds(300));
  });
  ASSERT_EQ(loop.Start(), "");
  while (!second_started) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(write(pair.fds[1], "b", 1), 1);
  loop.Join();
  EXPECT_EQ(first, Waiter::Result::kReady);  // descriptors are seen before deadlines
  EXPECT_EQ(second, Waiter::Result::kReady);
}

TEST(EventLoop, AForgottenDescriptorsNumberWakesItsNextWaiterAsAnotherSocket) {
  Stopper stop;
  EventLoop loop(stop);
  Waiter::Result first = Waiter::Result::kReady, second = Waiter::Result::kTimeout;
  bool same_number = false;
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    int error = 0;
    auto old_pair = std::make_unique<SocketPair>();
    const int number = old_pair->fds[0];
    first = waiter.Wait(number, POLLIN, Clock::now() + milliseconds(50), error);
    waiter.Forget(number);
    old_pair.reset();
    SocketPair next;
    // The new socket takes the old one's number, as a reconnect's would.
    if (next.fds[0] != number) {
      ASSERT_EQ(dup2(next.fds[0], number), number);
      close(next.fds[0]);
      next.fds[0] = number;
    }
    same_number = true;
    ASSERT_EQ(write(next.fds[1], "x", 1), 1);
    second = waiter.Wait(number, POLLIN, Clock::now() + milliseconds(5000), error);
  });
  ASSERT_EQ(loop.Start(), "");
  loop.Join();
  EXPECT_EQ(first, Waiter::Result::kTimeout);
  ASSERT_TRUE(same_number);
  EXPECT_EQ(second, Waiter::Result::kReady);
}

// A descriptor that becomes ready (bytes nobody reads, a hang-up) while its
// task sleeps wakes the loop once at most, not on every turn of the sleep.
TEST(EventLoop, ADescriptorReadyWhileItsTaskSleepsDoesNotKeepTheLoopTurning) {
  struct Case {
    const char* name;
    bool hang_up;  // else bytes arrive
  };
  const Case cases[] = {{"bytes", false}, {"hang-up", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopper stop;
    EventLoop loop(stop);
    SocketPair pair;
    bool slept = false;
    loop.Add([&](Waiter::Host& host) {
      Waiter waiter;
      waiter.ParkOn(&host);
      int error = 0;
      // Watched from this wait on, as a link's socket after a reply.
      EXPECT_EQ(waiter.Wait(pair.fds[0], POLLIN, Clock::now() + milliseconds(20), error),
                Waiter::Result::kTimeout);
      if (c.hang_up) {
        close(pair.fds[1]);
        pair.fds[1] = -1;
      } else {
        EXPECT_EQ(write(pair.fds[1], "late", 4), 4);
      }
      slept = waiter.SleepUntil(Clock::now() + milliseconds(300));
    });
    ASSERT_EQ(loop.Start(), "");
    loop.Join();
    EXPECT_TRUE(slept);
    // The first wait's timeout, the readiness once, the sleep's end; a few
    // more at most for early wake-ups. Watched all along: thousands.
    EXPECT_LT(loop.Turns(), 20u);
  }
}

// One task on its own loop, handed a waiter parked on it; returns once the
// task has.
void RunOneTask(const std::function<void(const Waiter&)>& body) {
  Stopper stop;
  EventLoop loop(stop);
  loop.Add([&](Waiter::Host& host) {
    Waiter waiter;
    waiter.ParkOn(&host);
    body(waiter);
  });
  ASSERT_EQ(loop.Start(), "");
  loop.Join();
}

// Another task of the thread taking the lock would wait forever: the task
// that yields holding it is stopped there, with one line saying so.
TEST(EventLoopDeathTest, ATaskThatYieldsHoldingALockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the loop is a thread
  Mutex mutex;
  SharedMutex shared;
  struct Case {
    const char* name;
    std::function<void(const Waiter&)> body;
    const char* said;
  };
  const Case cases[] = {
      {"mutex",
       [&](const Waiter& w) {
         MutexLock lock(mutex);
         w.SleepUntil(Clock::now() + milliseconds(1));
       },
       "^vedahost: a task yields holding 1 of the runner's locks\n"},
      {"shared, reading",
       [&](const Waiter& w) {
         ReaderLock lock(shared);
         w.SleepUntil(Clock::now() + milliseconds(1));
       },
       "^vedahost: a task yields holding 1 of the runner's locks\n"},
      {"shared, writing",
       [&](const Waiter& w) {
         WriterLock lock(shared);
         w.SleepUntil(Clock::now() + milliseconds(1));
       },
       "^vedahost: a task yields holding 1 of the runner's locks\n"},
      {"two, one let go",
       [&](const Waiter& w) {
         { MutexLock first(mutex); }
         ReaderLock second(shared);
         MutexLock third(mutex);
         w.SleepUntil(Clock::now() + milliseconds(1));
       },
       "^vedahost: a task yields holding 2 of the runner's locks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(RunOneTask(c.body), c.said);
  }
}

TEST(EventLoop, ATaskThatLetsGoOfItsLocksBeforeItYieldsGoesOn) {
  Mutex mutex;
  SharedMutex shared;
  int woke = 0;
  RunOneTask([&](const Waiter& w) {
    for (int i = 0; i < 3; ++i) {
      {
        MutexLock a(mutex);
        ReaderLock b(shared);
      }
      { WriterLock c(shared); }
      if (w.SleepUntil(Clock::now() + milliseconds(1))) ++woke;
    }
  });
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(LocksHeldByThisThread(), 0);
}

}  // namespace
