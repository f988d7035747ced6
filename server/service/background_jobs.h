// Work a request leaves behind for after its reply, on a thread of the
// service's own: keeping the content of an archive submitted whole (with
// "fill_content") while its task is fetched and runs, so that neither the
// submitter nor the run after waits for it (a job of lower priority could
// be starved by the task itself where the runner shares the server's
// machine). At most kMaxPending jobs wait; beyond that a job is
// refused (what it does is only a speed-up). Any thread may call add(),
// add_after() and release(); the destructor stops after the job in hand,
// and the jobs still waiting or held are dropped.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "common/mutex.h"

namespace brenlo::server {

class BackgroundJobs {
 public:
  static constexpr size_t kMaxPending = 16;

  // What a job throws is handed to `report` as its message.
  explicit BackgroundJobs(std::function<void(const std::string& message)> report);
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // False when too many jobs wait already. `tag` names what the job works
  // on, for wait_for().
  bool add(std::function<void()> job) EXCLUDES(mutex_);
  bool add(const std::string& tag, std::function<void()> job) EXCLUDES(mutex_);
  // Holds `job` until release(key), which adds it as add() does. At most
  // kMaxPending are held: one more adds the oldest at once; so does any
  // call for one held longer than kMaxHold.
  void add_after(const std::string& key, const std::string& tag, std::function<void()> job) EXCLUDES(mutex_);
  void release(const std::string& key) EXCLUDES(mutex_);
  static constexpr std::chrono::minutes kMaxHold{10};
  // Waits up to `limit` while a job of `tag` that is not held waits or
  // runs; true when it waited for one and none is left.
  bool wait_for(const std::string& tag, std::chrono::milliseconds limit) EXCLUDES(mutex_);
  // Returns once every job added so far is done (for tests).
  void drain() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);
  // Moves the held jobs due (too old, or beyond the number held) to the
  // queue.
  void add_due_locked() REQUIRES(mutex_);

  std::function<void(const std::string&)> report_;
  Mutex mutex_;
  CondVar cv_;
  struct Job {
    std::string tag;
    std::function<void()> run;
  };
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  struct Held {
    std::string key;
    std::chrono::steady_clock::time_point since;
    Job job;
  };
  // Whether a job of `tag` waits or runs.
  bool has_tag_locked(const std::string& tag) const REQUIRES(mutex_);
  std::string running_tag_ GUARDED_BY(mutex_);
  std::deque<Held> held_ GUARDED_BY(mutex_);  // oldest first
  size_t busy_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace brenlo::server
