/*
 * Tells the server that a stopped runner no longer works on a task. A task that has neither begun
 * its program nor posted a line is offered back to the queue first; otherwise, or if that is not
 * accepted, its output is ended with an error line and the failure marker. The outcome is shown on
 * the console.
 */
#include "runner/stop_notice.h"

#include "common/json_file.h"
#include "common/protocol.h"
#include "runner/console.h"
#include "runner/output/output_sender.h"

namespace brenlo::runner {

namespace {

// The hand-out's header, when the task came with one.
std::vector<std::string> handout_headers(const StoppedTask& task) {
  // An empty token yields no header at all, rather than one with an empty value.
  if (task.handout.empty()) return {};
  return {std::string(kHandoutHeader) + ": " + task.handout};
}

// A line posted with its place in the task's output; true when the server answered 2xx.
bool post_line(HttpTransport& http, const std::string& url, const std::string& line, uint64_t seq,
               const StoppedTask& task) {
  Json body = Json::object();
  body[std::string(kKeyLine)] = line;
  std::vector<std::string> headers = {std::string(kLineSeqHeader) + ": " + std::to_string(seq)};
  for (std::string& header : handout_headers(task)) headers.push_back(std::move(header));
  const HttpReply reply = http.post_json(url, body.dump(), headers);
  return reply.status >= 200 && reply.status < 300;
}

}  // namespace

void tell_runner_stopped(HttpTransport& http, const std::string& server, const std::string& token,
                         const StoppedTask& task) {
  try {
    // Both conditions are needed: once the program has begun or a line is posted, a second run
    // would repeat work or output. A status other than 204 falls through to ending the task.
    if (!task.program_began && task.lines_posted == 0) {
      Json body = Json::object();
      body[std::string(kKeyToken)] = token;
      const HttpReply reply =
          http.post_json(server + std::string(kGiveBackPath) + "/" + task.id, body.dump(), handout_headers(task));
      if (reply.status == 204) {
        say("🛑 Runner stopped: task " + task.id + " went back to the queue");
        return;
      }
    }
    const std::string url = server + std::string(kSubmitOutputPath) + "/" + task.id;
    // With 12 lines posted, these carry 12 and 13; the marker is sent only if the error line got a
    // 2xx.
    if (post_line(http, url, std::string(kRunnerErrorPrefix) + kRunnerStopped, task.lines_posted, task) &&
        post_line(http, url, std::string(kTaskFailed), task.lines_posted + 1, task)) {
      say("🛑 Runner stopped: task " + task.id + " ended");
      return;
    }
    say("❌ Runner stopped: the server did not take the end of task " + task.id);
  } catch (const std::exception& e) {
    // Shown but not rethrown, so poll_task can go on to throw its own Cancelled after this call.
    say("❌ Runner stopped: cannot tell the server that task " + task.id + " ended: " + e.what());
  }
}

}  // namespace brenlo::runner
