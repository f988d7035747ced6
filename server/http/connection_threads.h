// Runs every connection of the HTTP service on a thread of its own, so that
// long-lived streams never hold up other requests (the HTTP adapter hands
// the library's accepted connections to it). Up to a number of threads: a
// connection beyond it (or one for which no thread can be had) is run on the
// accepting thread, which must then refuse it at once (on_accepting_thread()
// tells). enqueue() is called by the accepting thread; shutdown() from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/mutex.h"

namespace brenlo::server {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(size_t max_threads = SIZE_MAX) : max_threads_(max_threads) {}

  void enqueue(std::function<void()> fn);
  // Waits until every connection's thread has ended.
  void shutdown();

  // The calling job runs on the accepting thread, not a thread of its own.
  static bool on_accepting_thread();

 private:
  const size_t max_threads_;
  Mutex mutex_;
  CondVar idle_;
  size_t active_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brenlo::server
