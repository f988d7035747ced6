// What a runner stopped in the middle of a task (SIGTERM from `systemctl
// stop`, SIGINT) tells the server before it exits, so that nobody waits
// for the server to notice the silence. A task whose program had not begun
// is given back (POST /give_back/<task_id> {"token"}: 204, queued again for
// the next runner); any other, or one the server does not take back (409,
// or 404 from a server of the original protocol), ends with the output
// lines "[RUNNER ERROR] Runner stopped" and "[TASK_FAILED]", posted one line
// a request with "Brenlo-Line-Seq" going on from the task's lines so far.
// Each names the hand-out (Brenlo-Handout), so that a runner whose task has
// passed to another gives back or ends nothing of the other's.
// Called on the task thread once the cancellation is noticed, over a
// transport that does not watch the cancellation and has short time-outs;
// one attempt each, a failure is shown and ends nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/http_transport.h"

namespace brenlo::runner {

inline constexpr const char* kRunnerStopped = "Runner stopped";

// Where the task was when the runner was stopped.
struct StoppedTask {
  std::string id;
  uint64_t lines_posted = 0;  // output lines the server has had of it
  bool program_began = false;
  std::string handout{};  // the hand-out's token, sent back as Brenlo-Handout (empty: none was given)
};

void tell_runner_stopped(HttpTransport& http, const std::string& server, const std::string& token,
                         const StoppedTask& task);

}  // namespace brenlo::runner
