/*
 * Hands posted jobs to threads that each sleep on their own condition variable. post() queues a
 * job and wakes the most recently idle thread, work() takes jobs from the front, and mutex_ guards
 * the queue and the idle list but is released while a job runs.
 */
#include "server/http/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string>

namespace brenlo::server {

WorkerPool::WorkerPool(size_t threads, std::function<void(const std::string&)> report) : report_(std::move(report)) {
  if (threads == 0) threads = 1;
  {
    MutexLock lock(mutex_);
    woken_.assign(threads, 0);
  }
  // All the condition variables exist before the first thread starts, since work() uses them at
  // once.
  for (size_t i = 0; i < threads; ++i) wakes_.push_back(std::make_unique<CondVar>());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_.empty()) return;  // every thread is busy: the first to finish takes it
  const size_t index = idle_.back();
  idle_.pop_back();
  // The flag records the wake-up, so a spurious return from wait() just waits again.
  woken_[index] = 1;
  wakes_[index]->notify_one();
}

void WorkerPool::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& wake : wakes_) wake->notify_all();
  }
  // The lock is released by now, as the threads need it to finish; joinable() lets the destructor
  // call this again after an explicit stop().
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work(size_t index) {
  MutexLock lock(mutex_);
  for (;;) {
    // Looked at before stopping_, so the queue is emptied before a thread ends.
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        if (report_) report_(std::string("❌ A request's work ended by an error: ") + e.what());
      } catch (...) {
        if (report_) report_("❌ A request's work ended by an unknown error");
      }
      job = nullptr;  // its captures go before the thread waits again
      lock.lock();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(index);
    while (!woken_[index] && !stopping_) wakes_[index]->wait(mutex_);
    woken_[index] = 0;
    // post() has already removed a thread it woke; this matters when stop() did the waking.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), index), idle_.end());
  }
}

}  // namespace brenlo::server
