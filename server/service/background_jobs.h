// Work a request leaves behind for after its reply, on a thread of the
// service's own: keeping the content of an archive submitted whole (with
// "fill_content"), so that the submitter does not wait for it, held until
// the task has run (its writes would slow the start of the task's
// container where the runner shares the server's disk). At most
// kMaxPending jobs wait; beyond that a job is refused (what it does is only
// a speed-up). Any thread may call add(), add_after() and release(); the
// destructor stops after the job in hand, and the jobs still waiting or
// held are dropped.
#pragma once

#include <condition_variable>
#include <chrono>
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
  // Holds `job` until release(key), which adds it as add() does. At most
  // kMaxPending are held: one more adds the oldest at once; so does any
  // call for one held longer than kMaxHold.
  // `tag` names what the job works on, for wait_for().
  void add_after(const std::string& key, const std::string& tag, std::function<void()> job);
  void release(const std::string& key);
  static constexpr std::chrono::minutes kMaxHold{10};
  // Waits up to `limit` while a job of `tag` that is not held waits or
  // runs; true when it waited for one and none is left.
  bool wait_for(const std::string& tag, std::chrono::milliseconds limit);
  // Returns once every job added so far is done (for tests).
  void drain();

 private:
  void run();
  // Moves the held jobs due (too old, or beyond the number held) to the
  // queue; with the lock held.
  void add_due_locked();

  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Job {
    std::string tag;
    std::function<void()> run;
  };
  std::deque<Job> jobs_;
  struct Held {
    std::string key;
    std::chrono::steady_clock::time_point since;
    Job job;
  };
  // With the lock held: whether a job of `tag` waits or runs.
  bool has_tag_locked(const std::string& tag) const;
  std::string running_tag_;
  std::deque<Held> held_;  // oldest first
  size_t busy_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace brenlo::server
