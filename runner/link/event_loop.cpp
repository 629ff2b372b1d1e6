#include "runner/link/event_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "runner/base/output.h"

namespace {

constexpr int kEventsPerTurn = 256;
// Without an eventfd the stop flag is looked at this often.
constexpr int kStopLookMs = 50;

std::uint32_t EpollEvents(short events) {
  std::uint32_t mask = EPOLLONESHOT;
  if ((events & POLLIN) != 0) mask |= EPOLLIN;
  if ((events & POLLOUT) != 0) mask |= EPOLLOUT;
  return mask;
}

}  // namespace

struct EventLoop::Fiber : Waiter::Host {
  Fiber(EventLoop& loop, Task task) : loop(loop), task(std::move(task)) {}
  ~Fiber() override {
    if (stack != nullptr) munmap(stack, mapped);
  }
  Waiter::Result Park(int fd, short events, Waiter::Clock::time_point deadline,
                      int& error) override {
    return loop.Park(*this, fd, events, deadline, error);
  }

  EventLoop& loop;
  Task task;
  ucontext_t context{};
  void* stack = nullptr;
  std::size_t mapped = 0;
  bool started = false;
  bool parked = false;  // waiting, to be resumed by the loop
  bool done = false;
  int fd = -1;             // the descriptor of the wait, -1: a sleep
  int registered = -1;     // the descriptor last added to the epoll set
  std::uint64_t wait = 0;  // counts the waits; a timer ends only its own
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
    event.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake, &event) != 0) {
      return std::string("cannot start an I/O thread: epoll: ") + std::strerror(errno);
    }
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (auto& fiber : fibers_) {
    fiber->mapped = kStackBytes + page;
    void* mapped = mmap(nullptr, fiber->mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) {
      return std::string("cannot start an I/O thread: a task's stack: ") + std::strerror(errno);
    }
    fiber->stack = mapped;
    mprotect(mapped, page, PROT_NONE);  // a guard page below the stack
    getcontext(&fiber->context);
    fiber->context.uc_stack.ss_sp = static_cast<char*>(mapped) + page;
    fiber->context.uc_stack.ss_size = kStackBytes;
    fiber->context.uc_link = &loop_context_;
    const auto address = reinterpret_cast<std::uintptr_t>(fiber.get());
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(&EventLoop::Entry), 2,
                static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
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

void EventLoop::Entry(unsigned high, unsigned low) {
  auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
  fiber->task(*fiber);
  fiber->done = true;
  // Returning switches to uc_link, the loop.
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
  if (fd >= 0) {
    epoll_event event{};
    event.events = EpollEvents(events);
    event.data.ptr = &fiber;
    // A closed descriptor has left the set; its number may come back as
    // this task's next socket.
    int armed = fd == fiber.registered ? epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) : -1;
    if (armed != 0) armed = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    if (armed != 0 && errno == EEXIST) armed = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
    if (armed != 0) {
      error = errno;
      return Waiter::Result::kFailed;
    }
    fiber.registered = fd;
  }
  fiber.fd = fd;
  ++fiber.wait;
  timers_.push(Timer{deadline, fiber.wait, &fiber});
  fiber.parked = true;
  fiber.lines = TakeDriverLineContext();
  swapcontext(&fiber.context, &loop_context_);
  PutDriverLineContext(fiber.lines);
  return fiber.result;
}

void EventLoop::Resume(Fiber& fiber, Waiter::Result result) {
  if (fiber.done) return;
  if (fiber.started && !fiber.parked) return;
  fiber.started = true;
  fiber.parked = false;
  fiber.result = result;
  swapcontext(&loop_context_, &fiber.context);
  if (fiber.done) {
    --running_;
    munmap(fiber.stack, fiber.mapped);
    fiber.stack = nullptr;
  }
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
    const Timer& next = timers_.top();
    if (!next.fiber->parked || next.fiber->wait != next.wait) {
      timers_.pop();  // its wait ended otherwise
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
  const int ready = epoll_wait(epoll_fd_, events, kEventsPerTurn, timeout_ms);
  for (int i = 0; i < ready; ++i) {
    auto* fiber = static_cast<Fiber*>(events[i].data.ptr);
    if (fiber == nullptr) {
      WakeAllStopped();
      continue;
    }
    if (fiber->parked && fiber->fd >= 0) Resume(*fiber, Waiter::Result::kReady);
  }
  const auto now = Waiter::Clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    const Timer due = timers_.top();
    timers_.pop();
    if (due.fiber->parked && due.fiber->wait == due.wait) {
      Resume(*due.fiber, Waiter::Result::kTimeout);
    }
  }
}
