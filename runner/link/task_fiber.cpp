#include "runner/link/task_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/base/mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEDAHOST_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VEDAHOST_TSAN_FIBERS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEDAHOST_ASAN_FIBERS 1
#endif
#if __has_feature(thread_sanitizer)
#define VEDAHOST_TSAN_FIBERS 1
#endif
#endif

#if defined(VEDAHOST_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VEDAHOST_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif

namespace vedahost {

namespace context = boost::context::detail;

namespace {

// What each side tells the sanitizers around a switch; nothing without them.
// `fake_stack` null on the way out of a body that has returned: its
// stack's frames end there.
void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t bytes, [[maybe_unused]] void* tsan_to) {
#if defined(VEDAHOST_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(fake_stack, bottom, bytes);
#endif
#if defined(VEDAHOST_TSAN_FIBERS)
  __tsan_switch_to_fiber(tsan_to, 0);  // 0: the switch orders what each side did
#endif
}

void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** from_bottom,
                  [[maybe_unused]] std::size_t* from_bytes) {
#if defined(VEDAHOST_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack, from_bottom, from_bytes);
#endif
}

}  // namespace

TaskFiber::TaskFiber(std::function<void()> body) : body_(std::move(body)) {}

TaskFiber::~TaskFiber() {
  Unmap();
#if defined(VEDAHOST_TSAN_FIBERS)
  if (tsan_task_ != nullptr) __tsan_destroy_fiber(tsan_task_);
#endif
}

std::string TaskFiber::Prepare(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapped_bytes_ = bytes + page;
  void* mapped = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return std::strerror(errno);
  mapped_ = mapped;
  mprotect(mapped, page, PROT_NONE);  // a guard page below the stack
  stack_bottom_ = static_cast<char*>(mapped) + page;
  stack_bytes_ = bytes;
  // The stack grows down from its top; the first Resume enters Entry there.
  task_context_ =
      context::make_fcontext(static_cast<char*>(stack_bottom_) + stack_bytes_, stack_bytes_,
                             [](context::transfer_t from) { Entry(from.fctx, from.data); });
#if defined(VEDAHOST_TSAN_FIBERS)
  tsan_task_ = __tsan_create_fiber(0);
#endif
  return {};
}

void TaskFiber::Resume() {
#if defined(VEDAHOST_TSAN_FIBERS)
  tsan_thread_ = __tsan_get_current_fiber();
#endif
  StartSwitch(&thread_fake_stack_, stack_bottom_, stack_bytes_, tsan_task_);
  task_context_ = context::jump_fcontext(task_context_, this).fctx;
  FinishSwitch(thread_fake_stack_, nullptr, nullptr);
  if (done_) Unmap();
}

void TaskFiber::Yield() {
  // Another task of this thread taking a lock still held here would wait
  // forever, and with it the whole thread: a fault, stopped where it is made.
  if (const int held = LocksHeldByThisThread(); held != 0) {
    std::fprintf(stderr, "vedahost: a task yields holding %d of the runner's locks\n", held);
    std::abort();
  }
  StartSwitch(&task_fake_stack_, thread_stack_bottom_, thread_stack_bytes_, tsan_thread_);
  thread_context_ = context::jump_fcontext(thread_context_, nullptr).fctx;
  FinishSwitch(task_fake_stack_, &thread_stack_bottom_, &thread_stack_bytes_);
}

void TaskFiber::Entry(void* from, void* self) { static_cast<TaskFiber*>(self)->Run(from); }

void TaskFiber::Run(void* from) {
  thread_context_ = from;
  FinishSwitch(nullptr, &thread_stack_bottom_, &thread_stack_bytes_);
  body_();
  done_ = true;
  StartSwitch(nullptr, thread_stack_bottom_, thread_stack_bytes_, tsan_thread_);
  context::jump_fcontext(thread_context_, nullptr);
  std::abort();  // a returned body is never resumed
}

void TaskFiber::Unmap() {
  if (mapped_ == nullptr) return;
#if defined(VEDAHOST_ASAN_FIBERS)
  // The frames left on the stack when the body switched away for the last
  // time stay poisoned; the addresses may come back as other memory.
  __asan_unpoison_memory_region(mapped_, mapped_bytes_);
#endif
  munmap(mapped_, mapped_bytes_);
  mapped_ = nullptr;
}

}  // namespace vedahost
