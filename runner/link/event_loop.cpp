#include "runner/link/event_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "runner/base/std_streams.h"
#include "runner/link/task_fiber.h"

namespace vedahost {

namespace {

constexpr int kEventsPerTurn = 256;
// Without an eventfd the stop flag is looked at this often.
constexpr int kStopLookMs = 50;

// Level-triggered: a descriptor ready before its task waits still wakes it.
std::uint32_t EpollEvents(short events) {
  std::uint32_t mask = 0;
  if ((events & POLLIN) != 0) mask |= EPOLLIN;
  if ((events & POLLOUT) != 0) mask |= EPOLLOUT;
  return mask;
}

}  // namespace

struct EventLoop::Fiber : Waiter::Host {
  Fiber(EventLoop& loop, Task task)
      : loop(loop), task(std::move(task)), stack([this] { this->task(*this); }) {}
  Waiter::Result Park(int fd, short events, Waiter::Clock::time_point deadline,
                      int& error) override {
    return loop.Park(*this, fd, events, deadline, error);
  }
  void Forget(int fd) override { loop.Unwatch(fd); }

  EventLoop& loop;
  Task task;
  TaskFiber stack;
  bool started = false;
  bool parked = false;                 // waiting, to be resumed by the loop
  int fd = -1;                         // the descriptor of the wait, -1: a sleep
  Waiter::Clock::time_point deadline;  // the wait's
  // The earliest of the task's timers in the heap, as far as known (max:
  // none). A wait ends at or before it; a timer that comes due before the
  // task's deadline is put back at that deadline.
  Waiter::Clock::time_point queued = Waiter::Clock::time_point::max();
  Waiter::Result result = Waiter::Result::kReady;
  DriverLineContext lines;  // the task's, while it waits
};

EventLoop::EventLoop(const Stopper& stop) : stop_(stop) {}

EventLoop::~EventLoop() {
  Join();
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void EventLoop::Add(Task task) {
  fibers_.push_back(std::make_unique<Fiber>(*this, std::move(task)));
}

std::string EventLoop::Start() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0)
    return std::string("cannot start an I/O thread: epoll: ") + std::strerror(errno);
  if (const int wake = stop_.WakeDescriptor(); wake >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: never read, so it stays ready
    event.data.fd = wake;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake, &event) != 0) {
      return std::string("cannot start an I/O thread: epoll: ") + std::strerror(errno);
    }
  }
  for (auto& fiber : fibers_) {
    if (std::string failed = fiber->stack.Prepare(kStackBytes); !failed.empty()) {
      return "cannot start an I/O thread: a task's stack: " + failed;
    }
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // It is the thread of these ports, said as a serial line's would be.
    return std::string("cannot start a port thread (the I/O thread of ") +
           std::to_string(fibers_.size()) + " units): " + e.code().message() +
           " (limit of processes and threads, ulimit -u, or memory)";
  } catch (const std::bad_alloc&) {
    return "cannot start a port thread: out of memory";
  }
  return {};
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Run() {
  running_ = fibers_.size();
  for (auto& fiber : fibers_) Resume(*fiber, Waiter::Result::kReady);
  while (running_ > 0) Turn();
}

Waiter::Result EventLoop::Park(Fiber& fiber, int fd, short events,
                               Waiter::Clock::time_point deadline, int& error) {
  if (stop_.Requested()) return Waiter::Result::kStopped;
  if (deadline <= Waiter::Clock::now()) {
    if (fd < 0) return Waiter::Result::kTimeout;
    // A deadline already past still looks at the descriptor once.
    pollfd watched{fd, events, 0};
    const int polled = poll(&watched, 1, 0);
    if (polled < 0) {
      error = errno;
      return Waiter::Result::kFailed;
    }
    return watched.revents != 0 ? Waiter::Result::kReady : Waiter::Result::kTimeout;
  }
  if (fd >= 0 && !Watch(fiber, fd, EpollEvents(events))) {
    error = errno;
    return Waiter::Result::kFailed;
  }
  fiber.fd = fd;
  fiber.deadline = deadline;
  // A reply after a reply: its deadline is later than the timer already
  // queued, which is moved when it comes due (one heap entry a task, not
  // one a wait).
  if (deadline < fiber.queued) Queue(fiber);
  fiber.parked = true;
  fiber.lines = TakeDriverLineContext();
  fiber.stack.Yield();
  PutDriverLineContext(fiber.lines);
  return fiber.result;
}

