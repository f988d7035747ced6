// Archives still to be written for tasks submitted by content. Once such a
// task's member list is on disk and the task is queued, the submission
// hands its id to a PendingArchives, whose own thread writes the archive
// from stored content soon after, so that the submitter's reply never
// waits for it; a download that comes first writes it itself. Ids queued
// when the server stops are found again at the next start (every task with
// a member list and no archive). add() may be called from any thread; the
// writing happens on the object's thread, which the destructor stops after
// the archive in hand.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brenlo::server {

class PendingArchives {
 public:
  // `write` is called with each id on the object's thread; what it throws
  // is handed to `report`.
  PendingArchives(std::function<void(const std::string& id)> write,
                  std::function<void(const std::string& message)> report);
  ~PendingArchives();
  PendingArchives(const PendingArchives&) = delete;
  PendingArchives& operator=(const PendingArchives&) = delete;

  void add(std::string id);
  // Returns once every id added so far has been handled (for tests).
  void drain();

 private:
  void run();

  std::function<void(const std::string&)> write_;
  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> ids_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace brenlo::server
