#include "server/http/worker_pool.h"

#include <exception>
#include <string>

namespace brenlo::server {

WorkerPool::WorkerPool(size_t threads, std::function<void(const std::string&)> report) : report_(std::move(report)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  ready_.notify_one();
}

void WorkerPool::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mutex_);
      while (jobs_.empty() && !stopping_) ready_.wait(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      if (report_) report_(std::string("❌ A request's work ended by an error: ") + e.what());
    } catch (...) {
      if (report_) report_("❌ A request's work ended by an unknown error");
    }
  }
}

}  // namespace brenlo::server
