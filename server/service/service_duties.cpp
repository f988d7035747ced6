#include "server/service/service_duties.h"

#include <algorithm>
#include <exception>

namespace brenlo::server {

ServiceDuties::~ServiceDuties() {
  stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();  // destroyed from its own duty: the loop ends by itself
}

void ServiceDuties::add_duty(std::string what, std::chrono::milliseconds period, std::function<void()> duty) {
  {
    MutexLock lock(mutex_);
    duties_.push_back({std::move(what), period, std::move(duty), Clock::now() + period});
  }
  wake_.notify_all();
}

void ServiceDuties::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void ServiceDuties::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ServiceDuties::loop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    auto next = Clock::time_point::max();
    for (const Duty& duty : duties_) next = std::min(next, duty.next);
    if (next == Clock::time_point::max()) {
      wake_.wait(mutex_);
      continue;
    }
    if (Clock::now() < next) {
      wake_.wait_until(mutex_, next);
      continue;  // stopped, a duty added, or one is due: looked at again
    }
    // The due duties, in the order they were added, each with the lock let go.
    for (size_t i = 0; i < duties_.size() && !stopping_; ++i) {
      if (duties_[i].next > Clock::now()) continue;
      std::function<void()> run = duties_[i].run;
      const std::string what = duties_[i].what;
      lock.unlock();
      try {
        run();
      } catch (const std::exception& e) {
        if (report_) report_("❌ Error while " + what + ": " + e.what());
      }
      lock.lock();
      duties_[i].next = Clock::now() + duties_[i].period;
    }
  }
}

}  // namespace brenlo::server
