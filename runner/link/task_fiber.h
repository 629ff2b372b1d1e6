// One task's own stack, and the switches between it and the thread that runs
// it: Boost.Context's fcontext, which saves and restores registers only (no
// system call; glibc's swapcontext sets the signal mask on every switch).
//
// The low-level make_fcontext/jump_fcontext are used rather than
// boost::context::fiber, whose constructor already switches onto the new
// stack and back, a switch the sanitizers could not be told of. Built with
// AddressSanitizer or ThreadSanitizer, every switch here is announced to them
// (their fiber annotations), so that they follow the task onto its stack and
// back.
//
// Not thread-safe: prepared, resumed and destroyed on one thread, which also
// runs the body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vedahost {

class TaskFiber {
 public:
  explicit TaskFiber(std::function<void()> body);
  ~TaskFiber();
  TaskFiber(const TaskFiber&) = delete;
  TaskFiber& operator=(const TaskFiber&) = delete;

  // Maps the stack, `bytes` with a guard page below it, reserved and touched
  // only as deep as the body goes. An empty text, or why not.
  [[nodiscard]] std::string Prepare(std::size_t bytes);
  // On the running thread: runs the body from its start or from its last
  // Yield until it yields again or returns. Not after Done; the stack is
  // unmapped as soon as the body has returned.
  void Resume();
  // From within the body: back to where Resume was called. The body must
  // hold none of the runner's locks (mutex.h): the process is aborted with
  // a line on standard error if it does.
  void Yield();
  bool Done() const { return done_; }

 private:
  static void Entry(void* from, void* self);
  [[noreturn]] void Run(void* from);
  void Unmap();

  std::function<void()> body_;
  void* mapped_ = nullptr;  // guard page and stack
  std::size_t mapped_bytes_ = 0;
  void* stack_bottom_ = nullptr;  // lowest address of the stack itself
  std::size_t stack_bytes_ = 0;
  void* task_context_ = nullptr;    // where Resume goes on
  void* thread_context_ = nullptr;  // where Yield goes back to
  bool done_ = false;
  // The sanitizers' state of each side (unused without them).
  void* task_fake_stack_ = nullptr;
  void* thread_fake_stack_ = nullptr;
  const void* thread_stack_bottom_ = nullptr;
  std::size_t thread_stack_bytes_ = 0;
  void* tsan_task_ = nullptr;
  void* tsan_thread_ = nullptr;
};

}  // namespace vedahost
