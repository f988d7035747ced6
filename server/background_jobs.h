// Work a request leaves behind for after its reply, on a thread of the
// service's own: keeping the content of an archive submitted whole (with
// "fill_content"), so that the submitter does not wait for it. At most
// kMaxPending jobs wait; beyond that a job is refused (what it does is only
// a speed-up). add() may be called from any thread; the destructor stops
// after the job in hand, and the jobs still waiting are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brenlo::server {

class BackgroundJobs {
 public:
  static constexpr size_t kMaxPending = 16;

  // What a job throws is handed to `report` as its message.
  explicit BackgroundJobs(std::function<void(const std::string& message)> report);
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // False when too many jobs wait already.
  bool add(std::function<void()> job);
  // Returns once every job added so far is done (for tests).
  void drain();

 private:
  void run();

  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace brenlo::server
