/*
 * Runs queued jobs one at a time, in the order added, on a single thread. mutex_ guards the queue,
 * busy_ and stopping_, and cv_ serves both the worker and drain(), which is why each change wakes
 * all waiters.
 */
#include "server/background_jobs.h"

#include <exception>

namespace brenlo::server {

BackgroundJobs::BackgroundJobs(std::function<void(const std::string& message)> report)
    : report_(std::move(report)), thread_([this] { run(); }) {}

BackgroundJobs::~BackgroundJobs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool BackgroundJobs::add(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.size() >= kMaxPending) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

void BackgroundJobs::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return (jobs_.empty() && busy_ == 0) || stopping_; });
}

void BackgroundJobs::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Raised under the same lock that took the job off the queue, so drain() cannot mistake a
    // running job for an idle worker.
    ++busy_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      if (report_) report_(e.what());
    }
    lock.lock();
    --busy_;
    cv_.notify_all();
  }
}

}  // namespace brenlo::server
