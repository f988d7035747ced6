// Posting a task's output lines, markers included, to the server, in order
// and each at most once: POST "/submit_output/<task_id>" {"line": ...} (one
// line, or lines joined with "\n") with "Brenlo-Line-Seq: N", N the number
// of lines posted for the task before the body's first line, over the
// runner's one kept-alive connection. A post the server did not answer (no
// connection, a time-out, 5xx, 408, 429) is tried again with the same N
// after a back-off that grows, for as long as the task runs and a grace
// period after, so that a server restart loses no line; a server that
// knows the header skips what it already has, one that does not stores a
// repeat at worst.
//
// Threads: an OutputSender is used by the runner's task thread; only
// task_ended() may be called from another (the relay's reader).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/http_transport.h"

namespace brenlo::runner {

inline constexpr std::string_view kLineSeqHeader = "Brenlo-Line-Seq";

// How failed posts are tried again.
struct OutputRetry {
  std::chrono::milliseconds first_wait{500};  // doubled after each failure...
  std::chrono::milliseconds longest_wait{5000};  // ...up to this (each with a jitter of a quarter)
  // How long after the task's end posts are still tried again.
  std::chrono::milliseconds grace{std::chrono::minutes(5)};
};

// Whether a post answered with `status` is to be tried again: the server
// did not take it in (5xx, 408, 429). Any other status is an answer (a 404
// "Unknown task" too: the server ended the task).
bool retried_status(long status);

class OutputSender {
 public:
  OutputSender(HttpTransport& http, const std::string& server, const std::string& task_id, OutputRetry retry = {});
  OutputSender(const OutputSender&) = delete;
  OutputSender& operator=(const OutputSender&) = delete;

  // Called with true when posts begin to fail and with false when one goes
  // through again, on the posting thread, outside every lock of the sender.
  void on_outage(std::function<void(bool)> changed) { on_outage_ = std::move(changed); }

  // Posts `text`, lines joined with "\n" (none of them empty), and returns
  // once the server has answered it, or once retries are over (the task
  // ended longer than the grace period ago; then it is shown on the
  // console, once, and the lines are lost). The console says once per
  // outage that the server cannot be reached and once that it answers
  // again. Bytes that are not UTF-8 are sent as U+FFFD. A post that would
  // exceed kMaxLinePostBytes is sent as consecutive parts that each fit.
  // Throws Cancelled (then nothing more is sent) once the runner is
  // cancelled.
  void post(const std::string& text);

  // One line of the runner's own (a marker, an error): its line ends
  // become spaces; nothing is sent for an empty line.
  void send_line(std::string line);

  // The task has ended (its output is over): retries stop `grace` from
  // now. Any thread; later calls change nothing.
  void task_ended();

  // Lines posted so far (the next post's Brenlo-Line-Seq).
  uint64_t lines_posted() const { return posted_; }

  // The hand-out's token of the task ("handout" of the /get_task reply),
  // sent with each post as Brenlo-Handout; none when empty. Before the
  // first post.
  void name_handout(std::string handout) { handout_ = std::move(handout); }

 private:
  bool may_retry() const;
  void outage(bool on, const std::string& failure);

  HttpTransport& http_;
  const std::string url_;
  const OutputRetry retry_;
  std::function<void(bool)> on_outage_;
  uint64_t posted_ = 0;
  std::string handout_;
  bool in_outage_ = false;
  bool gave_up_ = false;  // retries ran out once (said once)
  // steady_clock ticks of the task's end; 0 while it runs.
  std::atomic<int64_t> ended_at_{0};
};

// "[RUNNER ERROR] {error}", then "[TASK_FAILED]"; the task has ended.
void send_task_failure(OutputSender& output, const std::string& error);

}  // namespace brenlo::runner
