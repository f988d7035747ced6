/*
 * Runs queued jobs one at a time on its own thread, outside the lock. A job enters the queue
 * directly, or is first held under a key until it is released or falls due. Waiters follow a job
 * by its tag, from the queue through its run, and are woken each time a job ends.
 */
#include "server/service/background_jobs.h"

#include <exception>

namespace brenlo::server {

BackgroundJobs::BackgroundJobs(std::function<void(const std::string& message)> report)
    : report_(std::move(report)), thread_([this] { run(); }) {}

BackgroundJobs::~BackgroundJobs() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// An untagged job cannot be waited for: wait_for() turns an empty tag away.
bool BackgroundJobs::add(std::function<void()> job) { return add(std::string(), std::move(job)); }

bool BackgroundJobs::add(const std::string& tag, std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (jobs_.size() >= kMaxPending) return false;
    jobs_.push_back({tag, std::move(job)});
  }
  cv_.notify_all();
  return true;
}

void BackgroundJobs::add_after(const std::string& key, const std::string& tag, std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    held_.push_back({key, std::chrono::steady_clock::now(), Job{tag, std::move(job)}});
    add_due_locked();
  }
  cv_.notify_all();
}

void BackgroundJobs::release(const std::string& key) {
  {
    MutexLock lock(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->key != key) continue;
      // Beyond the queue's bound it goes: what it keeps is only a speed-up.
      if (jobs_.size() < kMaxPending) jobs_.push_back(std::move(it->job));
      // One release frees just the oldest job held under the key; a second one needs another call.
      // The erase invalidates the iterator, so the loop must end here.
      held_.erase(it);
      break;
    }
    add_due_locked();
  }
  cv_.notify_all();
}

void BackgroundJobs::add_due_locked() {
  const auto now = std::chrono::steady_clock::now();
  // No timer runs this: an overdue job stays held until the next add_after() or release(). With 16
  // jobs held, adding a 17th pushes out the front one, however recent.
  while (!held_.empty() && (held_.size() > kMaxPending || now - held_.front().since > kMaxHold)) {
    if (jobs_.size() < kMaxPending) jobs_.push_back(std::move(held_.front().job));
    held_.pop_front();
  }
}

bool BackgroundJobs::has_tag_locked(const std::string& tag) const {
  // `running_tag_` is empty while idle, so `busy_` tells whether it names a job.
  if (busy_ > 0 && running_tag_ == tag) return true;
  for (const Job& job : jobs_)
    if (job.tag == tag) return true;
  return false;
}

bool BackgroundJobs::wait_for(const std::string& tag, std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  if (tag.empty() || !has_tag_locked(tag)) return false;
  const auto deadline = CondVar::Clock::now() + limit;
  while (!stopping_ && has_tag_locked(tag) && cv_.wait_until(mutex_, deadline)) {
  }
  // Looked up again because the loop also ends at the deadline or on a stop.
  return !stopping_ && !has_tag_locked(tag);
}

void BackgroundJobs::drain() {
  MutexLock lock(mutex_);
  while (!(jobs_.empty() && busy_ == 0) && !stopping_) cv_.wait(mutex_);
}

void BackgroundJobs::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) cv_.wait(mutex_);
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    running_tag_ = job.tag;
    // Unlocked so that a long job does not block add() or wait_for().
    lock.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      if (report_) report_(e.what());
    }
    lock.lock();
    --busy_;
    running_tag_.clear();
    cv_.notify_all();
  }
}

}  // namespace brenlo::server
