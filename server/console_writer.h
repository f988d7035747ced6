// Console output for the HTTP service's request log: lines are gathered in
// memory and written out by a thread of their own a moment later, so that
// a request never waits for the terminal or the log file.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace brenlo {

class ConsoleWriter {
 public:
  explicit ConsoleWriter(std::FILE* out);
  ~ConsoleWriter();  // writes what is left
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one line; "\n" is added.
  void write_line(const std::string& line);
  // Writes every queued line now.
  void flush();

 private:
  void run();
  void write_out(std::unique_lock<std::mutex>& lock);

  std::FILE* out_;
  std::mutex mutex_;
  std::mutex write_mutex_;  // keeps the batches in order
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brenlo
