// A fixed number of threads that run the work an event loop must not: the
// endpoints (their disk writes sync), the reading of an upload as it
// arrives, the pieces of a file being sent. Jobs run in the order they
// came, each on the thread that fell idle last: a steady trickle of
// requests stays on one thread (and its allocator arena) rather than
// going round all of them. post() from any thread; stop() once, from a
// thread that is not one of the pool's.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace brenlo::server {

class WorkerPool {
 public:
  // `report` is told of a job that threw (jobs should not).
  WorkerPool(size_t threads, std::function<void(const std::string&)> report);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Runs the jobs already posted, then ends the threads; later posts are dropped.
  void stop();

 private:
  void work(size_t index);

  std::function<void(const std::string&)> report_;
  Mutex mutex_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // One wake-up per thread; the idle ones by the time they fell idle, the
  // last at the back.
  std::vector<std::unique_ptr<CondVar>> wakes_;
  std::vector<char> woken_ GUARDED_BY(mutex_);
  std::vector<size_t> idle_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_;
};

}  // namespace brenlo::server
