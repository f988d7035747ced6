/*
 * Hands ids from callers to one worker thread, which passes them to `write_` in the order added.
 * The queue, the busy count and the stop flag share one mutex and one condition variable.
 */
#include "server/pending_archives.h"

#include <exception>

namespace brenlo::server {

PendingArchives::PendingArchives(std::function<void(const std::string& id)> write,
                                 std::function<void(const std::string& message)> report)
    : write_(std::move(write)), report_(std::move(report)), thread_([this] { run(); }) {}

PendingArchives::~PendingArchives() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PendingArchives::add(std::string id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(std::move(id));
  }
  // The worker and drain() wait on the same variable, so waking just one could miss the worker.
  cv_.notify_all();
}

void PendingArchives::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return (ids_.empty() && busy_ == 0) || stopping_; });
}

void PendingArchives::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return !ids_.empty() || stopping_; });
    // Checked before the queue, so a stop leaves the remaining ids unwritten.
    if (stopping_) return;
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    // Keeps drain() waiting for an id that has left the queue but is still being written.
    ++busy_;
    lock.unlock();
    try {
      write_(id);
    } catch (const std::exception& e) {
      if (report_) report_("❌ Cannot write the archive of task " + id + ": " + e.what());
    }
    lock.lock();
    --busy_;
    cv_.notify_all();
  }
}

}  // namespace brenlo::server
