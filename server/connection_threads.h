// A task queue for the HTTP service that runs every connection on a thread
// of its own, so that long-lived streams never hold up other requests.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace brenlo {

class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override;
  // Waits until every connection's thread has ended.
  void shutdown() override;
  size_t active() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
};

}  // namespace brenlo
