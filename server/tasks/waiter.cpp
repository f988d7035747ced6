#include "server/tasks/waiter.h"

#include <algorithm>

namespace brenlo::server {

bool Waiter::claim() {
  MutexLock lock(mutex_);
  if (state_ != State::kWaiting) return false;
  state_ = State::kClaimed;
  return true;
}

void Waiter::unclaim() {
  {
    MutexLock lock(mutex_);
    if (state_ == State::kClaimed) state_ = State::kWaiting;
  }
  settled_.notify_all();
}

void Waiter::wake(WakeReason reason) {
  Callback callback;
  {
    MutexLock lock(mutex_);
    if (state_ != State::kClaimed) return;  // not claimed: no wake
    waking_ = std::this_thread::get_id();
    callback.swap(callback_);
  }
  // Settled even if the callback breaks its promise and throws.
  struct Settle {
    Waiter& waiter;
    ~Settle() {
      {
        MutexLock lock(waiter.mutex_);
        waiter.state_ = State::kWoken;
        waiter.waking_ = std::thread::id();
      }
      waiter.settled_.notify_all();
    }
  } settle{*this};
  if (callback) callback(reason);
}

bool Waiter::fire(WakeReason reason) {
  if (!claim()) return false;
  wake(reason);
  return true;
}

bool Waiter::cancel() {
  MutexLock lock(mutex_);
  for (;;) {
    switch (state_) {
      case State::kWaiting: {
        state_ = State::kCancelled;
        Callback dropped;
        dropped.swap(callback_);
        lock.unlock();  // the callback's captures go without the lock held
        return true;
      }
      case State::kCancelled:
        return true;
      case State::kWoken:
        return false;
      case State::kClaimed:
        if (waking_ == std::this_thread::get_id()) return false;  // from within the callback
        // A claim ends in a wake, or is given back.
        settled_.wait(mutex_);
        break;
    }
  }
}

bool Waiter::pending() const {
  MutexLock lock(mutex_);
  return state_ == State::kWaiting;
}

void BlockingWait::note(WakeReason reason) {
  MutexLock lock(mutex_);
  if (!reason_) reason_ = reason;
  woken_.notify_all();
}

WakeReason BlockingWait::wait(Waiter& waiter, Clock::time_point deadline, const std::function<bool()>& still_there,
                              std::chrono::milliseconds check) {
  MutexLock lock(mutex_);
  while (!reason_) {
    const auto now = Clock::now();
    const bool late = now >= deadline;
    if (late || (still_there && !still_there())) {
      lock.unlock();
      // Fired here, unless the source's wake came first.
      waiter.fire(late ? WakeReason::kDeadline : WakeReason::kGone);
      lock.lock();
      break;
    }
    woken_.wait_until(mutex_, std::min(deadline, now + check));
  }
  lock.unlock();
  // Whoever woke it has left its callback once this returns.
  waiter.cancel();
  lock.lock();
  return reason_.value_or(WakeReason::kDeadline);
}

}  // namespace brenlo::server
