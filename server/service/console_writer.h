// The server's console: the HTTP service's request log on standard output
// and the reports of errors on standard error, written in the order they were
// made by one thread of the writer's own, so that a request thread waits only
// for the writer's lock, never for a terminal or a pipe that does not keep
// up. Any thread may call write_line() and write_error().
//
// The request log is bounded: when more than `max_pending` bytes wait to be
// written, new lines are left out and counted, and once there is room again
// one line says how many. Error reports are never left out: write_error()
// waits until its report is written, but no longer than `error_wait`; a
// report that is still waiting then (standard output stalled) stays queued
// and follows the lines before it as soon as the output moves again.
//
// For a console that a service manager or a log file keeps, each request
// log line can begin with the time it was logged, in UTC (ISO 8601, to the
// millisecond): "2026-12-18T21:04:05.123Z ".
//
// Under systemd, whose journal stamps every line itself, the console is in
// journal form: no time stamps, and each line of an error report begins
// with "<3>", which journald reads as error priority.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace brenlo::server {

// Where the HTTP service's messages go: the request log and the reports of
// errors that ended a request. Both are called from any request thread.
struct Console {
  std::function<void(const std::string&)> request_log;
  std::function<void(const std::string&)> error;
};

// A console writing through one ConsoleWriter on standard output and
// standard error: the log a moment later, in batches; errors after the log
// lines before them, never left out. `journal`: in journal form.
Console standard_console(bool journal = false);

// Whether standard error is the journal's stream: systemd names the stream
// it connects in JOURNAL_STREAM ("DEVICE:INODE"); a process that inherited
// the variable but writes elsewhere (a pipe, a terminal) is not.
bool journal_console();

// `text` with "<3>" (error priority) before each of its lines.
std::string journal_error(const std::string& text);

class ConsoleWriter {
 public:
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr std::chrono::milliseconds kErrorWait{2000};
  enum class Stamps { kNone, kUtcTime };
  enum class Errors { kPlain, kJournal };

  ConsoleWriter(std::FILE* out, std::FILE* err, size_t max_pending = kMaxPending,
                std::chrono::milliseconds error_wait = kErrorWait, Stamps stamps = Stamps::kNone,
                Errors errors = Errors::kPlain);
  // Writes what is left, waiting at most `error_wait` for a stalled output.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one request log line for `out`; "\n" is added. Waits only for
  // the lock, never for the output; past the bound the line is left out and
  // counted.
  void write_line(const std::string& line);
  // Queues one error report for `err` after every line queued before it and
  // waits (boundedly) until it is written; "\n" is added.
  void write_error(const std::string& line);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer thread
  std::thread thread_;
};

// The time stamp that begins a request log line logged at `when`.
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace brenlo::server
