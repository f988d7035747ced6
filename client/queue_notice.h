// The notice "⏳ Queued: N tasks ahead" of a task that waits in the queue
// (and once "⏳ Waiting for a runner with: gpu" while no runner seen lately
// has the labels it asks for):
// asks the server about the task's place (POST /status/<task_id>) at most
// once a second, prints the notice when it is first known and again when it
// changes, and falls silent for good once the task has left the queue or the
// server does not know the question (a server of the original protocol
// answers 404). While the server tells that no runner has asked for work
// in the last minute, kNoRunnerNotice, once (again if runners came and went).
// One thread (the one following the task).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "common/http_transport.h"

namespace brenlo::client {

inline constexpr const char* kNoRunnerNotice =
    "⚠️ No runner has asked for work in the last minute: the task waits until one does (brenlo runners lists them)";

class QueueNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{1000};

  // `url` is the task's status URL; `token` the user's.
  QueueNotice(HttpTransport& http, std::string url, std::string token, std::ostream& out);

  // Asks the server when kInterval has passed since the last question.
  // Network errors are ignored (asked again later).
  void tick(Clock::time_point now = Clock::now());
  // Nothing more to tell (the task's output has begun).
  void stop() { on_ = false; }
  bool on() const { return on_; }

 private:
  HttpTransport& http_;
  const std::string url_;
  const std::string body_;
  std::ostream& out_;
  bool on_ = true;
  std::optional<Clock::time_point> asked_;
  std::optional<long long> shown_;
  bool waiting_shown_ = false;  // "⏳ Waiting for a runner with: gpu" said
  bool no_runner_shown_ = false;  // kNoRunnerNotice said since runners were last seen
};

}  // namespace brenlo::client