bool EventLoop::Watch(Fiber& fiber, int fd, std::uint32_t events) {
  if (static_cast<std::size_t>(fd) >= watched_.size()) {
    watched_.resize(static_cast<std::size_t>(fd) + 1);
  }
  Watched& watched = watched_[static_cast<std::size_t>(fd)];
  if (watched.fiber == &fiber && watched.events == events) return true;  // as it is
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // The set may hold the number already, as another task's descriptor that
  // was closed without being forgotten, or not at all though the table
  // says so (closed, and so left the set): either is put right here.
  int done = epoll_ctl(epoll_fd_, watched.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
  if (done != 0 && errno == ENOENT) done = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  if (done != 0 && errno == EEXIST) done = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
  if (done != 0) {
    watched = Watched{};
    return false;
  }
  watched = Watched{&fiber, events};
  return true;
}

void EventLoop::Queue(Fiber& fiber) {
  timers_.push(Timer{fiber.deadline, &fiber});
  fiber.queued = fiber.deadline;
}

bool EventLoop::Requeue(const Timer& timer) {
  Fiber& fiber = *timer.fiber;
  if (timer.deadline == fiber.queued) fiber.queued = Waiter::Clock::time_point::max();
  if (!fiber.parked || fiber.deadline <= timer.deadline) return fiber.parked;
  if (fiber.deadline < fiber.queued) Queue(fiber);
  return false;
}

void EventLoop::Unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watched_.size()) return;
  Watched& watched = watched_[static_cast<std::size_t>(fd)];
  if (watched.events != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched = Watched{};
}

void EventLoop::Resume(Fiber& fiber, Waiter::Result result) {
  if (fiber.stack.Done()) return;
  if (fiber.started && !fiber.parked) return;
  fiber.started = true;
  fiber.parked = false;
  fiber.result = result;
  fiber.stack.Resume();
  if (fiber.stack.Done()) --running_;
}

void EventLoop::WakeAllStopped() {
  for (auto& fiber : fibers_) {
    if (fiber->parked) Resume(*fiber, Waiter::Result::kStopped);
  }
}

void EventLoop::Turn() {
  if (stop_.Requested()) {
    WakeAllStopped();
    if (running_ == 0) return;
  }
  int timeout_ms = -1;
  while (!timers_.empty()) {
    const Timer next = timers_.top();
    if (!next.fiber->parked || next.fiber->deadline > next.deadline) {
      timers_.pop();  // its task waits no more, or until later
      Requeue(next);
      continue;
    }
    const auto left = next.deadline - Waiter::Clock::now();
    // Rounded up: a wake-up before the deadline would only turn again.
    timeout_ms =
        left <= Waiter::Clock::duration::zero()
            ? 0
            : static_cast<int>(
                  (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) /
                  1000);
    break;
  }
  if (stop_.WakeDescriptor() < 0 && (timeout_ms < 0 || timeout_ms > kStopLookMs)) {
    timeout_ms = kStopLookMs;
  }
  epoll_event events[kEventsPerTurn];
  ++turns_;
  const int ready = epoll_wait(epoll_fd_, events, kEventsPerTurn, timeout_ms);
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    if (fd == stop_.WakeDescriptor()) {
      WakeAllStopped();
      continue;
    }
    Fiber* fiber = watched_[static_cast<std::size_t>(fd)].fiber;
    if (fiber != nullptr && fiber->parked && fiber->fd == fd) {
      Resume(*fiber, Waiter::Result::kReady);
    } else {
      // Ready while its task waits for something else (or forgotten in
      // this turn): out of the set until it is waited on again.
      Unwatch(fd);
    }
  }
  const auto now = Waiter::Clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    const Timer due = timers_.top();
    timers_.pop();
    if (Requeue(due)) Resume(*due.fiber, Waiter::Result::kTimeout);
  }
}

}  // namespace vedahost
