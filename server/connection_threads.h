// A task queue for the HTTP service that runs every connection on a thread
// of its own, so that long-lived streams never hold up other requests. Up to
// a number of threads: a connection beyond it (or one for which no thread can
// be had) is run on the accepting thread, which must then refuse it at once
// (on_accepting_thread() tells). Called by the library's accepting thread;
// active() and shutdown() from any thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brenlo {

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max_threads = SIZE_MAX) : max_threads_(max_threads) {}

  void enqueue(std::function<void()> fn) override;
  // Waits until every connection's thread has ended.
  void shutdown() override;
  size_t active() const;

  // The calling job runs on the accepting thread, not a thread of its own.
  static bool on_accepting_thread();

 private:
  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
};

}  // namespace brenlo
