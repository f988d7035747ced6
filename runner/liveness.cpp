/*
 * The thread reads two atomics that the main thread writes, a time stamp and a task flag; the
 * mutex guards only quit_, so that the destructor can cut a wait short.
 */
#include "runner/liveness.h"

namespace brenlo::runner {

Liveness::Liveness(std::chrono::milliseconds every, std::function<void()> ping, std::chrono::milliseconds silence)
    : every_(every), ping_(std::move(ping)), silence_(silence), last_sign_(Clock::now().time_since_epoch().count()) {
  thread_ = std::thread([this] { loop(); });
}

Liveness::~Liveness() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Liveness::polled(Clock::time_point now) { last_sign_ = now.time_since_epoch().count(); }

void Liveness::task_began() { in_task_ = true; }

void Liveness::task_ended(Clock::time_point now) {
  // The stamp is renewed before the flag falls; in the other order the loop could find no task and
  // a stamp hours old, and skip a ping.
  polled(now);
  in_task_ = false;
}

bool Liveness::alive(Clock::time_point now) const {
  return in_task_ || now - Clock::time_point(Clock::duration(last_sign_.load())) < silence_;
}

void Liveness::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (alive(Clock::now())) ping_();
    wake_.wait_for(lock, every_, [this] { return quit_; });
  }
}

}  // namespace brenlo::runner
