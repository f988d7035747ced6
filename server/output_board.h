// The output entries of all tasks: each task's stored lines and its
// finished flag, behind one lock, with readers woken as lines arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenlo {

class OutputBoard {
 public:
  // Creates the task's empty, open entry (no-op when it exists).
  void create(const std::string& id);

  // Stores a posted line: empty lines are dropped, a terminal marker is
  // appended and finishes the entry in one step. False when the task has no
  // entry.
  bool append(const std::string& id, const std::string& line);

  // What one reader gets from one look at the entry.
  struct Batch {
    bool known = false;     // the task has an entry
    bool finished = false;  // the entry was finished and `text` holds its last line
    std::string text;       // lines from the cursor on, each followed by "\n"
    size_t next = 0;        // the cursor after `text`
  };

  // Lines from `cursor` on, at most about `max_bytes` of them. When there is
  // nothing new and the entry is open, waits up to `wait` for a line.
  Batch read(const std::string& id, size_t cursor, std::chrono::milliseconds wait, size_t max_bytes);

  // Wakes every waiting reader and makes later reads return at once
  // (used when the service stops).
  void stop_waiting();

 private:
  struct Entry {
    std::vector<std::string> lines;
    bool done = false;
    std::condition_variable changed;
  };

  std::mutex mutex_;
  bool stopping_ = false;
  std::unordered_map<std::string, Entry> entries_;  // nodes never move or go away
};

}  // namespace brenlo
