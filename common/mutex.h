// A mutex the thread-safety analysis knows (libstdc++'s std::mutex carries
// no capability attribute), the lock that holds it for a scope, and a
// condition variable that waits on it. Members a Mutex guards are marked
// GUARDED_BY(mutex_), helpers called with it held REQUIRES(mutex_) (see
// common/thread_annotations.h). A condition variable's waits take the mutex
// as held and give it back held, so a wait is written as a loop over the
// guarded condition: `while (!ready_) cv_.wait(mutex_);`. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace brenlo {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope; unlock() and
// lock() let it go and take it again within the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex. Each wait lets the mutex go while it
// waits and holds it again when it returns; wakes may be spurious.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class C, class D>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<C, D>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // False once `timeout` has passed.
  template <class R, class P>
  bool wait_for(Mutex& mutex, const std::chrono::duration<R, P>& timeout) REQUIRES(mutex) {
    return wait_until(mutex, Clock::now() + timeout);
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace brenlo
