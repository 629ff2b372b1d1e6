// One I/O thread that serves many tasks (each a unit's port: its link and its
// schedule) with one epoll descriptor, in place of a thread per task.
//
// Each task runs on a stack of its own (task_fiber.h: a switch costs no
// system call); whenever it waits (a connect, a reply, a drain, a gap, the
// pause between rounds: every wait goes through its Waiter, parked on the
// loop) it yields to the loop, which watches its descriptor and its deadline
// (a min-heap of timers, about one a task: a wait until later than the
// task's timer already queued pushes none, the timer is moved when it comes
// due) and goes on with whichever task is ready.
//
// A descriptor stays in the epoll set from its first wait until the task
// forgets it (Waiter::Forget, before it closes it): level-triggered, with the
// direction last waited for, so a wait for the same direction again (a
// reply after a reply) costs no epoll_ctl. The interest changes only when a
// wait asks for the other direction (a connect, then replies), and a
// descriptor that is ready while its task waits for something else (a late
// reply during the pause) is taken out of the set until its next wait, so
// that it does not wake the loop again and again.
//
// A task is never moved to another thread, so all of one task's work, and
// every call it makes into its device, happens on this loop's thread, one
// call at a time, in the order the task makes them. The driver-line scopes
// (output.h) are kept per task across its yields.
//
// The run's stop (its eventfd is watched, never read) wakes every waiting
// task with kStopped at once; a task that waits after the stop is answered
// kStopped at once. The thread ends when every task has returned.
//
// Add tasks before Start; Start and Join from one thread. The tasks' waits are
// made on the loop's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "runner/base/stopper.h"
#include "runner/link/waiter.h"

namespace vedahost {

class EventLoop {
 public:
  // A task is handed the host its waiters must park on.
  using Task = std::function<void(Waiter::Host& host)>;

  explicit EventLoop(const Stopper& stop);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Add(Task task);
  std::size_t Tasks() const { return fibers_.size(); }
  // Starts the thread; an empty text, or why it could not be started
  // (epoll, memory for the tasks' stacks, the thread limit).
  [[nodiscard]] std::string Start();
  void Join();
  // How often the loop has waited on epoll: after Join, or before Start.
  std::uint64_t Turns() const { return turns_; }

  // Each task's stack: reserved, touched only as deep as the task goes.
  static constexpr std::size_t kStackBytes = 512 * 1024;

 private:
  struct Fiber;
  friend struct Fiber;
  struct Timer;

  void Run();
  Waiter::Result Park(Fiber& fiber, int fd, short events, Waiter::Clock::time_point deadline,
                      int& error);
  // Makes `fd` watched for `events` (EPOLLIN or EPOLLOUT) on `fiber`'s behalf;
  // false with errno when epoll refused.
  bool Watch(Fiber& fiber, int fd, std::uint32_t events);
  // Puts `fiber`'s deadline on the timer heap.
  void Queue(Fiber& fiber);
  // `timer`, just taken off the heap: whether it ends its task's wait (the
  // task waits until then at the latest); if the task waits until later,
  // its deadline is queued again.
  bool Requeue(const Timer& timer);
  // Takes `fd` out of the epoll set, if it is in it.
  void Unwatch(int fd);
  void Resume(Fiber& fiber, Waiter::Result result);
  // Waits for descriptors and the nearest deadline; resumes what is due.
  void Turn();
  void WakeAllStopped();

  const Stopper& stop_;
  int epoll_fd_ = -1;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  // What the epoll set holds, by descriptor number: the task whose
  // descriptor it is and the events watched (0: not in the set).
  struct Watched {
    Fiber* fiber = nullptr;
    std::uint32_t events = 0;
  };
  std::vector<Watched> watched_;
  struct Timer {  // a task's wait ends at `deadline` at the latest
    Waiter::Clock::time_point deadline;
    Fiber* fiber;
    bool operator>(const Timer& other) const { return deadline > other.deadline; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::size_t running_ = 0;  // tasks that have not returned
  std::uint64_t turns_ = 0;
  std::thread thread_;
};

}  // namespace vedahost
