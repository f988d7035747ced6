// The `run` command: sends the project with the configured settings (by
// content where the server offers it, see content_submit.h), follows the
// task's output stream live, writes the run's new files into the project
// when the runner announces them, and turns the task's end into the exit
// status. The following part is follow_task(), which `attach` shares. One
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/stream_resume.h"
#include "client/task_needs.h"
#include "common/cancellation.h"
#include "common/http_client.h"
#include "common/json_file.h"
#include "common/text.h"

namespace brenlo::client {

// The form fields of a submission, less the archive's file part. Throws
// std::runtime_error when the configuration lacks `token`.
std::vector<FormField> submission_fields(const Json& config, const std::string& entry, const TaskNeeds& needs = {});

// The configured server's base URL. Throws std::runtime_error (naming no
// value) when `server` is missing or does not begin with http:// or https://.
std::string server_url(const Json& config);

// What one `run` has seen of its task so far.
struct RunState {
  bool line_seen = false;        // an output line (or marker) arrived
  bool task_finished = false;    // "[TASK_DONE]" seen
  bool output_received = false;  // the output archive was written into the project
};

enum class StreamStep { kGoOn, kSucceeded, kFailed };

// Handles one line of the output stream (without its terminator): prints
// it trimmed, or acts on the control marker it is. `fetch_output` downloads
// and writes the output archive, returning whether it did; when empty, the
// files are not wanted (the archive counts as received, unfetched). Flushes
// `out` only before a download; the caller flushes after a chunk.
StreamStep handle_stream_line(std::string_view line, RunState& state, std::ostream& out,
                              const std::function<bool()>& fetch_output);

// Follows the stream as it arrives in chunks cut anywhere: lines are split
// at the three line ends across chunk boundaries and handed to
// handle_stream_line until one ends the stream; `out` is flushed once per
// chunk, so that a pipe sees each chunk as soon as a terminal would.
class StreamFollower {
 public:
  StreamFollower(std::ostream& out, std::function<bool()> fetch_output);
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;

  // Handles one chunk; returns the step reached (kGoOn: go on reading).
  StreamStep feed(std::string_view chunk);
  // The stream ended: handles an unterminated last line.
  StreamStep finish();

  const RunState& state() const { return state_; }

 private:
  std::ostream& out_;
  std::function<bool()> fetch_;
  RunState state_;
  StreamStep step_ = StreamStep::kGoOn;
  LineSplitter splitter_;
};

// What follow_task() needs to follow one task.
struct FollowOptions {
  std::string server;                  // the base URL
  std::string task_id;
  std::filesystem::path project_dir;   // where the output files go
  bool fetch_files = true;             // false: the output archive is left on the server
  std::optional<std::string> token;    // set: the queue notice polls the task's status with it
  bool cancel_on_interrupt = false;    // an interrupt first asks the server to cancel the task
  bool unknown_if_empty = false;       // a stream that ends with nothing in it is an unknown task
  std::ostream* notices = &std::cerr;  // where the notices go (queue place, reconnecting, files not written)
  double reconnect_seconds = kReconnectSeconds;  // how long a dropped stream is opened again
};

// The stream could not be followed to its end (the server stayed away for
// longer than the reconnect budget): what() says why. The task may well go
// on; `task_id` is the one to follow again.
struct StreamLost : std::runtime_error {
  StreamLost(const std::string& what, std::string task_id);
  std::string task_id;
};

// The line on standard error after a submission refused with 507.
inline constexpr const char* kOutOfSpaceNotice =
    "ℹ️ The server has run out of disk space; ask its operator to free some.";

// The line on standard error after a submission refused by a reply that
// is not a brenlo server's own (an HTML page, an empty body, another
// program's text, or a 404: no /submit at the configured address): what
// answered, with the HTTP status, and what to check. Empty for the server's
// JSON error replies.
std::string foreign_reply_notice(const HttpReply& reply);

// What a reply's body is, for the notices: "an empty reply", "an HTML page",
// "JSON" or "text that is not JSON".
std::string body_kind(const HttpReply& reply);

// Thrown instead of Cancelled when the program was cancelled while it
// followed a task, so that the entry function can say how to follow the
// task again. Like Cancelled, not a std::exception.
struct TaskInterrupted {
  Cancelled cancellation;
  std::string task_id;
};

// Follows the task's output stream from its first line until its end,
// writing the output files on "[OUTPUT_DONE]"; a dropped stream is opened
// again where it stood (client/stream_resume.h), said once on `notices`.
// Meanwhile, while no output has arrived, prints "⏳ Queued: N tasks ahead"
// on `notices` when the server tells it (once, and again when N changes).
// Returns the exit status: 1 once "[TASK_FAILED]" came or when output files
// could not be written into the project, otherwise 0. Throws
// TaskInterrupted, and StreamLost once reconnecting gives up.
int follow_task(const FollowOptions& options, std::ostream& out);

// `run --list-files`: prints the member name of every file that would be
// sent, one a line, then "N files, SIZE in all"; sends nothing and needs no
// configuration. Throws as list_project does.
void list_files_command(const std::filesystem::path& start_file, std::ostream& out);

// The whole command; returns the exit status. Throws UsageError for a
// missing configuration or start file, std::runtime_error for the errors
// that end it with an error report.
// A project directory that risky_project_dir() names is sent only when
// `confirmed` (--yes); otherwise the reason goes to standard error and
// nothing is packed (exit 2).
int run_command(const std::filesystem::path& start_file, const std::filesystem::path& config_file,
                std::ostream& out, const NeedOptions& need_options = {}, bool confirmed = false);

// The refusal of a project directory that risky_project_dir() names, with
// what to do; `reason` is its answer.
std::string risky_dir_notice(const std::filesystem::path& dir, const std::string& reason);

// Whether the server keeps a task's needs: it answers /runners (any status
// but 404). Throws std::runtime_error when it cannot be reached.
bool server_keeps_needs(HttpClient& http, const std::string& server, const std::string& token);

}  // namespace brenlo::client
