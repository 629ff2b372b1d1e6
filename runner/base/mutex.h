// The runner's locks: thin wrappers over the standard ones that clang's
// thread-safety analysis understands (thread_annotations.h), so that the
// data each lock guards and the functions that need it held are checked at
// compile time, and that count the locks the calling thread holds.
//
// The count is what lets an I/O thread's task prove at each yield that it
// holds none: another task on the same thread taking a lock the first one
// still holds would wait forever (a second lock() on one thread).
//
// Contract:
// - Mutex: exclusive, not recursive. Lock/Unlock on the same thread.
// - SharedMutex: many readers or one writer, neither recursive.
// - MutexLock, ReaderLock, WriterLock: hold their lock for their scope.
// - CondVar: waits on a Mutex the caller holds; the Mutex is let go while
//   waiting and held again when a wait returns (a wait may also end for no
//   reason: wait for a condition, or use the forms that take one). Signal
//   and SignalAll need no lock.
// - LocksHeldByThisThread: Mutex and SharedMutex holds (shared or
//   exclusive) of the calling thread now; a thread waiting in a CondVar
//   still counts its Mutex.
// None of these is movable or copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runner/base/thread_annotations.h"

namespace vedahost {

namespace mutex_internal {
// Locks the thread holds; touched only by the lock types below.
inline thread_local int held = 0;
}  // namespace mutex_internal

inline int LocksHeldByThisThread() { return mutex_internal::held; }

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mutex_.lock();
    ++mutex_internal::held;
  }
  void Unlock() RELEASE() {
    --mutex_internal::held;
    mutex_.unlock();
  }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() {
    mutex_.lock();
    ++mutex_internal::held;
  }
  void Unlock() RELEASE() {
    --mutex_internal::held;
    mutex_.unlock();
  }
  void ReaderLock() ACQUIRE_SHARED() {
    mutex_.lock_shared();
    ++mutex_internal::held;
  }
  void ReaderUnlock() RELEASE_SHARED() {
    --mutex_internal::held;
    mutex_.unlock_shared();
  }

 private:
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.ReaderLock();
  }
  ~ReaderLock() RELEASE() { mutex_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterLock() RELEASE() { mutex_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of `mutex` until signalled, then holds it again.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    cond_.wait(held);
    held.release();  // still the caller's
  }
  // As Wait, until `deadline` at the latest: false once it has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = cond_.wait_until(held, deadline);
    held.release();
    return status == std::cv_status::no_timeout;
  }

  // Until `done()` is true, checked with `mutex` held. `done` is a lambda
  // annotated REQUIRES(mutex) when it reads what the mutex guards; the
  // analysis cannot follow the call through this template, so the lock is
  // checked where Wait is called and in the lambda's body.
  template <typename Done>
  void Wait(Mutex& mutex, Done done) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(mutex);
  }
  // Until `done()` is true or `deadline` has passed; returns `done()`.
  template <typename Clock, typename Duration, typename Done>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Done done)
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(mutex, deadline)) return done();
    }
    return true;
  }
  // As WaitUntil, `timeout` from now on the steady clock.
  template <typename Rep, typename Period, typename Done>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Done done)
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mutex, std::chrono::steady_clock::now() + timeout, std::move(done));
  }

  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

}  // namespace vedahost
